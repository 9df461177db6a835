import { useMemo, useRef, useState, type KeyboardEvent, type ReactNode, type Ref } from "react";
import { trackProductEvent } from "../../analytics/productAnalytics";
import { markPrivate, SearchField } from "../../shared/primitives";
import type { ListEntry } from "../../triage/rules/rules";
import {
  filterSenderEntries,
  isValidSenderEntry,
  newSenderEntry,
  normalizeSenderEntry,
  relationChipText,
  senderListRelations,
  type RelationChip,
} from "./senderLists";

const INVALID = "Enter a valid email address or domain";
const EXAMPLE_DOMAIN = "example.com";
const EXAMPLE_ADDRESS = "news@example.com";

export interface SenderListCardProps {
  title: string;
  description: string;
  entries: ListEntry[];
  addValue: string;
  onAddValueChange: (value: string) => void;
  onAdd: () => void;
  onRemove: (id: string) => void;
  onEdit: (id: string, value: string) => void;
  validate: (value: string) => boolean;
  placeholder: string;
  addLabel: string;
  emptyText: string;
  renderEntry: (entry: ListEntry) => ReactNode;
}

function InlineEditor({
  initial,
  validate,
  onCommit,
  onClose,
}: {
  initial: string;
  validate: (value: string) => boolean;
  onCommit: (value: string) => void;
  onClose: () => void;
}) {
  const [value, setValue] = useState(initial);
  const [invalid, setInvalid] = useState(false);
  const done = useRef(false);
  const finish = (commit: string | null) => {
    if (done.current) return;
    done.current = true;
    if (commit !== null) onCommit(commit);
    onClose();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      const v = value.trim();
      if (!v || !validate(normalizeSenderEntry(v))) {
        setInvalid(true);
        return;
      }
      finish(v);
    } else if (e.key === "Escape") {
      e.preventDefault();
      finish(null);
    }
  };
  return (
    <span className="sender-editor">
      <input
        aria-label="Edit sender"
        className={invalid ? "input-invalid" : undefined}
        aria-invalid={invalid}
        autoFocus
        value={value}
        onFocus={(e) => e.currentTarget.select()}
        onChange={(e) => {
          setValue(e.target.value);
          setInvalid(false);
        }}
        onKeyDown={onKeyDown}
        onBlur={() => {
          const v = value.trim();
          finish(v && validate(normalizeSenderEntry(v)) ? v : null);
        }}
      />
      {invalid && <span className="field-error">{INVALID}</span>}
    </span>
  );
}

export function SenderListCard(props: SenderListCardProps) {
  const [editing, setEditing] = useState<string | null>(null);
  const typed = props.addValue.trim();
  const invalid = typed !== "" && !props.validate(normalizeSenderEntry(typed));
  const disabled = typed === "" || invalid;
  return (
    <section className="card sender-list-card" aria-label={props.title}>
      <h3>{props.title}</h3>
      <p className="muted">{props.description}</p>
      <div className="sender-add">
        <input
          aria-label={`${props.addLabel} sender`}
          placeholder={props.placeholder}
          className={invalid ? "input-invalid" : undefined}
          aria-invalid={invalid}
          value={props.addValue}
          onChange={(e) => props.onAddValueChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !disabled) props.onAdd();
          }}
        />
        <button type="button" disabled={disabled} onClick={props.onAdd}>
          {props.addLabel}
        </button>
      </div>
      {invalid && (
        <p className="field-error">
          {INVALID} (e.g. {EXAMPLE_DOMAIN} or {EXAMPLE_ADDRESS})
        </p>
      )}
      {props.entries.length === 0 ? (
        <p className="muted">{props.emptyText}</p>
      ) : (
        <ul className="sender-list">
          {props.entries.map((entry) => (
            <li key={entry.id}>
              {editing === entry.id ? (
                <InlineEditor
                  initial={entry.domain}
                  validate={props.validate}
                  onCommit={(v) => props.onEdit(entry.id, v)}
                  onClose={() => setEditing(null)}
                />
              ) : (
                <button type="button" className="link-button" onClick={() => setEditing(entry.id)}>
                  {props.renderEntry(entry)}
                </button>
              )}
              <button type="button" title="Remove" aria-label={`Remove ${entry.domain}`} onClick={() => props.onRemove(entry.id)}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// Entries blur in demo mode like every address the frame shows.
const CHIP_CLASS: Record<RelationChip["role"], string> = {
  conflict: "chip chip-amber",
  overrides: "chip chip-green",
  overridden: "chip chip-grey",
};

function EntryText({ entry, chips }: { entry: ListEntry; chips: RelationChip[] }) {
  return (
    <>
      <span className="sender-value">{markPrivate(entry.domain)}</span>
      {chips.map((chip, i) => (
        <span key={i} className={CHIP_CLASS[chip.role]}>
          {markPrivate(relationChipText(chip))}
        </span>
      ))}
    </>
  );
}

export interface ManualSenderListsProps {
  allowlist: ListEntry[];
  onSaveAllowlist: (next: ListEntry[]) => void;
  blockedSenders: ListEntry[];
  onSaveBlockedSenders: (next: ListEntry[]) => void;
  // The Contacts screen owns the search when it types into it from anywhere.
  search?: string;
  onSearchChange?: (value: string) => void;
  searchRef?: Ref<HTMLInputElement>;
}

export function ManualSenderLists({
  allowlist,
  onSaveAllowlist,
  blockedSenders,
  onSaveBlockedSenders,
  search: outerSearch,
  onSearchChange,
  searchRef,
}: ManualSenderListsProps) {
  const [ownSearch, setOwnSearch] = useState("");
  const search = outerSearch ?? ownSearch;
  const setSearch = onSearchChange ?? setOwnSearch;
  const [allowValue, setAllowValue] = useState("");
  const [blockValue, setBlockValue] = useState("");
  const relations = useMemo(() => senderListRelations(allowlist, blockedSenders), [allowlist, blockedSenders]);
  const shownAllowed = filterSenderEntries(allowlist, search);
  const shownBlocked = filterSenderEntries(blockedSenders, search);
  const total = allowlist.length + blockedSenders.length;
  const searching = search.trim() !== "";

  const handlers = (list: ListEntry[], save: (next: ListEntry[]) => void, section: "allowed" | "blocked", value: string, setValue: (v: string) => void) => ({
    onAdd: () => {
      const domain = normalizeSenderEntry(value);
      if (!domain) return;
      save([...list, newSenderEntry(domain)]);
      setValue("");
      trackProductEvent("rule_updated", { section: "domains", change: "added" });
    },
    onRemove: (id: string) => {
      save(list.filter((e) => e.id !== id));
      trackProductEvent("rule_updated", { section, change: "removed" });
    },
    onEdit: (id: string, next: string) => {
      const domain = normalizeSenderEntry(next);
      if (!domain) return;
      save(list.map((e) => (e.id === id ? { ...e, domain } : e)));
      trackProductEvent("rule_updated", { section, change: "edited" });
    },
  });

  const placeholder = `e.g. ${EXAMPLE_DOMAIN} or ${EXAMPLE_ADDRESS}`;
  return (
    <div className="manual-sender-lists">
      <div className="sender-search">
        <label htmlFor="sender-search">Search senders</label>
        <SearchField id="sender-search" inputRef={searchRef} placeholder="Search senders..." value={search} onChange={setSearch} />
        <span className="muted">
          {searching ? shownAllowed.length + shownBlocked.length : total} of {total} shown
        </span>
        {searching && (
          <button type="button" onClick={() => setSearch("")}>
            Clear all filters
          </button>
        )}
      </div>
      <div className="sender-cards">
        <SenderListCard
          title="Allowed Senders"
          description="Emails from these senders are always delivered to your inbox. No rules apply."
          entries={shownAllowed}
          addValue={allowValue}
          onAddValueChange={setAllowValue}
          {...handlers(allowlist, onSaveAllowlist, "allowed", allowValue, setAllowValue)}
          validate={isValidSenderEntry}
          placeholder={placeholder}
          addLabel="Allow"
          emptyText={searching ? "No matching allowed senders." : "No allowed senders yet."}
          renderEntry={(e) => <EntryText entry={e} chips={relations.allowed.get(e.id) ?? []} />}
        />
        <SenderListCard
          title="Blocked Senders"
          description="Emails from these senders are automatically trashed before classification. A blocked address overrides an allowed domain."
          entries={shownBlocked}
          addValue={blockValue}
          onAddValueChange={setBlockValue}
          {...handlers(blockedSenders, onSaveBlockedSenders, "blocked", blockValue, setBlockValue)}
          validate={isValidSenderEntry}
          placeholder={placeholder}
          addLabel="Block"
          emptyText={searching ? "No matching blocked senders." : "No blocked senders yet."}
          renderEntry={(e) => <EntryText entry={e} chips={relations.blocked.get(e.id) ?? []} />}
        />
      </div>
    </div>
  );
}
