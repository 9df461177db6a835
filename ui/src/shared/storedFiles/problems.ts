// The core's reports of store files it set aside or could not read
// ("storage:problem"), kept for the life of the page so the screen showing
// that store can say what happened. The core sends its standing reports again
// whenever a page starts to listen, so one arriving twice is taken once.
import { useSyncExternalStore } from "react";
import { listenCore } from "../core";
import { logCommandFailure } from "../commandErrors";
import type { Unlisten } from "../channel";

export type StoredFileOutcome = "set_aside" | "record_set_aside" | "read_failed" | "readable";

export interface StoredFileProblem {
  id: number;
  store: string;
  file: string;
  outcome: StoredFileOutcome;
  problem: string;
  copy: string | null;
  message: string;
}

// Where a store's data is shown; a store not listed here is told in the
// frame's banners. `hides`: while its file cannot be read the screen's data
// is not shown at all, since what it would show is not the user's data.
export type ProblemPlace = "accounts" | "contacts" | "briefings" | "analytics" | "inboxCleaner" | "frame";
const placeOfStore: Record<string, { place: ProblemPlace; hides: boolean }> = {
  accounts: { place: "accounts", hides: true },
  contacts: { place: "contacts", hides: true },
  schedules: { place: "briefings", hides: true },
  briefings: { place: "briefings", hides: true },
  "briefing-checkpoints": { place: "briefings", hides: false },
  "briefing-bodies": { place: "briefings", hides: false },
  analytics: { place: "analytics", hides: true },
  aliases: { place: "analytics", hides: false },
  // Kept mounted for its running work, so it is never hidden.
  inbox_cleaner_scan: { place: "inboxCleaner", hides: false },
};

export function placeOf(store: string): { place: ProblemPlace; hides: boolean } {
  return placeOfStore[store] ?? { place: "frame", hides: false };
}

const OUTCOMES: ReadonlySet<string> = new Set(["set_aside", "record_set_aside", "read_failed", "readable"]);

// Anything else from the channel is refused, not half-shown.
export function parseStoredFileProblem(raw: unknown): StoredFileProblem | null {
  if (!raw || typeof raw !== "object") return null;
  const p = raw as Record<string, unknown>;
  const texts = ["store", "file", "outcome", "problem", "message"] as const;
  if (typeof p.id !== "number" || !Number.isFinite(p.id)) return null;
  if (texts.some((k) => typeof p[k] !== "string")) return null;
  if (!OUTCOMES.has(p.outcome as string)) return null;
  if (p.copy !== null && p.copy !== undefined && typeof p.copy !== "string") return null;
  return {
    id: p.id,
    store: p.store as string,
    file: p.file as string,
    outcome: p.outcome as StoredFileOutcome,
    problem: p.problem as string,
    copy: typeof p.copy === "string" ? p.copy : null,
    message: p.message as string,
  };
}

interface ProblemsState {
  shown: StoredFileProblem[];
  seen: Set<number>;
  listeners: Set<() => void>;
}

const state: ProblemsState = { shown: [], seen: new Set(), listeners: new Set() };

function changed(): void {
  state.listeners.forEach((l) => l());
}

// Answers the problem when it is new to this page.
export function takeStoredFileProblem(raw: unknown): StoredFileProblem | null {
  const p = parseStoredFileProblem(raw);
  if (!p) {
    console.warn("storage:problem carried a report of an unknown shape:", raw);
    return null;
  }
  if (state.seen.has(p.id)) return null;
  state.seen.add(p.id);
  // A newer word on a file's reading replaces the older one.
  let shown =
    p.outcome === "read_failed" || p.outcome === "readable"
      ? state.shown.filter((o) => !(o.store === p.store && o.file === p.file && o.outcome === "read_failed"))
      : state.shown;
  if (p.outcome !== "readable") shown = [...shown, p];
  state.shown = shown;
  changed();
  return p;
}

export function dismissStoredFileProblem(id: number): void {
  state.shown = state.shown.filter((p) => p.id !== id);
  changed();
}

export function listStoredFileProblems(): readonly StoredFileProblem[] {
  return state.shown;
}

function subscribe(listener: () => void): () => void {
  state.listeners.add(listener);
  return () => {
    state.listeners.delete(listener);
  };
}

export function useStoredFileProblems(): readonly StoredFileProblem[] {
  return useSyncExternalStore(subscribe, listStoredFileProblems);
}

// Listens for the page's life; `onNew` is told each report once.
export function listenForStoredFileProblems(onNew: (p: StoredFileProblem) => void): () => void {
  let disposed = false;
  let off: Unlisten | null = null;
  listenCore<unknown>("storage:problem", (e) => {
    const p = takeStoredFileProblem(e.payload);
    if (p) onNew(p);
  })
    .then((u) => (disposed ? u() : (off = u)))
    .catch((e) => logCommandFailure("Failed to listen for storage problems:", e));
  return () => {
    disposed = true;
    off?.();
  };
}

export function resetStoredFileProblemsForTests(): void {
  state.shown = [];
  state.seen = new Set();
  changed();
}

export function storedFileDiagnosticTitle(p: StoredFileProblem): string {
  switch (p.outcome) {
    case "set_aside":
      return `Stored file set aside: ${p.file}`;
    case "record_set_aside":
      return `Damaged record set aside: ${p.file}`;
    case "read_failed":
      return `Stored file could not be read: ${p.file}`;
    case "readable":
      return `Stored file can be read again: ${p.file}`;
  }
}
