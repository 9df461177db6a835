// The Inbox Cleaner's plan and its execution: turning scanned decisions into
// records and clean actions, splitting the actions for the apply step and
// carrying them out through an injected command layer.
import { errorText } from "../../shared/commandErrors";
import type { Account } from "../../shared/types";
import type { ActivityItem } from "../../triage/pipeline/activity";
import type { ProtectionEntry } from "../../triage/rules/rules";
import type { InterfaceSettings, ModelSettings } from "../../triage/settings/settings";
import { runWithConcurrency } from "../../triage/signals";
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

export function inboxCleanerMessageKey(m: Pick<InboxMessage, "accountId" | "messageId" | "seq" | "uid">): string {
  return m.messageId ? `${m.accountId}:${m.messageId}` : `${m.accountId}:${m.seq}:${m.uid ?? "none"}`;
}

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
  return { record, action: toCleanAction(record) };
}

// The plan of a whole scan: entries without a decision (the decision threw)
// are left out.
export function planScan(results: readonly (ScanResult | null)[], ctx: PlanContext): Plan {
  const plan: Plan = { scannedMessages: [], actions: [] };
  for (const entry of results) {
    if (!entry) continue;
    const { record, action } = planMessage(entry.msg, entry.decision, ctx);
    plan.scannedMessages.push(record);
    if (action) plan.actions.push(action);
  }
  return plan;
}

// Replaces the records (and actions) of the given messages by key, keeping
// the order of the plan.
export function replaceInPlan(plan: Plan, updates: readonly { record: ScannedMessage; action: CleanAction | null }[]): Plan {
  if (updates.length === 0) return plan;
  const byKey = new Map(updates.map((u) => [inboxCleanerMessageKey(u.record), u]));
  const scannedMessages = plan.scannedMessages.map((r) => byKey.get(inboxCleanerMessageKey(r))?.record ?? r);
  const actions: CleanAction[] = [];
  for (const r of scannedMessages) {
    const key = inboxCleanerMessageKey(r);
    const u = byKey.get(key);
    if (u) {
      if (u.action) actions.push(u.action);
    } else {
      const old = plan.actions.find((a) => inboxCleanerMessageKey(a) === key);
      if (old) actions.push(old);
    }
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

// Every action not kept lands in exactly one of the two lists: one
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
      const list = a.listId?.trim().toLowerCase();
      if (!list || !lists.has(list)) {
        if (list) lists.add(list);
        split.unsubscribes.push(a);
        continue;
      }
      split.mailActions.push({ ...a, shouldUnsubscribe: false });
      continue;
    }
    split.mailActions.push(a);
  }
  return split;
}

export interface ApplyProgress {
  mail: { done: number; total: number };
  unsubscribe: { done: number; total: number };
}

export interface ApplyOutcome extends ApplyProgress {
  mailApplied: number;
  unsubscribeApplied: number;
  // Of the unsubscribes, those that actually unsubscribed.
  unsubscribeSucceeded: number;
  failures: string[];
  summary: string | null;
  cancelled: boolean;
}

export interface ApplyDeps {
  commands: CleanerCommands;
  accounts: Account[];
  settings: InterfaceSettings;
  modelSettings: ModelSettings;
  onActivity: (items: ActivityItem[]) => void;
  onProgress?: (progress: ApplyProgress) => void;
  isLive?: () => boolean;
  beginBusy?: (kind: "deleting" | "applying_rules" | "unsubscribing") => () => void;
  now?: () => number;
}

const pastTense: Record<string, string> = {
  archive: "archived",
  trash: "trashed",
  move_to_folder: "moved",
  quarantine: "quarantined",
  label: "labeled",
};

const noSubject = (a: CleanAction) => a.subject || "(no subject)";

function activityFor(a: CleanAction, action: string, now: number, extra: Record<string, unknown> = {}): ActivityItem {
  const item: ActivityItem = {
    id: a.messageId ? `inbox-cleaner-${a.accountId}-${a.messageId}-${action}` : `inbox-cleaner-${a.accountId}-${a.seq}-${action}-${now}`,
    accountId: a.accountId,
    seq: a.seq,
    uid: a.uid,
    messageId: a.messageId,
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
    mail: { done: 0, total: split.mailActions.length },
    unsubscribe: { done: 0, total: split.unsubscribes.length },
    mailApplied: 0,
    unsubscribeApplied: 0,
    unsubscribeSucceeded: 0,
    failures: [],
    summary: null,
    cancelled: false,
  };
  const progress = () => deps.onProgress?.({ mail: { ...outcome.mail }, unsubscribe: { ...outcome.unsubscribe } });
  const record = (item: ActivityItem) => deps.onActivity([item]);

  const mailAction = async (a: CleanAction, action: string, folder: string | undefined, markAsRead: boolean) => {
    const end = deps.beginBusy?.(action === "trash" ? "deleting" : "applying_rules");
    try {
      await commands.applyMailAction({
        accountId: a.accountId,
        seq: a.seq,
        uid: a.uid,
        uidValidity: a.uidValidity,
        messageId: a.messageId,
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

  await runWithConcurrency(split.mailActions, workersFor(split.mailActions, deps.accounts), async (a) => {
    if (!live()) return;
    const action = a.ruleAction ?? "label";
    try {
      await mailAction(a, action, a.folder, a.markAsRead);
      if (!live()) return;
      record(activityFor(a, pastTense[action] ?? action, now()));
      outcome.mailApplied += 1;
    } catch (e) {
      if (!live()) return;
      const error = errorText(e);
      outcome.failures.push(`${noSubject(a)}: ${error}`);
      record(activityFor(a, "error", now(), { error }));
    }
    outcome.mail.done += 1;
    progress();
  });

  await runWithConcurrency(split.unsubscribes, workersFor(split.unsubscribes, deps.accounts), async (a) => {
    if (!live()) return;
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
        onFailure: settings.unsubscribeFailureAction === "trash" ? "trash" : "leave",
        category: a.category ?? null,
      });
    } catch (e) {
      unsubscribeError = errorText(e);
    } finally {
      end?.();
    }
    if (!live()) return;

    if (answer && answer.finalAction === "unsubscribed") {
      record(
        activityFor(a, "unsubscribed", now(), {
          reasoning: answer.reason || "Detected an unsubscribe link and completed the unsubscribe flow.",
          unsubscribeUrl: answer.selectedUrl || firstLink,
          debugTrace: traceEndingIn(a.debugTrace, "unsubscribed"),
        }),
      );
      outcome.unsubscribeApplied += 1;
      outcome.unsubscribeSucceeded += 1;
      // The unsubscribe itself worked; a failing follow-up action is that
      // action's failure, not the unsubscribe's.
      const post = settings.postUnsubscribeAction
        ? { action: settings.postUnsubscribeAction, folder: settings.postUnsubscribeFolder }
        : a.ruleAction
          ? { action: a.ruleAction, folder: a.folder }
          : null;
      if (post) {
        try {
          await mailAction(a, post.action, post.folder, a.markAsRead);
        } catch (e) {
          if (!live()) return;
          const error = errorText(e);
          outcome.failures.push(`${noSubject(a)}: after unsubscribing, ${post.action} failed: ${error}`);
          record(activityFor(a, "error", now(), { error, reasoning: "Unsubscribed, but the follow-up mail action failed." }));
        }
      }
    } else if (answer) {
      const reason = answer.reason || "Automated unsubscribe failed.";
      record(
        activityFor(a, answer.finalAction === "trashed" ? "trashed" : "allowed", now(), {
          reasoning: reason,
          unsubscribeFailureReason: reason,
          unsubscribeUrl: answer.selectedUrl || firstLink,
          debugTrace: traceEndingIn(a.debugTrace, answer.finalAction),
        }),
      );
      outcome.unsubscribeApplied += 1;
    } else if (settings.unsubscribeFailureAction !== "trash") {
      const reason = "Automated unsubscribe failed. The message was left in place.";
      record(activityFor(a, "allowed", now(), { reasoning: reason, unsubscribeFailureReason: reason, unsubscribeUrl: firstLink, error: unsubscribeError }));
      outcome.unsubscribeApplied += 1;
    } else {
      try {
        await mailAction(a, "trash", undefined, a.markAsRead);
        if (!live()) return;
        const reason = "Automated unsubscribe failed and the message was trashed instead.";
        record(activityFor(a, "trashed", now(), { reasoning: reason, unsubscribeFailureReason: reason, unsubscribeUrl: firstLink, error: unsubscribeError }));
        outcome.unsubscribeApplied += 1;
      } catch (e) {
        if (!live()) return;
        const error = errorText(e);
        outcome.failures.push(`${noSubject(a)}: ${unsubscribeError} | fallback trash: ${error}`);
        record(
          activityFor(a, "error", now(), {
            error,
            reasoning: "Automated unsubscribe failed and trashing the message also failed.",
            unsubscribeFailureReason: unsubscribeError,
          }),
        );
      }
    }
    outcome.unsubscribe.done += 1;
    progress();
  });

  outcome.cancelled = !live();
  outcome.summary = failureSummary(outcome);
  return outcome;
}
