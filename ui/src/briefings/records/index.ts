// What the decision pipeline hands the briefings: one record per live
// decision, the extraction and body capture it gates, and each action's
// outcome. Until records are kept these do nothing and never fail.

export interface BriefingDecisionInput {
  id: string | null;
  ts: number;
  accountId: string;
  messageId?: string;
  threadId?: string;
  uid?: number;
  uidValidity?: number;
  from: string;
  subject: string;
  decision: unknown;
}

export interface BriefingRecordRef {
  id: string;
}

export interface BriefingActionOutcome {
  kind: "failed" | "skipped" | "leftInPlace" | "fellBackToTrash";
  note: string;
}

export function briefingRecordId(
  accountId: string,
  uid: number | undefined,
  uidValidity: number | undefined,
  messageId: string | undefined,
  messageIdTrusted: boolean,
): string | null {
  if (uid !== undefined && uidValidity !== undefined) return `${accountId}:uid:${uidValidity}:${uid}`;
  if (messageIdTrusted && messageId) return `${accountId}:mid:${messageId}`;
  return null;
}

export async function recordBriefingForDecision(_input: BriefingDecisionInput): Promise<BriefingRecordRef | null> {
  return null;
}

export async function maybeExtractBriefingSignals(_input: {
  record: BriefingRecordRef | null;
  scheduleGateOpen: boolean;
  accountId: string;
  from: string;
  subject: string;
  to: string;
  accountEmail: string;
  body: string;
  modelConfig: unknown;
}): Promise<void> {}

export async function maybeCaptureBriefingBody(_input: {
  record: BriefingRecordRef | null;
  scheduleGateOpen: boolean;
  body: string;
}): Promise<void> {}

export async function recordBriefingActionOutcome(
  _record: BriefingRecordRef | null,
  _outcome: BriefingActionOutcome,
): Promise<void> {}

export class BriefingScheduleGate {
  isOpen(): boolean {
    return false;
  }
}
