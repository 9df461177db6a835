import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { defaultInterfaceSettings, defaultModelSettings, type InterfaceSettings } from "../settings/settings";
import { ruleCatalog, type CatalogRule, type CustomRule, type ListEntry, type RuleOverrides } from "../rules/rules";
import { buildRulesFileText, RULES_FILE_TOO_LARGE } from "../rulesFile/rulesFile";
import type { Account } from "../../shared/types";
import { setModelEndpoints } from "../modelClient/endpoints";
import { RulesScreen } from "./RulesScreen";

afterEach(() => cleanup());
// Title requests must never leave the machine: a closed local port refuses them.
beforeAll(() => setModelEndpoints({ anthropic: "http://127.0.0.1:9", openai: "http://127.0.0.1:9", ollama: "http://127.0.0.1:9" }));
afterAll(() => setModelEndpoints({}));

interface Saved {
  rules: CatalogRule[];
  packs: string[];
  overrides: RuleOverrides;
  custom: CustomRule[];
  settings: InterfaceSettings;
  allow: ListEntry[];
  blocked: ListEntry[];
}

function Frame({ accounts = [], start, spy }: { accounts?: Account[]; start?: Partial<Saved>; spy: (s: Saved) => void }) {
  const [s, setS] = useState<Saved>({
    rules: ruleCatalog.map((r) => ({ ...r })),
    packs: [],
    overrides: {},
    custom: [],
    settings: defaultInterfaceSettings,
    allow: [],
    blocked: [],
    ...start,
  });
  const save = <K extends keyof Saved>(k: K) => (v: Saved[K]) =>
    setS((cur) => {
      const next = { ...cur, [k]: v };
      spy(next);
      return next;
    });
  return (
    <RulesScreen
      baseRules={s.rules}
      onSaveRules={save("rules")}
      appliedPackIds={s.packs}
      onSaveAppliedPackIds={save("packs")}
      ruleOverrides={s.overrides}
      onSaveRuleOverrides={save("overrides")}
      customRules={s.custom}
      onSaveCustomRules={save("custom")}
      allowlist={s.allow}
      onSaveAllowlist={save("allow")}
      blockedSenders={s.blocked}
      onSaveBlockedSenders={save("blocked")}
      settings={s.settings}
      onSaveSettings={save("settings")}
      modelSettings={defaultModelSettings}
      accounts={accounts}
    />
  );
}

const icloud = { id: "a", email: "me@icloud.com", provider: "icloud" } as unknown as Account;
const card = (name: string) => screen.getByRole("article", { name });

function chooseFile(text: string) {
  const input = screen.getByLabelText("Rules file") as HTMLInputElement;
  const file = new File([text], "tandrel-rules.json", { type: "application/json" });
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  fireEvent.change(input);
}

describe("Rules screen", () => {
  it("offers no Label action with only iCloud accounts", () => {
    render(<Frame accounts={[icloud]} spy={() => {}} />);
    expect(screen.queryByRole("button", { name: /^Label/ })).toBeNull();
    cleanup();
    render(<Frame spy={() => {}} />);
    expect(within(card("Spam")).getByRole("button", { name: "Label" })).toBeTruthy();
  });

  it("writes catalog edits as overrides; a cleared folder falls back to the catalog's, and Reset drops a pack rule's tuning", () => {
    let last: Saved | null = null;
    render(<Frame spy={(s) => (last = s)} start={{ packs: ["minimalist"] }} />);
    const spam = card("Spam");
    expect(within(spam).getByText(/spam · 29% filter strength/)).toBeTruthy();
    fireEvent.change(within(spam).getByRole("slider", { name: "Filter strength" }), { target: { value: "100" } });
    expect(last!.overrides.spam).toEqual({ threshold: 50 });
    expect(within(card("Spam")).getByText("Modified by you")).toBeTruthy();
    fireEvent.click(within(card("Spam")).getByRole("button", { name: "Reset" }));
    expect(last!.overrides).toEqual({});

    const commerce = card("Commerce");
    const folder = within(commerce).getByRole("textbox", { name: "Folder name" });
    fireEvent.change(folder, { target: { value: "" } });
    fireEvent.blur(folder);
    expect(last!.overrides.commerce).toEqual({ folder: "Commerce" });
    fireEvent.click(within(card("Cold Email")).getByRole("button", { name: "Move" }));
    const cold = within(card("Cold Email")).getByRole("textbox", { name: "Folder name" });
    expect((cold as HTMLInputElement).value).toBe("Tandrel");
  });

  it("filters by typing anywhere, by chips, and says when nothing matches", () => {
    render(<Frame spy={() => {}} />);
    const total = ruleCatalog.length;
    expect(screen.getByText(`${total} of ${total} rules shown`)).toBeTruthy();
    fireEvent.keyDown(window, { key: "c" });
    expect((screen.getByRole("searchbox", { name: "Search rules" }) as HTMLInputElement).value).toBe("c");
    fireEvent.change(screen.getByRole("searchbox", { name: "Search rules" }), { target: { value: "zzzz" } });
    expect(screen.getByText("No rules match your filters")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "Clear all filters" })[0]);
    fireEvent.click(screen.getByRole("button", { name: /^Trash \(/ }));
    expect(screen.getByText(`2 of ${total} rules shown`)).toBeTruthy();
  });

  it("switches tabs with Ctrl and a number, and applying a pack clears the user's tuning of its categories", () => {
    let last: Saved | null = null;
    render(<Frame spy={(s) => (last = s)} start={{ overrides: { spam: { threshold: 60 }, recruiter: { enabled: true } } }} />);
    fireEvent.keyDown(window, { key: "2", ctrlKey: true });
    const pack = card("Minimalist Pack");
    fireEvent.click(within(pack).getByRole("button", { name: "Apply" }));
    expect(last!.packs).toEqual(["minimalist"]);
    expect(last!.overrides).toEqual({ recruiter: { enabled: true } });
    expect(within(screen.getByRole("complementary", { name: "Active stack" })).getByText("1. Minimalist Pack")).toBeTruthy();
    expect(within(card("Minimalist Pack")).getByText("applied")).toBeTruthy();
  });

  it("offers to reset a mark-as-read value set on a catalog card, and resets it", () => {
    let last: Saved | null = null;
    const reset = () => screen.queryByRole("button", { name: "Reset all rules to this global value" });
    render(<Frame spy={(s) => (last = s)} start={{ overrides: { newsletter: { enabled: true, markAsRead: true } } }} />);
    fireEvent.click(screen.getByRole("tab", { name: "Mark as Read" }));
    fireEvent.click(reset()!);
    expect(last!.overrides.newsletter).toEqual({ enabled: true, markAsRead: false });
    expect(last!.rules.every((r) => r.markAsRead === false)).toBe(true);
    expect(reset()).toBeNull();
  });

  it("imports a rules file, keeps the settings when it has none, and shows the error of a bad file", async () => {
    let last: Saved | null = null;
    const settings = { ...defaultInterfaceSettings, markAsReadByDefault: true };
    render(<Frame spy={(s) => (last = s)} start={{ settings }} />);
    const own: CustomRule = { id: "custom_9", title: "Invoices", description: "Move invoices", action: "move_to_folder", folder: "Bills", enabled: true };
    const text = JSON.parse(
      buildRulesFileText({ rules: ruleCatalog.map((r) => ({ ...r })), customRules: [own], appliedPackIds: ["minimalist"], ruleOverrides: { spam: { threshold: 95 } }, settings, allowlist: [], blockedDomains: [] }),
    );
    delete text.settings;
    await act(async () => chooseFile(JSON.stringify(text)));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(last!.custom).toEqual([own]);
    expect(last!.packs).toEqual(["minimalist"]);
    expect(last!.overrides).toEqual({ spam: { threshold: 95 } });
    expect(last!.settings).toEqual(settings);
    expect(last!.allow).toEqual([]);

    await act(async () => chooseFile(JSON.stringify({ version: 6, rules: [], customRules: [] })));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(screen.getByRole("alert").textContent).toBe("Unrecognized rule export format.");
    expect(last!.custom).toEqual([own]);
  });

  it("refuses a rules file over the size limit with its message and keeps the current rules", async () => {
    let last: Saved | null = null;
    const own: CustomRule = { id: "custom_1", title: "Invoices", description: "Move invoices", action: "archive", enabled: true };
    render(<Frame spy={(s) => (last = s)} start={{ custom: [own] }} />);
    const many = Array.from({ length: 50_000 }, (_, i) => ({ ...own, id: `custom_${i + 2}` }));
    const text = buildRulesFileText({ rules: ruleCatalog.map((r) => ({ ...r })), customRules: many, appliedPackIds: [], ruleOverrides: {}, settings: defaultInterfaceSettings, allowlist: [], blockedDomains: [] });
    await act(async () => chooseFile(text));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(screen.getByRole("alert").textContent).toBe(RULES_FILE_TOO_LARGE);
    expect(last).toBeNull();
    expect(screen.getAllByRole("article", { name: "Invoices" })).toHaveLength(1);
  });

  it("draws a long list of rules a slice at a time, every rule in the end, in order", async () => {
    const many: CustomRule[] = Array.from({ length: 120 }, (_, i) => ({ id: `custom_${i}`, title: `Rule ${i}`, description: `Rule ${i}`, action: "archive", enabled: true }));
    render(<Frame spy={() => {}} start={{ custom: many }} />);
    const ownCards = () => screen.queryAllByRole("article").filter((a) => /^Rule \d+$/.test(a.getAttribute("aria-label") ?? ""));
    expect(ownCards().length).toBeLessThan(many.length);
    for (let i = 0; i < 100 && ownCards().length < many.length; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(ownCards().map((a) => a.getAttribute("aria-label"))).toEqual(many.map((r) => r.title));
  });

  it("adds a custom rule from the create form, with the fallback title when no model answers", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let last: Saved | null = null;
    render(<Frame spy={(s) => (last = s)} />);
    fireEvent.click(screen.getByRole("button", { name: "+ Add Rule" }));
    const dialog = screen.getByRole("dialog");
    const add = within(dialog).getByRole("button", { name: "Add Rule" }) as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    fireEvent.change(within(dialog).getByRole("textbox", { name: "Rule description" }), { target: { value: "  Trash crypto giveaways  " } });
    expect(within(dialog).getByText(/^Balanced - catches most emails this rule describes/)).toBeTruthy();
    expect(within(dialog).queryByText(/in this category/)).toBeNull();
    expect(within(dialog).queryByText("Enter a folder name to add this rule.")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Move" }));
    expect(add.disabled).toBe(true);
    expect(within(dialog).getByText("Enter a folder name to add this rule.")).toBeTruthy();
    fireEvent.change(within(dialog).getByRole("textbox", { name: "Folder name" }), { target: { value: " Crypto " } });
    expect(within(dialog).queryByText("Enter a folder name to add this rule.")).toBeNull();
    await act(async () => fireEvent.click(add));
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(last!.custom).toHaveLength(1);
    expect(last!.custom[0]).toMatchObject({ description: "Trash crypto giveaways", action: "move_to_folder", folder: "Crypto", enabled: true, threshold: 70 });
    expect(last!.custom[0].id).toMatch(/^custom_\d+$/);
    expect(typeof last!.custom[0].title).toBe("string");
  });
});
