import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { SubscriptionsScreen, type SubscriptionsScreenProps } from "./SubscriptionsScreen";
import { bulkUnsubscribe } from "./bulkUnsubscribe";
import { resetUnsubscribedRecordForTests } from "../unsubscribedRecord";
import { installFakeChannel, type FakeChannel } from "../../testing/fakeChannel";
import { fetchReportingUnreadable } from "../../testing/fakeInboxFetch";
import { fakeSavedScanCommand } from "../../testing/fakeSavedScan";
import { decodeSavedScan } from "../inboxCleaner/savedScan";
import { setTransportForTests } from "../../shared/channel";
import { setStoredValueReporter } from "../../shared/storage/localJson";
import type { Decision } from "../../triage/decision/decideMessage";
import { defaultInterfaceSettings, defaultModelSettings } from "../../triage/settings/settings";
import type { InboxMessage } from "../inboxScan/scannedMessage";
import type { SubscriptionCommands, UnsubscribeSubscriptionArgs } from "../inboxCleaner/commands";
import type { ActivityItem } from "../../triage/pipeline/activity";
import type { SubscriptionCandidate } from "../subscriptionIdentity/grouping";
import { fakeJournals } from "../../testing/fakeJournals";
import { resetJournalsForTests, setJournalRetryForTests } from "../../shared/storage/journals";
import { loadPipelineJournals } from "../../triage/pipeline/storedJournals";
import { resetSettledLedgerForTests } from "../../triage/pipeline/settledLedger";
import { ruleCatalog } from "../../triage/rules/rules";

beforeEach(() => {
  localStorage.clear();
  resetUnsubscribedRecordForTests();
});
afterEach(() => {
  cleanup();
  setTransportForTests(null);
});

const decision: Decision = {
  route: "evaluated",
  classification: { category: "newsletter", confidence: 95, reasoning: "", status: "ok" },
  resolution: null,
  shouldUnsubscribe: false,
  plannedActions: [],
  trace: { from: "", subject: "", finalAction: "allowed", steps: [] },
};

let seq = 0;
const message = (from: string, fields: Partial<InboxMessage> = {}): InboxMessage => ({
  accountId: "a",
  seq: ++seq,
  from,
  to: "me@home.example",
  subject: `Issue ${seq}`,
  body: "",
  unsubscribeLinks: [`https://${from.split("@")[1].replace(">", "")}/u`],
  ...fields,
});

let savedScan = fakeSavedScanCommand();
function setup(messages: InboxMessage[], answer: (a: UnsubscribeSubscriptionArgs) => Promise<unknown>, extra: Partial<SubscriptionsScreenProps> = {}) {
  localStorage.setItem("tandrel:subscriptions:activeTab", "scan");
  savedScan = fakeSavedScanCommand();
  installFakeChannel({ fetch_inbox_messages: messages, inbox_cleaner_saved_scan: savedScan.command });
  const commands: SubscriptionCommands = {
    unsubscribeSubscription: vi.fn(answer) as SubscriptionCommands["unsubscribeSubscription"],
    cancelUnsubscribeSubscription: vi.fn(async () => null),
    updateAccountPreferences: vi.fn(async () => null),
  };
  const activity: ActivityItem[] = [];
  const onSaveUnsubscribedSenders = vi.fn();
  const onSaveUnsubscribeProtection = vi.fn();
  render(
    <SubscriptionsScreen
      accounts={[{ id: "a", provider: "gmail", email: "me@home.example", status: "connected" }]}
      modelSettings={defaultModelSettings}
      settings={defaultInterfaceSettings}
      onSaveSettings={() => {}}
      rules={[]}
      customRules={[]}
      allowlist={[]}
      blockedSenders={[]}
      unsubscribeProtection={[{ id: "p", key: "kept.example", name: "Kept", deliveryKind: "manual" }]}
      onSaveUnsubscribeProtection={onSaveUnsubscribeProtection}
      unsubscribedSenders={new Set(["old@gone.example"])}
      onSaveUnsubscribedSenders={onSaveUnsubscribedSenders}
      addActivityItems={(items) => activity.push(...items)}
      isActive
      commands={commands}
      decide={async () => decision}
      {...extra}
    />,
  );
  return { commands, activity, onSaveUnsubscribedSenders, onSaveUnsubscribeProtection };
}

// A scan of two inboxes with a newsletter each (with or without links), the
// core's fetch answered by `answer`, until `shown` is on screen.
async function scanTwoInboxes(withLinks: boolean, shown: string, answer: (fake: FakeChannel, messages: InboxMessage[]) => (a: Record<string, unknown>) => unknown) {
  const accounts = ["a", "b"].map((id) => ({ id, provider: "icloud" as const, email: `${id}@home.example`, status: "connected" }));
  const links = (l: string[]) => (withLinks ? l : []);
  const messages = [
    message("Digest <digest@paper.example>", { accountId: "a", to: "a@home.example", unsubscribeLinks: links(["https://paper.example/u"]) }),
    message("News <news@daily.example>", { accountId: "b", to: "b@home.example", unsubscribeLinks: links(["https://daily.example/u"]) }),
  ];
  setup([], async () => null, { accounts });
  const fake = installFakeChannel({ inbox_cleaner_saved_scan: savedScan.command });
  fake.answers.set("fetch_inbox_messages", answer(fake, messages));
  fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
  await screen.findByText(shown);
}

describe("Subscriptions screen", () => {
  it.each([
    { name: "two accounts that each left some out", links: true, unreadable: { a: 4, b: 1 }, shown: "2 subscriptions found. Sort them into Keep or Auto-unsubscribe:", says: "5 messages could not be read and were left out of this scan." },
    { name: "nothing found but one left out", links: false, unreadable: { a: 0, b: 1 }, shown: "No subscriptions found", says: "1 message could not be read and was left out of this scan." },
    { name: "every message read", links: true, unreadable: { a: 0, b: 0 }, shown: "2 subscriptions found. Sort them into Keep or Auto-unsubscribe:", says: null },
    { name: "an account that could not be read at all", links: true, unreadable: { a: 0, b: "error" as const }, shown: "1 subscription found. Sort them into Keep or Auto-unsubscribe:", says: "b@home.example could not be read and was left out of this scan." },
  ])("says how many messages the scan could not read: $name", async (c: { links: boolean; unreadable: Record<string, number | "error">; shown: string; says: string | null }) => {
    await scanTwoInboxes(c.links, c.shown, (fake, messages) => fetchReportingUnreadable(fake, messages, c.unreadable));
    if (c.says) expect(screen.getByText(c.says).getAttribute("role")).toBe("status");
    else expect(screen.queryByText(/could not be read/)).toBeNull();
  });

  // An inbox is called clean only when all of it was read.
  it.each([
    { name: "every message read", unreadable: { a: 0, b: 0 }, clean: true },
    { name: "one message left out", unreadable: { a: 0, b: 1 }, clean: false },
    { name: "an account not read at all", unreadable: { a: 0, b: "error" as const }, clean: false },
  ])("calls an inbox clean only when all of it was read: $name", async (c: { unreadable: Record<string, number | "error">; clean: boolean }) => {
    await scanTwoInboxes(false, "No subscriptions found", (fake, messages) => fetchReportingUnreadable(fake, messages, c.unreadable));
    expect(screen.queryByText("Your inbox is already clean for the past 1 day.") !== null).toBe(c.clean);
    expect(screen.queryByText("None in the messages that were read:") !== null).toBe(!c.clean);
  });

  // The core lists only the newest messages of an inbox: a scan that read no
  // further claims nothing of the rest of its window.
  it.each([
    { name: "nothing found", links: false, shown: "No subscriptions found", claim: "None in the messages that were read:" },
    { name: "some found", links: true, shown: "2 subscriptions found. Sort them into Keep or Auto-unsubscribe:", claim: null },
  ])("says what it read of an inbox past the core's bound: $name", async (c) => {
    const oldestMs = Date.UTC(2026, 11, 20, 9, 30);
    await scanTwoInboxes(c.links, c.shown, (fake, messages) => fetchReportingUnreadable(fake, messages, { a: 0, b: 0 }, {}, { a: { capped: 500, oldestMs } }));
    const back = new Date(oldestMs).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
    expect(screen.getByText(`Only the newest 500 messages of a@home.example were read, back to ${back}. Older mail of the past 1 day was not scanned.`).getAttribute("role")).toBe("status");
    expect(screen.queryByText(/b@home\.example were read/)).toBeNull();
    expect(screen.queryByText(/already clean for the past/)).toBeNull();
    if (c.claim) expect(screen.getByText(c.claim)).toBeTruthy();
  });

  it("scans, leaves out unsubscribed and protected senders, and marks only working unsubscribes as unsubscribed", async () => {
    const msgs = [
      message("Good <good@works.example>"),
      message("Bad <bad@fails.example>"),
      message("Dead <dead@throws.example>"),
      message("Old <old@gone.example>"),
      message("Kept <news@kept.example>"),
    ];
    const { activity, onSaveUnsubscribedSenders } = setup(msgs, async (a) => {
      if (a.senderEmail === "dead@throws.example") throw "Unsubscribe attempt timed out after 60s";
      const ok = a.senderEmail === "good@works.example";
      return { unsubscribedUrl: a.unsubscribeLinks[0], trashedCount: ok ? 3 : 0, unsubscribeOk: ok, error: ok ? null : "Browser unsubscribe is not available in this build." };
    });
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    await screen.findByText("3 subscriptions found. Sort them into Keep or Auto-unsubscribe:");
    expect(localStorage.getItem("tandrel:subscriptions:restoreSavedScan")).toBe("true");
    await waitFor(async () => expect((await decodeSavedScan(savedScan.text))?.scannedMessages).toHaveLength(5));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Unsubscribe From 3 Lists" })));
    await screen.findByText("✓ Done");
    expect(screen.getByText("1 sender unsubscribed")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("2 unsubscribes failed:");
    expect([...onSaveUnsubscribedSenders.mock.lastCall![0]]).toEqual(["old@gone.example", "good@works.example"]);
    expect(activity.map((i) => [i.from, i.action])).toEqual(
      expect.arrayContaining([
        ["Good <good@works.example>", "unsubscribed"],
        ["Bad <bad@fails.example>", "error"],
        ["Dead <dead@throws.example>", "error"],
      ]),
    );
    expect(activity.find((i) => i.action === "unsubscribed")?.reasoning).toBe("Unsubscribed and trashed 3 email(s) via subscription scanner.");
    expect(activity.find((i) => i.from === "Bad <bad@fails.example>")?.reasoning).toBe(
      "Not unsubscribed via subscription scanner. Unsubscribe note: Browser unsubscribe is not available in this build.",
    );
    expect(localStorage.getItem("tandrel:subscriptions:lastScan")).toBeNull();
    // One record per unsubscribe, under its messages' account and referring
    // to each scanned message by its identity, so a preview of it is settled
    // and every count names a real account.
    expect(activity.map((i) => i.accountId)).toEqual([msgs[0], msgs[1], msgs[2]].map((m) => m.accountId));
    expect(activity.flatMap((i) => (i.messages as { accountId: string; seq: number; subject: string }[]).map((m) => [m.accountId, m.seq, m.subject]))).toEqual(
      expect.arrayContaining([msgs[0], msgs[1], msgs[2]].map((m) => [m.accountId, m.seq, m.subject])),
    );
    expect(activity).toHaveLength(3);
  });

  // A group's key is a co-recipient's address and a List-Id may name anyone:
  // the core is told the kind, so it trashes no mail by either, and they are
  // saved as what they are, never as senders.
  // A run the program does not live to finish: what already ended is kept,
  // so a later go-live or Cleaner run does not unsubscribe from it again.
  it("keeps each subscription's unsubscribe as it ends, before the run is over", async () => {
    const msgs = [message("One <one@first.example>"), message("Two <two@second.example>"), message("Hang <hang@third.example>")];
    const { activity, onSaveUnsubscribedSenders } = setup(msgs, (a) =>
      a.senderEmail === "hang@third.example" ? new Promise(() => {}) : Promise.resolve({ unsubscribedUrl: a.unsubscribeLinks[0], trashedCount: 0, unsubscribeOk: true, error: null }),
    );
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    await screen.findByText("3 subscriptions found. Sort them into Keep or Auto-unsubscribe:");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Unsubscribe From 3 Lists" })));
    await waitFor(() => expect([...(onSaveUnsubscribedSenders.mock.lastCall?.[0] ?? [])].sort()).toEqual(["old@gone.example", "one@first.example", "two@second.example"]));
    expect(activity.map((i) => i.from).sort()).toEqual(["One <one@first.example>", "Two <two@second.example>"]);
    expect(screen.queryByText("✓ Done")).toBeNull();
  });

  it("sends each candidate's kind and saves lists apart from senders and a group by its sender", async () => {
    const msgs = [
      message("News <news@paper.example>", { to: "colleague@corp.example, me@home.example" }),
      message("Digest <digest@letters.example>", { listId: "Boss@Corp.Example" }),
      message("Direct <d@direct.example>"),
    ];
    const { commands, onSaveUnsubscribedSenders } = setup(msgs, async (a) => ({
      unsubscribedUrl: a.unsubscribeLinks[0], trashedCount: 0, unsubscribeOk: true, error: null,
    }));
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    await screen.findByText("3 subscriptions found. Sort them into Keep or Auto-unsubscribe:");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Unsubscribe From 3 Lists" })));
    await screen.findByText("✓ Done");
    const sent = vi.mocked(commands.unsubscribeSubscription).mock.calls.map(([a]) => [a.senderEmail, a.deliveryKind]);
    expect(sent.sort()).toEqual([["boss@corp.example", "list"], ["colleague@corp.example", "group"], ["d@direct.example", "direct"]]);
    expect([...onSaveUnsubscribedSenders.mock.lastCall![0]].sort()).toEqual(
      ["d@direct.example", "list:boss@corp.example", "news@paper.example", "old@gone.example"],
    );
  });

  // A List-Id naming the colleague is not the colleague's group; a group
  // with two senders is unsubscribed from at each sender's own links, each
  // with its sender's verdict; the done view counts what worked, and of a
  // group the sender whose unsubscribe worked is saved as left, the other not.
  it("keeps a forged List-Id apart from a group and unsubscribes from each of a group's senders", async () => {
    const group = { to: "colleague@corp.example, me@home.example" };
    const msgs = [
      message("Boss <boss@corp.example>", { ...group, inboundAuthenticated: true }),
      message("Paper <news@paper.example>", { ...group, inboundAuthenticated: false }),
      message("Paper <news@paper.example>", { ...group, inboundAuthenticated: true }),
      message("Forged <f@bulk.example>", { listId: "colleague@corp.example" }),
    ];
    const { commands, onSaveUnsubscribedSenders } = setup(msgs, async (a) => {
      const ok = a.inboundAuthenticated !== false;
      return { unsubscribedUrl: ok ? a.unsubscribeLinks[0] : null, trashedCount: 0, unsubscribeOk: ok, error: ok ? null : "Not unsubscribed: the sender's mail is not authenticated." };
    });
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    await screen.findByText("2 subscriptions found. Sort them into Keep or Auto-unsubscribe:");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Unsubscribe From 2 Lists" })));
    await screen.findByText("2 senders unsubscribed");
    const sent = vi.mocked(commands.unsubscribeSubscription).mock.calls.map(([a]) => [a.deliveryKind, a.sampleFrom, a.unsubscribeLinks, a.inboundAuthenticated]);
    expect(sent.sort()).toEqual([
      ["group", "Boss <boss@corp.example>", ["https://corp.example/u"], true],
      ["group", "Paper <news@paper.example>", ["https://paper.example/u"], false],
      ["list", "Forged <f@bulk.example>", ["https://bulk.example/u"], undefined],
    ]);
    expect(screen.getByRole("alert").textContent).toContain("1 unsubscribe failed:");
    expect([...onSaveUnsubscribedSenders.mock.lastCall![0]].sort()).toEqual(["boss@corp.example", "list:colleague@corp.example", "old@gone.example"]);
  });

  // A list is one subscription whoever posts to it: its one way out is
  // taken once, not once per poster (a second visit finds nothing to do and
  // reads as a failure), and a poster that failed authentication holds the
  // list's links back.
  it.each([
    ["both posters authenticated", true, "✓ Done", ["list:team@lists.example", "old@gone.example"]],
    ["one poster failed authentication", false, "No sender unsubscribed", null],
  ] as const)("unsubscribes from a list with two posters once when %s", async (_name, secondAuthenticated, heading, saved) => {
    const list = { listId: "team@lists.example", unsubscribeLinks: ["https://lists.example/u"] };
    const msgs = [
      message("Ann <ann@one.example>", { ...list, inboundAuthenticated: true }),
      message("Bob <bob@two.example>", { ...list, inboundAuthenticated: secondAuthenticated }),
    ];
    const { commands, onSaveUnsubscribedSenders } = setup(msgs, async (a) => {
      const ok = a.inboundAuthenticated !== false;
      return { unsubscribedUrl: ok ? a.unsubscribeLinks[0] : null, trashedCount: 0, unsubscribeOk: ok, error: ok ? null : "Not unsubscribed." };
    });
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    await screen.findByText("1 subscription found. Sort them into Keep or Auto-unsubscribe:");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Unsubscribe From 1 List" })));
    await screen.findByText(heading);
    const sent = vi.mocked(commands.unsubscribeSubscription).mock.calls.map(([a]) => [a.deliveryKind, a.unsubscribeLinks, a.inboundAuthenticated]);
    expect(sent).toEqual([["list", ["https://lists.example/u"], secondAuthenticated]]);
    if (saved) expect([...onSaveUnsubscribedSenders.mock.lastCall![0]].sort()).toEqual(saved);
    else expect(onSaveUnsubscribedSenders).not.toHaveBeenCalled();
  });

  it("does not show a run whose only unsubscribe failed as done", async () => {
    setup([message("Bad <bad@fails.example>")], async () => ({ unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: false, error: "No unsubscribe form was found." }));
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    await screen.findByText("1 subscription found. Sort them into Keep or Auto-unsubscribe:");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Unsubscribe From 1 List" })));
    await screen.findByRole("heading", { name: "No sender unsubscribed" });
    expect(screen.queryByText("✓ Done")).toBeNull();
    expect(document.querySelector(".done-stamp")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("1 unsubscribe failed:bad@fails.example: No unsubscribe form was found.");
  });

  // The wizard's "Keep that, it's important": the kept message's
  // subscription is sorted under Keep and the Cleaner's plan saved from the
  // scan offers nothing for it, also when the core could read the kept
  // marks only on a later try.
  it.each([
    ["read at once", 0],
    ["read on a later try", 3],
  ])("a message kept as it is is kept by the scan, its marks %s", async (_, refusals) => {
    const kept = message("Kept <news@wizard.example>", { uid: 5, uidValidity: 1 });
    const other = message("Deals <deals@shop.example>", { uid: 6, uidValidity: 1 });
    const rule = ruleCatalog.find((r) => r.id === "newsletter")!;
    const archives: Decision = {
      ...decision,
      resolution: { activeRule: rule, matchedRuleId: rule.id, activityAction: "archived", ruleAction: "archive", markAsRead: false },
      plannedActions: [{ type: "archive" }],
    };
    const journals = fakeJournals({ settled: [["a:uid:1:5", { atMs: 1, action: "kept" }]] });
    if (refusals > 0) journals.refuse({ op: "read", name: "settled", times: refusals });
    setJournalRetryForTests(1);
    // A start reads the keeps from the journals.
    resetSettledLedgerForTests();
    try {
      setup([], async () => null, { decide: async () => archives });
      installFakeChannel({ fetch_inbox_messages: [kept, other], inbox_cleaner_saved_scan: savedScan.command, page_store: (a: Record<string, unknown>) => journals.command(a) });
      await loadPipelineJournals();
      fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
      await screen.findByRole("button", { name: "Unsubscribe From 1 List · Keep 1" });
      const plan = await waitFor(async () => {
        const p = await decodeSavedScan(savedScan.text);
        expect(p).not.toBeNull();
        return p!;
      });
      // The screen's review, and the Cleaner's saved view of the same scan written after it.
      const saved = JSON.parse(localStorage.getItem("tandrel:subscriptions:lastScan")!).assignments as [string, string][];
      expect(saved.map(([k, v]) => [k.replace(/^sender:/, ""), v])).toEqual([
        ["news@wizard.example", "keep"],
        ["deals@shop.example", "unsubscribe"],
      ]);
      expect(plan.actions.map((a) => [a.from, a.ruleAction, a.shouldUnsubscribe])).toEqual([[other.from, "archive", true]]);
    } finally {
      setJournalRetryForTests(null);
      resetJournalsForTests();
      resetSettledLedgerForTests();
    }
  });

  // Classified before the core could read the kept marks: the screen says
  // why it waits, and opens the review once they are read.
  it("says why a classified scan waits for the kept marks the core could not read yet", async () => {
    const other = message("Deals <deals@shop.example>", { uid: 6, uidValidity: 1 });
    const journals = fakeJournals({ settled: [["a:uid:1:5", { atMs: 1, action: "kept" }]] });
    journals.refuse({ op: "read", name: "settled", times: 4 });
    setJournalRetryForTests(60);
    resetSettledLedgerForTests();
    const waiting = "The messages you kept could not be read yet: the scan's results open once they are.";
    try {
      setup([], async () => null, { decide: async () => decision });
      installFakeChannel({ fetch_inbox_messages: [other], inbox_cleaner_saved_scan: savedScan.command, page_store: (a: Record<string, unknown>) => journals.command(a) });
      await loadPipelineJournals();
      fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
      expect((await screen.findByRole("status")).textContent).toBe(waiting);
      await screen.findByRole("button", { name: /^Unsubscribe From 1 List/ }, { timeout: 5000 });
      expect(screen.queryByText(waiting)).toBeNull();
    } finally {
      setJournalRetryForTests(null);
      resetJournalsForTests();
      resetSettledLedgerForTests();
    }
  });

  it("keeping everything saves protection entries and sends no command", async () => {
    const { commands, onSaveUnsubscribeProtection } = setup([message("Paper <news@paper.example>", { listId: "<weekly.paper.example>" })], async () => null);
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    fireEvent.click(await screen.findByRole("button", { name: "Keep all →" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Keep 1 Selection" })));
    await screen.findByText("✓ Done");
    expect(commands.unsubscribeSubscription).not.toHaveBeenCalled();
    expect(onSaveUnsubscribeProtection.mock.calls[0][0].at(-1)).toMatchObject({
      key: "weekly.paper.example",
      name: "Paper",
      senderEmail: "news@paper.example",
      listId: "<weekly.paper.example>",
      deliveryKind: "list",
    });
  });

  const garden = "Garden Weekly <editor@garden.example>";
  it.each([
    ["a newsletter also sent to a colleague", [garden, garden], "jordan.lee@work.example, me@home.example", "Garden Weekly", "editor@garden.example"],
    ["a newsletter sent to the user alone", [garden, garden], "me@home.example", "Garden Weekly", "editor@garden.example"],
    ["a sender without a name", ["editor@garden.example", "editor@garden.example"], "jordan.lee@work.example, me@home.example", "editor@garden.example", null],
    // Each sender is unsubscribed from: the name does not pass for one of them.
    ["mail to a colleague from two senders", [garden, "Bird Notes <hello@birds.example>"], "jordan.lee@work.example, me@home.example", "Garden Weekly and 1 more sender", null],
  ])("the Explain title and the progress list name %s by its sender", async (_, froms, to, name, address) => {
    const answers: ((v: unknown) => void)[] = [];
    setup(froms.map((from) => message(from, { to })), () => new Promise((res) => answers.push(res)));
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    fireEvent.click(await screen.findByRole("button", { name: "Explain" }));
    const title = screen.getByRole("dialog").querySelector("h2")!;
    expect([...title.querySelectorAll(".private")].map((e) => e.textContent?.trim())).toEqual(address ? [name, address] : [name]);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.click(screen.getByRole("button", { name: "Unsubscribe From 1 List" }));
    const row = (await screen.findByText("Unsubscribing", { selector: ".scan-panel__status" })).closest("li")!;
    expect(row.querySelector(".private")?.textContent).toBe(name);
    expect(document.body.textContent).not.toContain("jordan.lee");
    for (let i = 0; i < new Set(froms).size; i++) {
      await waitFor(() => expect(answers.length).toBeGreaterThan(i));
      await act(async () => answers[i]({ unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: true, error: null }));
    }
  });

  it("reopening on the Scan tab restores a review left open", async () => {
    localStorage.setItem(
      "tandrel:subscriptions:lastScan",
      JSON.stringify({
        scanResults: [{ email: "a@b.example", name: "A", domain: "b.example", sampleSubject: "", sampleFrom: "a@b.example", sampleTo: "me@home.example", count: 2, unsubscribeLinks: [], deliveryKind: "direct", isListSubscription: false }],
        assignments: [["a@b.example", "unsubscribe"]],
        scanDays: 7,
        scannedAt: "2026-01-01T00:00:00.000Z",
      }),
    );
    localStorage.setItem("tandrel:subscriptions:restoreSavedScan", "true");
    setup([], async () => null);
    expect(await screen.findByText("1 subscription found. Sort them into Keep or Auto-unsubscribe:")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Explain" }));
    expect(screen.getByText("This sender has sent multiple emails that look like a subscription or recurring sender.")).toBeTruthy();
    expect(screen.getByText("No unsubscribe link was found, but the volume and pattern of emails match a mailing list.")).toBeTruthy();
  });

  it("counts a one-day window as one day, on the start, last-scan and explanation views", async () => {
    const saved = {
      scanResults: [{ email: "a@b.example", name: "A", domain: "b.example", sampleSubject: "", sampleFrom: "a@b.example", sampleTo: "me@home.example", count: 2, unsubscribeLinks: [], deliveryKind: "direct", isListSubscription: false }],
      assignments: [["a@b.example", "unsubscribe"]],
      scanDays: 1,
      scannedAt: "2026-01-01T00:00:00.000Z",
    };
    localStorage.setItem("tandrel:subscriptions:lastScan", JSON.stringify(saved));
    setup([], async () => null);
    const text = () => document.body.textContent ?? "";
    await waitFor(() => expect(text()).toContain("Finds mailing list senders from the past 1 day."));
    expect(text()).toContain("1 subscription found · 1 day · ");
    fireEvent.click(screen.getByRole("button", { name: "Review Last Scan" }));
    fireEvent.click(await screen.findByRole("button", { name: "Explain" }));
    expect(screen.getByText("Emails in past 1 day")).toBeTruthy();
    expect(text()).not.toMatch(/\b1 days\b/);
  });

  it.each([
    ["a candidate that is null", { scanResults: [null], assignments: [], scanDays: 7, scannedAt: "2026-01-01T00:00:00.000Z" }, "scanResults[0] must be an object."],
    ["a candidate without its address", { scanResults: [{ name: "A", domain: "b.example", count: 1, unsubscribeLinks: [] }], assignments: [], scanDays: 7, scannedAt: "x" }, "scanResults[0].email must be text."],
    ["an assignment that is not a pair", { scanResults: [], assignments: ["a@b.example"], scanDays: 7, scannedAt: "x" }, "assignments[0] must be a pair of a key and keep or unsubscribe."],
  ])("a saved scan holding %s is dropped with a report and the screen starts afresh", async (_name, stored, problem) => {
    const reported: string[] = [];
    setStoredValueReporter((key, p) => reported.push(`${key}: ${p}`));
    localStorage.setItem("tandrel:subscriptions:lastScan", JSON.stringify(stored));
    localStorage.setItem("tandrel:subscriptions:restoreSavedScan", "true");
    setup([], async () => null);
    await waitFor(() => expect(reported).toContain(`tandrel:subscriptions:lastScan: tandrel:subscriptions:lastScan.${problem}`));
    expect(screen.queryByText(/subscriptions? found/)).toBeNull();
    setStoredValueReporter((key, p) => console.warn(key, p));
  });
});

describe("bulk unsubscribe", () => {
  it("runs at most four at a time and skips what comes after a cancel", async () => {
    let inFlight = 0;
    let peak = 0;
    let live = true;
    const sent: string[] = [];
    const candidates = Array.from({ length: 10 }, (_, i) => ({ email: `s${i}@x.example`, sampleFrom: "", sampleSubject: "", unsubscribeLinks: [] }) as unknown as SubscriptionCandidate);
    const outcome = await bulkUnsubscribe(candidates, {
      modelSettings: defaultModelSettings,
      isLive: () => live,
      commands: {
        unsubscribeSubscription: async (a) => {
          sent.push(a.senderEmail);
          inFlight++;
          peak = Math.max(peak, inFlight);
          await new Promise((r) => setTimeout(r, 2));
          inFlight--;
          live = false;
          return Promise.reject("Cancelled");
        },
        cancelUnsubscribeSubscription: async () => null,
        updateAccountPreferences: async () => null,
      },
    });
    expect(peak).toBe(4);
    expect(sent).toHaveLength(4);
    expect(outcome.unsubscribed).toEqual([]);
    // A cancel is not recorded as a failure.
    expect(outcome.items).toEqual([]);
  });
});
