// Every briefing operation the screen and the view perform: the core's
// commands, or in demonstration mode the sample data held in memory.
import {
  briefingCheckpointsOnDay,
  briefingRunDays,
  clearTrayBriefingStatus,
  createBriefingSchedule,
  deleteBriefingSchedule,
  dismissBriefingAction,
  earliestBriefingCheckpointMs,
  getBriefingBody,
  getBriefingRecordsByIds,
  latestBriefingCheckpoint,
  listBriefingSchedules,
  listOpenBriefingActions,
  queryBriefingRecords,
  reopenBriefingAction,
  resolveBriefingAction,
  setBriefingCheckpointSummary,
  updateBriefingSchedule,
  type BriefingScheduleChange,
  type NewBriefingSchedule,
} from "../commands";
import {
  generateBriefing,
  type BriefingBody,
  type BriefingCheckpoint,
  type BriefingRecord,
  type BriefingSchedule,
  type ComposedBriefing,
} from "../view/types";

export type Generated = ComposedBriefing & { checkpointId: string };

export interface BriefingBackend {
  demo: boolean;
  listSchedules(): Promise<BriefingSchedule[]>;
  createSchedule(s: NewBriefingSchedule): Promise<BriefingSchedule>;
  updateSchedule(change: BriefingScheduleChange): Promise<BriefingSchedule>;
  deleteSchedule(id: string): Promise<boolean>;
  clearTrayStatus(scheduleId: string): Promise<void>;
  latestCheckpoint(scheduleId: string): Promise<BriefingCheckpoint | null>;
  earliestCheckpointMs(): Promise<number | null>;
  runDays(startMs: number, endMs: number, tzOffsetMinutes: number): Promise<string[]>;
  checkpointsOnDay(day: string, tzOffsetMinutes: number): Promise<BriefingCheckpoint[]>;
  recordsByIds(ids: string[]): Promise<BriefingRecord[]>;
  queryRecords(start: number, end: number): Promise<BriefingRecord[]>;
  listOpenActions(): Promise<BriefingRecord[]>;
  resolveAction(id: string, resolvedAt: number): Promise<boolean>;
  dismissAction(id: string, dismissedAt: number): Promise<boolean>;
  reopenAction(id: string): Promise<boolean>;
  getBody(id: string): Promise<BriefingBody | null>;
  setCheckpointSummary(id: string, summary: string): Promise<boolean>;
  generate(scheduleId: string, now: number, occurrenceKey: string): Promise<Generated>;
}

const list = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export const coreBackend: BriefingBackend = {
  demo: false,
  listSchedules: async () => list<BriefingSchedule>(await listBriefingSchedules()),
  createSchedule: createBriefingSchedule,
  updateSchedule: updateBriefingSchedule,
  deleteSchedule: deleteBriefingSchedule,
  clearTrayStatus: async (scheduleId) => {
    await clearTrayBriefingStatus(scheduleId);
  },
  latestCheckpoint: async (scheduleId) => (await latestBriefingCheckpoint(scheduleId)) ?? null,
  earliestCheckpointMs: async () => {
    const v = await earliestBriefingCheckpointMs();
    return typeof v === "number" ? v : null;
  },
  runDays: async (startMs, endMs, tzOffsetMinutes) => list<string>(await briefingRunDays(startMs, endMs, tzOffsetMinutes)),
  checkpointsOnDay: async (day, tzOffsetMinutes) => list<BriefingCheckpoint>(await briefingCheckpointsOnDay(day, tzOffsetMinutes)),
  recordsByIds: async (ids) => list<BriefingRecord>(await getBriefingRecordsByIds(ids)),
  queryRecords: async (start, end) => list<BriefingRecord>(await queryBriefingRecords({ start, end })),
  listOpenActions: async () => list<BriefingRecord>(await listOpenBriefingActions()),
  resolveAction: resolveBriefingAction,
  dismissAction: dismissBriefingAction,
  reopenAction: reopenBriefingAction,
  getBody: async (id) => (await getBriefingBody(id)) ?? null,
  setCheckpointSummary: async (id, summary) => (await setBriefingCheckpointSummary(id, summary)) === true,
  generate: (scheduleId, now, occurrenceKey) => generateBriefing(scheduleId, now, occurrenceKey),
};
