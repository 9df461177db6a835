// The messages the model could not decide because it did not answer, by
// message key, waiting for a fresh decision once it answers again. Kept 12
// hours from the message's arrival (older mail is not decided again) and at
// most 2,000 keys. Read once from its journal (local storage where the page
// has no journals), then kept in memory; a change writes only its keys.
import { changeJournal, journalEntries, journalVersion, mapOldCopy, storedEntries, type Change } from "../../shared/storage/journals";
import { writeStoredJson } from "../../shared/storage/localJson";
import { finite, record } from "../../shared/storage/shape";

export const UNDECIDED_KEY = "tandrel:undecidedMessages";
export const UNDECIDED_WINDOW_MS = 43_200_000;
export const UNDECIDED_MAX_ENTRIES = 2_000;
// Fresh decisions of one message that may fail and still call for the inbox
// to be announced again: a request the model turns down for this message
// alone must not restart the watchers every few minutes for half a day.
export const UNDECIDED_RETRIES = 3;

interface Entry {
  arrivedMs: number;
}
const entryShape = record({ arrivedMs: finite });

let store: Map<string, Entry> | null = null;
// A journal read late is read again.
let storeVersion = 0;
// Keys whose fresh decision is under way: a second announcement meanwhile
// is not decided twice.
const claimed = new Set<string>();
// Failed fresh decisions by key, this page's life.
const refailed = new Map<string, number>();
const listeners = new Set<() => void>();

export function resetUndecidedForTests(): void {
  store = null;
  claimed.clear();
  refailed.clear();
}

const stored = () => storedEntries("undecided", UNDECIDED_KEY, entryShape);

// The keys as local storage kept them, for their one move into the journal.
export const undecidedOldCopy = mapOldCopy(UNDECIDED_KEY, entryShape);

function loaded(): Map<string, Entry> {
  if (storeVersion !== journalVersion("undecided")) store = null;
  storeVersion = journalVersion("undecided");
  store ??= new Map(Object.entries(stored()));
  return store;
}

function pruned(now: number): Map<string, Entry> {
  const map = loaded();
  const gone: Change[] = [];
  for (const [key, e] of map)
    if (now - e.arrivedMs > UNDECIDED_WINDOW_MS) {
      map.delete(key);
      refailed.delete(key);
      gone.push([key]);
    }
  if (gone.length > 0) save(map, gone);
  return map;
}

function save(map: Map<string, Entry>, changes: Change[]): void {
  if (journalEntries("undecided")) return changeJournal("undecided", changes);
  writeStoredJson(UNDECIDED_KEY, Object.fromEntries(map));
}

// Whether the message waits for a fresh decision; false once it is older
// than the window.
export function isUndecided(key: string, now: number): boolean {
  return pruned(now).has(key);
}

// Whether the message will still be decided afresh: it waits, and its fresh
// decisions have not all failed in this page's life.
export function awaitsDecision(key: string | null, now: number): boolean {
  return key !== null && isUndecided(key, now) && (refailed.get(key) ?? 0) <= UNDECIDED_RETRIES;
}

export function undecidedCount(now: number): number {
  return pruned(now).size;
}

export function markUndecided(key: string, arrivedMs: number, now: number): void {
  const map = pruned(now);
  if (now - arrivedMs > UNDECIDED_WINDOW_MS) return;
  const again = map.has(key);
  const e = { arrivedMs: Math.min(arrivedMs, map.get(key)?.arrivedMs ?? arrivedMs) };
  map.set(key, e);
  const changes: Change[] = [[key, e]];
  if (map.size > UNDECIDED_MAX_ENTRIES) {
    const oldest = [...map.entries()].sort((a, b) => a[1].arrivedMs - b[1].arrivedMs);
    for (const [k] of oldest.slice(0, map.size - UNDECIDED_MAX_ENTRIES)) {
      map.delete(k);
      refailed.delete(k);
      changes.push([k]);
    }
  }
  save(map, changes);
  if (again) {
    const n = (refailed.get(key) ?? 0) + 1;
    refailed.set(key, n);
    if (n > UNDECIDED_RETRIES) return;
  }
  listeners.forEach((l) => l());
}

export function clearUndecided(key: string): void {
  const map = loaded();
  refailed.delete(key);
  if (map.delete(key)) save(map, [[key]]);
}

// Takes the key for one fresh decision; false while another has it.
export function claimUndecided(key: string): boolean {
  if (claimed.has(key)) return false;
  claimed.add(key);
  return true;
}

export function releaseUndecided(key: string): void {
  claimed.delete(key);
}

// Told of every message newly left undecided, and of a fresh decision
// that failed while the message has had fewer than UNDECIDED_RETRIES.
export function subscribeUndecided(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
