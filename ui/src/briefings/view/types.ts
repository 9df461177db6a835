// What the Briefings screen and view take from the briefing records,
// composition, scheduler and body modules, in one place.
export type {
  BriefingAccounts,
  BriefingBody,
  BriefingCheckpoint,
  BriefingCheckpointCounts,
  BriefingRecord,
  BriefingSchedule,
} from "../types";
export {
  actionItemOf,
  briefingAccountsOf,
  composeBriefing,
  composeStoredBriefing,
  generateBriefing,
  storedBriefingRecordIds,
  summarizeBriefing,
  summaryItemsOf,
  type BriefingActionItem,
  type BriefingFyiItem,
  type ClosedOutMark,
  type ComposedBriefing,
  type StoredBriefing,
  type SummaryInput,
} from "../composition";
export { pickDefaultSchedule, scheduleOccurrence, todayOccurrenceKey } from "../scheduler/occurrence";
export { releaseGenerationLock, tryAcquireGenerationLock } from "../scheduler/tick";
export { BriefingBodyView } from "../bodies/render";
export { briefingScheduleGate } from "../records/gate";
