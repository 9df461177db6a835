import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { App, beginSidebarActivity } from "./App";
import { clearProviderError, setProviderError } from "../triage/modelClient/providerErrors";
import { ErrorBoundary } from "./ErrorBoundary";
import { setTransportForTests } from "../shared/channel";
import { installFakeChannel, rejectWith, type FakeChannel } from "../testing/fakeChannel";
import { clearDiagnosticsForTests, listDiagnostics } from "../diagnostics/store";
import { KEY_STORE_DEFAULT_MESSAGE } from "../accounts/keyStoreBanner/KeyStoreBanner";
import { emptyContactsState, type Account } from "../shared/types";
import { resetStoredFileProblemsForTests } from "../shared/storedFiles/problems";

// Screens load when first shown; on a loaded machine the first load of a
// screen's module takes longer than the default second.
configure({ asyncUtilTimeout: 10_000 });

const account = (id: string, fields: Partial<Account> = {}): Account => ({
  id,
  provider: "icloud",
  email: `${id}@example.com`,
  status: "connected",
  enabled: true,
  ...fields,
});

let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  localStorage.setItem("tandrel:onboardingComplete", "true");
  clearDiagnosticsForTests();
  resetStoredFileProblemsForTests();
  errors = vi.spyOn(console, "error");
});

afterEach(() => {
  cleanup();
  clearProviderError();
  vi.useRealTimers();
  vi.restoreAllMocks();
  localStorage.clear();
  setTransportForTests(null);
});

async function startFrame(answers: Record<string, unknown> = {}): Promise<FakeChannel> {
  const fake = installFakeChannel({ get_accounts: [], ...answers });
  render(<App />);
  // The frame is ready after a few answers from the core; under faked
  // intervals waitFor looks again only on DOM changes, so let them land.
  for (let i = 0; i < 100 && !fake.log.includes("invoke:frontend_ready"); i++) await act(async () => {});
  await waitFor(() => expect(fake.log).toContain("invoke:frontend_ready"));
  await waitFor(() => expect(fake.listening("app:resumed")).toBe(true));
  return fake;
}

const emit = (fake: FakeChannel, event: string, payload: unknown) => act(() => fake.emit(event, payload));
const tabButton = (name: string | RegExp) => within(screen.getByRole("navigation", { name: "Main" })).getByRole("button", { name });
const activeTab = () => screen.getByRole("navigation", { name: "Main" }).querySelector('[aria-current="page"]')?.textContent;

describe("start-up", () => {
  it("listens for new mail before telling the core it is ready, and reads the shared state", async () => {
    const fake = await startFrame();
    expect(fake.log.indexOf("listen:mail:new")).toBeGreaterThanOrEqual(0);
    expect(fake.log.indexOf("listen:mail:new")).toBeLessThan(fake.log.indexOf("invoke:frontend_ready"));
    for (const name of ["get_accounts", "list_account_aliases", "get_available_update", "contacts_load_cached", "list_briefing_schedules"]) {
      expect(fake.log).toContain(`invoke:${name}`);
    }
    await waitFor(() => expect(fake.log).toContain("invoke:take_pending_feedback_request"));
    expect(fake.log.indexOf("listen:feedback:open")).toBeLessThan(fake.log.indexOf("invoke:take_pending_feedback_request"));
    expect(listDiagnostics().some((d) => d.title === "App launched")).toBe(true);
  });

  it("tells the core it is ready only once the accounts and the model key are in, asking again for a failed list", async () => {
    const pending: Record<string, Array<(value: unknown) => void>> = { get_accounts: [], get_model_api_key: [] };
    const later = (name: string) => () => new Promise((resolve) => pending[name].push(resolve));
    let refusals = 1;
    // The Accounts screen reads the list too; once released, every read is answered.
    let released = false;
    const fake = installFakeChannel({
      get_accounts: () =>
        refusals-- > 0
          ? Promise.reject("The account list could not be read (Input/output error).")
          : released
            ? Promise.resolve([])
            : later("get_accounts")(),
      get_model_api_key: later("get_model_api_key"),
    });
    errors.mockImplementation(() => {});
    render(<App />);
    await waitFor(() => expect(fake.listening("mail:new")).toBe(true));
    await waitFor(() => expect(pending.get_model_api_key).toHaveLength(1));
    await act(async () => pending.get_model_api_key[0]("sk-ant-from-keyring"));
    // The refused read is asked again.
    await waitFor(() => expect(fake.callsOf("get_accounts").length).toBeGreaterThanOrEqual(2), { timeout: 8000 });
    expect(fake.log).not.toContain("invoke:frontend_ready");
    released = true;
    await act(async () => pending.get_accounts.splice(0).forEach((resolve) => resolve([])));
    await waitFor(() => expect(fake.log).toContain("invoke:frontend_ready"), { timeout: 8000 });
  });

  it("renders without console errors when the core lacks every command but get_accounts", async () => {
    await startFrame();
    expect(await screen.findByRole("heading", { name: "Email Accounts" })).toBeTruthy();
    expect(errors).not.toHaveBeenCalled();
  });

  it("still renders when the page has no bridge to the core", async () => {
    errors.mockImplementation(() => {});
    setTransportForTests(null);
    render(<App />);
    await waitFor(() => expect(errors).toHaveBeenCalled());
    expect(screen.queryByText("Tandrel failed to load")).toBeNull();
    expect(await screen.findByRole("heading", { name: "Email Accounts" })).toBeTruthy();
  });

  it("opens the Briefings screen first when a schedule exists", async () => {
    await startFrame({ list_briefing_schedules: [{ id: "s1" }] });
    await waitFor(() => expect(activeTab()).toMatch(/^Briefings/));
  });

  it("shows the onboarding wizard until it is completed, then the go-live prompt", async () => {
    localStorage.removeItem("tandrel:onboardingComplete");
    localStorage.setItem("tandrel:modelConfigValidated", "true");
    localStorage.setItem("tandrel:privacy:productAnalytics", "disabled");
    const fake = await startFrame({
      get_accounts: [account("a", { mode: "learning" })],
      update_account_preferences: (args: Record<string, unknown>) => ({ ...account("a"), mode: args.mode }),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Skip this, I know what I'm doing →" }));
    await waitFor(() => expect(localStorage.getItem("tandrel:onboardingComplete")).toBe("true"));
    expect(fake.callsOf("update_account_preferences")).toEqual([
      { id: "a", enabled: true, autoUnsubscribeEnabled: null, mode: "learning" },
    ]);
    expect(screen.queryByRole("dialog", { name: "Set up Tandrel" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Tandrel is working for you" })).toBeTruthy();
    // The prompt came in on an update of its own; let its effects run before the key.
    await act(async () => {});
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Tandrel is working for you" })).toBeNull();
  });

  it("a pending feedback request hides the wizard and opens Help", async () => {
    localStorage.removeItem("tandrel:onboardingComplete");
    await startFrame({ take_pending_feedback_request: true });
    await waitFor(() => expect(activeTab()).toMatch(/Help/));
    expect(screen.queryByRole("dialog", { name: "Set up Tandrel" })).toBeNull();
  });

  it("feedback:open shows Help with the form over the wizard's place, and closing the form brings the wizard back", async () => {
    localStorage.removeItem("tandrel:onboardingComplete");
    let pending = false;
    const fake = await startFrame({ take_pending_feedback_request: () => pending });
    await waitFor(() => expect(fake.callsOf("take_pending_feedback_request")).toHaveLength(1));
    const wizard = screen.getByRole("dialog", { name: "Set up Tandrel" });
    pending = true;
    emit(fake, "feedback:open", null);
    expect(await screen.findByRole("dialog", { name: "Send Feedback" })).toBeTruthy();
    expect(activeTab()).toMatch(/Help/);
    expect(screen.queryByRole("dialog", { name: "Set up Tandrel" })).toBeNull();
    // The wizard's usage question, hidden with it, leaves Escape to the form.
    fireEvent.keyDown(document.body, { key: "Escape" });
    // The same wizard, with whatever progress it had.
    expect(await screen.findByRole("dialog", { name: "Set up Tandrel" })).toBe(wizard);
    expect(screen.queryByRole("dialog", { name: "Send Feedback" })).toBeNull();
    expect(screen.queryByRole("navigation", { name: "Main" })).toBeNull();
  });

  it("a feedback:open already handed over opens nothing", async () => {
    const fake = await startFrame({ take_pending_feedback_request: false });
    emit(fake, "feedback:open", null);
    await waitFor(() => expect(fake.callsOf("take_pending_feedback_request")).toHaveLength(2));
    expect(activeTab()).not.toMatch(/Help/);
    expect(screen.queryByRole("dialog", { name: "Send Feedback" })).toBeNull();
  });

  it("closing a form opened without a hidden wizard leaves the wizard closed", async () => {
    const fake = await startFrame({ take_pending_feedback_request: () => true });
    await waitFor(() => expect(fake.callsOf("take_pending_feedback_request").length).toBeGreaterThan(0));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "Send Feedback" })).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog", { name: "Send Feedback" })).toBeNull();
    expect(screen.queryByRole("dialog", { name: "Set up Tandrel" })).toBeNull();
  });
});

describe("tabs", () => {
  it("switch on click and keep kept screens mounted", async () => {
    await startFrame();
    fireEvent.click(tabButton(/^Subscriptions/));
    // Screens load when first shown.
    expect(await screen.findByRole("heading", { name: "Subscriptions" })).toBeTruthy();
    fireEvent.click(tabButton(/^Rules/));
    expect(await screen.findByRole("heading", { name: "Rules" })).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "Subscriptions" })).toBeNull();
    expect(document.querySelector('[aria-label="Subscriptions"]')).not.toBeNull();
  });

  it("mount a kept screen when it is first shown, and keep it; the Dropzone, which hears drops on any tab, from the start", async () => {
    await startFrame();
    const section = (label: string) => document.querySelector(`section[aria-label="${label}"]`);
    await waitFor(() => expect(section("Dropzone")).not.toBeNull());
    expect(section("Dropzone")!.closest(".app-screen")!.hasAttribute("hidden")).toBe(true);
    for (const label of ["Subscriptions", "Inbox Cleaner", "Analytics", "Help"]) expect(section(label)).toBeNull();
    fireEvent.click(tabButton(/^Inbox Cleaner/));
    await waitFor(() => expect(section("Inbox Cleaner")).not.toBeNull());
    fireEvent.click(tabButton(/^Accounts/));
    await waitFor(() => expect(section("Accounts")).not.toBeNull());
    expect(section("Inbox Cleaner")!.closest(".app-screen")!.hasAttribute("hidden")).toBe(true);
    expect(section("Subscriptions")).toBeNull();
  });

  it("leave the screen and the sidebar beneath the open wizard unmounted until the wizard closes", async () => {
    localStorage.removeItem("tandrel:onboardingComplete");
    localStorage.setItem("tandrel:modelConfigValidated", "true");
    localStorage.setItem("tandrel:privacy:productAnalytics", "disabled");
    await startFrame({ get_accounts: [account("a")], update_account_preferences: () => account("a", { mode: "learning" }) });
    const skip = await screen.findByRole("button", { name: "Skip this, I know what I'm doing →" });
    expect(document.querySelector('section[aria-label="Accounts"]')).toBeNull();
    expect(screen.queryByRole("navigation", { name: "Main" })).toBeNull();
    fireEvent.click(skip);
    await waitFor(() => expect(document.querySelector('section[aria-label="Accounts"]')).not.toBeNull());
    expect(tabButton(/^Accounts/).getAttribute("aria-current")).toBe("page");
  });

  it("cycle with Ctrl+] and Ctrl+[ but not with Alt held", async () => {
    await startFrame();
    fireEvent.keyDown(window, { key: "]", ctrlKey: true });
    expect(activeTab()).toMatch(/^AI Model/);
    fireEvent.keyDown(window, { key: "]", ctrlKey: true, altKey: true });
    expect(activeTab()).toMatch(/^AI Model/);
    fireEvent.keyDown(window, { key: "[", metaKey: true });
    fireEvent.keyDown(window, { key: "[", ctrlKey: true });
    expect(activeTab()).toMatch(/^Briefings/);
  });

  it("show the catalog rules and the account counts as badges", async () => {
    await startFrame({ get_accounts: [account("a"), account("b", { enabled: false })] });
    await waitFor(() => expect(tabButton(/^Accounts/).textContent).toBe("Accounts1 of 2"));
    expect(tabButton(/^Rules/).textContent).toBe("Rules2 of 20");
    expect(tabButton(/^AI Model/).textContent).toBe("AI Modelclaude-haiku-4-5-20251001");
    expect(within(tabButton(/^Briefings/)).getByRole("img", { name: "New feature" }).textContent).toBe("NEW!");
  });

  it("unlock Diagnostics after six quick Shift-clicks on the status pill", async () => {
    await startFrame();
    const pill = screen.getByRole("button", { name: "Watching" });
    for (let i = 0; i < 5; i++) fireEvent.click(pill, { shiftKey: true });
    fireEvent.click(pill);
    expect(screen.queryByRole("button", { name: "Diagnostics" })).toBeNull();
    for (let i = 0; i < 6; i++) fireEvent.click(pill, { shiftKey: true });
    expect(activeTab()).toBe("Diagnostics");
    expect(localStorage.getItem("tandrel:diagnosticsEnabled")).toBe("true");
  });

  it.each([
    ["ollama", "unreachable", "Not classifying: model unreachable"],
    ["anthropic", "invalid_key", "Not classifying: key rejected"],
    ["openai", "insufficient_quota", "Not classifying: out of credits"],
    ["ollama", "budget_exhausted", "Not classifying: budget used up"],
    ["ollama", "classification_paused", "Classification paused"],
  ] as const)("while %s answers %s the sidebar says what is not happening", async (provider, kind, text) => {
    clearProviderError();
    localStorage.setItem("tandrel:modelConfig", JSON.stringify({ provider, model: "m" }));
    await startFrame();
    const sidebar = within(screen.getByRole("navigation", { name: "Main" }));
    expect(sidebar.getByRole("button", { name: "Watching" })).toBeTruthy();
    expect(!!sidebar.queryByRole("button", { name: "Fully Private" })).toBe(provider === "ollama");

    act(() => setProviderError(provider, kind, "detail"));
    expect(sidebar.getByRole("button", { name: text }).querySelector(".status-pill__dot--stalled")).toBeTruthy();
    expect(sidebar.queryByRole("button", { name: "Watching" })).toBeNull();
    expect(sidebar.queryByRole("button", { name: "Fully Private" })).toBeNull();

    // Work still running is named as it runs; the problem comes back after.
    let end = () => {};
    act(() => {
      end = beginSidebarActivity("checking_mail");
    });
    expect(sidebar.getByRole("button", { name: "Checking for mail" })).toBeTruthy();
    act(() => end());
    expect(sidebar.getByRole("button", { name: text })).toBeTruthy();

    act(() => clearProviderError());
    expect(sidebar.getByRole("button", { name: "Watching" })).toBeTruthy();
    expect(!!sidebar.queryByRole("button", { name: "Fully Private" })).toBe(provider === "ollama");
  });

  // Dismiss hides the notice, not the problem: the sidebar still says it,
  // and the focus goes to the screen on show rather than the page's body.
  it("after Dismiss of the model banner the sidebar still says the model is down, and the focus is on the screen", async () => {
    clearProviderError();
    localStorage.setItem("tandrel:modelConfig", JSON.stringify({ provider: "ollama", model: "m" }));
    await startFrame();
    const sidebar = within(screen.getByRole("navigation", { name: "Main" }));
    act(() => setProviderError("ollama", "unreachable", "detail"));
    const dismiss = within(screen.getByRole("alert")).getByRole("button", { name: "Dismiss" });
    dismiss.focus();
    fireEvent.click(dismiss);
    expect(screen.queryByText(/can't reach Ollama/)).toBeNull();
    expect(sidebar.getByRole("button", { name: "Not classifying: model unreachable" })).toBeTruthy();
    expect(sidebar.queryByRole("button", { name: "Watching" })).toBeNull();
    expect(sidebar.queryByRole("button", { name: "Fully Private" })).toBeNull();
    await waitFor(() => expect(document.activeElement).not.toBe(document.body));
    expect(document.querySelector("main")?.contains(document.activeElement)).toBe(true);
    // A model that answers again ends the problem.
    act(() => clearProviderError());
    expect(sidebar.getByRole("button", { name: "Watching" })).toBeTruthy();
  });

  it("briefings:navigate opens the Briefings screen", async () => {
    const fake = await startFrame();
    emit(fake, "briefings:navigate", { scheduleId: null });
    expect(activeTab()).toMatch(/^Briefings/);
  });
});

describe("banners", () => {
  it("learning banner counts enabled learning accounts and confirms going live", async () => {
    const fake = await startFrame({
      get_accounts: [account("a", { mode: "learning" }), account("b"), account("c", { mode: "learning", enabled: false })],
      update_account_preferences: ({ id }: Record<string, unknown>) => account(String(id), { mode: "live" }),
    });
    await screen.findByRole("button", { name: "1 of 2 accounts in Learning Mode" });
    fireEvent.click(screen.getByRole("button", { name: "Switch all to Live" }));
    const dialog = screen.getByRole("alertdialog", { name: "Enable Live Mode" });
    // Confirmable once it says what the replay will do.
    expect(within(dialog).getByRole("button", { name: "Enable Live Mode" }).hasAttribute("disabled")).toBe(true);
    await waitFor(() => expect(dialog.textContent).toContain("About to enable Live Mode for a@example.com."));
    fireEvent.click(within(dialog).getByRole("button", { name: "Enable Live Mode" }));
    expect(fake.callsOf("update_account_preferences")).toEqual([
      { id: "a", enabled: true, autoUnsubscribeEnabled: null, mode: "live" },
    ]);
    await waitFor(() => expect(screen.queryByText(/in Learning Mode/)).toBeNull());
  });

  it("the learning banner does not claim that nothing changes over the Inbox Cleaner, which moves mail when asked", async () => {
    await startFrame({ get_accounts: [account("a", { mode: "learning" })] });
    const sentence = "Tandrel is only showing what it would do; nothing is being changed yet.";
    await screen.findByText(sentence);
    fireEvent.click(tabButton(/^Inbox Cleaner/));
    await waitFor(() => expect(screen.queryByText(sentence)).toBeNull());
    expect(screen.getByRole("button", { name: "1 of 1 account in Learning Mode" })).toBeTruthy();
    fireEvent.click(tabButton(/^Rules/));
    expect(screen.getByText(sentence)).toBeTruthy();
  });

  // Subscriptions trashes what it unsubscribes and Activity carries a rule out
  // on a message, in learning mode as well.
  it.each([/^Subscriptions/, /^Activity/])("the learning banner makes no claim that nothing changes over %s", async (tabName) => {
    await startFrame({ get_accounts: [account("a", { mode: "learning" })] });
    const sentence = "Tandrel is only showing what it would do; nothing is being changed yet.";
    await screen.findByText(sentence);
    fireEvent.click(tabButton(tabName));
    await waitFor(() => expect(screen.queryByText(sentence)).toBeNull());
    expect(screen.getByRole("button", { name: "1 of 1 account in Learning Mode" })).toBeTruthy();
  });

  // The rerun's confirmation says Tandrel stops acting on new mail: it does
  // so at once, not when the wizard ends, and the rerun can be left.
  it("a confirmed rerun of the setup puts every account in learning mode at once, and Cancel leaves it", async () => {
    const fake = await startFrame({
      get_accounts: [account("a"), account("b", { enabled: false })],
      update_account_preferences: ({ id }: Record<string, unknown>) => account(String(id), { mode: "learning", enabled: id === "a" }),
    });
    fireEvent.click(tabButton(/^Help/));
    fireEvent.click(await screen.findByRole("button", { name: "Rerun Setup Wizard" }));
    fireEvent.click(within(screen.getByRole("alertdialog", { name: "Rerun setup wizard?" })).getByRole("button", { name: "Rerun wizard" }));
    expect(fake.callsOf("update_account_preferences")).toEqual([
      { id: "a", enabled: true, autoUnsubscribeEnabled: null, mode: "learning" },
      { id: "b", enabled: false, autoUnsubscribeEnabled: null, mode: "learning" },
    ]);
    const wizard = await screen.findByRole("dialog", { name: "Set up Tandrel" });
    fireEvent.click(within(wizard).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Set up Tandrel" })).toBeNull());
    expect(await screen.findByRole("button", { name: "1 of 1 account in Learning Mode" })).toBeTruthy();
  });

  it.each(["Escape", "Cancel"])("a rerun left with %s gives the focus back to Rerun Setup Wizard", async (leave) => {
    await startFrame({
      get_accounts: [account("a")],
      update_account_preferences: ({ id }: Record<string, unknown>) => account(String(id), { mode: "learning" }),
    });
    fireEvent.click(tabButton(/^Help/));
    const rerun = await screen.findByRole("button", { name: "Rerun Setup Wizard" });
    rerun.focus();
    fireEvent.click(rerun);
    const confirm = within(screen.getByRole("alertdialog", { name: "Rerun setup wizard?" })).getByRole("button", { name: "Rerun wizard" });
    confirm.focus();
    fireEvent.click(confirm);
    const wizard = await screen.findByRole("dialog", { name: "Set up Tandrel" });
    // The question about usage data comes first and must be answered.
    fireEvent.click(within(wizard).getByRole("button", { name: "No thanks" }));
    await waitFor(() => expect(wizard.contains(document.activeElement)).toBe(true));
    if (leave === "Escape") fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    else fireEvent.click(within(wizard).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Set up Tandrel" })).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "Rerun Setup Wizard" })));
  });

  // A core that could not store the learning mode, and then announces its
  // own copy of the account (as a contacts sync does), must not make the
  // open rerun act on mail.
  it("a rerun stops acting on new mail even when the core could not store the learning mode", async () => {
    localStorage.setItem("tandrel:blockedDomains", JSON.stringify([{ id: "b1", domain: "spam.example" }]));
    const fake = await startFrame({
      get_accounts: [account("a")],
      update_account_preferences: rejectWith("The account file could not be written"),
      apply_mail_action: null,
    });
    fireEvent.click(tabButton(/^Help/));
    fireEvent.click(await screen.findByRole("button", { name: "Rerun Setup Wizard" }));
    fireEvent.click(within(screen.getByRole("alertdialog", { name: "Rerun setup wizard?" })).getByRole("button", { name: "Rerun wizard" }));
    await screen.findByRole("dialog", { name: "Set up Tandrel" });
    await waitFor(() => expect(errors).toHaveBeenCalledWith("Failed to set learning mode:", "The account file could not be written"));
    emit(fake, "account:updated", account("a"));
    emit(fake, "mail:new", { accountId: "a", seq: 1, uid: 5, uidValidity: 1, from: "Deals <x@spam.example>", subject: "Deal", to: "a@example.com", body: "Buy" });
    await act(() => new Promise((r) => setTimeout(r, 100)));
    expect(fake.callsOf("apply_mail_action")).toEqual([]);
  });

  it("a refused go-live puts the old mode back", async () => {
    await startFrame({
      get_accounts: [account("a", { mode: "learning" })],
      update_account_preferences: rejectWith("Account not found: a"),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Switch all to Live" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Enable Live Mode" }).hasAttribute("disabled")).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Enable Live Mode" }));
    await waitFor(() => expect(errors).toHaveBeenCalledWith("Failed to update account mode:", "Account not found: a"));
    expect(screen.getByRole("button", { name: "1 of 1 account in Learning Mode" })).toBeTruthy();
  });

  it("the key-store banner shows the default text for an empty notice and records it", async () => {
    const fake = await startFrame();
    emit(fake, "keychain:unavailable", { message: "" });
    expect(screen.getByRole("alert").textContent).toContain(KEY_STORE_DEFAULT_MESSAGE);
    expect(listDiagnostics().filter((d) => d.title === "Keychain unavailable")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("the key-store banner shows a failure that happened before the page listened", async () => {
    await startFrame({ get_keychain_status: "The keyring refused access." });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("The keyring refused access."));
  });

  it("the update bar offers the download when the program cannot install itself", async () => {
    await startFrame({ get_available_update: { version: "1.2.3", can_install: false } });
    await screen.findByRole("button", { name: "Download update" });
    expect(screen.getByRole("status").textContent).toContain("Tandrel v1.2.3 is available");
  });

  it("demo mode blurs private text through the frame's class and is stored", async () => {
    await startFrame();
    fireEvent.click(screen.getByRole("checkbox", { name: "Demo mode" }));
    expect(document.querySelector(".app-frame")!.classList.contains("demo-mode")).toBe(true);
    expect(JSON.parse(localStorage.getItem("tandrel:settings")!).demoMode).toBe(true);
  });
});

describe("events", () => {
  const problem = (id: number, store: string, file: string, outcome: string, message: string, copy: string | null = null) => ({
    id, store, file, outcome, problem: "Permission denied", copy, message, at: 1,
  });

  it("a store file that cannot be read is told on its screen, whose data is left out until it reads again", async () => {
    const fake = await startFrame({ contacts_load_cached: rejectWith("The contact list could not be read") });
    fireEvent.click(tabButton(/^Contacts/));
    const contactsScreen = () => screen.queryByRole("region", { name: "Contacts" });
    await waitFor(() => expect(contactsScreen()).not.toBeNull());
    const failed = problem(7, "contacts", "contacts.json", "read_failed", "The contact list in contacts.json could not be read.");
    // The core sends its standing reports again to every page that starts to listen.
    await emit(fake, "storage:problem", failed);
    await emit(fake, "storage:problem", failed);
    expect(screen.getByRole("alert").textContent).toContain("contacts.json could not be read");
    expect(contactsScreen()).toBeNull();
    const records = () => listDiagnostics().filter((d) => d.title === "Stored file could not be read: contacts.json");
    expect(records()).toHaveLength(1);
    expect(records()[0].status).toBe("error");
    fake.answers.set("contacts_load_cached", { ...emptyContactsState(), contacts: [{ id: "c@x.example", name: "C", emails: ["c@x.example"] }] });
    await emit(fake, "storage:problem", problem(8, "contacts", "contacts.json", "readable", "readable again"));
    expect(screen.queryByRole("alert")).toBeNull();
    // Read again: the list the screen held was not the file's.
    await waitFor(() => expect(fake.callsOf("contacts_load_cached")).toHaveLength(2));
    await waitFor(() => expect(contactsScreen()).not.toBeNull());
  });

  it("an action log that cannot be read leaves the Analytics figures out until it reads again", async () => {
    const fake = await startFrame();
    fireEvent.click(tabButton(/^Analytics/));
    const analyticsScreen = () => screen.queryByRole("region", { name: "Analytics" });
    await waitFor(() => expect(analyticsScreen()).not.toBeNull());
    await emit(fake, "storage:problem", problem(9, "analytics", "analytics.jsonl", "read_failed", "The action log in analytics.jsonl could not be read."));
    expect(screen.getByRole("alert").textContent).toContain("analytics.jsonl could not be read");
    expect(analyticsScreen()).toBeNull();
    await emit(fake, "storage:problem", problem(10, "analytics", "analytics.jsonl", "readable", "readable again"));
    await waitFor(() => expect(analyticsScreen()).not.toBeNull());
  });

  const notices = () => [...document.querySelectorAll<HTMLElement>(".stored-file-notice")];

  it("a set-aside or unread file is told where its data is shown, or in the frame, until dismissed", async () => {
    const fake = await startFrame();
    for (const [p, tab] of [
      [problem(1, "accounts", "accounts.json", "set_aside", "The account list was moved to accounts.json.bad-1.", "accounts.json.bad-1"), /^Accounts/],
      [problem(2, "settings", "settings.json", "set_aside", "The program's settings were moved to settings.json.bad-2.", "settings.json.bad-2"), /^Rules/],
      [problem(3, "schedules", "schedules.json", "record_set_aside", "A damaged schedule was left out.", "schedules.json.bad-3"), /^Briefings/],
      // Unread but shown by no screen: nothing is left out, so it may be dismissed.
      [problem(4, "settings", "settings.json", "read_failed", "The program's settings in settings.json could not be read."), /^Contacts/],
    ] as const) {
      await emit(fake, "storage:problem", p);
      fireEvent.click(tabButton(tab));
      await waitFor(() => expect(notices()).toHaveLength(1));
      expect(notices()[0].textContent).toContain(p.message);
      fireEvent.click(within(notices()[0]).getByRole("button", { name: "Dismiss" }));
      expect(notices()).toHaveLength(0);
      const status = p.outcome === "read_failed" ? "error" : "warning";
      expect(listDiagnostics().some((d) => d.detail === p.message && d.status === status)).toBe(true);
    }
  });

  it("a report of an unknown shape is not shown and breaks nothing", async () => {
    const fake = await startFrame();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const bad of [null, "text", { id: "1", store: "contacts" }, { ...problem(4, "contacts", "c", "exploded", "m") }, { ...problem(5, "accounts", "a", "set_aside", "m"), copy: 3 }]) {
      await emit(fake, "storage:problem", bad);
    }
    expect(screen.queryByRole("alert")).toBeNull();
    expect(warn).toHaveBeenCalled();
    expect(errors).not.toHaveBeenCalled();
  });

  it("a repeated account status records nothing new but still updates the list", async () => {
    const fake = await startFrame({ get_accounts: [account("a", { provider: "gmail" })] });
    await waitFor(() => expect(tabButton(/^Accounts/).textContent).toBe("Accounts1 of 1"));
    const connection = () => listDiagnostics().filter((d) => d.kind === "connectivity");
    emit(fake, "account:status", { id: "a", status: "connected", message: null });
    expect(connection()).toHaveLength(0);
    emit(fake, "account:status", { id: "a", status: "needs_reauth", message: "Re-authorization required" });
    expect(connection().map((d) => [d.title, d.accountEmail])).toEqual([["Connection needs_reauth", "a@example.com"]]);
    expect(tabButton(/^Accounts/).querySelector('[aria-label="An account needs to be reconnected"]')).not.toBeNull();
  });

  it("a contacts sync record names its account", async () => {
    const fake = await startFrame({ get_accounts: [account("a", { provider: "gmail" })] });
    await waitFor(() => expect(tabButton(/^Accounts/).textContent).toBe("Accounts1 of 1"));
    const synced = () => listDiagnostics().filter((d) => d.kind === "contacts_sync").map((d) => [d.title, d.accountId, d.accountEmail]);
    emit(fake, "contacts:sync_account_completed", { accountEmail: "A@example.com", error: null, fetched: 2, index: 0, provider: "gmail", total: 2 });
    emit(fake, "contacts:sync_account_completed", { accountEmail: "gone@example.com", error: "account_not_found", fetched: 0, index: 1, provider: "", total: 2 });
    expect(synced()).toEqual([
      ["Contacts sync failed (?)", undefined, "gone@example.com"],
      ["Contacts synced (gmail)", "a", "a@example.com"],
    ]);
  });

  it("a mail action's start records nothing, its end does", async () => {
    const fake = await startFrame();
    emit(fake, "mail:action", { accountId: "a", action: "archive", stage: "start", markAsRead: false, provider: "icloud" });
    expect(listDiagnostics().filter((d) => d.kind === "mail_action")).toHaveLength(0);
    emit(fake, "mail:action", { accountId: "a", action: "archive", stage: "done", markAsRead: false, provider: "icloud" });
    expect(listDiagnostics().filter((d) => d.kind === "mail_action")).toHaveLength(1);
  });

  it("the network coming back restarts the watchers once", async () => {
    const fake = await startFrame();
    act(() => void window.dispatchEvent(new Event("online")));
    expect(fake.callsOf("restart_active_watchers")).toHaveLength(0);
    act(() => {
      window.dispatchEvent(new Event("offline"));
      window.dispatchEvent(new Event("online"));
      window.dispatchEvent(new Event("online"));
    });
    expect(fake.callsOf("restart_active_watchers")).toHaveLength(1);
  });
});

describe("unread sweep", () => {
  it("runs every minute while on with an enabled account, skipping within 5 s, and at once on resume", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    localStorage.setItem("tandrel:settings", JSON.stringify({ markAsReadNoMatterWhat: true }));
    const fake = await startFrame({ get_accounts: [account("a", { enabled: false })], mark_unread_inboxes_as_read: 0 });
    const sweeps = () => fake.callsOf("mark_unread_inboxes_as_read").length;
    expect(sweeps()).toBe(0);

    emit(fake, "account:added", account("b"));
    expect(sweeps()).toBe(1);
    act(() => void vi.advanceTimersByTime(2_000));
    emit(fake, "account:added", account("c"));
    expect(sweeps()).toBe(1);

    // The account change rebuilt the timer, so it fires a minute after that.
    act(() => void vi.advanceTimersByTime(59_000));
    expect(sweeps()).toBe(1);
    act(() => void vi.advanceTimersByTime(1_000));
    expect(sweeps()).toBe(2);
    act(() => void vi.advanceTimersByTime(2_000));
    emit(fake, "app:resumed", { skewMs: 600_000, source: "wallclock_skew" });
    expect(sweeps()).toBe(3);
    act(() => void vi.advanceTimersByTime(58_000));
    expect(sweeps()).toBe(4);
  });

  it("does not run while the setting is off", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const fake = await startFrame({ get_accounts: [account("a")], mark_unread_inboxes_as_read: 0 });
    act(() => void vi.advanceTimersByTime(120_000));
    emit(fake, "app:resumed", { skewMs: null, source: "run_event_resumed" });
    expect(fake.callsOf("mark_unread_inboxes_as_read")).toHaveLength(0);
  });
});

describe("error boundary", () => {
  it("replaces the page with the failure notice", () => {
    errors.mockImplementation(() => {});
    const Boom = () => {
      throw new Error("bad state");
    };
    render(
      <ErrorBoundary>
        <Boom />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("heading", { name: "Tandrel failed to load" })).toBeTruthy();
    expect(screen.getByText("The app hit an unexpected error during startup.")).toBeTruthy();
    expect(screen.getByText("bad state").tagName).toBe("PRE");
  });
});
