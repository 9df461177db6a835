// Where the activity list and the account counters are kept: in their
// journals, an item or an account written when it changed; in local storage
// (whole, at every change) where the page has no journals.
import {
  changeJournal,
  journalEntries,
  journalPresent,
  journalUnread,
  listChanges,
  listOf,
  mergeCounts,
  mergeList,
  replaceJournal,
  type Change,
  type OldCopy,
} from "../../shared/storage/journals";
import { readStoredText, writeStoredJson, writeStoredText } from "../../shared/storage/localJson";
import { ACCOUNT_METRICS_KEY, ACTIVITY_KEY, activityText, bumpMetric, uncountItem, type AccountMetrics, type ActivityItem, type MetricsMap } from "./activity";
import { placeItems } from "./activityPlacement";
import { refersToMessages, shareMessage, withoutMessagesOf } from "./settledOutcome";

export interface StoredValue {
  raw: unknown;
  present: boolean;
}

function readStored(key: string): StoredValue {
  const text = readStoredText(key);
  if (text === null) return { raw: null, present: false };
  try {
    return { raw: JSON.parse(text), present: true };
  } catch {
    return { raw: undefined, present: true };
  }
}

// The sequences of the items in the activity journal (newest highest).
let activitySeq = new Map<string, number>();

export function storedActivity(): StoredValue {
  const journal = journalEntries("activity");
  if (!journal) return readStored(ACTIVITY_KEY);
  const { items, seqOf } = listOf<unknown>(journal);
  activitySeq = seqOf;
  return { raw: items, present: journal.size > 0 };
}

export function saveActivity(prev: readonly ActivityItem[], next: readonly ActivityItem[]): void {
  if (!journalEntries("activity")) {
    writeStoredText(ACTIVITY_KEY, activityText(next));
    return;
  }
  changeJournal("activity", listChanges(prev, next, (i) => i.id, activitySeq));
}

// Present once the counters were stored, none of them too: with no store at
// all (an old profile's list), they are counted from the list.
export function storedMetrics(): StoredValue {
  const journal = journalEntries("metrics");
  if (!journal) return readStored(ACCOUNT_METRICS_KEY);
  return { raw: Object.fromEntries(journal), present: journal.size > 0 || journalPresent("metrics") };
}

// The counters as the page starts with them are stored at once where the
// journal is not there yet, so that the next start reads them and does
// not count them from the list again.
export function keepMetrics(metrics: MetricsMap): void {
  if (!journalEntries("metrics") || journalPresent("metrics") || journalUnread("metrics")) return;
  replaceJournal("metrics", Object.entries(metrics));
}

export function saveMetrics(prev: MetricsMap, next: MetricsMap): void {
  if (!journalEntries("metrics")) {
    writeStoredJson(ACCOUNT_METRICS_KEY, next);
    return;
  }
  const changes: Change[] = [];
  for (const [id, m] of Object.entries(next)) if (prev[id] !== m) changes.push([id, m]);
  for (const id of Object.keys(prev)) if (!(id in next)) changes.push([id]);
  changeJournal("metrics", changes);
}

const storedList = (key: string): unknown[] => {
  const { raw } = readStored(key);
  return Array.isArray(raw) ? raw : [];
};

export const activityOldCopy: OldCopy = {
  key: ACTIVITY_KEY,
  // Newest first, as the list is kept; an entry without an id is left for
  // the list's own reader to report.
  entries: () =>
    storedList(ACTIVITY_KEY).map((item, i, all) => [
      item && typeof item === "object" && typeof (item as { id?: unknown }).id === "string" ? (item as { id: string }).id : `#${i}`,
      [all.length - i, item],
    ]),
  merge: mergeActivity,
};

// Records the journal held whose message got a newer record while the page
// could not read it: their counts are still in the counters.
let replaced: ActivityItem[] = [];

// One record per message, as the list keeps it: the page's newer records
// take the place of the journal's, and what they took the place of is
// taken back from the counters by `uncountReplaced`.
function mergeActivity(journal: ReadonlyMap<string, unknown>, copy: [string, unknown][]): [string, unknown][] {
  const older = listOf<ActivityItem>(journal).items.filter(isRecord);
  const newer = listOf<ActivityItem>(new Map(copy)).items.filter(isRecord);
  const all = [...older, ...newer];
  const { list, cut } = placeItems(older, {}, newer, true);
  const placed = new Set([...list, ...cut]);
  // Left out for another record of their message, not for the list's
  // length. An unsubscribe record gives up only the messages others took
  // and stays (counted, as a copy) unless a record under its own id came.
  const takes = (o: ActivityItem, i: ActivityItem) => o !== i && (refersToMessages(i) ? o.id === i.id : shareMessage(o, i));
  const gone = new Set(all.filter((i) => !placed.has(i) && all.some((o) => takes(o, i))));
  replaced.push(...gone);
  const keep = ([, v]: [string, unknown]) => !Array.isArray(v) || !gone.has(v[1] as ActivityItem);
  // Kept as trimmed: a message a newer record took is in that record alone.
  const copyOf = new Map<string, ActivityItem>([...list, ...cut].filter(refersToMessages).map((i) => [i.id, i]));
  // Past the list's length too, where it stays in the journal.
  const after = newer.filter((n) => !gone.has(n));
  for (const i of older) {
    if (!refersToMessages(i) || copyOf.has(i.id) || gone.has(i)) continue;
    let r: ActivityItem = i;
    for (const n of after) if (refersToMessages(r) && shareMessage(r, n)) r = withoutMessagesOf(r, n);
    copyOf.set(i.id, r);
  }
  const trim = ([k, v]: [string, unknown]): [string, unknown] => {
    if (!Array.isArray(v)) return [k, v];
    const item = copyOf.get((v[1] as ActivityItem | undefined)?.id as string);
    return item && item !== v[1] ? [k, [v[0], item]] : [k, v];
  };
  return mergeList(new Map([...journal].filter(keep).map(trim)), copy.filter(keep).map(trim));
}

const isRecord = (v: unknown): v is ActivityItem => !!v && typeof v === "object" && typeof (v as { id?: unknown }).id === "string";

// Take-backs the page's counters were too low for while the counters'
// journal was unread: what they take back is in the journal's counts.
let held: MetricsMap = {};

function addCounts(metrics: MetricsMap, counts: MetricsMap, sign: 1 | -1): MetricsMap {
  let next = metrics;
  for (const [id, m] of Object.entries(counts))
    for (const [c, n] of Object.entries(m)) if (n > 0) next = bumpMetric(next, id, c as keyof AccountMetrics, sign * n);
  return next;
}

export function holdTakeBacks(short: MetricsMap): void {
  if (journalUnread("metrics")) held = addCounts(held, short, 1);
}

// The counters without what the replaced records counted and the held
// take-backs, once the counters' journal is read; null when there is
// nothing to take back.
export function uncountReplaced(metrics: MetricsMap): MetricsMap | null {
  if ((replaced.length === 0 && Object.keys(held).length === 0) || journalUnread("metrics")) return null;
  const next = addCounts(replaced.reduce(uncountItem, metrics), held, -1);
  replaced = [];
  held = {};
  return next;
}

export function resetActivityStoreForTests(): void {
  replaced = [];
  held = {};
}

export const metricsOldCopy: OldCopy = {
  key: ACCOUNT_METRICS_KEY,
  entries: () => {
    const { raw } = readStored(ACCOUNT_METRICS_KEY);
    return raw && typeof raw === "object" && !Array.isArray(raw) ? Object.entries(raw) : [];
  },
  merge: mergeCounts,
};
