// The Inbox Cleaner's plan and its execution: turning scanned decisions into
// records and clean actions, splitting the actions for the apply step and
// carrying them out through an injected command layer.
import { errorText } from "../../shared/commandErrors";
import { nextTask, runSteps } from "../../shared/steps";
import type { Account } from "../../shared/types";
import type { ActivityItem } from "../../triage/pipeline/activity";
import { MESSAGE_GONE } from "../../triage/pipeline/replayBacklog";
import { isKept, KEPT, keepsReadable, settledSince } from "../../triage/pipeline/settledLedger";
import type { ProtectionEntry } from "../../triage/rules/rules";
import type { InterfaceSettings, ModelSettings } from "../../triage/settings/settings";
import { listKey, runWithConcurrency } from "../../triage/signals";
import { displayNameOf, senderAddressOf } from "../subscriptionIdentity/grouping";
import {
  buildScannedMessage,
  historyAction,
  inboxSubscriptionGroupKey,
  proposedScanStatus,
  type InboxMessage,
  type ScanResult,
  type ScanStatus,
  type ScannedMessage,
} from "../inboxScan/scannedMessage";
import type { CleanerCommands, AutoUnsubscribeAnswer } from "./commands";
import { CANCELLED } from "../commands";
import { addUnsubscribed, claimUnsubscribe, subscriptionEntryOf, unsubscribedRecord, unsubscribeUnderWay, type UnsubscribeEnd } from "../unsubscribedRecord";

export type CleanAction = Omit<ScannedMessage, "classificationStatus" | "scanRoute">;

export interface CleanerProtectionEntry extends ProtectionEntry {
  listId?: string;
  senderEmail?: string;
  sampleSubject?: string;
}

export interface Plan {
  scannedMessages: ScannedMessage[];
  actions: CleanAction[];
}

export interface PlanContext {
  accountEmails: string[];
  protection: ProtectionEntry[];
  unsubscribedSenders: Set<string>;
  markAsReadNoMatterWhat: boolean;
  accountAutoUnsubscribe: (accountId: string) => boolean;
}

// A message is known by its provider's own identity: the UID within its
// UIDVALIDITY on IMAP, the API id on Gmail and Graph (whose records carry no
// UID). A Message-ID header is shared by copies of one mail and proves nothing.
export function inboxCleanerMessageKey(m: Pick<InboxMessage, "accountId" | "messageId" | "seq" | "uid" | "uidValidity">): string {
  const cached = keyCache.get(m);
  if (cached !== undefined) return cached;
  const key =
    m.uid !== undefined && m.uid !== null
      ? `${m.accountId}:uid:${m.uidValidity ?? "none"}:${m.uid}`
      : m.messageId
        ? `${m.accountId}:id:${m.messageId}`
        : `${m.accountId}:seq:${m.seq}`;
  keyCache.set(m, key);
  return key;
}
// Records are replaced, never changed in place, so a key computed once holds.
const keyCache = new WeakMap<object, string>();

export const hasSomethingToDo = (r: Pick<ScannedMessage, "ruleAction" | "markAsRead" | "isRead" | "shouldUnsubscribe">) =>
  r.ruleAction !== null || (r.markAsRead && r.isRead === false) || r.shouldUnsubscribe;

export function toCleanAction(record: ScannedMessage): CleanAction | null {
  if (!hasSomethingToDo(record)) return null;
  const { classificationStatus: _s, scanRoute: _r, ...action } = record;
  return action;
}

// One record (and its action) from one decided message.
export function planMessage(
  message: InboxMessage,
  decision: ScanResult["decision"],
  ctx: PlanContext,
  statusOf: (m: InboxMessage, d: ScanResult["decision"]) => ScanStatus = proposedScanStatus,
) {
  const record = buildScannedMessage(message, decision, statusOf(message, decision), {
    accountEmails: ctx.accountEmails,
    protection: ctx.protection,
    unsubscribedSenders: ctx.unsubscribedSenders,
    markAsReadNoMatterWhat: ctx.markAsReadNoMatterWhat,
    accountAutoUnsubscribe: ctx.accountAutoUnsubscribe(message.accountId),
  });
  // The user kept it as it is: nothing is offered for it again.
  if (isKept(message)) {
    const kept: ScannedMessage = { ...record, ruleAction: null, markAsRead: false, shouldUnsubscribe: false, classificationStatus: "allowed" };
    return { record: kept, action: null };
  }
  return { record, action: toCleanAction(record) };
}

// The plan of a whole scan: entries without a decision (the decision threw)
// are left out.
export function planScan(results: readonly (ScanResult | null)[], ctx: PlanContext): Plan {
  return runSteps(planSteps(results, ctx));
}

// Each message is planned on its own, so the slices join into the same plan.
export const PLAN_SLICE = 1_000;
function* planSteps(results: readonly (ScanResult | null)[], ctx: PlanContext): Generator<void, Plan, void> {
  const plan: Plan = { scannedMessages: [], actions: [] };
  for (let i = 0; i < results.length; i++) {
    if (i > 0 && i % PLAN_SLICE === 0) yield;
    const entry = results[i];
    if (!entry) continue;
    const { record, action } = planMessage(entry.msg, entry.decision, ctx);
    plan.scannedMessages.push(record);
    if (action) plan.actions.push(action);
  }
  return plan;
}

// planScan a slice of messages a task: a scan of ten thousand planned at
// once held the page for a tenth of a second and more. Null once `live`
// says the plan is no longer wanted.
export async function planScanInTasks(results: readonly (ScanResult | null)[], ctx: PlanContext, live: () => boolean = () => true): Promise<Plan | null> {
  await keepsReadable();
  const steps = planSteps(results, ctx);
  for (let first = true; ; first = false) {
    if (!first) await nextTask();
    if (!live()) return null;
    const r = steps.next();
    if (r.done) return r.value;
  }
}

// Where each key sits in a list; shared by the copies replaceInPlan makes,
// since a replacement keeps every key at its place.
const positions = new WeakMap<readonly object[], Map<string, number>>();
function positionsOf(list: readonly CleanAction[]): Map<string, number> {
  let at = positions.get(list);
  if (!at) {
    at = new Map();
    for (let i = 0; i < list.length; i++) at.set(inboxCleanerMessageKey(list[i]), i);
    positions.set(list, at);
  }
  return at;
}

// Above this many actions gained or lost, one pass over the actions is
// cheaper than moving the tail once per change.
const SPLICE_LIMIT = 32;

// Replaces the records (and actions) of the given messages by key, keeping
// the order of the plan. Costs a copy of the lists and the changed places,
// not a pass per update: a single re-decision stays quick at any plan size.
export function replaceInPlan(plan: Plan, updates: readonly { record: ScannedMessage; action: CleanAction | null }[]): Plan {
  if (updates.length === 0) return plan;
  const scannedAt = positionsOf(plan.scannedMessages);
  const actionAt = positionsOf(plan.actions);
  const scannedMessages = plan.scannedMessages.slice();
  positions.set(scannedMessages, scannedAt);
  const actions = plan.actions.slice();
  // Gained or lost actions, by the record's place in the scan.
  const moved = new Map<number, CleanAction | null>();
  for (const u of updates) {
    const key = inboxCleanerMessageKey(u.record);
    const i = scannedAt.get(key);
    if (i === undefined) continue;
    scannedMessages[i] = u.record;
    const j = actionAt.get(key);
    if (j !== undefined && u.action) actions[j] = u.action;
    else if (j !== undefined || u.action) moved.set(i, u.action);
  }
  if (moved.size === 0) {
    positions.set(actions, actionAt);
    return { scannedMessages, actions };
  }
  if (moved.size > SPLICE_LIMIT) {
    const merged: CleanAction[] = [];
    for (let i = 0; i < scannedMessages.length; i++) {
      if (moved.has(i)) {
        const a = moved.get(i);
        if (a) merged.push(a);
        continue;
      }
      const j = actionAt.get(inboxCleanerMessageKey(scannedMessages[i]));
      if (j !== undefined) merged.push(actions[j]);
    }
    return { scannedMessages, actions: merged };
  }
  // Actions follow the scan's order: find each change's place by halving.
  const placeOf = (a: CleanAction) => scannedAt.get(inboxCleanerMessageKey(a)) ?? -1;
  for (const [i, a] of moved) {
    let lo = 0;
    let hi = actions.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (placeOf(actions[mid]) < i) lo = mid + 1;
      else hi = mid;
    }
    const present = lo < actions.length && placeOf(actions[lo]) === i;
    if (a) actions.splice(lo, present ? 1 : 0, a);
    else if (present) actions.splice(lo, 1);
  }
  return { scannedMessages, actions };
}

// A protection entry that now covers a message clears its unsubscribe; a
// record left with nothing to do becomes allowed.
export function reapplyProtection(plan: Plan, accountEmails: string[], protection: ProtectionEntry[]): Plan {
  const unprotect = <T extends CleanAction>(r: T): T =>
    r.shouldUnsubscribe && historyAction(r, accountEmails, protection, new Set()).historySource === "keep"
      ? { ...r, shouldUnsubscribe: false }
      : r;
  const scannedMessages = plan.scannedMessages.map((r) => {
    const next = unprotect(r);
    return next !== r && !hasSomethingToDo(next) ? { ...next, classificationStatus: "allowed" as const } : next;
  });
  const actions = plan.actions.map(unprotect).filter(hasSomethingToDo);
  return { scannedMessages, actions };
}

export function protectionEntryFor(m: CleanAction, accountEmails: string[], now = Date.now()): CleanerProtectionEntry | null {
  const key = inboxSubscriptionGroupKey(m, accountEmails);
  if (!key) return null;
  const sender = senderAddressOf(m.from);
  const listId = m.listId?.trim();
  const entry: CleanerProtectionEntry = {
    id: `protect_${now}_${Math.random().toString(36).slice(2, 10)}`,
    key: key.toLowerCase(),
    name: listId || displayNameOf(m.from) || key,
    deliveryKind: listId ? "list" : key !== sender ? "group" : "direct",
  };
  if (m.listId) entry.listId = m.listId;
  if (sender) entry.senderEmail = sender;
  if (m.subject) entry.sampleSubject = m.subject;
  return entry;
}

export interface ApplySplit {
  kept: CleanAction[];
  mailActions: CleanAction[];
  unsubscribes: CleanAction[];
}

// Every action not kept lands in at most one of the two lists: one
// unsubscribe per List-Id; the list's other messages still get their own
// mail action instead of falling out of the run.
export function splitForApply(actions: readonly CleanAction[], keptKeys: ReadonlySet<string>): ApplySplit {
  const split: ApplySplit = { kept: [], mailActions: [], unsubscribes: [] };
  const lists = new Set<string>();
  for (const a of actions) {
    if (keptKeys.has(inboxCleanerMessageKey(a))) {
      split.kept.push(a);
      continue;
    }
    if (a.shouldUnsubscribe) {
      const list = listKey(a.listId);
      if (!list || !lists.has(list)) {
        if (list) lists.add(list);
        split.unsubscribes.push(a);
        continue;
      }
      // The list's unsubscribe is already under way; a member with nothing
      // else planned is left untouched rather than sent an empty action.
      const rest = { ...a, shouldUnsubscribe: false };
      if (hasSomethingToDo(rest)) split.mailActions.push(rest);
      continue;
    }
    split.mailActions.push(a);
  }
  return split;
}

export interface ApplyProgress {
  // Every message a mail action changes: its own action, or what follows its
  // unsubscribe (those are the last `followUps` of the total).
  mail: { done: number; total: number; followUps: number };
  unsubscribe: { done: number; total: number };
}

// Whether an unsubscribe's message is changed after it: by what follows an
// unsubscribe, which also marks it read. With nothing to follow, nothing
// marks it read either.
const followedUp = (a: CleanAction, settings: Pick<InterfaceSettings, "postUnsubscribeAction">) =>
  Boolean(settings.postUnsubscribeAction || a.ruleAction);

// The figures of a run before it starts. The clean button, the progress and
// the done view all count from these, so they name the same messages.
export function applyStart(split: Pick<ApplySplit, "mailActions" | "unsubscribes">, settings: Pick<InterfaceSettings, "postUnsubscribeAction">): ApplyProgress {
  const followUps = split.unsubscribes.filter((a) => followedUp(a, settings)).length;
  return {
    mail: { done: 0, total: split.mailActions.length + followUps, followUps },
    unsubscribe: { done: 0, total: split.unsubscribes.length },
  };
}

// What the apply will do to the messages, as the screen counts it: every
// message that a mail action or an unsubscribe's follow-up changes, and the
// unsubscribe calls.
// An unsubscribe of a subscription left already (`accountEmails` given: on
// record since the plan was made, by any screen) visits nothing and is no
// unsubscribe offered: only what follows it is done.
export function applyCounts(split: Pick<ApplySplit, "mailActions" | "unsubscribes">, settings: Pick<InterfaceSettings, "postUnsubscribeAction">, accountEmails?: readonly string[]) {
  const start = applyStart(split, settings);
  if (!accountEmails) return { emails: start.mail.total, unsubscribes: start.unsubscribe.total };
  const own = new Set(accountEmails.map((e) => e.trim().toLowerCase()).filter((e) => e !== ""));
  const record = unsubscribedRecord();
  const left = split.unsubscribes.filter((a) => {
    const entry = subscriptionEntryOf(a, own);
    return entry !== null && record.has(entry);
  }).length;
  return { emails: start.mail.total, unsubscribes: start.unsubscribe.total - left };
}

export interface ApplyOutcome extends ApplyProgress {
  // Messages a mail action changed, an unsubscribe's follow-up included.
  mailApplied: number;
  unsubscribeApplied: number;
  // Of the unsubscribes, those that actually unsubscribed.
  unsubscribeSucceeded: number;
  // Of the unsubscribes, those left before (or by an earlier visit of this
  // run): handled with no page visited.
  alreadyUnsubscribed: number;
  // Messages already gone from the inbox: neither done nor failed.
  gone: number;
  // Messages an outcome recorded elsewhere settled after the plan was made
  // (live mail, the go-live replay, another run), dropped untouched: among
  // the mail actions, and among the unsubscribes and what follows them.
  handledSince: { mail: number; unsubscribe: number };
  // Messages the run handled as planned: a mail action done, an unsubscribe
  // done with its follow-up, or a message trashed after its unsubscribe
  // failed. One left in place or whose follow-up failed is not among them.
  cleaned: number;
  failures: string[];
  summary: string | null;
  cancelled: boolean;
  // The keys of the actions carried out, each with the action recorded.
  done: Map<string, string>;
}

export interface ApplyDeps {
  commands: CleanerCommands;
  accounts: Account[];
  settings: InterfaceSettings;
  modelSettings: ModelSettings;
  onActivity: (items: ActivityItem[]) => void;
  onProgress?: (progress: ApplyProgress) => void;
  // False once the user cancelled: nothing new starts, and what is already
  // running is still recorded as it ends.
  isLive?: () => boolean;
  beginBusy?: (kind: "deleting" | "applying_rules" | "unsubscribing") => () => void;
  now?: () => number;
  // When the plan was made: what settled a message since then stands.
  planSince?: number;
}

const pastTense: Record<string, string> = {
  archive: "archived",
  trash: "trashed",
  move_to_folder: "moved",
  quarantine: "quarantined",
  label: "labeled",
};

const noSubject = (a: CleanAction) => a.subject || "(no subject)";

// How an unsubscribe's reason names the follow-up that moved the message.
const followUpWords: Record<string, string> = {
  archive: "The email was archived afterward.",
  trash: "The email was deleted afterward.",
  move_to_folder: "The email was moved afterward.",
  quarantine: "The email was quarantined afterward.",
  label: "The email was labeled afterward.",
};
const LEFT_AS_IS = /\s*The email was left as-is\.\s*$/;
const LEFT_IN_PLACE = /\s*The message was left in place\.\s*$/;

function activityFor(a: CleanAction, action: string, now: number, extra: Record<string, unknown> = {}): ActivityItem {
  const item: ActivityItem = {
    id: `inbox-cleaner-${inboxCleanerMessageKey(a)}-${action}`,
    accountId: a.accountId,
    seq: a.seq,
    uid: a.uid,
    uidValidity: a.uidValidity,
    messageId: a.messageId,
    internetMessageId: a.internetMessageId,
    threadId: a.threadId,
    from: a.from,
    to: a.to,
    subject: a.subject,
    category: a.category,
    confidence: a.confidence,
    action,
    folder: a.folder,
    reasoning: a.reasoning,
    customRuleReasoning: a.customRuleReasoning,
    matchedRuleId: a.matchedRuleId ?? undefined,
    oneClickUnsubscribeUrl: a.oneClickUnsubscribeUrl,
    listId: a.listId,
    inboundAuthenticated: a.inboundAuthenticated ?? null,
    timestamp: new Date(now),
    debugTrace: a.debugTrace,
    ...extra,
  };
  for (const k of Object.keys(item)) if (item[k] === undefined) delete item[k];
  return item;
}

function traceEndingIn(trace: unknown, finalAction: string): unknown {
  if (!trace || typeof trace !== "object") return trace;
  return { ...(trace as Record<string, unknown>), finalAction };
}

const workersFor = (group: readonly CleanAction[], accounts: readonly Account[]) =>
  group.some((a) => accounts.find((acc) => acc.id === a.accountId)?.provider === "icloud") ? 1 : 4;

export function failureSummary(o: Pick<ApplyOutcome, "mailApplied" | "mail" | "unsubscribeApplied" | "unsubscribe" | "failures">): string | null {
  if (o.failures.length === 0) return null;
  return (
    `Applied ${o.mailApplied}/${o.mail.total} mail actions and ${o.unsubscribeApplied}/${o.unsubscribe.total} unsubscribe actions. ` +
    `Some messages were not changed: ${o.failures.slice(0, 3).join(" | ")}`
  );
}

// Carries out the split plan: every mail action first (bounded), then the
// unsubscribes (bounded). Each outcome becomes one activity item; failures
// are counted and summarised, never reported as done.
export async function applyPlan(split: Pick<ApplySplit, "mailActions" | "unsubscribes">, deps: ApplyDeps): Promise<ApplyOutcome> {
  const now = deps.now ?? Date.now;
  const live = deps.isLive ?? (() => true);
  const { settings, commands } = deps;
  const outcome: ApplyOutcome = {
    ...applyStart(split, settings),
    mailApplied: 0,
    unsubscribeApplied: 0,
    unsubscribeSucceeded: 0,
    alreadyUnsubscribed: 0,
    gone: 0,
    handledSince: { mail: 0, unsubscribe: 0 },
    cleaned: 0,
    failures: [],
    summary: null,
    cancelled: false,
    done: new Map(),
  };
  const progress = () => deps.onProgress?.({ mail: { ...outcome.mail }, unsubscribe: { ...outcome.unsubscribe } });
  // An unsubscribe's end also ends its message's follow-up, done or not.
  const unsubscribeEnded = (a: CleanAction) => {
    outcome.unsubscribe.done += 1;
    if (followedUp(a, settings)) outcome.mail.done += 1;
    progress();
  };
  const record = (item: ActivityItem) => deps.onActivity([item]);
  const carriedOut = (a: CleanAction, action: string) => outcome.done.set(inboxCleanerMessageKey(a), action);
  // Acted on since the plan was made, by live mail, a replay or another
  // run: the plan is stale for it, and nothing this run meets is recorded
  // over what was done. The run's own records say nothing of other messages.
  const since = deps.planSince ?? Number.NaN;
  const settledElsewhere = (a: CleanAction) => (Number.isFinite(since) ? settledSince(a, since) : null);
  const dropSettled = (a: CleanAction, kind: "mail" | "unsubscribe"): boolean => {
    const settled = settledElsewhere(a);
    if (!settled) return false;
    carriedOut(a, settled);
    outcome.handledSince[kind] += 1;
    return true;
  };

  const mailAction = async (a: CleanAction, action: string, folder: string | undefined, markAsRead: boolean) => {
    const end = deps.beginBusy?.(action === "trash" ? "deleting" : "applying_rules");
    try {
      await commands.applyMailAction({
        accountId: a.accountId,
        seq: a.seq,
        uid: a.uid,
        uidValidity: a.uidValidity,
        messageId: a.messageId,
        internetMessageId: a.internetMessageId,
        threadId: a.threadId,
        action,
        folder: action === "label" ? undefined : folder,
        labelName: action === "label" ? folder?.trim() || undefined : undefined,
        markAsRead,
        applyToThread: settings.gmailApplyActionsToThread === true,
      });
    } finally {
      end?.();
    }
  };

  // Moved or deleted since the scan, by another client or by the rules of
  // live mail: there is nothing left to do or to fix. Any other failure is one.
  const mailActionFailed = (a: CleanAction, e: unknown, extra: Partial<ActivityItem> = {}) => {
    const error = errorText(e);
    const settled = error === MESSAGE_GONE ? settledElsewhere(a) : null;
    if (settled) {
      carriedOut(a, settled);
      outcome.gone += 1;
    } else if (error === MESSAGE_GONE) {
      record(activityFor(a, "gone", now(), { reasoning: MESSAGE_GONE }));
      carriedOut(a, "gone");
      outcome.gone += 1;
    } else {
      outcome.failures.push(`${noSubject(a)}: ${error}`);
      record(activityFor(a, "error", now(), { error, ...extra }));
    }
  };
  // What follows a successful unsubscribe: the setting's action, else the rule's.
  const postOf = (a: CleanAction) =>
    settings.postUnsubscribeAction
      ? { action: settings.postUnsubscribeAction, folder: settings.postUnsubscribeFolder }
      : a.ruleAction
        ? { action: a.ruleAction, folder: a.folder }
        : null;

  await runWithConcurrency(split.mailActions, workersFor(split.mailActions, deps.accounts), async (a) => {
    if (!live()) return;
    if (dropSettled(a, "mail")) {
      outcome.mail.done += 1;
      progress();
      return;
    }
    const action = a.ruleAction ?? "label";
    try {
      await mailAction(a, action, a.folder, a.markAsRead);
      const done = pastTense[action] ?? action;
      record(activityFor(a, done, now()));
      carriedOut(a, done);
      outcome.mailApplied += 1;
      outcome.cleaned += 1;
    } catch (e) {
      mailActionFailed(a, e);
    }
    outcome.mail.done += 1;
    progress();
  });

  const own = new Set(deps.accounts.map((acc) => (acc.email ?? "").trim().toLowerCase()).filter((e) => e !== ""));
  // Another screen or a live decision may have unsubscribed since the scan:
  // the message gets what follows an unsubscribe, and no page is visited.
  const followUnsubscribed = async (a: CleanAction) => {
    if (dropSettled(a, "unsubscribe")) return unsubscribeEnded(a);
    const post = postOf(a);
    const reasoning = "Already unsubscribed from this subscription; no page was visited again.";
    try {
      if (post) await mailAction(a, post.action, post.folder, a.markAsRead);
      const done = post ? (pastTense[post.action] ?? post.action) : "allowed";
      record(activityFor(a, done, now(), { reasoning, ...(post?.folder ? { folder: post.folder } : {}) }));
      carriedOut(a, done);
      outcome.unsubscribeApplied += 1;
      outcome.alreadyUnsubscribed += 1;
      if (post) {
        outcome.cleaned += 1;
        outcome.mailApplied += 1;
      }
    } catch (e) {
      mailActionFailed(a, e, { reasoning });
    }
    unsubscribeEnded(a);
  };

  // After a failed unsubscribe of its subscription: the failure choice, no second visit.
  const followFailed = async (a: CleanAction) => {
    if (dropSettled(a, "unsubscribe")) return unsubscribeEnded(a);
    if (settings.unsubscribeFailureAction !== "trash") {
      const reason = "Automated unsubscribe failed. The message was left in place.";
      record(activityFor(a, "allowed", now(), { reasoning: reason, unsubscribeFailureReason: reason }));
      carriedOut(a, "allowed");
    } else {
      try {
        await mailAction(a, "trash", undefined, a.markAsRead);
        const reason = "Automated unsubscribe failed and the message was trashed instead.";
        record(activityFor(a, "trashed", now(), { reasoning: reason, unsubscribeFailureReason: reason }));
        carriedOut(a, "trashed");
        outcome.cleaned += 1;
      } catch (e) {
        const error = errorText(e);
        outcome.failures.push(`${noSubject(a)}: ${error}`);
        record(activityFor(a, "error", now(), { error, reasoning: "Automated unsubscribe failed and trashing the message also failed." }));
        unsubscribeEnded(a);
        return;
      }
    }
    outcome.unsubscribeApplied += 1;
    unsubscribeEnded(a);
  };

  // One visit per subscription: its other messages, in this run or in
  // live mail, wait for it, and in this run get what it gave.
  const failedHere = new Set<string>();
  await runWithConcurrency(split.unsubscribes, workersFor(split.unsubscribes, deps.accounts), async (a) => {
    if (!live()) return;
    const entry = subscriptionEntryOf(a, own);
    // A forged sender's message is never visited and speaks for no other.
    const claims = entry !== null && a.inboundAuthenticated !== false;
    for (;;) {
      // Before its visit, and again after waiting for another's.
      if (dropSettled(a, "unsubscribe")) return unsubscribeEnded(a);
      if (entry && unsubscribedRecord().has(entry)) return followUnsubscribed(a);
      if (claims && failedHere.has(entry)) return followFailed(a);
      const first = claims ? unsubscribeUnderWay(entry, a.from) : undefined;
      if (!first) break;
      const end = await first;
      if (!live()) return;
      // The visit may have spoken for this sender alone (one of a group's).
      if (end === "unsubscribed") return followUnsubscribed(a);
      if (end === "failed") return followFailed(a);
    }
    // A stopped attempt visited nothing: it tells no one of a failure.
    let end: UnsubscribeEnd = "failed";
    const release = claims ? claimUnsubscribe(entry, undefined, a.from) : () => {};
    try {
      await unsubscribeOne(a, entry, (e) => (end = e));
    } finally {
      if (claims && end === "failed") failedHere.add(entry);
      release(end);
    }
  });

  async function unsubscribeOne(a: CleanAction, entry: string | null, ended: (end: UnsubscribeEnd) => void) {
    const firstLink = a.unsubscribeLinks[0];
    const end = deps.beginBusy?.("unsubscribing");
    let answer: AutoUnsubscribeAnswer | null = null;
    let unsubscribeError = "";
    try {
      answer = await commands.autoUnsubscribe({
        accountId: a.accountId,
        seq: a.seq,
        uid: a.uid,
        uidValidity: a.uidValidity,
        messageId: a.messageId,
        internetMessageId: a.internetMessageId,
        threadId: a.threadId,
        from: a.from,
        subject: a.subject,
        to: a.to,
        cc: a.cc,
        unsubscribeLinks: a.unsubscribeLinks,
        oneClickUnsubscribeUrl: a.oneClickUnsubscribeUrl,
        markAsRead: a.markAsRead,
        modelConfig: deps.modelSettings,
        applyToThread: settings.gmailApplyActionsToThread === true,
        // The page carries out the failure choice once the visit ended: a
        // message kept while its page was visited is not trashed.
        onFailure: "leave",
        category: a.category ?? null,
        inboundAuthenticated: a.inboundAuthenticated ?? null,
      });
    } catch (e) {
      unsubscribeError = errorText(e);
    } finally {
      end?.();
    }
    // An attempt a cancel stopped did nothing: no fallback, it is not done,
    // and the message stays planned in the saved scan.
    if (!answer && unsubscribeError === CANCELLED) {
      ended("not_done");
      record(activityFor(a, "cancelled", now(), { reasoning: "The unsubscribe was cancelled. The message was left in place." }));
      return;
    }
    if (!answer && !live()) return ended("not_done");

    if (answer && answer.finalAction === "unsubscribed") {
      ended("unsubscribed");
      if (entry) addUnsubscribed([entry]);
      const reason = answer.reason || "Detected an unsubscribe link and completed the unsubscribe flow.";
      const unsubscribed = {
        unsubscribeUrl: answer.selectedUrl || firstLink,
        debugTrace: traceEndingIn(a.debugTrace, "unsubscribed"),
      };
      outcome.unsubscribeApplied += 1;
      outcome.unsubscribeSucceeded += 1;
      // The unsubscribe itself worked; a failing follow-up action is that
      // action's failure, not the unsubscribe's. A message kept or acted on
      // while the page was visited gets no follow-up: what was done stands.
      const settled = settledElsewhere(a);
      const movedSince = settled !== null && settled !== KEPT;
      const post = settled ? null : postOf(a);
      // On record as soon as the page answered, as the core counted it: a
      // stop during the follow-up leaves the unsubscribe in the history,
      // and the message still owed what follows it.
      if (post) record(activityFor(a, "unsubscribed", now(), { ...unsubscribed, reasoning: reason, leftInInbox: true }));
      let postError: string | null = null;
      if (post) {
        try {
          await mailAction(a, post.action, post.folder, a.markAsRead);
        } catch (e) {
          postError = errorText(e);
        }
      }
      // The core was told to leave the message; the reason says what this
      // run then did to it, and does not say it was left where an outcome
      // since moved it. The record of a message kept meanwhile leaves its
      // keep standing.
      const moved =
        post && postError === null ? `${reason.replace(LEFT_AS_IS, "")} ${followUpWords[post.action] ?? ""}`.trim() : movedSince ? reason.replace(LEFT_AS_IS, "") : reason;
      record(
        activityFor(a, "unsubscribed", now(), {
          ...unsubscribed,
          reasoning: moved,
          ...(post && postError === null ? { folder: post.folder } : {}),
          ...(settled === KEPT ? { leftInInbox: true } : {}),
        }),
      );
      carriedOut(a, "unsubscribed");
      if (postError === null) outcome.cleaned += 1;
      if (post && postError === null) outcome.mailApplied += 1;
      // Moved out of the inbox meanwhile by what settled it: no failure of this run's.
      const goneSince = postError === MESSAGE_GONE && ![null, KEPT].includes(settledElsewhere(a));
      if (goneSince) outcome.gone += 1;
      else if (post && postError !== null) {
        outcome.failures.push(`${noSubject(a)}: after unsubscribing, ${post.action} failed: ${postError}`);
        record(activityFor(a, "error", now(), { error: postError, reasoning: "Unsubscribed, but the follow-up mail action failed." }));
      }
    } else if (answer?.finalAction !== "trashed" && settledElsewhere(a)) {
      // The visit failed and the message was acted on meanwhile: the failure
      // choice has nothing left to do, and what was done stands.
      carriedOut(a, settledElsewhere(a)!);
    } else if (answer && (answer.finalAction === "trashed" || settings.unsubscribeFailureAction !== "trash")) {
      const reason = answer.reason || "Automated unsubscribe failed.";
      const action = answer.finalAction === "trashed" ? "trashed" : "allowed";
      record(
        activityFor(a, action, now(), {
          reasoning: reason,
          unsubscribeFailureReason: reason,
          unsubscribeUrl: answer.selectedUrl || firstLink,
          debugTrace: traceEndingIn(a.debugTrace, answer.finalAction),
        }),
      );
      carriedOut(a, action);
      outcome.unsubscribeApplied += 1;
      if (action === "trashed") outcome.cleaned += 1;
    } else if (settings.unsubscribeFailureAction !== "trash") {
      const reason = "Automated unsubscribe failed. The message was left in place.";
      record(activityFor(a, "allowed", now(), { reasoning: reason, unsubscribeFailureReason: reason, unsubscribeUrl: firstLink, error: unsubscribeError }));
      carriedOut(a, "allowed");
      outcome.unsubscribeApplied += 1;
    } else {
      // The failure choice "trash", carried out here after the visit.
      const failure = answer ? answer.reason || "Automated unsubscribe failed." : unsubscribeError;
      try {
        await mailAction(a, "trash", undefined, a.markAsRead);
        const reason = answer?.reason ? answer.reason.replace(LEFT_IN_PLACE, " The message was trashed instead.") : "Automated unsubscribe failed and the message was trashed instead.";
        const url = answer?.selectedUrl || firstLink;
        record(
          activityFor(a, "trashed", now(), {
            reasoning: reason,
            unsubscribeFailureReason: reason,
            unsubscribeUrl: url,
            ...(answer ? { debugTrace: traceEndingIn(a.debugTrace, "trashed") } : { error: unsubscribeError }),
          }),
        );
        carriedOut(a, "trashed");
        outcome.unsubscribeApplied += 1;
        outcome.cleaned += 1;
      } catch (e) {
        const error = errorText(e);
        outcome.failures.push(`${noSubject(a)}: ${failure} | fallback trash: ${error}`);
        record(
          activityFor(a, "error", now(), {
            error,
            reasoning: "Automated unsubscribe failed and trashing the message also failed.",
            unsubscribeFailureReason: failure,
          }),
        );
      }
    }
    unsubscribeEnded(a);
  }

  outcome.cancelled = !live();
  outcome.summary = failureSummary(outcome);
  return outcome;
}

// The plan after a run: what was carried out is marked with the action
// recorded and leaves the actions, so a later review offers only the rest.
export function markDone(plan: Plan, done: ReadonlyMap<string, string>): Plan {
  if (done.size === 0) return plan;
  const scannedMessages = plan.scannedMessages.map((r) => {
    const applied = done.get(inboxCleanerMessageKey(r));
    return applied ? { ...r, applied } : r;
  });
  const actions = plan.actions.filter((a) => !done.has(inboxCleanerMessageKey(a)));
  return { scannedMessages, actions };
}
