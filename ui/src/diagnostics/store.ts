// The page's diagnostics store and its unlock flag. Entries live in memory
// for the life of the page; the flag is kept in local storage.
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
  id: number;
  timestamp: number;
}

let entries: DiagnosticEntry[] = [];
let nextId = 1;
const entryListeners = new Set<() => void>();

export function recordDiagnostic(input: DiagnosticInput): void {
  try {
    entries = [...entries, { ...input, id: nextId++, timestamp: input.timestamp ?? Date.now() }];
    entryListeners.forEach((l) => l());
  } catch (e) {
    // Recording a diagnostic must never break the caller.
    console.warn("recordDiagnostic failed:", e);
  }
}

export function listDiagnostics(): readonly DiagnosticEntry[] {
  return entries;
}

export function subscribeDiagnostics(listener: () => void): () => void {
  entryListeners.add(listener);
  return () => entryListeners.delete(listener);
}

export function clearDiagnosticsForTests(): void {
  entries = [];
  nextId = 1;
}

export const DIAGNOSTICS_ENABLED_KEY = "tandrel:diagnosticsEnabled";
const flagListeners = new Set<() => void>();

export function isDiagnosticsEnabled(): boolean {
  return readStoredText(DIAGNOSTICS_ENABLED_KEY) === "true";
}

export function setDiagnosticsEnabled(enabled: boolean): void {
  writeStoredText(DIAGNOSTICS_ENABLED_KEY, enabled ? "true" : "false");
  flagListeners.forEach((l) => l());
}

export function subscribeDiagnosticsEnabled(listener: () => void): () => void {
  flagListeners.add(listener);
  return () => flagListeners.delete(listener);
}
