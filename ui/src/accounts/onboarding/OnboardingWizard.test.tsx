import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { OnboardingWizard, type OnboardingWizardProps } from "./OnboardingWizard";
import { installFakeChannel, type FakeChannel } from "../../testing/fakeChannel";
import { setTransportForTests } from "../../shared/channel";
import { ruleCatalog } from "../../triage/rules/rules";
import { defaultInterfaceSettings, defaultModelSettings } from "../../triage/settings/settings";
import type { Account } from "../../shared/types";
import type { InboxMessage } from "../../unsubscribe/inboxScan/scannedMessage";
import type { DecisionInput } from "../../triage/decision/decideMessage";

// The scan's decisions come from the subject: "match:<category>" would be
// archived by a rule, anything else stays with the category after "cat:".
vi.mock("../../triage/decision/decideMessage", () => ({
  decideMessage: async (input: DecisionInput) => {
    const [kind, category] = input.subject.split(":");
    const matched = kind === "match";
    return {
      route: "evaluated",
      classification: { category, confidence: 90, reasoning: "because", status: "ok" },
      resolution: matched
        ? {
            activeRule: { id: "newsletter", category, label: "Newsletter", threshold: 70, action: "archive", enabled: true },
            matchedRuleId: "newsletter",
            activityAction: "archived",
            ruleAction: "archive",
          }
        : null,
      shouldUnsubscribe: false,
      plannedActions: [],
      trace: { from: input.from, subject: input.subject, finalAction: matched ? "archive" : "allowed", steps: [] },
    };
  },
}));

const account = (id: string, fields: Partial<Account> = {}): Account => ({
  id,
  provider: "gmail",
  email: `${id}@work.example`,
  status: "connected",
  enabled: true,
  ...fields,
});

let seq = 0;
const message = (from: string, subject: string): InboxMessage => ({
  accountId: "a",
  seq: ++seq,
  messageId: `<m${seq}@x>`,
  from,
  to: "a@work.example",
  subject,
  body: "body",
});

const matchedNews = () => [message("News <news@paper.example>", "match:newsletter"), message("news@paper.example", "match:newsletter")];
const recruiters = () => [1, 2, 3].map((i) => message(`r${i}@hire${i}.example`, "cat:recruiter"));

let fake: FakeChannel;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  localStorage.setItem("tandrel:privacy:productAnalytics", "disabled");
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  localStorage.clear();
  vi.restoreAllMocks();
  setTransportForTests(null);
});

function setup(props: Partial<OnboardingWizardProps> = {}, answers: Record<string, unknown> = {}) {
  fake = installFakeChannel({
    update_account_preferences: (args: Record<string, unknown>) => ({ ...account(String(args.id)), ...args }),
    fetch_inbox_messages: [],
    ...answers,
  });
  const spies = {
    onComplete: vi.fn(),
    onSkip: vi.fn(),
    onSaveModelSettings: vi.fn(async () => {}),
    onSaveRules: vi.fn(),
    onSaveAppliedPackIds: vi.fn(),
    onSaveAllowlist: vi.fn(),
    onSaveCustomRules: vi.fn(),
    onSaveBlockedSenders: vi.fn(),
    onSaveUnsubscribeProtection: vi.fn(),
    onSaveSettings: vi.fn(),
    addActivityItems: vi.fn(),
  };
  render(
    <OnboardingWizard
      accounts={[account("a")]}
      modelSettings={{ ...defaultModelSettings, apiKey: "" }}
      settings={defaultInterfaceSettings}
      baseRules={ruleCatalog.map((r) => ({ ...r }))}
      appliedPackIds={[]}
      {...spies}
      {...props}
    />,
  );
  return spies;
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const click = async (name: string | RegExp) => {
  await act(async () => {
    fireEvent.click(button(name));
  });
};
const heading = (name: string | RegExp) => screen.getByRole("heading", { name });
const currentStep = () => document.querySelector('[aria-current="step"]')?.textContent;

async function toStep4(spies: ReturnType<typeof setup>) {
  await click("Continue →");
  await click("Skip for Now →");
  fireEvent.change(screen.getByPlaceholderText("sk-ant-..."), { target: { value: "  sk-ant-key  " } });
  await click("Continue →");
  await waitFor(() => expect(heading("Set up your filters")).toBeTruthy());
  expect(spies.onSaveModelSettings).toHaveBeenCalledWith(expect.objectContaining({ apiKey: "sk-ant-key" }));
}

describe("steps forward and back", () => {
  it("walks every step, keeps model failures on step 3 and comes back the same way", async () => {
    const spies = setup({}, { fetch_inbox_messages: [...matchedNews(), ...recruiters()] });
    expect(currentStep()).toBe("1Accounts");
    expect(screen.queryByRole("button", { name: "← Back" })).toBeNull();
    await click("Continue →");
    expect(heading("Import your contacts")).toBeTruthy();
    await click("Skip for Now →");
    expect(heading("Choose an AI model")).toBeTruthy();
    expect(button("Continue →")).toHaveProperty("disabled", true);

    fireEvent.change(screen.getByPlaceholderText("sk-ant-..."), { target: { value: "sk-ant-bad" } });
    spies.onSaveModelSettings.mockRejectedValueOnce("401 invalid_api_key");
    await click("Continue →");
    expect(screen.getByRole("alert").textContent).toContain("That key was rejected.");
    expect(currentStep()).toBe("3AI Model");
    fireEvent.change(screen.getByPlaceholderText("sk-ant-..."), { target: { value: "sk-ant-good" } });
    expect(screen.queryByRole("alert")).toBeNull();
    await click("Continue →");
    await waitFor(() => expect(heading("Set up your filters")).toBeTruthy());

    fireEvent.click(screen.getByRole("switch", { name: "Newsletter" }));
    fireEvent.click(button(/Recruiter Shield/));
    await click("Continue →");
    expect(spies.onSaveRules.mock.calls[0][0].find((r: { id: string }) => r.id === "newsletter").enabled).toBe(true);
    expect(spies.onSaveAppliedPackIds).toHaveBeenCalledWith(["recruiter_shield"]);
    expect(fake.callsOf("fetch_inbox_messages")).toEqual([{ days: 90, accountIds: null }]);

    await waitFor(() => expect(heading("Here's what I'd filter")).toBeTruthy());
    expect(screen.getByText(/I'd archive 2 emails from/)).toBeTruthy();
    // recruiter_shield is applied, so the others covering recruiters are
    // offered once the scan has ended (its last answer is read a task later)
    await waitFor(() => expect(button("Skip and finish setup")).toBeTruthy());
    await click("Next: review your inbox");
    expect(heading("Want me to filter more?")).toBeTruthy();
    expect(currentStep()).toBe("6Refine");
    await click("← Back");
    expect(currentStep()).toBe("5Review");
    await click("← Back");
    expect(currentStep()).toBe("4Rules");
    await click("← Back");
    await click("← Back");
    await click("← Back");
    expect(currentStep()).toBe("1Accounts");
    expect(spies.onComplete).not.toHaveBeenCalled();
  });

  it("needs an enabled account on step 1", async () => {
    setup({ accounts: [account("a", { enabled: false })] });
    expect(screen.getByText("Enable at least one account to continue.")).toBeTruthy();
    expect(button("Continue →")).toHaveProperty("disabled", true);
  });

  it("a clean inbox stays on step 5 with Finish setup", async () => {
    const spies = setup({ modelSettings: { ...defaultModelSettings, provider: "ollama" } });
    await click("Continue →");
    await click("Skip for Now →");
    await click("Continue →");
    await waitFor(() => expect(heading("Set up your filters")).toBeTruthy());
    await click("Continue →");
    await waitFor(() => expect(screen.getByText("Your inbox looks clean.")).toBeTruthy());
    expect(currentStep()).toBe("5Review");
    expect(screen.queryByRole("button", { name: "Skip and finish setup" })).toBeNull();
    await click("Finish setup");
    await waitFor(() => expect(spies.onComplete).toHaveBeenCalled());
    expect(spies.addActivityItems).not.toHaveBeenCalled();
  });

  it("only allowed mail with a recommendation moves on to step 6, and Back returns to step 4", async () => {
    const spies = setup({}, { fetch_inbox_messages: recruiters() });
    await toStep4(spies);
    await click("Continue →");
    await waitFor(() => expect(currentStep()).toBe("6Refine"));
    expect(screen.getAllByText("I see 3 recruiter emails in your inbox.")).toHaveLength(3);
    await click("← Back");
    expect(currentStep()).toBe("4Rules");
  });
});

describe("finishing", () => {
  it("applies the answers, adds previews and puts every account in learning mode", async () => {
    const accounts = [account("a", { autoUnsubscribeEnabled: true }), account("b", { enabled: false })];
    const spies = setup(
      { accounts, allowlist: [{ id: "old", domain: "NEWS@paper.example" }] },
      {
        fetch_inbox_messages: [
          ...matchedNews(),
          message("boss@corp.example", "match:newsletter"),
          ...recruiters(),
          message("Deals <deals@shop.example>", "cat:offers"),
        ],
      },
    );
    await toStep4(spies);
    await click("Continue →");
    await waitFor(() => expect(heading("Here's what I'd filter")).toBeTruthy());

    // keep one group and allow its sender; the other stays filtered
    const keeps = screen.getAllByRole("checkbox", { name: "Keep that, it's important" });
    fireEvent.click(keeps[0]);
    fireEvent.click(keeps[1]);
    fireEvent.click(screen.getByRole("button", { name: "just boss@corp.example" }));
    // already allowed in another letter case: not added twice
    fireEvent.click(screen.getByRole("button", { name: "just news@paper.example" }));
    await click("Next: review your inbox");
    const filter = screen.getAllByRole("button", { name: "Filter these" });
    fireEvent.click(filter[0]);
    fireEvent.click(button("Create a Rule"));
    expect(button("✓ Rule added")).toBeTruthy();
    await click("Finish setup");
    await waitFor(() => expect(spies.onComplete).toHaveBeenCalled());

    expect(spies.onSaveAllowlist).toHaveBeenCalledTimes(1);
    const allow = spies.onSaveAllowlist.mock.calls[0][0];
    expect(allow.map((e: { domain: string }) => e.domain)).toEqual(["NEWS@paper.example", "boss@corp.example"]);
    expect(allow[1].id).toMatch(/^allowlist_\d+_0$/);

    const packs = spies.onSaveAppliedPackIds.mock.calls.at(-1)![0];
    expect(packs).toEqual(["developer_pack"]);
    const rules = spies.onSaveRules.mock.calls.at(-1)![0];
    expect(rules.find((r: { category: string }) => r.category === "recruiter")).toMatchObject({ enabled: true, threshold: 75 });

    // Both matched groups were kept: none of their messages is previewed,
    // and each is named so that an earlier preview of it is withdrawn.
    const [previews, kept] = spies.addActivityItems.mock.calls[0];
    expect(previews).toEqual([]);
    expect(kept).toHaveLength(3);
    expect(kept[0]).toMatchObject({ accountId: "a" });
    expect(kept[0].id).toBe(`a-${kept[0].messageId}`);

    const learning = fake.callsOf("update_account_preferences");
    expect(learning).toEqual([
      { id: "a", enabled: true, autoUnsubscribeEnabled: true, mode: "learning" },
      { id: "b", enabled: false, autoUnsubscribeEnabled: null, mode: "learning" },
    ]);
    const custom = spies.onSaveCustomRules.mock.calls[0][0];
    expect(custom).toHaveLength(1);
    expect(custom[0]).toMatchObject({
      action: "archive",
      enabled: true,
      threshold: 70,
      senderConstraint: { email: "deals@shop.example", domain: null, displayName: null },
    });
    expect(custom[0].id).toMatch(/^wizard_rule_\d+_0$/);
  });

  it("cancelling the scan and then finishing adds no previews", async () => {
    let release: (v: unknown) => void = () => {};
    const spies = setup({}, { fetch_inbox_messages: () => new Promise((r) => (release = r)) });
    await toStep4(spies);
    await click("Continue →");
    await click("Cancel scan");
    await act(async () => release(matchedNews()));
    await click("Skip Scan & Finish Setup");
    await waitFor(() => expect(spies.onComplete).toHaveBeenCalled());
    expect(spies.addActivityItems).not.toHaveBeenCalled();
  });

  it("learning-mode failures are reported and do not stop the others or the finish", async () => {
    const accounts = [account("a"), account("b")];
    const spies = setup(
      { accounts, modelConfigValidated: true },
      {
        update_account_preferences: (args: Record<string, unknown>) =>
          args.id === "a" ? Promise.reject("Account a not found") : { ...account("b"), mode: "learning" },
      },
    );
    await click("Skip this, I know what I'm doing →");
    await waitFor(() => expect(spies.onSkip).toHaveBeenCalled());
    expect(fake.callsOf("update_account_preferences").map((c) => c.id)).toEqual(["a", "b"]);
    expect(errors).toHaveBeenCalledWith("Failed to set learning mode:", "Account a not found");
    expect(spies.onComplete).not.toHaveBeenCalled();
  });

  // Not on an account's switch, which Enter would turn off.
  it("a rerun opens with the focus on its step's heading", async () => {
    setup({ onCancel: vi.fn() });
    await waitFor(() => expect(document.activeElement).toBe(heading("Connect an email account")));
  });

  // Escape leaves a rerun at once only where nothing chosen would be lost.
  it("Escape leaves a rerun from its first step, and asks before losing a later step's choices", async () => {
    const onCancel = vi.fn();
    setup({ onCancel });
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onCancel).toHaveBeenCalledTimes(1);
    await click("Continue →");
    expect(heading("Import your contacts")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByRole("alertdialog", { name: "Leave the setup?" })).toBeTruthy();
    expect(onCancel).toHaveBeenCalledTimes(1);
    // Escape on the question closes the question alone.
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(within(screen.getByRole("alertdialog", { name: "Leave the setup?" })).getByRole("button", { name: "Keep setting up" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(heading("Import your contacts")).toBeTruthy();
    expect(onCancel).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(within(screen.getByRole("alertdialog", { name: "Leave the setup?" })).getByRole("button", { name: "Leave setup" }));
    expect(onCancel).toHaveBeenCalledTimes(2);
  });

  it("the first setup cannot be left with Escape", async () => {
    const spies = setup();
    await click("Continue →");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(heading("Import your contacts")).toBeTruthy();
    expect(spies.onSkip).not.toHaveBeenCalled();
  });

  it("offers the skip only with an enabled account and a validated model", () => {
    setup({ modelConfigValidated: false });
    expect(screen.queryByRole("button", { name: /Skip this/ })).toBeNull();
  });
});

describe("step 1 and 2", () => {
  it("asks about usage events once and cannot be dismissed with Escape", async () => {
    localStorage.removeItem("tandrel:privacy:productAnalytics");
    setup();
    expect(screen.getByRole("dialog", { name: "Help improve Tandrel?" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByRole("dialog", { name: "Help improve Tandrel?" })).toBeTruthy();
    fireEvent.click(button("No thanks"));
    expect(screen.queryByRole("dialog", { name: "Help improve Tandrel?" })).toBeNull();
    expect(localStorage.getItem("tandrel:privacy:productAnalytics")).toBe("disabled");
  });

  it("connects accounts in learning mode and shows the core's errors in the form", async () => {
    setup({ accounts: [] }, { connect_icloud_account: () => Promise.reject("LOGIN failed: bad password"), connect_gmail_account: null });
    expect(button("Connect with Google")).toBeTruthy();
    await click("Connect with Google");
    expect(fake.callsOf("connect_gmail_account")).toEqual([{ mode: "learning" }]);
    expect(button("Waiting…")).toHaveProperty("disabled", true);
    act(() => fake.emit("gmail:error", "access_denied"));
    expect(screen.getByRole("alert").textContent).toBe("access_denied");
    expect(button("Connect with Google")).toHaveProperty("disabled", false);

    fireEvent.click(button("iCloud"));
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.change(screen.getByLabelText("iCloud email"), { target: { value: "me@icloud.com" } });
    fireEvent.change(screen.getByLabelText("App-specific password"), { target: { value: "abcd-efgh-ijkl-mnop" } });
    await click("Connect iCloud");
    expect(screen.getByRole("alert").textContent).toBe("LOGIN failed: bad password");
    expect(fake.callsOf("connect_icloud_account")).toEqual([{ email: "me@icloud.com", password: "abcd-efgh-ijkl-mnop", mode: "learning" }]);

    act(() => fake.emit("account:added", account("new")));
    expect(screen.getByText("No accounts connected yet.")).toBeTruthy();
  });

  it("with no core behind the commands, the failure text is shown", async () => {
    setup({ accounts: [] });
    fireEvent.click(button("iCloud"));
    fireEvent.change(screen.getByLabelText("iCloud email"), { target: { value: "me@icloud.com" } });
    fireEvent.change(screen.getByLabelText("App-specific password"), { target: { value: "x" } });
    await click("Connect iCloud");
    expect(screen.getByRole("alert").textContent).toBe("command connect_icloud_account not found");
  });

  it("cancels a running contacts sync before moving on", async () => {
    setup({ contactsSyncing: true, contactsSyncProgress: { completed: 0, total: 2, currentAccount: "a@work.example", totalFetched: 0, currentFetched: 3, currentValid: 1200, currentTotal: null } }, { contacts_cancel_sync: null });
    await click("Continue →");
    expect(screen.getByText(/Syncing 1 of 2: a@work.example · 1,200 contacts/)).toBeTruthy();
    await click("Cancel Sync and Continue →");
    expect(fake.callsOf("contacts_cancel_sync")).toHaveLength(1);
    expect(heading("Choose an AI model")).toBeTruthy();
  });
});
