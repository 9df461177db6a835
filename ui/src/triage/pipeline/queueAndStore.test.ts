// The work queue's slots, overflow warning and watchdog, and the processed
// store's age and size limits.
import { afterEach, describe, expect, it, vi } from "vitest";
import { createWorkQueue } from "./workQueue";
import {
  PROCESSED_KEY,
  PROCESSED_MAX_AGE_MS,
  isProcessed,
  markProcessed,
  processedKey,
  resetProcessedStoreForTests,
  unmarkProcessed,
} from "./processedStore";

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
  resetProcessedStoreForTests();
});

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe("createWorkQueue", () => {
  it("runs three at a time in order and warns once per overflow", async () => {
    const started: number[] = [];
    const finish = new Map<number, () => void>();
    const overflow: number[] = [];
    const q = createWorkQueue<number>(
      (n) =>
        new Promise<void>((resolve) => {
          started.push(n);
          finish.set(n, resolve);
        }),
      { concurrency: 3.7, maxLength: 2, onOverflow: (n) => overflow.push(n) },
    );
    for (let i = 0; i < 7; i++) q.push(i);
    expect(started).toEqual([0, 1, 2]);
    expect(q.size()).toBe(7);
    expect(overflow).toEqual([3]);
    finish.get(0)!();
    finish.get(1)!();
    await flush();
    expect(started).toEqual([0, 1, 2, 3, 4]);
    // Back to two waiting clears the warning; growing past it warns again.
    q.push(7);
    expect(overflow).toEqual([3, 3]);
  });

  it("frees the slot of a failed or hung handler exactly once", async () => {
    vi.useFakeTimers();
    const errors: unknown[] = [];
    const timedOut: string[] = [];
    const release: Record<string, () => void> = {};
    const started: string[] = [];
    const q = createWorkQueue<string>(
      (x) => {
        started.push(x);
        if (x === "bad") return Promise.reject(new Error("boom"));
        return new Promise<void>((r) => (release[x] = r));
      },
      { concurrency: 1, maxLength: 10, watchdogMs: 1000, onError: (e) => errors.push(e), onWatchdogTimeout: (x) => timedOut.push(x) },
    );
    q.push("bad");
    q.push("hung");
    q.push("next");
    q.push("last");
    await flush();
    expect(errors).toHaveLength(1);
    expect(started).toEqual(["bad", "hung"]);
    vi.advanceTimersByTime(999);
    expect(started).toEqual(["bad", "hung"]);
    vi.advanceTimersByTime(1);
    expect(timedOut).toEqual(["hung"]);
    expect(started).toEqual(["bad", "hung", "next"]);
    // The abandoned handler ending late gives no second slot.
    release.hung();
    await flush();
    expect(started).toEqual(["bad", "hung", "next"]);
    release.next();
    await flush();
    expect(started).toEqual(["bad", "hung", "next", "last"]);
  });
});

describe("processed store", () => {
  const t = 1_800_000_000_000;
  it.each([
    [{ accountId: "a", uid: 5, uidValidity: 9, messageId: "<m@x>" }, false, "a uid 9 5"],
    [{ accountId: "a", messageId: "<m@x>" }, true, "a mid <m@x>"],
    [{ accountId: "a", messageId: "<m@x>" }, false, null],
    [{ accountId: "a", uid: 5 }, true, null],
  ])("key of %j (trusted %s) is %s", (event, trusted, key) => expect(processedKey(event, trusted)).toBe(key));

  it("drops marks older than 48 hours, damaged entries and other versions on load", () => {
    localStorage.setItem(
      PROCESSED_KEY,
      JSON.stringify({
        old: { processedAtMs: t - PROCESSED_MAX_AGE_MS - 1, version: 3 },
        fresh: { processedAtMs: t - 1000, version: 3 },
        v2: { processedAtMs: t, version: 2 },
        junk: "yes",
      }),
    );
    expect(["old", "fresh", "v2", "junk"].map((k) => isProcessed(k, t))).toEqual([false, true, false, false]);
    unmarkProcessed("fresh", t);
    expect(JSON.parse(localStorage.getItem(PROCESSED_KEY) as string)).toEqual({});
  });

  it("reads an unreadable store as empty and ages marks out while running", () => {
    localStorage.setItem(PROCESSED_KEY, "{not json");
    expect(isProcessed("a", t)).toBe(false);
    markProcessed("a", t);
    markProcessed("b", t + PROCESSED_MAX_AGE_MS + 1);
    expect(Object.keys(JSON.parse(localStorage.getItem(PROCESSED_KEY) as string))).toEqual(["b"]);
  });

  it("evicts the oldest mark at the 5,001st", () => {
    const stored: Record<string, unknown> = {};
    // Stored out of order: the oldest is not the first key.
    for (let i = 0; i < 5000; i++) stored[`k${i}`] = { processedAtMs: t + (i === 0 ? 10 : i === 1 ? 0 : i + 10), version: 3 };
    localStorage.setItem(PROCESSED_KEY, JSON.stringify(stored));
    markProcessed("new", t + 100_000);
    const kept = JSON.parse(localStorage.getItem(PROCESSED_KEY) as string);
    expect(Object.keys(kept)).toHaveLength(5000);
    expect(kept.k1).toBeUndefined();
    expect(kept.k0).toBeDefined();
    expect(isProcessed("new", t + 100_000)).toBe(true);
  });

  it("after the clock went back the oldest mark is still the one evicted, and what is stored reads back", () => {
    const stored: Record<string, unknown> = {};
    for (let i = 0; i < 4999; i++) stored[`k${i}`] = { processedAtMs: t + 100 + i, version: 3 };
    localStorage.setItem(PROCESSED_KEY, JSON.stringify(stored));
    markProcessed('a "quoted" key', t + 50);
    markProcessed("next", t + 200_000);
    const kept = JSON.parse(localStorage.getItem(PROCESSED_KEY) as string);
    expect(Object.keys(kept)).toHaveLength(5000);
    expect(kept['a "quoted" key']).toBeUndefined();
    expect(kept.k0).toEqual({ processedAtMs: t + 100, version: 3 });
    expect(kept.next).toEqual({ processedAtMs: t + 200_000, version: 3 });
    markProcessed("k0", t + 200_001);
    expect(Object.keys(JSON.parse(localStorage.getItem(PROCESSED_KEY) as string)).at(-1)).toBe("k0");
  });
});
