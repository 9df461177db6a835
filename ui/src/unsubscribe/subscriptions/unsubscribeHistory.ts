// The Unsubscribe History: one entry per unsubscribe. The Subscriptions
// screen records each scanned message of a subscription under one run
// (`unsubscribeRun`), and that run was one unsubscribe.
import type { ActivityItem } from "../../triage/pipeline/activity";

export const runOf = (item: ActivityItem) => (typeof item.unsubscribeRun === "string" ? item.unsubscribeRun : item.id);

// The unsubscribed records of `activity` the history does not hold yet.
export function unsubscribeHistoryAdditions(history: readonly ActivityItem[], activity: readonly ActivityItem[]): ActivityItem[] {
  const known = new Set(history.map(runOf));
  const added: ActivityItem[] = [];
  for (const item of activity) {
    if (item.action !== "unsubscribed" || known.has(runOf(item))) continue;
    known.add(runOf(item));
    added.push(item);
  }
  return added;
}
