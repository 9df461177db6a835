// A briefing composed from stored records: what needs the user, what is
// still waiting from before, what is worth knowing and what was handled
// quietly; and its generation, which fixes the period in a checkpoint.
import {
  accountsNow,
  latestBriefingCheckpoint,
  listOpenBriefingActions,
  queryBriefingRecords,
  recordBriefingCheckpoint,
} from "../commands";
import type { BriefingAccounts, BriefingCheckpoint, BriefingCheckpointCounts, BriefingRecord } from "../types";
import { getProviderError } from "../../triage/modelClient/providerErrors";

export const FIRST_PERIOD_MS = 86_400_000;

/** A worth-knowing item: the record's own fields under its id. */
export interface BriefingFyiItem
  extends Pick<BriefingRecord, "accountId" | "messageId" | "threadId" | "from" | "subject" | "category" | "importance" | "evidence" | "ts"> {
  recordId: string;
}

export interface BriefingActionItem
  extends BriefingFyiItem,
    Pick<BriefingRecord, "actionSummary" | "actionType" | "deadline" | "actionEvidence"> {}

export interface BriefingHandledQuietly {
  filtered: number;
  blocked: number;
  byCategory: { category: string; count: number }[];
}

export interface ComposedBriefing {
  scheduleId: string;
  periodStart: number;
  periodEnd: number;
  needsAttention: BriefingActionItem[];
  outstanding: BriefingActionItem[];
  fyi: BriefingFyiItem[];
  handledQuietly: BriefingHandledQuietly;
  counts: BriefingCheckpointCounts;
  newRecordIds: string[];
  carriedOverActionIds: string[];
  checkpointId?: string;
  // Which accounts it covered when it was made; unknown for older briefings.
  accounts?: BriefingAccounts;
  // Made while the model could not read mail: what kept it from doing so.
  modelProblem?: string;
}

// A learning-mode account gets no briefing records, a turned-off one is not
// checked at all: a briefing covers only the other accounts.
export function briefingAccountsOf(accounts: readonly { email: string; mode?: string; enabled?: boolean }[]): BriefingAccounts {
  const out: BriefingAccounts = { briefedAccounts: [], learningAccounts: [], offAccounts: [] };
  for (const a of accounts) {
    if (a.enabled === false) out.offAccounts.push(a.email);
    else if (a.mode === "learning") out.learningAccounts.push(a.email);
    else out.briefedAccounts.push(a.email);
  }
  return out;
}

function storedAccounts(c: BriefingCheckpoint): BriefingAccounts | undefined {
  const { briefedAccounts, learningAccounts, offAccounts } = c;
  if (!Array.isArray(briefedAccounts) || !Array.isArray(learningAccounts) || !Array.isArray(offAccounts)) return undefined;
  return { briefedAccounts, learningAccounts, offAccounts };
}

export type ClosedOutMark = "complete" | "dismiss";

export interface StoredBriefing extends ComposedBriefing {
  checkpointId: string;
  closedOutActions: Record<string, ClosedOutMark>;
  recordAccounting: { requestedCount: number; foundCount: number; missingCount: number; isPartial: boolean };
  /** What the briefing reported when it was generated. */
  historicalCounts: BriefingCheckpointCounts;
}

const IMPORTANCE_WEIGHT: Record<string, number> = { high: 0, normal: 1, low: 2 };
export const importanceWeight = (importance: string | undefined) =>
  importance !== undefined && importance in IMPORTANCE_WEIGHT ? IMPORTANCE_WEIGHT[importance] : 1;

function put<T extends object, K extends keyof T>(target: T, key: K, value: T[K] | undefined): void {
  if (value !== undefined && value !== null) target[key] = value;
}

function fyiItemOf(r: BriefingRecord): BriefingFyiItem {
  const item: BriefingFyiItem = { recordId: r.id, accountId: r.accountId, from: r.from, subject: r.subject, ts: r.ts };
  put(item, "messageId", r.messageId);
  put(item, "threadId", r.threadId);
  put(item, "category", r.category);
  put(item, "importance", r.importance);
  put(item, "evidence", r.evidence);
  return item;
}

export function actionItemOf(r: BriefingRecord): BriefingActionItem {
  const item: BriefingActionItem = fyiItemOf(r);
  put(item, "actionSummary", r.actionSummary);
  put(item, "actionType", r.actionType);
  put(item, "deadline", r.deadline);
  put(item, "actionEvidence", r.actionEvidence);
  return item;
}

const byImportanceThenAge = (a: BriefingActionItem, b: BriefingActionItem) =>
  importanceWeight(a.importance) - importanceWeight(b.importance) || a.ts - b.ts;

/** Later copies of a record replace earlier ones and keep their place. */
export function mergeRecordsById(records: BriefingRecord[]): BriefingRecord[] {
  const byId = new Map<string, BriefingRecord>();
  for (const r of records) byId.set(r.id, r);
  return [...byId.values()];
}

export function composeBriefing(input: {
  scheduleId: string;
  periodStart: number;
  periodEnd: number;
  records: BriefingRecord[];
}): ComposedBriefing {
  const { scheduleId, periodStart, periodEnd } = input;
  const merged = mergeRecordsById(input.records);
  const inPeriod = merged.filter((r) => r.ts > periodStart && r.ts <= periodEnd);
  const needsAttention = inPeriod
    .filter((r) => r.needsAction === true && r.actionStatus === "open")
    .map(actionItemOf)
    .sort(byImportanceThenAge);
  const outstanding = merged
    .filter((r) => r.actionStatus === "open" && r.ts <= periodStart)
    .map(actionItemOf)
    .sort(byImportanceThenAge);
  const fyi = inPeriod
    .filter((r) => r.needsAction !== true && r.importance === "high" && r.disposition === "allowed")
    .map(fyiItemOf)
    .sort((a, b) => a.ts - b.ts);
  const quiet = inPeriod.filter((r) => r.disposition === "filtered" || r.disposition === "blocked");
  const perCategory = new Map<string, number>();
  for (const r of quiet) perCategory.set(r.category || "unknown", (perCategory.get(r.category || "unknown") ?? 0) + 1);
  const byCategory = [...perCategory]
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
    newRecordIds: inPeriod.map((r) => r.id),
    carriedOverActionIds: outstanding.map((i) => i.recordId),
  };
}

/** The ids a stored run showed, each once. */
export function storedBriefingRecordIds(checkpoint: Pick<BriefingCheckpoint, "newRecordIds" | "carriedOverActionIds">): string[] {
  return [...new Set([...(checkpoint.newRecordIds ?? []), ...(checkpoint.carriedOverActionIds ?? [])])];
}

/** A past briefing rebuilt from its checkpoint and the records as they are now. */
export function composeStoredBriefing(checkpoint: BriefingCheckpoint, fetched: BriefingRecord[]): StoredBriefing {
  const ids = storedBriefingRecordIds(checkpoint);
  const wanted = new Set(ids);
  const records = mergeRecordsById(fetched.filter((r) => wanted.has(r.id)));
  const found = new Set(records.map((r) => r.id));
  const base = composeBriefing({
    scheduleId: checkpoint.scheduleId,
    periodStart: checkpoint.periodStart,
    periodEnd: checkpoint.periodEnd,
    records,
  });
  const closedOutActions: Record<string, ClosedOutMark> = {};
  const needsAttention = base.needsAttention.slice();
  const outstanding = base.outstanding.slice();
  for (const r of records) {
    const closed = r.actionStatus === "completed" || r.actionStatus === "dismissed";
    if (!closed || typeof r.resolvedAt !== "number" || r.resolvedAt < checkpoint.generatedAt) continue;
    closedOutActions[r.id] = r.actionStatus === "completed" ? "complete" : "dismiss";
    (r.ts > checkpoint.periodStart ? needsAttention : outstanding).push(actionItemOf(r));
  }
  const counts = checkpoint.counts;
  const accounts = storedAccounts(checkpoint);
  return {
    ...base,
    needsAttention,
    outstanding,
    handledQuietly: { filtered: counts.filtered, blocked: counts.blocked, byCategory: [] },
    counts: { ...base.counts, filtered: counts.filtered, blocked: counts.blocked },
    checkpointId: checkpoint.id,
    closedOutActions,
    recordAccounting: {
      requestedCount: ids.length,
      foundCount: found.size,
      missingCount: ids.length - found.size,
      isPartial: found.size < ids.length,
    },
    historicalCounts: { ...counts },
    ...(accounts ? { accounts } : {}),
    ...(typeof checkpoint.modelProblem === "string" ? { modelProblem: checkpoint.modelProblem } : {}),
  };
}

/** Composes and stores one briefing of a schedule; rejects when a command fails. */
export async function generateBriefing(
  scheduleId: string,
  now: number = Date.now(),
  occurrenceKey?: string,
): Promise<ComposedBriefing & { checkpointId: string }> {
  const previous = await latestBriefingCheckpoint(scheduleId);
  const periodStart = previous ? previous.periodEnd : Math.max(0, now - FIRST_PERIOD_MS);
  const periodEnd = now;
  const [records, open, accounts] = await Promise.all([
    queryBriefingRecords({ start: periodStart, end: periodEnd }),
    listOpenBriefingActions(),
    // Without them the briefing is still made; it just cannot say later
    // which accounts it covered.
    accountsNow().then(
      (list) => (Array.isArray(list) ? briefingAccountsOf(list) : undefined),
      (e) => {
        console.warn("Could not read the accounts a briefing covers:", e);
        return undefined;
      },
    ),
  ]);
  const composed = composeBriefing({ scheduleId, periodStart, periodEnd, records: [...open, ...records] });
  const checkpointId = `${scheduleId}:${periodEnd}:${now}`;
  const checkpoint: BriefingCheckpoint = {
    id: checkpointId,
    scheduleId,
    generatedAt: now,
    periodStart,
    periodEnd,
    counts: composed.counts,
    newRecordIds: composed.newRecordIds,
    carriedOverActionIds: composed.carriedOverActionIds,
    schemaVersion: 1,
  };
  if (occurrenceKey !== undefined) checkpoint.occurrenceKey = occurrenceKey;
  if (accounts) Object.assign(checkpoint, accounts);
  // Mail that came while the model could not read it is undecided or
  // unread for what it asks: the briefing says so instead of calling the
  // period quiet.
  const modelProblem = getProviderError()?.kind;
  if (modelProblem) checkpoint.modelProblem = modelProblem;
  await recordBriefingCheckpoint(checkpoint);
  return { ...composed, checkpointId, ...(accounts ? { accounts } : {}), ...(modelProblem ? { modelProblem } : {}) };
}
