// The shapes the core's briefing commands speak.

export type BriefingDisposition = "blocked" | "allowed" | "filtered";
export type BriefingActionStatus = "open" | "completed" | "dismissed";

export interface BriefingRecord {
  id: string;
  ts: number;
  accountId: string;
  messageId?: string;
  threadId?: string;
  uid?: number;
  uidValidity?: number;
  from: string;
  subject: string;
  disposition: BriefingDisposition | string;
  actionTaken?: string;
  unsubscribed?: boolean;
  category?: string;
  confidence?: number;
  matchedRuleId?: string;
  needsAction?: boolean;
  actionSummary?: string;
  actionType?: string;
  deadline?: string;
  importance?: string;
  evidence?: string;
  actionEvidence?: string;
  analysisSource: string;
  actionStatus?: BriefingActionStatus | string;
  resolvedAt?: number;
  schemaVersion: number;
}

export interface BriefingExtractionFields {
  needsAction: boolean;
  actionSummary?: string;
  actionType: string;
  deadline?: string;
  importance: string;
  actionEvidence?: string;
}

export type BriefingOutcomeKind = "failed" | "skipped" | "leftInPlace" | "fellBackToTrash";

export interface BriefingOutcome {
  kind: BriefingOutcomeKind;
  note: string;
}

export interface BriefingSchedule {
  id: string;
  label: string;
  hour: number;
  minute: number;
  enabled: boolean;
  trayStatusEnabled: boolean;
  desktopNotificationsEnabled?: boolean;
  createdAt: number;
  updatedAt?: number;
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
  summary?: string;
  schemaVersion: number;
  occurrenceKey?: string;
  // Absent from briefings made before they were kept.
  briefedAccounts?: string[];
  learningAccounts?: string[];
  offAccounts?: string[];
  // What kept the model from reading mail when it was made (a provider
  // problem's kind); absent while the model answered.
  modelProblem?: string;
}

/** The accounts as they stood when a briefing was made, by address. */
export interface BriefingAccounts {
  briefedAccounts: string[];
  learningAccounts: string[];
  offAccounts: string[];
}

export interface BriefingBody {
  id: string;
  ts: number;
  text: string;
  blocks: string | null;
  schemaVersion?: number;
}
