// The subscriptions the user has left, whoever did the unsubscribe: the
// Subscriptions screen, the Inbox Cleaner, the go-live replay or a live
// decision. Each reads it before visiting a page and adds to it as its
// unsubscribe succeeds, so no screen visits a page another already did.
import { readStoredList, writeStoredJson } from "../shared/storage/localJson";
import { text } from "../shared/storage/shape";
import { listKey } from "../triage/signals/lists";
import { inboxSubscriptionGroupKey, unsubscribedEntry, unsubscribedEntryOf, type SubscriptionMailSigns } from "./subscriptionIdentity/groupKey";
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
// record answers as it was written.
class RecordEntries extends Set<string> {
  override has(entry: string): boolean {
    return super.has(recordEntry(entry));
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

type Candidate = Pick<SubscriptionCandidate, "deliveryKind" | "email" | "messages">;

// The entries a subscription found on the Subscriptions screen goes by: its
// own, and for mail outside a list each message's as live mail, the Inbox
// Cleaner and go-live name it (a newsletter sent to its own address, or to
// others besides the reader, is found there as a group but read elsewhere
// as its sender's).
export function candidateEntries(c: Candidate, ownAddresses: ReadonlySet<string>): string[] {
  const entries = new Set([unsubscribedEntry(c.deliveryKind, c.email)]);
  if (c.deliveryKind !== "list")
    for (const m of c.messages ?? []) {
      const entry = subscriptionEntryOf(m, ownAddresses);
      if (entry) entries.add(entry);
    }
  return [...entries];
}

// Left already, on whichever screen: by its own entry, or outside a list by
// the entry of every one of its messages.
export function candidateLeft(c: Candidate, record: ReadonlySet<string>, ownAddresses: ReadonlySet<string>): boolean {
  if (record.has(unsubscribedEntry(c.deliveryKind, c.email))) return true;
  if (c.deliveryKind === "list") return false;
  const entries = (c.messages ?? []).map((m) => subscriptionEntryOf(m, ownAddresses));
  return entries.length > 0 && entries.every((e) => e !== null && record.has(e));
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

// When a claimed visit last failed, and for which sender of a group: mail
// that reaches its unsubscribe a moment after the visit ended is told of
// the failure as mail that waited for it was.
const failedAt = new Map<string, { at: number; sender?: string }>();

export function lastFailedVisit(entry: string, sender?: string): number | undefined {
  const failed = failedAt.get(recordEntry(entry));
  if (!failed || failed.sender === undefined) return failed?.at;
  const own = senderAddressOf(sender);
  return own !== "" && failed.sender === own ? failed.at : undefined;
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
export function claimUnsubscribe(entry: string, sender?: string): (end: UnsubscribeEnd) => void {
  const key = recordEntry(entry);
  let release!: (end: UnsubscribeEnd) => void;
  const pending = new Promise<UnsubscribeEnd>((resolve) => (release = resolve));
  const claim: Claim = sender === undefined ? { pending } : { pending, sender: senderAddressOf(sender) };
  underWay.set(key, claim);
  return (end) => {
    if (underWay.get(key) === claim) underWay.delete(key);
    if (end === "failed") failedAt.set(key, { at: Date.now(), ...(claim.sender === undefined ? {} : { sender: claim.sender }) });
    else if (end === "unsubscribed" && (claim.sender === undefined || failedAt.get(key)?.sender === claim.sender)) failedAt.delete(key);
    release(end);
  };
}

export function resetUnsubscribedRecordForTests(): void {
  unstored = new Set();
  listeners.clear();
  underWay.clear();
  failedAt.clear();
}
