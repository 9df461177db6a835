// Records the core sends the interface, in the shapes every screen reads.

export type Provider = "gmail" | "outlook" | "icloud";
export type AccountStatus = "connecting" | "connected" | "error" | "needs_reauth" | string;
export type AccountModeValue = "learning" | "live";

export interface Account {
  id: string;
  provider: Provider;
  email: string;
  status: AccountStatus;
  enabled?: boolean;
  autoUnsubscribeEnabled?: boolean;
  mode?: string;
  lastPolledAt?: number;
  catchupSinceMs?: number;
  contactsSyncEnabled?: boolean;
  contactsScopeGranted?: boolean;
  sendScopeGranted?: boolean;
  autoReplyEnabled?: boolean;
  autoReplyCategories?: string[];
  autoReplyTemplate?: string;
  contactsLastSyncedAt?: number;
  contactsLastSyncError?: string;
}

export interface AccountStatusEvent {
  id: string;
  status: AccountStatus;
  message: string | null;
}

// The interface's record of an available update (the core writes `can_install`).
export interface UpdateOffer {
  version: string;
  canInstall: boolean;
}

export type ContactState = "rules" | "allowed" | "blocked";

export interface ContactsState {
  prefs: { defaultContactState: ContactState; [key: string]: unknown };
  contacts: unknown[];
}

export const emptyContactsState = (): ContactsState => ({ prefs: { defaultContactState: "rules" }, contacts: [] });

export interface ContactSyncProgress {
  completed: number;
  total: number;
  currentAccount: string | null;
  totalFetched: number;
  currentFetched: number;
  currentValid: number;
  currentTotal: number | null;
}

export type AccountAliases = Record<string, string>;
