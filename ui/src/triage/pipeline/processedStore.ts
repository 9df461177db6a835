// The messages already handled, by message key, for 48 hours and at most
// 5,000 keys. Read once, then kept in memory; a mark writes only itself and
// the marks it pushed out. A decision's mark is held back from its journal
// until the decision's records are made: a stop in between leaves the
// message to be decided again, never handled without a record.
import { changeJournal, journalEntries, journalVersion, mapOldCopy, type Change } from "../../shared/storage/journals";
import { readStoredMap, writeStoredText } from "../../shared/storage/localJson";
import { finite, isPlainObject, record } from "../../shared/storage/shape";

export const PROCESSED_KEY = "tandrel:processedMessages";
export const PROCESSED_MAX_AGE_MS = 172_800_000;
export const PROCESSED_MAX_ENTRIES = 5_000;
const VERSION = 3;

interface Entry {
  processedAtMs: number;
  version: number;
}
const entryShape = record({ processedAtMs: finite, version: finite });

// Each entry as it is stored, made once: the store is rewritten after every
// mark, and turning thousands of entries into an object and then into text
// each time cost more than the decision itself.
const storedText = new WeakMap<Entry, string>();
function entry(key: string, processedAtMs: number): Entry {
  const e = { processedAtMs, version: VERSION };
  storedText.set(e, JSON.stringify({ [key]: e }).slice(1, -1));
  return e;
}

let store: Map<string, Entry> | null = null;
let storeVersion = 0;
// Marks made and not yet given to the journal, with the marks they pushed out.
const held = new Map<string, Change[]>();
// Whether the map's order is time order (marks come in as time goes on);
// false once the clock went back, and then eviction sorts.
let inTimeOrder = true;
let newestMs = -Infinity;

export function resetProcessedStoreForTests(): void {
  store = null;
  held.clear();
  inTimeOrder = true;
  newestMs = -Infinity;
}

function stored(): Record<string, Entry> {
  const journal = journalEntries("processed");
  if (!journal) return readStoredMap(PROCESSED_KEY, entryShape);
  const out: Record<string, Entry> = {};
  for (const [key, e] of journal) if (isPlainObject(e) && typeof e.processedAtMs === "number" && typeof e.version === "number") out[key] = e as unknown as Entry;
  return out;
}

// The marks as local storage kept them, for their one move into the journal.
export const processedOldCopy = mapOldCopy(PROCESSED_KEY, entryShape);

function loaded(now: number): Map<string, Entry> {
  if (store && storeVersion === journalVersion("processed")) return store;
  storeVersion = journalVersion("processed");
  const kept: [string, Entry][] = [];
  const gone: Change[] = [];
  for (const [key, e] of Object.entries(stored())) {
    if (e.version !== VERSION || now - e.processedAtMs > PROCESSED_MAX_AGE_MS) gone.push([key]);
    else kept.push([key, entry(key, e.processedAtMs)]);
  }
  // Marks that ran out while the program was not running leave the journal too.
  if (journalEntries("processed")) changeJournal("processed", gone);
  // Oldest first, so eviction can take entries from the front.
  const map = new Map(kept.sort((a, b) => a[1].processedAtMs - b[1].processedAtMs));
  store = map;
  inTimeOrder = true;
  newestMs = kept.length > 0 ? kept[kept.length - 1][1].processedAtMs : -Infinity;
  return map;
}

function save(map: Map<string, Entry>, changes: Change[]) {
  if (journalEntries("processed")) return changeJournal("processed", changes);
  const parts: string[] = [];
  for (const e of map.values()) parts.push(storedText.get(e) ?? "");
  writeStoredText(PROCESSED_KEY, `{${parts.join(",")}}`);
}

export function isProcessed(key: string, now: number = Date.now()): boolean {
  return loaded(now).has(key);
}

// `hold`: the journal gets the mark at `storeProcessedMark`.
export function markProcessed(key: string, now: number = Date.now(), hold = false): void {
  const map = loaded(now);
  map.delete(key);
  if (now < newestMs) inTimeOrder = false;
  newestMs = Math.max(newestMs, now);
  const e = entry(key, now);
  map.set(key, e);
  const changes: Change[] = [[key, e]];
  const drop = (k: string) => {
    map.delete(k);
    changes.push([k]);
  };
  // Every mark passes here: in time order only the front is looked at.
  if (inTimeOrder) {
    // Oldest first: the expired ones and the overflow are at the front.
    for (const [k, e] of map) {
      if (now - e.processedAtMs > PROCESSED_MAX_AGE_MS || map.size > PROCESSED_MAX_ENTRIES) drop(k);
      else break;
    }
  } else {
    for (const [k, e] of map) if (now - e.processedAtMs > PROCESSED_MAX_AGE_MS) drop(k);
    if (map.size > PROCESSED_MAX_ENTRIES) {
      const order = [...map.entries()].sort((a, b) => a[1].processedAtMs - b[1].processedAtMs).map(([k]) => k);
      for (const k of order.slice(0, map.size - PROCESSED_MAX_ENTRIES)) drop(k);
    }
  }
  if (hold && journalEntries("processed")) held.set(key, changes);
  else save(map, changes);
}

export function storeProcessedMark(key: string): void {
  const changes = held.get(key);
  if (!changes) return;
  held.delete(key);
  save(loaded(Date.now()), changes);
}

export function unmarkProcessed(key: string, now: number = Date.now()): void {
  const map = loaded(now);
  const wasHeld = held.get(key);
  held.delete(key);
  const had = map.delete(key);
  // What the held mark pushed out is still gone.
  if (wasHeld) save(map, [...wasHeld.slice(1), [key]]);
  else if (had) save(map, [[key]]);
}

export function processedKey(
  event: { accountId: string; uid?: number; uidValidity?: number; messageId?: string },
  messageIdTrusted: boolean,
): string | null {
  if (event.uid !== undefined && event.uid !== null && event.uidValidity !== undefined && event.uidValidity !== null)
    return `${event.accountId} uid ${event.uidValidity} ${event.uid}`;
  if (messageIdTrusted && event.messageId) return `${event.accountId} mid ${event.messageId}`;
  return null;
}
