// Who a subscription is and what the user already decided about it: the
// identity of a message or candidate, the protection and history questions
// the Subscriptions screen, the Inbox Cleaner and the onboarding ask, the
// search over candidates and the saved scan. Pure; nothing here calls the
// core or stores anything.
import { isSubscriptionProtected } from "../../triage/signals/lists";
import type { ProtectionEntry } from "../../triage/rules/types";
import { inboxSubscriptionGroupKey, type SubscriptionMailSigns, unsubscribedBefore } from "./groupKey";
import { isPlausibleEmail, type DeliveryKind, type SubscriptionCandidate } from "./grouping";

export type Assignment = "keep" | "unsubscribe";

export interface SavedSubscriptionScan {
  scanResults: SubscriptionCandidate[];
  assignments: [string, Assignment][];
  scanDays: number;
  scannedAt: string;
}

export interface ParsedAddress {
  email: string;
  display: string;
}

export type SubscriptionIdentity =
  | { kind: "group-to"; groupEmail: string; groupDomain: string }
  | { kind: "list-subject"; listName: string }
  | { kind: "direct" };

export interface IdentityItem {
  from: string;
  to?: string | null;
  subject?: string | null;
}

type Addresses = ReadonlySet<string> | readonly string[];

const ownSet = (addresses: Addresses): ReadonlySet<string> =>
  new Set([...addresses].map((a) => a.trim().toLowerCase()));

const NOTICE_TAGS = new Set([
  "action required",
  "external",
  "important",
  "urgent",
  "warning",
  "caution",
  "notice",
  "alert",
  "reminder",
  "fyi",
  "info",
  "update",
  "follow up",
  "follow-up",
  "critical",
  "high priority",
  "low priority",
  "confidential",
  "sensitive",
  "required",
  "attention",
]);

const unquote = (text: string): string =>
  text.length >= 2 && text.startsWith('"') && text.endsWith('"') ? text.slice(1, -1).trim() : text;

function normalizeDomainInput(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/^[.@]/, "")
    .replace(/^https?:\/\//, "");
}

function parseAddress(value: string | null | undefined): ParsedAddress {
  const text = value ?? "";
  const m = /<([^>]*)>/.exec(text);
  if (m) {
    const inner = m[1].trim();
    const email = isPlausibleEmail(inner.toLowerCase()) ? inner.toLowerCase() : "";
    const rest = unquote((text.slice(0, m.index) + text.slice(m.index + m[0].length)).trim());
    return { email, display: rest || email || inner };
  }
  const bare = text.trim();
  const email = isPlausibleEmail(bare.toLowerCase()) ? bare.toLowerCase() : "";
  return { email, display: email || bare };
}

function subjectListName(subject: string | null | undefined): string | null {
  const m = /^\s*\[([^\]]*)\]/.exec(subject ?? "");
  const name = m ? m[1].trim() : "";
  if (!name || NOTICE_TAGS.has(name.toLowerCase())) return null;
  return name;
}

function identifySubscription(item: IdentityItem, accountAddresses: Addresses): SubscriptionIdentity {
  if ((item.to ?? "").trim()) {
    const to = parseAddress(item.to).email;
    if (!ownSet(accountAddresses).has(to)) {
      const at = to.indexOf("@");
      return { kind: "group-to", groupEmail: to, groupDomain: at >= 0 ? to.slice(at + 1) : "" };
    }
  }
  const listName = subjectListName(item.subject);
  if (listName) return { kind: "list-subject", listName };
  return { kind: "direct" };
}

function subscriptionIdentityKey(item: IdentityItem, accountAddresses: Addresses): string {
  const identity = identifySubscription(item, accountAddresses);
  if (identity.kind === "group-to") return `group:${identity.groupEmail}`;
  if (identity.kind === "list-subject") return `subj:${identity.listName.toLowerCase()}`;
  return `from:${parseAddress(item.from).email}`;
}

function groupKeyOf(message: { from: string; to?: string | null; listId?: string | null }, accountAddresses: Addresses) {
  return inboxSubscriptionGroupKey(message, ownSet(accountAddresses));
}

function resolveSubscriptionScan(
  candidate: Pick<SubscriptionCandidate, "email" | "domain">,
  protection: readonly ProtectionEntry[],
): { isProtected: boolean; assignment: Assignment } {
  const isProtected =
    isSubscriptionProtected(candidate.email, null, protection) || isSubscriptionProtected(candidate.domain, null, protection);
  return { isProtected, assignment: isProtected ? "keep" : "unsubscribe" };
}

export interface HistoryAction {
  ruleAction: "trash" | null;
  historySource: "keep" | "unsubscribed" | null;
}

function resolveInboxCleanerHistoryAction(
  message: SubscriptionMailSigns & { to?: string | null },
  accountAddresses: Addresses,
  protection: readonly ProtectionEntry[],
  unsubscribedSenders: Iterable<string>,
): HistoryAction {
  const key = groupKeyOf(message, accountAddresses);
  if (isSubscriptionProtected(key, message.from, protection))
    return { ruleAction: null, historySource: "keep" };
  if (unsubscribedBefore(message, key, new Set(unsubscribedSenders))) return { ruleAction: "trash", historySource: "unsubscribed" };
  return { ruleAction: null, historySource: null };
}

export type ResolveQuery =
  | { mode: "scan"; candidate: Pick<SubscriptionCandidate, "email" | "domain">; protection: readonly ProtectionEntry[] }
  | { mode: "history"; item: IdentityItem; accountAddresses: Addresses };

export type Resolution =
  | { mode: "scan"; isProtected: boolean; assignment: Assignment }
  | { mode: "history"; identity: SubscriptionIdentity; sender: ParsedAddress };

function resolve(query: ResolveQuery): Resolution {
  if (query.mode === "scan") return { mode: "scan", ...resolveSubscriptionScan(query.candidate, query.protection) };
  return {
    mode: "history",
    identity: identifySubscription(query.item, query.accountAddresses),
    sender: parseAddress(query.item.from),
  };
}

export const subscriptionIdentity = {
  normalizeDomainInput,
  parseAddress,
  subjectListName,
  identifySubscription,
  subscriptionIdentityKey,
  inboxSubscriptionGroupKey: groupKeyOf,
  resolveSubscriptionScan,
  resolveInboxCleanerHistoryAction,
  resolve,
} as const;

export function matchesSubscriptionSearch(candidate: SubscriptionCandidate, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [candidate.email, candidate.name, candidate.sampleFrom, candidate.sampleTo, candidate.sampleSubject, candidate.domain].some(
    (field) => (field ?? "").toLowerCase().includes(q),
  );
}

export function deliveryKindOf(
  item: { deliveryKind?: string | null; listId?: string | null; isListSubscription?: boolean } | Pick<ProtectionEntry, "deliveryKind">,
): DeliveryKind | string {
  if (item.deliveryKind) return item.deliveryKind;
  const c = item as { listId?: string | null; isListSubscription?: boolean };
  if (c.listId) return "list";
  if (c.isListSubscription) return "group";
  return "direct";
}
