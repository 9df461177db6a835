import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { ContactsScreen, type ContactsScreenProps } from "./ContactsScreen";
import { App } from "../../app/App";
import { setTransportForTests } from "../../shared/channel";
import { installFakeChannel, rejectWith } from "../../testing/fakeChannel";
import type { Account, ContactsState } from "../../shared/types";
import type { ListEntry } from "../../triage/rules/rules";
import type { Contact, StoredContacts } from "../commands";
import { BLOCKED_TOGGLE_LABEL } from "../accountRow/AccountContactSyncRow";

configure({ asyncUtilTimeout: 10_000 });

vi.mock("../../analytics/productAnalytics", async (real) => ({
  ...(await real<typeof import("../../analytics/productAnalytics")>()),
  trackProductEvent: vi.fn(),
}));

const account = (id: string, fields: Partial<Account> = {}): Account => ({
  id,
  provider: "icloud",
  email: `${id}@icloud.test`,
  status: "connected",
  enabled: true,
  ...fields,
});

const person = (id: string, name: string, state: Contact["state"], extra: Partial<Contact> = {}): Contact => ({
  id,
  name,
  emails: [`${id}@mail.test`],
  state,
  sources: [{ kind: "icloud", account_email: "me@icloud.test" }],
  firstSeenAt: "2026-01-01T00:00:00Z",
  lastSyncedAt: "2026-01-01T00:00:00Z",
  ...extra,
});

const store = (contacts: Contact[]): StoredContacts => ({ prefs: { defaultContactState: "rules" }, contacts });

const five = () =>
  store([
    person("ann", "Ann Able", "rules"),
    person("bob", "Bob Brown", "allowed"),
    person("cat", "Cat Cole", "blocked"),
    person("dan", "Dan Dole", "rules"),
    person("eve", "Eve East", "allowed"),
  ]);

// The core's contacts_set_state over a store the test can read back.
function coreStore(initial: StoredContacts) {
  let current = initial;
  return {
    get: () => current,
    setState: (args: Record<string, unknown>) => {
      const ids = new Set(args.ids as string[]);
      current = { ...current, contacts: current.contacts.map((c) => (ids.has(c.id) ? { ...c, state: args.state as Contact["state"] } : c)) };
      return current;
    },
  };
}

type HarnessProps = Partial<ContactsScreenProps> & { initial?: ContactsState; onSaved?: (s: ContactsState) => void };

// Holds the store the way the frame does: a reply replaces it.
function Harness({ initial = five(), onSaved, ...rest }: HarnessProps) {
  const [state, setState] = useState<ContactsState>(initial);
  const [allowlist, setAllowlist] = useState<ListEntry[]>(rest.allowlist ?? []);
  const [blocked, setBlocked] = useState<ListEntry[]>(rest.blockedSenders ?? []);
  return (
    <ContactsScreen
      accounts={[account("me")]}
      contactsSyncing={false}
      contactsCanceling={false}
      onContactsCancel={() => {}}
      contactsSyncProgress={null}
      {...rest}
      contactsState={state}
      onSaveContactsState={(s) => {
        setState(s);
        onSaved?.(s);
      }}
      allowlist={allowlist}
      onSaveAllowlist={rest.onSaveAllowlist ?? setAllowlist}
      blockedSenders={blocked}
      onSaveBlockedSenders={rest.onSaveBlockedSenders ?? setBlocked}
    />
  );
}

let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  localStorage.clear();
  setTransportForTests(null);
});

const rows = () => screen.queryAllByRole("listitem").filter((li) => li.classList.contains("contact-row"));
const rowNames = () => rows().map((r) => r.querySelector(".contact-row__name")?.textContent);
const rowOf = (name: string) => rows().find((r) => r.querySelector(".contact-row__name")?.textContent === name)!;
const stateOf = (name: string) => within(rowOf(name)).getAllByRole("button").find((b) => b.getAttribute("aria-pressed") === "true")?.textContent;
const select = (name: string) => fireEvent.click(screen.getByRole("checkbox", { name: `Select ${name}` }));
const filterChip = (label: RegExp) => within(screen.getByRole("group", { name: "State filter" })).getByRole("button", { name: label });
const refreshButton = () => screen.queryByRole("button", { name: /^(Refresh|Syncing…)$/ }) as HTMLButtonElement | null;

describe("screen states", () => {
  const gmailRefused = account("g", { provider: "gmail", email: "g@gmail.test", contactsScopeGranted: false, contactsLastSyncError: "INSUFFICIENT_SCOPE" });
  it.each<{
    name: string;
    accounts: Account[];
    contacts: StoredContacts;
    syncing?: boolean;
    filter?: string;
    present: string[];
    absent: string[];
    refresh: "enabled" | "disabled";
  }>([
    {
      name: "no accounts, empty store: nothing to offer",
      accounts: [],
      contacts: store([]),
      present: [],
      absent: ["No contacts synced yet.", "Accounts", "Search contacts by name or email..."],
      refresh: "disabled",
    },
    {
      name: "a syncable account and an empty store",
      accounts: [account("me")],
      contacts: store([]),
      present: ["No contacts synced yet.", "Click Refresh to pull contacts from your connected accounts.", "Refresh now", "Accounts", "1 of 1 account set to sync"],
      absent: ["Search contacts by name or email..."],
      refresh: "enabled",
    },
    {
      name: "only a Gmail account without the permission",
      accounts: [gmailRefused],
      contacts: store([]),
      present: [BLOCKED_TOGGLE_LABEL, "Grant access", "Contacts permission wasn't granted."],
      absent: ["No contacts synced yet.", "Not synced yet"],
      refresh: "disabled",
    },
    {
      name: "syncing into an empty store",
      accounts: [account("me")],
      contacts: store([]),
      syncing: true,
      present: ["Starting…", "Cancel", "Syncing…"],
      absent: ["No contacts synced yet."],
      refresh: "disabled",
    },
    {
      name: "an account whose last sync failed",
      accounts: [account("me", { contactsLastSyncError: "PROPFIND https://contacts.icloud.test/ 404" })],
      contacts: five(),
      present: ["Sync error", "iCloud CardDAV error (404).", "5 of 5 shown", "All (5)", "Rules Apply (2)", "Allowed (2)", "Blocked (1)"],
      absent: ["No contacts synced yet."],
      refresh: "enabled",
    },
    {
      name: "no disabled account is listed, and none enabled hides the section",
      accounts: [account("off", { enabled: false })],
      contacts: five(),
      present: ["5 of 5 shown"],
      absent: ["Accounts", "Sync contacts from"],
      refresh: "disabled",
    },
    {
      name: "contacts, none in the stored filter",
      accounts: [account("me")],
      contacts: store([person("ann", "Ann Able", "rules")]),
      filter: "blocked",
      present: ["No contacts match the current filters.", "0 of 1 shown (filtered)"],
      absent: ["No contacts synced yet."],
      refresh: "enabled",
    },
  ])("$name", (c) => {
    if (c.filter) localStorage.setItem("tandrel:contacts:stateFilter", c.filter);
    installFakeChannel();
    render(<Harness accounts={c.accounts} initial={c.contacts} contactsSyncing={c.syncing ?? false} />);
    const text = document.body.textContent ?? "";
    const placeholders = [...document.querySelectorAll("input[placeholder]")].map((i) => i.getAttribute("placeholder"));
    const labels = [...document.querySelectorAll("[aria-label]")].map((e) => e.getAttribute("aria-label"));
    const found = (s: string) => text.includes(s) || placeholders.includes(s) || labels.includes(s);
    for (const s of c.present) expect(found(s), s).toBe(true);
    for (const s of c.absent) expect(found(s), s).toBe(false);
    expect(refreshButton()!.disabled).toBe(c.refresh === "disabled");
  });

  it("shows the count in the title only on the Synchronized sub-tab, with the right description", () => {
    installFakeChannel();
    render(<Harness />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Contacts (5)");
    expect(screen.getByText(/No Tandrel servers ever see your contacts\./)).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "Manual" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Contacts");
    expect(screen.getByText(/Blocked senders are immediately trashed\./)).toBeTruthy();
    expect(refreshButton()).toBeNull();
  });

  it("Refresh and Refresh now start a sync of all accounts; a failure is only logged", async () => {
    const fake = installFakeChannel({ contacts_sync_all: rejectWith("busy") });
    render(<Harness initial={store([])} />);
    fireEvent.click(screen.getByRole("button", { name: "Refresh now" }));
    fireEvent.click(refreshButton()!);
    await waitFor(() => expect(errors).toHaveBeenCalledWith("contacts_sync_all failed", "busy"));
    expect(fake.callsOf("contacts_sync_all")).toHaveLength(2);
    expect(screen.getByText("No contacts synced yet.")).toBeTruthy();
  });
});

describe("one contact's state", () => {
  it("with the filter Allowed, Block fades the row and drops it after 350 ms", async () => {
    localStorage.setItem("tandrel:contacts:stateFilter", "allowed");
    const core = coreStore(five());
    installFakeChannel({ contacts_set_state: core.setState });
    vi.useFakeTimers();
    render(<Harness initial={core.get()} />);
    expect(rowNames()).toEqual(["Bob Brown", "Eve East"]);
    fireEvent.click(within(rowOf("Bob Brown")).getByRole("button", { name: "Block" }));
    await act(async () => {});
    // Still listed while it fades, already with the reply's state.
    expect(rowOf("Bob Brown").classList.contains("contact-row--fading")).toBe(true);
    expect(stateOf("Bob Brown")).toBe("Block");
    await act(async () => vi.advanceTimersByTime(349));
    expect(rowNames()).toEqual(["Bob Brown", "Eve East"]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(rowNames()).toEqual(["Eve East"]);
    expect(core.get().contacts.find((c) => c.id === "bob")!.state).toBe("blocked");
  });

  it("with the filter All the row stays and shows the new state only from the reply", async () => {
    let answer!: (s: StoredContacts) => void;
    const core = coreStore(five());
    const fake = installFakeChannel({
      contacts_set_state: (args: Record<string, unknown>) => new Promise((resolve) => (answer = () => resolve(core.setState(args)))),
    });
    render(<Harness initial={core.get()} />);
    fireEvent.click(within(rowOf("Ann Able")).getByRole("button", { name: "Block" }));
    await waitFor(() => expect(fake.callsOf("contacts_set_state")).toEqual([{ ids: ["ann"], state: "blocked" }]));
    expect(stateOf("Ann Able")).toBe("Rules");
    expect(rowOf("Ann Able").classList.contains("contact-row--fading")).toBe(false);
    await act(async () => answer(core.get()));
    expect(stateOf("Ann Able")).toBe("Block");
    expect(rowNames()).toHaveLength(5);
  });

  it("a refused change is logged, stops the fade at once and keeps the store", async () => {
    localStorage.setItem("tandrel:contacts:stateFilter", "rules");
    installFakeChannel({ contacts_set_state: rejectWith("disk full") });
    const onSaved = vi.fn();
    render(<Harness onSaved={onSaved} />);
    fireEvent.click(within(rowOf("Ann Able")).getByRole("button", { name: "Allow" }));
    await waitFor(() => expect(errors).toHaveBeenCalledWith("contacts_set_state failed", "disk full"));
    expect(rowOf("Ann Able").classList.contains("contact-row--fading")).toBe(false);
    expect(stateOf("Ann Able")).toBe("Rules");
    expect(onSaved).not.toHaveBeenCalled();
  });
});

describe("bulk changes", () => {
  it("three selected, one filtered out: all three change, nothing else, and the selection empties", async () => {
    const core = coreStore(five());
    const fake = installFakeChannel({ contacts_set_state: core.setState });
    const onSaved = vi.fn();
    render(<Harness initial={core.get()} onSaved={onSaved} />);
    select("Ann Able");
    select("Cat Cole");
    select("Dan Dole");
    fireEvent.click(filterChip(/^Rules Apply/));
    const bar = () => within(screen.getByRole("region", { name: "Selected contacts" }));
    expect(bar().getByText("3 contacts selected (1 currently not displayed)")).toBeTruthy();
    fireEvent.click(bar().getByRole("button", { name: "Allow 3 contacts." }));
    await waitFor(() => expect(onSaved).toHaveBeenCalledTimes(1));
    expect(fake.callsOf("contacts_set_state")).toHaveLength(1);
    expect(new Set(fake.callsOf("contacts_set_state")[0].ids as string[])).toEqual(new Set(["ann", "cat", "dan"]));
    expect(fake.callsOf("contacts_set_state")[0].state).toBe("allowed");
    const states = Object.fromEntries((onSaved.mock.calls[0][0] as StoredContacts).contacts.map((c) => [c.id, c.state]));
    expect(states).toEqual({ ann: "allowed", bob: "allowed", cat: "allowed", dan: "allowed", eve: "allowed" });
    expect(screen.queryByRole("region", { name: "Selected contacts" })).toBeNull();
    // The Rules Apply filter now holds nobody.
    expect(screen.getByText("No contacts match the current filters.")).toBeTruthy();
    expect(filterChip(/^Allowed/).textContent).toBe("Allowed (5)");
  });

  it.each<[string, string, Contact["state"]]>([
    ["Apply rules to 2 contacts.", "rules", "rules"],
    ["Block 2 contacts.", "blocked", "blocked"],
  ])("%s sends %s for the selection only", async (label, sent, state) => {
    const core = coreStore(five());
    const fake = installFakeChannel({ contacts_set_state: core.setState });
    render(<Harness initial={core.get()} />);
    select("Bob Brown");
    select("Eve East");
    fireEvent.click(screen.getByRole("button", { name: label }));
    await waitFor(() => expect(screen.queryByRole("region", { name: "Selected contacts" })).toBeNull());
    expect(fake.callsOf("contacts_set_state")).toEqual([{ ids: ["bob", "eve"], state: sent }]);
    expect(core.get().contacts.map((c) => c.state)).toEqual(["rules", state, "blocked", "rules", state]);
  });

  it("a refused bulk change is logged and keeps the selection and the store", async () => {
    installFakeChannel({ contacts_set_state: rejectWith("locked") });
    const onSaved = vi.fn();
    render(<Harness onSaved={onSaved} />);
    select("Ann Able");
    expect(screen.getByText("1 contact selected")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Block 1 contact." }));
    await waitFor(() => expect(errors).toHaveBeenCalledWith("bulk contacts_set_state failed", "locked"));
    expect(screen.getByText("1 contact selected")).toBeTruthy();
    expect(onSaved).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(screen.queryByRole("region", { name: "Selected contacts" })).toBeNull();
  });

  it("Select all visible adds the visible ones, keeps hidden ones, and unselects the visible when all are", () => {
    installFakeChannel();
    render(<Harness />);
    select("Cat Cole");
    fireEvent.click(filterChip(/^Allowed/));
    const all = screen.getByRole("checkbox", { name: "Select all visible" }) as HTMLInputElement;
    expect(all.checked).toBe(false);
    fireEvent.click(all);
    expect(all.checked).toBe(true);
    expect(screen.getByText("3 contacts selected (1 currently not displayed)")).toBeTruthy();
    fireEvent.click(all);
    expect(all.checked).toBe(false);
    expect(screen.getByText("1 contact selected (1 currently not displayed)")).toBeTruthy();
  });
});

describe("search, filter and sort", () => {
  it("search narrows, Escape and the clear button empty it, and choices are stored", () => {
    installFakeChannel();
    render(<Harness />);
    const box = screen.getByPlaceholderText("Search contacts by name or email...");
    fireEvent.change(box, { target: { value: "  DOLE " } });
    expect(rowNames()).toEqual(["Dan Dole"]);
    fireEvent.change(box, { target: { value: "eve@" } });
    expect(rowNames()).toEqual(["Eve East"]);
    expect(screen.getByText("1 of 5 shown (filtered)")).toBeTruthy();
    fireEvent.keyDown(box, { key: "Escape" });
    expect(rowNames()).toHaveLength(5);
    fireEvent.change(box, { target: { value: "bob" } });
    fireEvent.click(screen.getByRole("button", { name: "Clear contact search" }));
    expect(rowNames()).toHaveLength(5);

    fireEvent.click(screen.getByRole("button", { name: "State ↕" }));
    expect(rowNames()).toEqual(["Cat Cole", "Ann Able", "Dan Dole", "Bob Brown", "Eve East"]);
    fireEvent.click(screen.getByRole("button", { name: "State ↑" }));
    expect(rowNames()).toEqual(["Eve East", "Bob Brown", "Dan Dole", "Ann Able", "Cat Cole"]);
    expect(screen.getByRole("button", { name: "Name ↕" })).toBeTruthy();
    fireEvent.click(filterChip(/^Blocked/));
    expect(localStorage.getItem("tandrel:contacts:sortKey")).toBe("state");
    expect(localStorage.getItem("tandrel:contacts:sortDir")).toBe("desc");
    expect(localStorage.getItem("tandrel:contacts:stateFilter")).toBe("blocked");
  });

  it("a new screen starts with the stored filter and sort but a fresh search and selection", () => {
    installFakeChannel();
    const first = render(<Harness />);
    fireEvent.click(screen.getByRole("button", { name: "Email ↕" }));
    fireEvent.click(screen.getByRole("button", { name: "Email ↑" }));
    select("Ann Able");
    fireEvent.change(screen.getByPlaceholderText("Search contacts by name or email..."), { target: { value: "a" } });
    first.unmount();
    render(<Harness />);
    expect(screen.getByRole("button", { name: "Email ↓" })).toBeTruthy();
    expect(rowNames()).toEqual(["Eve East", "Dan Dole", "Cat Cole", "Bob Brown", "Ann Able"]);
    expect((screen.getByPlaceholderText("Search contacts by name or email...") as HTMLInputElement).value).toBe("");
    expect(screen.queryByRole("region", { name: "Selected contacts" })).toBeNull();
  });

  it("rows show the avatar, sources and the manual override of a whole address", () => {
    installFakeChannel();
    const contacts = store([
      person("ann", "ann able", "rules", {
        sources: [
          { kind: "gmail", account_email: "me@gmail.test" },
          { kind: "outlook", account_email: "me@outlook.test" },
        ],
      }),
      person("x", "", "rules", { emails: [] }),
      person("bob", "", "allowed", { emails: ["bob@shop.test"], photo: "https://photos.test/bob.png" }),
    ]);
    render(
      <Harness
        initial={contacts}
        allowlist={[{ id: "a1", domain: "bob@shop.test" }]}
        blockedSenders={[{ id: "b1", domain: "mail.test" }, { id: "b2", domain: "ANN@mail.test" }]}
      />,
    );
    const ann = rowOf("ann able");
    expect(ann.querySelector(".contact-avatar")!.textContent).toBe("AA");
    expect([...ann.querySelectorAll(".contact-source")].map((s) => [s.textContent, s.getAttribute("title")])).toEqual([
      ["Gmail", "me@gmail.test"],
      ["Outlook", "me@outlook.test"],
    ]);
    expect(within(ann).getByText("Blocked by Manual").getAttribute("title")).toBe("Manual block of ANN@mail.test overrides this row.");
    expect(rowOf("").querySelector(".contact-avatar")!.textContent).toBe("?");
    const bob = rowOf("bob@shop.test");
    expect(bob.querySelector("img.contact-avatar")!.getAttribute("src")).toBe("https://photos.test/bob.png");
    expect(within(bob).getByText("Allowed by Manual")).toBeTruthy();
  });
});

describe("accounts", () => {
  // Rows fold away by default once the store has contacts.
  beforeEach(() => localStorage.setItem("tandrel:contacts:sourcesExpanded", "true"));

  it("switching off a synced account asks first; Keep contacts changes nothing, confirming removes", async () => {
    const after = store([person("ann", "Ann Able", "rules")]);
    const fake = installFakeChannel({ contacts_set_account_sync_enabled: after });
    const onSaved = vi.fn();
    render(<Harness accounts={[account("me", { contactsLastSyncedAt: 1 })]} onSaved={onSaved} />);
    const checkbox = () => screen.getByRole("checkbox", { name: /Sync contacts from/ });
    fireEvent.click(checkbox());
    const dialog = screen.getByRole("alertdialog", { name: "Are you sure?" });
    expect(dialog.textContent).toContain(
      "Disabling contact sync for me@icloud.test will immediately remove every contact imported from that account from your local list. Any per-contact Allow / Block / Rules Apply decisions for those contacts will be lost.",
    );
    fireEvent.click(within(dialog).getByRole("button", { name: "Keep contacts" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(fake.calls).toEqual([]);

    fireEvent.click(checkbox());
    fireEvent.click(screen.getByRole("button", { name: "Disable and remove contacts" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(fake.callsOf("contacts_set_account_sync_enabled")).toEqual([{ accountEmail: "me@icloud.test", enabled: false }]);
    expect(onSaved).toHaveBeenCalledWith(after);
  });

  it("an account that never synced is switched off at once", async () => {
    const fake = installFakeChannel({ contacts_set_account_sync_enabled: rejectWith("Account me@icloud.test not found") });
    render(<Harness accounts={[account("me")]} />);
    fireEvent.click(screen.getByRole("checkbox", { name: /Sync contacts from/ }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    await waitFor(() =>
      expect(errors).toHaveBeenCalledWith("contacts_set_account_sync_enabled failed:", "Account me@icloud.test not found"),
    );
    expect(fake.callsOf("contacts_set_account_sync_enabled")).toEqual([{ accountEmail: "me@icloud.test", enabled: false }]);
  });

  it.each<[string, Record<string, unknown>, string[], [string, unknown] | null]>([
    ["both succeed", { contacts_set_account_sync_enabled: store([]), contacts_enqueue_sync_account: null }, ["contacts_set_account_sync_enabled", "contacts_enqueue_sync_account"], null],
    [
      "the queue refuses",
      { contacts_set_account_sync_enabled: store([]), contacts_enqueue_sync_account: rejectWith("queue closed") },
      ["contacts_set_account_sync_enabled", "contacts_enqueue_sync_account"],
      ["contacts_enqueue_sync_account failed:", "queue closed"],
    ],
    [
      "the switch refuses and nothing is queued",
      { contacts_set_account_sync_enabled: rejectWith("no such account"), contacts_enqueue_sync_account: null },
      ["contacts_set_account_sync_enabled"],
      ["contacts_set_account_sync_enabled failed:", "no such account"],
    ],
  ])("switching on: %s", async (_name, answers, calls, logged) => {
    const fake = installFakeChannel(answers);
    render(<Harness accounts={[account("me", { contactsSyncEnabled: false })]} />);
    const checkbox = screen.getByRole("checkbox", { name: /Sync contacts from/ }) as HTMLInputElement;
    fireEvent.click(checkbox);
    expect(checkbox.disabled).toBe(true);
    await waitFor(() => expect(checkbox.disabled).toBe(false));
    expect(fake.calls.map((c) => c.name)).toEqual(calls);
    expect(fake.callsOf("contacts_set_account_sync_enabled")).toEqual([{ accountEmail: "me@icloud.test", enabled: true }]);
    if (logged) expect(errors).toHaveBeenCalledWith(...logged);
    else expect(errors).not.toHaveBeenCalled();
  });

  it.each<[string, string | null]>([
    ["gmail", "connect_gmail_account"],
    ["outlook", "connect_outlook_account"],
  ])("Grant access on %s runs %s", async (provider, command) => {
    const fake = installFakeChannel({ [command!]: rejectWith("window closed") });
    render(<Harness accounts={[account("me", { provider: provider as Account["provider"], contactsScopeGranted: false })]} />);
    fireEvent.click(screen.getByRole("button", { name: "Grant access" }));
    await waitFor(() => expect(errors).toHaveBeenCalledWith("grant access failed", "window closed"));
    expect(fake.calls.map((c) => c.name)).toEqual([command]);
    // Another account signed in here is new, and must start learning.
    expect(fake.callsOf(command!)).toEqual([{ mode: "learning" }]);
  });

  it.each<[string, Account[], string | null, boolean]>([
    ["nothing stored: folded", [account("me")], null, false],
    ["stored open", [account("me")], "true", true],
    ["stored folded", [account("me")], "false", false],
    ["an unknown grant needs attention and stays open", [account("g", { provider: "gmail" })], "false", true],
    ["an error stays open", [account("me", { contactsLastSyncError: "ABORTED" })], "false", true],
  ])("account rows with contacts: %s", (_name, accounts, stored, shown) => {
    if (stored === null) localStorage.removeItem("tandrel:contacts:sourcesExpanded");
    else localStorage.setItem("tandrel:contacts:sourcesExpanded", stored);
    installFakeChannel();
    render(<Harness accounts={accounts} />);
    expect(screen.queryAllByText(/Sync contacts from/).length > 0).toBe(shown);
  });

  it("the Accounts header folds the rows and stores the choice", () => {
    localStorage.removeItem("tandrel:contacts:sourcesExpanded");
    installFakeChannel();
    render(<Harness accounts={[account("a"), account("b", { contactsSyncEnabled: false }), account("c", { enabled: false })]} />);
    expect(screen.getByText("1 of 2 accounts set to sync")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Accounts/ }));
    expect(screen.getAllByText(/Sync contacts from/)).toHaveLength(2);
    expect(localStorage.getItem("tandrel:contacts:sourcesExpanded")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: /Accounts/ }));
    expect(screen.queryAllByText(/Sync contacts from/)).toHaveLength(0);
    expect(localStorage.getItem("tandrel:contacts:sourcesExpanded")).toBe("false");
  });
});

describe("sync progress", () => {
  it("the bar never moves back within a run, and Cancel asks once", async () => {
    const fake = installFakeChannel({ contacts_cancel_sync: null });
    const onContactsCancel = vi.fn();
    const progress = { completed: 0, total: 2, currentAccount: "me@icloud.test", totalFetched: 0, currentFetched: 50, currentValid: 3, currentTotal: null };
    const view = (p: typeof progress | null, canceling = false) => (
      <Harness contactsSyncing contactsCanceling={canceling} contactsSyncProgress={p} onContactsCancel={onContactsCancel} />
    );
    const { rerender } = render(view(progress));
    const panel = () => screen.getByRole("status", { name: "Contact sync progress" });
    expect(panel().textContent).toContain("Syncing 1 of 2: me@icloud.test · 3 contacts · 50 scanned");
    expect(panel().textContent).toContain("17%");
    rerender(view({ ...progress, currentFetched: 10 }));
    expect(panel().textContent).toContain("17%");
    rerender(view(null));
    expect(panel().textContent).toContain("Starting…");
    expect(panel().textContent).toContain("0%");
    rerender(view({ ...progress, currentFetched: 10 }));
    expect(panel().textContent).toContain("5%");

    fireEvent.click(within(panel()).getByRole("button", { name: "Cancel" }));
    expect(onContactsCancel).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(fake.callsOf("contacts_cancel_sync")).toHaveLength(1));
    rerender(view(progress, true));
    expect(panel().textContent).toContain("Canceling…");
    expect((within(panel()).getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("a refused cancel is logged and clears the pending cancel", async () => {
    installFakeChannel({ contacts_cancel_sync: rejectWith("no run") });
    const onContactsCancelFailed = vi.fn();
    render(<Harness contactsSyncing onContactsCancelFailed={onContactsCancelFailed} />);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(onContactsCancelFailed).toHaveBeenCalledTimes(1));
    expect(errors).toHaveBeenCalledWith("contacts_cancel_sync failed", "no run");
  });
});

describe("sub-tabs and keys", () => {
  it("the Manual tab holds the two sender lists, and edits go to the frame's save functions", () => {
    installFakeChannel();
    const onSaveAllowlist = vi.fn();
    render(<Harness onSaveAllowlist={onSaveAllowlist} blockedSenders={[{ id: "b", domain: "spam.test" }]} />);
    fireEvent.click(screen.getByRole("tab", { name: "Manual" }));
    expect(screen.getByRole("tab", { name: "Manual" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("region", { name: "Allowed Senders" })).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "Blocked Senders" })).getByText("spam.test")).toBeTruthy();
    expect(rows()).toHaveLength(0);
    fireEvent.change(screen.getByRole("textbox", { name: "Allow sender" }), { target: { value: "@Friends.TEST " } });
    fireEvent.click(screen.getByRole("button", { name: "Allow" }));
    expect(onSaveAllowlist).toHaveBeenCalledWith([expect.objectContaining({ domain: "friends.test" })]);
  });

  it.each<[string, Partial<KeyboardEventInit>, "Synchronized" | "Manual"]>([
    ["Ctrl+2", { key: "2", ctrlKey: true }, "Manual"],
    ["Cmd+2", { key: "2", metaKey: true }, "Manual"],
    ["Ctrl+Shift+]", { key: "}", code: "BracketRight", ctrlKey: true, shiftKey: true }, "Manual"],
    ["Ctrl+Shift+[ cycles", { key: "{", code: "BracketLeft", ctrlKey: true, shiftKey: true }, "Manual"],
    ["Ctrl+Alt+2 does nothing", { key: "2", ctrlKey: true, altKey: true }, "Synchronized"],
    ["Ctrl+Shift+2 does nothing", { key: "@", code: "Digit2", ctrlKey: true, shiftKey: true }, "Synchronized"],
    ["Ctrl+] alone is the frame's", { key: "]", ctrlKey: true }, "Synchronized"],
  ])("%s", (_name, init, tab) => {
    installFakeChannel();
    render(<Harness />);
    fireEvent.keyDown(window, init);
    expect(screen.getByRole("tab", { name: tab }).getAttribute("aria-selected")).toBe("true");
  });

  it("typing outside a field goes into the active sub-tab's search", () => {
    installFakeChannel();
    render(<Harness />);
    fireEvent.keyDown(window, { key: "e" });
    const box = screen.getByPlaceholderText("Search contacts by name or email...") as HTMLInputElement;
    expect(box.value).toBe("e");
    expect(document.activeElement).toBe(box);
    box.blur();
    fireEvent.keyDown(window, { key: "v" });
    expect(box.value).toBe("ev");
    expect(rowNames()).toEqual(["Eve East"]);
    // Inside a field the key is the field's own.
    fireEvent.keyDown(box, { key: "x" });
    expect(box.value).toBe("ev");
    fireEvent.keyDown(window, { key: "x", ctrlKey: true });
    fireEvent.keyDown(window, { key: "Enter" });
    expect(box.value).toBe("ev");
    // Space still presses a focused button.
    filterChip(/^All \(/).focus();
    fireEvent.keyDown(window, { key: " " });
    expect(box.value).toBe("ev");

    fireEvent.keyDown(window, { key: "2", ctrlKey: true });
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(window, { key: "s" });
    const senders = screen.getByPlaceholderText("Search senders...") as HTMLInputElement;
    expect(senders.value).toBe("s");
    expect(document.activeElement).toBe(senders);
    // Leaving a sub-tab drops the sender search; the contact search stays.
    fireEvent.keyDown(window, { key: "1", ctrlKey: true });
    expect((screen.getByPlaceholderText("Search contacts by name or email...") as HTMLInputElement).value).toBe("ev");
    fireEvent.keyDown(window, { key: "2", ctrlKey: true });
    expect((screen.getByPlaceholderText("Search senders...") as HTMLInputElement).value).toBe("");
  });
});

describe("inside the frame", () => {
  it("the core's sync events drive the progress panel, and the run's end replaces the rows", async () => {
    localStorage.setItem("tandrel:onboardingComplete", "true");
    const fake = installFakeChannel({
      get_accounts: [account("me", { contactsLastSyncedAt: 1 }), account("you")],
      contacts_load_cached: store([person("ann", "Ann Able", "rules")]),
      list_briefing_schedules: [],
    });
    render(<App />);
    await waitFor(() => expect(fake.listening("contacts:sync_completed")).toBe(true));
    fireEvent.click(within(screen.getByRole("navigation", { name: "Main" })).getByRole("button", { name: /^Contacts/ }));
    await screen.findByRole("heading", { name: "Contacts (1)" });
    const emit = (event: string, payload: unknown) => act(() => fake.emit(event, payload));
    const panel = () => screen.getByRole("status", { name: "Contact sync progress" });

    emit("contacts:sync_started", { accountEmails: ["me@icloud.test", "you@icloud.test"], totalAccounts: 2 });
    expect(panel().textContent).toContain("Syncing 1 of 2: me@icloud.test");
    expect(screen.getByRole("button", { name: "Syncing…" })).toBeTruthy();
    emit("contacts:sync_account_started", { accountEmail: "me@icloud.test", index: 0, total: 2 });
    emit("contacts:sync_account_progress", { accountEmail: "me@icloud.test", fetched: 40, valid: 30, total: 80 });
    expect(panel().textContent).toContain("Syncing 1 of 2: me@icloud.test · 30 contacts · 40 of 80 scanned");
    expect(panel().textContent).toContain("25%");
    emit("contacts:sync_account_completed", { accountEmail: "me@icloud.test", index: 0, total: 2, fetched: 80, error: null, provider: "icloud" });
    emit("contacts:sync_account_started", { accountEmail: "you@icloud.test", index: 1, total: 2 });
    expect(panel().textContent).toContain("Syncing 2 of 2: you@icloud.test");
    expect(panel().textContent).toContain("50%");

    fireEvent.click(within(panel()).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(panel().textContent).toContain("Canceling…"));
    // The core lacks the command here: the pending cancel is cleared again.
    await waitFor(() => expect(panel().textContent).not.toContain("Canceling…"));

    emit("contacts:sync_completed", {
      state: store([person("ann", "Ann Able", "rules"), person("zoe", "Zoe Zed", "rules")]),
      results: [],
    });
    expect(screen.queryByRole("status", { name: "Contact sync progress" })).toBeNull();
    expect(screen.getByRole("heading", { name: "Contacts (2)" })).toBeTruthy();
    expect(rowNames()).toEqual(["Ann Able", "Zoe Zed"]);
    expect(screen.getByRole("button", { name: "Refresh" })).toBeTruthy();
  });
});
