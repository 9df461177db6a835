// What the decision pipeline hands the briefings: one record per live
// decision, the extraction and body capture it gates, and each action's
// outcome. All of it is best effort: a failure is a console line, never a
// failure of the message's handling.
import { applyBriefingExtraction, applyBriefingOutcome, recordBriefingRecordCommand } from "../commands";
import { normalizeInlineText } from "../../shared/text/normalize";
import { bulkCategories } from "../../triage/rules/catalog";
import { HourlyCallBudget, isClassificationPaused } from "../../triage/modelClient/budget";
import { runModelPass } from "../../triage/modelClient/modelClient";
import { textFingerprint } from "../../triage/classifier/classifyEmail";
import { normalizeModelSettings, type ModelSettings } from "../../triage/settings/settings";
import type { BriefingOutcome, BriefingRecord } from "../types";
import { EVIDENCE_MAX, buildExtractionPrompt, normalizeExtractionAnswer } from "./extraction";

export { BriefingScheduleGate, briefingScheduleGate } from "./gate";
export { maybeCaptureBriefingBody } from "../bodies/capture";
export type { BriefingRecord, BriefingOutcome } from "../types";

export interface BriefingDecisionInput {
  id: string | null;
  /** When handling began; the record itself is stamped when it is written, unless replayed. */
  ts: number;
  /** A previewed decision carried out later: its record keeps `ts`, so an old backlog is not news. */
  replayed?: boolean;
  accountId: string;
  messageId?: string;
  threadId?: string;
  uid?: number;
  uidValidity?: number;
  from: string;
  subject: string;
  decision: unknown;
}

export type BriefingRecordRef = BriefingRecord;
export type BriefingActionOutcome = BriefingOutcome;

export const EXTRACTION_CALLS_PER_HOUR = 50;
export const EXTRACTION_TIMEOUT_MS = 45_000;
export const EXTRACTION_OLLAMA_TOKENS = 200;

export function briefingRecordId(
  accountId: string,
  uid: number | undefined,
  uidValidity: number | undefined,
  messageId: string | undefined,
  messageIdTrusted: boolean,
): string | null {
  if (uid !== undefined && uid !== null && uidValidity !== undefined && uidValidity !== null)
    return `${accountId}:uid:${uidValidity}:${uid}`;
  if (messageIdTrusted && messageId) return `${accountId}:mid:${messageId}`;
  return null;
}

// --- The record ------------------------------------------------------------------

interface DecisionShape {
  route?: string;
  classification?: { category?: unknown; confidence?: unknown } | null;
  resolution?: { matchedRuleId?: unknown } | null;
  shouldUnsubscribe?: unknown;
  trace?: { finalAction?: unknown; steps?: { result?: unknown; detail?: unknown }[] };
}

const FILTER_ACTIONS: Record<string, string> = {
  archive: "archived",
  trash: "trashed",
  move_to_folder: "moved",
  quarantine: "quarantined",
};

function disposition(d: DecisionShape): Pick<BriefingRecord, "disposition" | "actionTaken" | "unsubscribed"> {
  if (d.route === "blocked") return { disposition: "blocked", actionTaken: "trashed", unsubscribed: false };
  if (d.route === "allowlisted") return { disposition: "allowed", unsubscribed: false };
  const unsubscribed = d.shouldUnsubscribe === true;
  const action = typeof d.trace?.finalAction === "string" ? d.trace.finalAction : "";
  if (action in FILTER_ACTIONS) return { disposition: "filtered", actionTaken: FILTER_ACTIONS[action], unsubscribed };
  if (action === "label") return { disposition: "allowed", actionTaken: "labeled", unsubscribed };
  return { disposition: "allowed", unsubscribed };
}

// Steps the trace adds after the message's outcome is settled.
const AFTER_OUTCOME = new Set(["Auto-reply check"]);

/**
 * The deciding step's detail: the evaluation stops at the step that settles
 * the outcome, so it is the last step that ran (neither skipped nor about the
 * reply), else the last step.
 */
export function decisionEvidence(steps: { label?: unknown; result?: unknown; detail?: unknown }[] | undefined): string | undefined {
  if (!Array.isArray(steps) || steps.length === 0) return undefined;
  const ran = steps.filter((s) => s && s.result !== "skip" && !AFTER_OUTCOME.has(String(s.label)));
  const step = ran.length > 0 ? ran[ran.length - 1] : steps[steps.length - 1];
  const text = normalizeInlineText(typeof step?.detail === "string" ? step.detail : "");
  if (text === "") return undefined;
  return text.length > EVIDENCE_MAX ? `${text.slice(0, EVIDENCE_MAX - 1)}…` : text;
}

export function buildBriefingRecord(input: BriefingDecisionInput, ts: number): BriefingRecord | null {
  if (!input.id) return null;
  const d = (input.decision ?? {}) as DecisionShape;
  const record: BriefingRecord = {
    id: input.id,
    ts,
    accountId: input.accountId,
    from: normalizeInlineText(input.from ?? ""),
    subject: normalizeInlineText(input.subject ?? ""),
    ...disposition(d),
    analysisSource: "deterministic",
    schemaVersion: 1,
  };
  if (input.messageId) record.messageId = input.messageId;
  if (input.threadId) record.threadId = input.threadId;
  if (typeof input.uid === "number") record.uid = input.uid;
  if (typeof input.uidValidity === "number") record.uidValidity = input.uidValidity;
  const c = d.classification;
  if (c && typeof c.category === "string") record.category = c.category;
  if (c && typeof c.confidence === "number" && Number.isFinite(c.confidence)) record.confidence = c.confidence;
  const rule = d.resolution?.matchedRuleId;
  if (typeof rule === "string" && rule !== "") record.matchedRuleId = rule;
  const evidence = decisionEvidence(d.trace?.steps);
  if (evidence !== undefined) record.evidence = evidence;
  return record;
}

/**
 * Builds and stores the record of one live decision. Its time is taken when
 * it is written, not when handling began: a generation that starts while the
 * message is being decided must not close the period the record falls in
 * before the record exists, or no briefing would ever show it.
 */
export async function recordBriefingForDecision(input: BriefingDecisionInput): Promise<BriefingRecord | null> {
  let record: BriefingRecord | null;
  try {
    record = buildBriefingRecord(input, input.replayed ? input.ts : Date.now());
  } catch (e) {
    console.error("recordBriefingForDecision failed:", e);
    return null;
  }
  if (!record) return null;
  try {
    await recordBriefingRecordCommand(record);
  } catch (e) {
    console.error("record_briefing_record failed:", e);
  }
  return record;
}

// --- Extraction ------------------------------------------------------------------

export const extractionBudget = new HourlyCallBudget();

export const hasUsableModel = (s: Pick<ModelSettings, "provider" | "apiKey">) =>
  s.provider === "ollama" || (typeof s.apiKey === "string" && s.apiKey.trim() !== "");

export interface ExtractionInput {
  record: BriefingRecord | null;
  scheduleGateOpen: boolean;
  accountId: string;
  from: string;
  subject: string;
  to: string;
  accountEmail: string;
  body: string;
  contentHeaders?: string;
  modelConfig: unknown;
}

function extractionAllowed(record: BriefingRecord, gateOpen: boolean, accountId: string): boolean {
  if (record.disposition !== "allowed" || !gateOpen || isClassificationPaused(accountId)) return false;
  if (record.category !== undefined && (bulkCategories.has(record.category) || record.category === "unclassified")) return false;
  return true;
}

export async function maybeExtractBriefingSignals(input: ExtractionInput): Promise<boolean> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const { record, accountId } = input;
    if (!record || !extractionAllowed(record, input.scheduleGateOpen, accountId)) return false;
    const settings = normalizeModelSettings(input.modelConfig as Partial<ModelSettings>);
    if (!hasUsableModel(settings)) return false;
    const from = input.from ?? "";
    const subject = input.subject ?? "";
    const to = input.to ?? "";
    const accountEmail = input.accountEmail ?? "";
    const body = input.body ?? "";
    const prompt = buildExtractionPrompt(from, subject, body, undefined, input.contentHeaders);
    const controller = new AbortController();
    timer = setTimeout(() => controller.abort(), EXTRACTION_TIMEOUT_MS);
    if (isClassificationPaused(accountId)) return false;
    const fingerprint = textFingerprint(
      [from, subject, to, accountEmail].map((v) => v.toLowerCase().trim()).concat(body).join("\u241f"),
    );
    const outcome = await runModelPass(
      prompt,
      settings,
      controller.signal,
      "briefing_extraction",
      { subject, to, accountEmail, bodyChars: body.length, fingerprint, promptChars: prompt.length },
      settings.provider === "ollama" ? EXTRACTION_OLLAMA_TOKENS : undefined,
      () => extractionBudget.check(accountId, EXTRACTION_CALLS_PER_HOUR).allowed,
      true,
    );
    if (!("parsed" in outcome)) return false;
    return await applyBriefingExtraction(record.id, normalizeExtractionAnswer(outcome.parsed, Date.now()));
  } catch (e) {
    console.error("maybeExtractBriefingSignals failed:", e);
    return false;
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
}

// --- Outcomes ----------------------------------------------------------------------

export type UnsubscribeResult =
  | { status: "succeeded" }
  | { status: "failed"; error?: string }
  | { status: "skipped"; reason?: string }
  | { status: "fellBackToTrash"; reason?: string }
  | { status: "leftInPlace"; reason?: string };

const withReason = (text: string, reason?: string) => (reason && reason.trim() ? `${text}: ${reason}` : text);
const errorOrUnknown = (error?: string) => (error && error.trim() ? error : "unknown error");

/**
 * The one outcome of a message's actions, or null when all went well. When
 * the plan held an unsubscribe, only its result counts.
 */
export function briefingOutcomeFor(input: {
  actionErrors?: (string | undefined | null)[];
  unsubscribe?: UnsubscribeResult | null;
  replay?: boolean;
}): BriefingOutcome | null {
  const u = input.unsubscribe;
  if (u) {
    switch (u.status) {
      case "succeeded":
        return null;
      case "skipped":
        return { kind: "skipped", note: withReason("Unsubscribe skipped", u.reason) };
      case "fellBackToTrash":
        return { kind: "fellBackToTrash", note: withReason("Unsubscribe fell back to trash", u.reason) };
      case "leftInPlace":
        return { kind: "leftInPlace", note: withReason("Unsubscribe failed, message left in place", u.reason) };
      case "failed":
        return input.replay
          ? { kind: "failed", note: `Action attempt failed: ${errorOrUnknown(u.error)}` }
          : { kind: "failed", note: `Unsubscribe attempt failed: ${errorOrUnknown(u.error)}` };
    }
  }
  const errors = input.actionErrors ?? [];
  if (errors.length === 0) return null;
  return { kind: "failed", note: `Action attempt failed: ${errorOrUnknown(errors[0] ?? undefined)}` };
}

export async function recordBriefingActionOutcome(record: { id: string } | null, outcome: BriefingOutcome): Promise<void> {
  try {
    if (!record) return;
    await applyBriefingOutcome(record.id, outcome);
  } catch (e) {
    console.error("recordBriefingActionOutcome failed:", e);
  }
}
