// The key that ties a message to one subscription: its list, else the one
// group address it was sent to, else its sender.
import { listKey } from "../../triage/signals/lists";
import { type DeliveryKind, isPlausibleEmail, recipientAddressesOf, senderAddressOf } from "./grouping";

export function inboxSubscriptionGroupKey(
  message: { from: string; to?: string | null; listId?: string | null },
  ownAddresses: ReadonlySet<string>,
): string | null {
  const sender = senderAddressOf(message.from);
  if (!sender || !isPlausibleEmail(sender)) return null;
  const listId = listKey(message.listId);
  if (listId) return listId;
  const others = recipientAddressesOf(message.to).filter((a) => !ownAddresses.has(a));
  return others.length === 1 ? others[0] : sender;
}

// The name the triage decision knows it by.
export const subscriptionGroupKey = inboxSubscriptionGroupKey;

// How the list of unsubscribed subscriptions names a candidate: a direct
// sender by its address, a list or a group by its kind and key.
export function unsubscribedEntry(kind: DeliveryKind, key: string): string {
  return kind === "direct" ? key : `${kind}:${key}`;
}

// The entry for a message whose subscription key is `key`: its list, else
// its sender, whose page is the one an unsubscribe of it visits. A
// co-recipient's address is shared by any number of senders and names none
// of them: one sender left never reads as another.
export function unsubscribedEntryOf(message: { from: string; listId?: string | null }, key: string): string {
  return listKey(message.listId) ? unsubscribedEntry("list", key) : senderAddressOf(message.from);
}

// An entry older builds kept for every sender to one co-recipient. It does
// not say whose page was visited, so it settles no sender's mail: visiting a
// page again is undone by nothing, settling another sender's mail would be.
export const isSharedRecipientEntry = (entry: string): boolean => entry.startsWith("group:");

export interface SubscriptionMailSigns {
  from: string;
  listId?: string | null;
  // A List-Unsubscribe header of its own, apart from links found in the body.
  listUnsubscribe?: boolean | null;
  oneClickUnsubscribeUrl?: string | null;
}

// Whether the message is one a subscription sends, by its own List-Id or
// List-Unsubscribe header: a personal message that happens to share a
// subscription's key, a co-recipient's own mail, a third person's mail to
// that co-recipient, or a forward quoting a newsletter's footer never reads
// as mail of a subscription the user left.
export function isSubscriptionMail(message: SubscriptionMailSigns): boolean {
  return !!message.listId?.trim() || message.listUnsubscribe === true || !!message.oneClickUnsubscribeUrl;
}

// Whether the user unsubscribed from the subscription this message belongs to.
export function unsubscribedBefore(message: SubscriptionMailSigns, key: string | null, unsubscribed: { has(entry: string): boolean }): boolean {
  return !!key && isSubscriptionMail(message) && unsubscribed.has(unsubscribedEntryOf(message, key));
}
