// Which recorded outcomes leave a planned action nothing to do, and which
// records are about the same message. A plan is dropped only when its
// message was acted on or is gone: a decision that changed nothing, an
// attempt that was cancelled or failed, or a message left in place keeps it.
import type { ActivityItem } from "./activity";

// The core's answer for a message that has left the inbox since it was seen.
export const MESSAGE_GONE = "The message is no longer in the inbox.";

// What the core reports carried out on the message itself ("label" is the
// mark-read-only action).
const CARRIED_OUT = new Set(["archived", "trashed", "moved", "quarantined", "labeled", "label", "unsubscribed"]);

// The message was found gone: nothing was done to it, nor did anything fail.
// The Inbox Cleaner records that as an outcome of its own; older records as
// an error.
export const foundGone = (item: ActivityItem) => item.action === "gone" || (item.action === "error" && item.error === MESSAGE_GONE);

export function settlesPlannedAction(item: ActivityItem): boolean {
  if (foundGone(item)) return true;
  if (item.action === "error") return false;
  if (item.previewed === true) return false;
  // An unsubscribe that did not touch the message: the rest of its plan is still owed.
  if (item.leftInInbox === true) return false;
  return CARRIED_OUT.has(item.action);
}

// The same message: the same UID within its UIDVALIDITY, else the same
// provider id (a record keyed by its Message-ID carries one the pipeline
// trusts). Records of different accounts never match.
export function sameMessage(a: ActivityItem, b: ActivityItem): boolean {
  if (a.id === b.id) return true;
  if (a.accountId !== b.accountId) return false;
  if (typeof a.uid === "number" && typeof a.uidValidity === "number")
    return a.uid === b.uid && a.uidValidity === b.uidValidity;
  if (typeof b.uid === "number" && typeof b.uidValidity === "number") return false;
  return typeof a.messageId === "string" && a.messageId !== "" && a.messageId === b.messageId && trustedId(a, b);
}

// A message an unsubscribe record refers to, by its provider identity.
export interface MessageRef {
  accountId: string;
  seq?: number;
  uid?: number;
  uidValidity?: number;
  messageId?: string;
  threadId?: string;
  subject?: string;
  // The unsubscribe's clean-up left this one in the inbox while it trashed
  // others of the record.
  leftInInbox?: boolean;
}

// A record of one unsubscribe that stands for several messages (the
// Subscriptions screen's) lists them in `messages`; any other record is
// about its own message.
export const refersToMessages = (item: ActivityItem): item is ActivityItem & { messages: MessageRef[] } => Array.isArray(item.messages);

// The messages a record is about, each as a record of its own would name it.
export function messagesOf(item: ActivityItem): ActivityItem[] {
  if (!refersToMessages(item)) return [item];
  return item.messages.map((m, i) => ({ ...m, id: `${item.id}#${i}`, action: item.action, timestamp: item.timestamp }));
}

// The messages an outcome settled: all a record is about, but those of an
// unsubscribe record its clean-up left in the inbox.
export function settledMessagesOf(item: ActivityItem): ActivityItem[] {
  if (!settlesPlannedAction(item)) return [];
  return messagesOf(item).filter((m) => m.leftInInbox !== true);
}

// Whether two records are about a message in common.
export function shareMessage(a: ActivityItem, b: ActivityItem): boolean {
  if (a.id === b.id) return true;
  if (!refersToMessages(a) && !refersToMessages(b)) return sameMessage(a, b);
  const mine = messagesOf(a);
  return messagesOf(b).some((m) => mine.some((o) => sameMessage(o, m)));
}

// An unsubscribe record without the messages a later record of their own
// took over: the unsubscribe itself still happened, and stays counted.
export function withoutMessagesOf(record: ActivityItem & { messages: MessageRef[] }, later: ActivityItem): ActivityItem {
  const theirs = messagesOf(later);
  const kept = record.messages.filter((m, i) => !theirs.some((o) => sameMessage({ ...m, id: `${record.id}#${i}`, action: record.action, timestamp: record.timestamp }, o)));
  return kept.length === record.messages.length ? record : { ...record, messages: kept };
}

// An id made from the Message-ID (`{account}-{messageId}`) is one the
// pipeline trusted; either record having one is enough.
const trustedId = (a: ActivityItem, b: ActivityItem) => a.id === `${a.accountId}-${a.messageId}` || b.id === `${b.accountId}-${b.messageId}`;

// The sender's verdict a record kept: true, false, or null when nothing is
// known (the provider said nothing, or the record is older than verdicts),
// which is never read as a failed authentication.
export function verdictOf(record: Record<string, unknown>): boolean | null {
  const v = record.inboundAuthenticated;
  return typeof v === "boolean" ? v : null;
}
