// Step 2: import contacts, so mail from people the user knows is never
// filtered. Optional; the sync runs in the core and reports by events.
import { useState } from "react";
import { callCore } from "../../shared/core";
import { errorText } from "../../shared/commandErrors";
import type { Account, ContactSyncProgress, ContactsState } from "../../shared/types";
import { AccountContactSyncRow } from "../../contacts/accountRow/AccountContactSyncRow";
import { grantContactsAccess } from "../../contacts/commands";

export interface ContactsStepProps {
  accounts: Account[];
  contactsState: ContactsState;
  contactsSyncing: boolean;
  contactsSyncProgress: ContactSyncProgress | null;
  setAccounts?: (update: (list: Account[]) => Account[]) => void;
}

export function contactsProgressLine(progress: ContactSyncProgress | null): string {
  if (!progress || progress.total === 0) return "Starting…";
  const { completed, total, currentAccount } = progress;
  if (currentAccount && completed < total) {
    const k = completed + 1;
    const valid = progress.currentFetched > 0
      ? ` · ${progress.currentValid.toLocaleString()} contact${progress.currentValid === 1 ? "" : "s"}`
      : "";
    return `Syncing ${k} of ${total}: ${currentAccount}${valid}`;
  }
  return `${completed} of ${total} synced`;
}

export function ContactsStep({ accounts, contactsState, contactsSyncing, contactsSyncProgress, setAccounts }: ContactsStepProps) {
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState<Set<string>>(new Set());
  const enabled = accounts.filter((a) => a.enabled !== false);
  const selected = enabled.filter((a) => a.contactsSyncEnabled !== false);
  const count = contactsState.contacts.length;

  const sync = () => {
    setError(null);
    callCore("contacts_sync_all").catch((e) => setError(errorText(e)));
  };
  const toggle = (account: Account, on: boolean) => {
    if (saving.has(account.email)) return;
    setError(null);
    setSaving((s) => new Set(s).add(account.email));
    callCore("contacts_set_account_sync_enabled", { accountEmail: account.email, enabled: on })
      .then(() => setAccounts?.((list) => list.map((a) => (a.id === account.id ? { ...a, contactsSyncEnabled: on } : a))))
      .catch((e) => setError(errorText(e)))
      .finally(() =>
        setSaving((s) => {
          const next = new Set(s);
          next.delete(account.email);
          return next;
        }),
      );
  };
  const grant = (account: Account) => {
    grantContactsAccess(account.provider).catch((e) => console.error("grant access failed", e));
  };

  return (
    <section className="wizard-step">
      <h2>Import your contacts</h2>
      <p>
        I'll use your contacts to recognize people you know, so I never filter or flag mail from them. This is optional, and your
        contacts never leave your machine.
      </p>
      <div className="wizard-card">
        <p className="wizard-card__count">
          {count === 0 ? "No contacts synced yet." : `${count.toLocaleString()} contact${count === 1 ? "" : "s"} synced.`}
        </p>
        {enabled.length > 0 && (
          <div className="wizard-card__accounts">
            <p>Sync contacts from</p>
            {enabled.map((a) => (
              <AccountContactSyncRow
                key={a.id}
                account={a}
                underHeading
                saving={saving.has(a.email)}
                onToggle={(on) => toggle(a, on)}
                onGrantAccess={() => grant(a)}
              />
            ))}
          </div>
        )}
        {contactsSyncing && (
          <p className="wizard-card__progress" aria-live="polite">
            <span className="spinner" aria-hidden="true" /> {contactsProgressLine(contactsSyncProgress)}
          </p>
        )}
        <div className="wizard-card__actions">
          <button
            type="button"
            className="button button--primary"
            disabled={contactsSyncing || enabled.length === 0 || selected.length === 0}
            onClick={sync}
          >
            {contactsSyncing ? "Syncing…" : count > 0 ? "Sync again" : "Sync my contacts"}
          </button>
          {enabled.length === 0 ? (
            <span className="muted">Connect an account first.</span>
          ) : selected.length === 0 ? (
            <span className="muted">Select at least one account to sync.</span>
          ) : null}
        </div>
        {error && <p className="error-text">{error}</p>}
      </div>
      <p className="muted">You can skip this and sync anytime from the Contacts tab.</p>
    </section>
  );
}
