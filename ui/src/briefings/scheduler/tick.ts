// One scheduler tick: for every enabled schedule the current slot, and the
// newest due slot generated for every schedule that shares it, each with its
// tray status and summary before the next one starts.
import { errorText } from "../../shared/commandErrors";
import type { DiagnosticInput } from "../../diagnostics/store";
import type { ComposedBriefing } from "../composition/compose";
import type { SurfaceResult } from "../composition/surface";
import type { BriefingCheckpoint, BriefingSchedule } from "../types";
import { planScheduleRun, type SkipReason } from "./occurrence";

export const TICK_INTERVAL_MS = 60_000;
export const MAX_ATTEMPTS = 3;
export const BACKOFF_BASE_MS = 60_000;
export const GENERATION_TIMEOUT_MS = 120_000;
export const SURFACE_TIMEOUT_MS = 15_000;

export interface AttemptRecord {
  occurrenceKey: string;
  attempts: number;
  lastAttemptAt: number;
}

const ATTEMPTS_KEY = "__tandrel_briefing_scheduler_attempts__";
const LOCKS_KEY = "__tandrel_briefing_generation_locks__";

function pageGlobal<T>(key: string, make: () => T): T {
  const g = globalThis as unknown as Record<string, T | undefined>;
  let v = g[key];
  if (v === undefined) {
    v = make();
    g[key] = v;
  }
  return v;
}

export const schedulerAttempts = () => pageGlobal(ATTEMPTS_KEY, () => new Map<string, AttemptRecord>());
export const generationLocks = () => pageGlobal(LOCKS_KEY, () => new Set<string>());

export function tryAcquireGenerationLock(scheduleId: string, locks: Set<string> = generationLocks()): boolean {
  if (locks.has(scheduleId)) return false;
  locks.add(scheduleId);
  return true;
}

export function releaseGenerationLock(scheduleId: string, locks: Set<string> = generationLocks()): void {
  locks.delete(scheduleId);
}

export interface TickReport {
  ran: string[];
  skipped: { scheduleId: string; reason: SkipReason }[];
  failed: { scheduleId: string; error: string }[];
}

type Generated = ComposedBriefing & { checkpointId: string };

export interface TickDeps {
  listSchedules: () => Promise<BriefingSchedule[]>;
  latestCheckpoint: (scheduleId: string) => Promise<BriefingCheckpoint | null>;
  latestGlobalCheckpointOccurrenceKey: () => Promise<string | null>;
  generate: (scheduleId: string, now: number, occurrenceKey: string) => Promise<Generated>;
  now: () => number;
  inFlight: Set<string>;
  attempts: Map<string, AttemptRecord>;
  surface: (schedule: BriefingSchedule, briefing: Generated) => Promise<SurfaceResult>;
  summarizeBriefing: (schedule: BriefingSchedule, briefing: Generated) => Promise<unknown>;
  recordDiagnostic: (d: DiagnosticInput) => void;
  generationTimeoutMs?: number;
  surfaceTimeoutMs?: number;
}

function withTimeout<T>(work: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    work.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

function attemptAllowed(record: AttemptRecord | undefined, key: string, now: number): boolean {
  if (!record || record.occurrenceKey !== key) return true;
  if (record.attempts >= MAX_ATTEMPTS) return false;
  return now - record.lastAttemptAt >= BACKOFF_BASE_MS * 2 ** (record.attempts - 1);
}

export async function runBriefingSchedulerTick(deps: TickDeps): Promise<TickReport> {
  const now = deps.now();
  const report: TickReport = { ran: [], skipped: [], failed: [] };
  const diag = (status: DiagnosticInput["status"], title: string, detail: string) =>
    deps.recordDiagnostic({ kind: "briefing", status, title, detail });
  const generationTimeout = deps.generationTimeoutMs ?? GENERATION_TIMEOUT_MS;
  const surfaceTimeout = deps.surfaceTimeoutMs ?? SURFACE_TIMEOUT_MS;

  let schedules: BriefingSchedule[];
  try {
    schedules = await deps.listSchedules();
  } catch (e) {
    diag("error", "Couldn't check briefing schedules", errorText(e));
    return report;
  }

  const runs: { schedule: BriefingSchedule; key: string }[] = [];
  for (const s of schedules) {
    if (!s.enabled) {
      report.skipped.push({ scheduleId: s.id, reason: "paused" });
      continue;
    }
    let latest: BriefingCheckpoint | null;
    try {
      latest = await deps.latestCheckpoint(s.id);
    } catch (e) {
      report.skipped.push({ scheduleId: s.id, reason: "checkpoint-lookup-failed" });
      diag("error", "Couldn't check the last briefing for a schedule", `${s.label}: ${errorText(e)}`);
      continue;
    }
    const plan = planScheduleRun(s, now, latest);
    if (plan.run) runs.push({ schedule: s, key: plan.occurrenceKey });
    else report.skipped.push({ scheduleId: s.id, reason: plan.reason });
  }

  let newest: string | null = null;
  try {
    newest = await deps.latestGlobalCheckpointOccurrenceKey();
  } catch (e) {
    diag("error", "Couldn't check for a more recently generated briefing", errorText(e));
  }

  runs.sort((a, b) => (a.key === b.key ? a.schedule.id.localeCompare(b.schedule.id) : a.key > b.key ? -1 : 1));
  const groups: (typeof runs)[] = [];
  for (const r of runs) {
    const last = groups[groups.length - 1];
    if (last && last[0].key === r.key) last.push(r);
    else groups.push([r]);
  }

  for (const group of groups) {
    let generated = false;
    for (const { schedule, key } of group) {
      const id = schedule.id;
      if (newest !== null && newest > key) {
        report.skipped.push({ scheduleId: id, reason: "superseded" });
        continue;
      }
      const record = deps.attempts.get(id);
      if (!attemptAllowed(record, key, now)) {
        report.skipped.push({ scheduleId: id, reason: "attempt-limited" });
        continue;
      }
      if (!tryAcquireGenerationLock(id, deps.inFlight)) {
        report.skipped.push({ scheduleId: id, reason: "in-flight" });
        continue;
      }
      try {
        let briefing: Generated;
        try {
          briefing = await withTimeout(deps.generate(id, now, key), generationTimeout, `generateBriefing timed out after ${generationTimeout}ms`);
        } catch (e) {
          const attempts = record && record.occurrenceKey === key ? record.attempts + 1 : 1;
          deps.attempts.set(id, { occurrenceKey: key, attempts, lastAttemptAt: now });
          const error = errorText(e);
          report.failed.push({ scheduleId: id, error });
          diag("error", "Scheduled briefing generation failed", `occurrence ${key} (attempt ${attempts}/${MAX_ATTEMPTS}): ${error}`);
          continue;
        }
        report.ran.push(id);
        deps.attempts.delete(id);
        generated = true;
        diag("success", "Generated a scheduled briefing", `occurrence ${key}`);
        try {
          const surfaced = await withTimeout(deps.surface(schedule, briefing), surfaceTimeout, `surfacing timed out after ${surfaceTimeout}ms`);
          if (surfaced?.trayError) diag("error", "Couldn't update the tray with this briefing", `${schedule.label}: ${surfaced.trayError}`);
        } catch (e) {
          diag("error", "Couldn't surface this briefing", `${schedule.label}: ${errorText(e)}`);
        }
        try {
          await deps.summarizeBriefing(schedule, briefing);
        } catch (e) {
          diag("error", "Couldn't generate a summary for this briefing", `${schedule.label}: ${errorText(e)}`);
        }
      } finally {
        releaseGenerationLock(id, deps.inFlight);
      }
    }
    if (generated && (newest === null || newest < group[0].key)) newest = group[0].key;
  }
  return report;
}
