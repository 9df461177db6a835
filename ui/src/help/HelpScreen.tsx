// The Help screen: the built-in articles with their search, the setup
// wizard's rerun and the feedback form. It stays mounted while hidden, so
// the query survives tab changes.
import { useEffect, useMemo, useRef, useState } from "react";
import { ConfirmDialog } from "../shared/primitives";
import { APP_VERSION } from "../shared/appVersion";
import type { Account } from "../shared/types";
import type { ModelSettings } from "../triage/settings/settings";
import { helpArticles } from "./articles";
import { filterArticles, isTypingKey } from "./helpSearch";
import { FeedbackForm } from "./FeedbackForm";

export const SEARCH_FOCUS_DELAY_MS = 50;

export interface HelpScreenProps {
  isActive: boolean;
  onRerunWizard: () => void;
  accounts: readonly Pick<Account, "provider">[];
  modelConfig: Pick<ModelSettings, "provider">;
  feedbackOpenRequest: number;
  onFeedbackClosed: () => void;
}

// A shown modal of any kind (the wizard, a dialog) owns the keyboard.
const modalOpen = () => [...document.querySelectorAll('[aria-modal="true"]')].some((m) => m.closest("[hidden]") === null);

export function HelpScreen({ isActive, onRerunWizard, accounts, modelConfig, feedbackOpenRequest, onFeedbackClosed }: HelpScreenProps) {
  const [query, setQuery] = useState("");
  const [formOpen, setFormOpen] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const rootRef = useRef<HTMLElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const seenRequest = useRef(0);

  useEffect(() => {
    if (feedbackOpenRequest > seenRequest.current) setFormOpen(true);
    seenRequest.current = Math.max(seenRequest.current, feedbackOpenRequest);
  }, [feedbackOpenRequest]);

  // The search takes the focus once each time the screen is shown; a closing
  // form hands the focus back to where it came from instead.
  const wasActive = useRef(false);
  const searchFocusOwed = useRef(false);
  useEffect(() => {
    if (isActive && !wasActive.current) searchFocusOwed.current = true;
    wasActive.current = isActive;
    if (!isActive || formOpen) searchFocusOwed.current = false;
    if (!searchFocusOwed.current) return;
    const timer = setTimeout(() => {
      searchFocusOwed.current = false;
      const root = rootRef.current;
      if (!root || root.scrollTop > 0 || modalOpen()) return;
      searchRef.current?.focus();
    }, SEARCH_FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, [isActive, formOpen]);

  useEffect(() => {
    if (!isActive || formOpen) return;
    const onKey = (e: KeyboardEvent) => {
      const search = searchRef.current;
      if (!search || e.defaultPrevented || !isTypingKey(e) || modalOpen()) return;
      const target = e.target instanceof HTMLElement ? e.target : null;
      if (target === search || target?.closest("input, textarea, select, [contenteditable]")) return;
      // Space still presses the focused button or link.
      if (e.key === " " && target?.closest("button, a")) return;
      e.preventDefault();
      setQuery((q) => q + e.key);
      search.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [isActive, formOpen]);

  const shown = useMemo(() => filterArticles(helpArticles, query), [query]);

  const closeForm = () => {
    setFormOpen(false);
    onFeedbackClosed();
  };

  return (
    <section ref={rootRef} className="screen help-screen" aria-label="Help">
      <header className="help-screen__header">
        <div>
          <h1 className="screen__title">Help</h1>
          <p className="muted">Everything you need to know about Tandrel, collected in one place for your convenience.</p>
        </div>
        <div className="help-screen__actions">
          <button type="button" className="button button--primary" onClick={() => setFormOpen(true)}>
            Send Feedback
          </button>
          <button type="button" className="button button--secondary" onClick={() => setConfirmOpen(true)}>
            Rerun Setup Wizard
          </button>
        </div>
      </header>
      <div className="help-screen__search">
        <input
          ref={searchRef}
          type="search"
          className="text-input"
          placeholder="Search articles..."
          aria-label="Search articles"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Escape") return;
            e.preventDefault();
            setQuery("");
            e.currentTarget.blur();
          }}
        />
        {query !== "" && (
          <button type="button" className="icon-button" aria-label="Clear search" onClick={() => setQuery("")}>
            ×
          </button>
        )}
      </div>
      <div className="help-screen__articles">
        {shown.map((a) => (
          <article key={a.id} id={`help-${a.id}`} className="card help-article theme-prose" aria-labelledby={`help-${a.id}-title`}>
            <h2 id={`help-${a.id}-title`} className="help-article__title">
              {a.title}
            </h2>
            {a.content}
          </article>
        ))}
        {shown.length === 0 && (
          <p className="help-screen__none">
            {"No articles match “"}
            {query}
            {"”. Try different search terms, or accept that some questions don't have answers."}
          </p>
        )}
      </div>
      <p className="help-screen__version muted">Tandrel v{APP_VERSION}</p>
      <ConfirmDialog
        open={confirmOpen}
        title="Rerun setup wizard?"
        description="Rerunning the setup wizard puts all your accounts back into Learning Mode, so Tandrel stops acting on new mail until you switch each one to Live again. Your rules, contacts, and allow and block lists are kept."
        confirmLabel="Rerun wizard"
        cancelLabel="Cancel"
        onConfirm={() => {
          setConfirmOpen(false);
          onRerunWizard();
        }}
        onCancel={() => setConfirmOpen(false)}
      />
      {formOpen && <FeedbackForm accounts={accounts} modelConfig={modelConfig} onClose={closeForm} />}
    </section>
  );
}
