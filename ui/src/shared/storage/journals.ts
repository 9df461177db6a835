// The stores that change with every message (the processed marks, the
// activity list, the account counters, the replay backlog, the model usage
// totals, the settled messages, the messages waiting for a fresh decision)
// are kept by the
// core as journals in the data folder: each change goes there as one line,
// where local storage took the whole store again. Read once before the
// frame starts, then kept in memory; the changes made in one turn of the
// script go to the core together, in order.
//
// A write the core refused is tried again on its own after a short wait,
// growing while it is refused, and when the page goes away. The processed
// marks go last, and only once the journals of the decisions' records hold
// what the page holds: a message never reads as handled while the records
// its decision made are not stored. The messages waiting for a fresh
// decision go just before them, once the other records are held: a message
// stops waiting only once its fresh decision's records are stored. A
// journal the core could not read is read again before it is written and at
// the same intervals; its changes wait for it.
//
// What the page wrote to local storage at a start the core did not answer
// is merged into the journals at the next start that reads them.
//
// The frame draws while the read is under way. Until it ended (the old
// copies moved, the fallback merged), no store may be read or changed: a
// store that reads no journal would take local storage for them, and the
// move and merge assume nothing changed a store before them. Reading or
// changing one then throws; what must go on waits for `journalsLoaded`.
//
// A store kept in local storage by an older build moves into its journal
// once: the copy there is removed only after the core holds it. A page without the
// core's journals (an interface test) keeps its stores in local storage as
// before.
import { callCore } from "../core";
import { errorText } from "../commandErrors";
import { readStoredMap, readStoredText, removeStored, writeStoredText } from "./localJson";
import type { Guard } from "./shape";

export type JournalName = "processed" | "activity" | "metrics" | "backlog" | "usage" | "settled" | "undecided";
export const JOURNAL_NAMES: readonly JournalName[] = ["processed", "activity", "metrics", "backlog", "usage", "settled", "undecided"];
const COMMAND = "page_store";

export type Change = [key: string, value: unknown] | [key: string];

interface Journal {
  // Live entries in the order they last changed.
  entries: Map<string, unknown>;
  pending: Change[];
  // The next write starts the journal over with `entries`.
  replace: boolean;
  // Whether the last write failed (told once until one succeeds).
  failing: boolean;
  // The core could not read the journal: nothing is written over it from
  // what this page holds; `pending` waits until a read succeeds.
  unread?: boolean;
  // Bumped when a read after a refused one brought in the journal.
  version: number;
  // The core holds a file for it (an empty journal is one).
  present: boolean;
  // Local storage keys of the old copy, removed once the journal holds it.
  oldKeys?: string[];
  // Writes sent and not answered yet: what they took is no longer pending,
  // and not held either until the core answers.
  writing?: number;
}

// How a store's old copy under `key` in local storage becomes entries (read
// only when there is one); `alsoKeys` hold the rest of that copy, or what an
// older build kept it in instead of `key`.
export interface OldCopy {
  key: string;
  alsoKeys?: string[];
  // Whether there is an old copy; by default, whether `key` is stored.
  present?(): boolean;
  entries(): [string, unknown][];
  // The journal with what this page wrote to local storage while the core
  // could not be reached; by default the copy's entries over the journal's.
  merge?(journal: ReadonlyMap<string, unknown>, copy: [string, unknown][]): [string, unknown][];
}

// Set while the page keeps its stores in local storage because the core
// did not answer the read: what it writes there then is newer than the
// journals, and is merged into them at the next start that reads them.
export const FALLBACK_KEY = "tandrel:pageStoresFellBack";

const overlay = (journal: ReadonlyMap<string, unknown>, copy: [string, unknown][]): [string, unknown][] => {
  const out = new Map(journal);
  for (const [k, v] of copy) {
    out.delete(k);
    out.set(k, v);
  }
  return [...out];
};

// For a list of [sequence, item] entries under `prefix`: the copy's items
// come after (newer than) the journal's.
export function mergeList(journal: ReadonlyMap<string, unknown>, copy: [string, unknown][], prefix = ""): [string, unknown][] {
  let top = 0;
  for (const [k, v] of journal) if (k.startsWith(prefix) && Array.isArray(v) && typeof v[0] === "number") top = Math.max(top, v[0]);
  return overlay(
    journal,
    copy.map(([k, v]): [string, unknown] => (k.startsWith(prefix) && Array.isArray(v) && typeof v[0] === "number" ? [k, [top + v[0], v[1]]] : [k, v])),
  );
}

// Counts kept apart while the core could not be reached began at nothing:
// they add to the journal's.
export function sumCounts(a: unknown, b: unknown): unknown {
  if (!a || typeof a !== "object" || Array.isArray(a)) return b;
  if (!b || typeof b !== "object" || Array.isArray(b)) return a;
  const out: Record<string, unknown> = { ...(a as Record<string, unknown>) };
  for (const [k, v] of Object.entries(b as Record<string, unknown>)) {
    const was = out[k];
    out[k] = typeof v === "number" && typeof was === "number" ? was + v : v;
  }
  return out;
}

export const mergeCounts = (journal: ReadonlyMap<string, unknown>, copy: [string, unknown][]): [string, unknown][] =>
  overlay(journal, copy.map(([k, v]): [string, unknown] => [k, journal.has(k) ? sumCounts(journal.get(k), v) : v]));

type WriteReporter = (store: JournalName, problem: string, title?: string) => void;
let reportWrite: WriteReporter = (store, problem, title = "Could not save") => console.warn(`${title} the ${store} store: ${problem}`);

// The frame routes these to the diagnostics list, as it does a stored value
// that could not be used; with a title, they also tell a store saved or
// read on a later try.
export function setJournalWriteReporter(r: WriteReporter): void {
  reportWrite = r;
}

export function reportStoreWriteFailure(store: JournalName, problem: string, title?: string): void {
  try {
    reportWrite(store, problem, title);
  } catch {
    // a report must never break the write that made it
  }
}

const journals = new Map<JournalName, Journal>();

// Set from the call of `loadJournals` until it ended.
let loading = false;
let loadedWaiters: (() => void)[] = [];
const loadListeners = new Set<() => void>();

export class JournalsNotLoadedError extends Error {
  constructor(what: string) {
    super(`The ${what} store was used before the page's journals were read.`);
    this.name = "JournalsNotLoadedError";
  }
}

function refuseWhileLoading(what: string): void {
  if (loading) throw new JournalsNotLoadedError(what);
}

// Whether the stores may be used: the journals' read ended, or none began
// (a page without the core keeps its stores in local storage).
export function journalsLoaded(): boolean {
  return !loading;
}

export function whenJournalsLoaded(): Promise<void> {
  if (!loading) return Promise.resolve();
  return new Promise((resolve) => loadedWaiters.push(resolve));
}

// Told once the read in progress ended.
export function onJournalsLoaded(fn: () => void): () => void {
  loadListeners.add(fn);
  return () => loadListeners.delete(fn);
}

function loadEnded(): void {
  loading = false;
  const waiters = loadedWaiters;
  loadedWaiters = [];
  for (const resolve of waiters) resolve();
  for (const fn of [...loadListeners]) fn();
}
let flushing: Promise<void> = Promise.resolve();
let scheduled = false;
export const RETRY_FIRST_MS = 500;
export const RETRY_LONGEST_MS = 30_000;
let retryMs = RETRY_FIRST_MS;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
let hideHooked = false;
// Waiting for a journal the core could not read yet.
const readWaiters = new Map<JournalName, (() => void)[]>();
const readListeners = new Set<(name: JournalName) => void>();
// How each store's changes made while its journal was unread join what the
// journal held.
const merges = new Map<JournalName, NonNullable<OldCopy["merge"]>>();

// Tests wait milliseconds, not seconds, for a write tried again.
let firstRetryMs = RETRY_FIRST_MS;
export function setJournalRetryForTests(ms: number | null): void {
  firstRetryMs = ms ?? RETRY_FIRST_MS;
  retryMs = firstRetryMs;
}

export function resetJournalsForTests(): void {
  journals.clear();
  flushing = Promise.resolve();
  scheduled = false;
  if (retryTimer) clearTimeout(retryTimer);
  retryTimer = null;
  if (laterTimer) clearTimeout(laterTimer);
  laterTimer = null;
  retryMs = firstRetryMs;
  readWaiters.clear();
  merges.clear();
  loading = false;
  loadedWaiters = [];
  loadListeners.clear();
}

// Told when a journal read late brought in what it holds.
export function onJournalRead(fn: (name: JournalName) => void): () => void {
  readListeners.add(fn);
  return () => readListeners.delete(fn);
}

function freshJournal(entries: Map<string, unknown>): Journal {
  return { entries, pending: [], replace: false, failing: false, version: 0, present: false };
}

const behind = (j: Journal) => j.failing || !!j.unread || j.pending.length > 0 || j.replace;

// Whether the store's journal holds what the page holds: its last write was
// answered, and the core could read it.
export function journalHeld(name: JournalName): boolean {
  refuseWhileLoading(name);
  const j = journals.get(name);
  return !!j && !behind(j) && !j.writing;
}

// A count that changes when a journal read late brings in what it holds: a
// store that keeps its entries apart reads them again then.
export function journalVersion(name: JournalName): number {
  refuseWhileLoading(name);
  return journals.get(name)?.version ?? 0;
}

// Settles once the core could read the store's journal (at once where it
// could, or where the page keeps its stores in local storage).
export async function journalReadable(name: JournalName): Promise<void> {
  await whenJournalsLoaded();
  const j = journals.get(name);
  if (!j?.unread) return Promise.resolve();
  return new Promise((resolve) => readWaiters.set(name, [...(readWaiters.get(name) ?? []), resolve]));
}

// Whether the core holds the store's journal, even an empty one.
export function journalPresent(name: JournalName): boolean {
  refuseWhileLoading(name);
  return !!journals.get(name)?.present;
}

export function journalUnread(name: JournalName): boolean {
  refuseWhileLoading(name);
  return !!journals.get(name)?.unread;
}

// The store's entries when the core keeps it; null when it does not (the
// store then uses local storage).
export function journalEntries(name: JournalName): ReadonlyMap<string, unknown> | null {
  refuseWhileLoading(name);
  return journals.get(name)?.entries ?? null;
}

// A store of named entries: its journal's entries that read as `guard`
// takes them, or, where the page has no journals, its map in local storage.
export function storedEntries<T>(name: JournalName, key: string, guard: Guard<T>): Record<string, T> {
  const journal = journalEntries(name);
  if (!journal) return readStoredMap(key, guard);
  const out: Record<string, T> = {};
  for (const [k, v] of journal) {
    try {
      out[k] = guard(v, k);
    } catch {
      // only entries this page wrote are there
    }
  }
  return out;
}

// Such a store's map in local storage, for its one move into the journal.
export const mapOldCopy = <T>(key: string, guard: Guard<T>): OldCopy => ({ key, entries: () => Object.entries(readStoredMap(key, guard)) });

function entriesOf(raw: unknown): Map<string, unknown> {
  const out = new Map<string, unknown>();
  if (!Array.isArray(raw)) return out;
  for (const e of raw) if (Array.isArray(e) && typeof e[0] === "string") out.set(e[0], e[1]);
  return out;
}

// Stores the core cannot read start empty and are
// not written (the core tells the user about the file).
// The one read of every journal; the page may send it early and hand its
// answer to `loadJournals`.
export const JOURNALS_READ = { op: "read", names: JOURNAL_NAMES };

export function loadJournals(
  oldCopies: Partial<Record<JournalName, OldCopy>>,
  read: Promise<unknown> = callCore(COMMAND, JOURNALS_READ),
): Promise<void> {
  // From the call on, not from the answer: the frame may draw meanwhile.
  loading = true;
  // A load that broke off leaves the stores refused: the page tells it.
  return readJournals(oldCopies, read).then(loadEnded);
}

async function readJournals(oldCopies: Partial<Record<JournalName, OldCopy>>, read: Promise<unknown>): Promise<void> {
  let answer: Record<string, { present?: boolean; entries?: unknown; error?: string }>;
  try {
    answer = (await read) as typeof answer;
  } catch (e) {
    console.warn("The page stores stay in local storage:", errorText(e));
    // Any merge begun is joined again: the copy now holds more than it sent.
    writeStoredText(FALLBACK_KEY, "1");
    return;
  }
  const fellBack = readStoredText(FALLBACK_KEY) !== null;
  const merging = mergesBegun();
  const moves: Promise<void>[] = [];
  // Old keys whose store's journal already holds its move.
  const moved: string[] = [];
  for (const name of JOURNAL_NAMES) {
    const r = answer?.[name];
    const merge = oldCopies[name]?.merge;
    if (merge) merges.set(name, merge);
    if (!r || typeof r !== "object" || r.error !== undefined) {
      journals.set(name, { ...freshJournal(new Map()), failing: true, unread: true });
      reportUnread(name, typeof r?.error === "string" ? r.error : "no answer");
      continue;
    }
    const old = oldCopies[name];
    // This page never writes the old key: what stands there is the old
    // build's copy, or the same copy again from a move cut short or kept
    // for another store's move. A journal there holds that copy and all
    // written since.
    const oldThere = !!old && (old.present ? old.present() : readStoredText(old.key) !== null);
    if (old && oldThere && r.present === true && fellBack) {
      const seen = fingerprint(r.entries);
      if (merging[name] !== undefined && merging[name] !== seen) {
        // A start stopped after the core took this merge and before the
        // copy went: joining it again would add its counts twice.
        moved.push(old.key);
        journals.set(name, { ...freshJournal(entriesOf(r.entries)), present: true });
        continue;
      }
      merging[name] = seen;
      writeStoredText(FALLBACK_KEY, JSON.stringify({ merging }));
      // What the page wrote there while the core was out of reach.
      const journal = entriesOf(r.entries);
      const entries = (old.merge ?? overlay)(journal, old.entries());
      const merge: Journal = { ...freshJournal(new Map(entries)), present: true, replace: true, oldKeys: [old.key, ...(old.alsoKeys ?? [])] };
      journals.set(name, merge);
      moves.push(send(name, merge).then(() => undefined));
      continue;
    }
    if (!old || !oldThere || r.present === true) {
      // Its other keys may be the store's own again (or another store's).
      if (old && oldThere) moved.push(old.key);
      journals.set(name, { ...freshJournal(entriesOf(r.entries)), present: r.present === true });
      continue;
    }
    const journal: Journal = { ...freshJournal(new Map(old.entries())), replace: true, oldKeys: [old.key, ...(old.alsoKeys ?? [])] };
    journals.set(name, journal);
    moves.push(send(name, journal).then(() => undefined));
  }
  const needed = new Set([...journals.values()].flatMap((o) => o.oldKeys ?? []));
  for (const key of moved) if (!needed.has(key)) removeStored(key);
  await Promise.all(moves);
  fellBackMerged();
  if ([...journals.values()].some(behind)) retrySoon();
  if (!hideHooked && typeof window !== "undefined") {
    hideHooked = true;
    window.addEventListener("pagehide", () => flushSoon());
  }
}

// For each journal a merge was sent to, what the journal held before it:
// the merge was taken where the journal holds anything else (only the
// merge's own write, which replaces it, can change it first).
function mergesBegun(): Record<string, string> {
  try {
    const v = JSON.parse(readStoredText(FALLBACK_KEY) ?? "null") as { merging?: unknown };
    if (v && typeof v === "object" && v.merging && typeof v.merging === "object") return { ...(v.merging as Record<string, string>) };
  } catch {
    // the mark of an earlier build, or a fallback start's: nothing begun
  }
  return {};
}

function fingerprint(raw: unknown): string {
  const text = JSON.stringify(raw ?? []);
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193);
  return `${text.length}:${(h >>> 0).toString(16)}`;
}

// Once every journal holds what local storage kept, the mark goes.
function fellBackMerged(): void {
  if (journals.size > 0 && [...journals.values()].every((j) => !j.oldKeys && !j.unread)) removeStored(FALLBACK_KEY);
}

// The journals a decision of new mail consults (the kept and settled
// messages, the processed marks, the mail waiting for a fresh decision, the
// replay backlog): while one is unread, new mail and the go-live replay wait.
export const DECISIONS_WAIT_FOR: readonly JournalName[] = ["settled", "processed", "undecided", "backlog"];

function reportUnread(name: JournalName, problem: string): void {
  const held = name === "processed" ? " New mail waits until they are read." : DECISIONS_WAIT_FOR.includes(name) ? " New mail waits until it is read." : " Its changes wait until it is read.";
  reportStoreWriteFailure(name, `${problem}${held} The page reads it again at least once every ${RETRY_LONGEST_MS / 1000} seconds.`, "Could not read");
}

// A read after a refused one: what the journal holds, with what the page
// made meanwhile joined to it as a start without the core's journals is
// (or in its place, where the page replaced it); written whole once.
async function readAgain(name: JournalName, j: Journal): Promise<boolean> {
  let r: { entries?: unknown; error?: string } | undefined;
  try {
    const answer = await callCore(COMMAND, { op: "read", names: [name] });
    r = (answer as Record<string, typeof r>)?.[name];
  } catch {
    return false;
  }
  if (!r || typeof r !== "object" || r.error !== undefined) return false;
  reportStoreWriteFailure(name, "read on a later try, with the changes made meanwhile.", "Read");
  j.present = (r as { present?: boolean }).present === true;
  if (!j.replace) {
    const journal = entriesOf(r.entries);
    j.entries = new Map((merges.get(name) ?? overlay)(journal, [...j.entries]));
    j.pending = [];
    j.replace = true;
  }
  j.unread = false;
  j.failing = false;
  j.version += 1;
  for (const resolve of readWaiters.get(name) ?? []) resolve();
  readWaiters.delete(name);
  for (const fn of readListeners) fn(name);
  return true;
}

const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

// Text cut in the middle of a surrogate pair (a model's answer shortened for
// a trace) goes over the channel as an escape the core refuses, and with it
// the whole write, again at every write while the entry lives: it goes as
// the replacement character instead.
function wellFormed(v: unknown): unknown {
  if (typeof v === "string") return v.replace(LONE_SURROGATE, "\ufffd");
  if (Array.isArray(v)) return v.map(wellFormed);
  if (v !== null && typeof v === "object" && Object.getPrototypeOf(v) === Object.prototype)
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [wellFormed(k), wellFormed(x)]));
  return v;
}

interface Taken {
  changes: Change[];
  replace: boolean;
}

function take(j: Journal): Taken {
  const replace = j.replace;
  const changes: Change[] = replace ? [...j.entries].map(([k, v]) => [k, v]) : j.pending;
  j.pending = [];
  j.replace = false;
  return { changes, replace };
}

async function send(name: JournalName, j: Journal): Promise<boolean> {
  if (j.unread && !(await readAgain(name, j))) return false;
  return write(name, j, take(j));
}

async function write(name: JournalName, j: Journal, { changes, replace }: Taken): Promise<boolean> {
  if (!replace && changes.length === 0) return true;
  j.writing = (j.writing ?? 0) + 1;
  try {
    await callCore(COMMAND, { op: "write", name, changes: wellFormed(changes), replace });
    if (j.failing && !j.unread) reportStoreWriteFailure(name, "saved on a later try; nothing of it was lost.", "Saved");
    j.failing = false;
    j.present = true;
    if (replace && j.oldKeys) {
      const keys = j.oldKeys;
      j.oldKeys = undefined;
      // A key two stores moved from goes once both hold their part of it.
      const needed = new Set([...journals.values()].flatMap((o) => o.oldKeys ?? []));
      for (const key of keys) if (!needed.has(key)) removeStored(key);
      fellBackMerged();
    }
    return true;
  } catch (e) {
    // What is in memory is still right: the next write starts the journal
    // over with it, so nothing that failed now is lost for good.
    j.replace = true;
    if (!j.failing) reportStoreWriteFailure(name, errorText(e));
    j.failing = true;
    return false;
  } finally {
    j.writing = (j.writing ?? 1) - 1;
  }
}

// The model usage totals are no record of a decision: the marks do not wait for them.
const MARKS_WAIT_FOR: ReadonlySet<JournalName> = new Set(["activity", "metrics", "backlog", "settled", "undecided"]);

// A message left waiting for a fresh decision was marked then: once it stops
// waiting, that mark reads as its fresh decision's. So the waiting list goes
// after the other records, as the marks go after it.
const WAITING_AFTER: ReadonlySet<JournalName> = new Set(["activity", "metrics", "backlog", "settled"]);

// Written when the journals it waits for were; otherwise kept for the next round.
async function writeDue(name: JournalName, j: Journal | undefined, due: Taken | null, ready: boolean): Promise<boolean> {
  if (!j || !due) return false;
  if (ready) return write(name, j, due);
  if (due.replace) {
    j.replace = true;
    j.pending = [];
  } else j.pending = [...due.changes, ...j.pending];
  return false;
}

async function flushAll(): Promise<void> {
  const marks = journals.get("processed");
  const waiting = journals.get("undecided");
  // What the marks and the waiting list hold is taken before the other
  // journals' changes, in the same turn where the core could read both: a
  // mark is made after its decision's records, so these go once the writes
  // below all went through. Changes made meanwhile wait for the next round,
  // which new mail arriving all the time does not hold off.
  if (marks?.unread) await readAgain("processed", marks);
  if (waiting?.unread) await readAgain("undecided", waiting);
  const dueMarks = marks && !marks.unread ? take(marks) : null;
  const dueWaiting = waiting && !waiting.unread ? take(waiting) : null;
  const held = new Set<JournalName>();
  for (const [name, j] of journals) {
    if (name === "processed" || name === "undecided") continue;
    if (await send(name, j)) held.add(name);
  }
  const recordsHeld = (waitFor: ReadonlySet<JournalName>) => [...waitFor].every((n) => held.has(n) || !journals.has(n));
  if (await writeDue("undecided", waiting, dueWaiting, recordsHeld(WAITING_AFTER))) held.add("undecided");
  await writeDue("processed", marks, dueMarks, recordsHeld(MARKS_WAIT_FOR));
  if ([...journals.values()].some(behind)) retrySoon();
  else retryMs = firstRetryMs;
}

function flushSoon(): void {
  if (scheduled) return;
  scheduled = true;
  queueMicrotask(() => {
    scheduled = false;
    flushing = flushing.then(flushAll);
  });
}

// Nothing waits for the store's next change to write what was refused.
function retrySoon(): void {
  if (retryTimer) return;
  retryTimer = setTimeout(() => {
    retryTimer = null;
    flushSoon();
  }, retryMs);
  retryMs = Math.min(retryMs * 2, firstRetryMs * (RETRY_LONGEST_MS / RETRY_FIRST_MS));
}

// Settles once every change made so far has been answered.
export function journalsWritten(): Promise<void> {
  return new Promise<void>((resolve) => queueMicrotask(() => void flushing.then(resolve)));
}

function applyChanges(name: JournalName, changes: readonly Change[]): boolean {
  refuseWhileLoading(name);
  const j = journals.get(name);
  if (!j || changes.length === 0) return false;
  for (const c of changes) {
    j.entries.delete(c[0]);
    if (c.length === 2) j.entries.set(c[0], c[1]);
  }
  if (!j.replace) j.pending.push(...changes);
  return true;
}

export function changeJournal(name: JournalName, changes: readonly Change[]): void {
  if (applyChanges(name, changes)) flushSoon();
}

// Changes that may wait: they go with the next write of any journal, or
// LATER_MS after the first of them at the latest, or as the page goes away.
export const LATER_MS = 1_000;
let laterTimer: ReturnType<typeof setTimeout> | null = null;
export function changeJournalLater(name: JournalName, changes: readonly Change[]): void {
  if (!applyChanges(name, changes) || laterTimer) return;
  laterTimer = setTimeout(() => {
    laterTimer = null;
    flushSoon();
  }, LATER_MS);
}

export function replaceJournal(name: JournalName, entries: readonly [string, unknown][]): void {
  refuseWhileLoading(name);
  const j = journals.get(name);
  if (!j) return;
  j.entries = new Map(entries);
  j.pending = [];
  j.replace = true;
  flushSoon();
}

// The changes from `prev` to `next`, two lists kept newest first whose items
// are never changed in place: an item is written again only when it is new,
// changed or moved ahead of items it was behind. Each entry's value is
// [sequence, item]; `seqOf` keeps the sequences written (newest highest).
export function listChanges<T>(
  prev: readonly T[],
  next: readonly T[],
  idOf: (item: T) => string,
  seqOf: Map<string, number>,
  prefix = "",
): Change[] {
  const changes: Change[] = [];
  const before = new Map<string, T>();
  for (const item of prev) before.set(idOf(item), item);
  const kept = new Set<string>();
  let top = 0;
  for (const s of seqOf.values()) top = Math.max(top, s);
  let behind = -Infinity;
  for (let i = next.length - 1; i >= 0; i--) {
    const item = next[i];
    const id = idOf(item);
    kept.add(id);
    let seq = seqOf.get(id);
    const moved = seq === undefined || seq <= behind;
    if (moved) {
      seq = ++top;
      seqOf.set(id, seq);
    }
    if (moved || before.get(id) !== item) changes.push([prefix + id, [seq, item]]);
    behind = seq as number;
  }
  for (const id of [...seqOf.keys()])
    if (!kept.has(id)) {
      seqOf.delete(id);
      changes.push([prefix + id]);
    }
  return changes;
}

// The list of a journal's [sequence, item] entries under `prefix`, newest
// first, and their sequences.
export function listOf<T>(entries: ReadonlyMap<string, unknown>, prefix = ""): { items: T[]; seqOf: Map<string, number> } {
  const rows: [number, string, T][] = [];
  for (const [key, value] of entries) {
    if (!key.startsWith(prefix) || !Array.isArray(value) || typeof value[0] !== "number") continue;
    rows.push([value[0], key.slice(prefix.length), value[1] as T]);
  }
  rows.sort((a, b) => b[0] - a[0]);
  return { items: rows.map((r) => r[2]), seqOf: new Map(rows.map((r) => [r[1], r[0]])) };
}
