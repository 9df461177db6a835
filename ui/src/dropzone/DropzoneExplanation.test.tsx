import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { setTransportForTests } from "../shared/channel";
import { installFakeChannel } from "../testing/fakeChannel";
import type { Decision } from "../triage/decision/decideMessage";
import type { CustomRule } from "../triage/rules/rules";
import { defaultInterfaceSettings } from "../triage/settings/settings";
import { DropzoneScreen, type DropzoneScreenProps } from "./DropzoneScreen";
import { catalogRule, classified, customRule, decision, eml, filteredBy, screenProps } from "./testFixtures";

afterEach(() => {
  cleanup();
  setTransportForTests(null);
});

// The frame's part: saved custom rules come back as the screen's input.
function Harness(props: DropzoneScreenProps) {
  const [customRules, setCustomRules] = useState(props.customRules);
  const save = (next: CustomRule[]) => {
    props.onSaveCustomRules(next);
    setCustomRules(next);
  };
  return <DropzoneScreen {...props} customRules={customRules} onSaveCustomRules={save} />;
}

const names = () => within(screen.getByRole("dialog")).getAllByRole("button").map((b) => b.textContent);

async function explain(d: Decision | (() => Promise<Decision>), fields: Partial<DropzoneScreenProps> = {}, raw = eml()) {
  const fake = installFakeChannel({ read_file: raw });
  const decide = vi.fn(typeof d === "function" ? d : async () => d);
  const props = screenProps({ decide, ...fields });
  const view = render(<Harness {...props} />);
  await waitFor(() => expect(fake.listening("shell://drag-drop")).toBe(true));
  await act(async () => fake.emit("shell://drag-drop", { paths: ["/a.eml"], position: { x: 0, y: 0 } }));
  fireEvent.click(await screen.findByRole("button", { name: "Explain" }));
  await screen.findByRole("dialog", {}, { timeout: 10_000 });
  return { decide, props, view, fake };
}

describe("the Dropzone's explanation dialog", () => {
  it("explains a built-in match and disables the rule as the user's override", async () => {
    const onSaveRuleOverrides = vi.fn();
    await explain(filteredBy(catalogRule("cold"), classified("cold_email", 95, "A pitch")), {
      onSaveRuleOverrides,
      ruleOverrides: { spam: { threshold: 90 } },
    });
    const dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByText("Explain match")).toBeTruthy();
    expect(dialog.getByText("Explanation")).toBeTruthy();
    expect(dialog.getByText('Matched by "Cold Email".')).toBeTruthy();
    expect(dialog.getByRole("tab", { name: "Trace" })).toBeTruthy();
    expect(names()).toEqual(expect.arrayContaining(["Select another rule that should have matched", "Disable this built-in rule", "Override with a custom rule"]));
    // The frame gives no refinement of a rule in place here.
    expect(names()).not.toContain("Refine this built-in rule (threshold / action)");
    fireEvent.click(dialog.getByRole("button", { name: "Disable this built-in rule" }));
    await waitFor(() => expect(onSaveRuleOverrides).toHaveBeenCalledWith({ spam: { threshold: 90 }, cold: { enabled: false } }));
  });

  it("offers the inbox path's options, with the settings options only when settings can be saved", async () => {
    const fields = { markAsReadNoMatterWhat: true, settings: { ...defaultInterfaceSettings, markAsReadNoMatterWhat: true } };
    await explain(decision({ route: "allowlisted", allowlistMatched: { id: "a1", domain: "shop.test", label: "" } }), {
      ...fields,
      allowlist: [{ id: "a1", domain: "shop.test" }],
    });
    expect(screen.getByText("Explain message")).toBeTruthy();
    expect(screen.getByText("Why it did not match any rules")).toBeTruthy();
    expect(names()).toContain("Remove shop.test from allowlist");
    expect(names()).not.toContain("Disable “mark as read no matter what” globally");
    cleanup();

    const onSaveSettings = vi.fn();
    await explain(decision({ route: "allowlisted", allowlistMatched: { id: "a1", domain: "shop.test", label: "" } }), {
      ...fields,
      onSaveSettings,
      allowlist: [{ id: "a1", domain: "shop.test" }],
    });
    fireEvent.click(screen.getByRole("button", { name: "Disable “mark as read no matter what” globally" }));
    await waitFor(() => expect(onSaveSettings).toHaveBeenCalledWith(expect.objectContaining({ markAsReadNoMatterWhat: false })));
  });

  it("moves an allowlisted address to the block list through both lists", async () => {
    const removeFromAllowlist = vi.fn();
    const addToBlocklist = vi.fn();
    await explain(decision({ route: "allowlisted", allowlistMatched: { id: "a1", domain: "news@shop.test", label: "" } }), {
      allowlist: [{ id: "a1", domain: "news@shop.test" }],
      removeFromAllowlist,
      addToBlocklist,
    });
    fireEvent.click(screen.getByRole("button", { name: "Move news@shop.test from allowlist to block list" }));
    await waitFor(() => expect(addToBlocklist).toHaveBeenCalledWith("news@shop.test"));
    expect(removeFromAllowlist).toHaveBeenCalledWith("news@shop.test");
  });

  it("sends an unclassified message to the model settings", async () => {
    const onNavigateToModel = vi.fn();
    await explain(decision(), { onNavigateToModel });
    fireEvent.click(screen.getByRole("button", { name: "Configure a model and API key" }));
    await waitFor(() => expect(onNavigateToModel).toHaveBeenCalled());
  });

  it("creates a custom rule from the message and offers to reclassify with it", async () => {
    const saved: CustomRule[][] = [];
    const packRule = customRule("pack_1", { sourcePackId: "pack" });
    const own = customRule("custom_1");
    const ruleTitle = vi.fn(async () => "Shop sale archive");
    const { decide } = await explain(async () => decision({ classification: classified("marketing", 40) }), {
      customRules: [packRule, own],
      onSaveCustomRules: (next) => saved.push(next),
      services: { ruleTitle },
    });
    fireEvent.click(screen.getByRole("button", { name: "Create a custom rule from this email" }));
    const description = screen.getByRole("textbox", { name: "Rule description" }) as HTMLTextAreaElement;
    expect(description.value).toBe("Archive emails from shop.test about Big sale");
    fireEvent.click(screen.getByRole("button", { name: "Move" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Folder name" }), { target: { value: "  Deals  " } });
    fireEvent.click(screen.getByRole("button", { name: "Mark as Read" }));
    fireEvent.change(description, { target: { value: "   " } });
    expect((screen.getByRole("button", { name: "Save rule" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(description, { target: { value: " Move shop sales to Deals " } });
    fireEvent.click(screen.getByRole("button", { name: "Save rule" }));
    await waitFor(() => expect(saved).toHaveLength(1));
    expect(ruleTitle).toHaveBeenCalledWith(expect.anything(), "Move shop sales to Deals");
    const [list] = saved;
    expect(list.slice(0, 1)).toEqual([own]);
    expect(list[1]).toMatchObject({
      title: "Shop sale archive",
      description: "Move shop sales to Deals",
      action: "move_to_folder",
      folder: "Deals",
      enabled: true,
      markAsRead: true,
    });
    expect(list[1].id).toMatch(/^custom_\d+$/);
    expect(list).toHaveLength(2);
    expect(screen.queryByRole("textbox", { name: "Rule description" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.click(screen.getByRole("button", { name: "Reclassify this email" }));
    await waitFor(() => expect(decide).toHaveBeenCalledTimes(2));
    const again = decide.mock.calls[1] as unknown as [{ customRules: CustomRule[] }];
    expect(again[0].customRules.map((r) => r.description)).toContain("Move shop sales to Deals");
    await waitFor(() => expect(screen.queryByRole("button", { name: "Reclassify this email" })).toBeNull());
  });

  it("explains why a chosen rule missed: a catalogue rule without the model, a custom rule with it", async () => {
    const explainMismatch = vi.fn(async () => ({ reasoning: "The rule wants mail about rockets." }));
    const rockets = customRule("custom_r", { title: "Rockets", description: "Archive mail about rockets", bodyContainsConstraint: { contains: "rocket" } });
    const ended: string[] = [];
    await explain(decision({ classification: classified("marketing", 60, "Promotional") }), {
      customRules: [rockets],
      rules: [catalogRule("marketing", { enabled: true })],
      services: { explainMismatch },
      beginSidebarActivity: (kind) => () => void ended.push(kind),
    });
    fireEvent.click(screen.getByRole("button", { name: "Select a rule that should have matched" }));
    expect(screen.getByText("Pick a rule below to get an explanation for why this email did not match it.")).toBeTruthy();
    const go = () => screen.getByRole("button", { name: "Explain why it missed" }) as HTMLButtonElement;
    expect(go().disabled).toBe(true);

    fireEvent.click(screen.getByRole("option", { name: /^Marketing/ }));
    fireEvent.click(go());
    await screen.findByText(/The model's confidence for Marketing is 60%, which is below this rule's threshold of 75%/);
    expect(explainMismatch).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole("option", { name: /^Rockets/ }));
    expect(screen.getByText("Pick a rule below to get an explanation for why this email did not match it.")).toBeTruthy();
    fireEvent.click(go());
    await screen.findByText("The rule wants mail about rockets.");
    expect(explainMismatch).toHaveBeenCalledWith(
      expect.anything(),
      expect.objectContaining({
        ruleId: "custom_r",
        label: "Rockets",
        isCustomRule: true,
        enabled: true,
        subject: "Big sale",
        classificationCategory: "marketing",
        classificationConfidence: 60,
        allowlisted: false,
        failedConstraint: expect.stringContaining("rocket"),
      }),
    );
    expect(ended).toEqual(["analyzing_email", "analyzing_email", "analyzing_email"]);
  });

  it.each([
    ["the failure's message", new Error("Anthropic API error 529: overloaded"), "Anthropic API error 529: overloaded"],
    ["the fixed text without one", new Error(""), "Explanation failed. Check your model settings."],
  ])("shows %s under the picker button and stays open", async (_name, failure, text) => {
    const explainMismatch = vi.fn(async () => Promise.reject(failure));
    await explain(decision({ classification: classified("personal", 80) }), {
      customRules: [customRule("custom_x", { title: "Rule X" })],
      services: { explainMismatch },
    });
    fireEvent.click(screen.getByRole("button", { name: "Select a rule that should have matched" }));
    fireEvent.click(screen.getByRole("option", { name: /^Rule X/ }));
    fireEvent.click(screen.getByRole("button", { name: "Explain why it missed" }));
    await waitFor(() => expect(within(screen.getByRole("dialog")).getByRole("alert").textContent).toBe(text));
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});
