// One scanned inbox message with what the rules would do to it, built from
// the fetched message and its decision without acting on anything.
import type { Decision } from "../../triage/decision/decideMessage";
import { bulkCategories, type ProtectionEntry } from "../../triage/rules/rules";
import { isSubscriptionProtected, listKey } from "../../triage/signals";
import { isPlausibleEmail, recipientAddressesOf, senderAddressOf } from "../subscriptionIdentity/grouping";
import { unsubscribedBefore } from "../subscriptionIdentity/groupKey";

export interface InboxMessage {
  accountId: string;
  seq: number;
  uid?: number;
  uidValidity?: number;
  messageId?: string;
  // The Message-ID header where messageId is the provider's API id.
  internetMessageId?: string;
  threadId?: string;
  isRead?: boolean;
  from: string;
  sender?: string;
  to: string;
  cc?: string;
  subject: string;
  body: string;
  // The top-level content header fields that reading `body` needs.
  contentHeaders?: string;
  unsubscribeLinks?: string[];
  oneClickUnsubscribeUrl?: string;
  listId?: string;
  listUnsubscribe?: boolean;
  inReplyTo?: string;
  references?: string;
  // false: the sender failed authentication, so its links are never visited.
  inboundAuthenticated?: boolean;
}

export type ScanStatus = "actionable" | "allowed" | "timed_out" | "failed" | "parse_failed";

export interface ScannedMessage extends InboxMessage {
  unsubscribeLinks: string[];
  category: string;
  confidence: number;
  reasoning?: string;
  customRuleReasoning?: string;
  matchedRuleId: string | null;
  ruleAction: string | null;
  folder?: string;
  ruleLabel: string | null;
  markAsRead: boolean;
  shouldUnsubscribe: boolean;
  debugTrace?: unknown;
  // Set once an Inbox Cleaner run carried the plan out: the action recorded.
  applied?: string;
  classificationStatus: ScanStatus;
  scanRoute: Decision["route"];
}

export interface ScanResult {
  msg: InboxMessage;
  decision: Decision;
}

export function proposedScanStatus(message: InboxMessage, decision: Decision): ScanStatus {
  if (decision.resolution?.activeRule) return "actionable";
  if ((message.unsubscribeLinks?.length ?? 0) > 0 && decision.route !== "blocked") return "actionable";
  switch (decision.classification?.status) {
    case "timed_out":
      return "timed_out";
    case "failed":
    case "budget_exceeded":
      return "failed";
    case "parse_failed":
      return "parse_failed";
    default:
      return "allowed";
  }
}

export function inboxSubscriptionGroupKey(message: Pick<InboxMessage, "from" | "to" | "listId">, accountEmails: string[]): string | null {
  const sender = senderAddressOf(message.from);
  if (!sender) return null;
  const listId = listKey(message.listId);
  if (listId) return listId;
  // A handful of addresses: a look through the list costs less than a set made per message.
  const foreign = recipientAddressesOf(message.to).filter((r) => isPlausibleEmail(r) && !accountEmails.includes(r));
  return foreign.length === 1 ? foreign[0] : sender;
}

// The protection-list match of a subscription key: a domain entry protects
// addresses and list keys at it and at its sub-domains.
export const isProtected = (key: string, list: ProtectionEntry[]): boolean => isSubscriptionProtected(key, null, list);

export function historyAction(
  message: Pick<InboxMessage, "from" | "to" | "listId" | "listUnsubscribe" | "oneClickUnsubscribeUrl">,
  accountEmails: string[],
  protection: ProtectionEntry[],
  unsubscribed: Set<string>,
) {
  const key = inboxSubscriptionGroupKey(message, accountEmails);
  if (isSubscriptionProtected(key, message.from, protection)) {
    return { ruleAction: null, historySource: "keep" as const };
  }
  if (unsubscribedBefore(message, key, unsubscribed)) return { ruleAction: "trash", historySource: "unsubscribed" as const };
  return { ruleAction: null, historySource: null };
}

export interface BuildContext {
  accountEmails: string[];
  protection: ProtectionEntry[];
  unsubscribedSenders: Set<string>;
  markAsReadNoMatterWhat: boolean;
  accountAutoUnsubscribe: boolean;
}

export function buildScannedMessage(message: InboxMessage, decision: Decision, status: ScanStatus, ctx: BuildContext): ScannedMessage {
  const c = decision.classification;
  const ok = c?.status === "ok";
  const resolution = decision.resolution;
  const active = resolution?.activeRule ?? null;
  const isCustom = !!active && !("category" in active);
  const history = historyAction(message, ctx.accountEmails, ctx.protection, ctx.unsubscribedSenders);
  const links = message.unsubscribeLinks ?? [];

  const markAsRead = history.historySource === "keep" ? false : (resolution?.markAsRead ?? ctx.markAsReadNoMatterWhat);
  let ruleAction: string | null;
  if (decision.route === "blocked") ruleAction = "trash";
  else if (decision.route === "allowlisted") ruleAction = resolution?.ruleAction ?? null;
  else {
    const ignoreHistory = isCustom && typeof (active as { threshold?: number }).threshold !== "number";
    ruleAction = (ignoreHistory ? null : history.ruleAction) ?? resolution?.ruleAction ?? null;
  }

  let shouldUnsubscribe = false;
  // Already unsubscribed, on whichever screen: nothing to visit again.
  if (decision.route === "evaluated" && history.historySource === null && ctx.accountAutoUnsubscribe && c && ok) {
    if (bulkCategories.has(c.category) && resolution?.ruleAction && links.length > 0) {
      let confidence: number;
      let threshold: number;
      if (!active) {
        confidence = c.confidence;
        threshold = 0;
      } else if (isCustom) {
        const own = (active as { threshold?: number }).threshold;
        threshold = typeof own === "number" ? own : 70;
        confidence = c.customRuleConfidence ?? threshold;
      } else {
        confidence = c.confidence;
        threshold = (active as { threshold: number }).threshold;
      }
      shouldUnsubscribe = confidence >= threshold;
    }
  }

  let ruleLabel: string | null = null;
  if (active) {
    const a = active as { label?: string; title?: string; description?: string };
    ruleLabel = a.label ?? (a.title || a.description || null);
  } else if (decision.route === "blocked") ruleLabel = "Blocked Sender";

  const hasWork = ruleAction !== null || (markAsRead && message.isRead === false) || shouldUnsubscribe;
  const record: ScannedMessage = {
    ...message,
    unsubscribeLinks: links,
    category: ok ? c!.category : "unknown",
    confidence: ok ? c!.confidence : 0,
    matchedRuleId: resolution?.matchedRuleId ?? null,
    ruleAction,
    ruleLabel,
    markAsRead,
    shouldUnsubscribe,
    debugTrace: decision.trace,
    // A message proposed as actionable that ends with nothing to do would
    // otherwise sit in neither list of the plan; it counts as allowed.
    classificationStatus: hasWork ? "actionable" : status === "actionable" ? "allowed" : status,
    scanRoute: decision.route,
  };
  if (ok && c!.reasoning) record.reasoning = c!.reasoning;
  if (ok && c!.customRuleReasoning) record.customRuleReasoning = c!.customRuleReasoning;
  const folder = resolution?.folder;
  if (folder) record.folder = folder;
  return record;
}
