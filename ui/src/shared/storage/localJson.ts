// The one way into local storage. Reads never fail the caller: a missing key,
// invalid JSON, a value of the wrong shape or an unavailable store give the
// fallback, and a value that is there but unusable is reported. A batch of
// writes lands whole or not at all.
import { ShapeError, keepValid, keepValidEntries, type Guard } from "./shape";

type Reporter = (key: string, problem: string) => void;

let report: Reporter = (key, problem) => console.warn(`Stored ${key} was not used: ${problem}`);

// The frame routes these to the diagnostics list.
export function setStoredValueReporter(r: Reporter): void {
  report = r;
}

export function reportStoredValue(key: string, problem: string): void {
  try {
    report(key, problem);
  } catch {
    // a report must never break the read that made it
  }
}

function readRaw(key: string): { found: false } | { found: true; value: unknown } {
  let raw: string | null;
  try {
    raw = localStorage.getItem(key);
  } catch {
    return { found: false };
  }
  if (raw === null) return { found: false };
  try {
    return { found: true, value: JSON.parse(raw) };
  } catch {
    reportStoredValue(key, "it is not valid JSON.");
    return { found: false };
  }
}

// The stored value when it has the guard's shape, else the fallback.
export function readStoredChecked<T>(key: string, guard: Guard<T>, fallback: T): T {
  const r = readRaw(key);
  if (!r.found || r.value === null) return fallback;
  try {
    return guard(r.value, key);
  } catch (e) {
    if (!(e instanceof ShapeError)) throw e;
    reportStoredValue(key, e.message);
    return fallback;
  }
}

// The stored list's elements that have the guard's shape; each other one is
// dropped and reported.
export function readStoredList<T>(key: string, guard: Guard<T>): T[] {
  const r = readRaw(key);
  if (!r.found) return [];
  return keepValid(r.value, guard, key, (e) => reportStoredValue(key, e.message));
}

// The stored map's entries that have the guard's shape; each other one is
// dropped and reported.
export function readStoredMap<T>(key: string, guard: Guard<T>): Record<string, T> {
  const r = readRaw(key);
  if (!r.found) return {};
  return keepValidEntries(r.value, guard, key, (e) => reportStoredValue(key, e.message));
}

// The stored value made over by `parse`, which hands each part it leaves out
// to the reporter; the fallback when nothing is stored.
export function readStoredParsed<T>(key: string, parse: (value: unknown, onDrop: (e: ShapeError) => void) => T, fallback: T): T {
  const r = readRaw(key);
  if (!r.found) return fallback;
  return parse(r.value, (e) => reportStoredValue(key, e.message));
}

export function readStoredText(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// A full or refused store must not break the screen that saved; answers
// whether the value was stored.
export function writeStoredJson(key: string, value: unknown): boolean {
  return writeStoredText(key, JSON.stringify(value));
}

export function writeStoredText(key: string, value: string): boolean {
  try {
    localStorage.setItem(key, value);
    return true;
  } catch (e) {
    console.warn(`Could not store ${key}:`, e);
    return false;
  }
}

export function removeStored(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // nothing stored, nothing to remove
  }
}

export class StoredBatchError extends Error {}

function putBack(before: ReadonlyArray<readonly [string, string | null]>): void {
  // Removing first frees the room the old values had.
  for (const [key] of before) removeStored(key);
  for (const [key, old] of before) if (old !== null) writeStoredText(key, old);
}

// Writes every entry (text as given) or none: when one does not fit, the
// entries already written are put back as they were and the error thrown.
// Answers an undo that puts back what the batch replaced.
export function writeStoredBatch(entries: ReadonlyArray<readonly [key: string, text: string]>): () => void {
  const before: Array<[string, string | null]> = [];
  try {
    for (const [key] of entries) before.push([key, localStorage.getItem(key)]);
  } catch (e) {
    throw new StoredBatchError(`local storage is not available (${String(e)})`);
  }
  let written = 0;
  try {
    for (const [key, text] of entries) {
      localStorage.setItem(key, text);
      written++;
    }
  } catch (e) {
    putBack(before.slice(0, written));
    throw new StoredBatchError(`the settings do not fit in local storage (${String(e)})`);
  }
  return () => putBack(before);
}
