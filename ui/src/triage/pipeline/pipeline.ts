// From one "mail:new" event to a recorded outcome: de-duplication, the
// decision, in live mode its execution, the activity item, the counters,
// the briefing record and the automatic reply; and the replay of a learning
// backlog once its account goes live.
import * as briefings from "../../briefings/records";
import type { BriefingActionOutcome, BriefingRecordRef } from "../../briefings/records";
import { recordDiagnostic, type DiagnosticInput } from "../../diagnostics/store";
import { errorText } from "../../shared/commandErrors";
import { callCore } from "../../shared/core";
import { DECISIONS_WAIT_FOR, journalReadable, journalsLoaded, journalUnread } from "../../shared/storage/journals";
import type { Account } from "../../shared/types";
import type { SidebarActivityKind } from "../../shared/sidebarActivity";
import { defaultAutoReplyCategories } from "../autoReply/autoReplyDefaults";
import { decideMessage, type Decision, type DecisionInput } from "../decision/decideMessage";
import { descriptionVerdict, ruleReadsBody } from "../customRules/descriptionVerdict";
import { runWithConcurrency } from "../signals";
import { buildClassifierEmail } from "../guard/promptGuard";
import type { Classification } from "../classifier/classification";
import {
  dispatchMailAction,
  executePlannedActions,
  sendAutoReplyForMessage,
  type ActionResult,
  type DispatchMailAction,
  type ExecutionContext,
} from "../execution/execution";
import { classificationBudgetCallback } from "../modelClient/budget";
import { hasSenderConstraint, type CatalogRule, type CustomRule, type ListEntry, type PlannedAction, type ProtectionEntry } from "../rules/rules";
import { activityActionFor } from "../rules/catalog";
import { subscriptionEntryOf, unsubscribedRecord } from "../../unsubscribe/unsubscribedRecord";
import type { InterfaceSettings, ModelSettings } from "../settings/settings";
import type { AccountMetrics, ActivityItem } from "./activity";
import { isProcessed, markProcessed, processedKey, storeProcessedMark, unmarkProcessed } from "./processedStore";
import { MESSAGE_GONE, sameMessage, verdictOf } from "./settledOutcome";
import { isKept, KEPT, settledSince } from "./settledLedger";
import { rulesSeenBy, rulesUnseen } from "./previewRules";
import { claimUndecided, clearUndecided, isUndecided, markUndecided, releaseUndecided } from "./undecided";

export interface NewMailEvent {
  accountId: string;
  seq: number;
  uid?: number;
  uidValidity?: number;
  internalDateMs?: number;
  from: string;
  sender?: string;
  subject: string;
  to: string;
  cc?: string;
  body: string;
  // The top-level content header fields that reading `body` needs.
  contentHeaders?: string;
  messageId?: string;
  threadId?: string;
  // The Message-ID header where messageId is the provider's API id.
  internetMessageId?: string;
  unsubscribeLinks?: string[];
  oneClickUnsubscribeUrl?: string;
  listId?: string;
  listUnsubscribe?: boolean;
  inReplyTo?: string;
  references?: string;
  autoSubmitted?: boolean;
  bulk?: boolean;
  inboundAuthenticated?: boolean;
}

export interface PipelineConfig {
  modelSettings: ModelSettings;
  rules: CatalogRule[];
  customRules: CustomRule[];
  allowlist: ListEntry[];
  blockedSenders: ListEntry[];
  syncedContacts: unknown[];
  accounts: Account[];
  settings: InterfaceSettings;
  unsubscribeProtection: ProtectionEntry[];
  beginSidebarActivity: (kind: SidebarActivityKind) => () => void;
}

// What the pipeline calls outside itself; tests hand in their own.
export interface PipelineServices {
  decideMessage: (input: DecisionInput) => Promise<Decision>;
  dispatchMailAction: DispatchMailAction;
  executePlannedActions: typeof executePlannedActions;
  sendAutoReplyForMessage: typeof sendAutoReplyForMessage;
  briefingRecordId: typeof briefings.briefingRecordId;
  recordBriefingForDecision: typeof briefings.recordBriefingForDecision;
  maybeExtractBriefingSignals: typeof briefings.maybeExtractBriefingSignals;
  maybeCaptureBriefingBody: typeof briefings.maybeCaptureBriefingBody;
  recordBriefingActionOutcome: typeof briefings.recordBriefingActionOutcome;
  briefingGate: { isOpen(): boolean };
  addDiagnosticEvent: (input: DiagnosticInput) => void;
  budgetCallback: (accountId: string, accountLabel: string, settings: ModelSettings) => () => boolean;
  // The whole body of one message, from its provider, with its top-level
  // content header fields when the provider gives them.
  fetchMessageBody: (message: MessageRef) => Promise<string | FetchedBody>;
  now: () => number;
}

export type MessageRef = Pick<NewMailEvent, "accountId" | "uid" | "uidValidity" | "messageId">;

export interface FetchedBody {
  body: string;
  contentHeaders?: string;
}

async function fetchMessageBody(message: MessageRef): Promise<FetchedBody> {
  const answer = await callCore<{ body?: unknown; contentHeaders?: unknown }>("fetch_message_body", {
    accountId: message.accountId,
    uid: message.uid ?? null,
    uidValidity: message.uidValidity ?? null,
    messageId: message.messageId ?? null,
  });
  if (typeof answer?.body !== "string") throw new Error("The message's body could not be read.");
  return typeof answer.contentHeaders === "string" && answer.contentHeaders !== ""
    ? { body: answer.body, contentHeaders: answer.contentHeaders }
    : { body: answer.body };
}

let sharedGate: briefings.BriefingScheduleGate | null = null;

export function defaultPipelineServices(): PipelineServices {
  sharedGate ??= new briefings.BriefingScheduleGate();
  const gate = sharedGate;
  return {
    decideMessage,
    dispatchMailAction,
    executePlannedActions,
    sendAutoReplyForMessage,
    briefingRecordId: briefings.briefingRecordId,
    recordBriefingForDecision: briefings.recordBriefingForDecision,
    maybeExtractBriefingSignals: briefings.maybeExtractBriefingSignals,
    maybeCaptureBriefingBody: briefings.maybeCaptureBriefingBody,
    recordBriefingActionOutcome: briefings.recordBriefingActionOutcome,
    briefingGate: { isOpen: () => gate.isOpen() },
    addDiagnosticEvent: recordDiagnostic,
    budgetCallback: classificationBudgetCallback,
    fetchMessageBody,
    now: () => Date.now(),
  };
}

export interface PipelineContext {
  config: () => PipelineConfig;
  services: PipelineServices;
  activity: () => ActivityItem[];
  // Puts an item at the head without raising counters: the handler counts.
  // It takes the place of an item with its id, and that item's counts.
  putItem: (item: ActivityItem) => void;
  // `put`: the item as it was put, listed again with `fields` should it
  // have left the list while its outcome was awaited.
  updateActivityItem: (id: string, fields: Partial<ActivityItem>, put?: ActivityItem) => void;
  // The outcome of a replayed decision: merged into its item when that is
  // still listed, else recorded on its own.
  settleReplayed: (item: ActivityItem, fields: Partial<ActivityItem>) => void;
  // The learning decisions of an account still to be carried out.
  replayBacklog: (accountId: string) => ActivityItem[];
  // Settles once the entry is written off for good.
  replayDone: (item: ActivityItem) => void | Promise<void>;
  bumpMetric: (accountId: string, counter: keyof AccountMetrics) => void;
  disposed: () => boolean;
  // Told as a live decision's plan starts to be carried out.
  decided?: () => void;
}

export const messageIdTrusted = (account: Pick<Account, "provider">) => account.provider !== "icloud";

// Keyed by the provider's own identity of the message: on iCloud a list copy
// and a direct copy of one mail share a Message-ID but are two messages, so
// there the key is UID and UID validity. Without either, every handling is
// an item of its own.
export function activityItemId(event: Pick<NewMailEvent, "accountId" | "seq" | "uid" | "uidValidity" | "messageId">, trusted: boolean, nowMs: number): string {
  if (typeof event.uid === "number" && typeof event.uidValidity === "number") return `${event.accountId}-uid-${event.uidValidity}-${event.uid}`;
  if (trusted && event.messageId) return `${event.accountId}-${event.messageId}`;
  return `${event.accountId}-${event.seq}-${nowMs}`;
}
const isLearning = (account: Pick<Account, "mode">) => account.mode === "learning";
// A replay acts only while its account is live and enabled: one switched
// back to learning or disabled meanwhile keeps the rest owed.
const replayHeld = (ctx: PipelineContext, accountId: string) => {
  const account = ctx.config().accounts.find((a) => a.id === accountId);
  return !!account && (isLearning(account) || account.enabled === false);
};

const BLOCKED_REASONING = {
  spamhaus: "Sender domain is listed in Spamhaus DBL.",
  list: "Sender domain is on your blocked list.",
};

// How a blocked sender's message reads in the activity list and the action
// log, whoever decided it (the pipeline, the setup's preview of its scan):
// one outcome, one line.
export function blockedItemFields(spamhaus: boolean): Pick<ActivityItem, "category" | "confidence" | "reasoning" | "action" | "spamhausBlocked"> {
  return { category: "blocked", confidence: 100, reasoning: spamhaus ? BLOCKED_REASONING.spamhaus : BLOCKED_REASONING.list, action: "trashed", spamhausBlocked: spamhaus };
}
const UNSUBSCRIBE_FAILED = "Automated unsubscribe failed.";

const opt = (label: string, value: string | undefined | null) => (value ? ` · ${label}${value}` : "");

function withBusy<T>(ctx: PipelineContext, kind: SidebarActivityKind, work: () => Promise<T>): Promise<T> {
  const end = ctx.config().beginSidebarActivity(kind);
  return work().finally(end);
}

function planBusyKind(plan: PlannedAction[]): SidebarActivityKind {
  return plan.some((a) => a.type === "trash") ? "deleting" : "applying_rules";
}

function firstError(results: ActionResult[]): ActionResult | undefined {
  return results.find((r) => r.status === "error");
}

// Each mail action asks the account list again: an account switched to
// learning while the plan ran is left untouched.
function learningSafeDispatch(ctx: PipelineContext): DispatchMailAction {
  return async (request) => {
    const account = ctx.config().accounts.find((a) => a.id === request.accountId);
    if (account && isLearning(account)) return;
    await ctx.services.dispatchMailAction(request);
  };
}

function executionContext(
  ctx: PipelineContext,
  ids: Pick<NewMailEvent, "accountId" | "seq" | "uid" | "uidValidity" | "messageId" | "internetMessageId" | "threadId" | "from" | "subject" | "to" | "cc" | "oneClickUnsubscribeUrl" | "listId">,
  unsubscribeLinks: string[],
  dispatch: DispatchMailAction,
): ExecutionContext {
  const { settings, modelSettings, accounts } = ctx.config();
  const own = new Set(accounts.map((a) => (a.email ?? "").trim().toLowerCase()).filter((e) => e !== ""));
  return {
    accountId: ids.accountId,
    seq: ids.seq,
    uid: ids.uid,
    uidValidity: ids.uidValidity,
    messageId: ids.messageId,
    internetMessageId: ids.internetMessageId,
    threadId: ids.threadId,
    from: ids.from,
    subject: ids.subject,
    to: ids.to ?? "",
    cc: ids.cc,
    unsubscribeLinks,
    oneClickUnsubscribeUrl: ids.oneClickUnsubscribeUrl,
    markAsReadDefault: !!settings.markAsReadByDefault,
    markAsReadNoMatterWhat: !!settings.markAsReadNoMatterWhat,
    modelConfig: modelSettings,
    dispatchMailAction: dispatch,
    applyToThread: !!settings.gmailApplyActionsToThread,
    unsubscribeFailureAction: settings.unsubscribeFailureAction ?? "leave",
    subscriptionEntry: subscriptionEntryOf(ids, own),
  };
}

function decisionInput(
  ctx: PipelineContext,
  account: Account,
  fields: Omit<DecisionInput, "accountId" | "accountEmail" | "accountAutoUnsubscribeEnabled" | "accountSupportsLabels" | "allowlist" | "blockedSenders" | "syncedContacts" | "unsubscribeProtection" | "rules" | "customRules" | "modelConfig" | "markAsReadDefault" | "markAsReadNoMatterWhat" | "spamhausEnabled" | "postUnsubscribeAction" | "postUnsubscribeFolder">,
): DecisionInput {
  const c = ctx.config();
  const s = c.settings;
  return {
    ...fields,
    accountId: account.id,
    accountEmail: account.email ?? "",
    accountAutoUnsubscribeEnabled: account.autoUnsubscribeEnabled ?? !!s.autoUnsubscribeByDefault,
    accountSupportsLabels: account.provider !== "icloud",
    allowlist: c.allowlist,
    blockedSenders: c.blockedSenders,
    syncedContacts: c.syncedContacts,
    unsubscribeProtection: c.unsubscribeProtection,
    rules: c.rules,
    customRules: c.customRules,
    modelConfig: c.modelSettings,
    markAsReadDefault: !!s.markAsReadByDefault,
    markAsReadNoMatterWhat: !!s.markAsReadNoMatterWhat,
    spamhausEnabled: s.spamhausEnabled,
    postUnsubscribeAction: s.postUnsubscribeAction,
    postUnsubscribeFolder: s.postUnsubscribeFolder,
  };
}

function outcome(ctx: PipelineContext, record: BriefingRecordRef | null, kind: BriefingActionOutcome["kind"], note: string) {
  if (!record) return;
  void ctx.services.recordBriefingActionOutcome(record, { kind, note }).catch(() => {});
}

const failedNote = (error?: string) => `Action attempt failed: ${error || "unknown error"}`;

async function briefingRecord(
  ctx: PipelineContext,
  id: string | null,
  ts: number,
  account: Account,
  message: Pick<NewMailEvent, "messageId" | "threadId" | "uid" | "uidValidity" | "from" | "subject" | "to">,
  body: string,
  decision: Decision,
  replayed = false,
  contentHeaders?: string,
): Promise<BriefingRecordRef | null> {
  let record: BriefingRecordRef | null = null;
  if (id) {
    try {
      record = await ctx.services.recordBriefingForDecision({
        id,
        ts,
        ...(replayed ? { replayed } : {}),
        accountId: account.id,
        messageId: message.messageId,
        threadId: message.threadId,
        uid: message.uid,
        uidValidity: message.uidValidity,
        from: message.from,
        subject: message.subject,
        decision,
      });
    } catch (e) {
      console.error("recordBriefingForDecision failed:", e);
    }
  }
  const gateOpen = ctx.services.briefingGate.isOpen();
  void ctx.services
    .maybeExtractBriefingSignals({
      record,
      scheduleGateOpen: gateOpen,
      accountId: account.id,
      from: message.from,
      subject: message.subject,
      to: message.to ?? "",
      accountEmail: account.email ?? "",
      body,
      contentHeaders,
      modelConfig: ctx.config().modelSettings,
    })
    .catch(() => {});
  void ctx.services.maybeCaptureBriefingBody({ record, scheduleGateOpen: gateOpen, body, contentHeaders }).catch(() => {});
  return record;
}

// `moved`: the rule's own action had already taken the message out of place.
function unsubscribeDiagnostic(ctx: PipelineContext, account: Account, from: string, result: ActionResult | undefined, moved = false): void {
  const base = { kind: "unsubscribe" as const, accountId: account.id, accountEmail: account.email };
  const tail = `${opt("url: ", result?.unsubscribeUrl)}${opt("", result?.reason)}`;
  if (result?.alreadyUnsubscribed)
    ctx.services.addDiagnosticEvent({ ...base, status: "info", title: "Already unsubscribed", detail: `from: ${from}${opt("", result.reason)}` });
  else if (moved && result?.status === "success" && result.finalAction === "left")
    ctx.services.addDiagnosticEvent({ ...base, status: "warning", title: "Unsubscribe failed", detail: `from: ${from}${tail.replace(LEFT_IN_PLACE, "")}` });
  else if (result?.status === "success" && result.finalAction === "trashed")
    ctx.services.addDiagnosticEvent({ ...base, status: "warning", title: "Unsubscribe fell back to trash", detail: `from: ${from}${tail}` });
  else if (result?.status === "success" && result.finalAction === "left")
    ctx.services.addDiagnosticEvent({ ...base, status: "warning", title: "Unsubscribe failed, message left in place", detail: `from: ${from}${tail}` });
  else if (result?.status === "success")
    ctx.services.addDiagnosticEvent({ ...base, status: "success", title: "Unsubscribe succeeded", detail: `from: ${from}${tail}` });
  else if (result?.status === "skipped")
    ctx.services.addDiagnosticEvent({ ...base, status: "info", title: "Unsubscribe skipped", detail: `from: ${from}${opt("", result.reason)}` });
  else
    ctx.services.addDiagnosticEvent({ ...base, status: "error", title: "Unsubscribe failed", detail: `from: ${from}${opt("error: ", result?.error)}` });
}

const MAIL_ACTIONS = new Set(["archive", "trash", "move_to_folder", "quarantine", "label"]);
const ruleStepOf = (results: ActionResult[]) => results.find((r) => MAIL_ACTIONS.has(r.action.type));
const LEFT_IN_PLACE = /\s*The message was left in place\.\s*$/;

// The item's fields and the briefing outcome that an unsubscribe result
// gives. `ruleStep`: the rule's own mail action, carried out before the
// unsubscribe, and its activity action; once it succeeded, what it did stays
// the record and an unsubscribe that failed or was refused is told beside it.
function unsubscribeOutcome(
  result: ActionResult | undefined,
  trace: Decision["trace"],
  rule?: { step: ActionResult | undefined; action: string },
): { fields: Partial<ActivityItem>; outcome?: [BriefingActionOutcome["kind"], string]; error: boolean } {
  const ruleStep = rule?.step;
  if (ruleStep?.error === MESSAGE_GONE) return { fields: { action: "gone", reasoning: MESSAGE_GONE, debugTrace: trace }, error: false };
  if (ruleStep?.status === "error") {
    const fields: Partial<ActivityItem> = { action: "error", error: ruleStep.error, debugTrace: trace };
    if (result?.unsubscribeUrl) fields.unsubscribeUrl = result.unsubscribeUrl;
    return { fields, outcome: ["failed", failedNote(ruleStep.error)], error: true };
  }
  // Carried out like the first message of its subscription, without a visit.
  if (result?.alreadyUnsubscribed) {
    const post = result.action.type === "unsubscribe" ? result.action.postAction : undefined;
    const action = post ? activityActionFor(post.type) : ruleStep ? rule!.action : "allowed";
    return { fields: { action, unsubscribeSkippedReason: result.reason, alreadyUnsubscribed: true, debugTrace: trace }, error: false };
  }
  if (ruleStep && !(result?.status === "success" && result.finalAction === undefined) && result?.finalAction !== "trashed") {
    const fields: Partial<ActivityItem> = { action: rule!.action, debugTrace: trace };
    if (result?.unsubscribeUrl) fields.unsubscribeUrl = result.unsubscribeUrl;
    if (result?.status === "skipped") fields.unsubscribeSkippedReason = result.reason;
    else fields.unsubscribeFailureReason = (result?.status === "success" ? result.reason : result?.error)?.replace(LEFT_IN_PLACE, "") || UNSUBSCRIBE_FAILED;
    return { fields, error: false };
  }
  if (result?.status === "success") {
    const fields: Partial<ActivityItem> = { debugTrace: { ...trace, finalAction: result.finalAction ?? "unsubscribed" } };
    if (result.unsubscribeUrl) fields.unsubscribeUrl = result.unsubscribeUrl;
    if (result.finalAction === "trashed" || result.finalAction === "left") {
      fields.action = result.finalAction === "trashed" ? "trashed" : "allowed";
      fields.unsubscribeFailureReason = result.reason || UNSUBSCRIBE_FAILED;
      const note =
        result.finalAction === "trashed"
          ? result.reason
            ? `Unsubscribe fell back to trash: ${result.reason}`
            : "Unsubscribe fell back to trash"
          : `Unsubscribe failed, message left in place${result.reason ? `: ${result.reason}` : ""}`;
      return { fields, outcome: [result.finalAction === "trashed" ? "fellBackToTrash" : "leftInPlace", note], error: false };
    }
    fields.action = "unsubscribed";
    return { fields, error: false };
  }
  if (result?.status === "skipped")
    return {
      fields: { action: "allowed", unsubscribeSkippedReason: result.reason },
      outcome: ["skipped", `Unsubscribe skipped${result.reason ? `: ${result.reason}` : ""}`],
      error: false,
    };
  return {
    fields: { action: "error", error: result?.error || "unknown error", ...(result?.unsubscribeUrl ? { unsubscribeUrl: result.unsubscribeUrl } : {}) },
    outcome: ["failed", `Unsubscribe attempt failed: ${result?.error || "unknown error"}`],
    error: true,
  };
}

// `plan`: what the decision would do, so that the go-live confirmation
// counts what the replay will carry out.
function replayRecord(event: NewMailEvent, links: string[], plan: PlannedAction[], customRules: readonly CustomRule[], classification?: Classification): Record<string, unknown> {
  const replay: Record<string, unknown> = {
    internetMessageId: event.internetMessageId,
    sender: event.sender,
    cc: event.cc,
    listId: event.listId,
    inReplyTo: event.inReplyTo,
    references: event.references,
    unsubscribeLinks: links,
    // null: the provider said nothing about the sender.
    inboundAuthenticated: event.inboundAuthenticated ?? null,
    plan: plan.map((a) => a.type),
  };
  // The body is not kept: the replay fetches it when a rule needs it. Its
  // content headers are, as they say how to read a body kept or fetched.
  if ((event.body ?? "") !== "") replay.bodyCut = true;
  if (event.contentHeaders) replay.contentHeaders = event.contentHeaders;
  if (classification) {
    replay.classification = classification;
    replay.rulesSeen = rulesSeenBy(customRules);
  }
  return replay;
}

// A journal a decision consults that the core could not read at the start
// holds what the page does not know (a keep, a mark, a preview a live
// outcome withdraws): no decision is taken until it is read, which the
// journals try again on their own. True when the pipeline went away meanwhile.
async function consultedRead(ctx: PipelineContext): Promise<boolean> {
  if (journalsLoaded() && !DECISIONS_WAIT_FOR.some(journalUnread)) return false;
  await Promise.all(DECISIONS_WAIT_FOR.map(journalReadable));
  return ctx.disposed();
}

// One "mail:new" event, start to end. `decided` is called once the
// decision is made, as its mail actions are about to be carried out: the
// caller may start deciding the next message while they are under way.
export async function handleNewMail(event: NewMailEvent, ctx: PipelineContext, decided?: () => void): Promise<void> {
  if (ctx.disposed()) return;
  await withBusy(ctx, "checking_mail", () => handle(event, decided ? { ...ctx, decided } : ctx));
}

async function handle(event: NewMailEvent, ctx: PipelineContext): Promise<void> {
  const { services } = ctx;
  // A journal the core could not read yet may keep or mark this message.
  if (await consultedRead(ctx)) return;
  const startMs = services.now();
  const account = ctx.config().accounts.find((a) => a.id === event.accountId);
  if (!account || account.enabled === false) return;

  // The user kept it as it is.
  if (isKept(event)) return;
  const trusted = messageIdTrusted(account);
  const key = processedKey(event, trusted);
  // Left undecided while the model did not answer: decided afresh when it
  // is announced again, once at a time.
  const again = key !== null && isUndecided(key, startMs);
  if (key && !again && isProcessed(key, startMs)) return;
  if (again && !claimUndecided(key)) return;
  try {
    await decide(event, ctx, account, key, startMs);
  } finally {
    if (key) storeProcessedMark(key);
    if (again) releaseUndecided(key);
  }
}

async function decide(event: NewMailEvent, ctx: PipelineContext, account: Account, key: string | null, startMs: number): Promise<void> {
  const { services } = ctx;
  const trusted = messageIdTrusted(account);
  const briefingId = services.briefingRecordId(account.id, event.uid, event.uidValidity, event.messageId, trusted);
  if (key) markProcessed(key, startMs, true);

  const learning = isLearning(account);
  const links = (event.unsubscribeLinks ?? []).filter((l) => typeof l === "string" && l.trim() !== "");
  const item: ActivityItem = {
    id: activityItemId(event, trusted, startMs),
    accountId: event.accountId,
    seq: event.seq,
    uid: event.uid,
    uidValidity: event.uidValidity,
    messageId: event.messageId,
    // For a move sent again from the Activity detail.
    internetMessageId: event.internetMessageId,
    threadId: event.threadId,
    from: event.from,
    to: event.to,
    cc: event.cc,
    subject: event.subject,
    category: "unclassified",
    confidence: 0,
    action: "allowed",
    timestamp: new Date(startMs),
    oneClickUnsubscribeUrl: event.oneClickUnsubscribeUrl,
    inboundAuthenticated: event.inboundAuthenticated ?? null,
    previewed: learning,
  };
  if (event.listId) item.listId = event.listId;

  const { modelSettings } = ctx.config();
  let decision: Decision;
  try {
    decision = await services.decideMessage({
      ...decisionInput(ctx, account, {
        from: event.from,
        sender: event.sender,
        subject: event.subject,
        to: event.to ?? "",
        cc: event.cc,
        body: event.body ?? "",
        contentHeaders: event.contentHeaders,
        listId: event.listId,
        inReplyTo: event.inReplyTo,
        references: event.references,
        unsubscribeLinks: links,
        inboundAutoSubmitted: event.autoSubmitted,
        inboundBulk: event.bulk,
        inboundAuthenticated: event.inboundAuthenticated,
        consumeBudget: services.budgetCallback(account.id, account.email ?? "", modelSettings),
      }),
      autoReplyEnabled: account.autoReplyEnabled ?? false,
      autoReplyCategories: account.autoReplyCategories && account.autoReplyCategories.length > 0 ? account.autoReplyCategories : [...defaultAutoReplyCategories],
    });
  } catch (e) {
    // A later delivery of the same message is handled afresh.
    if (key) unmarkProcessed(key, services.now());
    throw e;
  }

  const unanswered = modelUnanswered(decision);
  if (key && (unanswered || decision.noModel)) markUndecided(key, event.internalDateMs ?? startMs, services.now());
  else if (key) clearUndecided(key);

  // Learning accounts keep no briefing record. The plan needs nothing from
  // the record, so it is stored while the plan runs; the handler ends only
  // once it is stored, and an outcome goes to it after it.
  const recordStored = briefingRecord(ctx, learning ? null : briefingId, startMs, account, event, event.body ?? "", decision, false, event.contentHeaders);
  const outcomeOf: OutcomeOf = (kind, note) => void recordStored.then((record) => outcome(ctx, record, kind, note));
  try {
    await carryOut(event, countedOnItem(ctx), { account, item, decision, key, learning, links, outcomeOf, unanswered });
  } finally {
    await recordStored;
  }
}

// The counters one decision raises go with its item, so that a later
// decision of the same message counts it in their place.
function countedOnItem(ctx: PipelineContext): PipelineContext {
  const counted: (keyof AccountMetrics)[] = [];
  return {
    ...ctx,
    bumpMetric: (accountId, counter) => {
      counted.push(counter);
      ctx.bumpMetric(accountId, counter);
    },
    putItem: (item) => ctx.putItem({ ...item, counted: [...counted] }),
    // What an outcome the item waited for raised (an unsubscribe that failed) goes with it too.
    updateActivityItem: (id, fields, put) => ctx.updateActivityItem(id, { ...fields, counted: [...counted] }, put),
  };
}

type OutcomeOf = (kind: BriefingActionOutcome["kind"], note: string) => void;

interface Decided {
  account: Account;
  item: ActivityItem;
  decision: Decision;
  key: string | null;
  learning: boolean;
  links: string[];
  outcomeOf: OutcomeOf;
  // The model did not answer: nothing was decided yet.
  unanswered: boolean;
}

const unansweredStatuses = new Set(["failed", "timed_out"]);
// A rule bound to the sender acts without the model: what it did stands.
const modelUnanswered = (d: Decision) =>
  d.resolution !== null && !d.resolution.activeRule && unansweredStatuses.has(d.classification?.status ?? "");

// The decided message's route: its plan carried out, counted and listed.
async function carryOut(event: NewMailEvent, ctx: PipelineContext, decided: Decided): Promise<void> {
  const { services } = ctx;
  const { account, item, decision, key, learning, links, outcomeOf, unanswered } = decided;

  const dispatch = learningSafeDispatch(ctx);
  const execCtx = executionContext(ctx, event, links, dispatch);
  execCtx.category = decision.classification?.category ?? null;
  execCtx.inboundAuthenticated = event.inboundAuthenticated ?? null;
  const run = (plan: PlannedAction[], kind: SidebarActivityKind) => {
    ctx.decided?.();
    return withBusy(ctx, kind, () => services.executePlannedActions(plan, execCtx));
  };

  // Blocked sender.
  if (decision.route === "blocked") {
    ctx.bumpMetric(account.id, "blocked");
    Object.assign(item, blockedItemFields(!!decision.spamhausBlocked));
    item.debugTrace = decision.trace;
    const results = await run(decision.plannedActions, planBusyKind(decision.plannedActions));
    const failed = firstError(results);
    if (failed) {
      item.action = "error";
      item.error = failed.error;
      ctx.bumpMetric(account.id, "errors");
      outcomeOf("failed", failedNote(failed.error));
    }
    if (learning) item.replay = replayRecord(event, links, decision.plannedActions, ctx.config().customRules);
    ctx.putItem(item);
    return;
  }

  // Allowed without a rule to apply. A rule that matched without a
  // classification (a verified reply a sender-bound rule still catches) is
  // recorded as the rule's action below.
  if (decision.route === "allowlisted" || !decision.resolution) {
    // Without a usable model nothing was decided: a later delivery, once
    // the model is there, decides it afresh.
    if (key && decision.classification?.status === "failed") unmarkProcessed(key, services.now());
    ctx.bumpMetric(account.id, "allowed");
    item.debugTrace = decision.trace;
    // Replayed on go-live for its briefing record; nothing else changes.
    if (learning && decision.route === "allowlisted") item.replay = replayRecord(event, links, decision.plannedActions, ctx.config().customRules);
    if (decision.plannedActions.length > 0) {
      const results = await run(decision.plannedActions, planBusyKind(decision.plannedActions));
      const failed = firstError(results);
      if (failed) {
        ctx.bumpMetric(account.id, "errors");
        outcomeOf("failed", failedNote(failed.error));
      }
    }
    ctx.putItem(item);
    return;
  }

  const { classification, resolution } = decision;
  if (classification) {
    item.category = classification.category;
    item.confidence = classification.confidence;
    item.reasoning = classification.reasoning;
    item.customRuleReasoning = classification.customRuleReasoning ?? undefined;
  }
  item.action = resolution.activityAction;
  item.folder = resolution.folder;
  item.matchedRuleId = resolution.matchedRuleId ?? undefined;
  item.debugTrace = decision.trace;
  if (unanswered) {
    item.action = "unclassified";
    item.category = "unclassified";
  } else ctx.bumpMetric(account.id, resolution.activeRule ? "ruleMatches" : "allowed");

  if (learning) {
    // Nothing to carry out on go-live until the model has decided it.
    if (!unanswered) item.replay = replayRecord(event, links, decision.plannedActions, ctx.config().customRules, classification ?? undefined);
    ctx.putItem(item);
    return;
  }

  if (decision.plannedActions.some((a) => a.type === "unsubscribe")) {
    item.action = "unsubscribing";
    ctx.putItem(item);
    // Ended once the outcome's record is written below.
    const claims: (() => void)[] = (execCtx.claimsToEnd = []);
    // Kept while its page was visited: a failure does not trash it.
    execCtx.settledMeanwhile = () => settledSince(event, item.timestamp.getTime()) === KEPT;
    try {
      const results = await run(decision.plannedActions, "unsubscribing");
      const result = results.find((r) => r.action.type === "unsubscribe");
      const ruleStep = ruleStepOf(results);
      unsubscribeDiagnostic(ctx, account, event.from, result, ruleStep?.status === "success");
      const out = unsubscribeOutcome(result, decision.trace, { step: ruleStep, action: resolution.activityAction });
      if (out.error) ctx.bumpMetric(account.id, "errors");
      if (out.outcome) outcomeOf(out.outcome[0], out.outcome[1]);
      // A page visit may take a while, other records filling the list meanwhile.
      ctx.updateActivityItem(item.id, out.fields, item);
    } finally {
      claims.forEach((end) => end());
    }
    return;
  }

  if (decision.plannedActions.length > 0) {
    const results = await run(decision.plannedActions, planBusyKind(decision.plannedActions));
    const failed = firstError(results);
    // Moved away since it was announced: nothing left to do or to fix.
    if (failed?.error === MESSAGE_GONE) {
      item.action = "gone";
      item.reasoning = MESSAGE_GONE;
    } else if (failed) {
      item.action = "error";
      item.error = failed.error;
      ctx.bumpMetric(account.id, "errors");
      outcomeOf("failed", failedNote(failed.error));
    }
  }
  ctx.putItem(item);

  if (decision.autoReply) {
    // Gmail and Graph announce their API id as messageId; iCloud the header.
    const apiIds = account.provider !== "icloud";
    const reply = await services.sendAutoReplyForMessage({
      accountId: account.id,
      from: event.from,
      messageId: apiIds ? event.internetMessageId : event.messageId,
      apiMessageId: apiIds ? event.messageId : undefined,
      threadId: event.threadId,
      template: account.autoReplyTemplate,
    });
    const base = { kind: "auto_reply" as const, accountId: account.id, accountEmail: account.email };
    if (reply.status === "sent") {
      ctx.updateActivityItem(item.id, { autoReplied: true });
      services.addDiagnosticEvent({ ...base, status: "success", title: "Auto-reply sent", detail: `to: ${event.from} · category: ${decision.autoReply.category}` });
    } else if (reply.status === "error")
      services.addDiagnosticEvent({ ...base, status: "error", title: "Auto-reply failed", detail: `to: ${event.from} · error: ${reply.error}` });
    else if (reply.reason === "cap")
      services.addDiagnosticEvent({ ...base, status: "warning", title: "Auto-reply daily cap reached", detail: `Skipped reply to ${event.from}` });
  }
}

// The previewed items of an account that has just gone live, carried out
// from their stored classification without asking the model again. True
// when none is left owed: a body that could not be fetched, or a model that
// did not answer, leaves its item for a later replay. `quiet`: such a later
// replay shows itself busy only once it acts, and says nothing of what it
// leaves owed again.
export async function replayLearningBacklog(accountId: string, ctx: PipelineContext, quiet = false): Promise<boolean> {
  if (await consultedRead(ctx)) return false;
  const items = ctx.replayBacklog(accountId);
  if (items.length === 0) return true;
  let owed = false;
  let end: (() => void) | null = null;
  const busy = () => {
    end ??= ctx.config().beginSidebarActivity("applying_rules");
  };
  if (!quiet) busy();
  try {
    for (const item of items) {
      if (ctx.disposed()) break;
      if (replayHeld(ctx, accountId)) {
        owed = true;
        break;
      }
      // Carried out meanwhile by the Inbox Cleaner or a live decision.
      if (!ctx.replayBacklog(accountId).some((i) => i.id === item.id)) continue;
      const claims: (() => void)[] = [];
      const settled = await replayItem(item, ctx, quiet, busy, claims)
        .catch((e) => {
          console.error("Replay of a previewed item failed:", e);
          return true;
        })
        .finally(() => claims.forEach((end) => end()));
      if (settled) await ctx.replayDone(item);
      else owed = true;
    }
  } finally {
    (end as (() => void) | null)?.();
  }
  return !owed && !ctx.disposed();
}

const str = (v: unknown) => (typeof v === "string" ? v : undefined);
const num = (v: unknown) => (typeof v === "number" ? v : undefined);

// What deciding a preview came to. "again": in a dry run, the decision needs
// a model pass or a whole body it does not have; "owed": the replay could
// not get either, and nothing is done until a later replay.
export type PreviewDecision =
  // `whole`: `body` is the message's whole body, not the cut a preview kept.
  | { kind: "decided"; decision: Decision; body: string; contentHeaders?: string; whole: boolean; acts: string[]; subscription: string | null }
  | { kind: "again"; needs: "model" | "body" }
  | { kind: "owed"; reason: string }
  | { kind: "gone" }
  | { kind: "failed"; error: string };

function previewMessage(item: ActivityItem, replay: Record<string, unknown>) {
  return {
    accountId: item.accountId,
    seq: num(item.seq) ?? 0,
    uid: num(item.uid),
    uidValidity: num(item.uidValidity),
    messageId: str(item.messageId),
    internetMessageId: str(item.internetMessageId) || str(replay.internetMessageId),
    threadId: str(item.threadId),
    from: item.from ?? "",
    subject: item.subject ?? "",
    to: str(item.to) ?? "",
    cc: str(replay.cc),
    listId: str(replay.listId),
    oneClickUnsubscribeUrl: str(item.oneClickUnsubscribeUrl),
  };
}

const linksOf = (replay: Record<string, unknown>) =>
  Array.isArray(replay.unsubscribeLinks) ? (replay.unsubscribeLinks as unknown[]).filter((l): l is string => typeof l === "string" && l.trim() !== "") : [];

// The mail actions a plan will carry out: an unsubscribe is followed by
// what its settings do after it; from a subscription already left it visits
// nothing and does only that. What follows an unsubscribe marks the message
// read only where the plan does, and so is counted by the plan's own mark as read.
function actsOf(plan: PlannedAction[], left: boolean): string[] {
  return plan.flatMap((a) => {
    if (a.type !== "unsubscribe") return [a.type];
    const after = a.postAction ? [a.postAction.type] : [];
    return left ? after : ["unsubscribe", ...after];
  });
}

// The one decision of a previewed message at go-live, with the current
// rules and lists, from its cached classification. The rules that
// classification never weighed decide from their own wording, as the live
// path's first pass does; what that leaves to the model is classified again.
// A body the preview did not keep whole is fetched when a rule reads it.
// `dry`: for the confirmation, nothing fetched, no model asked, nothing done.
export async function decidePreview(item: ActivityItem, ctx: PipelineContext, dry: boolean): Promise<PreviewDecision | null> {
  const { services } = ctx;
  const config = ctx.config();
  const account = config.accounts.find((a) => a.id === item.accountId);
  // Kept as it is after it was previewed, by a keep whose withdrawal from
  // the backlog did not reach it (the backlog was read late). A keep before
  // a later preview gave way to the plan that preview made.
  if (!account || settledSince(item, item.timestamp.getTime()) === KEPT) return null;
  const replay = (item.replay ?? {}) as Record<string, unknown>;
  const message = previewMessage(item, replay);
  const links = linksOf(replay);
  const cached = replay.classification as Classification | undefined;
  let body = str(replay.body) ?? "";
  let contentHeaders = str(replay.contentHeaders);
  const unseen = cached ? rulesUnseen(config.customRules, replay.rulesSeen) : [];

  // A pick the classification made stands. A rule bound to the sender needs
  // no model: the decision's own step settles it.
  const pending = cached?.matchedCustomRuleId ? [] : unseen;
  let whole = replay.bodyCut !== true;
  const wholeBody = async (): Promise<PreviewDecision | null> => {
    if (whole) return null;
    if (dry) return { kind: "again", needs: "body" };
    try {
      const fetched = await services.fetchMessageBody(message);
      if (typeof fetched === "string") body = fetched;
      else ({ body, contentHeaders = contentHeaders } = fetched);
    } catch (e) {
      const reason = errorText(e);
      return reason === MESSAGE_GONE ? { kind: "gone" } : { kind: "owed", reason };
    }
    whole = true;
    return null;
  };

  let classified = cached;
  if (cached && pending.length > 0) {
    const stop = pending.some(ruleReadsBody) ? await wholeBody() : null;
    if (stop) return stop;
    const email = buildClassifierEmail({ from: message.from, sender: str(replay.sender), subject: message.subject, to: message.to, cc: message.cc, accountEmail: account.email ?? "", body, contentHeaders, listId: message.listId, inReplyTo: str(replay.inReplyTo), unsubscribeLinks: links });
    const checked = pending.map((rule) => ({ rule, verdict: descriptionVerdict(rule, email) }));
    const first = checked.find((x) => x.verdict.verdict === "match");
    if (first?.verdict.verdict === "match")
      classified = { ...cached, matchedCustomRuleId: first.rule.id, customRuleConfidence: first.verdict.confidence, customRuleReasoning: first.verdict.reasoning };
    else if (checked.some((x) => x.verdict.verdict === "unknown" && !hasSenderConstraint(x.rule))) classified = undefined;
  }

  const decide = (classification: Classification | undefined, modelPass: boolean) => {
    const input = decisionInput(ctx, account, {
      from: message.from,
      sender: str(replay.sender),
      subject: message.subject,
      to: message.to,
      cc: message.cc,
      body,
      contentHeaders,
      listId: message.listId,
      inReplyTo: str(replay.inReplyTo),
      references: str(replay.references),
      unsubscribeLinks: links,
    });
    // The user chose to stay subscribed: the rest of the plan still applies.
    if (replay.staySubscribed === true) input.accountAutoUnsubscribeEnabled = false;
    return services.decideMessage({ ...input, cachedClassification: classification, modelPass });
  };
  let decision: Decision;
  try {
    // The lists and the signals may settle it without the model.
    decision = await decide(classified, false);
    if (decision.needsModel) {
      if (dry) return { kind: "again", needs: "model" };
      const stop = await wholeBody();
      if (stop) return stop;
      decision = await decide(undefined, true);
    }
  } catch (e) {
    return { kind: "failed", error: errorText(e) };
  }
  if (modelUnanswered(decision) || decision.noModel) return { kind: "owed", reason: decision.classification?.reasoning ?? "The model did not answer." };
  const own = new Set(config.accounts.map((a) => (a.email ?? "").trim().toLowerCase()).filter((e) => e !== ""));
  const subscription = subscriptionEntryOf(message, own);
  return { kind: "decided", decision, body, contentHeaders, whole, acts: actsOf(decision.plannedActions, subscription !== null && unsubscribedRecord().has(subscription)), subscription };
}

// What going live will do for an account's previews, decided as the replay
// decides them and without doing any of it.
export interface GoLiveForecast {
  // Previews that will be carried out, with the rule or route each one
  // follows. One unsubscribe per subscription: the replay visits its page
  // for the first of its messages, and does for the others what follows an
  // unsubscribe.
  acting: { id: string; rule: string; acts: string[] }[];
  // Previews decided again with the current rules once live: a model pass or a whole body is needed.
  again: number;
  // Under the failure choice "leave": the previews of the subscriptions
  // visited, which stay in the inbox, all that follows undone, should their
  // unsubscribe fail.
  leftIfUnsubscribeFails?: number;
}

// Dry decisions at once: each may wait up to 15 s on a Sent lookup, one
// connection each, so a few at a time rather than the whole backlog.
export const FORECAST_CONCURRENCY = 4;

export async function forecastGoLive(accountId: string, ctx: PipelineContext): Promise<GoLiveForecast> {
  const forecast: GoLiveForecast = { acting: [], again: 0 };
  await consultedRead(ctx);
  const items = ctx.replayBacklog(accountId);
  const decided: (PreviewDecision | null)[] = items.map(() => null);
  await runWithConcurrency(items, FORECAST_CONCURRENCY, async (item, i) => {
    decided[i] = await decidePreview(item, ctx, true).catch((): PreviewDecision => ({ kind: "again", needs: "model" }));
  });
  // In backlog order, whatever order the decisions ended in.
  const visited = new Set<string>();
  // The subscription of each preview whose own page or whose subscription's is visited.
  const hangOnVisit: (string | null)[] = [];
  for (const [i, item] of items.entries()) {
    const d = decided[i];
    // Owed: what a model that did not answer leaves is decided again too.
    if (d?.kind === "again" || d?.kind === "owed") forecast.again += 1;
    if (d?.kind !== "decided") continue;
    let acts = d.acts;
    if (d.subscription !== null && acts.includes("unsubscribe")) {
      if (visited.has(d.subscription)) acts = actsOf(d.decision.plannedActions, true);
      visited.add(d.subscription);
    }
    if (d.subscription === null ? acts.includes("unsubscribe") : d.decision.plannedActions.some((a) => a.type === "unsubscribe")) hangOnVisit.push(d.subscription);
    if (acts.length === 0) continue;
    const { decision } = d;
    const rule = decision.resolution?.matchedRuleId ?? (decision.route === "evaluated" ? (decision.classification?.category ?? "allowed") : decision.route);
    forecast.acting.push({ id: item.id, rule, acts });
  }
  if ((ctx.config().settings.unsubscribeFailureAction ?? "leave") === "leave") forecast.leftIfUnsubscribeFails = hangOnVisit.filter((s) => s === null || visited.has(s)).length;
  return forecast;
}

// False: the item stays owed. `busy` is called before anything is done.
// `claims`: ended by the caller once the item's record is written.
async function replayItem(item: ActivityItem, ctx: PipelineContext, quiet: boolean, busy: () => void, claims: (() => void)[]): Promise<boolean> {
  const { services } = ctx;
  const account = ctx.config().accounts.find((a) => a.id === item.accountId);
  if (!account) return true;
  const replay = (item.replay ?? {}) as Record<string, unknown>;
  const message = previewMessage(item, replay);
  const links = linksOf(replay);
  // The header outlives the replay record, for the Activity detail's moves.
  const done = { previewed: false, replay: undefined, ...(message.internetMessageId ? { internetMessageId: message.internetMessageId } : {}) };
  const decided = await decidePreview(item, ctx, false);
  if (!decided) return true;
  // Kept or carried out elsewhere while a whole body or the model was awaited.
  if (!ctx.replayBacklog(item.accountId).some((i) => i.id === item.id)) return true;
  // Back in learning mode meanwhile, its next go-live carries it out;
  // disabled, its replay goes on once it is enabled again.
  if (replayHeld(ctx, item.accountId)) return false;
  if (decided.kind === "owed") {
    if (!quiet) console.warn(`[tandrel] A previewed decision stays owed until a later replay: ${decided.reason}`);
    return false;
  }
  busy();
  if (decided.kind === "gone") {
    ctx.settleReplayed(item, { action: "gone", reasoning: MESSAGE_GONE, ...done });
    return true;
  }
  if (decided.kind !== "decided") {
    ctx.settleReplayed(item, { action: "error", error: decided.kind === "failed" ? decided.error : "The decision could not be made.", ...done });
    return true;
  }
  const { decision } = decided;
  let { body, contentHeaders } = decided;
  // The briefing's reader shows the message's text, of which a preview
  // keeps no more than a cut: it is read whole while a briefing is on.
  if (!decided.whole && services.briefingGate.isOpen()) {
    try {
      const fetched = await services.fetchMessageBody(message);
      if (typeof fetched === "string") body = fetched;
      else ({ body, contentHeaders = contentHeaders } = fetched);
    } catch (e) {
      console.warn("The body of a replayed preview could not be read for its briefing:", e);
    }
  }

  const trusted = messageIdTrusted(account);
  const briefingId = services.briefingRecordId(account.id, message.uid, message.uidValidity, message.messageId, trusted);
  const record = await briefingRecord(ctx, briefingId, item.timestamp.getTime(), account, message, body, decision, true, contentHeaders);

  const newAction = decision.route === "blocked" ? "trashed" : (decision.resolution?.activityAction ?? "allowed");
  const placed = { folder: decision.resolution?.folder, matchedRuleId: decision.resolution?.matchedRuleId ?? undefined };
  if (decision.plannedActions.length === 0) {
    ctx.settleReplayed(item, { action: newAction, ...placed, ...done });
    return true;
  }
  const execCtx = executionContext(ctx, message, links, services.dispatchMailAction);
  execCtx.goLiveReplay = true;
  execCtx.category = decision.classification?.category ?? null;
  // A replay record older than verdicts: the preview's own, else unknown.
  execCtx.inboundAuthenticated = verdictOf(replay) ?? verdictOf(item);
  // Another path waiting for this visit acts only once this record is written.
  execCtx.claimsToEnd = claims;
  execCtx.settledMeanwhile = () => !ctx.replayBacklog(item.accountId).some((i) => i.id === item.id);
  let results: ActionResult[];
  try {
    results = await services.executePlannedActions(decision.plannedActions, execCtx);
  } catch (e) {
    results = [{ action: decision.plannedActions[0], status: "error", error: errorText(e) }];
  }
  // Settled by the Inbox Cleaner while its visit was awaited, or moved by it
  // while this move was under way: that record stands.
  const foundMoved = results.some((r) => r.error === MESSAGE_GONE || r.postActionError === MESSAGE_GONE) && execCtx.settledMeanwhile();
  if (foundMoved || results.some((r) => r.settledElsewhere)) return true;
  const unsub = results.find((r) => r.action.type === "unsubscribe");
  const ruleStep = ruleStepOf(results);
  const failed = firstError(results);
  // An unsubscribe failing after the rule's own action did its part is told beside that action.
  if (failed && !(failed === unsub && ruleStep?.status === "success")) {
    if (failed.error === MESSAGE_GONE) {
      ctx.settleReplayed(item, { action: "gone", reasoning: MESSAGE_GONE, error: undefined, ...done });
      return true;
    }
    // The link an unsubscribe that failed was to use: its retry uses it.
    ctx.settleReplayed(item, { action: "error", error: failed.error, ...(failed.unsubscribeUrl ? { unsubscribeUrl: failed.unsubscribeUrl } : {}), ...done });
    outcome(ctx, record, "failed", failedNote(failed.error));
    return true;
  }
  if (unsub) {
    const out = unsubscribeOutcome(unsub, decision.trace, { step: ruleStep, action: newAction });
    if (out.outcome) outcome(ctx, record, out.outcome[0], out.outcome[1]);
    // The message's own unsubscribe is on record and a stop cut what was to
    // follow it: done now, it completes that record rather than standing beside it.
    const own = unsub.alreadyUnsubscribed && out.fields.action !== "gone" ? ctx.activity().find((i) => i.id !== item.id && i.action === "unsubscribed" && i.leftInInbox === true && sameMessage(i, item)) : undefined;
    if (own) ctx.settleReplayed(item, { ...own, ...placed, folder: out.fields.folder ?? placed.folder, leftInInbox: undefined, ...done });
    else ctx.settleReplayed(item, { ...placed, ...out.fields, ...done });
    return true;
  }
  ctx.settleReplayed(item, { action: newAction, ...placed, debugTrace: decision.trace, ...done });
  return true;
}
