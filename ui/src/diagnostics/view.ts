// What the Diagnostics screen shows of the store: the search and the two
// filters applied, the chip counts, the row order and the time texts. Pure,
// so the screen only draws.
import { diagnosticKindLabels, isGroupedKind, type DiagnosticEntry, type DiagnosticKind } from "./store";

// Auto-reply records are listed and searched but have no chip.
export const KIND_CHIPS: readonly DiagnosticKind[] = [
  "connectivity",
  "live_poll",
  "wake",
  "unsubscribe",
  "mail_action",
  "sweep",
  "contacts_sync",
  "briefing",
  "other",
];

export interface DiagnosticsFilter {
  query: string;
  kinds: ReadonlySet<DiagnosticKind>;
  accounts: ReadonlySet<string>;
}

export interface ChipCount {
  shown: number;
  total: number;
}

export interface DiagnosticsView {
  rows: DiagnosticEntry[];
  filtering: boolean;
  accountValues: string[];
  kindCounts: Map<DiagnosticKind, ChipCount>;
  accountCounts: Map<string, ChipCount>;
}

export const accountValue = (e: DiagnosticEntry): string => e.accountEmail ?? "";

const searchText = (e: DiagnosticEntry) =>
  [e.title, e.detail ?? "", e.accountEmail ?? "", diagnosticKindLabels[e.kind] ?? e.kind, e.status].join(" ").toLowerCase();

function count<K>(map: Map<K, ChipCount>, key: K, shown: boolean) {
  const c = map.get(key) ?? { shown: 0, total: 0 };
  c.total += 1;
  if (shown) c.shown += 1;
  map.set(key, c);
}

export function diagnosticsView(entries: readonly DiagnosticEntry[], filter: DiagnosticsFilter): DiagnosticsView {
  const query = filter.query.trim().toLowerCase();
  const kindCounts = new Map<DiagnosticKind, ChipCount>();
  const accountCounts = new Map<string, ChipCount>();
  const grouped: DiagnosticEntry[] = [];
  const others: DiagnosticEntry[] = [];
  for (const e of entries) {
    const searched = query === "" || searchText(e).includes(query);
    const kindOk = filter.kinds.size === 0 || filter.kinds.has(e.kind);
    const accountOk = filter.accounts.size === 0 || filter.accounts.has(accountValue(e));
    // Each chip counts what its own filter would let through given the others.
    count(kindCounts, e.kind, searched && accountOk);
    count(accountCounts, accountValue(e), searched && kindOk);
    if (searched && kindOk && accountOk) (isGroupedKind(e.kind) ? grouped : others).push(e);
  }
  const firstAt = (e: DiagnosticEntry) => e.firstPollAt ?? e.timestamp;
  grouped.sort((a, b) => firstAt(b) - firstAt(a));
  const accountValues = [...accountCounts.keys()].sort((a, b) => {
    if (a === "" || b === "") return a === b ? 0 : a === "" ? 1 : -1;
    return a.localeCompare(b);
  });
  return {
    rows: [...grouped, ...others],
    filtering: query !== "" || filter.kinds.size > 0 || filter.accounts.size > 0,
    accountValues,
    kindCounts,
    accountCounts,
  };
}

export function chipCountText(c: ChipCount | undefined, filtering: boolean): string {
  const total = c?.total ?? 0;
  return filtering ? `(${c?.shown ?? 0} of ${total})` : `(${total})`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function timeOfDayText(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function ageText(ms: number, now: number): string {
  const minutes = Math.floor(Math.max(0, now - ms) / 60_000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

export function foldedText(e: DiagnosticEntry): string | null {
  const polls = e.pollCount ?? 1;
  if (!isGroupedKind(e.kind) || polls <= 1) return null;
  const errors = e.errorCount ?? 0;
  return `× ${polls}${errors > 0 ? ` · ${errors} ${errors === 1 ? "error" : "errors"}` : ""}`;
}
