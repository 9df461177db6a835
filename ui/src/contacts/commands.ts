// The contact commands of the core, typed: the store with each person's
// state (what the triage rules read as known contacts), the sync queue and
// the per-account sync. Errors reject with the core's text.
import { callCore } from "../shared/core";
import type { ContactState, ContactsState } from "../shared/types";

export type ContactSourceKind = "gmail" | "outlook" | "icloud";

export interface ContactSource {
  kind: ContactSourceKind;
  account_email: string;
}

export interface Contact {
  id: string;
  name: string;
  emails: string[];
  photo?: string;
  state: ContactState;
  sources: ContactSource[];
  firstSeenAt: string;
  lastSyncedAt: string;
}

export interface StoredContacts extends ContactsState {
  contacts: Contact[];
}

export interface AccountSyncResult {
  accountEmail: string;
  provider: string;
  fetched: number;
  error: string | null;
}

// The payload of "contacts:sync_completed" and "contacts:sync_canceled".
export interface SyncReport {
  state: StoredContacts;
  results: AccountSyncResult[];
}

export const loadCachedContacts = () => callCore<StoredContacts>("contacts_load_cached");

export const setContactState = (ids: string[], state: ContactState) =>
  callCore<StoredContacts>("contacts_set_state", { ids, state });

export const setDefaultContactState = (state: ContactState) =>
  callCore<StoredContacts>("contacts_set_default_state", { state });

export const clearContacts = () => callCore<StoredContacts>("contacts_clear");

export const cancelContactSync = () => callCore<null>("contacts_cancel_sync");

export const syncAllContacts = () => callCore<null>("contacts_sync_all");

export const enqueueContactSync = (accountEmail: string) =>
  callCore<null>("contacts_enqueue_sync_account", { accountEmail });

export const syncAccountContacts = (accountEmail: string) =>
  callCore<AccountSyncResult>("contacts_sync_account", { accountEmail });

export const setAccountContactSyncEnabled = (accountEmail: string, enabled: boolean) =>
  callCore<StoredContacts>("contacts_set_account_sync_enabled", { accountEmail, enabled });

// Signing in again is how a Gmail or Outlook account grants the contacts
// permission it lacks; other providers need no grant.
export function grantContactsAccess(provider: string): Promise<unknown> {
  // The core keeps the mode of the account it already has; another account
  // signed in here is new, and starts learning.
  if (provider === "gmail") return callCore("connect_gmail_account", { mode: "learning" });
  if (provider === "outlook") return callCore("connect_outlook_account", { mode: "learning" });
  return Promise.resolve(null);
}
