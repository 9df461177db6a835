import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeChannel, rejectWith } from "../testing/fakeChannel";
import {
  analyticsActionOf,
  analyticsRangeBounds,
  formatDuration,
  recordAnalyticsEvent,
  zoneOffsets,
} from "./actionLog";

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

describe("zoneOffsets", () => {
  const at = (iso: string) => Date.parse(iso);
  // Offsets that change at given instants, as a zone's rules would.
  const zone =
    (first: number, changes: [string, number][]) =>
    (t: number): number => {
      let minutes = first;
      for (const [when, m] of changes) if (t >= at(when)) minutes = m;
      return minutes;
    };
  const cases: { name: string; offsetAt: (t: number) => number; start: string; end: string; want: [string, number][] }[] = [
    {
      name: "Los Angeles across the spring change",
      offsetAt: zone(-480, [["2026-03-08T10:00:00Z", -420]]),
      start: "2026-03-02T08:00:00Z",
      end: "2026-03-10T06:59:59.999Z",
      want: [
        ["2026-02-28T08:00:00Z", -480],
        ["2026-03-08T10:00:00Z", -420],
      ],
    },
    {
      name: "Kolkata, no change",
      offsetAt: zone(330, []),
      start: "2026-06-09T18:30:00Z",
      end: "2026-06-16T18:29:59.999Z",
      want: [["2026-06-07T18:30:00Z", 330]],
    },
    {
      name: "Adelaide, half an hour off, both changes of a year",
      offsetAt: zone(630, [
        ["2026-04-04T16:30:00Z", 570],
        ["2026-10-03T16:30:00Z", 630],
      ]),
      start: "2026-01-01T00:00:00Z",
      end: "2026-12-31T00:00:00Z",
      want: [
        ["2025-12-30T00:00:00Z", 630],
        ["2026-04-04T16:30:00Z", 570],
        ["2026-10-03T16:30:00Z", 630],
      ],
    },
    {
      name: "a change within two days after the end is kept",
      offsetAt: zone(60, [["2026-03-29T01:00:00Z", 120]]),
      start: "2026-03-20T00:00:00Z",
      end: "2026-03-28T00:00:00Z",
      want: [
        ["2026-03-18T00:00:00Z", 60],
        ["2026-03-29T01:00:00Z", 120],
      ],
    },
  ];
  it.each(cases)("$name", ({ offsetAt, start, end, want }) => {
    const got = zoneOffsets(at(start), at(end), offsetAt);
    expect(got).toEqual(want.map(([from, minutes]) => ({ from: at(from), minutes })));
  });

  it("covers all time in a few entries", () => {
    const got = zoneOffsets(0, at("2026-12-16T00:00:00Z"), zone(0, []));
    expect(got).toHaveLength(1);
  });
});
