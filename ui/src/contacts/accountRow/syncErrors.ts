// The per-account sync error texts of the core and the readers, turned into
// what a person can act on. The codes and prefixes are matched exactly.

const MAX_SHOWN = 140;
const CUT_TO = 137;

const NETWORK_PREFIXES = ["People API: ", "People API client:", "PROPFIND ", "CardDAV client:"];

function serviceName(provider: string): string {
  if (provider === "gmail") return "Google";
  if (provider === "outlook") return "Outlook";
  return "iCloud";
}

const FIXED: Record<string, string | null> = {
  not_implemented: null,
  disabled: null,
  AUTH_EXPIRED: "Sign-in expired. Reauthorize this account.",
  INSUFFICIENT_SCOPE:
    'Contacts permission wasn\'t granted. Click Grant access and make sure "See and download your contacts" stays checked on Google\'s consent screen.',
  PEOPLE_API_DISABLED:
    "Google's People API is disabled on the Tandrel OAuth project. This is a server-side configuration issue. Please report it.",
  ABORTED: "Sync was canceled.",
  account_not_found: "Account no longer exists.",
  "CardDAV: no address book collections found":
    "iCloud returned no address books. Check that Contacts is enabled in iCloud settings.",
};

export function contactSyncErrorMessage(error: string, provider: string): string | null {
  if (Object.hasOwn(FIXED, error)) return FIXED[error];
  const cardDav = /^(?:PROPFIND |GET vcard ).+? (\d{3})/su.exec(error);
  if (cardDav) return `iCloud CardDAV error (${cardDav[1]}).`;
  const people = /^People API (\d{3}):/u.exec(error);
  if (people) return `Google People API error (${people[1]}).`;
  if (NETWORK_PREFIXES.some((p) => error.startsWith(p))) {
    return `Network error reaching ${serviceName(provider)}. Check your connection.`;
  }
  if (error.startsWith("Parse connections:")) return "Couldn't read contacts response. Try again later.";
  return error.length > MAX_SHOWN ? `${error.slice(0, CUT_TO)}...` : error;
}

// "Last synced …" ages; t and now in whole Unix seconds.
export function syncAge(t: number, nowSeconds: number): string {
  const n = Math.max(0, Math.floor(nowSeconds - t));
  if (n < 60) return "just now";
  if (n < 3_600) return `${Math.floor(n / 60)}m ago`;
  if (n < 86_400) return `${Math.floor(n / 3_600)}h ago`;
  return `${Math.floor(n / 86_400)}d ago`;
}

const needsGrant = (provider: string) => provider === "gmail" || provider === "outlook";

export interface AccountContactFlags {
  enabled?: boolean;
  provider: string;
  contactsSyncEnabled?: boolean;
  contactsScopeGranted?: boolean;
  contactsLastSyncError?: string;
}

export const contactSyncOn = (a: AccountContactFlags) => a.contactsSyncEnabled !== false;

// An explicit refusal blocks the row; an unknown grant does not.
export const contactSyncBlocked = (a: AccountContactFlags) =>
  contactSyncOn(a) && needsGrant(a.provider) && a.contactsScopeGranted === false;

export const hasContactSyncError = (a: AccountContactFlags) =>
  !!a.contactsLastSyncError && a.contactsLastSyncError !== "not_implemented";

export const canSyncContacts = (a: AccountContactFlags) =>
  a.enabled !== false && contactSyncOn(a) && (a.provider === "icloud" || a.contactsScopeGranted === true);

// An unknown grant counts here, so the rows stay unfolded until it is known.
export const contactsNeedAttention = (a: AccountContactFlags) =>
  a.enabled !== false &&
  contactSyncOn(a) &&
  ((needsGrant(a.provider) && a.contactsScopeGranted !== true) || hasContactSyncError(a));
