// Every briefing operation the screen and the view perform: the core's
// commands, or in demonstration mode the sample data held in memory.
import { callCore } from "../../shared/core";
import type { BriefingCheckpoint, BriefingDeps, BriefingRecord, BriefingSchedule, ComposedBriefing } from "../view/types";

export interface NewSchedule {
  id: string;
  label: string;
  hour: number;
  minute: number;
  enabled: boolean;
  trayStatusEnabled: boolean;
  desktopNotificationsEnabled: boolean;
}

export type ScheduleChange = { id: string } & Partial<Omit<NewSchedule, "id">>;

export interface BriefingBody {
  id: string;
  ts: number;
  text: string;
  blocks: string | null;
}

export interface BriefingBackend {
  demo: boolean;
  listSchedules(): Promise<BriefingSchedule[]>;
  createSchedule(s: NewSchedule): Promise<BriefingSchedule>;
  updateSchedule(change: ScheduleChange): Promise<BriefingSchedule>;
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
  generate(scheduleId: string, now: number, occurrenceKey: string): Promise<ComposedBriefing>;
}

const list = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

// The three action commands answer true or false; a failure counts as false.
async function actionCall(name: string, args: Record<string, unknown>): Promise<boolean> {
  try {
    return (await callCore<boolean>(name, args)) === true;
  } catch (e) {
    console.error(`${name} failed:`, e);
    return false;
  }
}

export function coreBackend(deps: Pick<BriefingDeps, "generateBriefing">): BriefingBackend {
  return {
    demo: false,
    listSchedules: async () => list<BriefingSchedule>(await callCore("list_briefing_schedules")),
    createSchedule: (s) => callCore<BriefingSchedule>("create_briefing_schedule", { ...s }),
    updateSchedule: (change) => callCore<BriefingSchedule>("update_briefing_schedule", { ...change }),
    deleteSchedule: async (id) => (await callCore<boolean>("delete_briefing_schedule", { id })) === true,
    clearTrayStatus: async (scheduleId) => {
      await callCore("clear_tray_briefing_status", { scheduleId });
    },
    latestCheckpoint: async (scheduleId) =>
      (await callCore<BriefingCheckpoint | null>("latest_briefing_checkpoint", { scheduleId })) ?? null,
    earliestCheckpointMs: async () => {
      const v = await callCore<number | null>("earliest_briefing_checkpoint_ms");
      return typeof v === "number" ? v : null;
    },
    runDays: async (startMs, endMs, tzOffsetMinutes) =>
      list<string>(await callCore("briefing_run_days", { startMs, endMs, tzOffsetMinutes })),
    checkpointsOnDay: async (day, tzOffsetMinutes) =>
      list<BriefingCheckpoint>(await callCore("briefing_checkpoints_on_day", { day, tzOffsetMinutes })),
    recordsByIds: async (ids) => list<BriefingRecord>(await callCore("get_briefing_records_by_ids", { ids })),
    queryRecords: async (start, end) => list<BriefingRecord>(await callCore("query_briefing_records", { start, end })),
    listOpenActions: async () => list<BriefingRecord>(await callCore("list_open_briefing_actions", {})),
    resolveAction: (id, resolvedAt) => actionCall("resolve_briefing_action", { id, resolvedAt }),
    dismissAction: (id, dismissedAt) => actionCall("dismiss_briefing_action", { id, dismissedAt }),
    reopenAction: (id) => actionCall("reopen_briefing_action", { id }),
    getBody: async (id) => (await callCore<BriefingBody | null>("get_briefing_body", { id })) ?? null,
    setCheckpointSummary: async (id, summary) =>
      (await callCore<boolean>("set_briefing_checkpoint_summary", { id, summary })) === true,
    generate: (scheduleId, now, occurrenceKey) => deps.generateBriefing(scheduleId, now, occurrenceKey),
  };
}
