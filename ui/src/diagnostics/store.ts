// The page's diagnostics store and its unlock flag. Entries live in memory
// for the life of the page, on the global object so that reloading the
// interface's modules keeps them; the flag is kept in local storage.
import { readStoredText, writeStoredText } from "../shared/storage/localJson";

export type DiagnosticKind =
  | "connectivity"
  | "live_poll"
  | "wake"
  | "unsubscribe"
  | "auto_reply"
  | "mail_action"
  | "sweep"
  | "contacts_sync"
  | "briefing"
  | "other";

export type DiagnosticStatus = "info" | "success" | "warning" | "error";

export const diagnosticKindLabels: Record<DiagnosticKind, string> = {
  connectivity: "Connectivity",
  live_poll: "Live Poll",
  wake: "Wake from Sleep",
  unsubscribe: "Unsubscribe",
  auto_reply: "Auto-reply",
  mail_action: "Mail Action",
  sweep: "Sweep",
  contacts_sync: "Contacts Sync",
  briefing: "Briefing",
  other: "Other",
};

export interface DiagnosticInput {
  kind: DiagnosticKind;
  status: DiagnosticStatus;
  title: string;
  detail?: string;
  accountId?: string;
  accountEmail?: string;
  timestamp?: number;
}

export interface DiagnosticEntry extends DiagnosticInput {
  id: string;
  timestamp: number;
  pollCount?: number;
  errorCount?: number;
  firstPollAt?: number;
}

export const MAX_DIAGNOSTIC_ENTRIES = 200;
export const MAX_FOLDED_EVENTS = 100;
const GROUPED_KINDS: ReadonlySet<DiagnosticKind> = new Set(["live_poll", "sweep"]);
export const isGroupedKind = (kind: DiagnosticKind) => GROUPED_KINDS.has(kind);

interface DiagnosticsStore {
  entries: DiagnosticEntry[];
  counter: number;
  listeners: Set<() => void>;
  enabledListeners: Set<() => void>;
}

const STORE_KEY = "__tandrel_diagnostics_store__";

function store(): DiagnosticsStore {
  const g = globalThis as unknown as Record<string, DiagnosticsStore | undefined>;
  let s = g[STORE_KEY];
  if (!s) {
    s = { entries: [], counter: 0, listeners: new Set(), enabledListeners: new Set() };
    g[STORE_KEY] = s;
  }
  return s;
}

function notify(s: DiagnosticsStore): void {
  s.listeners.forEach((l) => {
    try {
      l();
    } catch (e) {
      console.warn("diagnostics listener failed:", e);
    }
  });
}

function fold(s: DiagnosticsStore, input: DiagnosticInput, t: number, isError: boolean): boolean {
  const at = s.entries.findIndex(
    (e) => e.kind === input.kind && e.accountId === input.accountId && (e.pollCount ?? 1) < MAX_FOLDED_EVENTS,
  );
  if (at < 0) return false;
  const old = s.entries[at];
  const hadErrors = (old.errorCount ?? 0) > 0;
  const next: DiagnosticEntry = {
    ...old,
    timestamp: t,
    pollCount: (old.pollCount ?? 1) + 1,
    errorCount: (old.errorCount ?? 0) + (isError ? 1 : 0),
    firstPollAt: old.firstPollAt ?? old.timestamp,
    status: isError ? "error" : hadErrors ? "warning" : "info",
    title: input.title,
  };
  const email = input.accountEmail ?? old.accountEmail;
  if (email !== undefined) next.accountEmail = email;
  if (input.detail !== undefined) next.detail = input.detail;
  else delete next.detail;
  const entries = s.entries.slice();
  entries[at] = next;
  s.entries = entries;
  return true;
}

export function recordDiagnostic(input: DiagnosticInput): void {
  try {
    const s = store();
    const t = input.timestamp ?? Date.now();
    const isError = input.status === "error";
    const grouped = isGroupedKind(input.kind);
    if (grouped && input.accountId !== undefined && fold(s, input, t, isError)) {
      notify(s);
      return;
    }
    s.counter += 1;
    const entry: DiagnosticEntry = { ...input, id: `diag_${Date.now()}_${s.counter}`, timestamp: t };
    if (grouped) {
      entry.pollCount = 1;
      entry.errorCount = isError ? 1 : 0;
      entry.firstPollAt = t;
    }
    // A group that reached its limit starts again from this record.
    const kept =
      grouped && input.accountId !== undefined
        ? s.entries.filter((e) => !(e.kind === input.kind && e.accountId === input.accountId))
        : s.entries;
    s.entries = [entry, ...kept].slice(0, MAX_DIAGNOSTIC_ENTRIES);
    notify(s);
  } catch (e) {
    // Recording a diagnostic must never break the caller.
    console.warn("recordDiagnostic failed:", e);
  }
}

/** Newest first; a new list object after every change. */
export function getDiagnosticEntries(): readonly DiagnosticEntry[] {
  return store().entries;
}

export const listDiagnostics = getDiagnosticEntries;

export function clearDiagnostics(): void {
  const s = store();
  s.entries = [];
  notify(s);
}

export function subscribeDiagnostics(listener: () => void): () => void {
  const s = store();
  s.listeners.add(listener);
  return () => {
    s.listeners.delete(listener);
  };
}

export function clearDiagnosticsForTests(): void {
  const s = store();
  s.entries = [];
  s.counter = 0;
}

export const DIAGNOSTICS_ENABLED_KEY = "tandrel:diagnosticsEnabled";

export function isDiagnosticsEnabled(): boolean {
  return readStoredText(DIAGNOSTICS_ENABLED_KEY) === "true";
}

export function setDiagnosticsEnabled(enabled: boolean): void {
  writeStoredText(DIAGNOSTICS_ENABLED_KEY, enabled ? "true" : "false");
  store().enabledListeners.forEach((l) => l());
}

export function subscribeDiagnosticsEnabled(listener: () => void): () => void {
  const s = store();
  s.enabledListeners.add(listener);
  return () => {
    s.enabledListeners.delete(listener);
  };
}
