// The Diagnostics tab: the page's in-memory records, searched and filtered
// by kind and account. It only reads the store (and clears it on request);
// nothing here is written to disk or sent anywhere.
import { useEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore } from "react";
import { ProviderIcon, SearchField, markPrivate } from "../shared/primitives";
import type { Account } from "../shared/types";
import {
  clearDiagnostics,
  diagnosticKindLabels,
  getDiagnosticEntries,
  setDiagnosticsEnabled,
  subscribeDiagnostics,
  type DiagnosticEntry,
  type DiagnosticKind,
} from "./store";
import { KIND_CHIPS, accountValue, ageText, chipCountText, diagnosticsView, foldedText, timeOfDayText } from "./view";

export interface DiagnosticsScreenProps {
  accounts: Account[];
  isActive: boolean;
}

const REDRAW_MS = 30_000;

const inTextField = (t: EventTarget | null) =>
  t instanceof HTMLElement && (/^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName) || t.isContentEditable);

const modalOpen = () => [...document.querySelectorAll('[aria-modal="true"]')].some((m) => m.closest("[hidden]") === null);

function toggled<T>(set: ReadonlySet<T>, value: T): Set<T> {
  const next = new Set(set);
  if (next.has(value)) next.delete(value);
  else next.add(value);
  return next;
}

export function DiagnosticsScreen({ accounts, isActive }: DiagnosticsScreenProps) {
  const entries = useSyncExternalStore(subscribeDiagnostics, getDiagnosticEntries);
  const [query, setQuery] = useState("");
  const [kinds, setKinds] = useState<ReadonlySet<DiagnosticKind>>(new Set());
  const [accountFilter, setAccountFilter] = useState<ReadonlySet<string>>(new Set());
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const searchRef = useRef<HTMLInputElement>(null);

  const view = useMemo(
    () => diagnosticsView(entries, { query, kinds, accounts: accountFilter }),
    [entries, query, kinds, accountFilter],
  );
  const clearAll = () => {
    setQuery("");
    setKinds(new Set());
    setAccountFilter(new Set());
  };

  useEffect(() => {
    if (!isActive) return;
    const timer = window.setInterval(redraw, REDRAW_MS);
    return () => window.clearInterval(timer);
  }, [isActive]);

  const filteringRef = useRef(view.filtering);
  filteringRef.current = view.filtering;
  useEffect(() => {
    if (!isActive) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || modalOpen()) return;
      if (e.key === "Escape") {
        if (filteringRef.current) clearAll();
        return;
      }
      if (e.ctrlKey || e.metaKey || e.altKey || e.key.length !== 1 || e.key.trim() === "" || inTextField(e.target)) return;
      // Typed here rather than left to the browser, so the first key is never lost.
      e.preventDefault();
      setQuery((q) => q + e.key);
      searchRef.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [isActive]);

  const accountOf = (email: string) => (email ? accounts.find((a) => a.email.toLowerCase() === email.toLowerCase()) : undefined);
  const now = Date.now();

  return (
    <section className="screen diagnostics" aria-label="Diagnostics">
      <header className="diagnostics__header">
        <div>
          <h1 className="screen__title">Diagnostics</h1>
          <p className="muted diagnostics__sub">
            System activity for debugging — connectivity, polls, wake events, unsubscribe attempts. Keeps the most recent 200 records.
          </p>
        </div>
        <div className="diagnostics__actions">
          <button type="button" className="button button--secondary" onClick={clearDiagnostics}>
            Clear Records
          </button>
          <button type="button" className="button button--secondary" onClick={() => setDiagnosticsEnabled(false)}>
            Hide Diagnostics
          </button>
        </div>
      </header>

      <div className="diagnostics__filters" role="group" aria-labelledby="diagnostics-search-label">
        <div className="diagnostics__filters-top">
          <label id="diagnostics-search-label" htmlFor="diagnostics-search" className="diagnostics__label">
            Search records
          </label>
          <span className="muted" role="status">
            {view.rows.length} of {entries.length} records shown
          </span>
          {view.filtering && (
            <button type="button" className="button button--ghost button--small" onClick={clearAll}>
              Clear all filters
            </button>
          )}
        </div>
        <div className="diagnostics__search">
          <SearchField
            id="diagnostics-search"
            inputRef={searchRef}
            value={query}
            onChange={setQuery}
            placeholder="Search title, detail, account, kind, or status"
            clearClassName="icon-button"
          />
        </div>
        {entries.length > 0 && (
          <div className="diagnostics__chips" role="group" aria-label="By Account">
            <span className="diagnostics__chips-label">By Account:</span>
            {view.accountValues.map((value) => {
              const account = accountOf(value);
              return (
                <button
                  key={value || "(none)"}
                  type="button"
                  className={`chip${accountFilter.has(value) ? " chip--selected" : ""}`}
                  aria-pressed={accountFilter.has(value)}
                  onClick={() => setAccountFilter((s) => toggled(s, value))}
                >
                  {account && <ProviderIcon provider={account.provider} className="icon-12" />}
                  {value ? markPrivate(value) : "(no account)"} {chipCountText(view.accountCounts.get(value), view.filtering)}
                </button>
              );
            })}
            {accountFilter.size > 0 && (
              <button type="button" className="button button--ghost button--small" onClick={() => setAccountFilter(new Set())}>
                Clear
              </button>
            )}
          </div>
        )}
        <div className="diagnostics__chips" role="group" aria-label="By Kind">
          <span className="diagnostics__chips-label">By Kind:</span>
          {KIND_CHIPS.map((kind) => (
            <button
              key={kind}
              type="button"
              className={`chip${kinds.has(kind) ? " chip--selected" : ""}`}
              aria-pressed={kinds.has(kind)}
              onClick={() => setKinds((s) => toggled(s, kind))}
            >
              {diagnosticKindLabels[kind]} {chipCountText(view.kindCounts.get(kind), view.filtering)}
            </button>
          ))}
          {kinds.size > 0 && (
            <button type="button" className="button button--ghost button--small" onClick={() => setKinds(new Set())}>
              Clear
            </button>
          )}
        </div>
      </div>

      {entries.length === 0 ? (
        <p className="empty-box">No records yet.</p>
      ) : view.rows.length === 0 ? (
        <p className="empty-box">
          {query.trim() !== "" ? `No matches for "${query}"` : "No records match the selected filters."}
        </p>
      ) : (
        <ul className="diagnostics__list" aria-label="Records">
          {view.rows.map((e) => (
            <DiagnosticRow key={e.id} entry={e} account={accountOf(accountValue(e))} now={now} />
          ))}
        </ul>
      )}
    </section>
  );
}

function DiagnosticRow({ entry: e, account, now }: { entry: DiagnosticEntry; account: Account | undefined; now: number }) {
  const folded = foldedText(e);
  return (
    <li className="diagnostics__row">
      <div className="diagnostics__row-top">
        <span className="diagnostics__meta">
          <span className={`diagnostics__dot diagnostics__dot--${e.status}`} aria-hidden="true" />
          <span className="diagnostics__kind">{diagnosticKindLabels[e.kind] ?? e.kind}</span>
          <span className={`diagnostics__status diagnostics__status--${e.status}`}>{e.status}</span>
          {e.accountEmail && (
            <span className="diagnostics__account">
              {account && <ProviderIcon provider={account.provider} className="icon-12" />}
              {markPrivate(e.accountEmail)}
            </span>
          )}
          {folded && <span className="diagnostics__folded">{folded}</span>}
        </span>
        <span className="muted diagnostics__time">
          {timeOfDayText(e.timestamp)} · {ageText(e.timestamp, now)}
        </span>
      </div>
      <div className="diagnostics__title">{e.title}</div>
      {e.detail && <div className="diagnostics__detail">{markPrivate(e.detail)}</div>}
      {folded && e.firstPollAt !== undefined && (
        <div className="muted diagnostics__first">
          {e.kind === "sweep" ? "first sweep at" : "first poll at"} {timeOfDayText(e.firstPollAt)}
        </div>
      )}
    </li>
  );
}
