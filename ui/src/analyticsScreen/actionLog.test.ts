import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeChannel, rejectWith } from "../testing/fakeChannel";
import { analyticsActionOf, analyticsRangeBounds, formatDuration, recordAnalyticsEvent } from "./actionLog";

afterEach(() => vi.restoreAllMocks());

describe("formatDuration", () => {
  it.each([
    [45, "45s"],
    [90, "1m"],
    [3_700, "1h 1m"],
    [3_600, "1h"],
    [90_000, "1d 1h"],
    [172_800, "2d"],
    [0, "0m"],
    [-5, "0m"],
    [Number.NaN, "0m"],
    [Number.POSITIVE_INFINITY, "0m"],
    [0.5, "0s"],
  ])("%s s is %s", (sec, text) => expect(formatDuration(sec)).toBe(text));
});

describe("analyticsActionOf", () => {
  it.each([
    [{ action: "archived", category: "blocked" }, "blocked"],
    [{ action: "label" }, "label"],
    [{ action: "allowed" }, "allowed"],
    [{ action: "error" }, "error"],
    [{ action: "unsubscribing" }, undefined],
    [{ action: "summary" }, undefined],
    [{ action: "auto_replied" }, undefined],
    [{ action: "Archived" }, undefined],
  ])("%o logs %s", (item, action) => expect(analyticsActionOf(item)).toBe(action));
});

describe("analyticsRangeBounds", () => {
  const now = new Date(2026, 2, 31, 15, 20); // local time, the last day of March
  const local = (y: number, m: number, d: number, ...rest: number[]) => new Date(y, m, d, ...rest).getTime();
  const endOfToday = local(2026, 2, 31, 23, 59, 59, 999);
  it.each([
    ["today", local(2026, 2, 31)],
    ["7d", local(2026, 2, 25)],
    ["30d", local(2026, 2, 2)],
    ["90d", local(2026, 0, 1)],
    ["this_month", local(2026, 2, 1)],
    ["all_time", 0],
  ] as const)("%s starts at its first local midnight and ends with today", (id, start) => {
    expect(analyticsRangeBounds(id, "", "", now)).toEqual({ start, end: endOfToday });
  });
  it("a custom range covers its two local dates whole; empty dates are today", () => {
    expect(analyticsRangeBounds("custom", "2026-01-05", "2026-01-05", now)).toEqual({
      start: local(2026, 0, 5),
      end: local(2026, 0, 5, 23, 59, 59, 999),
    });
    expect(analyticsRangeBounds("custom", "", "nonsense", now)).toEqual({ start: local(2026, 2, 31), end: endOfToday });
  });
});

describe("recordAnalyticsEvent", () => {
  it("sends every key, marks previews, and reports a failure only on the console", async () => {
    const fake = installFakeChannel({ record_analytics_event: null });
    await recordAnalyticsEvent({ id: "i:moved", ts: 5, accountId: "a", action: "moved", previewed: true });
    expect(fake.callsOf("record_analytics_event")).toEqual([
      {
        id: "i:moved",
        ts: 5,
        accountId: "a",
        action: "moved",
        matchedRuleId: null,
        category: null,
        confidence: null,
        activityItemId: null,
        previewed: true,
      },
    ]);
    fake.answers.set("record_analytics_event", rejectWith("disk full"));
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(recordAnalyticsEvent({ id: "x", ts: 1, accountId: "a", action: "archived" })).resolves.toBeUndefined();
    expect(log).toHaveBeenCalledWith("record_analytics_event failed:", "disk full");
  });
});
