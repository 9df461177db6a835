// What the Contacts screen shows, computed from the store, the choices kept
// in local storage and the frame's sync progress.
import { readStoredText, writeStoredText } from "../../shared/storage/localJson";
import type { ContactState, ContactSyncProgress } from "../../shared/types";
import type { ListEntry } from "../../triage/rules/rules";
import type { Contact } from "../commands";

export type StateFilter = "all" | ContactState;
export type SortKey = "name" | "email" | "state";
export type SortDir = "asc" | "desc";

export const storageKeys = {
  stateFilter: "tandrel:contacts:stateFilter",
  sortKey: "tandrel:contacts:sortKey",
  sortDir: "tandrel:contacts:sortDir",
  sourcesExpanded: "tandrel:contacts:sourcesExpanded",
} as const;

function readChoice<T extends string>(key: string, allowed: readonly T[], fallback: T): T {
  const raw = readStoredText(key);
  return allowed.includes(raw as T) ? (raw as T) : fallback;
}

export const readStateFilter = () => readChoice<StateFilter>(storageKeys.stateFilter, ["all", "rules", "allowed", "blocked"], "all");
export const readSortKey = () => readChoice<SortKey>(storageKeys.sortKey, ["name", "email", "state"], "name");
export const readSortDir = () => readChoice<SortDir>(storageKeys.sortDir, ["asc", "desc"], "asc");

// null: nothing chosen yet, the screen decides.
export function readSourcesExpanded(): boolean | null {
  const raw = readStoredText(storageKeys.sourcesExpanded);
  return raw === "true" ? true : raw === "false" ? false : null;
}

export const writeChoice = (key: string, value: string) => writeStoredText(key, value);

export const firstEmail = (c: Contact) => c.emails?.[0] ?? "";
const nameOf = (c: Contact) => c.name ?? "";

export function stateCounts(contacts: Contact[]): Record<StateFilter, number> {
  const counts = { all: contacts.length, rules: 0, allowed: 0, blocked: 0 };
  for (const c of contacts) {
    if (c.state === "allowed") counts.allowed++;
    else if (c.state === "blocked") counts.blocked++;
    else counts.rules++;
  }
  return counts;
}

const STATE_ORDER: Record<string, number> = { blocked: 0, rules: 1, allowed: 2 };
const stateOrder = (s: string) => STATE_ORDER[s] ?? 1;

const collator = new Intl.Collator();

export function compareContacts(key: SortKey, dir: SortDir): (a: Contact, b: Contact) => number {
  const d = dir === "asc" ? 1 : -1;
  const byName = (a: Contact, b: Contact) => collator.compare(nameOf(a), nameOf(b));
  switch (key) {
    case "name":
      return (a, b) => d * (byName(a, b) || collator.compare(firstEmail(a), firstEmail(b)));
    case "email":
      return (a, b) => d * collator.compare(firstEmail(a), firstEmail(b));
    case "state":
      return (a, b) => d * (stateOrder(a.state) - stateOrder(b.state) || byName(a, b));
  }
}

export interface VisibleQuery {
  filter: StateFilter;
  fading: ReadonlySet<string>;
  search: string;
  sortKey: SortKey;
  sortDir: SortDir;
}

export function visibleContacts(contacts: Contact[], q: VisibleQuery): Contact[] {
  const needle = q.search.trim().toLowerCase();
  const kept = contacts.filter((c) => {
    if (q.filter !== "all" && c.state !== q.filter && !q.fading.has(c.id)) return false;
    if (!needle) return true;
    return nameOf(c).toLowerCase().includes(needle) || (c.emails ?? []).some((e) => e.toLowerCase().includes(needle));
  });
  return kept.sort(compareContacts(q.sortKey, q.sortDir));
}

export function shownText(shown: number, total: number, narrowed: boolean): string {
  const text = `${shown.toLocaleString()} of ${total.toLocaleString()} shown`;
  return narrowed && shown !== total ? `${text} (filtered)` : text;
}

export function initials(c: Contact): string {
  const words = nameOf(c).trim().split(/\s+/u).filter(Boolean);
  if (words.length > 0) return words.slice(0, 2).map((w) => Array.from(w)[0].toUpperCase()).join("");
  const first = Array.from(firstEmail(c))[0];
  return first ? first.toUpperCase() : "?";
}

export interface ManualOverride {
  kind: "block" | "allow";
  value: string;
}

// Only whole addresses match a row; a domain entry is never one address.
export function manualOverride(c: Contact, allowlist: ListEntry[], blocked: ListEntry[]): ManualOverride | null {
  const addresses = new Set((c.emails ?? []).map((e) => e.toLowerCase()));
  const hit = (list: ListEntry[]) =>
    list.find((e) => typeof e.domain === "string" && e.domain.includes("@") && addresses.has(e.domain.toLowerCase()));
  const b = hit(blocked);
  if (b) return { kind: "block", value: b.domain };
  const a = hit(allowlist);
  if (a) return { kind: "allow", value: a.domain };
  return null;
}

export const overrideBadge = (o: ManualOverride) => (o.kind === "block" ? "Blocked by Manual" : "Allowed by Manual");
export const overrideTooltip = (o: ManualOverride) => `Manual ${o.kind} of ${o.value} overrides this row.`;

export function sourceLabel(kind: string): string {
  if (kind === "gmail") return "Gmail";
  if (kind === "outlook") return "Outlook";
  return "iCloud";
}

// Percentage of the run done, the current account counted by its share.
export function progressPercent(p: ContactSyncProgress | null): number {
  const o = p?.total ?? 0;
  if (!p || o <= 0) return 0;
  const c = p.completed ?? 0;
  const f = p.currentFetched ?? 0;
  const t = p.currentTotal ?? 0;
  let g = 0;
  if (c < o) {
    if (t > 0) g = Math.min(1, f / t);
    else if (f > 0) g = 1 - 1 / (1 + f / 100);
  }
  return Math.min(100, Math.round(((c + g) / o) * 100));
}

export interface ProgressTextParts {
  lead: string;
  account: string | null;
  tail: string;
}

// The account address comes apart so the screen can mask it.
export function progressText(p: ContactSyncProgress | null, canceling: boolean): ProgressTextParts {
  if (canceling) return { lead: "Canceling…", account: null, tail: "" };
  if (!p || !p.total) return { lead: "Starting…", account: null, tail: "" };
  const { completed: c, total: o } = p;
  if (!p.currentAccount) return { lead: `${c.toLocaleString()} of ${o.toLocaleString()} synced`, account: null, tail: "" };
  const k = c < o ? c + 1 : c;
  let tail = "";
  const f = p.currentFetched ?? 0;
  if (f > 0) {
    const v = p.currentValid ?? 0;
    tail = ` · ${v.toLocaleString()} ${v === 1 ? "contact" : "contacts"}`;
    const expected = p.currentTotal ?? 0;
    tail += expected > 0 ? ` · ${f.toLocaleString()} of ${expected.toLocaleString()} scanned` : ` · ${f.toLocaleString()} scanned`;
  }
  return { lead: `Syncing ${k.toLocaleString()} of ${o.toLocaleString()}: `, account: p.currentAccount, tail };
}

export const joinProgressText = (t: ProgressTextParts) => `${t.lead}${t.account ?? ""}${t.tail}`;

const contactsWord = (n: number) => (n === 1 ? "contact" : "contacts");

export function selectionText(n: number, hidden: number): string {
  const base = `${n.toLocaleString()} ${contactsWord(n)} selected`;
  return hidden > 0 ? `${base} (${hidden.toLocaleString()} currently not displayed)` : base;
}

export const bulkLabels = (n: number): Record<ContactState, string> => ({
  rules: `Apply rules to ${n.toLocaleString()} ${contactsWord(n)}.`,
  allowed: `Allow ${n.toLocaleString()} ${contactsWord(n)}.`,
  blocked: `Block ${n.toLocaleString()} ${contactsWord(n)}.`,
});
