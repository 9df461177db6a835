import { afterEach, describe, expect, it, vi } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";
import { sampleMessages } from "./sampler";
import { buildScannedMessage, historyAction, proposedScanStatus, type InboxMessage } from "./scannedMessage";
import { CLASSIFYING_ROWS_SHOWN, PROGRESS_INTERVAL_MS, useInboxScan } from "./useInboxScan";
import type { Decision } from "../../triage/decision/decideMessage";
import { defaultInterfaceSettings, defaultModelSettings } from "../../triage/settings/settings";
import { installFakeChannel } from "../../testing/fakeChannel";
import { setTransportForTests } from "../../shared/channel";
import { FakeWorker } from "../../testing/fakeWorker";
import { classifierBodyText } from "../../triage/parsing";

afterEach(() => setTransportForTests(null));

let seq = 0;
const m = (from: string, fields: Partial<InboxMessage> = {}): InboxMessage => ({
  accountId: "a",
  seq: ++seq,
  from,
  to: "me@home.example",
  subject: `s${seq}`,
  body: "",
  ...fields,
});

describe("sampler", () => {
  it("spreads each sender's picks evenly and takes one per sender per round", () => {
    const loud = Array.from({ length: 10 }, (_, i) => m("loud@x.example", { subject: `loud ${i}` }));
    const quiet = [m("quiet@x.example", { subject: "quiet" })];
    const { sampled, report } = sampleMessages([...loud, ...quiet], { cap: 4, perSender: 3 });
    // loud: positions 0, round(4.5) = 5, 9
    expect(sampled.map((x) => x.subject)).toEqual(["loud 0", "quiet", "loud 5", "loud 9"]);
    expect(report).toEqual({ sampledCount: 4, totalSenders: 2, coveredSenders: 2, totalMessages: 11 });
  });

  it("puts prioritised senders first and stops at the cap", () => {
    const list = [m("a@x.example"), m("a@x.example"), m("friend@x.example")];
    const { sampled, report } = sampleMessages(list, { cap: 1, isPriority: (k) => k === "friend@x.example" });
    expect(sampled.map((x) => x.from)).toEqual(["friend@x.example"]);
    expect(report.coveredSenders).toBe(1);
  });
});

const decision = (fields: Partial<Decision> = {}): Decision => ({
  route: "evaluated",
  classification: { category: "newsletter", confidence: 90, reasoning: "r", status: "ok" },
  resolution: {
    activeRule: { id: "newsletter", category: "newsletter", label: "Newsletter", threshold: 80, action: "archive", enabled: true },
    matchedRuleId: "newsletter",
    activityAction: "archived",
    ruleAction: "archive",
  },
  shouldUnsubscribe: false,
  plannedActions: [],
  trace: { from: "", subject: "", finalAction: "archive", steps: [] },
  ...fields,
});
const ctx = (fields = {}) => ({
  accountEmails: ["me@home.example"],
  protection: [],
  unsubscribedSenders: new Set<string>(),
  markAsReadNoMatterWhat: false,
  accountAutoUnsubscribe: true,
  ...fields,
});

describe("scanned message", () => {
  const news = () => m("News <news@paper.example>", { unsubscribeLinks: ["https://paper.example/u"], listUnsubscribe: true });
  const cases: [string, Decision, ReturnType<typeof ctx>, { ruleAction: string | null; shouldUnsubscribe: boolean; ruleLabel: string | null }][] = [
    ["a matched newsletter at the threshold is unsubscribed", decision(), ctx(), { ruleAction: "archive", shouldUnsubscribe: true, ruleLabel: "Newsletter" }],
    ["not with the account's auto-unsubscribe off", decision(), ctx({ accountAutoUnsubscribe: false }), { ruleAction: "archive", shouldUnsubscribe: false, ruleLabel: "Newsletter" }],
    [
      "a protected sender is not unsubscribed",
      decision(),
      ctx({ protection: [{ id: "p", key: "paper.example", name: "Paper", deliveryKind: "manual" }] }),
      { ruleAction: "archive", shouldUnsubscribe: false, ruleLabel: "Newsletter" },
    ],
    [
      "a sender unsubscribed before goes to the trash without a rule",
      decision({ resolution: null }),
      ctx({ unsubscribedSenders: new Set(["news@paper.example"]) }),
      { ruleAction: "trash", shouldUnsubscribe: false, ruleLabel: null },
    ],
    [
      "a sender unsubscribed before is never unsubscribed again, whatever its rule",
      decision(),
      ctx({ unsubscribedSenders: new Set(["news@paper.example"]) }),
      { ruleAction: "trash", shouldUnsubscribe: false, ruleLabel: "Newsletter" },
    ],
    ["a blocked message is trashed", decision({ route: "blocked", resolution: null }), ctx(), { ruleAction: "trash", shouldUnsubscribe: false, ruleLabel: "Blocked Sender" }],
  ];
  it.each(cases)("%s", (_name, d, c, expected) => {
    const msg = news();
    expect(buildScannedMessage(msg, d, proposedScanStatus(msg, d), c)).toMatchObject(expected);
  });

  // A newsletter sent to a colleague and the user is a group subscription,
  // and a List-Id may name anyone: neither makes the colleague's own mail,
  // or a third person's mail to the colleague and the user, mail of a
  // subscription the user left; nor does an entry saved as a bare address
  // before entries said their kind; nor does a forward quoting the
  // newsletter's footer, whose links come from its body alone.
  const links = { unsubscribeLinks: ["https://paper.example/u"], listUnsubscribe: true };
  const footer = { unsubscribeLinks: ["https://paper.example/u"] };
  const messages: [string, Partial<InboxMessage> & { from: string }][] = [
    ["the colleague's own mail", { from: "Colleague <colleague@corp.example>" }],
    ["the boss's mail to the colleague and the user", { from: "Boss <boss@corp.example>", to: "colleague@corp.example, me@home.example" }],
    ["the user's forward of the newsletter to the colleague", { from: "Me <me@home.example>", to: "colleague@corp.example, me@home.example", ...footer }],
    ["the colleague's forward of the newsletter", { from: "Colleague <colleague@corp.example>", to: "me@home.example", ...footer }],
    ["the sender's newsletter", { from: "News <news@paper.example>", ...links }],
  ];
  const entries = ["colleague@corp.example", "group:colleague@corp.example", "list:colleague@corp.example", "news@paper.example"];
  it.each(messages.flatMap(([name, fields]) => entries.map((entry) => [name, entry, fields] as const)))(
    "history of %s with %s saved",
    (name, entry, fields) => {
      const msg = m(fields.from, fields);
      const proposed = name === "the sender's newsletter" && entry === "news@paper.example";
      expect(historyAction(msg, ["me@home.example"], [], new Set([entry])).historySource).toBe(proposed ? "unsubscribed" : null);
      expect(buildScannedMessage(msg, decision({ resolution: null }), "allowed", ctx({ unsubscribedSenders: new Set([entry]) })).ruleAction).toBe(
        proposed ? "trash" : null,
      );
    },
  );

  // A newsletter to the colleague and the user is its sender's: another
  // sender's to the same two people is left by its own unsubscribe alone,
  // and an older build's entry for the colleague says whose page it
  // visited to no one, so it settles none of them.
  it.each([
    ["the group newsletter after an older build's group unsubscribe", null, ["group:colleague@corp.example"], null],
    ["the group newsletter after unsubscribing from its sender", null, ["news@paper.example"], "unsubscribed"],
    ["the group newsletter after unsubscribing from another sender to the group", null, ["deals@shop.example"], null],
    ["the group newsletter after unsubscribing from the colleague", null, ["colleague@corp.example"], null],
    ["the listed newsletter after a list unsubscribe", "colleague@corp.example", ["list:colleague@corp.example"], "unsubscribed"],
  ])("history of %s", (_name, listId, unsubscribed, source) => {
    const msg = m("News <news@paper.example>", { to: "colleague@corp.example, me@home.example", listId: listId ?? undefined, ...links });
    expect(historyAction(msg, ["me@home.example"], [], new Set(unsubscribed)).historySource).toBe(source);
    expect(buildScannedMessage(msg, decision({ resolution: null }), "allowed", ctx({ unsubscribedSenders: new Set(unsubscribed) })).ruleAction).toBe(
      source ? "trash" : null,
    );
  });

  it("a failed classification reads as unknown with no confidence", () => {
    const d = decision({ classification: { category: "spam", confidence: 99, reasoning: "", status: "timed_out" }, resolution: null });
    const msg = m("x@y.example");
    expect(buildScannedMessage(msg, d, proposedScanStatus(msg, d), ctx())).toMatchObject({
      category: "unknown",
      confidence: 0,
      ruleAction: null,
      classificationStatus: "timed_out",
    });
  });
});

describe("scan run", () => {
  const config = (accounts = [{ id: "a", provider: "icloud" as const, email: "me@home.example", status: "connected", enabled: true }]) => ({
    accounts,
    modelSettings: defaultModelSettings,
    rules: [],
    customRules: [],
    allowlist: [],
    blockedSenders: [],
    syncedContacts: [],
    unsubscribeProtection: [],
    settings: defaultInterfaceSettings,
  });

  it("hands the fetch's failure text to the caller and goes idle", async () => {
    installFakeChannel({ fetch_inbox_messages: () => Promise.reject("Messages list 500: boom") });
    const { result } = renderHook(() => useInboxScan(config()));
    let error = "";
    await act(() => result.current.run(7, { onComplete: () => {}, onError: (e) => (error = e) }));
    expect(error).toBe("Messages list 500: boom");
    expect(result.current.state.phase).toBe("idle");
  });

  it("decides every fetched message and keeps the order", async () => {
    const fake = installFakeChannel({ fetch_inbox_messages: [m("a@x.example"), m("b@x.example")] });
    const { result } = renderHook(() =>
      useInboxScan({ ...config(), decide: async (input) => decision({ trace: { from: input.from, subject: "", finalAction: "", steps: [] } }) }),
    );
    let froms: string[] = [];
    await act(() =>
      result.current.run(30, { onComplete: (results) => (froms = results.map((r) => r!.decision.trace.from)), onError: () => {} }),
    );
    expect(froms).toEqual(["a@x.example", "b@x.example"]);
    expect(fake.callsOf("fetch_inbox_messages")).toEqual([{ days: 30, accountIds: null }]);
  });

  const two = [
    { id: "a", provider: "icloud" as const, email: "a@home.example", status: "connected", enabled: true },
    { id: "b", provider: "icloud" as const, email: "b@home.example", status: "connected", enabled: true },
  ];

  it("decides an account's messages while the next account is fetched, and keeps the list order", async () => {
    let answerB!: (list: InboxMessage[]) => void;
    const fake = installFakeChannel({
      fetch_inbox_messages: (args: Record<string, unknown>) =>
        (args.accountIds as string[])[0] === "a"
          ? [m("a1@x.example", { accountId: "a" }), m("a2@x.example", { accountId: "a" })]
          : new Promise<InboxMessage[]>((r) => (answerB = r)),
    });
    const decided: string[] = [];
    const { result } = renderHook(() =>
      useInboxScan({
        ...config(two),
        decide: async (input) => (decided.push(input.from), decision({ trace: { from: input.from, subject: "", finalAction: "", steps: [] } })),
      }),
    );
    let froms: string[] = [];
    let running!: Promise<void>;
    await act(async () => {
      running = result.current.run(7, { onComplete: (results) => (froms = results.map((r) => r!.decision.trace.from)), onError: () => {} });
      await new Promise((r) => setTimeout(r, 20));
      fake.emit("inbox:fetch:progress", { fraction: 0.5 });
    });
    expect(decided).toEqual(["a1@x.example", "a2@x.example"]);
    expect(result.current.state.phase).toBe("fetching");
    expect(result.current.state.fetchProgress).toBe(0.75);
    await act(async () => {
      answerB([m("b1@x.example", { accountId: "b" })]);
      await running;
    });
    expect(fake.callsOf("fetch_inbox_messages")).toEqual([
      { days: 7, accountIds: ["a"] },
      { days: 7, accountIds: ["b"], continuesScan: true },
    ]);
    expect(froms).toEqual(["a1@x.example", "a2@x.example", "b1@x.example"]);
  });

  it("fetches the accounts after the first three at a time and keeps their order whatever answers first", async () => {
    const ids = ["a", "b", "c", "d", "e"];
    const pending = new Map<string, (list: InboxMessage[]) => void>();
    const fake = installFakeChannel({
      fetch_inbox_messages: (args: Record<string, unknown>) => new Promise((r) => pending.set((args.accountIds as string[])[0], r)),
    });
    const { result } = renderHook(() =>
      useInboxScan({
        ...config(ids.map((id) => ({ id, provider: "icloud" as const, email: `${id}@home.example`, status: "connected", enabled: true }))),
        decide: async (input) => decision({ trace: { from: input.from, subject: "", finalAction: "", steps: [] } }),
      }),
    );
    const inFlight = () => [...pending.keys()];
    const answer = async (id: string) => {
      const r = pending.get(id)!;
      pending.delete(id);
      r([m(`${id}@x.example`, { accountId: id })]);
      await new Promise((r) => setTimeout(r, 0));
    };
    let froms: string[] = [];
    let running!: Promise<void>;
    await act(async () => {
      running = result.current.run(7, { onComplete: (results) => (froms = results.map((r) => r!.decision.trace.from)), onError: () => {} });
      await new Promise((r) => setTimeout(r, 0));
    });
    // The first account's answer comes before any other is asked for.
    expect(inFlight()).toEqual(["a"]);
    // Each answer is read a task after it lands, so what is asked next is waited for.
    await act(() => answer("a"));
    await waitFor(() => expect(inFlight()).toEqual(["b", "c", "d"]));
    await act(() => answer("d"));
    await act(() => answer("c"));
    expect(inFlight()).toEqual(["b"]);
    await act(() => answer("b"));
    await waitFor(() => expect(inFlight()).toEqual(["e"]));
    await act(async () => {
      await answer("e");
      await running;
    });
    expect(fake.callsOf("fetch_inbox_messages").map((c) => [(c.accountIds as string[])[0], c.continuesScan ?? false])).toEqual([
      ["a", false],
      ["b", true],
      ["c", true],
      ["d", true],
      ["e", true],
    ]);
    expect(froms).toEqual(ids.map((id) => `${id}@x.example`));
  });

  it("a later account's failed fetch ends the scan with its text and no results", async () => {
    installFakeChannel({
      fetch_inbox_messages: (args: Record<string, unknown>) => ((args.accountIds as string[])[0] === "a" ? [m("a1@x.example", { accountId: "a" })] : Promise.reject("imap fetch failed")),
    });
    const { result } = renderHook(() => useInboxScan({ ...config(two), decide: async () => decision() }));
    let error = "";
    let completed = false;
    await act(() => result.current.run(7, { onComplete: () => (completed = true), onError: (e) => (error = e) }));
    expect([error, completed, result.current.state.phase]).toEqual(["imap fetch failed", false, "idle"]);
  });

  it("has the next bodies walked beside the page and ends the walk with the scan", async () => {
    vi.stubGlobal("Worker", FakeWorker);
    try {
      const msgs = Array.from({ length: 30 }, (_, i) => m(`w${i}@x.example`, { body: `Content-Type: text/plain\r\n\r\nThe text of message w${i}, long enough to read.` }));
      installFakeChannel({ fetch_inbox_messages: msgs });
      const read: string[] = [];
      const { result } = renderHook(() =>
        useInboxScan({
          ...config(),
          decide: async (input) => {
            await new Promise((r) => setTimeout(r, 5));
            read.push(classifierBodyText(input.body).body);
            return decision();
          },
        }),
      );
      await act(() => result.current.run(7, { onComplete: () => {}, onError: () => {} }));
      expect(FakeWorker.last!.sent.map((s) => s.raws).flat()).toEqual(msgs.map((x) => x.body));
      expect(read.filter((b) => b.startsWith("worker: ")).length).toBeGreaterThan(20);
      expect(FakeWorker.last!.terminated).toBe(true);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("counts every queued message but keeps only the newest rows for the panel", async () => {
    const msgs = Array.from({ length: 120 }, (_, i) => m(`s${i}@x.example`));
    installFakeChannel({ fetch_inbox_messages: msgs });
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const { result } = renderHook(() =>
      useInboxScan({ ...config(), decide: async (input) => (input.from === "s119@x.example" ? held.then(() => decision()) : decision()) }),
    );
    let running!: Promise<void>;
    await act(async () => {
      running = result.current.run(7, { onComplete: () => {}, onError: () => {} });
      await new Promise((r) => setTimeout(r, PROGRESS_INTERVAL_MS + 50));
    });
    const state = result.current.state;
    expect(state.phase).toBe("classifying");
    expect(state.classifyingQueued).toBe(120);
    expect(state.classifyingMessages).toHaveLength(CLASSIFYING_ROWS_SHOWN);
    expect(state.classifyingMessages[0].from).toBe("s119@x.example");
    await act(async () => {
      release();
      await running;
    });
  });
});
