// The Contacts tab: the merged address books with each person's state, the
// per-account sync, and the hand-kept sender lists. The frame owns the store;
// every change here goes through a command whose reply replaces it.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ConfirmDialog, maskPrivate, PRIVATE_CLASS, SearchField } from "../../shared/primitives";
import type { Account, ContactState, ContactsState, ContactSyncProgress } from "../../shared/types";
import type { ListEntry } from "../../triage/rules/rules";
import { AccountContactSyncRow } from "../accountRow/AccountContactSyncRow";
import { canSyncContacts, contactsNeedAttention, contactSyncOn } from "../accountRow/syncErrors";
import {
  cancelContactSync,
  enqueueContactSync,
  grantContactsAccess,
  setAccountContactSyncEnabled,
  setContactState,
  syncAllContacts,
  type Contact,
} from "../commands";
import { ManualSenderLists } from "../manualLists/ManualSenderLists";
import {
  bulkLabels,
  firstEmail,
  initials,
  manualOverride,
  overrideBadge,
  overrideTooltip,
  progressPercent,
  progressText,
  readSortDir,
  readSortKey,
  readSourcesExpanded,
  readStateFilter,
  selectionText,
  shownText,
  sourceLabel,
  stateCounts,
  storageKeys,
  visibleContacts,
  writeChoice,
  type SortDir,
  type SortKey,
  type StateFilter,
} from "./contactsView";

export interface ContactsScreenProps {
  accounts: Account[];
  contactsState: ContactsState;
  onSaveContactsState: (state: ContactsState) => void;
  allowlist: ListEntry[];
  onSaveAllowlist: (next: ListEntry[]) => void;
  blockedSenders: ListEntry[];
  onSaveBlockedSenders: (next: ListEntry[]) => void;
  contactsSyncing: boolean;
  contactsCanceling: boolean;
  onContactsCancel: () => void;
  onContactsCancelFailed?: () => void;
  contactsSyncProgress: ContactSyncProgress | null;
  demoMode?: boolean;
}

type SubTab = "synchronized" | "manual";
const SUB_TABS: SubTab[] = ["synchronized", "manual"];

const FADE_MS = 350;

const FILTERS: { id: StateFilter; label: string }[] = [
  { id: "all", label: "All" },
  { id: "rules", label: "Rules Apply" },
  { id: "allowed", label: "Allowed" },
  { id: "blocked", label: "Blocked" },
];

const SWITCH: { state: ContactState; label: string }[] = [
  { state: "rules", label: "Rules" },
  { state: "allowed", label: "Allow" },
  { state: "blocked", label: "Block" },
];

const SORTS: { key: SortKey; label: string }[] = [
  { key: "name", label: "Name" },
  { key: "email", label: "Email" },
  { key: "state", label: "State" },
];

const isField = (el: Element | null) => !!el && /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName);
const isPressable = (el: Element | null) => !!el && /^(BUTTON|A|SUMMARY)$/.test(el.tagName);

function Private({ text }: { text: string }) {
  return <span className={PRIVATE_CLASS}>{text}</span>;
}

function useIdSet() {
  const [set, setSet] = useState<ReadonlySet<string>>(() => new Set());
  const add = useCallback((id: string) => setSet((s) => (s.has(id) ? s : new Set(s).add(id))), []);
  const remove = useCallback(
    (id: string) =>
      setSet((s) => {
        if (!s.has(id)) return s;
        const next = new Set(s);
        next.delete(id);
        return next;
      }),
    [],
  );
  return [set, setSet, add, remove] as const;
}

export function ContactsScreen(props: ContactsScreenProps) {
  const {
    accounts,
    contactsState,
    onSaveContactsState,
    allowlist,
    blockedSenders,
    contactsSyncing: syncing,
    contactsCanceling: canceling,
    contactsSyncProgress: progress,
    demoMode = false,
  } = props;
  const contacts = contactsState.contacts as Contact[];
  const hasContacts = contacts.length > 0;

  const [subTab, setSubTab] = useState<SubTab>("synchronized");
  const [search, setSearch] = useState("");
  const [manualSearch, setManualSearch] = useState("");
  const [filter, setFilterState] = useState<StateFilter>(readStateFilter);
  const [sortKey, setSortKey] = useState<SortKey>(readSortKey);
  const [sortDir, setSortDir] = useState<SortDir>(readSortDir);
  const [expanded, setExpanded] = useState<boolean | null>(readSourcesExpanded);
  const [selected, setSelected] = useState<ReadonlySet<string>>(() => new Set());
  const [fading, , addFading, removeFading] = useIdSet();
  const [savingAccounts, , markSaving, unmarkSaving] = useIdSet();
  const [confirmAccount, setConfirmAccount] = useState<Account | null>(null);
  const [bulkBusy, setBulkBusy] = useState(false);

  // The sender search lives only while its sub-tab is shown.
  useEffect(() => {
    if (subTab !== "manual") setManualSearch("");
  }, [subTab]);

  const searchRef = useRef<HTMLInputElement>(null);
  const manualSearchRef = useRef<HTMLInputElement>(null);
  const fadeTimers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const timers = fadeTimers.current;
    return () => timers.forEach(clearTimeout);
  }, []);

  const counts = useMemo(() => stateCounts(contacts), [contacts]);
  const visible = useMemo(
    () => visibleContacts(contacts, { filter, fading, search, sortKey, sortDir }),
    [contacts, filter, fading, search, sortKey, sortDir],
  );
  const storeIds = useMemo(() => new Set(contacts.map((c) => c.id)), [contacts]);
  // Ids the store no longer holds are not offered to the commands.
  const selectedIds = useMemo(() => [...selected].filter((id) => storeIds.has(id)), [selected, storeIds]);
  const visibleIds = useMemo(() => new Set(visible.map((c) => c.id)), [visible]);
  const hiddenSelected = selectedIds.filter((id) => !visibleIds.has(id)).length;
  const allVisibleSelected = visible.length > 0 && visible.every((c) => selected.has(c.id));
  const narrowed = search.trim() !== "" || filter !== "all";

  const enabledAccounts = accounts.filter((a) => a.enabled !== false);
  const anySyncable = accounts.some(canSyncContacts);
  const attention = enabledAccounts.some(contactsNeedAttention);
  const rowsShown = !hasContacts || attention || expanded === true;

  // The bar never goes back within a run; a run without a record starts at 0.
  const peak = useRef(0);
  const percent = progressPercent(progress);
  peak.current = progress ? Math.max(peak.current, percent) : 0;

  // Keyboard: sub-tab keys, and typing anywhere goes into the search.
  const subTabRef = useRef(subTab);
  subTabRef.current = subTab;
  const hasContactsRef = useRef(hasContacts);
  hasContactsRef.current = hasContacts;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.altKey || e.defaultPrevented) return;
      if (document.querySelector('[role="dialog"], [role="alertdialog"]')) return;
      const mod = e.ctrlKey || e.metaKey;
      if (mod) {
        const next = e.code === "BracketRight" || e.key === "]" || e.key === "}";
        const previous = e.code === "BracketLeft" || e.key === "[" || e.key === "{";
        if (e.shiftKey && (next || previous)) {
          e.preventDefault();
          const i = SUB_TABS.indexOf(subTabRef.current);
          setSubTab(SUB_TABS[(i + (next ? 1 : -1) + SUB_TABS.length) % SUB_TABS.length]);
        } else if (!e.shiftKey && (e.key === "1" || e.key === "2")) {
          e.preventDefault();
          setSubTab(SUB_TABS[Number(e.key) - 1]);
        }
        return;
      }
      if ([...e.key].length !== 1) return;
      const focused = document.activeElement;
      if (isField(focused)) return;
      // Space still presses the focused button.
      if (e.key === " " && isPressable(focused)) return;
      const manual = subTabRef.current === "manual";
      const field = manual ? manualSearchRef.current : searchRef.current;
      if (!field) return;
      e.preventDefault();
      (manual ? setManualSearch : setSearch)((s) => s + e.key);
      field.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const chooseFilter = (f: StateFilter) => {
    setFilterState(f);
    writeChoice(storageKeys.stateFilter, f);
  };
  const chooseSort = (key: SortKey) => {
    const dir: SortDir = key === sortKey ? (sortDir === "asc" ? "desc" : "asc") : "asc";
    setSortKey(key);
    setSortDir(dir);
    writeChoice(storageKeys.sortKey, key);
    writeChoice(storageKeys.sortDir, dir);
  };
  const toggleExpanded = () => {
    const next = !(expanded === true);
    setExpanded(next);
    writeChoice(storageKeys.sourcesExpanded, String(next));
  };

  const refresh = () => {
    syncAllContacts().catch((e) => console.error("contacts_sync_all failed", e));
  };
  const cancel = () => {
    if (!syncing || canceling) return;
    props.onContactsCancel();
    cancelContactSync().catch((e) => {
      console.error("contacts_cancel_sync failed", e);
      props.onContactsCancelFailed?.();
    });
  };

  const toggleSelected = (id: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const toggleAllVisible = () =>
    setSelected((s) => {
      const next = new Set(s);
      if (allVisibleSelected) visible.forEach((c) => next.delete(c.id));
      else visible.forEach((c) => next.add(c.id));
      return next;
    });

  const setOne = (contact: Contact, state: ContactState) => {
    if (filter !== "all" && state !== filter) {
      addFading(contact.id);
      const timer = setTimeout(() => {
        fadeTimers.current.delete(timer);
        removeFading(contact.id);
      }, FADE_MS);
      fadeTimers.current.add(timer);
    }
    setContactState([contact.id], state)
      .then((next) => onSaveContactsState(next))
      .catch((e) => {
        console.error("contacts_set_state failed", e);
        removeFading(contact.id);
      });
  };

  const setMany = (state: ContactState) => {
    if (bulkBusy || selectedIds.length === 0) return;
    setBulkBusy(true);
    setContactState(selectedIds, state)
      .then((next) => {
        onSaveContactsState(next);
        setSelected(new Set());
      })
      .catch((e) => console.error("bulk contacts_set_state failed", e))
      .finally(() => setBulkBusy(false));
  };

  const disableSync = (account: Account) => {
    markSaving(account.id);
    setAccountContactSyncEnabled(account.email, false)
      .then((next) => onSaveContactsState(next))
      .catch((e) => console.error("contacts_set_account_sync_enabled failed:", e))
      .finally(() => {
        unmarkSaving(account.id);
        setConfirmAccount(null);
      });
  };
  const enableSync = (account: Account) => {
    markSaving(account.id);
    setAccountContactSyncEnabled(account.email, true)
      .then(
        (next) => {
          onSaveContactsState(next);
          return enqueueContactSync(account.email).catch((e) => console.error("contacts_enqueue_sync_account failed:", e));
        },
        (e) => console.error("contacts_set_account_sync_enabled failed:", e),
      )
      .finally(() => unmarkSaving(account.id));
  };
  const toggleAccount = (account: Account, on: boolean) => {
    if (savingAccounts.has(account.id)) return;
    if (on) enableSync(account);
    else if (account.contactsLastSyncedAt === undefined || account.contactsLastSyncedAt === null) disableSync(account);
    else setConfirmAccount(account);
  };
  const grant = (account: Account) => {
    grantContactsAccess(account.provider).catch((e) => console.error("grant access failed", e));
  };

  const tip = (text: string) => (demoMode ? maskPrivate(text) : text);
  const text = progressText(progress, canceling);

  const synchronized = (
    <div className="contacts-sync">
      {syncing && (
        <div className="contacts-progress" role="status" aria-label="Contact sync progress">
          <div className="contacts-progress__head">
            <span className="spinner" aria-hidden="true" />
            <span className="contacts-progress__text">
              {text.lead}
              {text.account !== null && <Private text={text.account} />}
              {text.tail}
            </span>
            <span className="contacts-progress__percent">{peak.current}%</span>
            <button type="button" className="button button--small" disabled={canceling} onClick={cancel}>
              Cancel
            </button>
          </div>
          <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={peak.current}>
            <div className="progress__bar" style={{ width: `${peak.current}%` }} />
          </div>
        </div>
      )}

      {enabledAccounts.length > 0 && (
        <section className="contacts-accounts" aria-label="Accounts">
          <div className="contacts-accounts__head">
            {hasContacts ? (
              <button type="button" className="contacts-accounts__fold" aria-expanded={rowsShown} onClick={toggleExpanded}>
                <span aria-hidden="true">{rowsShown ? "▾" : "▸"}</span> Accounts
              </button>
            ) : (
              <h2 className="contacts-accounts__title">Accounts</h2>
            )}
            <span className="muted">
              {enabledAccounts.filter(contactSyncOn).length} of {enabledAccounts.length}{" "}
              {enabledAccounts.length === 1 ? "account" : "accounts"} set to sync
            </span>
          </div>
          {rowsShown && (
            <div className="contacts-accounts__rows">
              {enabledAccounts.map((a) => (
                <AccountContactSyncRow
                  key={a.id}
                  account={a}
                  saving={savingAccounts.has(a.id)}
                  onToggle={(on) => toggleAccount(a, on)}
                  onGrantAccess={() => grant(a)}
                />
              ))}
            </div>
          )}
        </section>
      )}

      {hasContacts && (
        <div className="contacts-top">
          <div className="contacts-top__search">
            <SearchField
              inputRef={searchRef}
              label="Search contacts"
              placeholder="Search contacts by name or email..."
              value={search}
              onChange={setSearch}
              clearLabel="Clear contact search"
            />
          </div>
          <div className="contacts-top__filters" role="group" aria-label="State filter">
            {FILTERS.map((f) => (
              <button
                key={f.id}
                type="button"
                data-filter={f.id}
                className={`chip${filter === f.id ? " chip--selected" : ""}`}
                aria-pressed={filter === f.id}
                onClick={() => chooseFilter(f.id)}
              >
                {f.label} ({counts[f.id].toLocaleString()})
              </button>
            ))}
          </div>
          <div className="contacts-top__line">
            <span className="muted">{shownText(visible.length, contacts.length, narrowed)}</span>
            <label className="contacts-top__select-all">
              <input type="checkbox" checked={allVisibleSelected} onChange={toggleAllVisible} /> Select all visible
            </label>
          </div>
        </div>
      )}

      {!hasContacts && !syncing && anySyncable && (
        <div className="contacts-empty">
          <p className="contacts-empty__title">No contacts synced yet.</p>
          <p className="muted">Click Refresh to pull contacts from your connected accounts.</p>
          <button type="button" className="button button--primary" onClick={refresh}>
            Refresh now
          </button>
        </div>
      )}

      {hasContacts && visible.length === 0 && <p className="contacts-none muted">No contacts match the current filters.</p>}

      {visible.length > 0 && (
        <div className="contacts-list">
          <div className="contacts-list__header">
            <span />
            {SORTS.map((s) => (
              <button key={s.key} type="button" className="contacts-list__sort" onClick={() => chooseSort(s.key)}>
                {s.label} {sortKey === s.key ? (sortDir === "asc" ? "↑" : "↓") : "↕"}
              </button>
            ))}
          </div>
          <ul className="contacts-list__rows" aria-label="Contacts">
            {visible.map((c) => (
              <ContactRow
                key={c.id}
                contact={c}
                selected={selected.has(c.id)}
                fading={fading.has(c.id)}
                override={manualOverride(c, allowlist, blockedSenders)}
                tip={tip}
                onSelect={() => toggleSelected(c.id)}
                onState={(s) => setOne(c, s)}
              />
            ))}
          </ul>
        </div>
      )}

      {selectedIds.length > 0 && (
        <div className="contacts-bulk" role="region" aria-label="Selected contacts">
          <span className="contacts-bulk__count">{selectionText(selectedIds.length, hiddenSelected)}</span>
          {SWITCH.map(({ state }) => (
            <button key={state} type="button" className="button button--small" disabled={bulkBusy} onClick={() => setMany(state)}>
              {bulkLabels(selectedIds.length)[state]}
            </button>
          ))}
          <button type="button" className="button button--secondary button--small" onClick={() => setSelected(new Set())}>
            Clear
          </button>
        </div>
      )}
    </div>
  );

  return (
    <section className="screen contacts-screen" aria-label="Contacts">
      <header className="contacts-screen__header">
        <h1 className="screen__title">
          Contacts{subTab === "synchronized" && hasContacts ? ` (${contacts.length.toLocaleString()})` : ""}
        </h1>
        {subTab === "synchronized" && (
          <button type="button" className="button button--primary" disabled={syncing || !anySyncable} onClick={refresh}>
            {syncing ? "Syncing…" : "Refresh"}
          </button>
        )}
      </header>
      {subTab === "synchronized" ? (
        <p className="contacts-screen__description">
          Tandrel uses your contacts as a signal during rule processing. Imported contacts start in <strong>Rules Apply</strong>:
          rules still run, but the sender is treated as a known person so cold-email, spam, and similar rules won't flag them.
          Promote a contact to <strong>Allowed</strong> to skip rules entirely, or to <strong>Blocked</strong> to auto-trash before
          classification.<strong> No Tandrel servers ever see your contacts.</strong>
        </p>
      ) : (
        <p className="contacts-screen__description">
          Allow trusted senders through or block noisy ones before any rule evaluation happens. Allowed senders are delivered to
          your inbox without any rules being applied. Blocked senders are immediately trashed.
        </p>
      )}
      <div className="contacts-screen__tabs" role="tablist" aria-label="Contact lists">
        {SUB_TABS.map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            aria-selected={subTab === t}
            className={`chip${subTab === t ? " chip--selected" : ""}`}
            onClick={() => setSubTab(t)}
          >
            {t === "synchronized" ? "Synchronized" : "Manual"}
          </button>
        ))}
      </div>
      {subTab === "synchronized" ? (
        synchronized
      ) : (
        <ManualSenderLists
          allowlist={allowlist}
          onSaveAllowlist={props.onSaveAllowlist}
          blockedSenders={blockedSenders}
          onSaveBlockedSenders={props.onSaveBlockedSenders}
          search={manualSearch}
          onSearchChange={setManualSearch}
          searchRef={manualSearchRef}
        />
      )}
      <ConfirmDialog
        open={confirmAccount !== null}
        title="Are you sure?"
        description={
          confirmAccount && (
            <>
              Disabling contact sync for <Private text={confirmAccount.email} /> will immediately remove every contact imported from
              that account from your local list. Any per-contact Allow / Block / Rules Apply decisions for those contacts will be lost.
            </>
          )
        }
        confirmLabel="Disable and remove contacts"
        cancelLabel="Keep contacts"
        onConfirm={() => {
          if (confirmAccount && !savingAccounts.has(confirmAccount.id)) disableSync(confirmAccount);
        }}
        onCancel={() => setConfirmAccount(null)}
      />
    </section>
  );
}

interface ContactRowProps {
  contact: Contact;
  selected: boolean;
  fading: boolean;
  override: ReturnType<typeof manualOverride>;
  tip: (text: string) => string;
  onSelect: () => void;
  onState: (state: ContactState) => void;
}

function ContactRow({ contact, selected, fading, override, tip, onSelect, onState }: ContactRowProps) {
  const emails = contact.emails ?? [];
  const shownName = contact.name || firstEmail(contact);
  return (
    <li className={`contact-row${fading ? " contact-row--fading" : ""}`} data-contact-id={contact.id}>
      <input type="checkbox" aria-label={`Select ${shownName}`} checked={selected} onChange={onSelect} />
      <div className="contact-row__who">
        {contact.photo ? (
          <img className={`contact-avatar ${PRIVATE_CLASS}`} src={contact.photo} alt="" referrerPolicy="no-referrer" />
        ) : (
          <span className={`contact-avatar ${PRIVATE_CLASS}`} aria-hidden="true">
            {initials(contact)}
          </span>
        )}
        <span className="contact-row__name">
          <Private text={shownName} />
        </span>
        {(contact.sources ?? []).map((s, i) => (
          <span key={i} className={`contact-source contact-source--${sourceLabel(s.kind).toLowerCase()}`} title={tip(s.account_email)}>
            {sourceLabel(s.kind)}
          </span>
        ))}
        {override && (
          <span className={`contact-override contact-override--${override.kind}`} title={tip(overrideTooltip(override))}>
            {overrideBadge(override)}
          </span>
        )}
      </div>
      <div className="contact-row__emails">
        {emails.map((e) => (
          <div key={e}>
            <Private text={e} />
          </div>
        ))}
      </div>
      <div className="contact-state" role="group" aria-label="Contact state">
        {SWITCH.map(({ state, label }) => (
          <button
            key={state}
            type="button"
            aria-pressed={contact.state === state}
            className={`contact-state__option${contact.state === state ? ` contact-state__option--on contact-state__option--${state}` : ""}`}
            onClick={() => onState(state)}
          >
            {label}
          </button>
        ))}
      </div>
    </li>
  );
}
