// One account in a contacts-sync list: its sync switch, how its last sync
// went and, when the provider refused the contacts permission, the way back.
import { PRIVATE_CLASS, ProviderIcon } from "../../shared/primitives";
import type { Account } from "../../shared/types";
import { contactSyncBlocked, contactSyncErrorMessage, contactSyncOn, hasContactSyncError, syncAge } from "./syncErrors";

export const BLOCKED_TOGGLE_LABEL = "Sync enabled but blocked. Click to disable sync, or use Grant access to fix.";

export interface AccountContactSyncRowProps {
  account: Account;
  saving: boolean;
  onToggle: (enabled: boolean) => void;
  onGrantAccess: () => void;
  showAddress?: boolean;
  /** Under a "Sync contacts from" heading the row names only its account. */
  underHeading?: boolean;
}

function statusOf(account: Account, blocked: boolean): { text: string; error: boolean } | null {
  if (!contactSyncOn(account)) return { text: "Sync disabled", error: false };
  if (blocked) return null;
  if (hasContactSyncError(account)) return { text: "Sync error", error: true };
  if (account.contactsLastSyncedAt !== undefined && account.contactsLastSyncedAt !== null) {
    return { text: `Last synced ${syncAge(account.contactsLastSyncedAt, Date.now() / 1000)}`, error: false };
  }
  return { text: "Not synced yet", error: false };
}

export function AccountContactSyncRow({ account, saving, onToggle, onGrantAccess, showAddress = true, underHeading = false }: AccountContactSyncRowProps) {
  const on = contactSyncOn(account);
  const blocked = contactSyncBlocked(account);
  const status = statusOf(account, blocked);
  const error = account.contactsLastSyncError;
  const message = error && (blocked || status?.error) ? contactSyncErrorMessage(error, account.provider) : null;
  const label = showAddress ? (
    <>
      {underHeading ? "" : "Sync contacts from "}
      <ProviderIcon provider={account.provider} className="icon-12" />{" "}
      <span className={PRIVATE_CLASS}>{account.email}</span>
    </>
  ) : (
    "Sync contacts from this account"
  );
  return (
    <div className="contacts-account-row-wrap">
      <div className="contacts-account-row">
        {blocked ? (
          <>
            <button
              type="button"
              className="contacts-account-row__blocked"
              aria-label={BLOCKED_TOGGLE_LABEL}
              title={BLOCKED_TOGGLE_LABEL}
              disabled={saving}
              onClick={() => onToggle(false)}
            >
              ✕
            </button>
            <span className="contacts-account-row__label">{label}</span>
          </>
        ) : (
          <label className="contacts-account-row__label">
            <input type="checkbox" checked={on} disabled={saving} onChange={(e) => onToggle(e.target.checked)} /> {label}
          </label>
        )}
        {status && (
          <span className={status.error ? "contacts-account-row__status error-text" : "contacts-account-row__status muted"}>
            {status.text}
          </span>
        )}
        {blocked && (
          <button type="button" className="button button--small" onClick={onGrantAccess}>
            Grant access
          </button>
        )}
      </div>
      {message && <p className="contacts-account-row__error error-text">{message}</p>}
    </div>
  );
}
