import { describe, expect, it, vi } from "vitest";
import { defaultModelSettings } from "../../triage/settings/settings";
import { groupSubscriptionCandidates } from "../subscriptionIdentity/grouping";
import { placeItems } from "../../triage/pipeline/activityPlacement";
import { bulkUnsubscribe } from "./bulkUnsubscribe";
import { unsubscribeHistoryAdditions } from "./unsubscribeHistory";
import { settlesPlannedAction } from "../../triage/pipeline/settledOutcome";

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
      commands: { unsubscribeSubscription, cancelUnsubscribeSubscription: vi.fn(), updateAccountPreferences: vi.fn() } as never,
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
    expect(outcome.unsubscribed).toEqual(["list:colleague@corp.example"]);
  });
});

describe("bulk unsubscribe records and the activity list", () => {
  // The Unsubscribe History is read from the activity list, which keeps the
  // newest 100 records: a newsletter with more scanned messages than that
  // must not push another sender's unsubscribe out of it.
  it("keeps one record of every unsubscribe in the list, however many messages each had", async () => {
    const direct = (sender: string, n: number) =>
      Array.from({ length: n }, (_, i) => ({
        from: `News <${sender}>`,
        to: "me@home.example",
        unsubscribeLinks: [`https://${sender.split("@")[1]}/u`],
        accountId: "ic",
        uid: i + 1,
        uidValidity: sender.length,
      }));
    const candidates = groupSubscriptionCandidates([...direct("big@paper.example", 120), ...direct("s@shop.example", 1)], ["me@home.example"]);
    const unsubscribeSubscription = vi.fn(async () => ({ unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: true, error: null }));
    const outcome = await bulkUnsubscribe(candidates, {
      commands: { unsubscribeSubscription, cancelUnsubscribeSubscription: vi.fn(), updateAccountPreferences: vi.fn() } as never,
      modelSettings: defaultModelSettings,
      isLive: () => true,
      now: () => 1,
    });
    expect(outcome.items).toHaveLength(121);
    const { list } = placeItems([], {}, outcome.items, false);
    expect(unsubscribeHistoryAdditions([], list).map((i) => i.from).sort()).toEqual(["News <big@paper.example>", "News <s@shop.example>"]);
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
      commands: { unsubscribeSubscription: vi.fn(async () => ({ unsubscribedUrl: null, trashedCount, unsubscribeOk: true, error: null })), cancelUnsubscribeSubscription: vi.fn(), updateAccountPreferences: vi.fn() } as never,
      modelSettings: defaultModelSettings,
      isLive: () => true,
      now: () => 1,
    });
    expect(outcome.items).toHaveLength(messages.length);
    expect(outcome.items.map(settlesPlannedAction)).toEqual(messages.map(() => settles));
  });
});
