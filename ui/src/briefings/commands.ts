// One wrapper per briefing command, shared by the pipeline's entry points,
// the composition and the Briefings screen.
import { callCore } from "../shared/core";
import type { Account } from "../shared/types";
import type {
  BriefingBody,
  BriefingCheckpoint,
  BriefingExtractionFields,
  BriefingOutcome,
  BriefingRecord,
  BriefingSchedule,
} from "./types";

export const recordBriefingRecordCommand = (record: BriefingRecord) => callCore<null>("record_briefing_record", { record });

export interface BriefingRecordQuery {
  start: number;
  end: number;
  accountIds?: string[];
  dispositions?: string[];
  needsActionOnly?: boolean;
}

export function queryBriefingRecords(q: BriefingRecordQuery): Promise<BriefingRecord[]> {
  const args: Record<string, unknown> = { start: q.start, end: q.end };
  if (q.accountIds !== undefined) args.accountIds = q.accountIds;
  if (q.dispositions !== undefined) args.dispositions = q.dispositions;
  if (q.needsActionOnly !== undefined) args.needsActionOnly = q.needsActionOnly;
  return callCore<BriefingRecord[]>("query_briefing_records", args);
}

export const listOpenBriefingActions = (accountIds?: string[]) =>
  callCore<BriefingRecord[]>("list_open_briefing_actions", accountIds === undefined ? {} : { accountIds });

export async function getBriefingRecordsByIds(ids: string[]): Promise<BriefingRecord[]> {
  if (ids.length === 0) return [];
  return callCore<BriefingRecord[]>("get_briefing_records_by_ids", { ids });
}

// The status commands answer false on failure and leave a console line.
async function statusCommand(name: string, args: Record<string, unknown>): Promise<boolean> {
  try {
    return (await callCore<boolean>(name, args)) === true;
  } catch (e) {
    console.error(`${name} failed:`, e);
    return false;
  }
}

export const resolveBriefingAction = (id: string, resolvedAt: number) => statusCommand("resolve_briefing_action", { id, resolvedAt });
export const dismissBriefingAction = (id: string, dismissedAt: number) => statusCommand("dismiss_briefing_action", { id, dismissedAt });
export const reopenBriefingAction = (id: string) => statusCommand("reopen_briefing_action", { id });
export const applyBriefingExtraction = (id: string, fields: BriefingExtractionFields) =>
  statusCommand("apply_briefing_extraction", { id, fields });
export const applyBriefingOutcome = (id: string, outcome: BriefingOutcome) => statusCommand("apply_briefing_outcome", { id, outcome });

export const listBriefingSchedules = () => callCore<BriefingSchedule[]>("list_briefing_schedules");
/** A schedule as the screen creates it; the core adds the times. */
export type NewBriefingSchedule = Omit<BriefingSchedule, "createdAt" | "updatedAt" | "desktopNotificationsEnabled"> & {
  desktopNotificationsEnabled: boolean;
};
/** Only `id` and the changed keys are sent. */
export type BriefingScheduleChange = { id: string } & Partial<Omit<NewBriefingSchedule, "id">>;
export const createBriefingSchedule = (s: NewBriefingSchedule) => callCore<BriefingSchedule>("create_briefing_schedule", { ...s });
export const updateBriefingSchedule = (change: BriefingScheduleChange) =>
  callCore<BriefingSchedule>("update_briefing_schedule", { ...change });
/** True when the core deleted something. */
export const deleteBriefingSchedule = async (id: string) => (await callCore<boolean>("delete_briefing_schedule", { id })) === true;
export const clearTrayBriefingStatus = (scheduleId: string) => callCore<null>("clear_tray_briefing_status", { scheduleId });
export const earliestBriefingCheckpointMs = () => callCore<number | null>("earliest_briefing_checkpoint_ms");
export const briefingRunDays = (startMs: number, endMs: number, tzOffsetMinutes: number) =>
  callCore<string[]>("briefing_run_days", { startMs, endMs, tzOffsetMinutes });
export const briefingCheckpointsOnDay = (day: string, tzOffsetMinutes: number) =>
  callCore<BriefingCheckpoint[]>("briefing_checkpoints_on_day", { day, tzOffsetMinutes });
export const latestBriefingCheckpoint = (scheduleId: string) =>
  callCore<BriefingCheckpoint | null>("latest_briefing_checkpoint", { scheduleId });
export const latestBriefingCheckpointOccurrenceKey = () => callCore<string | null>("latest_briefing_checkpoint_occurrence_key");
export const accountsNow = () => callCore<Account[]>("get_accounts");
export const recordBriefingCheckpoint = (checkpoint: BriefingCheckpoint) => callCore<null>("record_briefing_checkpoint", { checkpoint });
export const setBriefingCheckpointSummary = (id: string, summary: string) =>
  callCore<boolean>("set_briefing_checkpoint_summary", { id, summary });
export const setTrayBriefingStatus = (scheduleId: string, detail: string) =>
  callCore<null>("set_tray_briefing_status", { scheduleId, detail });
export const refreshBriefingTray = () => callCore<null>("refresh_briefing_tray");

export const recordBriefingBody = (body: { id: string; ts: number; text: string; blocks: string | null }) =>
  callCore<null>("record_briefing_body", body);
export const getBriefingBody = (id: string) => callCore<BriefingBody | null>("get_briefing_body", { id });
