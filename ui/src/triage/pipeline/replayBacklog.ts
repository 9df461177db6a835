// The learning decisions still to be carried out when their account goes
// live, kept apart from the 100-item activity list so that none falls off
// unseen. Bounded: an entry the bound pushes out is counted for its account,
// so the go-live confirmation can say how many will not be carried out.
// Kept in its journal (each change as it is made) so that a restart keeps
// it; an unreadable value loads as empty. Where the page has no journals it
// is kept in local storage, written shortly after a change and when the page
// goes away, and an entry carried out is written off at once in a short list
// of its own: a stop before the next write must not carry it out again.
// That short list also holds what was carried out while the core refused
// the backlog's journal, until the journal is written again.
import {
  changeJournal,
  journalEntries,
  journalHeld,
  journalVersion,
  journalsWritten,
  listChanges,
  listOf,
  mergeList,
  sumCounts,
  reportStoreWriteFailure,
  type Change,
  type OldCopy,
} from "../../shared/storage/journals";
import { readStoredList, readStoredParsed, readStoredText, removeStored, writeStoredJson } from "../../shared/storage/localJson";
import { isPlainObject, ShapeError, text } from "../../shared/storage/shape";
import { ACTIVITY_KEY, parseActivity, type ActivityItem } from "./activity";
import { sameMessage, settledMessagesOf, shareMessage } from "./settledOutcome";

export { MESSAGE_GONE } from "./settledOutcome";

export const REPLAY_BACKLOG_KEY = "tandrel:replayBacklog";
export const REPLAY_BACKLOG_DONE_KEY = "tandrel:replayBacklogDone";
export const REPLAY_BACKLOG_LIMIT = 1_000;
const WRITE_DELAY_MS = 250;

interface Stored {
  items: ActivityItem[]; // newest first
  dropped: Record<string, number>;
  // Accounts whose replay began and did not finish: resumed after a restart.
  replaying: string[];
}

let state: Stored | null = null;
// A journal read late is read again.
let stateVersion = 0;
// Ids carried out since the backlog was last written.
let done: string[] = [];
// The journal's view: what it holds now, and its entries' sequences.
let written: Stored | null = null;
let itemSeq = new Map<string, number>();
const ITEM = "item ";
let timer: ReturnType<typeof setTimeout> | null = null;
let unloadHooked = false;

export function resetReplayBacklogForTests(): void {
  if (timer) clearTimeout(timer);
  timer = null;
  state = null;
  done = [];
  written = null;
  itemSeq = new Map();
}

const isCount = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;

// The backlog as local storage kept it, the ids carried out since left out.
function storedInLocalStorage(): Record<string, unknown> {
  const parse = (raw: unknown, onDrop: (e: ShapeError) => void): Record<string, unknown> | null => {
    if (raw === null || isPlainObject(raw)) return raw;
    onDrop(new ShapeError("replayBacklog", "must be an object."));
    return {};
  };
  // Before the backlog was kept apart, the previews lived only in the list.
  return (
    readStoredParsed<Record<string, unknown> | null>(REPLAY_BACKLOG_KEY, parse, null) ?? {
      items: readStoredParsed<unknown>(ACTIVITY_KEY, (v) => v, []),
    }
  );
}

function storedInJournal(journal: ReadonlyMap<string, unknown>): Record<string, unknown> {
  const { items, seqOf } = listOf<unknown>(journal, ITEM);
  itemSeq = seqOf;
  return { items, dropped: journal.get("dropped"), replaying: journal.get("replaying") };
}

// For the backlog's one move into its journal: written off entries stay out.
// A profile from before the backlog was kept apart moves the previews of
// its list, which then stays in local storage until the backlog holds them.
export const replayBacklogOldCopy: OldCopy = {
  key: REPLAY_BACKLOG_KEY,
  get alsoKeys() {
    return readStoredText(REPLAY_BACKLOG_KEY) === null ? [REPLAY_BACKLOG_DONE_KEY, ACTIVITY_KEY] : [REPLAY_BACKLOG_DONE_KEY];
  },
  present: () => readStoredText(REPLAY_BACKLOG_KEY) !== null || readStoredText(ACTIVITY_KEY) !== null,
  entries: () => {
    const s = parseStored(storedInLocalStorage(), readStoredList(REPLAY_BACKLOG_DONE_KEY, text));
    return [
      ...s.items.map((item, i): [string, unknown] => [ITEM + item.id, [s.items.length - i, item]]),
      ["dropped", s.dropped],
      ["replaying", s.replaying],
    ];
  },
  merge: (journal, copy) => {
    const was = journal.get("replaying");
    return mergeList(journal, copy, ITEM).map(([k, v]): [string, unknown] => {
      if (k === "dropped") return [k, sumCounts(journal.get(k), copy.find(([c]) => c === k)?.[1])];
      if (k === "replaying") return [k, [...new Set([...(Array.isArray(was) ? was : []), ...(Array.isArray(v) ? v : [])])]];
      return [k, v];
    });
  },
};

function load(): Stored {
  if (state && stateVersion === journalVersion("backlog")) return state;
  stateVersion = journalVersion("backlog");
  const journal = journalEntries("backlog");
  done = readStoredList(REPLAY_BACKLOG_DONE_KEY, text);
  state = parseStored(journal ? storedInJournal(journal) : storedInLocalStorage(), done);
  if (journal) written = { ...state, items: [...state.items], dropped: { ...state.dropped }, replaying: [...state.replaying] };
  return state;
}

function parseStored(r: Record<string, unknown>, done: readonly string[]): Stored {
  const dropped: Record<string, number> = {};
  if (r.dropped && typeof r.dropped === "object" && !Array.isArray(r.dropped))
    for (const [id, n] of Object.entries(r.dropped as Record<string, unknown>)) if (isCount(n)) dropped[id] = n;
  const items = parseActivity(r.items).filter(
    (i) => typeof i.accountId === "string" && i.previewed === true && !!i.replay && !done.includes(i.id),
  );
  const replaying = Array.isArray(r.replaying) ? r.replaying.filter((x): x is string => typeof x === "string") : [];
  return { items: items.slice(0, REPLAY_BACKLOG_LIMIT), dropped, replaying };
}

function writeJournal(s: Stored): void {
  const was = written ?? { items: [], dropped: {}, replaying: [] };
  const changes: Change[] = listChanges(was.items, s.items, (i) => i.id, itemSeq, ITEM);
  if (JSON.stringify(was.dropped) !== JSON.stringify(s.dropped)) changes.push(["dropped", { ...s.dropped }]);
  if (JSON.stringify(was.replaying) !== JSON.stringify(s.replaying)) changes.push(["replaying", [...s.replaying]]);
  written = { items: [...s.items], dropped: { ...s.dropped }, replaying: [...s.replaying] };
  changeJournal("backlog", changes);
}

export function flushReplayBacklog(): void {
  if (timer) clearTimeout(timer);
  timer = null;
  if (!state) return;
  if (journalEntries("backlog")) return writeJournal(state);
  // The written-off ids go only once the backlog without them is stored.
  if (!writeStoredJson(REPLAY_BACKLOG_KEY, state)) {
    reportStoreWriteFailure("backlog", "local storage refused the replay backlog.");
    return;
  }
  if (done.length > 0) removeStored(REPLAY_BACKLOG_DONE_KEY);
  done = [];
}

function changed(): void {
  // A journal takes each change as it is made.
  if (journalEntries("backlog")) return flushReplayBacklog();
  if (!unloadHooked && typeof window !== "undefined") {
    unloadHooked = true;
    window.addEventListener("pagehide", flushReplayBacklog);
  }
  timer ??= setTimeout(flushReplayBacklog, WRITE_DELAY_MS);
}

// The trace is left out: the replay decides again and writes its own.
function entryOf(item: ActivityItem): ActivityItem {
  const { debugTrace: _trace, ...rest } = item;
  return rest;
}

export function addToReplayBacklog(item: ActivityItem): void {
  if (!item.previewed || !item.replay) {
    // Only an outcome that happened to the message (the Inbox Cleaner or a
    // live decision acted on it, or it was found gone) leaves it nothing to do.
    const settled = settledMessagesOf(item);
    if (settled.length === 0) return;
    const s = load();
    const before = s.items.length;
    s.items = s.items.filter((i) => !settled.some((m) => shareMessage(i, m)));
    if (s.items.length !== before) changed();
    return;
  }
  const s = load();
  if (done.includes(item.id)) {
    done = done.filter((id) => id !== item.id);
    writeStoredJson(REPLAY_BACKLOG_DONE_KEY, done);
  }
  s.items = [entryOf(item), ...s.items.filter((i) => i.id !== item.id)];
  while (s.items.length > REPLAY_BACKLOG_LIMIT) {
    const out = s.items.pop() as ActivityItem;
    s.dropped[out.accountId] = (s.dropped[out.accountId] ?? 0) + 1;
  }
  changed();
}

// The user chose to keep the message as it is: its planned action is
// withdrawn, not carried out.
export function withdrawFromReplayBacklog(ref: ActivityItem): void {
  const s = load();
  const before = s.items.length;
  s.items = s.items.filter((i) => !sameMessage(i, ref));
  if (s.items.length !== before) changed();
}

// A previewed item whose fields changed keeps its backlog entry in step.
export function updateReplayBacklog(id: string, fields: Partial<ActivityItem>): void {
  const s = load();
  const at = s.items.findIndex((i) => i.id === id);
  if (at < 0) return;
  const next = { ...s.items[at], ...fields };
  if (!next.previewed || !next.replay) s.items.splice(at, 1);
  else s.items[at] = entryOf(next);
  changed();
}

export function replayBacklogItems(accountId?: string): ActivityItem[] {
  const items = load().items;
  return accountId === undefined ? [...items] : items.filter((i) => i.accountId === accountId);
}

export function droppedFromReplayBacklog(accountId: string): number {
  return load().dropped[accountId] ?? 0;
}

// The entry was carried out: written off before anything else happens.
// Settles once it is stored, which a journal is only when the core answers:
// the next entry waits for that.
export function removeFromReplayBacklog(id: string): Promise<void> {
  const s = load();
  const before = s.items.length;
  s.items = s.items.filter((i) => i.id !== id);
  if (s.items.length === before) return Promise.resolve();
  const noteDone = () => {
    done.push(id);
    if (!writeStoredJson(REPLAY_BACKLOG_DONE_KEY, done))
      reportStoreWriteFailure("backlog", "local storage refused the record of a replayed entry.");
  };
  if (!journalEntries("backlog")) {
    noteDone();
    changed();
    return Promise.resolve();
  }
  changed();
  return journalsWritten().then(() => {
    if (!journalHeld("backlog")) return noteDone();
    // The journal holds the backlog without every entry noted meanwhile.
    if (done.length > 0) removeStored(REPLAY_BACKLOG_DONE_KEY);
    done = [];
  });
}

export function beginReplay(accountId: string): void {
  const s = load();
  if (!s.replaying.includes(accountId)) s.replaying.push(accountId);
  changed();
}

// The account's backlog is done: what the bound pushed out is no longer owed.
export function endReplay(accountId: string): void {
  const s = load();
  s.replaying = s.replaying.filter((id) => id !== accountId);
  delete s.dropped[accountId];
  changed();
}

export function unfinishedReplays(): string[] {
  return [...load().replaying];
}
