// One record per message in the activity list, and counters that hold what
// the listed records counted: a new record of a message takes the place of
// the earlier ones (whatever their ids) and their counts; a record that
// decided nothing never takes the place of one that did. A record of an
// unsubscribe that refers to many messages is never taken over: a later
// record of one of them only takes that message out of it.
import { ACTIVITY_LIMIT, bumpMetric, itemCounters, takeBack, type AccountMetrics, type ActivityItem, type MetricsMap } from "./activity";
import { refersToMessages, shareMessage, withoutMessagesOf } from "./settledOutcome";

export interface Placed {
  list: ActivityItem[];
  metrics: MetricsMap;
  // Records of `items` that took their message's place but found no room in
  // the list: what they record still happened.
  cut: ActivityItem[];
  // Take-backs the counters were too low for (see `takeBack`).
  short: MetricsMap;
}

// Handled without a usable model (none set up, or it did not answer):
// nothing classified, nothing planned.
export const decidedNothing = (item: ActivityItem) =>
  item.action === "unclassified" ||
  (item.action === "allowed" && item.category === "unclassified" && !item.replay && !item.matchedRuleId);

function count(metrics: MetricsMap, item: ActivityItem): { metrics: MetricsMap; item: ActivityItem } {
  const counted = itemCounters(item);
  let next = metrics;
  for (const c of counted) next = bumpMetric(next, item.accountId, c);
  return { metrics: next, item: { ...item, counted } };
}

const NONE: readonly ActivityItem[] = [];

// `items` newest first. `counted`: the items carry the counts their
// decision already raised (`counted`), else they are counted here. Placed
// after every decision: the list is copied only where a record leaves or
// changes (copies of it at each step were most of a decision's garbage).
export function placeItems(list: readonly ActivityItem[], metrics: MetricsMap, items: readonly ActivityItem[], counted: boolean): Placed {
  let rest = list;
  let next = metrics;
  let short: MetricsMap = {};
  const head: ActivityItem[] = [];
  for (let g = items.length - 1; g >= 0; g--) {
    let item = items[g];
    let found: ActivityItem[] | null = null;
    for (const i of head) if (shareMessage(i, item)) (found ??= []).push(i);
    for (const i of rest) if (shareMessage(i, item)) (found ??= []).push(i);
    const earlier = found ?? NONE;
    // A cancelled attempt did nothing to the message: the record before it
    // (a preview go-live still carries out) keeps its place.
    const keepsEarlier = item.action === "cancelled" ? earlier.length > 0 : decidedNothing(item) && earlier.some((i) => !decidedNothing(i));
    if (keepsEarlier) {
      if (counted) ({ metrics: next, short } = takeBack(next, item, short));
      continue;
    }
    if (earlier.length > 0) {
      const taken = earlier.filter((e) => !refersToMessages(e) || e.id === item.id);
      for (const e of taken) ({ metrics: next, short } = takeBack(next, e, short));
      const trim = (i: ActivityItem) => (refersToMessages(i) && i.id !== item.id && earlier.includes(i) ? withoutMessagesOf(i, item) : i);
      rest = rest.filter((i) => !taken.includes(i)).map(trim);
      for (let i = head.length - 1; i >= 0; i--) if (taken.includes(head[i])) head.splice(i, 1);
      for (let i = 0; i < head.length; i++) head[i] = trim(head[i]);
    }
    if (!counted) ({ metrics: next, item } = count(next, item));
    head.unshift(item);
  }
  const placed = head.length >= ACTIVITY_LIMIT ? head.slice(0, ACTIVITY_LIMIT) : head.concat(rest.slice(0, ACTIVITY_LIMIT - head.length));
  return { list: placed, metrics: next, cut: head.slice(ACTIVITY_LIMIT), short };
}

// An unsubscribe's record that refers to many messages counts what it now
// says in place of what it said (a retry of it from the Activity list): the
// core counts nothing for it.
export function recountUnsubscribe(metrics: MetricsMap, before: ActivityItem, after: ActivityItem): { metrics: MetricsMap; item: ActivityItem; short: MetricsMap } {
  const back = takeBack(metrics, before);
  return { ...count(back.metrics, after), short: back.short };
}

// Counters a changed record raises or takes back: an item that turned into
// an error counts as one.
export function recount(metrics: MetricsMap, before: ActivityItem, after: ActivityItem): { metrics: MetricsMap; item: ActivityItem } {
  if (after.action !== "error" || before.action === "error") return { metrics, item: after };
  const c: keyof AccountMetrics = "errors";
  const counted = [...(Array.isArray(before.counted) ? before.counted : []), c];
  return { metrics: bumpMetric(metrics, after.accountId, c), item: { ...after, counted } };
}
