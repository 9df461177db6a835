// Subscriptions found from messages the interface already holds: the address
// helpers and the grouping of messages into one candidate per subscription.

import { allMatches } from "../../shared/matches";
import { runSteps, runStepsInTasks } from "../../shared/steps";
import type { MessageRef } from "../../triage/pipeline/settledOutcome";
import { listKey } from "../../triage/signals/lists";

export type DeliveryKind = "list" | "group" | "direct";

export interface SubscriptionCandidate {
  email: string;
  name: string;
  domain: string;
  sampleSubject: string;
  sampleFrom: string;
  sampleTo: string;
  count: number;
  unsubscribeLinks: string[];
  deliveryKind: DeliveryKind;
  isListSubscription: boolean;
  listId?: string;
  // The scanned messages it was found in, by their provider identity, so
  // that what is done to the subscription is recorded for each of them.
  messages?: SubscriptionMessageRef[];
  // Each sender of the subscription's mail with the links of its own mail:
  // a group or a list may carry several, and each is unsubscribed from on
  // its own. Absent in scans saved before senders were kept apart.
  senders?: CandidateSender[];
}

export interface SubscriptionMessageRef extends MessageRef {
  from: string;
  to?: string;
}

export interface CandidateSender {
  sampleFrom: string;
  sampleSubject: string;
  unsubscribeLinks: string[];
  // false when any of the sender's mail failed authentication.
  inboundAuthenticated?: boolean;
}

export interface GroupableMessage {
  from: string;
  to?: string;
  subject?: string;
  listId?: string | null;
  unsubscribeLinks?: string[];
  subscriptionScore?: number;
  accountId?: string;
  seq?: number;
  uid?: number;
  uidValidity?: number;
  messageId?: string;
  threadId?: string;
  inboundAuthenticated?: boolean;
}

function refOf(m: GroupableMessage): SubscriptionMessageRef[] {
  if (typeof m.accountId !== "string") return [];
  const ref: SubscriptionMessageRef = { accountId: m.accountId, from: m.from };
  for (const k of ["seq", "uid", "uidValidity"] as const) if (typeof m[k] === "number") ref[k] = m[k];
  for (const k of ["messageId", "threadId", "to", "subject"] as const) if (typeof m[k] === "string") ref[k] = m[k];
  return [ref];
}

// The senders a candidate's unsubscribe goes to; one made of the candidate
// itself for a scan saved without them. A list is one subscription whoever
// posts to it: it is left once, at the links of all its mail, and held back
// if any of that mail failed authentication.
export function sendersOf(c: SubscriptionCandidate): CandidateSender[] {
  if (c.senders && c.senders.length > 0 && c.deliveryKind !== "list") return c.senders;
  const whole: CandidateSender = { sampleFrom: c.sampleFrom, sampleSubject: c.sampleSubject, unsubscribeLinks: c.unsubscribeLinks };
  const verdicts = (c.senders ?? []).map((s) => s.inboundAuthenticated);
  if (verdicts.includes(false)) whole.inboundAuthenticated = false;
  else if (verdicts.length > 0 && verdicts.every((v) => v === true)) whole.inboundAuthenticated = true;
  return [whole];
}

function addSender(c: SubscriptionCandidate, message: GroupableMessage, sender: string, from: string) {
  const senders = (c.senders ??= []);
  let entry = senders.find((s) => senderAddressOf(s.sampleFrom) === sender);
  if (!entry) {
    entry = { sampleFrom: from, sampleSubject: message.subject ?? "", unsubscribeLinks: [] };
    senders.push(entry);
  }
  for (const link of message.unsubscribeLinks ?? []) if (!entry.unsubscribeLinks.includes(link)) entry.unsubscribeLinks.push(link);
  if (message.inboundAuthenticated === false) entry.inboundAuthenticated = false;
  else if (message.inboundAuthenticated === true && entry.inboundAuthenticated === undefined) entry.inboundAuthenticated = true;
}

const PLAUSIBLE = /^[a-z0-9._%+-]+@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}$/i;

export function isPlausibleEmail(text: string): boolean {
  return text.length >= 1 && text.length <= 254 && PLAUSIBLE.test(text);
}

export function senderAddressOf(from: string | null | undefined): string {
  const value = from ?? "";
  const bracketed = /<([^>]*)>/.exec(value);
  const raw = bracketed ? bracketed[1] : (value.trim().split(/[\s,;]+/)[0] ?? "");
  const address = raw.trim().toLowerCase();
  return isPlausibleEmail(address) ? address : "";
}

export function displayNameOf(from: string | null | undefined): string {
  const m = /^([^<]*)<[^>]*>/.exec(from ?? "");
  if (!m) return "";
  const name = m[1].trim();
  return name.length >= 2 && name.startsWith('"') && name.endsWith('"') ? name.slice(1, -1).trim() : name;
}

export function recipientAddressesOf(to: string | null | undefined): string[] {
  const value = to ?? "";
  const bracketed = allMatches(value, /<([^>]*)>/g).map((m) => m[1]);
  const parts = bracketed.length > 0 ? bracketed : value.split(",");
  return parts.map((p) => p.trim().toLowerCase()).filter((p) => p !== "" && isPlausibleEmail(p));
}

// What a subscription is called on screen. A group is keyed by the address it
// shares with others, usually a colleague's: it is named by its sender, and
// by how many more there are when its mail came from several (each of them
// is unsubscribed from), with no one address for them all.
export function subscriptionName(c: SubscriptionCandidate): { name: string; address: string | null } {
  if (c.deliveryKind === "group") {
    const address = senderAddressOf(c.sampleFrom) || c.email;
    const name = displayNameOf(c.sampleFrom) || address;
    const more = sendersOf(c).length - 1;
    if (more > 0) return { name: `${name} and ${more} more ${more === 1 ? "sender" : "senders"}`, address: null };
    return { name, address };
  }
  return { name: c.name || c.email, address: c.email };
}

export function groupSubscriptionCandidates(messages: GroupableMessage[], accountEmails: string[]): SubscriptionCandidate[] {
  return runSteps(groupingSteps(messages, accountEmails));
}

// groupSubscriptionCandidates a slice of messages a task: the thousands of a
// large scan grouped at once held the page for tens of milliseconds.
// The first slice too waits for a task of its own.
export function groupSubscriptionCandidatesInTasks(messages: GroupableMessage[], accountEmails: string[]): Promise<SubscriptionCandidate[]> {
  return runStepsInTasks(groupingSteps(messages, accountEmails));
}

// Each message joins its candidate in turn, so the slices group as one pass does.
const GROUPING_SLICE = 1_000;
function* groupingSteps(messages: GroupableMessage[], accountEmails: string[]): Generator<void, SubscriptionCandidate[], void> {
  const own = new Set(accountEmails.map((e) => e.toLowerCase()));
  const byKey = new Map<string, SubscriptionCandidate>();
  for (let i = 0; i < messages.length; i++) {
    if (i > 0 && i % GROUPING_SLICE === 0) yield;
    const message = messages[i];
    const links = message.unsubscribeLinks ?? [];
    if (links.length === 0 && (message.subscriptionScore ?? 0) < 50) continue;
    const sender = senderAddressOf(message.from);
    if (!sender) continue;
    const listId = listKey(message.listId);
    const recipients = recipientAddressesOf(message.to);
    const groupAddress = recipients.find((r) => !own.has(r));
    const display = displayNameOf(message.from);
    let key: string;
    let kind: DeliveryKind;
    let name: string;
    if (listId) {
      key = listId;
      kind = "list";
      name = display || listId;
    } else if (groupAddress) {
      key = groupAddress;
      kind = "group";
      name = groupAddress;
    } else {
      key = sender;
      kind = "direct";
      name = display || sender;
    }
    // A List-Id may read like an address: each kind keeps its own keys.
    const existing = byKey.get(`${kind} ${key}`);
    const sampleFrom = display ? `${display} <${sender}>` : sender;
    if (existing) {
      existing.count += 1;
      for (const link of links) if (!existing.unsubscribeLinks.includes(link)) existing.unsubscribeLinks.push(link);
      existing.messages?.push(...refOf(message));
      addSender(existing, message, sender, sampleFrom);
      continue;
    }
    const at = key.indexOf("@");
    const candidate: SubscriptionCandidate = {
      email: key,
      name,
      domain: at >= 0 ? key.slice(at + 1) : "",
      sampleSubject: message.subject ?? "",
      sampleFrom,
      sampleTo: recipients[0] ?? key,
      count: 1,
      unsubscribeLinks: [...new Set(links)],
      deliveryKind: kind,
      isListSubscription: kind === "list",
    };
    if (message.listId) candidate.listId = message.listId;
    const refs = refOf(message);
    if (refs.length > 0) candidate.messages = refs;
    addSender(candidate, message, sender, sampleFrom);
    byKey.set(`${kind} ${key}`, candidate);
  }
  // Array.prototype.sort is stable, so equal counts keep first-seen order.
  return [...byKey.values()].sort((a, b) => b.count - a.count);
}
