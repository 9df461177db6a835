// The Activity tab: the pipeline's recent decisions, searchable and
// filterable, each opening its explanation.
import { useEffect, useMemo, useRef, useState } from "react";
import { cancelAutomaticUnsubscribes } from "../unsubscribe/commands";
import type { ActivityItem } from "../triage/pipeline/activity";
import { ActivityDetail, type ActivityDetailProps } from "./ActivityDetail";
import { ActivityRow } from "./ActivityRow";
import { accountLabelFor, actionColour, filterActivity, headerLine } from "./activityText";

export type ActivityScreenProps = Omit<ActivityDetailProps, "item" | "onClose"> & {
  activity: ActivityItem[];
  // False until the page's journals are read: the list is not known yet.
  activityRead?: boolean;
  clearActivity: () => void;
};

const STOP_TOOLTIP =
  "Stops in-flight automatic unsubscribe attempts (mail:new). Manual unsubscribe runs from the Subscriptions tab are not affected.";

function toggled(set: ReadonlySet<string>, key: string): Set<string> {
  const next = new Set(set);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}

export function ActivityScreen(props: ActivityScreenProps) {
  const { activity, accounts, aliases, clearActivity } = props;
  const [search, setSearch] = useState("");
  const [accountSet, setAccountSet] = useState<ReadonlySet<string>>(new Set());
  const [actionSet, setActionSet] = useState<ReadonlySet<string>>(new Set());
  const [openId, setOpenId] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);

  const openItem = openId === null ? undefined : activity.find((i) => i.id === openId);
  const dialogOpen = openItem !== undefined;

  // An item that left the list closes its dialog.
  useEffect(() => {
    if (openId !== null && !openItem) setOpenId(null);
  }, [openId, openItem]);

  useEffect(() => {
    const t = setTimeout(() => searchRef.current?.focus(), 50);
    return () => clearTimeout(t);
  }, []);

  useEffect(() => {
    if (dialogOpen) return;
    const onKey = (e: KeyboardEvent) => {
      const field = searchRef.current;
      if (!field) return;
      if (e.key === "Escape") {
        setSearch("");
        field.blur();
        return;
      }
      if (e.key.length !== 1 || e.ctrlKey || e.metaKey || e.altKey) return;
      if (document.activeElement === field) return;
      const target = e.target as HTMLElement | null;
      if (target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable)) return;
      e.preventDefault();
      setSearch((s) => s + e.key);
      field.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [dialogOpen]);

  const labelOf = useMemo(() => (item: ActivityItem) => accountLabelFor(item, accounts, aliases), [accounts, aliases]);
  const filtered = useMemo(
    () => filterActivity(activity, { search, accounts: accountSet, actions: actionSet }, labelOf),
    [activity, search, accountSet, actionSet, labelOf],
  );

  if (props.activityRead === false) return <section className="screen activity-screen" aria-busy="true" />;
  if (activity.length === 0) {
    return (
      <section className="screen activity-screen">
        <p className="empty-state__title">No activity yet.</p>
        <p className="muted">Processed emails will appear here as they arrive.</p>
      </section>
    );
  }

  const total = activity.length;
  const shownCount = filtered.shown.length;
  const unsubscribing = activity.some((i) => i.action === "unsubscribing");
  const clearFilters = () => {
    setSearch("");
    setAccountSet(new Set());
    setActionSet(new Set());
  };

  return (
    <section className="screen activity-screen">
      <header className="screen__header">
        <div>
          <h1>Activity</h1>
          <p className="muted">{headerLine(total, shownCount)}</p>
        </div>
        <div className="screen__actions">
          {unsubscribing && (
            <button
              type="button"
              title={STOP_TOOLTIP}
              onClick={() => void cancelAutomaticUnsubscribes().catch(() => undefined)}
            >
              Stop automatic unsubscribes
            </button>
          )}
          <button type="button" onClick={clearActivity}>
            Clear all
          </button>
        </div>
      </header>

      <div className="activity-filters">
        <div className="activity-filters__top">
          <label htmlFor="activity-search">Search activity</label>
          <span className="muted">
            {shownCount} of {total} emails shown
          </span>
          {filtered.anyFilter && (
            <button type="button" className="link-button" onClick={clearFilters}>
              Clear all filters
            </button>
          )}
        </div>
        <div className="activity-filters__search">
          <input
            id="activity-search"
            ref={searchRef}
            type="search"
            placeholder="Search sender or subject..."
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.stopPropagation();
                e.nativeEvent.stopImmediatePropagation();
                setSearch("");
                e.currentTarget.blur();
              }
            }}
          />
          {search !== "" && (
            <button type="button" className="icon-button" aria-label="Clear search" onClick={() => setSearch("")}>
              ✕
            </button>
          )}
        </div>
        {filtered.accountChips.length > 0 && (
          <ChipRow
            label="By Account:"
            chips={filtered.accountChips}
            selected={accountSet}
            onToggle={(k) => setAccountSet((s) => toggled(s, k))}
            onClear={() => setAccountSet(new Set())}
          />
        )}
        {filtered.actionChips.length > 0 && (
          <ChipRow
            label="By Action:"
            chips={filtered.actionChips}
            selected={actionSet}
            colourOf={actionColour}
            onToggle={(k) => setActionSet((s) => toggled(s, k))}
            onClear={() => setActionSet(new Set())}
          />
        )}
      </div>

      {shownCount === 0 ? (
        <p className="muted">No results match your filter.</p>
      ) : (
        <ul className="activity-list">
          {filtered.shown.map((item) => (
            <ActivityRow
              key={item.id}
              item={item}
              accounts={accounts}
              aliases={aliases}
              demoMode={props.demoMode}
              onClick={() => setOpenId(item.id)}
            />
          ))}
        </ul>
      )}

      {openItem && <ActivityDetail {...props} item={openItem} onClose={() => setOpenId(null)} />}
    </section>
  );
}

function ChipRow(p: {
  label: string;
  chips: { key: string; text: string }[];
  selected: ReadonlySet<string>;
  colourOf?: (key: string) => string;
  onToggle: (key: string) => void;
  onClear: () => void;
}) {
  return (
    <div className="activity-chips" role="group" aria-label={p.label}>
      <span className="muted">{p.label}</span>
      {p.chips.map((c) => {
        const on = p.selected.has(c.key);
        const colour = on && p.colourOf ? ` activity-chip--${p.colourOf(c.key)}` : "";
        return (
          <button
            key={c.key}
            type="button"
            className={`activity-chip${on ? " activity-chip--on" : ""}${colour}`}
            aria-pressed={on}
            onClick={() => p.onToggle(c.key)}
          >
            {c.text}
          </button>
        );
      })}
      <button type="button" className="link-button" onClick={p.onClear}>
        Clear
      </button>
    </div>
  );
}
