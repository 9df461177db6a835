import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { setTransportForTests } from "../shared/channel";
import { installFakeChannel } from "../testing/fakeChannel";
import type { AppliedRefinement } from "../explanation";
import type { ActivityItem } from "../triage/pipeline/activity";
import { applyRuleOverrides, type CatalogRule, type CustomRule, type ListEntry, type RuleOverrides } from "../triage/rules/rules";
import { defaultInterfaceSettings, defaultModelSettings, type InterfaceSettings } from "../triage/settings/settings";
import { ActivityDetail, CLOSE_AFTER_SUCCESS_MS } from "./ActivityDetail";
import type { RuleModel } from "./activityRefinements";
import { accounts, item } from "./testFixtures";

afterEach(() => {
  cleanup();
  setTransportForTests(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const baseRules = [
  { id: "r_news", category: "newsletter", label: "Newsletters", enabled: true, threshold: 70, action: "archive" },
] as CatalogRule[];
const receipts: CustomRule = { id: "c1", title: "Shop receipts", description: "Archive receipts from shops", action: "archive", enabled: true };

interface World {
  item: ActivityItem;
  allowlist: ListEntry[];
  blockedSenders: ListEntry[];
  customRules: CustomRule[];
  overrides: RuleOverrides;
  settings: InterfaceSettings;
}

const fakeModel = (): RuleModel & { refine: ReturnType<typeof vi.fn> } => ({
  title: async (_s, description) => `T:${description.split(" ").slice(0, 2).join(" ")}`,
  refine: vi.fn(async () => ({ suggestedDescription: "Archive receipts from shops except invoices", reasoning: "Narrower." })),
});

function mount(initial: Partial<World> & { item: ActivityItem }, opts: { noSettingsSave?: boolean; ruleModel?: RuleModel; onClose?: () => void } = {}) {
  const world: { current: World } = {
    current: {
      allowlist: [],
      blockedSenders: [],
      customRules: [receipts],
      overrides: {},
      settings: { ...defaultInterfaceSettings },
      ...initial,
    },
  };
  const navigated: string[] = [];
  function Harness() {
    const [w, setW] = useState(world.current);
    world.current = w;
    const set = (f: (w: World) => World) =>
      setW((prev) => {
        const next = f(prev);
        world.current = next;
        return next;
      });
    const same = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();
    return (
      <ActivityDetail
        item={w.item}
        accounts={accounts}
        aliases={{}}
        modelSettings={defaultModelSettings}
        rules={applyRuleOverrides(baseRules, w.overrides)}
        customRules={w.customRules}
        allowlist={w.allowlist}
        blockedSenders={w.blockedSenders}
        unsubscribeProtection={[]}
        settings={w.settings}
        updateActivityItem={(_id, fields) => set((x) => ({ ...x, item: { ...x.item, ...fields } }))}
        beginSidebarActivity={() => () => undefined}
        onClose={opts.onClose ?? (() => undefined)}
        onNavigate={(tab) => navigated.push(tab)}
        ruleModel={opts.ruleModel ?? fakeModel()}
        addToAllowlist={(v) => set((x) => ({ ...x, allowlist: [...x.allowlist, { id: `allow_${v}`, domain: v }] }))}
        removeFromAllowlist={(v) => set((x) => ({ ...x, allowlist: x.allowlist.filter((e) => !same(e.domain, v)) }))}
        addToBlocklist={(v) => set((x) => ({ ...x, blockedSenders: [...x.blockedSenders, { id: `block_${v}`, domain: v }] }))}
        removeFromBlocklist={(v) => set((x) => ({ ...x, blockedSenders: x.blockedSenders.filter((e) => !same(e.domain, v)) }))}
        onSaveSettings={opts.noSettingsSave ? undefined : (settings) => set((x) => ({ ...x, settings }))}
        onSaveCustomRules={(customRules) => set((x) => ({ ...x, customRules }))}
        ruleOverrides={w.overrides}
        onSaveRuleOverrides={(overrides) => set((x) => ({ ...x, overrides }))}
      />
    );
  }
  render(<Harness />);
  return { world, navigated };
}

const buttonLabels = () => Array.from(document.querySelectorAll(".explanation__card .explanation__buttons button"), (b) => b.textContent);
const appliedList = () => Array.from(document.querySelectorAll(".explanation__applied li"), (li) => li.textContent);

describe("Activity detail refinement options", () => {
  it.each<[string, Partial<ActivityItem>, Partial<World>, string[]]>([
    [
      "blocked address",
      { action: "trashed", category: "blocked", from: "Ann <ann@shop.test>" },
      { blockedSenders: [{ id: "b", domain: "ann@shop.test" }] },
      ["Remove ann@shop.test from block list", "Move ann@shop.test from block list to allowlist", "Add shop.test to block list"],
    ],
    [
      "blocked domain",
      { action: "trashed", category: "blocked", from: "ann@shop.test" },
      { blockedSenders: [{ id: "b", domain: "shop.test" }] },
      [
        "Remove shop.test from block list",
        "Add ann@shop.test to block list",
        "Add ann@shop.test to allowlist (overrides domain block for this sender)",
      ],
    ],
    [
      "spamhaus",
      { action: "trashed", spamhausBlocked: true, from: "x@bad.test" },
      {},
      ["Disable Spamhaus DBL globally"],
    ],
    [
      "custom rule",
      { action: "archived", matchedRuleId: "c1", from: "ann@shop.test" },
      {},
      [
        "Refine this rule",
        "Select another rule that should have matched",
        "Disable this rule",
        "Delete this rule",
        "Add ann@shop.test to allowlist",
        "Add shop.test to allowlist",
      ],
    ],
    [
      "catalogue rule",
      { action: "archived", matchedRuleId: "r_news", from: "ann@shop.test" },
      {},
      [
        "Refine this built-in rule (threshold / action)",
        "Select another rule that should have matched",
        "Disable this built-in rule",
        "Override with a custom rule",
        "Add ann@shop.test to allowlist",
        "Add shop.test to allowlist",
      ],
    ],
    [
      "allowlisted domain",
      { action: "allowed", confidence: 0, from: "ann@friends.test" },
      { allowlist: [{ id: "a", domain: "friends.test" }] },
      ["Remove friends.test from allowlist", "Add ann@friends.test to block list (overrides domain allowlist for this sender)"],
    ],
    [
      "no enabled rule at all",
      { action: "archived", from: "ann@shop.test", confidence: 60 },
      { customRules: [{ ...receipts, enabled: false }], overrides: { r_news: { enabled: false } } },
      [
        "Create a custom rule from this email",
        "Add ann@shop.test to allowlist",
        "Add shop.test to allowlist",
        "Add ann@shop.test to block list",
        "Add shop.test to block list",
      ],
    ],
    [
      "Inbox Cleaner summary",
      { action: "summary", accountId: "__system__", matchedRuleId: "r_news", reasoning: "Cleaned 3." },
      {},
      ["Refine this built-in rule (threshold / action)", "Select another rule that should have matched", "Disable this built-in rule"],
    ],
  ])("%s", (_n, fields, world, expected) => {
    mount({ item: item(fields), ...world });
    expect(buttonLabels()).toEqual(expected);
  });

  it("an unclassified allowed message explains the missing model and leads to its setup", () => {
    const { navigated } = mount({ item: item({ action: "allowed", confidence: 0, from: "ann@shop.test" }) });
    expect(document.querySelector(".activity-detail__reasoning")!.textContent).toBe("No API key configured. Email was allowed without classification.");
    fireEvent.click(screen.getByRole("button", { name: "Configure a model and API key" }));
    expect(navigated).toEqual(["model"]);
    expect(appliedList()).toEqual([]);
  });

  it("a failed unsubscribe offers its retry first", () => {
    mount({ item: item({ action: "error", error: "Timed out", unsubscribeUrl: "https://shop.test/u", from: "ann@shop.test" }) });
    expect(buttonLabels()[0]).toBe("Retry unsubscribe");
  });
});

describe("Activity detail applied refinements", () => {
  it("records a clicked option on the item, flips the toggle, and undoes it", async () => {
    vi.spyOn(Date, "now").mockReturnValue(1_750_000_000_000);
    const { world } = mount({ item: item({ action: "archived", from: "ann@shop.test", confidence: 60 }) });
    fireEvent.click(screen.getByRole("button", { name: "Add shop.test to block list" }));
    await act(async () => undefined);
    expect(world.current.blockedSenders.map((e) => e.domain)).toEqual(["shop.test"]);
    const [entry] = world.current.item.appliedRefinements as AppliedRefinement[];
    expect(entry).toMatchObject({
      refinementId: "add-domain-to-blocklist",
      label: "Add shop.test to block list",
      scope: "future-messages",
      undoClass: "trivial",
      target: { value: "shop.test" },
      appliedAt: 1_750_000_000_000,
    });
    expect(typeof entry.id).toBe("string");
    expect(buttonLabels()).toContain("Remove shop.test from block list");
    expect(appliedList()).toEqual(["Add shop.test to block listUndo"]);

    fireEvent.click(screen.getByRole("button", { name: "Add ann@shop.test to allowlist" }));
    await act(async () => undefined);
    expect(appliedList()).toEqual(["Add ann@shop.test to allowlistUndo", "Add shop.test to block listUndo"]);

    fireEvent.click(screen.getAllByRole("button", { name: "Undo" })[1]);
    await act(async () => undefined);
    expect(world.current.blockedSenders).toEqual([]);
    expect(world.current.allowlist.map((e) => e.domain)).toEqual(["ann@shop.test"]);
    expect(appliedList()).toEqual(["Add ann@shop.test to allowlistUndo"]);
  });

  it("disabling a rule is undone by enabling it again", async () => {
    const { world } = mount({ item: item({ action: "archived", matchedRuleId: "r_news", from: "ann@shop.test" }) });
    fireEvent.click(screen.getByRole("button", { name: "Disable this built-in rule" }));
    await act(async () => undefined);
    expect(world.current.overrides).toEqual({ r_news: { enabled: false } });
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    await act(async () => undefined);
    expect(world.current.overrides).toEqual({ r_news: { enabled: true } });
  });

  it("a deleted rule does not come back over a rule that took its id", async () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    const first = mount({ item: item({ action: "archived", matchedRuleId: "c1", from: "ann@shop.test" }) });
    fireEvent.click(screen.getByRole("button", { name: "Delete this rule" }));
    await act(async () => undefined);
    expect(first.world.current.customRules).toEqual([]);
    const recorded = first.world.current.item;
    cleanup();

    const other = { ...receipts, description: "Someone else's rule" };
    const { world } = mount({ item: recorded, customRules: [other] });
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    await act(async () => undefined);
    expect(alert).toHaveBeenCalledWith("Cannot undo: A rule with this id already exists. Cannot safely undo the delete.");
    expect(appliedList()).toEqual(["Delete this ruleUndo"]);
    expect(world.current.customRules).toEqual([other]);
  });

  it("recreates the deleted rule when its id is free", async () => {
    const { world } = mount({ item: item({ action: "archived", matchedRuleId: "c1", from: "ann@shop.test" }) });
    fireEvent.click(screen.getByRole("button", { name: "Delete this rule" }));
    await act(async () => undefined);
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    await act(async () => undefined);
    expect(world.current.customRules).toEqual([receipts]);
    expect(appliedList()).toEqual([]);
  });

  it.each<[string, AppliedRefinement, string]>([
    [
      "missing handler",
      { id: "x1", appliedAt: 1, refinementId: "disable-spamhaus", label: "Disable Spamhaus DBL globally", scope: "future-messages", undoClass: "trivial" },
      "Cannot undo: missing handler (enableSpamhaus).",
    ],
    [
      "missing target",
      { id: "x2", appliedAt: 1, refinementId: "add-domain-to-allowlist", label: "Add shop.test to allowlist", scope: "future-messages", undoClass: "trivial" },
      "Cannot undo: missing target value",
    ],
  ])("a refused undo is shown and the entry stays: %s", async (_n, entry, text) => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    mount({ item: item({ action: "archived", from: "ann@shop.test", appliedRefinements: [entry] }) }, { noSettingsSave: true });
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    await act(async () => undefined);
    expect(alert).toHaveBeenCalledWith(text);
    expect(appliedList()).toHaveLength(1);
  });

  it("a rule made by a pack is not deleted here, and nothing is recorded", async () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    const packRule: CustomRule = { ...receipts, id: "pack_1", sourcePackId: "shopping" };
    const { world } = mount({ item: item({ action: "archived", matchedRuleId: "pack_1", from: "ann@shop.test" }), customRules: [receipts, packRule] });
    fireEvent.click(screen.getByRole("button", { name: "Delete this rule" }));
    await act(async () => undefined);
    expect(alert).toHaveBeenCalledWith("This rule comes from a rule pack; change it on the Rules screen.");
    expect(world.current.customRules).toEqual([receipts, packRule]);
    expect(appliedList()).toEqual([]);
  });

  it("an entry without undo says so", () => {
    const entry: AppliedRefinement = { id: "n1", appliedAt: 1, refinementId: "attempt-unsubscribe-now", label: "Attempt unsubscribe now", scope: "this-message", undoClass: "none" };
    mount({ item: item({ action: "archived", appliedRefinements: [entry] }) });
    expect(appliedList()).toEqual(["Attempt unsubscribe nowNo undo"]);
  });
});

describe("Activity detail rules from the message", () => {
  it("creates a custom rule, applies it to the message and closes", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.spyOn(Date, "now").mockReturnValue(1_750_000_000_123);
    const fake = installFakeChannel({ apply_mail_action: null });
    const onClose = vi.fn();
    const { world } = mount(
      { item: item({ action: "allowed", confidence: 55, category: "marketing", from: "Deals <deals@shop.test>", subject: "Sale", seq: 9, messageId: "m9" }) },
      { onClose },
    );
    fireEvent.click(screen.getByRole("button", { name: "Create a custom rule from this email" }));
    const description = screen.getByRole("textbox", { name: "Rule description" }) as HTMLTextAreaElement;
    expect(description.value).toBe("Archive emails from shop.test about Sale");
    fireEvent.click(screen.getByRole("button", { name: "Move" }));
    const save = screen.getByRole("button", { name: "Save rule" }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText("Folder name..."), { target: { value: "  Deals  " } });
    fireEvent.click(save);
    await vi.waitFor(() => expect(world.current.item.action).toBe("moved"));
    expect(world.current.customRules[1]).toEqual({
      id: "custom_1750000000123",
      title: "T:Archive emails",
      description: "Archive emails from shop.test about Sale",
      action: "move_to_folder",
      folder: "Deals",
      enabled: true,
    });
    expect(fake.callsOf("apply_mail_action")).toEqual([
      expect.objectContaining({ accountId: "g1", seq: 9, messageId: "m9", action: "move_to_folder", folder: "Deals", labelName: null, markAsRead: false }),
    ]);
    expect(world.current.item.matchedRuleId).toBe("custom_1750000000123");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(CLOSE_AFTER_SUCCESS_MS + 20);
    });
    expect(onClose).toHaveBeenCalled();
  });

  it("keeps the new rule and shows the failure when the action fails", async () => {
    installFakeChannel({ apply_mail_action: () => Promise.reject("Message no longer exists") });
    const { world } = mount({ item: item({ action: "allowed", confidence: 55, from: "deals@shop.test" }) });
    fireEvent.click(screen.getByRole("button", { name: "Create a custom rule from this email" }));
    fireEvent.click(screen.getByRole("button", { name: "Save rule" }));
    await vi.waitFor(() => expect(screen.getByText("Message no longer exists")).toBeTruthy());
    expect(world.current.customRules).toHaveLength(2);
    expect(world.current.item.action).toBe("allowed");
  });

  it("tunes a matched catalogue rule in place", () => {
    const { world } = mount({ item: item({ action: "archived", matchedRuleId: "r_news", from: "ann@shop.test" }) });
    fireEvent.click(screen.getByRole("button", { name: "Refine this built-in rule (threshold / action)" }));
    expect(screen.getByText("Matched rule")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Trash" }));
    expect(world.current.overrides).toEqual({ r_news: { action: "trash" } });
  });

  it("updates a matched custom rule with the suggested wording and applies it", async () => {
    const fake = installFakeChannel({ apply_mail_action: null });
    const model = fakeModel();
    const { world } = mount({ item: item({ action: "archived", matchedRuleId: "c1", from: "ann@shop.test", seq: 3 }) }, { ruleModel: model });
    fireEvent.click(screen.getByRole("button", { name: "Refine this rule" }));
    // The wording starts as the rule's own description, so nothing is asked.
    expect(screen.getByText("Archive receipts from shops")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Suggest wording to avoid this match" }));
    await vi.waitFor(() => expect(screen.getByText("Archive receipts from shops except invoices")).toBeTruthy());
    expect(model.refine.mock.calls[0][1]).toMatchObject({ ruleId: "c1", isCustomRule: true, mode: "exclude", from: "ann@shop.test" });
    fireEvent.click(screen.getByRole("button", { name: "Update rule" }));
    await vi.waitFor(() => expect(fake.callsOf("apply_mail_action")).toHaveLength(1));
    expect(world.current.customRules[0]).toMatchObject({ id: "c1", description: "Archive receipts from shops except invoices", title: "T:Archive receipts" });
    expect(fake.callsOf("apply_mail_action")[0]).toMatchObject({ seq: 3, action: "archive", folder: null });
  });

  it("picks the rule that should have matched and drops the pick again", async () => {
    const fake = installFakeChannel({ apply_mail_action: null });
    vi.spyOn(Date, "now").mockReturnValue(42);
    const model = fakeModel();
    const { world } = mount(
      { item: item({ action: "allowed", confidence: 40, from: "ann@shop.test" }), overrides: { r_news: { action: "quarantine" } }, customRules: [] },
      { ruleModel: model },
    );
    fireEvent.click(screen.getByRole("button", { name: "Select a rule that should have matched" }));
    expect(screen.getByText("Select the rule that should have matched")).toBeTruthy();
    fireEvent.click(screen.getByRole("option", { name: /Newsletters/ }));
    expect(screen.getByText("Selected rule")).toBeTruthy();
    expect(screen.getByRole("slider")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(screen.getByText("Select the rule that should have matched")).toBeTruthy();
    expect(world.current.customRules).toEqual([]);
    expect(fake.callsOf("apply_mail_action")).toEqual([]);
  });
});
