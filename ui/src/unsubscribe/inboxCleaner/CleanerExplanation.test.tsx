import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { InboxCleanerScreen, type InboxCleanerScreenProps } from "./InboxCleanerScreen";
import { installFakeChannel } from "../../testing/fakeChannel";
import { setTransportForTests } from "../../shared/channel";
import type { Decision, DecisionInput } from "../../triage/decision/decideMessage";
import type { CustomRule, ListEntry, ProtectionEntry } from "../../triage/rules/rules";
import { defaultInterfaceSettings, defaultModelSettings } from "../../triage/settings/settings";
import type { InboxMessage } from "../inboxScan/scannedMessage";
import type { CleanerCommands } from "./commands";
import type { RuleModel } from "../../activity/activityRefinements";
import { cleanerActionLine, cleanerOutcomePath, cleanerPlannedActions } from "./CleanerExplanation";
import type { ScannedMessage } from "../inboxScan/scannedMessage";

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  setTransportForTests(null);
});

const newsletter = { id: "newsletter", category: "newsletter", label: "Newsletter", threshold: 80, action: "archive", enabled: true };

const ruleDecision = (rule: { id: string; action: string }, label = "Newsletter", shouldUnsubscribe = false): Decision => ({
  route: "evaluated",
  classification: { category: "newsletter", confidence: 95, reasoning: "A weekly digest", status: "ok" },
  resolution: { activeRule: { ...newsletter, ...rule, label }, matchedRuleId: rule.id, activityAction: "archived", ruleAction: rule.action },
  shouldUnsubscribe,
  plannedActions: [],
  trace: { from: "", subject: "", finalAction: rule.action, steps: [{ label: "Rules", result: "pass", detail: "matched" }] },
});
const allowed = (confidence = 40): Decision => ({
  route: "evaluated",
  classification: { category: "personal", confidence, reasoning: "Looks personal", status: "ok" },
  resolution: null,
  shouldUnsubscribe: false,
  plannedActions: [],
  trace: { from: "", subject: "", finalAction: "allowed", steps: [] },
});

let seq = 0;
const message = (from: string, fields: Partial<InboxMessage> = {}): InboxMessage => ({
  accountId: "a",
  seq: ++seq,
  uid: seq,
  messageId: `<c${seq}@x.example>`,
  isRead: true,
  from,
  to: "me@home.example",
  subject: `Subject ${seq}`,
  body: "",
  ...fields,
});

interface Lists {
  customRules: CustomRule[];
  allowlist: ListEntry[];
  blockedSenders: ListEntry[];
  unsubscribeProtection: ProtectionEntry[];
}

function setup(messages: InboxMessage[], decide: (input: DecisionInput) => Decision, initial: Partial<Lists> = {}) {
  installFakeChannel({ fetch_inbox_messages: messages });
  const decisions: DecisionInput[] = [];
  const state: { current: Lists } = { current: { customRules: [], allowlist: [], blockedSenders: [], unsubscribeProtection: [], ...initial } };
  const model: RuleModel & { refine: ReturnType<typeof vi.fn> } = {
    title: async (_s, d) => `Title of ${d.split(" ")[0]}`,
    refine: vi.fn(async () => ({ suggestedDescription: "Archive digests except from friends", reasoning: "Narrower." })),
  };
  const commands: CleanerCommands = { applyMailAction: vi.fn(async () => undefined), autoUnsubscribe: vi.fn(), cancelAutomaticUnsubscribes: vi.fn(async () => null) };
  function Harness() {
    const [lists, setLists] = useState(state.current);
    state.current = lists;
    const change = (f: (l: Lists) => Lists) =>
      setLists((prev) => {
        const next = f(prev);
        state.current = next;
        return next;
      });
    const props: InboxCleanerScreenProps = {
      accounts: [{ id: "a", provider: "gmail", email: "me@home.example", status: "connected", autoUnsubscribeEnabled: true }],
      modelSettings: { ...defaultModelSettings, apiKey: "sk-test" },
      settings: { ...defaultInterfaceSettings, postUnsubscribeAction: null },
      rules: [newsletter],
      ...lists,
      onSaveUnsubscribeProtection: (next) => change((l) => ({ ...l, unsubscribeProtection: next })),
      onSaveCustomRules: (next) => change((l) => ({ ...l, customRules: next })),
      addToBlocklist: (v) => change((l) => ({ ...l, blockedSenders: [...l.blockedSenders, { id: `b_${v}`, domain: v }] })),
      addToProtection: (key) => change((l) => ({ ...l, unsubscribeProtection: [...l.unsubscribeProtection, { id: `p_${key}`, key, name: key, deliveryKind: "manual" }] })),
      addToAllowlist: (v) => change((l) => ({ ...l, allowlist: [...l.allowlist, { id: `a_${v}`, domain: v }] })),
      unsubscribedSenders: new Set(),
      addActivityItems: () => undefined,
      isActive: true,
      commands,
      ruleModel: model,
      decide: async (input) => {
        decisions.push(input);
        return decide(input);
      },
    };
    return <InboxCleanerScreen {...props} />;
  }
  render(<Harness />);
  return { state, decisions, model };
}

const scan = async () => {
  fireEvent.click(screen.getByRole("button", { name: "Scan Inbox" }));
  await screen.findByText(/messages? classified|Matched messages/);
};
const dialog = () => screen.getByRole("dialog");
const refineButtons = () => Array.from(dialog().querySelectorAll(".explanation__card .explanation__buttons button"), (b) => b.textContent);

describe("Inbox Cleaner explanation", () => {
  const record = (fields: Partial<ScannedMessage>): ScannedMessage =>
    ({
      accountId: "a",
      seq: 1,
      from: "Ann <ann@shop.example>",
      to: "",
      subject: "",
      body: "",
      unsubscribeLinks: [],
      category: "newsletter",
      confidence: 80,
      matchedRuleId: null,
      ruleAction: null,
      ruleLabel: null,
      markAsRead: false,
      shouldUnsubscribe: false,
      classificationStatus: "allowed",
      scanRoute: "evaluated",
      ...fields,
    }) as ScannedMessage;

  it.each<[string, Partial<ScannedMessage>, { blocked?: ListEntry[]; allow?: ListEntry[]; custom?: CustomRule[] }, string]>([
    ["spamhaus", { scanRoute: "blocked", debugTrace: { steps: [{ label: "Spamhaus DBL check", result: "pass", detail: "" }] } }, {}, "spamhaus-blocked"],
    ["blocked address", { scanRoute: "blocked" }, { blocked: [{ id: "b", domain: "ann@shop.example" }] }, "email-block"],
    ["blocked domain", { scanRoute: "blocked" }, { blocked: [{ id: "b", domain: "shop.example" }] }, "domain-block"],
    ["allowed domain", { scanRoute: "allowlisted" }, { allow: [{ id: "a", domain: "shop.example" }] }, "domain-allowlist"],
    ["custom rule", { matchedRuleId: "custom_1" }, { custom: [{ id: "custom_1", description: "x", action: "archive", enabled: true }] }, "custom-rule-matched"],
    ["catalogue rule", { matchedRuleId: "newsletter" }, {}, "builtin-rule-matched"],
    ["no classification", { confidence: 0 }, {}, "cannot-classify"],
    ["classified, no rule", {}, {}, "no-rule-matched"],
  ])("outcome path: %s", (_n, fields, l, expected) => {
    expect(cleanerOutcomePath(record(fields), { blockedSenders: l.blocked ?? [], allowlist: l.allow ?? [], customRules: l.custom ?? [] })).toBe(expected);
  });

  it.each<[string, Partial<ScannedMessage>, string | null, { label: string; detail?: string }, string[]]>([
    ["move", { ruleAction: "move_to_folder", folder: "Deals", markAsRead: true, isRead: false }, null, { label: "Move", detail: ' to "Deals"' }, ["move_to_folder", "mark_as_read"]],
    ["unsubscribe with post action", { ruleAction: "archive", shouldUnsubscribe: true }, "trash", { label: "UNSUBSCRIBE + Trash" }, ["unsubscribe"]],
    ["unsubscribe with rule action", { ruleAction: "label", folder: "News", shouldUnsubscribe: true }, null, { label: "UNSUBSCRIBE + Label", detail: ' to "News"' }, ["unsubscribe"]],
    ["unsubscribe only", { shouldUnsubscribe: true }, null, { label: "UNSUBSCRIBE" }, ["unsubscribe"]],
    ["mark as read only", { markAsRead: true, isRead: false }, null, { label: "Mark as read" }, ["mark_as_read"]],
  ])("action line and plan: %s", (_n, fields, post, line, planned) => {
    const m = record(fields);
    expect(cleanerActionLine(m, true, { ...defaultInterfaceSettings, postUnsubscribeAction: post })).toEqual(line);
    expect(cleanerPlannedActions(m).map((a) => a.type)).toEqual(planned);
  });

  it("explains a match before anything is done and offers no post-action corrections", async () => {
    setup([message("Digest <digest@paper.example>", { unsubscribeLinks: ["https://paper.example/u"] })], () => ruleDecision(newsletter));
    await scan();
    fireEvent.click(screen.getByRole("button", { name: "Explain" }));
    expect(within(dialog()).getByText("Explain match")).toBeTruthy();
    expect(within(dialog()).getByText("Why it matched")).toBeTruthy();
    expect(dialog().querySelector(".activity-detail__reasoning")!.textContent).toBe("Matched rule: NewsletterSelected unsubscribe URL: https://paper.example/u");
    expect(within(dialog()).getByRole("tab", { name: "Explain" })).toBeTruthy();
    const labels = refineButtons();
    // Built-in rules cannot be switched off here: the screen was given no way to change them.
    expect(labels.slice(0, 6)).toEqual([
      "Keep this subscription",
      "Refine this built-in rule (threshold / action)",
      "Select another rule that should have matched",
      "Override with a custom rule",
      "Add digest@paper.example to allowlist",
      "Add paper.example to allowlist",
    ]);
    expect(labels).toContain("Add paper.example to unsubscribe protection");
    for (const never of ["Attempt unsubscribe now", "Mark this message as unread", "Disable this built-in rule", "Apply additional actions to this message"])
      expect(labels).not.toContain(never);
  });

  it("keeping a subscription protects it, closes the dialog and drops the unsubscribe", async () => {
    const { state } = setup([message("Digest <digest@paper.example>", { unsubscribeLinks: ["https://paper.example/u"] })], () => ruleDecision(newsletter));
    await scan();
    expect(screen.getByRole("region", { name: "Matched messages" }).querySelector(".badge")!.textContent).toBe("Unsubscribe");
    fireEvent.click(screen.getByRole("button", { name: "Explain" }));
    expect(dialog().querySelector(".explanation__action")!.textContent).toBe("UNSUBSCRIBE + Archive");
    expect(refineButtons()[0]).toBe("Keep this subscription");
    fireEvent.click(screen.getByRole("button", { name: "Keep this subscription" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(state.current.unsubscribeProtection).toMatchObject([{ key: "digest@paper.example", senderEmail: "digest@paper.example" }]);
    await waitFor(() => expect(screen.getByRole("region", { name: "Matched messages" }).querySelector(".badge")).toBeNull());
  });

  it("a custom rule made from a non-matching message re-plans it at once and re-checks the others", async () => {
    const ann = message("Ann <ann@shop.example>");
    const bob = message("Bob <bob@shop.example>");
    const { state, decisions } = setup([ann, bob, message("Digest <digest@paper.example>")], (input) => {
      const custom = input.customRules.find((r) => r.description.includes("shop.example"));
      if (custom && input.from.includes("shop.example")) return ruleDecision({ id: custom.id, action: String(custom.action) }, String(custom.title));
      return input.from.includes("paper") ? ruleDecision(newsletter) : allowed();
    });
    await scan();
    const nonMatching = screen.getByRole("region", { name: "Non-matching messages" });
    fireEvent.click(within(nonMatching).getAllByRole("button", { name: "Explain" })[0]);
    expect(within(dialog()).getByText("Explain message")).toBeTruthy();
    expect(within(dialog()).getByText("Why it did not match any rules")).toBeTruthy();
    expect(dialog().querySelector(".activity-detail__reasoning")!.textContent).toBe("Looks personal");
    fireEvent.click(within(dialog()).getByRole("button", { name: "Create a custom rule from this email" }));
    const description = within(dialog()).getByRole("textbox", { name: "Rule description" }) as HTMLTextAreaElement;
    expect(description.value).toBe(`Archive emails from shop.example about ${ann.subject}`);
    fireEvent.click(within(dialog()).getByRole("button", { name: "Trash" }));
    const before = decisions.length;
    await act(async () => fireEvent.click(within(dialog()).getByRole("button", { name: "Save rule" })));
    await waitFor(() => expect(screen.getByRole("region", { name: "Matched messages" }).querySelectorAll(".scan-card")).toHaveLength(3));

    const [created] = state.current.customRules;
    expect(created).toMatchObject({ title: "Title of Archive", action: "trash", enabled: true });
    expect(created.id).toMatch(new RegExp(`^custom_\\d+_${ann.seq}$`));
    // The message itself first, then every non-matching message with the new list.
    const later = decisions.slice(before);
    expect(later[0].from).toBe(ann.from);
    expect(later.slice(1).map((d) => d.from)).toContain(bob.from);
    expect(later.every((d) => d.customRules.some((r) => r.id === created.id))).toBe(true);
    // The open dialog follows its message into the matched list.
    expect(within(dialog()).getByText("Explain match")).toBeTruthy();
    expect(dialog().querySelector(".explanation__action")!.textContent).toBe("Trash");
    expect(refineButtons()).not.toContain("Create a custom rule from this email");
  });

  it("a sender added to the block list re-matches the plan without asking the model", async () => {
    const { state, decisions } = setup([message("Ann <ann@shop.example>")], (input) =>
      input.blockedSenders.some((e) => input.from.includes(e.domain)) ? { ...ruleDecision({ id: "blocked", action: "trash" }, "Blocked Sender"), route: "blocked" } : allowed(),
    );
    await scan();
    fireEvent.click(screen.getByRole("button", { name: "Explain" }));
    const before = decisions.length;
    fireEvent.click(within(dialog()).getByRole("button", { name: "Add shop.example to block list" }));
    expect(state.current.blockedSenders.map((e) => e.domain)).toEqual(["shop.example"]);
    await waitFor(() => expect(screen.getByRole("region", { name: "Matched messages" })).toBeTruthy());
    expect(decisions.slice(before).every((d) => d.cachedClassification !== undefined)).toBe(true);
    expect(within(dialog()).getByText("Explain match")).toBeTruthy();
  });

  it("refining a matched custom rule asks for wording by itself and re-checks with the new description", async () => {
    const rule: CustomRule = { id: "custom_1", title: "Digests", description: "Archive digests", action: "archive", enabled: true };
    const { state, decisions, model } = setup(
      [message("Digest <digest@paper.example>"), message("Ann <ann@shop.example>")],
      (input) => (input.from.includes("paper") ? ruleDecision({ id: "custom_1", action: "archive" }, "Digests") : allowed()),
      { customRules: [rule] },
    );
    await scan();
    fireEvent.click(within(screen.getByRole("region", { name: "Matched messages" })).getByRole("button", { name: "Explain" }));
    fireEvent.click(within(dialog()).getByRole("button", { name: "Refine this rule" }));
    const wording = (await within(dialog()).findByRole("textbox", { name: "Suggested wording" })) as HTMLTextAreaElement;
    expect(model.refine).toHaveBeenCalledTimes(1);
    expect(model.refine.mock.calls[0][1]).toMatchObject({ ruleId: "custom_1", isCustomRule: true, mode: "exclude", from: "Digest <digest@paper.example>" });
    fireEvent.change(wording, { target: { value: "Archive digests from paper.example" } });
    const before = decisions.length;
    await act(async () => fireEvent.click(within(dialog()).getByRole("button", { name: "Update rule" })));
    await waitFor(() => expect(state.current.customRules[0].description).toBe("Archive digests from paper.example"));
    expect(state.current.customRules[0].title).toBe("Title of Archive");
    await waitFor(() => expect(decisions.length).toBeGreaterThan(before));
    expect(decisions.slice(before).map((d) => [d.from, d.customRules[0].description])).toEqual([["Ann <ann@shop.example>", "Archive digests from paper.example"]]);
    expect(within(dialog()).queryByText("Suggested wording")).toBeNull();
  });
});
