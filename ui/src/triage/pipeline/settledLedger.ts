// The messages an outcome settled, wherever it was recorded (the live
// pipeline, a replay, the Inbox Cleaner), by the message's identities, with
// when and what: a plan saved before then no longer offers them. At most
// 5,000 messages, the newest kept. Read once from its journal, where an
// outcome writes only itself and what it pushed out (from local storage,
// rewritten whole, where the page has no journals).
import { changeJournal, journalEntries, journalReadable, journalVersion, mapOldCopy, storedEntries, type Change } from "../../shared/storage/journals";
import { writeStoredText } from "../../shared/storage/localJson";
import { finite, record, text } from "../../shared/storage/shape";
import type { ActivityItem } from "./activity";
import { settledMessagesOf } from "./settledOutcome";

export const SETTLED_KEY = "tandrel:settledMessages";
export const SETTLED_MAX_ENTRIES = 5_000;

interface Settled {
  atMs: number;
  action: string;
}
const settledShape = record({ atMs: finite, action: text });

export interface MessageIdentity {
  accountId: string;
  uid?: number | null;
  uidValidity?: number | null;
  messageId?: string | null;
}

// The provider's own identity of the message: a UID with its UIDVALIDITY,
// else the API id of mail that has no UID. Copies of one mail share a
// Message-ID header, so a message with a UID is never known by it.
export function identitiesOf(m: MessageIdentity): string[] {
  if (typeof m.uid === "number") return typeof m.uidValidity === "number" ? [`${m.accountId}:uid:${m.uidValidity}:${m.uid}`] : [];
  return m.messageId ? [`${m.accountId}:id:${m.messageId}`] : [];
}

let ledger: Map<string, Settled> | null = null;
// A journal read late is read again.
let ledgerVersion = 0;
// Each entry's stored text, made once: the ledger is rewritten after every
// outcome, and making thousands of entries into text each time cost more
// than the outcome itself.
const storedText = new WeakMap<Settled, string>();
const textOf = (key: string, e: Settled) => {
  let t = storedText.get(e);
  if (t === undefined) storedText.set(e, (t = JSON.stringify({ [key]: e }).slice(1, -1)));
  return t;
};

export function resetSettledLedgerForTests(): void {
  ledger = null;
}

const stored = () => storedEntries("settled", SETTLED_KEY, settledShape);

// The ledger as local storage kept it, for its one move into the journal.
export const settledOldCopy = mapOldCopy(SETTLED_KEY, settledShape);

function loaded(): Map<string, Settled> {
  if (ledgerVersion !== journalVersion("settled")) ledger = null;
  ledgerVersion = journalVersion("settled");
  ledger ??= new Map(Object.entries(stored()).sort((a, b) => a[1].atMs - b[1].atMs));
  return ledger;
}

// When the outcome is recorded, not the item's time: a replayed preview
// keeps the time it was first decided.
export function noteSettled(item: ActivityItem, atMs = Date.now()): void {
  note(settledMessagesOf(item).flatMap((m) => identitiesOf(m as MessageIdentity)), item.action === "error" ? "gone" : item.action, atMs);
}

// What the user kept as it is ("Just these messages"): no announcement
// decides it again and no Inbox Cleaner scan plans anything for it, until an
// outcome of its own replaces the mark.
export const KEPT = "kept";

export function noteKept(refs: readonly MessageIdentity[], atMs = Date.now()): void {
  note(refs.flatMap(identitiesOf), KEPT, atMs);
}

export const isKept = (m: MessageIdentity): boolean => settledSince(m, -Infinity) === KEPT;

const UID_KEY = /^(.+):uid:(\d+):(\d+)$/;
const ID_KEY = /^(.+?):id:(.+)$/;

// Every message kept as it is, by the identity it was kept under: a UID
// with its UIDVALIDITY, else the service's id. Read once keepsReadable()
// has settled.
export function keptMessages(): MessageIdentity[] {
  const out: MessageIdentity[] = [];
  for (const [key, e] of loaded()) {
    if (e.action !== KEPT) continue;
    const byUid = UID_KEY.exec(key);
    const byId = byUid ? null : ID_KEY.exec(key);
    if (byUid) out.push({ accountId: byUid[1], uidValidity: Number(byUid[2]), uid: Number(byUid[3]) });
    else if (byId) out.push({ accountId: byId[1], messageId: byId[2] });
  }
  return out;
}

// Settles once the keeps can be read: read at a start where the core could
// not read their journal, every message would read as not kept. Nothing is
// planned from them before.
export const keepsReadable = (): Promise<void> => journalReadable("settled");

function note(keys: string[], action: string, atMs: number): void {
  if (keys.length === 0) return;
  const map = loaded();
  const changes: Change[] = [];
  for (const key of keys) {
    const e = { atMs, action };
    map.delete(key);
    map.set(key, e);
    changes.push([key, e]);
  }
  // The oldest outcomes give way; a keep is the user's word, not an outcome,
  // and stays however many messages are handled after it.
  for (const [key, e] of map) {
    if (map.size <= SETTLED_MAX_ENTRIES) break;
    if (e.action === KEPT) continue;
    map.delete(key);
    changes.push([key]);
  }
  if (journalEntries("settled")) return changeJournal("settled", changes);
  const parts: string[] = [];
  for (const [key, e] of map) parts.push(textOf(key, e));
  writeStoredText(SETTLED_KEY, `{${parts.join(",")}}`);
}

// What settled the message at or after `sinceMs`; null when nothing did.
export function settledSince(m: MessageIdentity, sinceMs: number): string | null {
  const map = loaded();
  for (const key of identitiesOf(m)) {
    const found = map.get(key);
    if (found && found.atMs >= sinceMs) return found.action;
  }
  return null;
}
