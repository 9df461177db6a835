// The Unsubscribe History holds one entry per unsubscribe: one record of the
// Subscriptions screen however many messages it refers to, and of an old
// profile one record per scanned message under one run.
import { describe, expect, it, vi } from "vitest";
import { defaultModelSettings } from "../../triage/settings/settings";
import type { ActivityItem } from "../../triage/pipeline/activity";
import { groupSubscriptionCandidates } from "../subscriptionIdentity/grouping";
import { bulkUnsubscribe } from "./bulkUnsubscribe";
import { recordUnsubscribes, resetUnsubscribeHistoryForTests, UNSUBSCRIBE_HISTORY_LIMIT, UNSUBSCRIBED_HISTORY_KEY, unsubscribeHistory, unsubscribeHistoryAdditions } from "./unsubscribeHistory";
import { resetUnsubscribedRecordForTests } from "../unsubscribedRecord";

const message = (uid: number) => ({
  accountId: "ic",
  seq: uid,
  uid,
  uidValidity: 7,
  from: "Letters <news@letters.example>",
  to: "me@icloud.example",
  subject: `Issue ${uid}`,
  unsubscribeLinks: ["https://letters.example/u"],
  listId: "<list.letters.example>",
});

async function unsubscribed(uids: number[], now: number): Promise<ActivityItem[]> {
  const candidates = groupSubscriptionCandidates(uids.map(message), ["me@icloud.example"]);
  const out = await bulkUnsubscribe(candidates, {
    commands: {
      unsubscribeSubscription: async () => ({ unsubscribeOk: true, trashedCount: uids.length, unsubscribedUrl: "https://letters.example/u", error: null }),
      cancelUnsubscribeSubscription: async () => null,
      updateAccountPreferences: async () => null,
    },
    modelSettings: defaultModelSettings,
    isLive: () => true,
    now: () => now,
  });
  return out.items;
}

describe("the unsubscribe history", () => {
  it("takes one entry for a subscription's unsubscribe, whatever its messages, and none twice", async () => {
    localStorage.clear();
    resetUnsubscribedRecordForTests();
    const first = await unsubscribed([1, 2, 3], 1_000);
    expect(first).toHaveLength(1);
    const live: ActivityItem = { id: "ic-uid-7-9", accountId: "ic", seq: 9, uid: 9, uidValidity: 7, action: "unsubscribed", timestamp: new Date(500) };
    const history = unsubscribeHistoryAdditions([], [...first, live]);
    expect(history.map((h) => h.id).sort()).toEqual([first[0].id, live.id].sort());
    // The same list seen again adds nothing; a later unsubscribe adds its own.
    expect(unsubscribeHistoryAdditions(history, [...first, live])).toEqual([]);
    resetUnsubscribedRecordForTests();
    localStorage.clear();
    const again = await unsubscribed([4, 5], 2_000);
    expect(unsubscribeHistoryAdditions(history, [...again, ...first, live])).toHaveLength(1);
  });

  it("reads an old profile's records, one per scanned message, as one unsubscribe", () => {
    const old = (uid: number): ActivityItem => ({ id: `scan_unsub_ic-uid-7-${uid}_1000`, accountId: "ic", uid, uidValidity: 7, action: "unsubscribed", unsubscribeRun: "scan_unsub_list_x_1000", timestamp: new Date(1_000) });
    expect(unsubscribeHistoryAdditions([], [old(1), old(2), old(3)]).map((h) => h.id)).toEqual([old(1).id]);
  });

  // Read at every change of the activity list, it is made from its stored
  // text only when that text changed, and it keeps the newest unsubscribes.
  it("is read again only when its stored text changed, and keeps the newest up to its bound", () => {
    localStorage.clear();
    resetUnsubscribeHistoryForTests();
    const entry = (i: number): ActivityItem => ({ id: `u${i}`, accountId: "ic", uid: i, uidValidity: 7, action: "unsubscribed", timestamp: new Date(1_000 + i) });
    recordUnsubscribes(Array.from({ length: UNSUBSCRIBE_HISTORY_LIMIT + 2 }, (_, i) => entry(i)));
    const kept = unsubscribeHistory();
    expect(kept).toHaveLength(UNSUBSCRIBE_HISTORY_LIMIT);
    expect([kept[0].id, kept[kept.length - 1].id]).toEqual(["u2", `u${UNSUBSCRIBE_HISTORY_LIMIT + 1}`]);
    const parse = vi.spyOn(JSON, "parse");
    try {
      unsubscribeHistory();
      recordUnsubscribes([entry(3)]);
      expect(parse).not.toHaveBeenCalled();
      // Another screen's write, or a restored backup, is seen.
      localStorage.setItem(UNSUBSCRIBED_HISTORY_KEY, JSON.stringify([entry(9)]));
      expect(unsubscribeHistory().map((h) => h.id)).toEqual(["u9"]);
    } finally {
      parse.mockRestore();
    }
  });
});
