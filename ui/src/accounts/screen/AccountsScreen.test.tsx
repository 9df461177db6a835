import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { AccountsScreen } from "./AccountsScreen";
import { accountKind, isConsumerMailDomain } from "../accountKind";
import { setTransportForTests } from "../../shared/channel";
import { installFakeChannel, rejectWith, type FakeChannel } from "../../testing/fakeChannel";
import type { Account } from "../../shared/types";
import { emptyMetrics, type AccountMetrics, type ActivityItem } from "../../triage/pipeline/activity";
import { trackProductEvent } from "../../analytics/productAnalytics";

vi.mock("../../analytics/productAnalytics", () => ({ trackProductEvent: vi.fn() }));

const account = (id: string, fields: Partial<Account> = {}): Account => ({
  id,
  provider: "icloud",
  email: `${id}@icloud.com`,
  status: "connected",
  enabled: true,
  ...fields,
});

// A promise the test settles by hand, to look at the screen mid-command.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
  vi.mocked(trackProductEvent).mockClear();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  setTransportForTests(null);
});

interface Props {
  activity?: ActivityItem[];
  aliases?: Record<string, string>;
  accountMetrics?: Record<string, AccountMetrics>;
  activityRead?: boolean;
  onGoLive?: (ids: string[]) => void;
  onSaveContactsState?: (s: unknown) => void;
}

async function open(list: Account[], answers: Record<string, unknown> = {}, props: Props = {}): Promise<FakeChannel> {
  const fake = installFakeChannel({ get_accounts: list, list_briefing_schedules: [], ...answers });
  render(<AccountsScreen {...props} />);
  await waitFor(() => expect(fake.listening("account:removed")).toBe(true));
  if (list.length > 0) await screen.findByText(list[0].email);
  return fake;
}

const row = (email: string) => screen.getByText(email).closest("tr") as HTMLElement;
const emit = (fake: FakeChannel, event: string, payload: unknown) => act(() => fake.emit(event, payload));
const connectedReports = () => vi.mocked(trackProductEvent).mock.calls.filter(([name]) => name === "account_connected");

describe("account kind", () => {
  it.each([
    ["someone@", "icloud", "personal"],
    ["no-at-sign", "outlook", "personal"],
    ["a@gmail.com", "gmail", "personal"],
    ["a@GoogleMail.com", "gmail", "personal"],
    ["a@company.com", "gmail", "professional"],
    ["a@icloud.com", "gmail", "professional"],
    ["a@ME.com", "icloud", "personal"],
    ["a@gmail.com", "icloud", "professional"],
    ["a@hotmail.com", "outlook", "personal"],
    ["a@contoso.com", "outlook", "professional"],
    ["a@Yahoo.com@other", "outlook", "personal"],
  ])("%s on %s is %s", (email, provider, kind) => {
    expect(accountKind(email, provider)).toBe(kind);
  });

  it("tells consumer domains in any case, and empty input is not one", () => {
    expect(isConsumerMailDomain("Proton.Me")).toBe(true);
    expect(isConsumerMailDomain("contoso.com")).toBe(false);
    expect(isConsumerMailDomain("")).toBe(false);
  });
});

describe("account rows", () => {
  it("show each status with its label, and Disabled for a switched-off account whatever its status", async () => {
    await open([
      account("a", { status: "connected" }),
      account("b", { status: "connecting" }),
      account("c", { status: "error" }),
      account("d", { status: "disconnected" }),
      account("e", { status: "needs_reauth" }),
      account("f", { status: "connected", enabled: false }),
      account("g", { status: "error", enabled: false }),
      account("h", { provider: "gmail", email: "h@gmail.com", status: "needs_reauth" }),
    ]);
    const status = (email: string) => row(email).querySelectorAll("td")[1];
    expect(status("a@icloud.com").textContent).toBe("Connected");
    expect(status("a@icloud.com").querySelector(".status-dot--green")).toBeTruthy();
    expect(status("b@icloud.com").textContent).toBe("Connecting…");
    expect(status("b@icloud.com").querySelector(".status-dot--yellow.pulse")).toBeTruthy();
    expect(status("c@icloud.com").textContent).toBe("Error");
    expect(status("d@icloud.com").textContent).toBe("Disconnected");
    expect(status("e@icloud.com").textContent).toBe("Needs re-authorization");
    expect(status("e@icloud.com").querySelector(".status-dot--orange")).toBeTruthy();
    for (const email of ["f@icloud.com", "g@icloud.com"]) {
      expect(status(email).textContent).toBe("Disabled");
      expect(status(email).querySelector(".status-dot--grey")).toBeTruthy();
    }
    expect(within(status("h@gmail.com")).getByRole("button", { name: /Reconnect/ })).toBeTruthy();
  });

  it("follow status, update, addition and removal events by id, re-adding in place by address", async () => {
    const fake = await open([account("a"), account("b", { email: "Bob@icloud.com" })]);
    emit(fake, "account:status", { id: "a", status: "error", message: "x" });
    expect(row("a@icloud.com").textContent).toContain("Error");
    emit(fake, "account:added", account("b2", { email: "bob@ICLOUD.com", status: "connecting" }));
    const emails = () => Array.from(document.querySelectorAll("tbody tr"), (r) => r.getAttribute("data-account-id"));
    expect(emails()).toEqual(["a", "b2"]);
    emit(fake, "account:updated", account("a", { enabled: false }));
    expect(row("a@icloud.com").textContent).toContain("Disabled");
    emit(fake, "account:removed", { id: "a" });
    expect(emails()).toEqual(["b2"]);
  });

  it("show the empty box with an add button when there is no account", async () => {
    await open([]);
    expect(await screen.findByText("No accounts connected yet.")).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "+ Add Account" })).toHaveLength(1);
  });
});

describe("iCloud connect form", () => {
  async function openForm(fake?: FakeChannel) {
    fireEvent.click(screen.getAllByRole("button", { name: "+ Add Account" })[0]);
    const dialog = screen.getByRole("dialog", { name: "Add Account" });
    expect(within(dialog).getByRole("button", { name: "Gmail" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(within(dialog).getByRole("button", { name: "iCloud" }));
    return { dialog, fake };
  }
  const emailField = () => screen.getByPlaceholderText("you@icloud.com") as HTMLInputElement;
  const passwordField = () => screen.getByPlaceholderText("App-specific password (xxxx-xxxx-xxxx-xxxx)") as HTMLInputElement;

  it("needs both fields before it calls the core, and shows the kind once the address has an at sign", async () => {
    const fake = await open([]);
    const { dialog } = await openForm();
    fireEvent.click(within(dialog).getByRole("button", { name: "Connect iCloud" }));
    expect(fake.callsOf("connect_icloud_account")).toHaveLength(0);

    fireEvent.change(emailField(), { target: { value: "jane" } });
    expect(within(dialog).queryByText(/Personal|Professional/)).toBeNull();
    fireEvent.change(emailField(), { target: { value: "jane@work.example" } });
    expect(within(dialog).getByText("Professional")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Connect iCloud" }));
    expect(fake.callsOf("connect_icloud_account")).toHaveLength(0);

    expect(passwordField().type).toBe("password");
    fireEvent.click(within(dialog).getByRole("button", { name: "Show" }));
    expect(passwordField().type).toBe("text");
    fireEvent.click(within(dialog).getByRole("button", { name: "Hide" }));
    expect(passwordField().type).toBe("password");
  });

  it("shows the core's error unchanged, keeps the dialog and reports nothing", async () => {
    const failure = "Jane@Work.example is already connected as Gmail. Remove that account first if you want to reconnect it as iCloud.";
    const fake = await open([], { connect_icloud_account: rejectWith(failure) });
    const { dialog } = await openForm();
    fireEvent.change(emailField(), { target: { value: "Jane@Work.example" } });
    fireEvent.change(passwordField(), { target: { value: "abcd-efgh-ijkl-mnop" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Connect iCloud" }));
    expect(fake.callsOf("connect_icloud_account")).toEqual([{ email: "Jane@Work.example", password: "abcd-efgh-ijkl-mnop", mode: "learning" }]);
    expect((await within(dialog).findByRole("alert")).textContent).toBe(failure);
    expect(within(dialog).getByRole("button", { name: "Connect iCloud" })).toBeTruthy();
    expect(connectedReports()).toHaveLength(0);

    // Choosing another provider clears the error; closing clears it too.
    fireEvent.click(within(dialog).getByRole("button", { name: "Outlook" }));
    expect(within(dialog).queryByRole("alert")).toBeNull();
  });

  it("is busy while connecting, then closes, empties the fields and reports the connection once", async () => {
    const answer = deferred<Account>();
    const fake = await open([account("x")], { connect_icloud_account: () => answer.promise });
    const { dialog } = await openForm();
    fireEvent.change(emailField(), { target: { value: "New@icloud.com" } });
    fireEvent.change(passwordField(), { target: { value: "pw" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Connect iCloud" }));
    const busy = within(dialog).getByRole("button", { name: "Connecting…" }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);

    const added = account("n1", { email: "New@icloud.com" });
    emit(fake, "account:added", added);
    expect(connectedReports()).toEqual([["account_connected", { provider: "icloud" }]]);
    await act(async () => answer.resolve(added));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(connectedReports()).toHaveLength(1);
    expect(document.querySelectorAll("tbody tr")).toHaveLength(2);

    fireEvent.click(screen.getByRole("button", { name: "+ Add Account" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "iCloud" }));
    expect(emailField().value).toBe("");
    expect(passwordField().value).toBe("");
  });

  it("reports once when the answer comes before the event, and a Gmail sign-in once on its event", async () => {
    const added = account("n1", { email: "new@icloud.com" });
    const fake = await open([account("x")], { connect_icloud_account: added, connect_gmail_account: null });
    const { dialog } = await openForm();
    fireEvent.change(emailField(), { target: { value: "new@icloud.com" } });
    fireEvent.change(passwordField(), { target: { value: "pw" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Connect iCloud" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    emit(fake, "account:added", added);
    expect(connectedReports()).toEqual([["account_connected", { provider: "icloud" }]]);

    fireEvent.click(screen.getByRole("button", { name: "+ Add Account" }));
    fireEvent.click(screen.getByRole("button", { name: "Connect with Google" }));
    expect(await screen.findByText("Waiting for Google sign-in…")).toBeTruthy();
    emit(fake, "account:added", account("g1", { provider: "gmail", email: "g@gmail.com" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(connectedReports()).toEqual([
      ["account_connected", { provider: "icloud" }],
      ["account_connected", { provider: "gmail" }],
    ]);
  });

  it("shows a sign-in error event and ends the waiting", async () => {
    const fake = await open([account("x")], { connect_outlook_account: null });
    fireEvent.click(screen.getByRole("button", { name: "+ Add Account" }));
    fireEvent.click(screen.getByRole("button", { name: "Outlook" }));
    fireEvent.click(screen.getByRole("button", { name: "Connect with Microsoft" }));
    expect(await screen.findByRole("button", { name: "Waiting…" })).toBeTruthy();
    emit(fake, "outlook:error", "Sign-in was cancelled");
    expect(screen.getByRole("alert").textContent).toBe("Sign-in was cancelled");
    expect(screen.getByRole("button", { name: "Connect with Microsoft" })).toBeTruthy();
  });
});

describe("reconnect from a row", () => {
  const reauth = account("g", { provider: "gmail", email: "g@gmail.com", status: "needs_reauth" });
  const noSend = account("o", { provider: "outlook", email: "o@outlook.com", sendScopeGranted: false });
  const dialogAlert = () => within(screen.getByRole("dialog", { name: "Add Account" })).queryByRole("alert");

  it.each([
    ["a refused command", { connect_gmail_account: rejectWith("Sign-in could not start") }, null],
    ["a failure reported by event", { connect_gmail_account: null }, "Google denied the request: access_denied"],
  ])("shows %s in the row, and the next Add Account dialog opens clean", async (_, answers, eventText) => {
    const fake = await open([reauth, account("x")], answers);
    fireEvent.click(within(row("g@gmail.com")).getByRole("button", { name: /Reconnect/ }));
    if (eventText) {
      await waitFor(() => expect(fake.callsOf("connect_gmail_account")).toHaveLength(1));
      emit(fake, "gmail:error", eventText);
    }
    const alert = await within(row("g@gmail.com")).findByRole("alert");
    expect(alert.textContent).toBe(eventText ?? "Sign-in could not start");
    expect(within(row("x@icloud.com")).queryByRole("alert")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "+ Add Account" }));
    expect(dialogAlert()).toBeNull();
  });

  it("a later sign-in of the account clears the row's error", async () => {
    const fake = await open([reauth], { connect_gmail_account: null });
    fireEvent.click(within(row("g@gmail.com")).getByRole("button", { name: /Reconnect/ }));
    await waitFor(() => expect(fake.callsOf("connect_gmail_account")).toHaveLength(1));
    emit(fake, "gmail:error", "timed out");
    expect(within(row("g@gmail.com")).getByRole("alert")).toBeTruthy();
    emit(fake, "account:added", { ...reauth, status: "connected" });
    expect(within(row("g@gmail.com")).queryByRole("alert")).toBeNull();
  });

  it("shows a failed reconnect for the send permission in the auto-reply cell", async () => {
    await open([noSend], { connect_outlook_account: rejectWith("Outlook sign-in is not available in this build") });
    fireEvent.click(within(row("o@outlook.com")).getByRole("switch", { name: "Auto-reply" }));
    fireEvent.click(await screen.findByRole("button", { name: "Reconnect Outlook" }));
    const cell = row("o@outlook.com").querySelectorAll("td")[4];
    expect((await within(cell as HTMLElement).findByRole("alert")).textContent).toBe(
      "Outlook sign-in is not available in this build",
    );
  });
});

describe("loading the list", () => {
  it("shows a failed load instead of an empty list, and tries again on request", async () => {
    const fake = installFakeChannel({
      get_accounts: rejectWith("The account list could not be read (Too many open files)."),
      list_briefing_schedules: [],
    });
    render(<AccountsScreen />);
    expect((await screen.findByRole("alert")).textContent).toContain("Too many open files");
    expect(screen.queryByText("No accounts connected yet.")).toBeNull();

    fake.answers.set("get_accounts", [account("a")]);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByText("a@icloud.com")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("mode", () => {
  it("asks the frame to go live instead of changing the account", async () => {
    const onGoLive = vi.fn();
    const fake = await open([account("a", { mode: "learning" })], {}, { onGoLive });
    fireEvent.click(within(row("a@icloud.com")).getByRole("button", { name: "Live" }));
    expect(onGoLive).toHaveBeenCalledWith(["a"]);
    expect(fake.callsOf("update_account_preferences")).toHaveLength(0);
    expect(within(row("a@icloud.com")).getByRole("button", { name: "Learning" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("switches to learning at once and puts the old mode back when the core refuses", async () => {
    const answer = deferred<Account>();
    const fake = await open([account("a", { autoUnsubscribeEnabled: false })], {
      update_account_preferences: () => answer.promise,
    });
    const learning = () => within(row("a@icloud.com")).getByRole("button", { name: "Learning" });
    fireEvent.click(learning());
    expect(fake.callsOf("update_account_preferences")).toEqual([
      { id: "a", enabled: true, autoUnsubscribeEnabled: false, mode: "learning" },
    ]);
    expect(learning().getAttribute("aria-pressed")).toBe("true");
    await act(async () => answer.reject("Account a not found"));
    expect(learning().getAttribute("aria-pressed")).toBe("false");
    expect(errors).toHaveBeenCalledWith("Failed to update account mode:", "Account a not found");
  });

  it("the all-live box goes live through the frame, and clearing it moves only enabled live accounts to learning", async () => {
    const onGoLive = vi.fn();
    const list = [
      account("a"),
      account("b", { mode: "learning" }),
      account("c", { enabled: false }),
      account("d", { mode: "live" }),
    ];
    const fake = await open(list, { update_account_preferences: (a: Record<string, unknown>) => ({ ...list.find((x) => x.id === a.id), mode: a.mode }) }, { onGoLive });
    const box = () => screen.getByRole("checkbox", { name: /Enable Live mode for all accounts/ }) as HTMLInputElement;
    expect(box().checked).toBe(false);
    expect(screen.getByText("(2 of 3 Live)")).toBeTruthy();
    fireEvent.click(box());
    expect(onGoLive).toHaveBeenCalledWith(["b"]);

    emit(fake, "account:updated", { ...list[1], mode: "live" });
    expect(box().checked).toBe(true);
    fireEvent.click(box());
    await waitFor(() => expect(fake.callsOf("update_account_preferences")).toHaveLength(3));
    expect(fake.callsOf("update_account_preferences").map((c) => c.id).sort()).toEqual(["a", "b", "d"]);
    expect(within(row("c@icloud.com")).getByRole("button", { name: "Live" }).getAttribute("aria-pressed")).toBe("true");
  });
});

describe("enabled switch", () => {
  it("shows the change at once, ignores a second press while saving and rolls back on failure", async () => {
    const answer = deferred<Account>();
    const fake = await open([account("a")], { update_account_preferences: () => answer.promise });
    const toggle = () => within(row("a@icloud.com")).getByRole("switch", { name: /account/ });
    fireEvent.click(toggle());
    expect(fake.callsOf("update_account_preferences")).toEqual([{ id: "a", enabled: false, autoUnsubscribeEnabled: null }]);
    expect(toggle().getAttribute("aria-checked")).toBe("false");
    expect((toggle() as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(toggle());
    expect(fake.callsOf("update_account_preferences")).toHaveLength(1);
    await act(async () => answer.reject("boom"));
    expect(toggle().getAttribute("aria-checked")).toBe("true");
    expect((toggle() as HTMLButtonElement).disabled).toBe(false);
    expect(errors).toHaveBeenCalledWith("Failed to update account preferences:", "boom");
  });
});

describe("a new account", () => {
  // A new account's first catch-up must only preview, as the dialog and Help say;
  // a reconnect from its row keeps the mode the account had.
  it.each([
    ["Gmail", "Connect with Google", "connect_gmail_account"],
    ["Outlook", "Connect with Microsoft", "connect_outlook_account"],
  ])("added through %s starts in learning mode, and a reconnect keeps its mode", async (tab, label, command) => {
    const reauth = account("g", { provider: tab === "Gmail" ? "gmail" : "outlook", email: "g@mail.example", status: "needs_reauth" });
    const fake = await open([reauth], { [command]: null });
    fireEvent.click(screen.getByRole("button", { name: "+ Add Account" }));
    const dialog = screen.getByRole("dialog", { name: "Add Account" });
    expect(dialog.textContent).toContain("A new account starts in Learning mode");
    fireEvent.click(within(dialog).getByRole("button", { name: tab }));
    fireEvent.click(within(dialog).getByRole("button", { name: label }));
    await waitFor(() => expect(fake.callsOf(command)).toEqual([{ mode: "learning" }]));
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    fireEvent.click(within(row("g@mail.example")).getByRole("button", { name: /Reconnect/ }));
    // The core keeps the mode of the account it already has; a sign-in that
    // turns out to be another account is a new one, and starts learning.
    await waitFor(() => expect(fake.callsOf(command)).toEqual([{ mode: "learning" }, { mode: "learning" }]));
  });
});

describe("auto-reply", () => {
  it("asks a Gmail account without send permission to reconnect and leaves auto-reply off", async () => {
    const fake = await open([account("g", { provider: "gmail", email: "g@gmail.com" })], { connect_gmail_account: null });
    fireEvent.click(within(row("g@gmail.com")).getByRole("switch", { name: "Auto-reply" }));
    const confirm = screen.getByRole("alertdialog", { name: "Reconnect Gmail to send replies" });
    fireEvent.click(within(confirm).getByRole("button", { name: "Reconnect Gmail" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    await waitFor(() => expect(fake.callsOf("connect_gmail_account")).toHaveLength(1));
    expect(fake.callsOf("update_account_preferences")).toHaveLength(0);
    expect(within(row("g@gmail.com")).getByRole("switch", { name: "Auto-reply" }).getAttribute("aria-checked")).toBe("false");
  });

  it("turns on for iCloud without asking, and an emptied category list saves the default", async () => {
    const fake = await open([account("a")], {
      update_account_preferences: (a: Record<string, unknown>) => ({ ...account("a"), ...a }),
    });
    fireEvent.click(within(row("a@icloud.com")).getByRole("switch", { name: "Auto-reply" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(fake.callsOf("update_account_preferences")).toEqual([
      { id: "a", enabled: true, autoUnsubscribeEnabled: null, autoReplyEnabled: true },
    ]);
    fireEvent.click(await within(row("a@icloud.com")).findByRole("button", { name: "Configure" }));
    const dialog = screen.getByRole("dialog", { name: "Configure auto-reply" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Cold outreach" }));
    expect(fake.callsOf("update_account_preferences").at(-1)).toEqual({
      id: "a",
      enabled: true,
      autoUnsubscribeEnabled: null,
      autoReplyCategories: ["cold_email"],
    });
  });

  it("puts the whole previous record back when the core refuses", async () => {
    await open([account("a", { autoReplyEnabled: true, autoReplyCategories: ["recruiter"] })], {
      update_account_preferences: rejectWith("nope"),
    });
    const autoSwitch = () => within(row("a@icloud.com")).getByRole("switch", { name: "Auto-reply" });
    fireEvent.click(autoSwitch());
    await waitFor(() => expect(errors).toHaveBeenCalledWith("Failed to update auto-reply preferences:", "nope"));
    expect(autoSwitch().getAttribute("aria-checked")).toBe("true");
  });
});

describe("removal", () => {
  it("asks first, and on confirm removes the account and refreshes the contacts", async () => {
    const onSaveContactsState = vi.fn();
    const contacts = { prefs: { defaultContactState: "rules" }, contacts: [] };
    const fake = await open([account("a"), account("b")], { remove_account: null, contacts_load_cached: contacts }, { onSaveContactsState });
    fireEvent.click(within(row("a@icloud.com")).getByRole("button", { name: "Remove" }));
    const dialog = screen.getByRole("alertdialog", { name: "Are you sure?" });
    expect(dialog.textContent).toContain(
      "Remove a@icloud.com from Tandrel? This will stop monitoring the account until you add it again.",
    );
    expect(dialog.querySelector(".private")?.textContent).toBe("a@icloud.com");
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(fake.callsOf("remove_account")).toHaveLength(0);

    fireEvent.click(within(row("a@icloud.com")).getByRole("button", { name: "Remove" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove account" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(fake.callsOf("remove_account")).toEqual([{ id: "a" }]);
    expect(screen.queryByText("a@icloud.com")).toBeNull();
    expect(trackProductEvent).toHaveBeenCalledWith("account_removed", { provider: "icloud" });
    await waitFor(() => expect(onSaveContactsState).toHaveBeenCalledWith(contacts));
  });

  it("keeps the dialog open when the removal fails", async () => {
    await open([account("a")], { remove_account: rejectWith("disk full") });
    fireEvent.click(within(row("a@icloud.com")).getByRole("button", { name: "Remove" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove account" }));
    await waitFor(() => expect(errors).toHaveBeenCalledWith("Failed to remove account:", "disk full"));
    expect(screen.getByRole("alertdialog", { name: "Are you sure?" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "a@icloud.com" })).toBeTruthy();
  });
});

describe("detail view", () => {
  it.each([
    [99, "Showing all activity recorded for this account.", "50 events"],
    [100, "Showing this account's activity among the last 100 emails processed.", "50 events"],
  ])("with %i items listed says how much of the account's activity it shows", async (n, line, count) => {
    const activity = Array.from({ length: n }, (_, i) => ({ id: `i${i}`, accountId: i % 2 === 0 ? "a" : "b", action: "allowed", timestamp: new Date(i) }));
    await open([account("a"), account("b")], {}, { activity });
    fireEvent.click(screen.getByRole("button", { name: "a@icloud.com" }));
    expect(screen.getByText(line)).toBeTruthy();
    expect(screen.getByRole("region", { name: "Activity" }).querySelector(".card__title")?.textContent).toBe(`Activity ${count}`);
  });

  it.each([
    ["a@icloud.com", "Escape"],
    ["a@icloud.com", "Back"],
    ["Details", "Escape"],
    ["Details", "Back"],
  ])("opened from the second row's %s it takes the focus to its heading, and left with %s it gives the focus back to that control", async (opener, leave) => {
    await open([account("b"), account("a")]);
    const control = within(row("a@icloud.com")).getByRole("button", { name: opener });
    control.focus();
    fireEvent.click(control);
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "a@icloud.com" }));
    if (leave === "Escape") fireEvent.keyDown(window, { key: "Escape" });
    else fireEvent.click(screen.getByRole("button", { name: "← Back to accounts" }));
    await waitFor(() => expect(document.activeElement).toBe(within(row("a@icloud.com")).getByRole("button", { name: opener })));
  });

  it("closed because its account was removed, it leaves the focus on the list's heading", async () => {
    const fake = await open([account("a"), account("b")]);
    fireEvent.click(within(row("a@icloud.com")).getByRole("button", { name: "Details" }));
    emit(fake, "account:removed", { id: "a" });
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Email Accounts" })));
  });

  it("counts what was done from the action log, as Analytics does, under every id of the address", async () => {
    const perAction = [
      { action: "archived", count: 40, totalSec: 320 },
      { action: "trashed", count: 5, totalSec: 50 },
      { action: "blocked", count: 2, totalSec: 10 },
      { action: "unsubscribed", count: 3, totalSec: 270 },
      { action: "allowed", count: 113, totalSec: 0 },
      { action: "error", count: 1, totalSec: 0 },
      { action: "label", count: 7, totalSec: 42 },
    ];
    const fake = await open([account("a")], { query_analytics: { totalCount: 171, totalSec: 692, bucket: "week", series: [], perAction, perAccount: [] } }, {
      aliases: { old: "a@icloud.com", other: "b@icloud.com" },
      // Counters the page raised on its own disagree with the log.
      accountMetrics: { a: { ...emptyMetrics(), allowed: 83, actionsTaken: 850, ruleMatches: 12, markAsRead: 9 } },
    });
    fireEvent.click(screen.getByRole("button", { name: "a@icloud.com" }));
    const cell = (label: string) => screen.getByText(label).closest(".metrics-grid__cell")?.querySelector("dd")?.textContent;
    await waitFor(() => expect(cell("Allowed")).toBe("113"));
    expect([cell("Actions taken"), cell("Unsubs completed"), cell("Blocked"), cell("Errors")]).toEqual(["50", "3", "2", "1"]);
    // What the log does not hold stays the page's own count.
    expect([cell("Rules matched"), cell("Marked read")]).toEqual(["12", "9"]);
    const asked = fake.callsOf("query_analytics");
    expect(asked).toHaveLength(1);
    expect([...(asked[0].accountIds as string[])].sort()).toEqual(["a", "old"]);
    expect(asked[0].actions).toBeUndefined();
  });

  // Two Subscriptions unsubscribes and one of live mail: three unsubscribes,
  // and of them only the live one a message acted on; the records' trashed
  // mail counts on its own lines.
  it("counts a subscription's unsubscribe once, and not as an action on a message beside its trashed mail", async () => {
    const perAction = [
      { action: "trashed", count: 6, totalSec: 60, emails: 6 },
      { action: "unsubscribed", count: 3, totalSec: 270, emails: 1 },
    ];
    await open([account("a")], { query_analytics: { totalCount: 7, totalSec: 330, bucket: "week", series: [], perAction, perAccount: [] } });
    fireEvent.click(screen.getByRole("button", { name: "a@icloud.com" }));
    const cell = (label: string) => screen.getByText(label).closest(".metrics-grid__cell")?.querySelector("dd")?.textContent;
    await waitFor(() => expect(cell("Unsubs completed")).toBe("3"));
    expect(cell("Actions taken")).toBe("7");
  });

  it("claims none of the log's counts while the log has not answered", async () => {
    await open([account("a")], { query_analytics: () => new Promise(() => {}) }, { accountMetrics: { a: { ...emptyMetrics(), allowed: 83 } } });
    fireEvent.click(screen.getByRole("button", { name: "a@icloud.com" }));
    const cell = (label: string) => screen.getByText(label).closest(".metrics-grid__cell")?.querySelector("dd")?.textContent;
    expect(cell("Allowed")).toBe("—");
  });

  it("claims no activity and no counters before the page's journals are read", async () => {
    await open([account("a")], {}, { activityRead: false });
    fireEvent.click(screen.getByRole("button", { name: "a@icloud.com" }));
    const shown = screen.getByRole("heading", { name: "a@icloud.com" }).closest(".account-detail__columns")?.textContent ?? "";
    for (const claim of ["No activity has been recorded", "0 events", "Showing all activity", "Rules matched"]) expect(shown).not.toContain(claim);
  });

  it("opens from the address, goes back on Escape and closes when its account is removed", async () => {
    const fake = await open([account("a", { mode: "learning" })]);
    fireEvent.click(screen.getByRole("button", { name: "a@icloud.com" }));
    expect(screen.getByText("Showing all activity recorded for this account.")).toBeTruthy();
    expect(screen.getByText(/^Learning mode: I show what I'd do/)).toBeTruthy();
    expect(screen.getByText("No activity has been recorded for this account yet.")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByRole("heading", { name: "Email Accounts" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Details" }));
    emit(fake, "account:removed", { id: "a" });
    expect(screen.getByRole("heading", { name: "Email Accounts" })).toBeTruthy();
  });
});
