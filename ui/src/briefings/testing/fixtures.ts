// Small builders of schedules, records and checkpoints for the briefing tests.
import type { BriefingCheckpoint, BriefingRecord, BriefingSchedule } from "../view/types";
import { todayOccurrenceKey } from "../view/types";

export const HOUR = 3_600_000;
export const DAY = 24 * HOUR;

export const schedule = (fields: Partial<BriefingSchedule> = {}): BriefingSchedule => ({
  id: "s-morning",
  label: "Morning",
  hour: 7,
  minute: 30,
  enabled: true,
  trayStatusEnabled: false,
  desktopNotificationsEnabled: false,
  createdAt: 0,
  updatedAt: 0,
  ...fields,
});

export const record = (id: string, fields: Partial<BriefingRecord> = {}): BriefingRecord => ({
  id,
  ts: Date.now() - HOUR,
  accountId: "acct-1",
  messageId: `<${id}@mail.example>`,
  from: `Sender ${id} <${id}@example.com>`,
  subject: `Subject ${id}`,
  disposition: "allowed",
  analysisSource: "deterministic",
  schemaVersion: 2,
  ...fields,
});

export const action = (id: string, fields: Partial<BriefingRecord> = {}) =>
  record(id, { needsAction: true, actionStatus: "open", actionSummary: `Do ${id}`, importance: "normal", ...fields });

export function checkpoint(fields: Partial<BriefingCheckpoint> & { schedule?: BriefingSchedule } = {}): BriefingCheckpoint {
  const { schedule: s = schedule(), ...rest } = fields;
  const now = Date.now();
  return {
    id: "cp-1",
    scheduleId: s.id,
    generatedAt: now - 60_000,
    periodStart: now - DAY,
    periodEnd: now - 60_000,
    counts: { newActions: 0, outstandingActions: 0, fyi: 0, filtered: 0, blocked: 0 },
    newRecordIds: [],
    carriedOverActionIds: [],
    schemaVersion: 1,
    occurrenceKey: todayOccurrenceKey(s, now),
    ...rest,
  };
}

export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
