// The subscriptions the user has left, whoever did the unsubscribe: the
// Subscriptions screen, the Inbox Cleaner, the go-live replay or a live
// decision. Each reads it before visiting a page and adds to it as its
// unsubscribe succeeds, so no screen visits a page another already did.
import { readStoredList, writeStoredJson } from "../shared/storage/localJson";
import { text } from "../shared/storage/shape";
import { listKey } from "../triage/signals/lists";
import { inboxSubscriptionGroupKey, isSharedRecipientEntry, unsubscribedEntry, unsubscribedEntryOf, type SubscriptionMailSigns } from "./subscriptionIdentity/groupKey";
import { senderAddressOf, type SubscriptionCandidate } from "./subscriptionIdentity/grouping";

export const UNSUBSCRIBED_SENDERS_KEY = "tandrel:unsubscribedSenders";

type Listener = (entries: ReadonlySet<string>) => void;

// What a failed write could not store, still honoured until the next
// write that succeeds.
let unstored: Set<string> = new Set();
const listeners = new Set<Listener>();

// A list's entry goes by its key as every list key is compared, so one
// stored in its bracketed form ("list:<weekly.paper.example>") still counts.
const recordEntry = (entry: string): string => {
  const e = entry.toLowerCase();
  return e.startsWith("list:") ? `list:${listKey(e.slice(5))}` : e;
};

// Asked by an entry built from an older build's saved scan ("list:<id>"), the
// record answers as it was written. An older build's entry for a
// co-recipient is kept as stored and answers for no one.
class RecordEntries extends Set<string> {
  override has(entry: string): boolean {
    const e = recordEntry(entry);
    return !isSharedRecipientEntry(e) && super.has(e);
  }
}

// Read afresh each time: a restored backup or another screen's write is seen at once.
export function unsubscribedRecord(): ReadonlySet<string> {
  const stored = new RecordEntries(readStoredList(UNSUBSCRIBED_SENDERS_KEY, text).map(recordEntry));
  for (const e of unstored) stored.add(e);
  return stored;
}

export function saveUnsubscribedRecord(next: Iterable<string>): ReadonlySet<string> {
  const set = new RecordEntries(Array.from(next, recordEntry));
  unstored = writeStoredJson(UNSUBSCRIBED_SENDERS_KEY, [...set]) ? new Set() : set;
  for (const listener of listeners) listener(set);
  return set;
}

export function addUnsubscribed(entries: Iterable<string>): void {
  const current = unsubscribedRecord();
  const fresh = Array.from(entries, recordEntry).filter((e) => !current.has(e));
  if (fresh.length > 0) saveUnsubscribedRecord([...current, ...fresh]);
}

export function onUnsubscribedRecordChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The record's entry for the subscription a message's unsubscribe leaves.
export function subscriptionEntryOf(message: Pick<SubscriptionMailSigns, "from" | "listId"> & { to?: string | null }, ownAddresses: ReadonlySet<string>): string | null {
  const key = inboxSubscriptionGroupKey(message, ownAddresses);
  return key ? unsubscribedEntryOf(message, key) : null;
}

type Candidate = Pick<SubscriptionCandidate, "deliveryKind" | "email" | "messages" | "senders"> & Partial<Pick<SubscriptionCandidate, "sampleFrom" | "count">>;

// The senders a candidate outside a list stands for, each one subscription
// of its own: a group's are those its mail came from. A group saved without
// them names its one sender only when it was found in one message.
function sendersIn(c: Candidate): string[] {
  if (c.deliveryKind === "direct") return [c.email];
  const found = new Set<string>();
  for (const from of [...(c.senders ?? []).map((s) => s.sampleFrom), ...(c.messages ?? []).map((m) => m.from)]) {
    const sender = senderAddressOf(from);
    if (sender) found.add(sender);
  }
  if (found.size === 0 && c.count === 1 && senderAddressOf(c.sampleFrom)) found.add(senderAddressOf(c.sampleFrom));
  return [...found];
}

// The entries a subscription found on the Subscriptions screen goes by, as
// live mail, the Inbox Cleaner and go-live name its mail: a list's own, else
// each of its senders'.
export function candidateEntries(c: Candidate): string[] {
  return c.deliveryKind === "list" ? [unsubscribedEntry("list", c.email)] : sendersIn(c);
}

// Left already, on whichever screen: a list by its own entry, any other once
// every one of its senders left.
export function candidateLeft(c: Candidate, record: ReadonlySet<string>): boolean {
  const entries = candidateEntries(c);
  return entries.length > 0 && entries.every((e) => record.has(e));
}

// How an unsubscribe under way ended: left, failed, or not attempted at all
// (cancelled, no slot free), which leaves the next message to try.
export type UnsubscribeEnd = "unsubscribed" | "failed" | "not_done";

// One unsubscribe of a subscription at a time, whoever makes it (the Inbox
// Cleaner, a live decision, the go-live replay): the others wait for it.
// A visit for one sender of a group (whose senders each leave on their
// own) ends so only for that sender's mail: for the others it was not done.
interface Claim {
  pending: Promise<UnsubscribeEnd>;
  sender?: string;
}
const underWay = new Map<string, Claim>();

// Told to mail that was not visited because another visit of its
// subscription failed a moment before.
export const VISITED_ELSEWHERE = "Another unsubscribe of this subscription failed just now; its page was not visited again.";

// When a claimed visit last failed, for the whole subscription or for one
// sender of a group: mail that reaches its unsubscribe a moment after the
// visit ended is told of the failure as mail that waited for it was. A
// failure of the whole no longer speaks for a sender of it that left since.
const wholeFailed = new Map<string, { at: number; leftSince: Set<string> }>();
const senderFailed = new Map<string, Map<string, number>>();

export function lastFailedVisit(entry: string, sender?: string): number | undefined {
  const key = recordEntry(entry);
  const own = senderAddressOf(sender);
  const whole = wholeFailed.get(key);
  const times = [own === "" ? undefined : senderFailed.get(key)?.get(own), whole && !(own !== "" && whole.leftSince.has(own)) ? whole.at : undefined];
  const known = times.filter((t) => t !== undefined);
  return known.length > 0 ? Math.max(...known) : undefined;
}

function noteEnd(key: string, end: UnsubscribeEnd, claimed: string | undefined, visited: string | undefined): void {
  if (end === "failed") {
    if (visited === undefined) wholeFailed.set(key, { at: Date.now(), leftSince: new Set() });
    else senderFailed.set(key, (senderFailed.get(key) ?? new Map<string, number>()).set(visited, Date.now()));
  } else if (end === "unsubscribed" && claimed === undefined) {
    wholeFailed.delete(key);
    senderFailed.delete(key);
  } else if (end === "unsubscribed" && claimed !== undefined) {
    senderFailed.get(key)?.delete(claimed);
    wholeFailed.get(key)?.leftSince.add(claimed);
  }
}

export function unsubscribeUnderWay(entry: string, sender?: string): Promise<UnsubscribeEnd> | undefined {
  const claim = underWay.get(recordEntry(entry));
  if (!claim || claim.sender === undefined) return claim?.pending;
  // Mail without a plain address is no sender's of the group.
  const own = senderAddressOf(sender);
  if (own !== "" && claim.sender === own) return claim.pending;
  return claim.pending.then(() => "not_done");
}

// Nothing may be awaited between the look-up above and this claim.
// `visited`: whose page the visit opens. A group's senders each have their
// own page: one's failure holds off that sender's mail alone, even when
// the visit was the whole group's.
export function claimUnsubscribe(entry: string, sender?: string, visited?: string): (end: UnsubscribeEnd) => void {
  const key = recordEntry(entry);
  let release!: (end: UnsubscribeEnd) => void;
  const pending = new Promise<UnsubscribeEnd>((resolve) => (release = resolve));
  const claim: Claim = sender === undefined ? { pending } : { pending, sender: senderAddressOf(sender) };
  underWay.set(key, claim);
  const failedSender = claim.sender ?? (key.startsWith("group:") && visited !== undefined ? senderAddressOf(visited) : undefined);
  return (end) => {
    if (underWay.get(key) === claim) underWay.delete(key);
    noteEnd(key, end, claim.sender, failedSender);
    release(end);
  };
}

export function resetUnsubscribedRecordForTests(): void {
  unstored = new Set();
  listeners.clear();
  underWay.clear();
  wholeFailed.clear();
  senderFailed.clear();
}
