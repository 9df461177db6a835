import { beforeEach, describe, expect, it } from "vitest";
import {
  candidateLeft,
  claimUnsubscribe,
  lastFailedVisit,
  resetUnsubscribedRecordForTests,
  subscriptionEntryOf,
  UNSUBSCRIBED_SENDERS_KEY,
  unsubscribedRecord,
  unsubscribeUnderWay,
} from "./unsubscribedRecord";
import { unsubscribedEntry } from "./subscriptionIdentity/groupKey";
import { groupSubscriptionCandidates } from "./subscriptionIdentity/grouping";

beforeEach(() => {
  localStorage.clear();
  resetUnsubscribedRecordForTests();
});

const own = new Set(["me@home.example"]);

describe("the record of subscriptions left", () => {
  // Stored by an older build under the List-Id as the message carried it.
  it("reads a list stored under its bracketed or named key as the list", () => {
    localStorage.setItem(UNSUBSCRIBED_SENDERS_KEY, JSON.stringify(["list:<Weekly.Paper.Example>", "list:Daily <daily.paper.example>", "News@Paper.example", "group:team@corp.example"]));
    expect([...unsubscribedRecord()]).toEqual(["list:weekly.paper.example", "list:daily.paper.example", "news@paper.example", "group:team@corp.example"]);
  });

  // An older build's saved scan names the list as the message carried it;
  // left then, it is never offered nor visited again.
  it("a list left under its bracketed key is still left for a candidate saved under that key", () => {
    localStorage.setItem(UNSUBSCRIBED_SENDERS_KEY, JSON.stringify(["list:<weekly.paper.example>"]));
    const saved = { deliveryKind: "list" as const, email: "<weekly.paper.example>", messages: [] };
    expect(candidateLeft(saved, unsubscribedRecord())).toBe(true);
    expect(unsubscribedRecord().has("list:<Weekly.Paper.Example>")).toBe(true);
    expect(unsubscribedRecord().has("list:daily.paper.example")).toBe(false);
  });

  it("an unsubscribe under way is one list's whatever form its entry was built in", () => {
    const release = claimUnsubscribe("list:<Weekly.Paper.Example>");
    expect(unsubscribeUnderWay("list:weekly.paper.example")).toBeDefined();
    expect(unsubscribeUnderWay("list:daily.paper.example")).toBeUndefined();
    release("failed");
    expect(unsubscribeUnderWay("list:weekly.paper.example")).toBeUndefined();
  });

  // A List-Id with nothing in its brackets names no list: the message's
  // entry is its sender's, as the Subscriptions screen groups it.
  it("a message's entry is the one its candidate goes by when its List-Id is empty", () => {
    const message = { from: "News <news@paper.example>", to: "me@home.example", listId: "<>", unsubscribeLinks: ["https://paper.example/u"] };
    const [candidate] = groupSubscriptionCandidates([message], [...own]);
    expect(subscriptionEntryOf(message, own)).toBe(unsubscribedEntry(candidate.deliveryKind, candidate.email));
  });
});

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

describe("the last failed visit of a subscription", () => {
  // Each visit is claimed and ended in turn; then the mail of a sender asks.
  // A group sender's visit speaks for its own mail; a later success ends
  // the failure it spoke for, a refusal or a cancel ends nothing.
  const paper = "News <news@paper.example>";
  const shop = "Deals <deals@shop.example>";
  it.each<[string, [sender: string | undefined, end: "unsubscribed" | "failed" | "not_done"][], string, boolean]>([
    ["a whole subscription's failure, any mail", [[undefined, "failed"]], shop, true],
    ["a sender's failure, its own mail", [[paper, "failed"]], "NEWS@paper.example", true],
    ["a sender's failure, another sender's mail", [[paper, "failed"]], shop, false],
    ["a failure, then a success", [[undefined, "failed"], [undefined, "unsubscribed"]], paper, false],
    ["a sender's failure, then its success", [[paper, "failed"], [paper, "unsubscribed"]], paper, false],
    ["a sender's failure, then another sender's success", [[paper, "failed"], [shop, "unsubscribed"]], paper, true],
    ["two senders' failures, the first's mail", [[paper, "failed"], [shop, "failed"]], paper, true],
    ["a sender's failure, then a whole subscription's, another sender's mail", [[paper, "failed"], [undefined, "failed"]], shop, true],
    ["a whole subscription's failure, then a sender's success, its own mail", [[undefined, "failed"], [paper, "unsubscribed"]], paper, false],
    ["a whole subscription's failure, then a sender's success, another sender's mail", [[undefined, "failed"], [paper, "unsubscribed"]], shop, true],
    ["a failure, then a visit not done", [[undefined, "failed"], [undefined, "not_done"]], paper, true],
    ["only a visit not done", [[undefined, "not_done"]], paper, false],
  ])("%s", (_name, visits, asking, failed) => {
    for (const [sender, end] of visits) claimUnsubscribe("group:team@corp.example", sender)(end);
    expect(lastFailedVisit("GROUP:team@corp.example", asking) !== undefined).toBe(failed);
  });
});
