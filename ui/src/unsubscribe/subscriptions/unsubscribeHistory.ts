// The Unsubscribe History: one entry per unsubscribe, whoever made it (the
// Subscriptions screen, the Inbox Cleaner, live mail, the go-live replay, a
// retry), kept apart from the activity list, which holds only its newest
// records. The Subscriptions screen records each scanned message of a
// subscription under one run (`unsubscribeRun`), and that run was one
// unsubscribe.
import { readStoredParsed, readStoredText, writeStoredJson } from "../../shared/storage/localJson";
import { parseActivity, type ActivityItem } from "../../triage/pipeline/activity";

export const UNSUBSCRIBED_HISTORY_KEY = "tandrel:unsubscribedHistory";
// The newest unsubscribes kept; the screen says so once the history holds this many.
export const UNSUBSCRIBE_HISTORY_LIMIT = 5_000;

export const runOf = (item: ActivityItem) => (typeof item.unsubscribeRun === "string" ? item.unsubscribeRun : item.id);

// The unsubscribed records of `activity` the history does not hold yet; a
// preview did nothing, and is none.
export function unsubscribeHistoryAdditions(history: readonly ActivityItem[], activity: readonly ActivityItem[]): ActivityItem[] {
  const known = new Set(history.map(runOf));
  const added: ActivityItem[] = [];
  for (const item of activity) {
    if (item.action !== "unsubscribed" || item.previewed === true || known.has(runOf(item))) continue;
    known.add(runOf(item));
    added.push(item);
  }
  return added;
}

type Listener = (history: readonly ActivityItem[]) => void;
const listeners = new Set<Listener>();
// What a failed write could not store, still shown until one succeeds.
let unstored: ActivityItem[] | null = null;

// The history as last read, with the stored text it was read from: read
// again only once that text changed (another screen's write, a restored
// backup), not at every change of the activity list.
let read: { raw: string | null; items: ActivityItem[] } | null = null;

// Oldest first.
export function unsubscribeHistory(): ActivityItem[] {
  if (unstored) return [...unstored];
  const raw = readStoredText(UNSUBSCRIBED_HISTORY_KEY);
  if (!read || read.raw !== raw) read = { raw, items: readStoredParsed(UNSUBSCRIBED_HISTORY_KEY, parseActivity, []) };
  return [...read.items];
}

// Every record of an unsubscribe goes here as it is recorded, whether or not
// the activity list still has room for it.
export function recordUnsubscribes(items: readonly ActivityItem[]): void {
  const history = unsubscribeHistory();
  const added = unsubscribeHistoryAdditions(history, items);
  if (added.length === 0) return;
  const next = [...history, ...added].sort((a, b) => a.timestamp.getTime() - b.timestamp.getTime()).slice(-UNSUBSCRIBE_HISTORY_LIMIT);
  unstored = writeStoredJson(UNSUBSCRIBED_HISTORY_KEY, next) ? null : next;
  read = unstored ? null : { raw: readStoredText(UNSUBSCRIBED_HISTORY_KEY), items: next };
  for (const listener of listeners) listener(next);
}

export function onUnsubscribeHistoryChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function resetUnsubscribeHistoryForTests(): void {
  unstored = null;
  read = null;
  listeners.clear();
}
