// One account in a contacts-sync list: its sync switch, its sync state and,
// where the provider still needs it, the way to grant contact access.
import { markPrivate } from "../../shared/primitives";
import type { Account } from "../../shared/types";

export interface ContactsAccountRowProps {
  account: Account;
  saving: boolean;
  onToggle: (enabled: boolean) => void;
  onGrantAccess: () => void;
}

function syncState(account: Account): string {
  if (account.contactsSyncEnabled === false) return "Sync disabled";
  if (account.contactsLastSyncError && account.contactsLastSyncError !== "not_implemented") return "Sync error";
  if (account.contactsLastSyncedAt) return `Last synced ${new Date(account.contactsLastSyncedAt * 1000).toLocaleString()}`;
  return "Not synced yet";
}

export function ContactsAccountRow({ account, saving, onToggle, onGrantAccess }: ContactsAccountRowProps) {
  const on = account.contactsSyncEnabled !== false;
  const blocked = on && (account.provider === "gmail" || account.provider === "outlook") && account.contactsScopeGranted === false;
  return (
    <div className="contacts-account-row">
      <label>
        <input type="checkbox" checked={on} disabled={saving} onChange={(e) => onToggle(e.target.checked)} /> Sync contacts from{" "}
        {markPrivate(account.email)}
      </label>
      <span className="muted">{syncState(account)}</span>
      {blocked && (
        <>
          <button type="button" className="chip chip--warning" title="Contact access not granted" onClick={() => onToggle(false)}>
            ⚠ Blocked
          </button>
          <button type="button" className="button button--small" onClick={onGrantAccess}>
            Grant contact access
          </button>
        </>
      )}
    </div>
  );
}
