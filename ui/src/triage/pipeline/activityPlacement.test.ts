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
