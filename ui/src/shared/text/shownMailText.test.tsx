// One rule on every screen that shows what a sender wrote (a name, a
// subject): a bidirectional control in it never turns what follows around.
// Each screen shows a message from "Support <U+202E>gpj.exe <help@example.com>".
import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { ActivityRow } from "../../activity/ActivityRow";
import { ExplanationDialog } from "../../explanation/ExplanationDialog";
import { CalibrationReview } from "../../accounts/calibration/CalibrationReview";
import { DropzoneScreen } from "../../dropzone/DropzoneScreen";
import { accounts, catalogRule, classified, eml, filteredBy, screenProps } from "../../dropzone/testFixtures";
import { setTransportForTests } from "../channel";
import { installFakeChannel } from "../../testing/fakeChannel";
import { ruleCatalog } from "../../triage/rules/rules";
import type { InboxMessage, ScannedMessage } from "../../unsubscribe/inboxScan/scannedMessage";
import { ActivityEntry } from "../../activity/ActivityEntry";
import { ClassifyingPanel } from "../../unsubscribe/scanWidgets/ScanWidgets";
import { SubscriptionsScreen } from "../../unsubscribe/subscriptions/SubscriptionsScreen";
import { InboxCleanerScreen } from "../../unsubscribe/inboxCleaner/InboxCleanerScreen";
import { fakeSavedScanCommand } from "../../testing/fakeSavedScan";
import { defaultInterfaceSettings, defaultModelSettings } from "../../triage/settings/settings";
import type { Decision } from "../../triage/decision/decideMessage";

afterEach(() => {
  cleanup();
  localStorage.clear();
  setTransportForTests(null);
});

const FROM = "Support \u202Egpj.exe <help@example.com>";
const SUBJECT = "Invoice \u2067fdp.exe\u2069 \u200Fdue";
const CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;

const scanned: ScannedMessage = {
  accountId: "a",
  seq: 1,
  from: FROM,
  to: "me@home.example",
  subject: SUBJECT,
  body: "",
  unsubscribeLinks: [],
  category: "newsletter",
  confidence: 90,
  matchedRuleId: "newsletter",
  ruleAction: "archive",
  ruleLabel: "Newsletter",
  markAsRead: false,
  shouldUnsubscribe: false,
  classificationStatus: "actionable",
  scanRoute: "evaluated",
};

// What both unsubscribe screens are handed besides their own props.
const SCREEN_LISTS = { customRules: [], allowlist: [], blockedSenders: [], unsubscribeProtection: [], onSaveUnsubscribeProtection: () => {}, unsubscribedSenders: new Set<string>() };
const CLEANER_RULE = { id: "newsletter", category: "newsletter", label: "Newsletter", threshold: 80, action: "archive", enabled: true };
const cleanerDecision = (status: "ok" | "timed_out"): Decision => ({
  route: "evaluated",
  classification: { category: status === "ok" ? "newsletter" : "personal", confidence: status === "ok" ? 95 : 30, reasoning: "", status },
  resolution: status === "ok" ? { activeRule: CLEANER_RULE, matchedRuleId: "newsletter", activityAction: "archived", ruleAction: "archive" } : null,
  shouldUnsubscribe: false,
  plannedActions: [],
  trace: { from: "", subject: "", finalAction: status === "ok" ? "archive" : "allowed", steps: [] },
});

const screens: [string, () => Promise<HTMLElement>][] = [
  [
    "Activity",
    async () =>
      render(<ActivityRow item={{ id: "1", accountId: "a", action: "archive", timestamp: new Date(0), from: FROM, subject: SUBJECT }} accounts={[]} aliases={{}} />)
        .container,
  ],
  ["Explain", async () => render(<ExplanationDialog title="Explain message" onClose={() => undefined} from={FROM} subject={SUBJECT} />).baseElement],
  [
    "calibration review",
    async () =>
      render(
        <CalibrationReview
          messages={[scanned, { ...scanned, seq: 2 }]}
          rules={ruleCatalog.map((r) => ({ ...r }))}
          appliedPackIds={[]}
          userEmails={["me@home.example"]}
          labelsSupported
          markAsReadDefault={false}
          onChange={() => undefined}
          onCapabilities={() => undefined}
        />,
      ).container,
  ],
  [
    "Dropzone",
    async () => {
      const fake = installFakeChannel({ read_file: eml({ from: FROM, subject: SUBJECT }) });
      const decide = async () => filteredBy(catalogRule("cold"), classified("cold_email", 95));
      const view = render(<DropzoneScreen {...screenProps({ accounts, decide })} />);
      await waitFor(() => expect(fake.listening("shell://drag-drop")).toBe(true));
      await act(async () => fake.emit("shell://drag-drop", { paths: ["/home/u/a.eml"], position: { x: 5, y: 5 } }));
      await waitFor(() => expect(view.container.textContent).toContain("help@example.com"));
      return view.container;
    },
  ],
  [
    "an account's activity",
    async () =>
      render(<ActivityEntry item={{ id: "1", accountId: "a", action: "archive", timestamp: new Date(0), from: FROM, subject: SUBJECT }} accounts={[]} aliases={{}} />).container,
  ],
  [
    "the classifying panel",
    async () => render(<ClassifyingPanel rows={[{ key: "k", account: "me@home.example", provider: "gmail", from: FROM, to: FROM, cc: FROM, subject: SUBJECT }]} />).container,
  ],
  [
    "Unsubscribe History",
    async () => {
      localStorage.setItem("tandrel:subscriptions:activeTab", "unsubscribed");
      installFakeChannel({ fetch_inbox_messages: [], inbox_cleaner_saved_scan: fakeSavedScanCommand().command });
      const history = [{ id: "h", accountId: "a", action: "unsubscribed", timestamp: new Date(0), from: FROM, to: FROM, subject: SUBJECT }];
      const view = render(
        <SubscriptionsScreen
          accounts={[{ id: "a", provider: "gmail", email: "me@home.example", status: "connected" }]}
          modelSettings={defaultModelSettings}
          settings={defaultInterfaceSettings}
          onSaveSettings={() => {}}
          rules={[]}
          {...SCREEN_LISTS}
          onSaveUnsubscribedSenders={() => {}}
          unsubscribedHistory={history}
          addActivityItems={() => {}}
          isActive
          commands={{ unsubscribeSubscription: async () => null, cancelUnsubscribeSubscription: async () => null, updateAccountPreferences: async () => null } as never}
          decide={async () => cleanerDecision("ok")}
        />,
      );
      await waitFor(() => expect(view.container.textContent).toContain("help@example.com"));
      return view.container;
    },
  ],
  ...(["ok", "timed_out"] as const).map((status): [string, () => Promise<HTMLElement>] => [
    `Inbox Cleaner ${status === "ok" ? "card" : "error row"}`,
    async () => {
      const inbox: InboxMessage = { accountId: "a", seq: 1, uid: 1, messageId: "<c1@x.example>", isRead: true, from: FROM, to: "me@home.example", subject: SUBJECT, body: "" };
      installFakeChannel({ fetch_inbox_messages: [inbox], inbox_cleaner_saved_scan: fakeSavedScanCommand().command });
      const view = render(
        <InboxCleanerScreen
          accounts={[{ id: "a", provider: "gmail", email: "me@home.example", status: "connected", autoUnsubscribeEnabled: true }]}
          modelSettings={{ ...defaultModelSettings, apiKey: "sk-test" }}
          settings={{ ...defaultInterfaceSettings, postUnsubscribeAction: null }}
          rules={[CLEANER_RULE]}
          {...SCREEN_LISTS}
          addActivityItems={() => {}}
          isActive
          commands={{ applyMailAction: async () => {}, autoUnsubscribe: async () => null, cancelAutomaticUnsubscribes: async () => {} } as never}
          decide={async () => cleanerDecision(status)}
        />,
      );
      fireEvent.click(screen.getByRole("button", { name: "Scan Inbox" }));
      await screen.findByText(status === "ok" ? "Matched messages" : "1 classification error");
      await waitFor(() => expect(view.container.textContent).toContain("help@example.com"));
      return view.container;
    },
  ]),
];

describe("a sender's name and subject are shown without bidirectional controls", () => {
  it.each(screens)("%s", async (_name, show) => {
    const shown = (await show()).textContent ?? "";
    expect(shown).toContain("Support gpj.exe");
    expect(shown).not.toMatch(CONTROLS);
  });
});
