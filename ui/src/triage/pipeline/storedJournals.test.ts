// The pipeline's stores in the core's journals: a profile from a build that
// kept them in local storage starts with all of them, a restart reads back
// what was written, a message writes what changed and not the stores, and a
// write the core refused loses nothing.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import fc from "fast-check";
import { installFakeChannel } from "../../testing/fakeChannel";
import { fakeJournals, type FakeJournals } from "../../testing/fakeJournals";
import { journalsWritten, resetJournalsForTests, setJournalWriteReporter } from "../../shared/storage/journals";
import { ACCOUNT_METRICS_KEY, ACTIVITY_KEY, bumpMetric, parseActivity, type ActivityItem } from "./activity";
import { placeItems } from "./activityPlacement";
import { saveActivity, saveMetrics, storedActivity, storedMetrics } from "./activityStore";
import { PROCESSED_KEY, isProcessed, markProcessed, resetProcessedStoreForTests } from "./processedStore";
import {
  REPLAY_BACKLOG_DONE_KEY,
  REPLAY_BACKLOG_KEY,
  addToReplayBacklog,
  droppedFromReplayBacklog,
  removeFromReplayBacklog,
  replayBacklogItems,
  resetReplayBacklogForTests,
  unfinishedReplays,
} from "./replayBacklog";
import { SETTLED_KEY, SETTLED_MAX_ENTRIES, isKept, noteKept, noteSettled, resetSettledLedgerForTests, settledSince } from "./settledLedger";
import { loadPipelineJournals } from "./storedJournals";
import { UNDECIDED_KEY, isUndecided, markUndecided, resetUndecidedForTests } from "./undecided";
import { USAGE_KEY, readModelUsage, recordModelUsage } from "../modelClient/usage";

// New items at the head, in place of earlier records of their messages.
const withItemsAtHead = (list: readonly ActivityItem[], items: readonly ActivityItem[]) => placeItems(list, {}, items, true).list;

const reports: string[] = [];
beforeEach(() => {
  reports.length = 0;
  setJournalWriteReporter((store, problem) => reports.push(`${store}: ${problem}`));
});
afterEach(() => {
  localStorage.clear();
  resetModules();
});

function resetModules() {
  resetJournalsForTests();
  resetProcessedStoreForTests();
  resetReplayBacklogForTests();
  resetSettledLedgerForTests();
  resetUndecidedForTests();
}

// A start of the page against `fake`, as boot does it.
async function start(fake: FakeJournals, answer: (args: Record<string, unknown>) => unknown = (a) => fake.command(a)) {
  resetModules();
  installFakeChannel({ page_store: answer });
  await loadPipelineJournals();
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
    // Every store the refusal left unsaved went with it.
    expect(oldKeys.filter((k) => localStorage.getItem(k) !== null)).toEqual([]);
    expect(reports).toHaveLength(STORES.length);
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
