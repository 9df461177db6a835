// The messages already handled, by message key, for 48 hours and at most
// 5,000 keys. Read from local storage once, then kept in memory.
import { readStoredJson, writeStoredJson } from "../../shared/storage/localJson";

export const PROCESSED_KEY = "tandrel:processedMessages";
export const PROCESSED_MAX_AGE_MS = 172_800_000;
export const PROCESSED_MAX_ENTRIES = 5_000;
const VERSION = 3;

interface Entry {
  processedAtMs: number;
  version: number;
}

let store: Map<string, Entry> | null = null;

export function resetProcessedStoreForTests(): void {
  store = null;
}

function loaded(now: number): Map<string, Entry> {
  if (store) return store;
  const raw = readStoredJson<unknown>(PROCESSED_KEY, {});
  const kept: [string, Entry][] = [];
  if (raw && typeof raw === "object" && !Array.isArray(raw)) {
    for (const [key, v] of Object.entries(raw as Record<string, unknown>)) {
      const e = v as Partial<Entry> | null;
      if (!e || typeof e !== "object" || typeof e.processedAtMs !== "number" || typeof e.version !== "number") continue;
      if (e.version !== VERSION || now - e.processedAtMs > PROCESSED_MAX_AGE_MS) continue;
      kept.push([key, { processedAtMs: e.processedAtMs, version: VERSION }]);
    }
  }
  // Oldest first, so eviction can take entries from the front.
  const map = new Map(kept.sort((a, b) => a[1].processedAtMs - b[1].processedAtMs));
  store = map;
  return map;
}

const save = (map: Map<string, Entry>) => writeStoredJson(PROCESSED_KEY, Object.fromEntries(map));

export function isProcessed(key: string, now: number = Date.now()): boolean {
  return loaded(now).has(key);
}

export function markProcessed(key: string, now: number = Date.now()): void {
  const map = loaded(now);
  map.delete(key);
  map.set(key, { processedAtMs: now, version: VERSION });
  for (const [k, e] of map) if (now - e.processedAtMs > PROCESSED_MAX_AGE_MS) map.delete(k);
  if (map.size > PROCESSED_MAX_ENTRIES) {
    // Insertion order is time order unless the clock went back; sort then.
    let sorted = true;
    let last = -Infinity;
    for (const e of map.values()) {
      if (e.processedAtMs < last) {
        sorted = false;
        break;
      }
      last = e.processedAtMs;
    }
    const order = sorted ? [...map.keys()] : [...map.entries()].sort((a, b) => a[1].processedAtMs - b[1].processedAtMs).map(([k]) => k);
    for (const k of order.slice(0, map.size - PROCESSED_MAX_ENTRIES)) map.delete(k);
  }
  save(map);
}

export function unmarkProcessed(key: string, now: number = Date.now()): void {
  const map = loaded(now);
  if (map.delete(key)) save(map);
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
