// Which daily slot of a schedule is current, in the computer's local time,
// and whether it is due.
import type { BriefingCheckpoint, BriefingSchedule } from "../types";

export const STALE_AFTER_MS = 86_400_000;

export type SkipReason =
  | "paused"
  | "checkpoint-lookup-failed"
  | "before-creation"
  | "already-ran"
  | "stale"
  | "superseded"
  | "attempt-limited"
  | "in-flight";

export interface ScheduleOccurrence {
  occurrenceKey: string;
  approxTimestampMs: number;
}

export type SchedulePlan = { run: true; scheduleId: string; occurrenceKey: string } | { run: false; scheduleId: string; reason: SkipReason };

const two = (n: number) => String(n).padStart(2, "0");
/** The local date of `d` as YYYY-MM-DD. */
export const dayKey = (d: Date) => `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;

function slotOn(day: Date, s: Pick<BriefingSchedule, "hour" | "minute">): ScheduleOccurrence {
  const at = new Date(day.getFullYear(), day.getMonth(), day.getDate(), s.hour, s.minute, 0, 0);
  // Years below 100 would otherwise be read as 19xx.
  at.setFullYear(day.getFullYear());
  return { occurrenceKey: `${dayKey(day)}T${two(s.hour)}:${two(s.minute)}`, approxTimestampMs: at.getTime() };
}

export function scheduleOccurrence(s: Pick<BriefingSchedule, "hour" | "minute">, now: number): ScheduleOccurrence {
  const d = new Date(now);
  const t = d.getHours() * 3600 + d.getMinutes() * 60 + d.getSeconds();
  if (t >= s.hour * 3600 + s.minute * 60) return slotOn(d, s);
  const yesterday = new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1, 12, 0, 0, 0);
  yesterday.setFullYear(d.getFullYear(), d.getMonth(), d.getDate() - 1);
  return slotOn(yesterday, s);
}

export const todayOccurrenceKey = (s: Pick<BriefingSchedule, "hour" | "minute">, now: number) => slotOn(new Date(now), s).occurrenceKey;

export function planScheduleRun(
  s: BriefingSchedule,
  now: number,
  latest: Pick<BriefingCheckpoint, "occurrenceKey"> | null | undefined,
): SchedulePlan {
  if (!s.enabled) return { run: false, scheduleId: s.id, reason: "paused" };
  const occ = scheduleOccurrence(s, now);
  if (occ.approxTimestampMs < s.createdAt) return { run: false, scheduleId: s.id, reason: "before-creation" };
  if (latest?.occurrenceKey === occ.occurrenceKey) return { run: false, scheduleId: s.id, reason: "already-ran" };
  if (now - occ.approxTimestampMs >= STALE_AFTER_MS) return { run: false, scheduleId: s.id, reason: "stale" };
  return { run: true, scheduleId: s.id, occurrenceKey: occ.occurrenceKey };
}

/** The enabled schedule (any, when none is enabled) whose current slot is latest; the first on ties. */
export function pickDefaultSchedule<T extends BriefingSchedule>(schedules: T[], now: number): T | null {
  const enabled = schedules.filter((s) => s.enabled);
  const pool = enabled.length > 0 ? enabled : schedules;
  let best: T | null = null;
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
