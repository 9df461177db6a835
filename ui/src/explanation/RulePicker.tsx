// A filterable list of rules to choose one from.
import { useMemo, useState } from "react";

export interface RulePickerItem {
  id: string;
  label: string;
  sourceLabel: string;
  description?: string;
  disabled?: boolean;
}

export interface RulePickerProps {
  items: readonly RulePickerItem[];
  selectedId?: string | null;
  onSelect: (id: string) => void;
  searchPlaceholder?: string;
  emptyText?: string;
  noResultsText?: string;
  autoFocus?: boolean;
}

export function rulePickerMatches(item: RulePickerItem, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  const text = [item.label, item.sourceLabel, item.description ?? "", item.disabled ? "disabled" : ""].join(" ").toLowerCase();
  return text.includes(q);
}

export function RulePicker({
  items,
  selectedId,
  onSelect,
  searchPlaceholder = "Filter rules...",
  emptyText = "No rules available.",
  noResultsText = "No rules match your filter.",
  autoFocus = false,
}: RulePickerProps) {
  const [query, setQuery] = useState("");
  const shown = useMemo(() => items.filter((i) => rulePickerMatches(i, query)), [items, query]);
  return (
    <div className="rule-picker">
      <div className="rule-picker__search">
        <input
          type="search"
          aria-label="Filter rules"
          placeholder={searchPlaceholder}
          value={query}
          autoFocus={autoFocus}
          // While there is text, Escape clears it instead of closing the dialog.
          data-dialog-escape={query !== "" ? "local" : undefined}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape" && query !== "") {
              e.preventDefault();
              e.stopPropagation();
              setQuery("");
            }
          }}
        />
        {query.trim() !== "" && (
          <button type="button" className="icon-button" aria-label="Clear search" onClick={() => setQuery("")}>
            ✕
          </button>
        )}
      </div>
      <div className="rule-picker__list" role="listbox" aria-label="Rules">
        {items.length === 0 ? (
          <p className="muted">{emptyText}</p>
        ) : shown.length === 0 ? (
          <p className="muted">{noResultsText}</p>
        ) : (
          shown.map((item) => {
            const selected = item.id === selectedId;
            return (
              <button
                key={item.id}
                type="button"
                role="option"
                aria-selected={selected}
                className={`rule-picker__item${selected ? " rule-picker__item--selected" : ""}`}
                onClick={() => onSelect(item.id)}
              >
                <span className="rule-picker__label">{item.label}</span>
                <span className="chip">{item.sourceLabel}</span>
                {item.disabled && <span className="chip">Disabled</span>}
                {item.description && <span className="rule-picker__description muted">{item.description}</span>}
                {selected && <span className="rule-picker__selected">Selected</span>}
              </button>
            );
          })
        )}
      </div>
    </div>
  );
}
