// What the activity list keeps of the records a screen hands it: a later
// record under an id takes the place of the earlier one (an unsubscribe is
// on record as soon as its page answered, and again once what follows it
// was done).
import type { ActivityItem } from "../triage/pipeline/activity";

export function keepRecords(list: ActivityItem[], items: readonly ActivityItem[]): void {
  for (const item of items) {
    const at = list.findIndex((i) => i.id === item.id);
    if (at >= 0) list.splice(at, 1);
    list.push(item);
  }
}
