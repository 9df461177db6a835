import { describe, expect, it } from "vitest";
import { claimUnsubscribe, unsubscribeUnderWay } from "./unsubscribedRecord";

// What mail waiting on one sender's visit of a group is told when it ends.
describe("a group sender's claim", () => {
  const cases: { name: string; claimedBy: string; waiter: string | undefined; told: string }[] = [
    { name: "the same sender gets the outcome", claimedBy: "News <news@shop.example>", waiter: "NEWS@shop.example", told: "unsubscribed" },
    { name: "another sender is told not done", claimedBy: "news@shop.example", waiter: "deals@shop.example", told: "not_done" },
    { name: "mail without a plain address is no sender's", claimedBy: "not an address", waiter: "also not one", told: "not_done" },
    { name: "mail without a sender is no sender's", claimedBy: "not an address", waiter: undefined, told: "not_done" },
  ];
  for (const c of cases)
    it(c.name, async () => {
      const release = claimUnsubscribe("shop.example", c.claimedBy);
      const waiting = unsubscribeUnderWay("shop.example", c.waiter);
      release("unsubscribed");
      expect(await waiting).toBe(c.told);
      expect(unsubscribeUnderWay("shop.example", c.waiter)).toBeUndefined();
    });
});
