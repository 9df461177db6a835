import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import type { DecisionTrace } from "../triage/signals/lists";
import { accountMailAction, traceWithFinalAction } from "./actions";
import { BuiltinRuleEditor } from "./BuiltinRuleEditor";
import { ExplanationDialog, type ExplanationDialogProps } from "./ExplanationDialog";
import { RulePicker, type RulePickerItem } from "./RulePicker";
import { suggestRuleDescription } from "./suggestRuleDescription";
import { TraceView } from "./TraceView";

afterEach(cleanup);

describe("suggested wording of a new rule", () => {
  it.each([
    [{ category: "cold_email", action: "trash" }, "Trash cold email emails"],
    [{ from: "Shop <deals@mail.shop.test>", subject: "  Big\n  sale ", action: "archive" }, "Archive emails from mail.shop.test about Big sale"],
    [{ from: "deals@shop.test", category: "marketing", action: "label" }, "Label marketing emails from shop.test"],
    [{ from: "  The   Shop  ", action: "move_to_folder" }, "Move emails from The Shop"],
    [{ subject: "Weekly digest", category: "newsletter", action: "quarantine" }, "Quarantine emails about Weekly digest"],
    [{ from: "a@b.test" }, "Archive emails from b.test"],
    [{ action: "unknown_word" }, "Archive similar emails"],
    [{ from: "", subject: "   ", category: " _ " }, "Archive similar emails"],
  ])("%o → %s", (input, expected) => {
    expect(suggestRuleDescription(input)).toBe(expected);
  });
});

describe("trace helpers", () => {
  const trace: DecisionTrace = { from: "a@b.test", subject: "Hi", steps: [], finalAction: "archive" };

  it.each([
    ["absent", undefined, "trashed", undefined],
    ["same action", trace, "archive", trace],
  ])("keeps the trace itself when %s", (_n, t, action, expected) => {
    expect(traceWithFinalAction(t, action)).toBe(expected);
  });

  it("replaces the final action on a copy", () => {
    const next = traceWithFinalAction(trace, "left");
    expect(next).toEqual({ ...trace, finalAction: "left" });
    expect(trace.finalAction).toBe("archive");
  });

  it.each([
    ["a known account", "o1", { provider: "outlook", email: "me@outlook.test" }],
    ["an unknown account", "gone", { provider: "gmail", email: "gone" }],
  ])("the account mail action names the provider and address of %s", async (_n, accountId, expected) => {
    const dispatch = vi.fn().mockResolvedValue(undefined);
    const act = accountMailAction(() => [{ id: "o1", provider: "outlook", email: "me@outlook.test" }], "activity-explain", dispatch);
    await act({ accountId, seq: 4, action: "archive", markAsRead: false });
    expect(dispatch).toHaveBeenCalledWith({ accountId, seq: 4, action: "archive", markAsRead: false, ...expected, origin: "activity-explain" });
  });

  it("the account mail action fails when the action fails", async () => {
    const act = accountMailAction(() => [], "x", () => Promise.reject(new Error("No such message")));
    await expect(act({ accountId: "g1", seq: 1, action: "trash", markAsRead: false })).rejects.toThrow("No such message");
  });
});

describe("trace view", () => {
  const base: DecisionTrace = {
    from: "Ann <ann@shop.test>",
    subject: "Sale",
    finalAction: "move_to_folder",
    steps: [
      { label: "Allowlist", result: "skip", detail: "No entry" },
      {
        label: "Rules",
        result: "pass",
        detail: "Matched",
        subSteps: [
          { label: "Newsletters", result: "fail", detail: "below threshold" },
          { label: "Shopping", result: "pass", detail: "over threshold" },
        ],
      },
    ],
  };

  it("shows each step with its icon, and sub-steps indented only where they exist", () => {
    const { container } = render(<TraceView trace={{ ...base, folder: "Deals" }} />);
    const steps = container.querySelectorAll(".trace-view__steps > li");
    expect(Array.from(steps, (s) => s.querySelector(".trace-step__line")!.textContent)).toEqual(["–AllowlistNo entry", "✓RulesMatched"]);
    expect(steps[0].querySelector(".trace-step__subs")).toBeNull();
    expect(Array.from(steps[1].querySelectorAll(".trace-step__subs li"), (s) => s.textContent)).toEqual([
      "✗Newslettersbelow threshold",
      "✓Shoppingover threshold",
    ]);
    expect(container.querySelector(".trace-view__final")!.textContent).toBe("Final action Move to Deals");
  });

  it.each([
    ["a clean sender on the block list check", "Spamhaus DBL check", "fail", "✓", "pass"],
    ["a listed sender", "Spamhaus DBL check", "pass", "✗", "fail"],
    ["an unchecked sender", "Spamhaus DBL check", "skip", "–", "skip"],
    ["a blocked sender", "Blocked sender check", "pass", "✗", "fail"],
    ["phishing caught", "Phishing pre-filter", "pass", "✗", "fail"],
    ["a dangerous attachment", "Dangerous attachment signal", "pass", "✗", "fail"],
    ["an allowed sender", "Allowlist check", "pass", "✓", "pass"],
    ["a rule that did not match", "Active Stack resolution", "fail", "✗", "fail"],
  ] as const)("marks %s by whether the message passed", (_name, label, result, icon, tone) => {
    const { container } = render(<TraceView trace={{ ...base, steps: [{ label, result, detail: "d" }] }} />);
    const step = container.querySelector(".trace-view__steps > li")!;
    expect(step.querySelector(".trace-step__icon")!.textContent).toBe(icon);
    expect(step.className).toBe(`trace-step trace-step--${tone}`);
  });

  it.each([
    ["left", "Final action Left in place"],
    ["needs_review", "Final action needs review"],
    ["unsubscribed", "Final action Unsubscribed"],
  ])("without a folder the final action %s stands alone", (finalAction, text) => {
    const { container } = render(<TraceView trace={{ ...base, finalAction }} />);
    expect(container.querySelector(".trace-view__final")!.textContent).toBe(text);
  });
});

describe("explanation dialog", () => {
  const trace: DecisionTrace = { from: "a@b.test", subject: "S", steps: [{ label: "Only step", result: "pass", detail: "" }], finalAction: "archive" };

  function Harness(p: Partial<ExplanationDialogProps> & { onClose?: () => void; outerKeys?: string[] }) {
    const [key, setKey] = useState(1);
    return (
      <>
        <button type="button" onClick={() => setKey((k) => k + 1)}>
          next item
        </button>
        <ExplanationDialog title="Explain message" onClose={p.onClose ?? (() => undefined)} resetKey={key} {...p} />
      </>
    );
  }

  const selectedTab = () => screen.getAllByRole("tab").find((t) => t.getAttribute("aria-selected") === "true")!.textContent;

  it("Ctrl or Cmd with 1 and 2 switch tabs, other chords do not, and a new item returns to the explanation", () => {
    render(<Harness trace={trace} explainTabLabel="Explain / Refine" />);
    expect(selectedTab()).toBe("Explain / Refine");
    fireEvent.keyDown(window, { key: "2", ctrlKey: true });
    expect(selectedTab()).toBe("Trace");
    expect(screen.getByText("Evaluation path")).toBeTruthy();
    fireEvent.keyDown(window, { key: "1", metaKey: true });
    expect(selectedTab()).toBe("Explain / Refine");
    fireEvent.keyDown(window, { key: "2", ctrlKey: true, shiftKey: true });
    fireEvent.keyDown(window, { key: "2", ctrlKey: true, altKey: true });
    fireEvent.keyDown(window, { key: "2" });
    expect(selectedTab()).toBe("Explain / Refine");
    fireEvent.click(screen.getByRole("tab", { name: "Trace" }));
    expect(selectedTab()).toBe("Trace");
    fireEvent.click(screen.getByText("next item"));
    expect(selectedTab()).toBe("Explain / Refine");
  });

  it("without a trace there are no tabs and Ctrl+2 does nothing", () => {
    render(<Harness reasoning="Because." />);
    expect(screen.queryAllByRole("tab")).toHaveLength(0);
    fireEvent.keyDown(window, { key: "2", ctrlKey: true });
    expect(screen.getByText("Because.")).toBeTruthy();
    expect(screen.queryByText("Evaluation path")).toBeNull();
  });

  it("Escape closes the dialog and no window handler of the page sees it", () => {
    const onClose = vi.fn();
    const page = vi.fn();
    window.addEventListener("keydown", page);
    try {
      render(<Harness onClose={onClose} />);
      fireEvent.keyDown(window, { key: "Escape" });
      expect(onClose).toHaveBeenCalledTimes(1);
      expect(page).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener("keydown", page);
    }
  });

  const header = () =>
    Array.from(document.querySelectorAll(".explanation__header dt"), (dt) => `${dt.textContent}: ${dt.nextElementSibling!.textContent}`);

  it.each<[string, Partial<ExplanationDialogProps>, string[]]>([
    [
      "empty message with metadata and zero confidence",
      { actionLabel: "Allowed", categoryLabel: "Unknown", confidence: 0 },
      ["From: (no sender)", "Subject: (no subject)", "Action: Allowed", "Category: Unknown"],
    ],
    [
      "every field",
      {
        from: "a@b.test",
        to: "me@c.test",
        cc: "x@d.test",
        subject: "Hi",
        listId: "news.b.test",
        actionLabel: "Moved",
        actionDetail: "to Deals",
        actionStatus: "Preview",
        categoryLabel: "Newsletter",
        confidence: 87,
      },
      [
        "From: a@b.test",
        "To: me@c.test",
        "CC: x@d.test",
        "Subject: Hi",
        "List-Id: news.b.test",
        "Action: Movedto DealsPreview",
        "Category: Newsletter",
        "Confidence: 87%",
      ],
    ],
    ["no metadata", { from: "a@b.test", subject: "Hi", actionLabel: "Archived", showMetadata: false, confidence: 50 }, ["From: a@b.test", "Subject: Hi", "Action: Archived"]],
  ])("header: %s", (_n, p, expected) => {
    render(<Harness {...p} />);
    expect(header()).toEqual(expected);
  });

  it("masks addresses in the header and in button labels, and shows sections instead of flat buttons", () => {
    const click = vi.fn();
    render(
      <Harness
        from="Ann <ann@shop.test>"
        subject="Private subject"
        reasoningTitle="Why it matched"
        reasoning="Matched rule: Deals"
        actionCardTitle="Refine this result"
        actionButtons={[{ label: "never shown", onClick: click }]}
        actionSections={[{ title: "Lists", description: "Change the lists", actions: [{ label: "Add ann@shop.test to allowlist", onClick: click, style: "neutral" }] }]}
      />,
    );
    expect(screen.queryByText("never shown")).toBeNull();
    const button = screen.getByRole("button", { name: "Add ann@shop.test to allowlist" });
    expect(button.querySelector(".private")!.textContent).toBe("ann@shop.test");
    expect(Array.from(document.querySelectorAll(".explanation__header .private"), (e) => e.textContent)).toEqual(["ann@shop.test", "Private subject"]);
    fireEvent.click(button);
    expect(click).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Why it matched")).toBeTruthy();
    expect(screen.getByText("Change the lists")).toBeTruthy();
  });
});

describe("rule picker", () => {
  const items: RulePickerItem[] = [
    { id: "c1", label: "Shop receipts", sourceLabel: "Custom", description: "Archive receipts from shops" },
    { id: "r_news", label: "Newsletters", sourceLabel: "Built-in", description: "archive" },
    { id: "r_spam", label: "Spam", sourceLabel: "Built-in", description: "trash", disabled: true },
  ];
  const shown = () => Array.from(document.querySelectorAll(".rule-picker__label"), (e) => e.textContent);

  it.each([
    ["", ["Shop receipts", "Newsletters", "Spam"]],
    ["  NEWS ", ["Newsletters"]],
    ["built-in", ["Newsletters", "Spam"]],
    ["receipts from", ["Shop receipts"]],
    ["disabled", ["Spam"]],
    ["custom archive", ["Shop receipts"]],
    ["newsletters custom", []],
  ])("filter %j", (query, expected) => {
    render(<RulePicker items={items} onSelect={() => undefined} />);
    fireEvent.change(screen.getByPlaceholderText("Filter rules..."), { target: { value: query } });
    expect(shown()).toEqual(expected);
    if (expected.length === 0) expect(screen.getByText("No rules match your filter.")).toBeTruthy();
  });

  it("clears by the ✕ button and by Escape without closing its dialog, shows the selection and picks on click", () => {
    const onSelect = vi.fn();
    const onClose = vi.fn();
    render(
      <ExplanationDialog title="t" onClose={onClose}>
        <RulePicker items={items} selectedId="r_news" onSelect={onSelect} searchPlaceholder="Find" noResultsText="Nothing here." />
      </ExplanationDialog>,
    );
    const box = screen.getByPlaceholderText("Find");
    expect(screen.queryByRole("button", { name: "Clear search" })).toBeNull();
    fireEvent.change(box, { target: { value: "zzz" } });
    expect(screen.getByText("Nothing here.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(shown()).toHaveLength(3);
    fireEvent.change(box, { target: { value: "spam" } });
    fireEvent.keyDown(box, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    expect(shown()).toHaveLength(3);
    fireEvent.keyDown(box, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("option", { selected: true }).textContent).toContain("Selected");
    fireEvent.click(screen.getByRole("option", { name: /Spam/ }));
    expect(onSelect).toHaveBeenCalledWith("r_spam");
  });

  it("shows the empty text without items", () => {
    render(<RulePicker items={[]} onSelect={() => undefined} emptyText="No active rules available." />);
    expect(screen.getByText("No active rules available.")).toBeTruthy();
  });
});

describe("built-in rule editor", () => {
  it.each([
    ["Trash", { action: "trash", folder: undefined }],
    ["Move", { action: "move_to_folder", folder: "Old" }],
  ])("choosing %s keeps the folder only where it matters", (button, patch) => {
    const onUpdate = vi.fn();
    render(<BuiltinRuleEditor rule={{ action: "label", folder: "Old", threshold: 70 }} onUpdate={onUpdate} />);
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(onUpdate).toHaveBeenCalledWith(patch);
  });

  it("edits the folder, sets the threshold from the strength and hides Label when unsupported", () => {
    const onUpdate = vi.fn();
    render(<BuiltinRuleEditor rule={{ action: "move_to_folder", folder: "", threshold: 99 }} onUpdate={onUpdate} supportsLabel={false} />);
    expect(screen.queryByRole("button", { name: "Label" })).toBeNull();
    fireEvent.change(screen.getByPlaceholderText("Folder name..."), { target: { value: "Deals" } });
    expect(onUpdate).toHaveBeenLastCalledWith({ folder: "Deals" });
    fireEvent.change(screen.getByRole("slider"), { target: { value: "100" } });
    expect(onUpdate).toHaveBeenLastCalledWith({ threshold: 50 });
    expect(screen.getByText("Less filtering")).toBeTruthy();
  });
});

describe("refine panel", () => {
  it("drops the answer of a request made for an earlier pick, and shows a failure as text", async () => {
    const { RefinePanel } = await import("./RefinePanel");
    const pending: { resolve: (v: { suggestedDescription: string }) => void; reject: (e: Error) => void }[] = [];
    const requestSuggestion = vi.fn(() => new Promise<{ suggestedDescription: string }>((resolve, reject) => void pending.push({ resolve, reject })));
    const custom = [
      { id: "c1", title: "Receipts", description: "Archive receipts", action: "archive", enabled: true },
      { id: "c2", title: "Digests", description: "Archive digests", action: "archive", enabled: true },
      { id: "c3", title: "Old", description: "Archive old", action: "archive", enabled: false },
    ];
    render(
      <RefinePanel rules={[]} customRules={custom} matched={null} mode="match" autoSuggest={false} supportsLabel requestSuggestion={requestSuggestion} onApplyWording={async () => undefined} />,
    );
    // Only enabled rules can be picked.
    expect(Array.from(document.querySelectorAll(".rule-picker__label"), (e) => e.textContent)).toEqual(["Receipts", "Digests"]);
    fireEvent.click(screen.getByRole("option", { name: /Receipts/ }));
    fireEvent.click(screen.getByRole("button", { name: "Suggest better wording" }));
    expect(screen.getByRole("button", { name: "Thinking…" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    fireEvent.click(screen.getByRole("option", { name: /Digests/ }));
    await act(async () => pending[0].resolve({ suggestedDescription: "late answer for receipts" }));
    expect(screen.queryByText("late answer for receipts")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Suggest better wording" }));
    expect(requestSuggestion).toHaveBeenLastCalledWith(expect.objectContaining({ ruleId: "c2", isCustomRule: true, mode: "match" }));
    await act(async () => pending[1].reject(new Error("model unavailable")));
    expect(screen.getByText("model unavailable")).toBeTruthy();
  });
});
