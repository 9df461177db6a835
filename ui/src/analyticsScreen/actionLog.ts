// The interface's client of the core's local action log: recording one
// event (a learning-mode preview is marked, so it never counts as an action
// done), the range query, the lifetime summary and the account aliases; and
// the helpers the Analytics screen shows them with.
import { callCore } from "../shared/core";
import type { Account, AccountAliases } from "../shared/types";

export interface AnalyticsEvent {
  id: string;
  ts: number;
  accountId: string;
  action: string;
  matchedRuleId?: string | null;
  category?: string | null;
  confidence?: number | null;
  activityItemId?: string | null;
  // Learning mode: decided, not carried out.
  previewed?: boolean;
}

export type Bucket = "hour" | "day" | "week";

export interface BucketEntry {
  ts: number;
  counts: Record<string, number>;
  timeSavedSec: number;
}

export interface QueryResult {
  // Emails: an unsubscribe of a whole subscription counts under its action
  // (and its time saved), beside its messages, never as an email of its own.
  totalCount: number;
  totalSec: number;
  bucket: Bucket;
  series: BucketEntry[];
  // `emails`: of `count`, the events of one message each.
  perAction: { action: string; count: number; totalSec: number; emails?: number }[];
  perAccount: { accountId: string; count: number; totalSec: number }[];
  earliestTs?: number;
}

export interface LifetimeSummary {
  totalCount: number;
  totalSec: number;
  memberSinceMs?: number;
}

export interface AnalyticsQuery {
  start: number;
  end: number;
  accountIds?: string[];
  actions?: string[];
}

export const DISPLAY_ACTIONS = [
  { action: "archived", label: "Archive", color: "#F97316" },
  { action: "trashed", label: "Trash", color: "#DC2626" },
  { action: "moved", label: "Move", color: "#14B8A6" },
  { action: "quarantined", label: "Quarantine", color: "#8B5CF6" },
  { action: "labeled", label: "Label", color: "#0EA5E9" },
  { action: "unsubscribed", label: "Unsubscribe", color: "#06B6D4" },
  { action: "allowed", label: "Allowed", color: "#10B981" },
  { action: "blocked", label: "Blocked", color: "#737373" },
  { action: "error", label: "Error", color: "#EF4444" },
] as const;

export type DisplayAction = (typeof DISPLAY_ACTIONS)[number]["action"];
export const DISPLAY_ACTION_WORDS: readonly string[] = DISPLAY_ACTIONS.map((a) => a.action);

// The mark-read action is logged and shown in tables, never drawn.
const MARK_READ = { action: "label", label: "Label", color: "#3B82F6" };

export function actionLabel(action: string): string {
  if (action === MARK_READ.action) return MARK_READ.label;
  return DISPLAY_ACTIONS.find((a) => a.action === action)?.label ?? action;
}

export function actionColor(action: string): string {
  if (action === MARK_READ.action) return MARK_READ.color;
  return DISPLAY_ACTIONS.find((a) => a.action === action)?.color ?? "#888";
}

export async function recordAnalyticsEvent(event: AnalyticsEvent): Promise<void> {
  try {
    await callCore("record_analytics_event", {
      id: event.id,
      ts: event.ts,
      accountId: event.accountId,
      action: event.action,
      matchedRuleId: event.matchedRuleId ?? null,
      category: event.category ?? null,
      confidence: event.confidence ?? null,
      activityItemId: event.activityItemId ?? null,
      previewed: event.previewed === true,
    });
  } catch (e) {
    console.error("record_analytics_event failed:", e);
  }
}

// Minutes east of UTC in force `from` an instant on (ms); the first entry
// also holds before it.
export interface UtcOffset {
  from: number;
  minutes: number;
}

const DAY_MS = 86_400_000;
const localOffset = (t: number) => Math.round(-new Date(t).getTimezoneOffset());

// The page's zone over [start, end] and two days either side, for the core
// to cut buckets at local midnight (daylight-saving days last 23 or 25
// hours): one entry, then one at each instant the clocks changed, found to
// the millisecond.
export function zoneOffsets(start: number, end: number, offsetAt: (t: number) => number = localOffset): UtcOffset[] {
  const from = Math.floor(start) - 2 * DAY_MS;
  const to = Math.floor(end) + 2 * DAY_MS;
  const out: UtcOffset[] = [{ from, minutes: offsetAt(from) }];
  let t = from;
  while (t < to) {
    const next = Math.min(t + DAY_MS, to);
    const current = out[out.length - 1].minutes;
    if (offsetAt(next) === current) {
      t = next;
      continue;
    }
    let lo = t;
    let hi = next;
    while (hi - lo > 1) {
      const mid = Math.floor((lo + hi) / 2);
      if (offsetAt(mid) === current) lo = mid;
      else hi = mid;
    }
    out.push({ from: hi, minutes: offsetAt(hi) });
    t = hi;
  }
  return out;
}

export function queryAnalytics({ start, end, accountIds, actions }: AnalyticsQuery): Promise<QueryResult> {
  return callCore<QueryResult>("query_analytics", {
    start,
    end,
    accountIds,
    actions,
    utcOffsets: zoneOffsets(start, end),
  });
}

export function lifetimeAnalyticsSummary(): Promise<LifetimeSummary> {
  return callCore<LifetimeSummary>("lifetime_analytics_summary");
}

export function listAccountAliases(): Promise<AccountAliases> {
  return callCore<AccountAliases>("list_account_aliases");
}

// The id-to-address map (a current account wins over an alias) and its reverse.
export function accountMaps(accounts: Account[], aliases: AccountAliases) {
  const idToEmail = new Map<string, string>(Object.entries(aliases));
  for (const a of accounts) idToEmail.set(a.id, a.email);
  const emailToIds = new Map<string, string[]>();
  for (const [id, email] of idToEmail) emailToIds.set(email, [...(emailToIds.get(email) ?? []), id]);
  return { idToEmail, emailToIds };
}

const LOGGED_ACTIONS = new Set([
  "archived",
  "trashed",
  "moved",
  "quarantined",
  "labeled",
  "label",
  "unsubscribed",
  "allowed",
  "error",
]);

export function analyticsActionOf(item: { action: string; category?: string }): string | undefined {
  if (item.category === "blocked") return "blocked";
  return LOGGED_ACTIONS.has(item.action) ? item.action : undefined;
}

export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return "0m";
  const s = Math.floor(seconds);
  const d = Math.floor(s / 86_400);
  const h = Math.floor((s % 86_400) / 3_600);
  const m = Math.floor((s % 3_600) / 60);
  if (d > 0) return h > 0 ? `${d}d ${h}h` : `${d}d`;
  if (h > 0) return m > 0 ? `${h}h ${m}m` : `${h}h`;
  if (m > 0) return `${m}m`;
  return `${s}s`;
}

export type RangeId = "today" | "7d" | "30d" | "90d" | "this_month" | "all_time" | "custom";

export const RANGES: readonly { id: RangeId; label: string }[] = [
  { id: "today", label: "Today" },
  { id: "7d", label: "Last 7 days" },
  { id: "30d", label: "Last 30 days" },
  { id: "90d", label: "Last 90 days" },
  { id: "this_month", label: "This month" },
  { id: "all_time", label: "All time" },
  { id: "custom", label: "Custom range" },
];

// A local calendar date as "YYYY-MM-DD".
export function localDateText(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function parseLocalDate(text: string): Date | undefined {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return undefined;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(d.getTime()) ? undefined : d;
}

const startOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
const endOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate(), 23, 59, 59, 999).getTime();
const daysAgo = (now: Date, n: number) => new Date(now.getFullYear(), now.getMonth(), now.getDate() - n);

export function analyticsRangeBounds(
  rangeId: RangeId,
  from: string,
  to: string,
  now: Date = new Date(),
): { start: number; end: number } {
  const end = endOfDay(now);
  switch (rangeId) {
    case "today":
      return { start: startOfDay(now), end };
    case "7d":
      return { start: startOfDay(daysAgo(now, 6)), end };
    case "30d":
      return { start: startOfDay(daysAgo(now, 29)), end };
    case "90d":
      return { start: startOfDay(daysAgo(now, 89)), end };
    case "this_month":
      return { start: new Date(now.getFullYear(), now.getMonth(), 1).getTime(), end };
    case "all_time":
      return { start: 0, end };
    case "custom":
      return {
        start: startOfDay(parseLocalDate(from) ?? now),
        end: endOfDay(parseLocalDate(to) ?? now),
      };
  }
}
