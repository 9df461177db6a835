import { beforeEach, describe, expect, it, vi } from "vitest";
import { defaultModelSettings } from "../../triage/settings/settings";
import { groupSubscriptionCandidates } from "../subscriptionIdentity/grouping";
import { placeItems } from "../../triage/pipeline/activityPlacement";
import { answerFields, bulkUnsubscribe, retrySubscriptionUnsubscribe, type SubscriptionRetry } from "./bulkUnsubscribe";
import { noteKept, resetSettledLedgerForTests } from "../../triage/pipeline/settledLedger";
import { unsubscribeHistoryAdditions } from "./unsubscribeHistory";
import { messagesOf, settlesPlannedAction, type MessageRef } from "../../triage/pipeline/settledOutcome";
import { addUnsubscribed, candidateLeft, claimUnsubscribe, resetUnsubscribedRecordForTests, unsubscribedRecord } from "../unsubscribedRecord";
import { itemCounters, loggableAction, type ActivityItem } from "../../triage/pipeline/activity";
import { loadPipelineJournals } from "../../triage/pipeline/storedJournals";
import { resetJournalsForTests } from "../../shared/storage/journals";
import { installFakeChannel } from "../../testing/fakeChannel";
import { fakeJournals } from "../../testing/fakeJournals";
import { setTransportForTests } from "../../shared/channel";

beforeEach(() => {
  localStorage.clear();
  resetUnsubscribedRecordForTests();
});

const commandsWith = (unsubscribeSubscription: unknown) =>
  ({ unsubscribeSubscription, cancelUnsubscribeSubscription: vi.fn(), updateAccountPreferences: vi.fn() }) as never;

describe("bulk unsubscribe", () => {
  // A List-Id naming the colleague and the colleague's group are two
  // subscriptions with one address, and a group may hold two senders: each
  // outcome is an activity item of its own, even when all end in the same
  // millisecond, one answered and one refused.
  it("records every sender's outcome as an item of its own", async () => {
    const group = { to: "colleague@corp.example, me@home.example" };
    const candidates = groupSubscriptionCandidates(
      [
        { from: "Paper <news@paper.example>", ...group, unsubscribeLinks: ["https://paper.example/u"] },
        { from: "Shop <deals@shop.example>", ...group, unsubscribeLinks: ["https://shop.example/u"], inboundAuthenticated: false },
        { from: "Forged <f@bulk.example>", listId: "colleague@corp.example", unsubscribeLinks: ["https://bulk.example/u"] },
      ],
      ["me@home.example"],
    );
    const unsubscribeSubscription = vi.fn(async (a: { inboundAuthenticated?: boolean | null }) => {
      const ok = a.inboundAuthenticated !== false;
      return { unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: ok, error: ok ? null : "Not unsubscribed." };
    });
    const outcome = await bulkUnsubscribe(candidates, {
      commands: commandsWith(unsubscribeSubscription),
      modelSettings: defaultModelSettings,
      isLive: () => true,
      now: () => 1,
    });
    expect(outcome.items.map((i) => [i.from, i.action]).sort()).toEqual([
      ["Forged <f@bulk.example>", "unsubscribed"],
      ["Paper <news@paper.example>", "unsubscribed"],
      ["Shop <deals@shop.example>", "error"],
    ]);
    expect(new Set(outcome.items.map((i) => i.id)).size).toBe(3);
    // The group's sender whose page worked has left; the other has not.
    expect([...outcome.unsubscribed].sort()).toEqual(["list:colleague@corp.example", "news@paper.example"]);
    expect([...unsubscribedRecord()].sort()).toEqual(["list:colleague@corp.example", "news@paper.example"]);
  });

  // One sender's page worked, another's refused: the next run visits only
  // the one that refused, and the colleague's address names neither.
  it("visits again only the sender of a group whose page refused", async () => {
    const group = { to: "colleague@corp.example, me@home.example" };
    const candidates = () =>
      groupSubscriptionCandidates(
        [
          { from: "Paper <news@paper.example>", ...group, unsubscribeLinks: ["https://paper.example/u"], accountId: "a", uid: 1 },
          { from: "Shop <deals@shop.example>", ...group, unsubscribeLinks: ["https://shop.example/u"], accountId: "a", uid: 2 },
        ],
        ["me@home.example"],
      );
    const visited: string[] = [];
    const unsubscribeSubscription = vi.fn(async (a: { sampleFrom: string }) => {
      visited.push(a.sampleFrom);
      const ok = a.sampleFrom.includes("paper");
      return { unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: ok, error: ok ? null : "The page refused." };
    });
    const deps = { commands: commandsWith(unsubscribeSubscription), modelSettings: defaultModelSettings, isLive: () => true, now: () => 1 };
    expect((await bulkUnsubscribe(candidates(), deps)).unsubscribed).toEqual(["news@paper.example"]);
    expect(candidateLeft(candidates()[0], unsubscribedRecord())).toBe(false);
    visited.length = 0;
    const again = await bulkUnsubscribe(candidates(), deps);
    expect(visited).toEqual(["Shop <deals@shop.example>"]);
    expect(again.succeeded).toBe(1);
    expect(unsubscribedRecord().has("group:colleague@corp.example")).toBe(false);
  });
});

describe("what an unsubscribe's record says it did", () => {
  it.each([
    [true, 3, null, "unsubscribed", "Unsubscribed and trashed 3 email(s) via subscription scanner."],
    [true, 0, null, "unsubscribed", "Unsubscribed via subscription scanner."],
    [false, 2, "The page refused.", "error", "Trashed 2 email(s) via subscription scanner. Unsubscribe note: The page refused."],
    [false, 0, "The page refused.", "error", "Not unsubscribed via subscription scanner. Unsubscribe note: The page refused."],
    [false, 0, null, "error", "Not unsubscribed via subscription scanner."],
  ] as const)("unsubscribed %s, %i trashed, note %s", (unsubscribeOk, trashedCount, error, action, reasoning) => {
    const fields = answerFields({ unsubscribeOk, trashedCount, unsubscribedUrl: null, error });
    expect(fields).toMatchObject({ action, reasoning });
    expect(fields.reasoning).not.toMatch(/\b0 email/);
  });
});

describe("bulk unsubscribe records and the activity list", () => {
  const direct = (sender: string, n: number) =>
    Array.from({ length: n }, (_, i) => ({
      from: `News <${sender}>`,
      to: "me@home.example",
      subject: `Issue ${i}`,
      unsubscribeLinks: [`https://${sender.split("@")[1]}/u`],
      accountId: "ic",
      uid: i + 1,
      uidValidity: sender.length,
    }));
  const others: ActivityItem[] = Array.from({ length: 60 }, (_, i) => ({ id: `ic-${i}`, accountId: "ic", uid: 1_000 + i, uidValidity: 1, action: "archived", timestamp: new Date(0), counted: [] }));

  // One unsubscribe is one record, whatever the number of messages it was
  // found in: the newest 100 records keep every other record, and the
  // counters count it once.
  it.each<[string, boolean, Record<string, number>]>([
    ["worked", true, { unsubscribeTried: 1, unsubscribeCompleted: 1 }],
    ["failed", false, { unsubscribeTried: 1, errors: 1 }],
  ])("an unsubscribe that %s over 120 messages is one record, counted once", async (_name, ok, counters) => {
    const candidates = groupSubscriptionCandidates([...direct("big@paper.example", 120), ...direct("s@shop.example", 1)], ["me@home.example"]);
    const unsubscribeSubscription = vi.fn(async () => ({ unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: ok, error: ok ? null : "refused" }));
    const outcome = await bulkUnsubscribe(candidates, { commands: commandsWith(unsubscribeSubscription), modelSettings: defaultModelSettings, isLive: () => true, now: () => 1 });
    expect(outcome.items).toHaveLength(2);
    const big = outcome.items.find((i) => i.from === "News <big@paper.example>")!;
    expect(messagesOf(big).map((m) => m.uid)).toEqual(Array.from({ length: 120 }, (_, i) => i + 1));
    expect(big.accountId).toBe("ic");
    const { list, metrics } = placeItems(others, {}, outcome.items, false);
    expect(list).toHaveLength(62);
    expect(metrics.ic).toMatchObject(Object.fromEntries(Object.entries(counters).map(([k, v]) => [k, 2 * v])));
    if (ok) expect(unsubscribeHistoryAdditions([], list).map((i) => i.from).sort()).toEqual(["News <big@paper.example>", "News <s@shop.example>"]);
  });

  // A later record of one of its messages (the Cleaner's archive of it)
  // takes only that message out of the unsubscribe's record, which stays
  // counted; an old profile's records, one per message, are replaced as any.
  it("gives up a message to a later record of it, and takes the place of old per-message records", async () => {
    const candidates = groupSubscriptionCandidates(direct("big@paper.example", 3), ["me@home.example"]);
    const outcome = await bulkUnsubscribe(candidates, {
      commands: commandsWith(vi.fn(async () => ({ unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: false, error: "refused" }))),
      modelSettings: defaultModelSettings,
      isLive: () => true,
      now: () => 1,
    });
    const old: ActivityItem = { id: "scan_unsub_ic-uid-17-2_0", accountId: "ic", uid: 2, uidValidity: 17, action: "error", unsubscribeRun: "r", timestamp: new Date(0), counted: ["errors"] };
    const first = placeItems([old], { ic: { errors: 1 } as never }, outcome.items, false);
    expect(first.list.map((i) => i.id)).toEqual([outcome.items[0].id]);
    expect(first.metrics.ic.errors).toBe(1);
    const archived: ActivityItem = { id: "inbox-cleaner-ic:uid:17:1-archived", accountId: "ic", uid: 1, uidValidity: 17, action: "archived", timestamp: new Date(2) };
    const second = placeItems(first.list, first.metrics, [archived], false);
    expect(second.list.map((i) => messagesOf(i).map((m) => m.uid))).toEqual([[1], [2, 3]]);
    expect(second.metrics.ic).toMatchObject({ errors: 1, unsubscribeTried: 1 });
  });
});

describe("what a bulk unsubscribe settles", () => {
  // Only mail the core trashed leaves its plan nothing to do; a list's or a
  // group's mail stays in the inbox, its archive still owed.
  const msg = (from: string, fields: Record<string, unknown> = {}) => ({ from, to: "me@home.example", unsubscribeLinks: ["https://x.example/u"], accountId: "ic", uid: 1, uidValidity: 9, ...fields });
  it.each<[string, Record<string, unknown>[], number, boolean]>([
    ["a list's unsubscribe", [msg("News <news@paper.example>", { listId: "<weekly.paper.example>" }), msg("News <news@paper.example>", { listId: "<weekly.paper.example>", uid: 2 })], 0, false],
    ["a group's unsubscribe", [msg("Shop <deals@shop.example>", { to: "colleague@corp.example, me@home.example" })], 0, false],
    ["a direct sender's unsubscribe that trashed its mail", [msg("Shop <deals@shop.example>"), msg("Shop <deals@shop.example>", { uid: 2 })], 2, true],
    ["a direct sender's unsubscribe that trashed nothing", [msg("Shop <deals@shop.example>")], 0, false],
  ])("%s", async (_name, messages, trashedCount, settles) => {
    const candidates = groupSubscriptionCandidates(messages as never, ["me@home.example"]);
    const outcome = await bulkUnsubscribe(candidates, {
      commands: commandsWith(vi.fn(async () => ({ unsubscribedUrl: null, trashedCount, unsubscribeOk: true, error: null }))),
      modelSettings: defaultModelSettings,
      isLive: () => true,
      now: () => 1,
    });
    expect(outcome.items).toHaveLength(1);
    expect(messagesOf(outcome.items[0]).map((m) => m.uid)).toEqual(messages.map((m) => m.uid));
    expect(settlesPlannedAction(outcome.items[0])).toBe(settles);
  });
});

describe("one visit of a subscription, whoever makes it", () => {
  // Live mail of the same list unsubscribing at this moment: the run waits
  // for it and visits only when that visit did not happen.
  // A failed visit it waited for counts and logs its own failure: the run's
  // record of it counts neither an attempt nor an error.
  it.each<[string, "unsubscribed" | "failed" | "not_done", number, string | null, string[]]>([
    ["the other visit worked", "unsubscribed", 0, null, []],
    ["the other visit failed", "failed", 0, "error", []],
    ["the other attempt never ran", "not_done", 1, "unsubscribed", ["unsubscribeTried", "unsubscribeCompleted"]],
  ])("%s", async (_name, end, visits, action, counted) => {
    const candidates = groupSubscriptionCandidates([{ from: "News <news@paper.example>", listId: "<weekly.paper.example>", unsubscribeLinks: ["https://x.example/u"], accountId: "ic", uid: 1, uidValidity: 9 }], ["me@home.example"]);
    const release = claimUnsubscribe("list:weekly.paper.example");
    const unsubscribeSubscription = vi.fn(async () => ({ unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: true, error: null }));
    const run = bulkUnsubscribe(candidates, { commands: commandsWith(unsubscribeSubscription), modelSettings: defaultModelSettings, isLive: () => true, now: () => 1 });
    await new Promise((r) => setTimeout(r, 0));
    expect(unsubscribeSubscription).not.toHaveBeenCalled();
    // As every claimer does: the record first, then the end.
    if (end === "unsubscribed") addUnsubscribed(["list:weekly.paper.example"]);
    release(end);
    const outcome = await run;
    expect(unsubscribeSubscription).toHaveBeenCalledTimes(visits);
    expect(outcome.items.map((i) => i.action)).toEqual(action ? [action] : []);
    expect(outcome.items.flatMap((i) => itemCounters(i))).toEqual(counted);
    // Nor is it a line of the action log.
    expect(outcome.items.map(loggableAction)).toEqual(action && counted.length > 0 ? [action] : action ? [null] : []);
    expect(unsubscribedRecord().has("list:weekly.paper.example")).toBe(end !== "failed");
  });
});

describe("a direct sender's mail the user kept", () => {
  // The core's clean-up trashes a direct sender's inbox mail: with one of
  // its scanned messages kept as it is, the unsubscribe, and its retry from
  // the Activity list, ask the core to clean up nothing; else they name what
  // was kept, in every account, which the scan may never have read. A
  // list's mail is never cleaned up, kept or not.
  const msg = (from: string, uid: number, fields: Record<string, unknown> = {}) => ({ from, to: "me@home.example", unsubscribeLinks: ["https://x.example/u"], accountId: "ic", uid, uidValidity: 9, ...fields });
  const direct = [msg("Shop <deals@shop.example>", 1), msg("Shop <deals@shop.example>", 2)];
  const byUid = (uid: number) => ({ accountId: "ic", uid, uidValidity: 9 });
  const byId = { accountId: "gm", messageId: "18c2f0a" };
  it.each<[string, Record<string, unknown>[], MessageRef[], { cleanUp?: boolean; keep?: unknown[] }]>([
    ["a direct sender, one message kept", direct, [byUid(2), byId], { cleanUp: false }],
    ["a direct sender, nothing kept", direct, [], {}],
    ["a direct sender, kept mail the scan did not read", direct, [byUid(7), byId], { keep: [byUid(7), byId] }],
    ["a list, one message kept", [msg("News <news@paper.example>", 1, { listId: "<weekly.paper.example>" })], [byUid(1), byUid(7)], {}],
  ])("%s", async (_name, messages, kept, asked) => {
    resetSettledLedgerForTests();
    noteKept(kept);
    const candidates = groupSubscriptionCandidates(messages as never, ["me@home.example"]);
    const unsubscribeSubscription = vi.fn(async (_a: { cleanUp?: boolean; keep?: unknown[] }) => ({ unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: false, error: "refused" }));
    const outcome = await bulkUnsubscribe(candidates, { commands: commandsWith(unsubscribeSubscription), modelSettings: defaultModelSettings, isLive: () => true, now: () => 1 });
    const [record] = outcome.items;
    await retrySubscriptionUnsubscribe(record.subscriptionRetry as SubscriptionRetry, { commands: commandsWith(unsubscribeSubscription), modelSettings: defaultModelSettings }, record.messages as MessageRef[]);
    expect(unsubscribeSubscription.mock.calls.map(([a]) => ({ cleanUp: a.cleanUp, keep: a.keep }))).toEqual([asked, asked].map((x) => ({ cleanUp: undefined, keep: undefined, ...x })));
  });

  // The frame draws while the page's journals are read: a run or a retry
  // begun then waits for what they say was kept, among the scanned mail or not.
  it.each<[string, string, { cleanUp?: boolean; keep?: unknown[] }]>([
    ["clean up none of the kept sender's mail", "ic:uid:9:2", { cleanUp: false }],
    ["name the kept mail the scan did not read", "ic:uid:9:7", { keep: [{ accountId: "ic", uid: 7, uidValidity: 9 }] }],
  ])("a run and a retry begun while the journals are read wait for them, and %s", async (_name, kept, asked) => {
    resetSettledLedgerForTests();
    const journals = fakeJournals({ settled: [[kept, { atMs: 1, action: "kept" }]] });
    let answer: (() => void) | undefined;
    const load = () => {
      resetJournalsForTests();
      resetSettledLedgerForTests();
      installFakeChannel({
        page_store: (a: Record<string, unknown>) => (a.op === "read" ? new Promise((resolve) => (answer = () => resolve(journals.command(a)))) : journals.command(a)),
      });
      return loadPipelineJournals();
    };
    try {
      const candidates = groupSubscriptionCandidates([msg("Shop <deals@shop.example>", 1), msg("Shop <deals@shop.example>", 2)] as never, ["me@home.example"]);
      const unsubscribeSubscription = vi.fn(async (_a: { cleanUp?: boolean; keep?: unknown[] }) => ({ unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: false, error: "refused" }));
      const deps = { commands: commandsWith(unsubscribeSubscription), modelSettings: defaultModelSettings };
      let loaded = load();
      const run = bulkUnsubscribe(candidates, { ...deps, isLive: () => true, now: () => 1 });
      await new Promise((r) => setTimeout(r, 10));
      expect(unsubscribeSubscription).not.toHaveBeenCalled();
      answer!();
      await loaded;
      const [record] = (await run).items;
      expect(record.error).toBe("refused");
      loaded = load();
      const retry = retrySubscriptionUnsubscribe(record.subscriptionRetry as SubscriptionRetry, deps, record.messages as MessageRef[]);
      await new Promise((r) => setTimeout(r, 10));
      expect(unsubscribeSubscription).toHaveBeenCalledTimes(1);
      answer!();
      await loaded;
      expect((await retry).error).toBe("refused");
      expect(unsubscribeSubscription.mock.calls.map(([a]) => ({ cleanUp: a.cleanUp, keep: a.keep }))).toEqual([asked, asked].map((x) => ({ cleanUp: undefined, keep: undefined, ...x })));
    } finally {
      resetJournalsForTests();
      setTransportForTests(null);
    }
  });
});
