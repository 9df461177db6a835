import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { Account } from "../../shared/types";
import { AccountContactSyncRow, BLOCKED_TOGGLE_LABEL } from "./AccountContactSyncRow";
import { canSyncContacts, contactSyncErrorMessage, contactsNeedAttention, syncAge } from "./syncErrors";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const long = "x".repeat(200);
const PERMISSION =
  'Contacts permission wasn\'t granted. Click Grant access and make sure "See and download your contacts" stays checked on Google\'s consent screen.';

describe("contactSyncErrorMessage", () => {
  it.each([
    ["not_implemented", "gmail", null],
    ["disabled", "icloud", null],
    ["AUTH_EXPIRED", "outlook", "Sign-in expired. Reauthorize this account."],
    ["INSUFFICIENT_SCOPE", "gmail", PERMISSION],
    [
      "PEOPLE_API_DISABLED",
      "gmail",
      "Google's People API is disabled on the Tandrel OAuth project. This is a server-side configuration issue. Please report it.",
    ],
    ["ABORTED", "icloud", "Sync was canceled."],
    ["account_not_found", "icloud", "Account no longer exists."],
    [
      "CardDAV: no address book collections found",
      "icloud",
      "iCloud returned no address books. Check that Contacts is enabled in iCloud settings.",
    ],
    ["PROPFIND https://contacts.icloud.com/ 404 Not Found", "icloud", "iCloud CardDAV error (404)."],
    ["GET vcard https://p1.icloud.com/card.vcf 503", "icloud", "iCloud CardDAV error (503)."],
    // Any blank followed by three digits counts, even inside an error number.
    ["PROPFIND https://x.icloud.com/: os error 1110", "icloud", "iCloud CardDAV error (111)."],
    ["PROPFIND 404", "icloud", "Network error reaching iCloud. Check your connection."],
    ["PROPFIND https://x.icloud.com/: connection refused", "icloud", "Network error reaching iCloud. Check your connection."],
    ["People API 403: forbidden", "gmail", "Google People API error (403)."],
    ["People API 403 forbidden", "gmail", "People API 403 forbidden"],
    ["People API: timed out", "gmail", "Network error reaching Google. Check your connection."],
    ["People API client: tls", "outlook", "Network error reaching Outlook. Check your connection."],
    ["CardDAV client: dns", "icloud", "Network error reaching iCloud. Check your connection."],
    ["Parse connections: unexpected token", "gmail", "Couldn't read contacts response. Try again later."],
    ["x".repeat(140), "gmail", "x".repeat(140)],
    [long, "gmail", `${"x".repeat(137)}...`],
    ["auth_expired", "gmail", "auth_expired"],
  ])("%s (%s)", (error, provider, message) => {
    expect(contactSyncErrorMessage(error, provider)).toBe(message);
  });
});

describe("syncAge", () => {
  it.each([
    [1000, 1000, "just now"],
    [1000, 1059, "just now"],
    [1000, 1060, "1m ago"],
    [1000, 1000 + 3_599, "59m ago"],
    [1000, 1000 + 3_600, "1h ago"],
    [1000, 1000 + 86_399, "23h ago"],
    [1000, 1000 + 86_400 * 3 + 5, "3d ago"],
    [5000, 1000, "just now"],
  ])("synced at %i, now %i: %s", (t, now, age) => {
    expect(syncAge(t, now)).toBe(age);
  });
});

const acc = (fields: Partial<Account>): Account => ({
  id: "a1",
  provider: "gmail",
  email: "me@gmail.test",
  status: "connected",
  ...fields,
});

describe("which accounts can sync and which need attention", () => {
  it.each<[string, Partial<Account>, boolean, boolean]>([
    ["gmail granted", { contactsScopeGranted: true }, true, false],
    ["gmail refused", { contactsScopeGranted: false }, false, true],
    ["gmail grant unknown", {}, false, true],
    ["icloud without a grant", { provider: "icloud" }, true, false],
    ["icloud with an error", { provider: "icloud", contactsLastSyncError: "ABORTED" }, true, true],
    ["icloud not implemented", { provider: "icloud", contactsLastSyncError: "not_implemented" }, true, false],
    ["sync off", { contactsSyncEnabled: false, contactsScopeGranted: false }, false, false],
    ["account disabled", { enabled: false, provider: "icloud", contactsLastSyncError: "ABORTED" }, false, false],
    ["outlook refused", { provider: "outlook", contactsScopeGranted: false }, false, true],
  ])("%s", (_name, fields, syncable, attention) => {
    expect(canSyncContacts(acc(fields))).toBe(syncable);
    expect(contactsNeedAttention(acc(fields))).toBe(attention);
  });
});

describe("AccountContactSyncRow", () => {
  const now = Date.UTC(2026, 0, 10, 12, 0, 0);
  const nowS = now / 1000;

  it.each<[string, Partial<Account>, string | null, string | null, boolean]>([
    ["sync off", { contactsSyncEnabled: false, contactsLastSyncError: "AUTH_EXPIRED" }, "Sync disabled", null, false],
    ["never synced", { contactsScopeGranted: true }, "Not synced yet", null, false],
    ["synced two hours ago", { contactsScopeGranted: true, contactsLastSyncedAt: nowS - 7_300 }, "Last synced 2h ago", null, false],
    [
      "an error",
      { contactsScopeGranted: true, contactsLastSyncError: "AUTH_EXPIRED", contactsLastSyncedAt: nowS },
      "Sync error",
      "Sign-in expired. Reauthorize this account.",
      false,
    ],
    ["not implemented is no error", { provider: "icloud", contactsLastSyncError: "not_implemented" }, "Not synced yet", null, false],
    ["blocked", { contactsScopeGranted: false, contactsLastSyncError: "INSUFFICIENT_SCOPE" }, null, PERMISSION, true],
    ["blocked without an error", { contactsScopeGranted: false }, null, null, true],
    ["grant unknown is not blocked", {}, "Not synced yet", null, false],
  ])("%s", (_name, fields, status, message, blocked) => {
    vi.useFakeTimers({ now, toFake: ["Date"] });
    const { container } = render(<AccountContactSyncRow account={acc(fields)} saving={false} onToggle={() => {}} onGrantAccess={() => {}} />);
    const shown = container.querySelector(".contacts-account-row__status")?.textContent ?? null;
    expect(shown).toBe(status);
    expect(container.querySelector(".contacts-account-row__error")?.textContent ?? null).toBe(message);
    expect(screen.queryByRole("button", { name: BLOCKED_TOGGLE_LABEL }) !== null).toBe(blocked);
    expect(screen.queryByRole("button", { name: "Grant access" }) !== null).toBe(blocked);
    expect(screen.queryByRole("checkbox") !== null).toBe(!blocked);
  });

  it("the red cross switches sync off, Grant access asks for the grant, and both wait while saving", () => {
    const onToggle = vi.fn();
    const onGrantAccess = vi.fn();
    const { rerender } = render(
      <AccountContactSyncRow account={acc({ contactsScopeGranted: false })} saving={false} onToggle={onToggle} onGrantAccess={onGrantAccess} />,
    );
    fireEvent.click(screen.getByRole("button", { name: BLOCKED_TOGGLE_LABEL }));
    fireEvent.click(screen.getByRole("button", { name: "Grant access" }));
    expect(onToggle).toHaveBeenCalledWith(false);
    expect(onGrantAccess).toHaveBeenCalledTimes(1);
    rerender(<AccountContactSyncRow account={acc({ contactsScopeGranted: false })} saving onToggle={onToggle} onGrantAccess={onGrantAccess} />);
    expect((screen.getByRole("button", { name: BLOCKED_TOGGLE_LABEL }) as HTMLButtonElement).disabled).toBe(true);
    rerender(<AccountContactSyncRow account={acc({ contactsScopeGranted: true })} saving onToggle={onToggle} onGrantAccess={onGrantAccess} />);
    expect((screen.getByRole("checkbox") as HTMLInputElement).disabled).toBe(true);
  });

  it("names the account, or not when told", () => {
    const { rerender } = render(<AccountContactSyncRow account={acc({})} saving={false} onToggle={() => {}} onGrantAccess={() => {}} />);
    expect(screen.getByText(/Sync contacts from/).textContent).toContain("me@gmail.test");
    rerender(<AccountContactSyncRow account={acc({})} saving={false} onToggle={() => {}} onGrantAccess={() => {}} showAddress={false} />);
    expect(screen.getByText("Sync contacts from this account")).toBeTruthy();
    expect(screen.queryByText("me@gmail.test")).toBeNull();
    // Under the wizard's own "Sync contacts from" the row names only the account.
    rerender(<AccountContactSyncRow account={acc({})} saving={false} onToggle={() => {}} onGrantAccess={() => {}} underHeading />);
    expect(screen.queryByText(/Sync contacts from/)).toBeNull();
    expect(screen.getByRole("checkbox", { name: "me@gmail.test" })).toBeTruthy();
  });
});
