import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { keepRecords } from "../../testing/recordedActivity";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { InboxCleanerScreen, type InboxCleanerScreenProps } from "./InboxCleanerScreen";
import { PLAN_SLICE, protectionEntryFor, type CleanAction } from "./engine";
import { installFakeChannel } from "../../testing/fakeChannel";
import { fetchReportingUnreadable } from "../../testing/fakeInboxFetch";
import { fakeSavedScanCommand } from "../../testing/fakeSavedScan";
import { setTransportForTests } from "../../shared/channel";
import type { Decision } from "../../triage/decision/decideMessage";
import { defaultInterfaceSettings, defaultModelSettings } from "../../triage/settings/settings";
import type { InboxMessage } from "../inboxScan/scannedMessage";
import type { AutoUnsubscribeArgs, CleanerCommands, MailActionArgs } from "./commands";
import type { ActivityItem } from "../../triage/pipeline/activity";
import { noteSettled, resetSettledLedgerForTests } from "../../triage/pipeline/settledLedger";
import { loadPipelineJournals } from "../../triage/pipeline/storedJournals";
import { resetJournalsForTests, setJournalRetryForTests } from "../../shared/storage/journals";
import { fakeJournals } from "../../testing/fakeJournals";
import { addUnsubscribed, resetUnsubscribedRecordForTests, subscriptionEntryOf } from "../unsubscribedRecord";

beforeEach(() => {
  localStorage.clear();
  resetSettledLedgerForTests();
  resetUnsubscribedRecordForTests();
});
afterEach(() => {
  cleanup();
  setTransportForTests(null);
  resetJournalsForTests();
});

const rule = { id: "newsletter", category: "newsletter", label: "Newsletter", threshold: 80, action: "archive", enabled: true };
const matched: Decision = {
  route: "evaluated",
  classification: { category: "newsletter", confidence: 95, reasoning: "A weekly digest", status: "ok" },
  resolution: { activeRule: rule, matchedRuleId: "newsletter", activityAction: "archived", ruleAction: "archive" },
  shouldUnsubscribe: false,
  plannedActions: [],
  trace: { from: "", subject: "", finalAction: "archive", steps: [] },
};
const unmatched = (status: "ok" | "timed_out" = "ok"): Decision => ({
  ...matched,
  classification: { category: "personal", confidence: 30, reasoning: "A friend", status },
  resolution: null,
  trace: { from: "", subject: "", finalAction: "allowed", steps: [] },
});

let seq = 0;
const message = (from: string, fields: Partial<InboxMessage> = {}): InboxMessage => ({
  accountId: "a",
  seq: ++seq,
  uid: seq,
  messageId: `<c${seq}@x.example>`,
  isRead: true,
  from,
  to: "me@home.example",
  subject: `Subject ${seq}`,
  body: "",
  ...fields,
});

let savedScan = fakeSavedScanCommand();
function setup(messages: InboxMessage[], decideFor: (m: { from: string }) => Decision, extra: Partial<InboxCleanerScreenProps> = {}) {
  savedScan = fakeSavedScanCommand();
  installFakeChannel({ fetch_inbox_messages: messages, inbox_cleaner_saved_scan: savedScan.command });
  const calls: string[] = [];
  const commands: CleanerCommands = {
    applyMailAction: vi.fn(async (a: MailActionArgs) => void calls.push(`mail:${a.action}:${a.seq}`)),
    autoUnsubscribe: vi.fn(async (a: AutoUnsubscribeArgs) => {
      calls.push(`unsubscribe:${a.seq}`);
      return { success: true, finalAction: "unsubscribed" as const, selectedUrl: a.unsubscribeLinks[0], reason: null };
    }),
    cancelAutomaticUnsubscribes: vi.fn(async () => void calls.push("cancel")),
  };
  const activity: ActivityItem[] = [];
  const onSaveUnsubscribeProtection = vi.fn();
  const props: InboxCleanerScreenProps = {
    accounts: [{ id: "a", provider: "gmail", email: "me@home.example", status: "connected", autoUnsubscribeEnabled: true }],
    modelSettings: { ...defaultModelSettings, apiKey: "sk-test" },
    settings: { ...defaultInterfaceSettings, postUnsubscribeAction: null },
    rules: [rule],
    customRules: [],
    allowlist: [],
    blockedSenders: [],
    unsubscribeProtection: [],
    onSaveUnsubscribeProtection,
    unsubscribedSenders: new Set(),
    addActivityItems: (items) => keepRecords(activity, items),
    isActive: true,
    commands,
    decide: async (input) => decideFor(input),
    ...extra,
  };
  const view = render(<InboxCleanerScreen {...props} />);
  return { ...view, props, calls, activity, commands, onSaveUnsubscribeProtection };
}

const scanInbox = async () => {
  fireEvent.click(screen.getByRole("button", { name: "Scan Inbox" }));
};

describe("Inbox Cleaner screen", () => {
  it.each([
    ["no model key", { modelSettings: { ...defaultModelSettings, apiKey: " " } }, "Go back and configure an AI model to use Inbox Cleaner."],
    ["no rule enabled", { rules: [{ ...rule, enabled: false }] }, "Go back and enable at least one rule to use Inbox Cleaner."],
  ])("shows only the notice with %s", (_name, extra, notice) => {
    setup([], () => matched, extra as Partial<InboxCleanerScreenProps>);
    expect(screen.getByRole("status").textContent).toBe(notice);
    expect(screen.queryByRole("button", { name: "Scan Inbox" })).toBeNull();
  });

  it.each([
    { name: "two accounts that each left some out", unreadable: { a: 2, b: 1 }, decision: matched, shown: "Matched messages", says: "3 messages could not be read and were left out of this scan." },
    { name: "one left out and nothing matched", unreadable: { a: 1, b: 0 }, decision: unmatched(), shown: "2 messages classified", says: "1 message could not be read and was left out of this scan." },
    { name: "every message read", unreadable: { a: 0, b: 0 }, decision: matched, shown: "Matched messages", says: null },
    { name: "an account that could not be read at all", unreadable: { a: 1, b: "error" as const }, decision: unmatched(), shown: "1 message classified", says: "b@home.example could not be read and was left out of this scan." },
    { name: "an abandoned scan's fetch ending meanwhile", unreadable: { a: 2, b: 0 }, late: { a: 5, gone: 4 }, decision: matched, shown: "Matched messages", says: "2 messages could not be read and were left out of this scan." },
  ])("says how many messages the scan could not read: $name", async (c: { unreadable: Record<string, number | "error">; late?: Record<string, number>; decision: Decision; shown: string; says: string | null }) => {
    const accounts = ["a", "b"].map((id) => ({ id, provider: "icloud" as const, email: `${id}@home.example`, status: "connected", autoUnsubscribeEnabled: true }));
    const messages = [message("Digest <digest@paper.example>", { accountId: "a" }), message("Offers <deals@shop.example>", { accountId: "b" })];
    setup([], () => c.decision, { accounts });
    const fake = installFakeChannel({ inbox_cleaner_saved_scan: savedScan.command });
    fake.answers.set("fetch_inbox_messages", fetchReportingUnreadable(fake, messages, c.unreadable, c.late));
    await scanInbox();
    await screen.findByText(c.shown);
    if (c.says) expect(screen.getByText(c.says).getAttribute("role")).toBe("status");
    else expect(screen.queryByText(/could not be read/)).toBeNull();
  });

  it("scans, shows one card per List-Id, and cleans: mail actions first, one unsubscribe per list", async () => {
    const list = Array.from({ length: 10 }, () =>
      message("Digest <digest@paper.example>", { listId: "<weekly.paper.example>", unsubscribeLinks: ["https://paper.example/u"] }),
    );
    const friend = message("Ann <ann@friends.example>");
    const { calls, activity } = setup([...list, friend], (m) => (m.from.includes("ann@") ? unmatched() : matched));
    await scanInbox();
    await screen.findByText("Matched messages");
    expect(screen.getByRole("region", { name: "Matched messages" }).querySelectorAll(".scan-card")).toHaveLength(1);
    expect(screen.getByRole("region", { name: "Non-matching messages" }).textContent).toContain("Ann <ann@friends.example>");
    // The card stands for the whole list and says so; the button counts
    // every message the run will move.
    expect(screen.getByText("10 emails from this list")).toBeTruthy();
    const clean = screen.getByRole("button", { name: "Clean 10 emails + 1 unsub" });
    await act(async () => fireEvent.click(clean));
    await screen.findByText("✓ Inbox cleaned");
    // The other nine messages of the list are archived before the single
    // unsubscribe, whose message then gets its rule's action.
    expect(calls.slice(0, 9).every((c) => c.startsWith("mail:archive"))).toBe(true);
    expect(calls.slice(9)).toEqual([`unsubscribe:${list[0].seq}`, `mail:archive:${list[0].seq}`]);
    expect(activity.filter((i) => i.action === "unsubscribed")).toHaveLength(1);
    expect(screen.getByText("1 sender unsubscribed")).toBeTruthy();
    expect(screen.queryByText(/did not go through/)).toBeNull();
    await waitFor(() => expect(savedScan.text).toBeNull());
  });

  it("draws long lists in slices that end with every row, in order, with its controls", async () => {
    const matches = Array.from({ length: 330 }, (_, i) => message(`Shop ${i} <deals${i}@shop.example>`));
    const friends = Array.from({ length: 220 }, (_, i) => message(`Friend ${i} <f${i}@friends.example>`));
    setup([...matches, ...friends], (m) => (m.from.includes("@friends.") ? unmatched() : matched));
    await scanInbox();
    await screen.findByText("Matched messages");
    const region = (name: string) => screen.getByRole("region", { name });
    const senders = (name: string) => [...region(name).querySelectorAll(".scan-card dd:first-of-type")].map((d) => d.textContent);
    // The first rows are there at once; the counts already speak of all.
    expect(senders("Matched messages")[0]).toBe("Shop 0 <deals0@shop.example>");
    expect(region("Matched messages").textContent).toContain("330 of 330 shown");
    expect(region("Non-matching messages").textContent).toContain("220 of 220 shown");
    await waitFor(() => expect(senders("Matched messages")).toHaveLength(330), { timeout: 5000 });
    await waitFor(() => expect(senders("Non-matching messages")).toHaveLength(220), { timeout: 5000 });
    expect(senders("Matched messages")).toEqual(matches.map((m) => m.from));
    expect(senders("Non-matching messages")).toEqual(friends.map((m) => m.from));
    expect(within(region("Matched messages")).getAllByRole("button", { name: "Keep →" })).toHaveLength(330);
    // A row drawn late works like the first.
    fireEvent.click(within(region("Matched messages")).getAllByRole("button", { name: "Keep →" })[329]);
    expect(region("Non-matching and kept messages").textContent).toContain("Shop 329 <deals329@shop.example>");
    expect(region("Matched messages").textContent).toContain("329 of 329 shown");
    // A search narrows the list; clearing it brings every row back, in order.
    const search = screen.getByPlaceholderText("Search sender, subject, rule, action, folder, label, or account");
    fireEvent.change(search, { target: { value: "deals17@" } });
    await waitFor(() => expect(senders("Matched messages")).toEqual(["Shop 17 <deals17@shop.example>"]));
    fireEvent.change(search, { target: { value: "" } });
    await waitFor(() => expect(senders("Matched messages")).toHaveLength(329), { timeout: 5000 });
    expect(senders("Matched messages")).toEqual(matches.slice(0, 329).map((m) => m.from));
    // About 9 s alone: it draws 550 rows slice by slice, several times over.
  }, 60_000);

  // The list is drawn in blocks of rows: a row pushed past the end of its
  // block must stay the same element, or the focus falls to the page.
  it.each([
    { name: "a match above it is handled by live mail", focused: 50, cleanAfter: "Clean 69 emails" },
    { name: "messages above it match after a rule change", focused: 45, cleanAfter: "Clean 80 emails" },
  ])("a matched row keeps the keyboard focus when $name", async ({ name, focused, cleanAfter }) => {
    const late = Array.from({ length: 10 }, (_, i) => message(`Late ${i} <late${i}@shop.example>`, { uidValidity: 7 }));
    const shops = Array.from({ length: 70 }, (_, i) => message(`Shop ${i} <deals${i}@shop.example>`, { uidValidity: 7 }));
    let lateMatch = false;
    const { rerender, props } = setup([...late, ...shops], (m) => (m.from.includes("<late") && !lateMatch ? unmatched() : matched));
    await scanInbox();
    const region = () => screen.getByRole("region", { name: "Matched messages" });
    await waitFor(() => expect(within(region()).getAllByRole("button", { name: "Explain" })).toHaveLength(70), { timeout: 5000 });
    const button = within(region()).getAllByRole("button", { name: "Explain" })[focused];
    act(() => button.focus());
    if (name.includes("live mail")) {
      const live: ActivityItem = { id: "live", accountId: "a", action: "archived", uid: shops[0].uid, uidValidity: 7, timestamp: new Date() };
      noteSettled(live);
      rerender(<InboxCleanerScreen {...props} activity={[live]} />);
    } else {
      lateMatch = true;
      rerender(<InboxCleanerScreen {...props} allowlist={[{ id: "x", domain: "elsewhere.example" }]} />);
    }
    await screen.findByRole("button", { name: cleanAfter }, { timeout: 5000 });
    expect(button.isConnected).toBe(true);
    expect(document.activeElement).toBe(button);
  });

  it("keeping every match turns the button into Keep All, which saves protection and runs no command", async () => {
    const m = message("Digest <digest@paper.example>", { unsubscribeLinks: ["https://paper.example/u"] });
    const { commands, onSaveUnsubscribeProtection } = setup([m], () => matched);
    await scanInbox();
    fireEvent.click(await screen.findByRole("button", { name: "Keep →" }));
    expect(screen.getByRole("region", { name: "Non-matching and kept messages" }).textContent).toContain("KEPT");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Keep All" })));
    // Nothing was cleaned, and the done view does not say it was.
    await screen.findByText("Nothing was changed");
    expect(screen.queryByText("✓ Inbox cleaned")).toBeNull();
    expect(document.querySelector(".done-stamp")).toBeNull();
    expect(commands.applyMailAction).not.toHaveBeenCalled();
    expect(commands.autoUnsubscribe).not.toHaveBeenCalled();
    expect(onSaveUnsubscribeProtection.mock.calls[0][0]).toMatchObject([{ key: "digest@paper.example", deliveryKind: "direct", senderEmail: "digest@paper.example" }]);
  });

  it("a scan where every classification failed shows the error panel and retries", async () => {
    const msgs = [message("a@x.example"), message("b@x.example")];
    let failing = true;
    setup(msgs, () => (failing ? unmatched("timed_out") : matched));
    await scanInbox();
    await screen.findByText("2 messages classified");
    expect(screen.getByText("No messages from the past 1 day matched your rules.")).toBeTruthy();
    expect(screen.getByText("2 classification errors")).toBeTruthy();
    failing = false;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Retry errors" })));
    await screen.findByText("Matched messages");
  });

  // Runs `then` while the plan of a scan whose every message is decided is
  // held at its first pause (the page's next-task message held back until
  // the progress is drawn).
  const atThePlansPause = (decidedAll: () => boolean, then: () => void) => {
    const post = window.postMessage.bind(window);
    let held = false;
    return vi.spyOn(window, "postMessage").mockImplementation((...args: Parameters<typeof window.postMessage>) => {
      if (held || !decidedAll()) return post(...(args as [unknown, string]));
      held = true;
      const drawn = () => document.querySelector(".scan-progress__title")?.textContent?.startsWith("Classifying");
      const release = (tries: number) => {
        if (!drawn() && tries > 0) return void setTimeout(() => release(tries - 1), 10);
        then();
        post(...(args as [unknown, string]));
      };
      setTimeout(() => release(200), 10);
    });
  };

  it("a scan cancelled while its plan is being made, a slice at a time, shows and saves nothing of it", async () => {
    const msgs = Array.from({ length: 2 * PLAN_SLICE + 1 }, (_, i) => message(`Shop ${i} <deals${i}@shop.example>`));
    let decided = 0;
    setup(msgs, () => ((decided += 1), matched));
    let shown: string | null = null;
    const spy = atThePlansPause(
      () => decided === msgs.length,
      () => {
        shown = document.querySelector(".scan-progress__title")?.textContent ?? null;
        fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
      },
    );
    try {
      await scanInbox();
      await waitFor(() => expect(shown).not.toBeNull(), { timeout: 20_000 });
      // The progress stays up while the plan is being made.
      expect(shown).toBe(`Classifying ${msgs.length} messages`);
      await screen.findByRole("button", { name: "Scan Inbox" });
      for (let i = 0; i < 5; i++) await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
      expect(screen.queryByText("Matched messages")).toBeNull();
      expect(screen.getByRole("button", { name: "Scan Inbox" })).toBeTruthy();
      expect(savedScan.saves).toHaveLength(0);
    } finally {
      spy.mockRestore();
    }
  }, 60_000);

  it("a subscription kept while the plan is being made is not unsubscribed by it", async () => {
    const link = { unsubscribeLinks: ["https://paper.example/u"] };
    const msgs = Array.from({ length: 2 * PLAN_SLICE + 1 }, () => message("Digest <digest@paper.example>", link));
    let decided = 0;
    const view = setup(msgs, () => ((decided += 1), matched));
    const kept = protectionEntryFor({ ...msgs[0], ruleAction: "archive", shouldUnsubscribe: true } as unknown as CleanAction, ["me@home.example"])!;
    let keptMidPlan = false;
    const spy = atThePlansPause(
      () => decided === msgs.length,
      () => {
        keptMidPlan = screen.queryByText("Matched messages") === null;
        view.rerender(<InboxCleanerScreen {...view.props} unsubscribeProtection={[kept]} />);
      },
    );
    try {
      await scanInbox();
      await screen.findByText("Matched messages", undefined, { timeout: 20_000 });
      expect(keptMidPlan).toBe(true);
      expect(screen.getByRole("button", { name: `Clean ${msgs.length} emails` })).toBeTruthy();
    } finally {
      spy.mockRestore();
    }
  }, 60_000);

  it("a failed fetch shows its text under the controls", async () => {
    setup([], () => matched);
    installFakeChannel({ fetch_inbox_messages: () => Promise.reject("IMAP login failed"), inbox_cleaner_saved_scan: savedScan.command });
    await scanInbox();
    expect((await screen.findByRole("alert")).textContent).toBe("IMAP login failed");
    expect(screen.getByRole("button", { name: "Scan Inbox" })).toBeTruthy();
  });

  it("a printable key typed outside a field goes to the matched search", async () => {
    setup([message("Digest <digest@paper.example>"), message("News <news@other.example>")], () => matched);
    await scanInbox();
    await screen.findByText("Matched messages");
    const search = screen.getByPlaceholderText("Search sender, subject, rule, action, folder, label, or account") as HTMLInputElement;
    // The screen listens for keys from an effect, which may run a moment
    // after the list is drawn: a key typed before it is not seen at all,
    // so it is typed again only while the search is still empty.
    await waitFor(() => {
      if (search.value === "") fireEvent.keyDown(window, { key: "n" });
      expect(search.value).toBe("n");
    });
    fireEvent.change(search, { target: { value: "other" } });
    await waitFor(() => expect(screen.getByText("1 of 2 shown")).toBeTruthy(), { timeout: 5000 });
  });

  it("a change of the allow list re-matches without asking the model again", async () => {
    const decide = vi.fn(async (input: { from: string; allowlist: { domain: string }[]; cachedClassification?: unknown }) =>
      input.allowlist.some((e) => input.from.includes(e.domain)) ? { ...unmatched(), route: "allowlisted" as const } : matched,
    );
    const { rerender, props } = setup([message("Digest <digest@paper.example>")], () => matched, { decide: decide as never });
    await scanInbox();
    await screen.findByText("Matched messages");
    decide.mockClear();
    rerender(<InboxCleanerScreen {...props} allowlist={[{ id: "x", domain: "paper.example" }]} />);
    await screen.findByText("1 message classified");
    expect(decide).toHaveBeenCalledTimes(1);
    expect(decide.mock.calls[0][0].cachedClassification).toMatchObject({ category: "newsletter", confidence: 95 });
  });

  it("Cancel stops the core's attempts, records what finished, and the last scan offers only what is left", async () => {
    const news = message("News <news@paper.example>", { unsubscribeLinks: ["https://paper.example/u"] });
    const other = message("Deals <deals@shop.example>", { unsubscribeLinks: ["https://shop.example/u"] });
    const plain = message("Digest <digest@weekly.example>");
    const unsubscribing = { ...matched, shouldUnsubscribe: true };
    const { calls, activity, commands } = setup([plain, news, other], (m) => (m.from.includes("digest@") ? matched : unsubscribing));
    const pending = new Map<number, { resolve: (a: unknown) => void; reject: (e: unknown) => void }>();
    commands.autoUnsubscribe = vi.fn(async (a: AutoUnsubscribeArgs) => {
      calls.push(`unsubscribe:${a.seq}`);
      return new Promise((resolve, reject) => pending.set(a.seq, { resolve, reject })) as never;
    });
    await scanInbox();
    const clean = await screen.findByRole("button", { name: "Clean 3 emails + 2 unsubs" });
    await act(async () => fireEvent.click(clean));
    await screen.findByText("Unsubscribing");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(calls).toContain("cancel");
    expect(screen.getByRole("button", { name: "Cancelling…" })).toBeTruthy();
    // One attempt had finished its work and answers; the core stops the other.
    await act(async () => {
      pending.get(news.seq)!.resolve({ success: true, finalAction: "unsubscribed", selectedUrl: null, reason: null });
      pending.get(other.seq)!.reject("Cancelled");
    });
    await screen.findByRole("button", { name: "Scan Inbox" });
    expect(activity.map((i) => [i.action, i.seq])).toEqual([
      ["archived", plain.seq],
      ["cancelled", other.seq],
      ["unsubscribed", news.seq],
    ]);
    await screen.findByText(/^1 actionable message found · 1 mail action · 1 unsubscribe/);
    fireEvent.click(screen.getByRole("button", { name: "Review Last Scan" }));
    expect(await screen.findByRole("button", { name: "Clean 1 email + 1 unsub" })).toBeTruthy();
  });

  it("after a cancelled run the last scan counts one unsubscribe for a list of two messages, as its plan did", async () => {
    const list = { listId: "<weekly.paper.example>", unsubscribeLinks: ["https://paper.example/u"] };
    const first = message("News <news@paper.example>", list);
    const second = message("News <news@paper.example>", list);
    const { calls, commands } = setup([first, second], () => ({ ...matched, shouldUnsubscribe: true }));
    // Cancelled while the mail actions run: nothing is done.
    const stops: ((e: unknown) => void)[] = [];
    commands.applyMailAction = vi.fn(async (a: MailActionArgs) => {
      calls.push(`mail:${a.action}:${a.seq}`);
      return new Promise<void>((_resolve, reject) => stops.push(reject));
    });
    await scanInbox();
    const clean = await screen.findByRole("button", { name: "Clean 2 emails + 1 unsub" });
    await act(async () => fireEvent.click(clean));
    fireEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    await act(async () => stops.forEach((stop) => stop("Cancelled")));
    await screen.findByRole("button", { name: "Scan Inbox" });
    await waitFor(() => expect(document.querySelector(".inbox-cleaner__last-scan")?.textContent).toMatch(/2 actionable messages found · [^·]+ · 1 unsubscribe · /));
    fireEvent.click(screen.getByRole("button", { name: "Review Last Scan" }));
    expect(await screen.findByRole("button", { name: "Clean 2 emails + 1 unsub" })).toBeTruthy();
  });

  // Two matched newsletters scanned, and the scan's own save landed: a newer
  // save supersedes one still pending.
  const scannedTwo = async () => {
    const first = message("News <a@paper.example>", { uidValidity: 7 });
    const second = message("News <b@paper.example>", { uidValidity: 7 });
    const { rerender, props } = setup([first, second], () => matched);
    await scanInbox();
    await screen.findByRole("button", { name: "Clean 2 emails" });
    await waitFor(() => expect(savedScan.saves).toHaveLength(1), { timeout: 5000 });
    return { first, second, rerender, props };
  };

  // A plan saved again (here after a re-match) was still scanned when it
  // was: mail live rules handled since the scan stays out of the review.
  it("a plan saved again keeps its scan's time, so mail handled since the scan is not offered after a restart", async () => {
    const { first, second, rerender, props } = await scannedTwo();
    noteSettled({ id: "live", accountId: "a", action: "archived", uid: first.uid, uidValidity: 7, timestamp: new Date() });
    await new Promise((r) => setTimeout(r, 5));
    rerender(<InboxCleanerScreen {...props} allowlist={[{ id: "x", domain: "elsewhere.example" }]} />);
    await waitFor(() => expect(savedScan.saves).toHaveLength(2), { timeout: 5000 });
    const kept = savedScan;
    cleanup();
    installFakeChannel({ fetch_inbox_messages: [first, second], inbox_cleaner_saved_scan: kept.command });
    render(<InboxCleanerScreen {...props} />);
    await screen.findByText(/^1 actionable message found/);
  });

  // The frame draws while the page's journals are read: the last scan's
  // card waits for what they say was handled since.
  it("the last scan opened while the journals are read follows them once read, and draws nothing from before", async () => {
    const { first, second, props } = await scannedTwo();
    const kept = savedScan;
    cleanup();
    resetSettledLedgerForTests();
    let answer: (() => void) | undefined;
    const journals = fakeJournals({ settled: [[`a:uid:7:${first.uid}`, { atMs: Date.now() + 1, action: "archived" }]] });
    installFakeChannel({
      fetch_inbox_messages: [first, second],
      inbox_cleaner_saved_scan: kept.command,
      page_store: (a: Record<string, unknown>) => (a.op === "read" ? new Promise((resolve) => (answer = () => resolve(journals.command(a)))) : journals.command(a)),
    });
    const loaded = loadPipelineJournals();
    render(<InboxCleanerScreen {...props} />);
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByText(/actionable message/)).toBeNull();
    await act(async () => {
      answer!();
      await loaded;
    });
    await screen.findByText(/^1 actionable message found/);
  });

  it("a scan that ends while the journals are read is planned once they are: what the user kept is not offered", async () => {
    const [first, second] = [message("News <a@paper.example>", { uidValidity: 7 }), message("News <b@paper.example>", { uidValidity: 7 })];
    setup([], () => matched);
    let answer: (() => void) | undefined;
    const journals = fakeJournals({ settled: [[`a:uid:7:${first.uid}`, { atMs: 1, action: "kept" }]] });
    installFakeChannel({
      fetch_inbox_messages: [first, second],
      inbox_cleaner_saved_scan: savedScan.command,
      page_store: (a: Record<string, unknown>) => (a.op === "read" ? new Promise((resolve) => (answer = () => resolve(journals.command(a)))) : journals.command(a)),
    });
    const loaded = loadPipelineJournals();
    await scanInbox();
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByText("Matched messages")).toBeNull();
    await act(async () => {
      answer!();
      await loaded;
    });
    await screen.findByRole("button", { name: "Clean 1 email" });
    // Its save lands here, not in the next test's store.
    await waitFor(() => expect(savedScan.saves).toHaveLength(1), { timeout: 5000 });
  });

  // The two scanned, the first kept after the scan, and a start where the
  // core could not read the keeps' journal until `journals.restarted()`.
  const keptSinceUnread = async (run: (c: Awaited<ReturnType<typeof scannedTwo>> & { journals: ReturnType<typeof fakeJournals> }) => Promise<void>) => {
    const scanned = await scannedTwo();
    const kept = savedScan;
    cleanup();
    resetSettledLedgerForTests();
    const journals = fakeJournals({ settled: [[`a:uid:7:${scanned.first.uid}`, { atMs: Date.now() + 1, action: "kept" }]] });
    journals.refuse({ op: "read", name: "settled", times: "untilRestart" });
    setJournalRetryForTests(1);
    try {
      installFakeChannel({ fetch_inbox_messages: [scanned.first, scanned.second], inbox_cleaner_saved_scan: kept.command, page_store: (a: Record<string, unknown>) => journals.command(a) });
      await loadPipelineJournals();
      await run({ ...scanned, journals });
    } finally {
      setJournalRetryForTests(null);
    }
  };

  // A message kept after the scan, its keep in a journal the core could not
  // read at this start: the last scan is not offered for review until it is.
  it("a last scan reviewed while the keeps are unread offers nothing kept since, once they are read", () =>
    keptSinceUnread(async ({ second, props, journals }) => {
      const moved: string[] = [];
      const commands: CleanerCommands = { ...props.commands!, applyMailAction: vi.fn(async (a: MailActionArgs) => void moved.push(`${a.action}:${a.seq}`)) };
      render(<InboxCleanerScreen {...props} commands={commands} />);
      fireEvent.click(await screen.findByRole("button", { name: "Review Last Scan" }));
      await new Promise((r) => setTimeout(r, 50));
      expect(screen.queryByRole("button", { name: "Clean 2 emails" })).toBeNull();
      expect(screen.getByRole("alert").textContent).toBe("The messages you kept could not be read yet: the last scan opens once they are.");
      journals.restarted();
      const clean = await screen.findByRole("button", { name: "Clean 1 email" }, { timeout: 5000 });
      await act(async () => fireEvent.click(clean));
      await screen.findByText("✓ Inbox cleaned");
      expect(moved).toEqual([`archive:${second.seq}`]);
    }));

  // Applied after a restart: live mail archives the second issue while the
  // first one's page is visited, and the visit fails. The archive stands.
  it("a saved plan applied while live mail archives one of its messages records nothing over that archive", async () => {
    const links = { uidValidity: 7, unsubscribeLinks: ["https://paper.example/u"] };
    const [first, second] = [message("News <news@paper.example>", links), message("News <news@paper.example>", links)];
    const { props } = setup([first, second], () => ({ ...matched, shouldUnsubscribe: true }));
    await scanInbox();
    await screen.findByText("Matched messages");
    await waitFor(() => expect(savedScan.saves).toHaveLength(1), { timeout: 5000 });
    const kept = savedScan;
    cleanup();
    installFakeChannel({ fetch_inbox_messages: [first, second], inbox_cleaner_saved_scan: kept.command });
    const activity: ActivityItem[] = [];
    const commands: CleanerCommands = {
      ...props.commands!,
      autoUnsubscribe: vi.fn(async () => {
        noteSettled({ id: "live", accountId: "a", action: "archived", uid: second.uid, uidValidity: 7, timestamp: new Date() });
        return { success: false, finalAction: "left" as const, selectedUrl: null, reason: "The page refused." };
      }),
    };
    render(<InboxCleanerScreen {...props} commands={commands} addActivityItems={(items) => keepRecords(activity, items)} />);
    fireEvent.click(await screen.findByRole("button", { name: "Review Last Scan" }));
    const clean = await screen.findByRole("button", { name: "Clean 2 emails + 2 unsubs" }, { timeout: 5000 });
    await act(async () => fireEvent.click(clean));
    await screen.findByText("1 email already handled since the scan");
    expect(activity.map((i) => [i.action, i.seq])).toEqual([["allowed", first.seq]]);
    expect(screen.getByText("1 unsubscribe did not go through")).toBeTruthy();
  });

  // The same start: the last scan's card counts nothing that may hold the
  // kept message until the keeps are read, then counts without it.
  it("the last scan's card while the keeps are unread says so and counts nothing, and once they are read counts without what was kept", () =>
    keptSinceUnread(async ({ props, journals }) => {
      render(<InboxCleanerScreen {...props} />);
      const card = () => document.querySelector(".inbox-cleaner__last-scan")?.textContent ?? "";
      await waitFor(() => expect(card()).toContain("The messages you kept could not be read yet: what the last scan offers is counted once they are."));
      await new Promise((r) => setTimeout(r, 50));
      expect(card()).not.toMatch(/actionable message|mail action|unsubscribe/);
      expect(screen.getByRole("button", { name: "Review Last Scan" })).toBeTruthy();
      journals.restarted();
      await waitFor(() => expect(card()).toMatch(/^Last scan.*1 actionable message found · 1 mail action · 0 unsubscribes · scanned /), { timeout: 5000 });
      expect(card()).not.toContain("could not be read");
    }));

  it("a re-match does not offer again mail handled since the scan", async () => {
    const { first, rerender, props } = await scannedTwo();
    const live: ActivityItem = { id: "live", accountId: "a", action: "archived", uid: first.uid, uidValidity: 7, timestamp: new Date() };
    noteSettled(live);
    rerender(<InboxCleanerScreen {...props} activity={[live]} />);
    await screen.findByRole("button", { name: "Clean 1 email" });
    rerender(<InboxCleanerScreen {...props} activity={[live]} allowlist={[{ id: "x", domain: "elsewhere.example" }]} />);
    await waitFor(() => expect(savedScan.saves).toHaveLength(2), { timeout: 5000 });
    expect(screen.getByRole("button", { name: "Clean 1 email" })).toBeTruthy();
  });

  it.each([
    ["live", "From now on, Tandrel handles new emails automatically."],
    ["learning", "New emails are previewed in Learning Mode; Tandrel handles them automatically once you switch to Live Mode."],
  ] as const)("the done view of an account in %s mode says what becomes of new mail", async (mode, text) => {
    setup([message("News <a@paper.example>")], () => matched, {
      accounts: [{ id: "a", provider: "gmail", email: "me@home.example", status: "connected", mode }],
    });
    await scanInbox();
    await screen.findByText("Matched messages");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Clean 1 email" })));
    await screen.findByText("✓ Inbox cleaned");
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("the done view of a run over a live and a learning account says what becomes of each one's new mail", async () => {
    const mail = [message("News <a@paper.example>"), message("News <b@paper.example>", { accountId: "b" })];
    const perAccount = ({ accountIds }: { accountIds: string[] }) => mail.filter((m) => accountIds.includes(m.accountId));
    setup(perAccount as unknown as InboxMessage[], () => matched, {
      accounts: [
        { id: "a", provider: "gmail", email: "me@home.example", status: "connected", mode: "live" },
        { id: "b", provider: "gmail", email: "me@work.example", status: "connected", mode: "learning" },
      ],
    });
    await scanInbox();
    await screen.findByText("Matched messages");
    await act(async () => fireEvent.click(await screen.findByRole("button", { name: "Clean 2 emails" })));
    await screen.findByText("✓ Inbox cleaned");
    expect(
      screen.getByText("New emails of me@work.example are previewed in Learning Mode; Tandrel handles new emails of your other accounts automatically."),
    ).toBeTruthy();
  });

  // Each headline and the stamp follow what the run did: a failure or an
  // unsubscribe that left its message in place is not a clean inbox, and
  // mail already gone is neither done nor a failure.
  it.each([
    ["every action worked", ["ok", "ok"], "✓ Inbox cleaned", true, null],
    ["every action failed", ["fail", "fail"], "Nothing was cleaned · 2 failures", false, null],
    ["both were gone", ["gone", "gone"], "Nothing left to clean", false, "2 emails no longer in the inbox"],
    ["one was gone", ["ok", "gone"], "✓ Inbox cleaned", true, "1 email no longer in the inbox"],
    ["an unsubscribe left its message in place", ["ok", "left"], "Inbox partly cleaned · 1 of 2 done", false, null],
    ["the only unsubscribe left its message in place", ["left"], "Nothing was cleaned · 1 failure", false, null],
    // The message is out of the inbox though its unsubscribe failed.
    ["an unsubscribe failed and its message was trashed", ["ok", "trashed"], "Inbox cleaned", false, null],
    // Unsubscribed, but the message its follow-up was to move stayed.
    ["an unsubscribe worked and its follow-up failed", ["unsubscribedStayed"], "Nothing was cleaned · 1 failure", false, null],
  ] as const)("the done view when %s", async (_name, outcomes, headline, stamp, goneLine) => {
    const unsubscribing = new Set<string>(["left", "trashed", "unsubscribedStayed"]);
    const msgs = outcomes.map((o, i) =>
      message(`News <n${i}@paper${i}.example>`, unsubscribing.has(o) ? { unsubscribeLinks: [`https://paper${i}.example/u`] } : {}),
    );
    const outcomeOf = (seq: number) => outcomes[msgs.findIndex((m) => m.seq === seq)];
    const { commands, activity } = setup(msgs, (m) => (unsubscribing.has(outcomes[Number(/n(\d)@/.exec(m.from)![1])]) ? { ...matched, shouldUnsubscribe: true } : matched));
    commands.applyMailAction = vi.fn(async (a: MailActionArgs) => {
      if (outcomeOf(a.seq) === "fail" || outcomeOf(a.seq) === "unsubscribedStayed") throw "Folder Archive does not exist";
      if (outcomeOf(a.seq) === "gone") throw "The message is no longer in the inbox.";
    });
    commands.autoUnsubscribe = vi.fn(async (a: { seq: number }) =>
      outcomeOf(a.seq) === "unsubscribedStayed"
        ? { success: true, finalAction: "unsubscribed" as const, selectedUrl: "https://paper0.example/u", reason: "Unsubscribed." }
        : {
            success: true,
            finalAction: outcomeOf(a.seq) === "trashed" ? ("trashed" as const) : ("left" as const),
            selectedUrl: null,
            reason: "Automated unsubscribe failed: no form.",
          },
    );
    await scanInbox();
    await screen.findByText("Matched messages");
    const clean = screen.getAllByRole("button").find((b) => /^Clean \d/.test(b.textContent ?? ""))!;
    await act(async () => fireEvent.click(clean));
    await screen.findByText(headline);
    expect(document.querySelector(".done-stamp") !== null).toBe(stamp);
    if (goneLine) expect(screen.getByText(goneLine)).toBeTruthy();
    expect(activity.filter((i) => i.action === "error")).toHaveLength(outcomes.filter((o) => o === "fail" || o === "unsubscribedStayed").length);
    expect(activity.filter((i) => i.action === "gone")).toHaveLength(outcomes.filter((o) => o === "gone").length);
  });

  // The button, the progress and the done view count the same messages: a
  // list's older ones, the unsubscribed message archived after its visit, and
  // one whose sender another screen left meanwhile, archived with no visit.
  it("the clean button, the progress and the done view count the same messages", async () => {
    const list = Array.from({ length: 3 }, () =>
      message("Digest <digest@paper.example>", { listId: "<weekly.paper.example>", unsubscribeLinks: ["https://paper.example/u"] }),
    );
    const left = message("Deals <deals@shop.example>", { unsubscribeLinks: ["https://shop.example/u"] });
    const plain = message("Bank <notice@bank.example>");
    const { calls, commands } = setup([...list, left, plain], () => matched, { settings: { ...defaultInterfaceSettings, postUnsubscribeAction: "archive" } });
    let visit = () => {};
    commands.autoUnsubscribe = vi.fn(async (a: AutoUnsubscribeArgs) => {
      calls.push(`unsubscribe:${a.seq}`);
      await new Promise<void>((resolve) => (visit = resolve));
      return { success: true, finalAction: "unsubscribed" as const, selectedUrl: a.unsubscribeLinks[0], reason: null };
    });
    await scanInbox();
    const clean = await screen.findByRole("button", { name: "Clean 5 emails + 2 unsubs" });
    addUnsubscribed([subscriptionEntryOf(left, new Set(["me@home.example"]))!]);
    await act(async () => fireEvent.click(clean));
    // Every message but the one whose unsubscribe is still under way.
    const rules = await screen.findByText("Applying rules");
    await waitFor(() => expect(rules.closest(".scan-progress")!.textContent).toContain("4 / 5"));
    expect(screen.queryByText("Unsubscribes will begin after rules are applied")).toBeNull();
    await act(async () => visit());
    await screen.findByText("✓ Inbox cleaned");
    expect(calls.filter((c) => c.startsWith("mail:archive"))).toHaveLength(5);
    expect(calls.filter((c) => c.startsWith("unsubscribe"))).toEqual([`unsubscribe:${list[0].seq}`]);
    expect(screen.getByText("5 emails filtered by rules")).toBeTruthy();
    expect(screen.getByText("1 sender unsubscribed")).toBeTruthy();
    expect(screen.queryByText(/did not go through/)).toBeNull();
  });

  it("the done view counts what was done and names the failures", async () => {
    const msgs = [message("News <a@paper.example>", { subject: "First" }), message("News <b@paper.example>", { subject: "Second" })];
    const { commands } = setup(msgs, () => matched);
    commands.applyMailAction = vi.fn(async (a: MailActionArgs) => {
      if (a.seq === msgs[1].seq) throw "Folder Archive does not exist";
    });
    await scanInbox();
    const clean = await screen.findByRole("button", { name: "Clean 2 emails" });
    await act(async () => fireEvent.click(clean));
    await screen.findByText("Inbox partly cleaned · 1 of 2 done");
    expect(screen.queryByText("✓ Inbox cleaned")).toBeNull();
    expect(screen.getByText("1 email filtered by rules")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe(
      "Applied 1/2 mail actions and 0/0 unsubscribe actions. Some messages were not changed: Second: Folder Archive does not exist",
    );
  });
});
