// The key that ties a message to one subscription: its list, else the one
// group address it was sent to, else its sender.
import { isPlausibleEmail, recipientAddressesOf, senderAddressOf } from "./grouping";

export function inboxSubscriptionGroupKey(
  message: { from: string; to?: string | null; listId?: string | null },
  ownAddresses: ReadonlySet<string>,
): string | null {
  const sender = senderAddressOf(message.from);
  if (!sender || !isPlausibleEmail(sender)) return null;
  const listId = (message.listId ?? "").trim().toLowerCase();
  if (listId) return listId;
  const others = recipientAddressesOf(message.to).filter((a) => !ownAddresses.has(a));
  return others.length === 1 ? others[0] : sender;
}

// The name the triage decision knows it by.
export const subscriptionGroupKey = inboxSubscriptionGroupKey;
