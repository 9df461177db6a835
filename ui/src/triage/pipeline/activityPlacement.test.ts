import { describe, expect, it } from "vitest";
import type { ActivityItem } from "./activity";
import { placeItems } from "./activityPlacement";

const base = { accountId: "ic", uid: 7, uidValidity: 3, timestamp: new Date(0) };
const preview: ActivityItem = { ...base, id: "ic-uid-3-7", action: "archived", previewed: true, matchedRuleId: "newsletter", replay: { plan: [] }, counted: ["ruleMatches"] };

describe("one record per message", () => {
  it.each([
    ["a decision the model did not answer", { action: "unclassified", category: "unclassified" }, "archived"],
    ["a decision made without a usable model", { action: "allowed", category: "unclassified" }, "archived"],
    ["a decision that decided something", { action: "trashed", category: "spam", matchedRuleId: "spam" }, "trashed"],
  ])("%s after a preview keeps the right record", (_name, later, kept) => {
    const next: ActivityItem = { ...base, id: "ic-uid-3-7", ...later } as ActivityItem;
    const placed = placeItems([preview], { ic: { ruleMatches: 1 } as never }, [next], false);
    expect(placed.list.map((i) => i.action)).toEqual([kept]);
    // The message's rule match is counted once, whichever record stays.
    expect(placed.metrics.ic.ruleMatches).toBe(1);
  });
});

describe("take-backs the counters were too low for", () => {
  const trashed: ActivityItem = { ...base, id: "ic-uid-3-7:trashed", action: "trashed", category: "newsletter", counted: [] };
  const cancelled: ActivityItem = { ...base, id: "ic-uid-3-7:c", action: "cancelled", counted: ["errors"] };
  const positive = (m: object) => Object.fromEntries(Object.entries(m).filter(([, n]) => n > 0));
  it.each([
    ["a record taken over, its count in the counters", { ic: { ruleMatches: 1 } }, trashed, {}],
    ["a record taken over, counters at nothing", {}, trashed, { ic: { ruleMatches: 1 } }],
    ["a cancelled attempt, counters at nothing", {}, cancelled, { ic: { errors: 1 } }],
  ])("%s", (_name, metrics, next, short) => {
    const placed = placeItems([preview], metrics as never, [next], true);
    expect(positive(placed.metrics.ic ?? {})).toEqual({});
    // Only what no counter could give back is reported.
    expect(Object.fromEntries(Object.entries(placed.short).map(([id, m]) => [id, positive(m)]))).toEqual(short);
  });
});
