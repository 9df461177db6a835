// Whether a recorded outcome really happened to its message: a move, trash,
// label, mark as read or unsubscribe the core reports done, or the message
// found gone from the inbox. Errors, cancels, failures left in place,
// previews and messages only allowed or left unclassified settle nothing.
import type { ActivityItem } from "./activity";
import { MESSAGE_GONE } from "./replayBacklog";

const DONE_ACTIONS = new Set(["archived", "trashed", "moved", "quarantined", "labeled", "label", "unsubscribed"]);

export function settlesPlannedAction(item: ActivityItem): boolean {
  if (item.previewed === true) return false;
  if (item.action === "error") return item.error === MESSAGE_GONE;
  return DONE_ACTIONS.has(item.action);
}
