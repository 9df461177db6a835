// The pipeline's stores in the core's journals: a profile from a build that
// kept them in local storage starts with all of them, a restart reads back
// what was written, a message writes what changed and not the stores, and a
// write the core refused loses nothing.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import fc from "fast-check";
import { installFakeChannel } from "../../testing/fakeChannel";
import { fakeJournals, type FakeJournals } from "../../testing/fakeJournals";
import { JournalsNotLoadedError, LATER_MS, journalHeld, journalReadable, journalsWritten, setJournalRetryForTests, setJournalWriteReporter } from "../../shared/storage/journals";
import { ACCOUNT_METRICS_KEY, ACTIVITY_KEY, bumpMetric, parseActivity, type ActivityItem } from "./activity";
import { placeItems } from "./activityPlacement";
import { holdTakeBacks, saveActivity, saveMetrics, storedActivity, storedMetrics, uncountReplaced } from "./activityStore";
import { PROCESSED_KEY, isProcessed, markProcessed } from "./processedStore";
import {
  REPLAY_BACKLOG_DONE_KEY,
  REPLAY_BACKLOG_KEY,
  REPLAY_BACKLOG_LIMIT,
  addToReplayBacklog,
  droppedFromReplayBacklog,
  flushReplayBacklog,
  removeFromReplayBacklog,
  replayBacklogItems,
  unfinishedReplays,
} from "./replayBacklog";
import { SETTLED_KEY, SETTLED_MAX_ENTRIES, isKept, noteKept, noteSettled, settledSince } from "./settledLedger";
import { loadPipelineJournals } from "./storedJournals";
import { resetPipelineStoresForTests } from "../../testing/pipelineStores";
import { previewActivityItems } from "../../accounts/onboarding/wizardLogic";
import type { Account } from "../../shared/types";
import type { ScannedMessage } from "../../unsubscribe/inboxScan/scannedMessage";
import { UNDECIDED_KEY, clearUndecided, isUndecided, markUndecided } from "./undecided";
import { USAGE_KEY, readModelUsage, recordModelUsage } from "../modelClient/usage";

// New items at the head, in place of earlier records of their messages.
const withItemsAtHead = (list: readonly ActivityItem[], items: readonly ActivityItem[]) => placeItems(list, {}, items, true).list;

const reports: string[] = [];
beforeEach(() => {
  reports.length = 0;
  setJournalWriteReporter((store, problem, title) => reports.push(title === undefined ? `${store}: ${problem}` : `${store}: ${title}: ${problem}`));
});
afterEach(() => {
  localStorage.clear();
  setJournalRetryForTests(null);
  resetModules();
});

const resetModules = resetPipelineStoresForTests;

// A start of the page against `fake`, as boot does it.
async function start(fake: FakeJournals, answer: (args: Record<string, unknown>) => unknown = (a) => fake.command(a)) {
  resetModules();
  installFakeChannel({ page_store: answer });
  await loadPipelineJournals();
}

// A start whose first write of the counters waits until released, then is
// answered or refused.
async function startHoldingMetricsWrite(fake: FakeJournals) {
  let release: (refuse: boolean) => void = () => {};
  const answered = new Promise<boolean>((r) => (release = r));
  let sent = false;
  await start(fake, (a) => {
    if (a.op !== "write" || a.name !== "metrics" || sent) return fake.command(a);
    sent = true;
    return answered.then((refuse) => (refuse ? Promise.reject("Too many open files") : fake.command(a)));
  });
  return { sent: () => sent, release };
}

const item = (id: string, fields: Partial<ActivityItem> = {}): ActivityItem => ({
  id,
  accountId: "ic",
  action: "allowed",
  timestamp: new Date(1_700_000_000_000),
  subject: `Subject of ${id}`,
  ...fields,
});
const preview = (id: string) => item(id, { previewed: true, replay: { uid: 1 }, action: "archived" });
const ids = (list: unknown) => parseActivity(list).map((i) => i.id);

function seedOldProfile(now: number) {
  localStorage.setItem(PROCESSED_KEY, JSON.stringify({ "ic uid 7 1": { processedAtMs: now - 1_000, version: 3 }, "ic uid 7 2": { processedAtMs: now - 500, version: 3 } }));
  localStorage.setItem(ACTIVITY_KEY, JSON.stringify([item("newest"), item("older"), item("oldest")]));
  localStorage.setItem(ACCOUNT_METRICS_KEY, JSON.stringify({ ic: { allowed: 4 } }));
  localStorage.setItem(REPLAY_BACKLOG_KEY, JSON.stringify({ items: [preview("p2"), preview("p1")], dropped: { ic: 2 }, replaying: ["ic"] }));
  // p1 was carried out after the backlog's last write.
  localStorage.setItem(REPLAY_BACKLOG_DONE_KEY, JSON.stringify(["p1"]));
  localStorage.setItem(USAGE_KEY, JSON.stringify({ "claude-haiku": { inputTokens: 10, outputTokens: 2 } }));
  localStorage.setItem(SETTLED_KEY, JSON.stringify({ "ic:uid:7:1": { atMs: now - 1_000, action: "archived" } }));
  localStorage.setItem(UNDECIDED_KEY, JSON.stringify({ "ic uid 7 9": { arrivedMs: now - 1_000 } }));
}

function expectOldProfile() {
  expect(isProcessed("ic uid 7 1")).toBe(true);
  expect(isProcessed("ic uid 7 2")).toBe(true);
  expect(ids(storedActivity().raw)).toEqual(["newest", "older", "oldest"]);
  expect(storedMetrics()).toMatchObject({ raw: { ic: { allowed: 4 } }, present: true });
  expect(replayBacklogItems().map((i) => i.id)).toEqual(["p2"]);
  expect(droppedFromReplayBacklog("ic")).toBe(2);
  expect(unfinishedReplays()).toEqual(["ic"]);
  expect(readModelUsage()).toEqual({ "claude-haiku": { inputTokens: 10, outputTokens: 2 } });
  expect(settledSince({ accountId: "ic", uid: 1, uidValidity: 7 }, 0)).toBe("archived");
  expect(isUndecided("ic uid 7 9", Date.now())).toBe(true);
}

const oldKeys = [PROCESSED_KEY, ACTIVITY_KEY, ACCOUNT_METRICS_KEY, REPLAY_BACKLOG_KEY, REPLAY_BACKLOG_DONE_KEY, USAGE_KEY, SETTLED_KEY, UNDECIDED_KEY];
const STORES = ["processed", "activity", "metrics", "backlog", "usage", "settled", "undecided"];

describe("the pipeline's journals", () => {
  it("a profile from the old build starts with its marks, list, counters and backlog, moved out of local storage once", async () => {
    const now = Date.now();
    seedOldProfile(now);
    const fake = fakeJournals();
    await start(fake);
    expectOldProfile();
    expect(oldKeys.filter((k) => localStorage.getItem(k) !== null)).toEqual([]);
    expect(fake.writes.map((w) => [w.name, w.replace])).toEqual(STORES.map((name) => [name, true]));

    // The next start has only the journals.
    await start(fake);
    expectOldProfile();
  });

  it("until the read and the old copies' move have ended, every store refuses use and nothing reaches local storage or the core; a model answer meanwhile adds to what was moved", async () => {
    const now = Date.now();
    seedOldProfile(now);
    const before = { ...localStorage };
    const fake = fakeJournals();
    resetModules();
    let answer: (() => void) | undefined;
    const moves: (() => void)[] = [];
    installFakeChannel({
      page_store: (a: Record<string, unknown>) =>
        new Promise((resolve) => {
          const go = () => resolve(fake.command(a));
          if (a.op === "read") answer = go;
          else if (moves.length < STORES.length) moves.push(go);
          else go();
        }),
    });
    const loaded = loadPipelineJournals();
    const uses: [string, () => unknown][] = [
      ["isProcessed", () => isProcessed("ic uid 7 1")],
      ["markProcessed", () => markProcessed("ic uid 7 5", now)],
      ["storedActivity", () => storedActivity()],
      ["saveActivity", () => saveActivity([], [item("z")])],
      ["storedMetrics", () => storedMetrics()],
      ["saveMetrics", () => saveMetrics({}, bumpMetric({}, "ic", "allowed"))],
      ["replayBacklogItems", () => replayBacklogItems()],
      ["addToReplayBacklog", () => addToReplayBacklog(preview("z"))],
      ["isKept", () => isKept({ accountId: "ic", uid: 1, uidValidity: 7 })],
      ["noteSettled", () => noteSettled(item("z", { uid: 5, uidValidity: 7, action: "archived" }))],
      ["isUndecided", () => isUndecided("ic uid 7 9", now)],
      ["markUndecided", () => markUndecided("ic uid 7 8", now, now)],
      ["readModelUsage", () => readModelUsage()],
    ];
    const usableNow = () => uses.filter(([, use]) => !(() => { try { use(); return false; } catch (e) { return e instanceof JournalsNotLoadedError; } })()).map(([name]) => name);
    const usage = recordModelUsage("claude-haiku", 5, 1);
    expect(usableNow(), "used before the read").toEqual([]);
    answer!();
    await vi.waitFor(() => expect(moves).toHaveLength(STORES.length));
    expect(usableNow(), "used before the move").toEqual([]);
    expect({ ...localStorage }).toEqual(before);
    expect(fake.writes).toEqual([]);
    moves.forEach((go) => go());
    await loaded;
    await usage;
    expect(readModelUsage()).toEqual({ "claude-haiku": { inputTokens: 15, outputTokens: 3 } });
    expect(oldKeys.filter((k) => localStorage.getItem(k) !== null)).toEqual([]);
    await vi.waitFor(() => expect(fake.entries("usage")).toEqual([["claude-haiku", { inputTokens: 15, outputTokens: 3 }]]), { timeout: LATER_MS * 3 });
    expect(fake.entries("processed").map(([k]) => k)).toEqual(["ic uid 7 1", "ic uid 7 2"]);
  });

  it("a move the core refused leaves the old copies in place, is told once per store, and the next write carries the whole stores", async () => {
    const now = Date.now();
    seedOldProfile(now);
    const fake = fakeJournals();
    fake.failNext(STORES.length);
    await start(fake);
    expect(reports).toEqual(STORES.map((s) => `${s}: No space left on device`));
    expect(oldKeys.filter((k) => localStorage.getItem(k) !== null)).toEqual(oldKeys);
    expectOldProfile();

    markProcessed("ic uid 7 3", now);
    await journalsWritten();
    expect(fake.entries("processed").map(([k]) => k)).toEqual(["ic uid 7 1", "ic uid 7 2", "ic uid 7 3"]);
    // Every store the refusal left unsaved went with it, and says so.
    expect(oldKeys.filter((k) => localStorage.getItem(k) !== null)).toEqual([]);
    expect(reports.slice(STORES.length).sort()).toEqual(STORES.map((s) => `${s}: Saved: saved on a later try; nothing of it was lost.`).sort());
    await start(fake);
    expectOldProfile();
    expect(isProcessed("ic uid 7 3")).toBe(true);
  });

  it("a written-off backlog entry is in the journal before the next entry is carried out, and a restart does not bring it back", async () => {
    const fake = fakeJournals();
    await start(fake);
    addToReplayBacklog(preview("a"));
    addToReplayBacklog(preview("b"));
    removeFromReplayBacklog("a");
    await journalsWritten();
    await start(fake);
    expect(replayBacklogItems().map((i) => i.id)).toEqual(["b"]);
    expect(localStorage.length).toBe(0);
  });

  it("a backlog entry carried out while the core refuses the backlog's writes is not owed again after a restart", async () => {
    const fake = fakeJournals();
    await start(fake);
    addToReplayBacklog(preview("a"));
    addToReplayBacklog(preview("b"));
    addToReplayBacklog(preview("c"));
    await journalsWritten();
    fake.failNext(1);
    await removeFromReplayBacklog("a");
    expect(reports).toEqual(["backlog: No space left on device"]);
    await start(fake);
    expect(replayBacklogItems().map((i) => i.id)).toEqual(["c", "b"]);

    // Once the backlog is written again, the record kept meanwhile goes.
    await removeFromReplayBacklog("b");
    expect(fake.entries("backlog").filter(([k]) => k.startsWith("item ")).map(([k]) => k)).toEqual(["item c"]);
    expect(localStorage.length).toBe(0);
    await start(fake);
    expect(replayBacklogItems().map((i) => i.id)).toEqual(["c"]);
  });

  it("a message at 5,000 marks and 100 items writes a few kilobytes, not the stores", async () => {
    const now = Date.now();
    const body = "x".repeat(1_200);
    const list = Array.from({ length: 100 }, (_, i) => item(`m${i}`, { reasoning: body }));
    const fake = fakeJournals({
      processed: Array.from({ length: 5_000 }, (_, i): [string, unknown] => [`ic uid 7 ${i}`, { processedAtMs: now - 5_000 + i, version: 3 }]),
      activity: list.map((it, i): [string, unknown] => [it.id, [100 - i, it]]),
      metrics: [["ic", { allowed: 100 }]],
      settled: Array.from({ length: 5_000 }, (_, i): [string, unknown] => [`ic:uid:7:${i}`, { atMs: now - 5_000 + i, action: "archived" }]),
      undecided: Array.from({ length: 2_000 }, (_, i): [string, unknown] => [`ic uid 8 ${i}`, { arrivedMs: now - 5_000 + i }]),
    });
    await start(fake);
    const before = storedActivity();
    const shown = parseActivity(before.raw);
    const metrics = storedMetrics().raw as Parameters<typeof bumpMetric>[0];
    fake.writes.length = 0;

    markProcessed("ic uid 7 new", now);
    noteSettled(item("new", { uid: 9_999, uidValidity: 7, action: "archived" }), now);
    markUndecided("ic uid 8 new", now, now);
    const next = withItemsAtHead(shown, [item("new", { reasoning: body })]);
    saveActivity(shown, next);
    saveMetrics(metrics, bumpMetric(metrics, "ic", "allowed"));
    await recordModelUsage("claude-haiku", 900, 40);
    await journalsWritten();
    expect(fake.writes.every((w) => !w.replace)).toBe(true);
    expect(localStorage.length).toBe(0);
    const bytes = fake.writes.reduce((n, w) => n + w.bytes, 0);
    expect(bytes).toBeGreaterThan(1_200);
    expect(bytes).toBeLessThan(3_000);
    expect(fake.entries("processed")).toHaveLength(5_000);
    expect(fake.entries("settled")).toHaveLength(5_000);
    expect(fake.entries("undecided")).toHaveLength(2_000);
  });

  it("a calibration of 1,000 messages with the longest bodies the core passes on stays far below what a journal may hold", async () => {
    const fake = fakeJournals();
    await start(fake);
    const learning: Account = { id: "ic", provider: "icloud", email: "me@icloud.example", status: "connected", enabled: true, mode: "learning" };
    const scanned = Array.from(
      { length: REPLAY_BACKLOG_LIMIT },
      (_, i) =>
        ({
          accountId: "ic",
          seq: i,
          uid: i + 1,
          uidValidity: 7,
          from: `Sender ${i} <s${i}@example.com>`,
          subject: `Subject ${i}`,
          to: "me@icloud.example",
          body: "A long letter. ".repeat(34_000).slice(0, 500_000),
          unsubscribeLinks: [],
          category: "newsletter",
          confidence: 95,
          matchedRuleId: "newsletter",
          ruleAction: "archive",
          ruleLabel: null,
          markAsRead: false,
          shouldUnsubscribe: false,
          classificationStatus: "actionable",
          scanRoute: "evaluated",
        }) as ScannedMessage,
    );
    for (const p of previewActivityItems(scanned, new Date(), [learning])) addToReplayBacklog(p);
    await journalsWritten();
    const bytes = fake.writes.filter((w) => w.name === "backlog").reduce((n, w) => n + w.bytes, 0);
    expect(bytes).toBeLessThan(8 * 1024 * 1024);
    expect(replayBacklogItems()).toHaveLength(REPLAY_BACKLOG_LIMIT);
  });

  // The ledger holds the newest outcomes only; a keep is the user's word,
  // not an outcome, and a Cleaner run of thousands of messages must not
  // push it out.
  it("a kept message stays kept after the ledger is full of later outcomes, across a restart", async () => {
    const fake = fakeJournals();
    await start(fake);
    const kept = { accountId: "ic", uid: 1, uidValidity: 7 };
    noteSettled(item("oldest", { uid: 2, uidValidity: 7, action: "archived" }), 1);
    noteKept([kept], 2);
    for (let i = 0; i < SETTLED_MAX_ENTRIES; i++) noteSettled(item(`o${i}`, { uid: 100 + i, uidValidity: 7, action: "archived" }), 3 + i);
    await journalsWritten();
    await start(fake);
    expect(isKept(kept)).toBe(true);
    expect(fake.entries("settled")).toHaveLength(SETTLED_MAX_ENTRIES);
    // Older outcomes give way instead.
    expect([2, 100, 101].map((uid) => settledSince({ accountId: "ic", uid, uidValidity: 7 }, 0))).toEqual([null, null, "archived"]);
  });

  it("a profile from before the backlog was kept apart moves the previews of its list into the backlog", async () => {
    localStorage.setItem(ACTIVITY_KEY, JSON.stringify([item("shown"), preview("p2"), preview("p1")]));
    const fake = fakeJournals();
    // The backlog's move is refused at first: the list stays in local
    // storage, its previews still owed, until the backlog holds them.
    await start(fake, (a) => {
      if (a.op === "write" && a.name === "backlog") throw "No space left on device";
      return fake.command(a);
    });
    expect(replayBacklogItems().map((i) => i.id)).toEqual(["p2", "p1"]);
    expect(localStorage.getItem(ACTIVITY_KEY)).not.toBeNull();

    await start(fake);
    expect(replayBacklogItems().map((i) => i.id)).toEqual(["p2", "p1"]);
    expect(localStorage.getItem(ACTIVITY_KEY)).toBeNull();
    await start(fake);
    expect(replayBacklogItems().map((i) => i.id)).toEqual(["p2", "p1"]);
    expect(ids(storedActivity().raw)).toEqual(["shown", "p2", "p1"]);
  });

  it.each([
    ["the backlog", "backlog"],
    ["the list", "activity"],
  ])("an old list two stores move from, %s's move refused: the other store's journal keeps what was written to it since", async (_, refused) => {
    localStorage.setItem(ACTIVITY_KEY, JSON.stringify([item("shown"), preview("p2"), preview("p1")]));
    const fake = fakeJournals();
    await start(fake, (a) => {
      if (a.op === "write" && a.name === refused) throw "No space left on device";
      return fake.command(a);
    });
    const list = parseActivity(storedActivity().raw);
    if (refused === "backlog") saveActivity(list, withItemsAtHead(list, [item("since")]));
    else void removeFromReplayBacklog("p2");
    await journalsWritten();

    await start(fake);
    await journalsWritten();
    expect(ids(storedActivity().raw)).toEqual(refused === "backlog" ? ["since", "shown", "p2", "p1"] : ["shown", "p2", "p1"]);
    expect(replayBacklogItems().map((i) => i.id)).toEqual(refused === "backlog" ? ["p2", "p1"] : ["p1"]);
    expect(localStorage.getItem(ACTIVITY_KEY)).toBeNull();
  });

  it.each([
    ["processed", [["good", { processedAtMs: 0, version: 3 }], ["half", { processedAtMs: "now", version: 3 }]], () => [isProcessed("good", 0), isProcessed("half", 0)]],
    ["usage", [["good", { inputTokens: 1, outputTokens: 2 }], ["half", { inputTokens: "1" }]], () => Object.keys(readModelUsage())],
    ["settled", [["a:id:good", { atMs: 1, action: "archived" }], ["a:id:half", { atMs: "today", action: "trashed" }]], () => ["good", "half"].map((messageId) => settledSince({ accountId: "a", messageId }, 0))],
    ["undecided", [["good", { arrivedMs: 0 }], ["half", { arrivedMs: null }]], () => [isUndecided("good", 0), isUndecided("half", 0)]],
  ] as [string, [string, unknown][], () => unknown][])("%s: a journal entry in a bad shape is left out, the rest kept", async (name, entries, read) => {
    await start(fakeJournals({ [name]: entries }));
    expect(read()).toEqual({ processed: [true, false], usage: ["good"], settled: ["archived", null], undecided: [true, false] }[name]);
  });

  it("a text cut in the middle of a surrogate pair is saved with the replacement character, and does not stop the next writes", async () => {
    const fake = fakeJournals();
    await start(fake);
    const cut = item("cut", { subject: "News \ud83d", reasoning: "\ude00 tail" });
    saveActivity([], [cut]);
    await journalsWritten();
    saveActivity([cut], [item("next"), cut]);
    await journalsWritten();
    expect(reports).toEqual([]);
    await start(fake);
    expect(parseActivity(storedActivity().raw).map((i) => [i.id, i.subject, i.reasoning])).toEqual([
      ["next", "Subject of next", undefined],
      ["cut", "News \ufffd", "\ufffd tail"],
    ]);
  });

  it("a journal the core could not read is never written over", async () => {
    const fake = fakeJournals({ processed: [["ic uid 7 1", { processedAtMs: Date.now(), version: 3 }]] });
    await start(fake, (a) => {
      if (a.op !== "read") return fake.command(a);
      const r = fake.command(a) as Record<string, unknown>;
      return { ...r, processed: { error: "The processed marks could not be read" } };
    });
    markProcessed("ic uid 7 2");
    saveMetrics({}, bumpMetric({}, "ic", "allowed"));
    await journalsWritten();
    expect(fake.writes.map((w) => w.name)).toEqual(["metrics"]);
    expect(fake.entries("processed").map(([k]) => k)).toEqual(["ic uid 7 1"]);
  });

  it.each([
    ["once", 1],
    ["three times in a row", 3],
  ])("a backlog write refused %s is written again without waiting for another change", async (_, times) => {
    setJournalRetryForTests(2);
    const fake = fakeJournals();
    await start(fake);
    fake.refuse({ op: "write", name: "backlog", times });
    addToReplayBacklog(preview("a"));
    await journalsWritten();
    expect(fake.entries("backlog").map(([k]) => k)).not.toContain("item a");
    await vi.waitFor(() => expect(fake.entries("backlog").map(([k]) => k)).toContain("item a"));
    await start(fake);
    expect(replayBacklogItems().map((i) => i.id)).toEqual(["a"]);
  });

  it.each(["activity", "backlog", "settled", "undecided"])(
    "while the %s journal refuses writes, a mark made with its change is not stored; both are once it takes them",
    async (refused) => {
      setJournalRetryForTests(2);
      const fake = fakeJournals();
      await start(fake);
      fake.refuse({ op: "write", name: refused, times: "untilRestart" });
      const now = Date.now();
      if (refused === "activity") saveActivity([], [item("a")]);
      else if (refused === "backlog") addToReplayBacklog(preview("a"));
      else if (refused === "settled") noteSettled(item("a", { uid: 1, uidValidity: 7, action: "archived" }), now);
      else markUndecided("ic uid 7 9", now, now);
      markProcessed("ic uid 7 1", now);
      await journalsWritten();
      await new Promise((r) => setTimeout(r, 20));
      expect(fake.entries("processed")).toEqual([]);
      expect(fake.entries(refused)).toEqual([]);
      fake.restarted();
      await vi.waitFor(() => expect(fake.entries("processed").map(([k]) => k)).toEqual(["ic uid 7 1"]));
      expect(fake.entries(refused)).toHaveLength(1);
    },
  );

  it("a decision made while another journal's write is under way does not send its mark ahead of its record", async () => {
    const fake = fakeJournals();
    const metrics = await startHoldingMetricsWrite(fake);
    const now = Date.now();
    saveActivity([], [item("a")]);
    saveMetrics({}, bumpMetric({}, "ic", "allowed"));
    markProcessed("ic uid 7 1", now);
    await vi.waitFor(() => expect(metrics.sent()).toBe(true));
    // The activity journal already took "a"; the next decision's record is refused.
    fake.refuse({ op: "write", name: "activity", times: "untilRestart" });
    saveActivity([item("a")], [item("b"), item("a")]);
    markProcessed("ic uid 7 2", now);
    metrics.release(false);
    await journalsWritten();
    expect(fake.entries("activity").map(([k]) => k)).toEqual(["a"]);
    expect(fake.entries("processed").map(([k]) => k)).not.toContain("ic uid 7 2");
  });

  // What a write took is no longer pending: until the core answers, the
  // journal holds it no more than before, and a refusal then leaves it behind.
  it.each([
    ["answered", false],
    ["refused", true],
  ])("a journal whose write is under way is not held until the core answered it: %s", async (_, refused) => {
    setJournalRetryForTests(2);
    const fake = fakeJournals();
    const metrics = await startHoldingMetricsWrite(fake);
    saveMetrics({}, bumpMetric({}, "ic", "allowed"));
    await vi.waitFor(() => expect(metrics.sent()).toBe(true));
    expect(journalHeld("metrics")).toBe(false);
    metrics.release(refused);
    await journalsWritten();
    expect(journalHeld("metrics")).toBe(!refused);
    // Tried again on its own.
    await vi.waitFor(() => expect(journalHeld("metrics")).toBe(true));
    expect(fake.entries("metrics")).toEqual([["ic", expect.objectContaining({ allowed: 1 })]]);
  });

  it("a message waiting for a fresh decision keeps waiting in its journal while the fresh decision's plan is refused, and a restart decides it again", async () => {
    setJournalRetryForTests(2);
    const fake = fakeJournals();
    await start(fake);
    const key = "ic uid 7 1";
    const now = Date.now();
    // The model failed on it: marked, and waiting.
    markUndecided(key, now, now);
    markProcessed(key, now);
    await journalsWritten();
    expect(fake.entries("processed").map(([k]) => k)).toEqual([key]);
    fake.refuse({ op: "write", name: "backlog", times: "untilRestart" });
    // Its fresh decision, as the pipeline makes it: the plan, the wait ended, the mark.
    addToReplayBacklog(preview("a"));
    clearUndecided(key);
    markProcessed(key, now);
    await journalsWritten();
    await new Promise((r) => setTimeout(r, 20));
    expect(fake.entries("backlog")).toEqual([]);
    expect(fake.entries("undecided").map(([k]) => k)).toEqual([key]);
    // The page stops here: the next one decides the message again.
    await start(fake);
    expect(isUndecided(key, now)).toBe(true);
    expect(replayBacklogItems()).toEqual([]);
    // Once the backlog takes the plan, the message stops waiting.
    addToReplayBacklog(preview("a"));
    clearUndecided(key);
    fake.restarted();
    await vi.waitFor(() => expect(fake.entries("undecided")).toEqual([]));
    expect(fake.entries("backlog").some(([k]) => k.startsWith("item "))).toBe(true);
  });

  it("marks are stored while new decisions keep coming during every write", async () => {
    const fake = fakeJournals();
    const now = Date.now();
    let made = 0;
    // Marks stored when the last decision came.
    let storedThen = -1;
    // Each write of the list brings the next decision before it is answered.
    await start(fake, async (a) => {
      const answer = fake.command(a);
      if (a.op === "write" && a.name === "activity" && made < 20) {
        await Promise.resolve();
        made++;
        saveActivity([], [item(`m${made}`)]);
        markProcessed(`ic uid 7 ${made}`, now);
        if (made === 20) storedThen = fake.entries("processed").length;
      }
      return answer;
    });
    saveActivity([], [item("m0")]);
    markProcessed("ic uid 7 0", now);
    await vi.waitFor(() => expect(made).toBe(20));
    expect(storedThen).toBeGreaterThan(10);
  });

  it("the model usage totals of many answers go to the core together, within a second, or with the next write of another journal", async () => {
    const fake = fakeJournals();
    await start(fake);
    vi.useFakeTimers();
    try {
      for (let i = 0; i < 3; i++) await recordModelUsage("claude-haiku", 5, 1);
      await journalsWritten();
      expect(fake.entries("usage")).toEqual([]);
      await vi.advanceTimersByTimeAsync(LATER_MS);
      await journalsWritten();
      expect(fake.entries("usage").at(-1)).toEqual(["claude-haiku", { inputTokens: 15, outputTokens: 3 }]);
      expect(fake.writes.filter((w) => w.name === "usage")).toHaveLength(1);
      await recordModelUsage("claude-haiku", 5, 1);
      markProcessed("ic uid 7 1", Date.now());
      await journalsWritten();
      expect(fake.entries("usage").at(-1)).toEqual(["claude-haiku", { inputTokens: 20, outputTokens: 4 }]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("the model usage totals whose write alone was refused go on a later try, with no other write to carry them", async () => {
    setJournalRetryForTests(2);
    const fake = fakeJournals();
    await start(fake);
    fake.refuse({ op: "write", name: "usage", times: 1 });
    vi.useFakeTimers();
    try {
      await recordModelUsage("claude-haiku", 5, 1);
      await vi.advanceTimersByTimeAsync(LATER_MS);
      await journalsWritten();
      expect(fake.entries("usage")).toEqual([]);
      await vi.advanceTimersByTimeAsync(10);
      await journalsWritten();
      expect(fake.entries("usage")).toEqual([["claude-haiku", { inputTokens: 5, outputTokens: 1 }]]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("the model usage totals refused do not keep the marks back: they are no record of a decision", async () => {
    const fake = fakeJournals();
    await start(fake);
    fake.refuse({ op: "write", name: "usage", times: "untilRestart" });
    await recordModelUsage("claude-haiku", 5, 1);
    markProcessed("ic uid 7 1", Date.now());
    await journalsWritten();
    expect(fake.entries("processed").map(([k]) => k)).toEqual(["ic uid 7 1"]);
    expect(fake.entries("usage")).toEqual([]);
  });

  it("a journal whose read was refused at the start is read again: the marks it held and those made meanwhile are kept", async () => {
    setJournalRetryForTests(2);
    const now = Date.now();
    const fake = fakeJournals({ processed: [["ic uid 7 1", { processedAtMs: now, version: 3 }]], backlog: [["item p", [1, preview("p")]]] });
    fake.refuse({ op: "read", name: "processed", times: 3 });
    fake.refuse({ op: "read", name: "backlog", times: 3 });
    await start(fake);
    expect(reports.filter((r) => r.startsWith("processed:"))).toEqual([
      "processed: Could not read: Too many open files New mail waits until they are read. The page reads it again at least once every 30 seconds.",
    ]);
    // The backlog holds previews a live outcome withdraws: new mail waits for it too.
    expect(reports.filter((r) => r.startsWith("backlog:"))[0]).toBe(
      "backlog: Could not read: Too many open files New mail waits until it is read. The page reads it again at least once every 30 seconds.",
    );
    expect(isProcessed("ic uid 7 1")).toBe(false);
    markProcessed("ic uid 7 2", now);
    addToReplayBacklog(preview("q"));
    await journalReadable("processed");
    await vi.waitFor(() => expect(fake.entries("backlog").map(([k]) => k)).toEqual(["item p", "item q"]));
    expect(isProcessed("ic uid 7 1")).toBe(true);
    expect(replayBacklogItems().map((i) => i.id).sort()).toEqual(["p", "q"]);
    await journalsWritten();
    expect(fake.entries("processed").map(([k]) => k)).toEqual(["ic uid 7 1", "ic uid 7 2"]);
    expect(reports.filter((r) => r.startsWith("processed:"))).toHaveLength(2);
    expect(reports).toContain("processed: Read: read on a later try, with the changes made meanwhile.");
  });

  it("a list and counters whose journals the core read late keep what they held, the changes made meanwhile newer and added", async () => {
    setJournalRetryForTests(2);
    const fake = fakeJournals({ activity: [["x", [5, item("x")]]], metrics: [["ic", { allowed: 4 }]] });
    fake.refuse({ op: "read", name: "activity", times: 2 });
    fake.refuse({ op: "read", name: "metrics", times: 2 });
    await start(fake);
    expect(ids(storedActivity().raw)).toEqual([]);
    saveActivity([], [item("y")]);
    saveMetrics({}, bumpMetric({}, "ic", "allowed"));
    await journalReadable("activity");
    await journalReadable("metrics");
    await journalsWritten();
    await start(fake);
    expect(ids(storedActivity().raw)).toEqual(["y", "x"]);
    expect(storedMetrics().raw).toMatchObject({ ic: { allowed: 5 } });
  });

  it.each([
    ["pushed past the list's length", 99],
    ["still in the list", 3],
  ])("an unsubscribe's record that gives up a message to a record made while the list's journal was unread stays counted: %s", async (_name, newer) => {
    setJournalRetryForTests(2);
    const ref = (uid: number) => ({ accountId: "ic", uid, uidValidity: 7 });
    const unsubscribe = item("u", { action: "unsubscribed", messages: [ref(1), ref(2)], counted: ["unsubscribeCompleted"] });
    const others = Array.from({ length: newer }, (_, n) => item(`o${n}`, { uid: 100 + n, uidValidity: 7, counted: ["allowed"] }));
    const fake = fakeJournals({ activity: [["u", [1, unsubscribe]], ...others.map((o, n): [string, unknown] => [o.id, [2 + n, o]])] });
    fake.refuse({ op: "read", name: "activity", times: 2 });
    await start(fake);
    saveActivity([], [item("t", { uid: 1, uidValidity: 7, action: "trashed", counted: [] })]);
    await journalReadable("activity");
    expect(uncountReplaced(bumpMetric({}, "ic", "unsubscribeCompleted"))?.ic.unsubscribeCompleted ?? 1, "still counted").toBe(1);
    await journalsWritten();
    // The journal holds the message in the newer record alone, listed or not.
    const stored = fake.entries("activity").find(([k]) => k === "u")?.[1] as [number, ActivityItem] | undefined;
    expect(stored?.[1].messages).toEqual([ref(2)]);
  });

  it("an unsubscribe's record written again under its id while the list's journal was unread takes the place of the journal's, whose count is taken back", async () => {
    setJournalRetryForTests(2);
    const ref = (uid: number) => ({ accountId: "ic", uid, uidValidity: 7 });
    const fake = fakeJournals({ activity: [["u", [1, item("u", { action: "unsubscribed", messages: [ref(1), ref(2)], counted: ["unsubscribeCompleted"] })]]] });
    fake.refuse({ op: "read", name: "activity", times: 2 });
    await start(fake);
    saveActivity([], [item("u", { action: "unsubscribed", messages: [ref(1)], counted: ["unsubscribeCompleted"] })]);
    await journalReadable("activity");
    expect(uncountReplaced(bumpMetric({}, "ic", "unsubscribeCompleted", 2))?.ic.unsubscribeCompleted).toBe(1);
    await journalsWritten();
    expect(fake.entries("activity").map(([, v]) => (v as [number, ActivityItem])[1].messages)).toEqual([[ref(1)]]);
  });

  it("a take-back the counters were too low for while their journal was unread is taken from its counts once, after it reads; none is held once it was read", async () => {
    setJournalRetryForTests(2);
    const fake = fakeJournals({ metrics: [["ic", { ruleMatches: 8 }]] });
    fake.refuse({ op: "read", name: "metrics", times: 2 });
    await start(fake);
    holdTakeBacks(bumpMetric({}, "ic", "ruleMatches"));
    expect(uncountReplaced({}), "nothing taken while unread").toBeNull();
    await journalReadable("metrics");
    const read = storedMetrics().raw as Parameters<typeof bumpMetric>[0];
    expect(uncountReplaced(read)?.ic.ruleMatches).toBe(7);
    expect(uncountReplaced(read), "taken back once").toBeNull();
    holdTakeBacks(bumpMetric({}, "ic", "ruleMatches"));
    expect(uncountReplaced(read), "held only while unread").toBeNull();
  });

  it("what a start the core did not answer kept in local storage goes into the journals at the next start, nothing of it or of them lost", async () => {
    const now = Date.now();
    const fake = fakeJournals({
      processed: [["ic uid 7 1", { processedAtMs: now, version: 3 }]],
      activity: [["x", [5, item("x")]]],
      metrics: [["ic", { allowed: 4 }]],
      backlog: [["item p", [3, preview("p")]], ["dropped", { ic: 1 }]],
      usage: [["claude-haiku", { inputTokens: 10, outputTokens: 2 }]],
    });
    await start(fake, () => Promise.reject("the core did not answer"));
    markProcessed("ic uid 7 2", now);
    saveActivity([], [item("y")]);
    saveMetrics({}, bumpMetric({}, "ic", "allowed"));
    addToReplayBacklog(preview("q"));
    flushReplayBacklog();
    await recordModelUsage("claude-haiku", 5, 1);

    for (let run = 0; run < 2; run++) {
      await start(fake);
      await journalsWritten();
      expect([isProcessed("ic uid 7 1"), isProcessed("ic uid 7 2")]).toEqual([true, true]);
      expect(ids(storedActivity().raw)).toEqual(["y", "x"]);
      expect(storedMetrics().raw).toMatchObject({ ic: { allowed: 5 } });
      expect(replayBacklogItems().map((i) => i.id)).toEqual(["q", "p"]);
      expect(droppedFromReplayBacklog("ic")).toBe(1);
      expect(readModelUsage()).toEqual({ "claude-haiku": { inputTokens: 15, outputTokens: 3 } });
      expect(localStorage.length, "local storage emptied once the journals hold it").toBe(0);
    }
  });

  it.each([
    ["took", false],
    ["refused", true],
  ])("a start stopped after the core %s what local storage kept, before the copy went, counts it once at the next start", async (_, refused) => {
    const now = Date.now();
    const fake = fakeJournals({
      processed: [["ic uid 7 1", { processedAtMs: now, version: 3 }]],
      metrics: [["ic", { allowed: 4 }]],
      usage: [["claude-haiku", { inputTokens: 10, outputTokens: 2 }]],
    });
    await start(fake, () => Promise.reject("the core did not answer"));
    markProcessed("ic uid 7 2", now);
    saveMetrics({}, bumpMetric({}, "ic", "allowed"));
    await recordModelUsage("claude-haiku", 5, 1);

    // Every write is taken (or refused), and the page is gone before any answer comes.
    resetModules();
    let sent = 0;
    installFakeChannel({
      page_store: (a: Record<string, unknown>) => {
        if (a.op === "read") return fake.command(a);
        sent++;
        if (!refused) fake.command(a);
        return new Promise(() => {});
      },
    });
    void loadPipelineJournals();
    await vi.waitFor(() => expect(sent).toBe(3));

    await start(fake);
    await journalsWritten();
    expect([isProcessed("ic uid 7 1"), isProcessed("ic uid 7 2")]).toEqual([true, true]);
    expect(storedMetrics().raw).toEqual({ ic: expect.objectContaining({ allowed: 5 }) });
    expect(readModelUsage()).toEqual({ "claude-haiku": { inputTokens: 15, outputTokens: 3 } });
    expect(localStorage.length).toBe(0);
  });

  it("any run of list changes, some of them refused by the core, reads back after a restart as the page held it", async () => {
    const op = fc.oneof(
      fc.record({ kind: fc.constant("add" as const), n: fc.integer({ min: 1, max: 3 }) }),
      fc.record({ kind: fc.constant("again" as const), at: fc.nat(120) }),
      fc.record({ kind: fc.constant("update" as const), at: fc.nat(120) }),
      fc.constant({ kind: "clear" as const }),
      fc.constant({ kind: "fail" as const }),
      fc.constant({ kind: "restart" as const }),
    );
    await fc.assert(
      fc.asyncProperty(fc.array(op, { maxLength: 60 }), async (ops) => {
        const fake = fakeJournals();
        await start(fake);
        let list = parseActivity(storedActivity().raw);
        let made = 0;
        for (const o of ops) {
          let next = list;
          if (o.kind === "add") next = withItemsAtHead(list, Array.from({ length: o.n }, () => item(`i${made++}`)));
          else if (o.kind === "again" && list.length > 0) next = withItemsAtHead(list, [item(list[o.at % list.length].id, { action: "archived" })]);
          else if (o.kind === "update" && list.length > 0) {
            const id = list[o.at % list.length].id;
            next = list.map((i) => (i.id === id ? { ...i, subject: `${i.subject}!` } : i));
          } else if (o.kind === "clear") next = [];
          else if (o.kind === "fail") fake.failNext(1);
          else if (o.kind === "restart") {
            // The next write after a refused one carries what it lost.
            fake.failNext(0);
            next = withItemsAtHead(list, [item(`i${made++}`)]);
            saveActivity(list, next);
            list = next;
            await journalsWritten();
            await start(fake);
            expect(parseActivity(storedActivity().raw)).toEqual(list);
          }
          if (next !== list && o.kind !== "restart") saveActivity(list, next);
          list = next;
          // Changes of one turn go together; some turns end between them.
          if (made % 2 === 0) await journalsWritten();
        }
        fake.failNext(0);
        const last = withItemsAtHead(list, [item("last")]);
        saveActivity(list, last);
        list = last;
        await journalsWritten();
        await start(fake);
        expect(parseActivity(storedActivity().raw)).toEqual(list);
      }),
      { numRuns: 150 },
    );
  });
});

vi.setConfig({ testTimeout: 60_000 });
