// The messages the model could not decide because it did not answer, by
// message key, waiting for a fresh decision once it answers again. Kept 12
// hours from the message's arrival (older mail is not decided again) and at
// most 2,000 keys. Read from local storage once, then kept in memory.
import { readStoredMap, writeStoredJson } from "../../shared/storage/localJson";
import { finite, record } from "../../shared/storage/shape";

export const UNDECIDED_KEY = "tandrel:undecidedMessages";
export const UNDECIDED_WINDOW_MS = 43_200_000;
export const UNDECIDED_MAX_ENTRIES = 2_000;

interface Entry {
  arrivedMs: number;
}
const entryShape = record({ arrivedMs: finite });

let store: Map<string, Entry> | null = null;
// Keys whose fresh decision is under way: a second announcement meanwhile
// is not decided twice.
const claimed = new Set<string>();
const listeners = new Set<() => void>();

export function resetUndecidedForTests(): void {
  store = null;
  claimed.clear();
}

function loaded(): Map<string, Entry> {
  store ??= new Map(Object.entries(readStoredMap(UNDECIDED_KEY, entryShape)));
  return store;
}

function pruned(now: number): Map<string, Entry> {
  const map = loaded();
  let changed = false;
  for (const [key, e] of map)
    if (now - e.arrivedMs > UNDECIDED_WINDOW_MS) {
      map.delete(key);
      changed = true;
    }
  if (changed) save(map);
  return map;
}

function save(map: Map<string, Entry>): void {
  writeStoredJson(UNDECIDED_KEY, Object.fromEntries(map));
}

// Whether the message waits for a fresh decision; false once it is older
// than the window.
export function isUndecided(key: string, now: number): boolean {
  return pruned(now).has(key);
}

export function undecidedCount(now: number): number {
  return pruned(now).size;
}

export function markUndecided(key: string, arrivedMs: number, now: number): void {
  const map = pruned(now);
  if (now - arrivedMs > UNDECIDED_WINDOW_MS) return;
  map.set(key, { arrivedMs: Math.min(arrivedMs, map.get(key)?.arrivedMs ?? arrivedMs) });
  if (map.size > UNDECIDED_MAX_ENTRIES) {
    const oldest = [...map.entries()].sort((a, b) => a[1].arrivedMs - b[1].arrivedMs);
    for (const [k] of oldest.slice(0, map.size - UNDECIDED_MAX_ENTRIES)) map.delete(k);
  }
  save(map);
  listeners.forEach((l) => l());
}

export function clearUndecided(key: string): void {
  const map = loaded();
  if (map.delete(key)) save(map);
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

// Told of every message newly left undecided.
export function subscribeUndecided(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
