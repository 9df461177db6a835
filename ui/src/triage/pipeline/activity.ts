// The activity list and per-account counters the decision pipeline keeps.
import { ShapeError } from "../../shared/storage/shape";
import { foundGone } from "./settledOutcome";

export interface ActivityItem {
  id: string;
  accountId: string;
  action: string;
  timestamp: Date;
  category?: string;
  confidence?: number;
  matchedRuleId?: string;
  folder?: string;
  from?: string;
  subject?: string;
  previewed?: boolean;
  replay?: Record<string, unknown>;
  error?: string;
  // The counters the decision that made this item raised.
  counted?: string[];
  // The message's List-Id, which names the subscription a later retry of
  // its unsubscribe leaves.
  listId?: string;
  [key: string]: unknown;
}

export interface AccountMetrics {
  ruleMatches: number;
  actionsTaken: number;
  markAsRead: number;
  unsubscribeTried: number;
  unsubscribeCompleted: number;
  allowed: number;
  blocked: number;
  errors: number;
}

export const ACTIVITY_KEY = "tandrel:activity";
export const ACCOUNT_METRICS_KEY = "tandrel:accountMetrics";
export const ACTIVITY_LIMIT = 100;

// The list is written whole after every change, many times a second while
// mail comes in; each item is turned into text once. Items in the list are
// never changed in place (every change makes a new item), so the text made
// for an item stays its text.
const itemText = new WeakMap<ActivityItem, string>();

export function activityText(items: readonly ActivityItem[]): string {
  const parts: string[] = [];
  for (const item of items) {
    let text = itemText.get(item);
    if (text === undefined) {
      text = JSON.stringify(item) ?? "null";
      itemText.set(item, text);
    }
    parts.push(text);
  }
  return `[${parts.join(",")}]`;
}

// Stored timestamps are ISO texts; an unreadable list loads as empty.
// Stored items without their id are left out, each handed to `onDrop`.
export function parseActivity(stored: unknown, onDrop?: (e: ShapeError) => void): ActivityItem[] {
  if (!Array.isArray(stored)) {
    if (stored !== undefined && stored !== null) onDrop?.(new ShapeError("activity", "must be a list."));
    return [];
  }
  const out: ActivityItem[] = [];
  const ids = new Set<string>();
  stored.forEach((x, i) => {
    // A list stored while a message could be listed twice keeps its newest item.
    if (x && typeof x === "object" && typeof x.id === "string") {
      if (!ids.has(x.id)) out.push({ ...x, timestamp: new Date(x.timestamp) });
      ids.add(x.id);
    } else onDrop?.(new ShapeError(`activity[${i}]`, x && typeof x === "object" ? "has no id." : "must be an object."));
  });
  return out;
}

export const emptyMetrics = (): AccountMetrics => ({
  ruleMatches: 0,
  actionsTaken: 0,
  markAsRead: 0,
  unsubscribeTried: 0,
  unsubscribeCompleted: 0,
  allowed: 0,
  blocked: 0,
  errors: 0,
});

export type MetricsMap = Record<string, AccountMetrics>;

export function bumpMetric(metrics: MetricsMap, accountId: string, counter: keyof AccountMetrics, by = 1): MetricsMap {
  const current = { ...emptyMetrics(), ...(metrics[accountId] ?? {}) };
  current[counter] = Math.max(0, current[counter] + by);
  return { ...metrics, [accountId]: current };
}

const ACTIONS_TAKEN = new Set(["archived", "trashed", "moved", "quarantined"]);

// The counters one new item raises. A mail action or unsubscribe the core
// carried out is counted by the core's own "account:metric" as it happens,
// so only counters derived from a stored list (which holds no such events)
// count them from the item.
export function itemCounters(item: ActivityItem, fromStorage = false): (keyof AccountMetrics)[] {
  const out: (keyof AccountMetrics)[] = [];
  if (item.matchedRuleId) out.push("ruleMatches");
  // An unsubscribe of the Subscriptions screen raises no core counter: its
  // record counts it, once however many messages it refers to. One that
  // only waited for another visit, which failed, tried nothing.
  if (Array.isArray(item.messages) && item.notVisited === true) return out;
  if (Array.isArray(item.messages) && (item.action === "unsubscribed" || item.action === "error")) {
    out.push("unsubscribeTried");
    if (item.action === "unsubscribed") out.push("unsubscribeCompleted");
  } else if (fromStorage) {
    if (ACTIONS_TAKEN.has(item.action)) out.push("actionsTaken");
    if (item.action === "unsubscribing" || item.action === "unsubscribed") out.push("unsubscribeTried");
    else if (item.action === "error" && item.reasoning === "Automated unsubscribe failed.") out.push("unsubscribeTried");
    if (item.action === "unsubscribed") out.push("unsubscribeCompleted");
  }
  if (item.action === "allowed") out.push("allowed");
  if (item.category === "blocked") out.push("blocked");
  if (item.action === "error") out.push("errors");
  return out;
}

export function countItems(metrics: MetricsMap, items: ActivityItem[], fromStorage = false): MetricsMap {
  let next = metrics;
  for (const item of items) for (const c of itemCounters(item, fromStorage)) next = bumpMetric(next, item.accountId, c);
  return next;
}

const METRIC_NAMES: (keyof AccountMetrics)[] = Object.keys(emptyMetrics()) as (keyof AccountMetrics)[];

// Takes back what a decision of the message counted (its item's `counted`):
// a later decision of the same message counts it in its place.
export function uncountItem(metrics: MetricsMap, item: ActivityItem): MetricsMap {
  return takeBack(metrics, item).metrics;
}

// As `uncountItem`, adding to `short` what a counter already at nothing
// could not give back: counters that began at nothing while their journal
// was unread owe it to the journal's counts.
export function takeBack(metrics: MetricsMap, item: ActivityItem, short: MetricsMap = {}): { metrics: MetricsMap; short: MetricsMap } {
  if (!Array.isArray(item.counted)) return { metrics, short };
  let next = metrics;
  for (const c of item.counted) {
    if (!METRIC_NAMES.includes(c as keyof AccountMetrics)) continue;
    const counter = c as keyof AccountMetrics;
    if ((next[item.accountId]?.[counter] ?? 0) > 0) next = bumpMetric(next, item.accountId, counter, -1);
    else short = bumpMetric(short, item.accountId, counter);
  }
  return { metrics: next, short };
}

// Stored counters, each 0 when missing; with nothing stored, derived from the list.
export function loadMetrics(stored: unknown, activity: ActivityItem[]): MetricsMap {
  if (stored === null || stored === undefined) return countItems({}, [...activity].reverse(), true);
  if (typeof stored !== "object" || Array.isArray(stored)) return {};
  const out: MetricsMap = {};
  for (const [id, v] of Object.entries(stored as Record<string, unknown>)) {
    const m = emptyMetrics();
    if (v && typeof v === "object")
      for (const name of METRIC_NAMES) {
        const n = (v as Record<string, unknown>)[name];
        if (typeof n === "number" && Number.isFinite(n)) m[name] = n;
      }
    out[id] = m;
  }
  return out;
}

// The kinds of "account:metric" that raise a counter.
export const metricEventCounters: Record<string, keyof AccountMetrics> = {
  rule_match: "ruleMatches",
  mail_action: "actionsTaken",
  mark_read: "markAsRead",
  unsubscribe_tried: "unsubscribeTried",
  unsubscribe_completed: "unsubscribeCompleted",
  allowed: "allowed",
  blocked: "blocked",
  error: "errors",
};

const LOGGABLE = new Set(["archived", "trashed", "moved", "quarantined", "labeled", "label", "unsubscribed", "allowed", "error"]);

export function loggableAction(item: ActivityItem): string | null {
  // The visit it waited for logs its own failure.
  if (Array.isArray(item.messages) && item.notVisited === true) return null;
  // Nothing done and nothing failed: what the log holds of the message stands.
  if (foundGone(item)) return null;
  if (item.category === "blocked") return "blocked";
  return LOGGABLE.has(item.action) ? item.action : null;
}
