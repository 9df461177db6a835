// What the Briefings screen and view take from the briefing records,
// composition, scheduler and body modules. Until those modules are in place
// this file holds small stand-ins of the same names; it is the one place to
// point at the real modules.
import { createElement, type ComponentType } from "react";
import { callCore } from "../../shared/core";

export interface BriefingSchedule {
  id: string;
  label: string;
  hour: number;
  minute: number;
  enabled: boolean;
  trayStatusEnabled: boolean;
  desktopNotificationsEnabled: boolean;
  createdAt: number;
  updatedAt: number;
}

export interface BriefingCheckpointCounts {
  newActions: number;
  outstandingActions: number;
  fyi: number;
  filtered: number;
  blocked: number;
}

export interface BriefingCheckpoint {
  id: string;
  scheduleId: string;
  generatedAt: number;
  periodStart: number;
  periodEnd: number;
  counts: BriefingCheckpointCounts;
  newRecordIds: string[];
  carriedOverActionIds: string[];
  schemaVersion: number;
  occurrenceKey?: string | null;
  summary?: string | null;
}

export interface BriefingRecord {
  id: string;
  ts: number;
  accountId: string;
  messageId?: string | null;
  threadId?: string | null;
  uid?: number | null;
  uidValidity?: number | null;
  from: string;
  subject: string;
  disposition: string;
  actionTaken?: string | null;
  unsubscribed?: boolean;
  category?: string | null;
  confidence?: number | null;
  matchedRuleId?: string | null;
  needsAction?: boolean | null;
  actionSummary?: string | null;
  actionType?: string | null;
  deadline?: string | null;
  importance?: string | null;
  evidence?: string | null;
  actionEvidence?: string | null;
  analysisSource?: string;
  actionStatus?: "open" | "completed" | "dismissed" | null;
  resolvedAt?: number | null;
  schemaVersion: number;
}

export interface BriefingFyiItem {
  recordId: string;
  accountId: string;
  messageId?: string | null;
  threadId?: string | null;
  from: string;
  subject: string;
  category?: string | null;
  importance?: string | null;
  evidence?: string | null;
  ts: number;
}

export interface BriefingActionItem extends BriefingFyiItem {
  actionSummary?: string | null;
  actionType?: string | null;
  deadline?: string | null;
  actionEvidence?: string | null;
}

export interface ComposedBriefing {
  scheduleId: string;
  periodStart: number;
  periodEnd: number;
  needsAttention: BriefingActionItem[];
  outstanding: BriefingActionItem[];
  fyi: BriefingFyiItem[];
  handledQuietly: { filtered: number; blocked: number; byCategory: { category: string; count: number }[] };
  counts: BriefingCheckpointCounts;
  newRecordIds: string[];
  carriedOverActionIds: string[];
  checkpointId?: string;
}

export type ClosedOutKind = "complete" | "dismiss";

/** A past run rebuilt from its checkpoint and the records as they are now. */
export interface StoredRunComposition {
  briefing: ComposedBriefing;
  closedOut: Record<string, ClosedOutKind>;
  requested: number;
  found: number;
  missing: number;
  partial: boolean;
  historicalCounts: BriefingCheckpointCounts;
}

export interface BriefingSummaryInput {
  scheduleId: string;
  items: { from: string; actionSummary: string }[];
  fyi: number;
  filtered: number;
  blocked: number;
  modelSettings: unknown;
}

export interface BriefingBodyProps {
  text: string;
  blocks: string | null;
  onOpenLink: (url: string) => void;
}

export interface BriefingDeps {
  generateBriefing: (scheduleId: string, now: number, occurrenceKey: string) => Promise<ComposedBriefing>;
  composeStoredRun: (checkpoint: BriefingCheckpoint, records: BriefingRecord[]) => StoredRunComposition;
  summarizeBriefing: (input: BriefingSummaryInput) => Promise<string | null>;
  tryAcquireGenerationLock: (scheduleId: string) => boolean;
  releaseGenerationLock: (scheduleId: string) => void;
  BriefingBody: ComponentType<BriefingBodyProps>;
}

// ---- Stand-ins until the composition and scheduler modules are merged ----

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

export function scheduleOccurrence(
  schedule: Pick<BriefingSchedule, "hour" | "minute">,
  now: number,
): { occurrenceKey: string; approxTimestampMs: number } {
  const d = new Date(now);
  const slot = new Date(d.getFullYear(), d.getMonth(), d.getDate(), schedule.hour, schedule.minute, 0, 0);
  if (d.getTime() < slot.getTime()) slot.setDate(slot.getDate() - 1);
  return { occurrenceKey: slotKey(slot, schedule), approxTimestampMs: slot.getTime() };
}

/** Today's slot key, even before the slot's time. */
export function todayOccurrenceKey(schedule: Pick<BriefingSchedule, "hour" | "minute">, now: number): string {
  return slotKey(new Date(now), schedule);
}

function slotKey(day: Date, s: Pick<BriefingSchedule, "hour" | "minute">): string {
  return `${pad(day.getFullYear(), 4)}-${pad(day.getMonth() + 1)}-${pad(day.getDate())}T${pad(s.hour)}:${pad(s.minute)}`;
}

export function pickDefaultSchedule(schedules: BriefingSchedule[], now: number): BriefingSchedule | null {
  const enabled = schedules.filter((s) => s.enabled);
  const pool = enabled.length > 0 ? enabled : schedules;
  let best: BriefingSchedule | null = null;
  let bestKey = "";
  for (const s of pool) {
    const key = scheduleOccurrence(s, now).occurrenceKey;
    if (best === null || key > bestKey) {
      best = s;
      bestKey = key;
    }
  }
  return best;
}

const LOCKS_KEY = "__tandrel_briefing_generation_locks__";
function locks(): Set<string> {
  const g = globalThis as unknown as Record<string, Set<string> | undefined>;
  return (g[LOCKS_KEY] ??= new Set<string>());
}
export function tryAcquireGenerationLock(scheduleId: string): boolean {
  if (locks().has(scheduleId)) return false;
  locks().add(scheduleId);
  return true;
}
export function releaseGenerationLock(scheduleId: string): void {
  locks().delete(scheduleId);
}

const IMPORTANCE: Record<string, number> = { high: 0, normal: 1, low: 2 };
const rank = (i: string | null | undefined) => IMPORTANCE[i ?? "normal"] ?? 1;
const byImportanceThenTs = (a: BriefingActionItem, b: BriefingActionItem) =>
  rank(a.importance) - rank(b.importance) || a.ts - b.ts;

function fyiItem(r: BriefingRecord): BriefingFyiItem {
  return {
    recordId: r.id,
    accountId: r.accountId,
    messageId: r.messageId,
    threadId: r.threadId,
    from: r.from,
    subject: r.subject,
    category: r.category,
    importance: r.importance,
    evidence: r.evidence,
    ts: r.ts,
  };
}
export function actionItem(r: BriefingRecord): BriefingActionItem {
  return {
    ...fyiItem(r),
    actionSummary: r.actionSummary,
    actionType: r.actionType,
    deadline: r.deadline,
    actionEvidence: r.actionEvidence,
  };
}

export function composeBriefing(
  scheduleId: string,
  periodStart: number,
  periodEnd: number,
  records: BriefingRecord[],
): ComposedBriefing {
  const merged = new Map<string, BriefingRecord>();
  for (const r of records) merged.set(r.id, r);
  const all = [...merged.values()];
  const period = all.filter((r) => r.ts > periodStart && r.ts <= periodEnd);
  const needsAttention = period
    .filter((r) => r.needsAction === true && r.actionStatus === "open")
    .map(actionItem)
    .sort(byImportanceThenTs);
  const outstanding = all
    .filter((r) => r.actionStatus === "open" && r.ts <= periodStart)
    .map(actionItem)
    .sort(byImportanceThenTs);
  const fyi = period
    .filter((r) => r.needsAction !== true && r.importance === "high" && r.disposition === "allowed")
    .map(fyiItem)
    .sort((a, b) => a.ts - b.ts);
  const quiet = period.filter((r) => r.disposition === "filtered" || r.disposition === "blocked");
  const perCategory = new Map<string, number>();
  for (const r of quiet) perCategory.set(r.category || "unknown", (perCategory.get(r.category || "unknown") ?? 0) + 1);
  const byCategory = [...perCategory.entries()]
    .map(([category, count]) => ({ category, count }))
    .sort((a, b) => b.count - a.count || a.category.localeCompare(b.category));
  const filtered = quiet.filter((r) => r.disposition === "filtered").length;
  const blocked = quiet.length - filtered;
  return {
    scheduleId,
    periodStart,
    periodEnd,
    needsAttention,
    outstanding,
    fyi,
    handledQuietly: { filtered, blocked, byCategory },
    counts: { newActions: needsAttention.length, outstandingActions: outstanding.length, fyi: fyi.length, filtered, blocked },
    newRecordIds: period.map((r) => r.id),
    carriedOverActionIds: outstanding.map((i) => i.recordId),
  };
}

export function composeStoredRun(checkpoint: BriefingCheckpoint, records: BriefingRecord[]): StoredRunComposition {
  const ids = [...new Set([...checkpoint.newRecordIds, ...checkpoint.carriedOverActionIds])];
  const wanted = new Set(ids);
  const fetched = records.filter((r) => wanted.has(r.id));
  const found = new Set(fetched.map((r) => r.id)).size;
  const composed = composeBriefing(checkpoint.scheduleId, checkpoint.periodStart, checkpoint.periodEnd, fetched);
  const closedOut: Record<string, ClosedOutKind> = {};
  for (const r of fetched) {
    if (r.actionStatus !== "completed" && r.actionStatus !== "dismissed") continue;
    if (typeof r.resolvedAt !== "number" || r.resolvedAt < checkpoint.generatedAt || closedOut[r.id]) continue;
    closedOut[r.id] = r.actionStatus === "completed" ? "complete" : "dismiss";
    (r.ts > checkpoint.periodStart ? composed.needsAttention : composed.outstanding).push(actionItem(r));
  }
  const { filtered, blocked } = checkpoint.counts;
  return {
    briefing: {
      ...composed,
      handledQuietly: { filtered, blocked, byCategory: [] },
      counts: { ...composed.counts, filtered, blocked },
    },
    closedOut,
    requested: ids.length,
    found,
    missing: ids.length - found,
    partial: found < ids.length,
    historicalCounts: checkpoint.counts,
  };
}

export async function generateBriefing(scheduleId: string, now: number, occurrenceKey: string): Promise<ComposedBriefing> {
  const previous = await callCore<BriefingCheckpoint | null>("latest_briefing_checkpoint", { scheduleId });
  const periodStart = previous ? previous.periodEnd : Math.max(0, now - 86_400_000);
  const [inPeriod, open] = await Promise.all([
    callCore<BriefingRecord[]>("query_briefing_records", { start: periodStart, end: now }),
    callCore<BriefingRecord[]>("list_open_briefing_actions", {}),
  ]);
  const composed = composeBriefing(scheduleId, periodStart, now, [...inPeriod, ...open]);
  const checkpoint: BriefingCheckpoint = {
    id: typeof crypto !== "undefined" && crypto.randomUUID ? crypto.randomUUID() : `checkpoint_${now}`,
    scheduleId,
    generatedAt: now,
    periodStart,
    periodEnd: now,
    counts: composed.counts,
    newRecordIds: composed.newRecordIds,
    carriedOverActionIds: composed.carriedOverActionIds,
    schemaVersion: 1,
    occurrenceKey,
  };
  await callCore("record_briefing_checkpoint", { checkpoint });
  return { ...composed, checkpointId: checkpoint.id };
}

function PlainBriefingBody({ text }: BriefingBodyProps) {
  return createElement("div", { className: "briefing-body-text" }, text);
}

export const defaultBriefingDeps: BriefingDeps = {
  generateBriefing,
  composeStoredRun,
  summarizeBriefing: async () => null,
  tryAcquireGenerationLock,
  releaseGenerationLock,
  BriefingBody: PlainBriefingBody,
};
