// One rule on every screen that shows what a sender wrote (a name, a
// subject): a bidirectional control in it never turns what follows around.
// Each screen shows a message from "Support <U+202E>gpj.exe <help@example.com>".
import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, render, waitFor } from "@testing-library/react";
import { ActivityRow } from "../../activity/ActivityRow";
import { ExplanationDialog } from "../../explanation/ExplanationDialog";
import { CalibrationReview } from "../../accounts/calibration/CalibrationReview";
import { DropzoneScreen } from "../../dropzone/DropzoneScreen";
import { accounts, catalogRule, classified, eml, filteredBy, screenProps } from "../../dropzone/testFixtures";
import { setTransportForTests } from "../channel";
import { installFakeChannel } from "../../testing/fakeChannel";
import { ruleCatalog } from "../../triage/rules/rules";
import type { ScannedMessage } from "../../unsubscribe/inboxScan/scannedMessage";

afterEach(() => {
  cleanup();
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
];

describe("a sender's name and subject are shown without bidirectional controls", () => {
  it.each(screens)("%s", async (_name, show) => {
    const shown = (await show()).textContent ?? "";
    expect(shown).toContain("Support gpj.exe");
    expect(shown).not.toMatch(CONTROLS);
  });
});
