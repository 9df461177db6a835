import { describe, expect, it, vi } from "vitest";
import type { CustomRule, ListEntry } from "../triage/rules/rules";
import {
  buildRefinementOptions,
  refinementButtons,
  undoRefinement,
  undoRefusalText,
  type AppliedRefinement,
  type OutcomePath,
  type RefinementContext,
  type RefinementHandlers,
  type RefinementHandlerName,
} from "./refinements";

const entry = (domain: string): ListEntry => ({ id: `e_${domain}`, domain });

const HANDLER_NAMES: RefinementHandlerName[] = [
  "addToAllowlist",
  "removeFromAllowlist",
  "addToBlockedSenders",
  "removeFromBlockedSenders",
  "moveBlockedToAllowlist",
  "moveAllowlistToBlocked",
  "addToUnsubscribeProtection",
  "removeFromUnsubscribeProtection",
  "disableSpamhaus",
  "enableSpamhaus",
  "disableMarkAsReadNoMatterWhat",
  "enableMarkAsReadNoMatterWhat",
  "disableAutoUnsubscribeGlobal",
  "enableAutoUnsubscribeGlobal",
  "disableAutoUnsubscribeAccount",
  "enableAutoUnsubscribeAccount",
  "changePostUnsubscribeAction",
  "setPostUnsubscribeAction",
  "configureModel",
  "refineThisRule",
  "selectAnotherRuleToRefine",
  "disableThisRule",
  "enableThisRule",
  "deleteThisRule",
  "recreateCustomRule",
  "overrideWithCustomRule",
  "createCustomRule",
  "attemptUnsubscribeNow",
  "retryFailedAction",
  "reconnectMailbox",
  "editActionsOnThisMessage",
  "markAsUnread",
  "markAsRead",
];

function allHandlers(log: string[] = []): RefinementHandlers {
  const h: Record<string, (...a: unknown[]) => void> = {};
  for (const name of HANDLER_NAMES) h[name] = (...args: unknown[]) => void log.push(`${name}(${args.map((a) => JSON.stringify(a)).join(",")})`);
  return h as RefinementHandlers;
}

function ctx(over: Partial<RefinementContext> & { outcomePath: OutcomePath }, state: Partial<RefinementContext["state"]> = {}): RefinementContext {
  return {
    context: "post-action",
    matchedRuleId: null,
    plannedActions: [],
    signals: { senderEmail: "ann@shop.test", senderDomain: "shop.test", senderRaw: "Ann <ann@shop.test>", accountId: "g1" },
    ...over,
    state: {
      allowlist: [],
      blockedSenders: [],
      unsubscribeProtection: [],
      rules: [],
      customRules: [],
      settings: { spamhausEnabled: true, markAsReadNoMatterWhat: false, postUnsubscribeAction: null },
      ...state,
    },
  };
}

const ids = (c: RefinementContext, h = allHandlers()) => buildRefinementOptions(c, h).map((o) => o.id);
const labels = (c: RefinementContext, h = allHandlers()) => buildRefinementOptions(c, h).map((o) => o.label);

describe("the refinement catalogue by outcome path", () => {
  it.each<[string, RefinementContext, string[]]>([
    ["spamhaus on", ctx({ outcomePath: "spamhaus-blocked" }), ["disable-spamhaus", "edit-actions-on-this-message"]],
    [
      "spamhaus already off",
      ctx({ outcomePath: "spamhaus-blocked" }, { settings: { spamhausEnabled: false } }),
      ["edit-actions-on-this-message"],
    ],
    [
      "email block",
      ctx({ outcomePath: "email-block" }, { blockedSenders: [entry("ann@shop.test")] }),
      ["remove-email-from-blocklist", "move-email-block-to-allowlist", "add-domain-to-blocklist", "edit-actions-on-this-message"],
    ],
    [
      "domain block, sender not allowed",
      ctx({ outcomePath: "domain-block" }, { blockedSenders: [entry("shop.test")] }),
      ["remove-domain-from-blocklist", "add-email-to-blocklist", "add-email-to-allowlist", "edit-actions-on-this-message"],
    ],
    [
      "domain block, sender allowed",
      ctx({ outcomePath: "domain-block" }, { blockedSenders: [entry("shop.test")], allowlist: [entry("ANN@shop.test")] }),
      ["remove-domain-from-blocklist", "add-email-to-blocklist", "remove-email-from-allowlist", "edit-actions-on-this-message"],
    ],
    [
      "email allowlist with mark-as-read-always",
      ctx({ outcomePath: "email-allowlist" }, { allowlist: [entry("ann@shop.test")], settings: { markAsReadNoMatterWhat: true } }),
      ["remove-email-from-allowlist", "move-email-allowlist-to-block", "disable-mrnmw", "edit-actions-on-this-message"],
    ],
    [
      "domain allowlist",
      ctx({ outcomePath: "domain-allowlist" }, { allowlist: [entry("shop.test")] }),
      ["remove-domain-from-allowlist", "add-email-to-blocklist-override-domain-allow", "edit-actions-on-this-message"],
    ],
    [
      "domain allowlist, sender blocked",
      ctx({ outcomePath: "domain-allowlist" }, { allowlist: [entry("shop.test")], blockedSenders: [entry("ann@shop.test")] }),
      ["remove-domain-from-allowlist", "remove-email-from-blocklist", "edit-actions-on-this-message"],
    ],
    ["cannot classify", ctx({ outcomePath: "cannot-classify" }), ["configure-model", "edit-actions-on-this-message"]],
    [
      "custom rule",
      ctx({ outcomePath: "custom-rule-matched", matchedRuleId: "c1", matchedRuleKind: "custom" }),
      [
        "refine-this-rule",
        "select-another-rule-to-refine",
        "disable-this-rule",
        "delete-this-rule",
        "add-email-to-allowlist",
        "add-domain-to-allowlist",
        "edit-actions-on-this-message",
      ],
    ],
    [
      "custom path without a matched rule",
      ctx({ outcomePath: "custom-rule-matched" }),
      ["select-another-rule-to-refine", "add-email-to-allowlist", "add-domain-to-allowlist", "edit-actions-on-this-message"],
    ],
    [
      "built-in rule",
      ctx({ outcomePath: "builtin-rule-matched", matchedRuleId: "r_news", matchedRuleKind: "builtin" }),
      [
        "refine-this-rule",
        "select-another-rule-to-refine",
        "disable-this-rule",
        "override-with-custom-rule",
        "add-email-to-allowlist",
        "add-domain-to-allowlist",
        "edit-actions-on-this-message",
      ],
    ],
  ])("%s", (_name, c, expected) => {
    expect(ids(c)).toEqual(expected);
  });

  it("no rule matched: the first six options, in order, for a sender on neither list", () => {
    expect(labels(ctx({ outcomePath: "no-rule-matched" })).slice(0, 6)).toEqual([
      "Create a custom rule from this email",
      "Select a rule that should have matched",
      "Add ann@shop.test to allowlist",
      "Add shop.test to allowlist",
      "Add ann@shop.test to block list",
      "Add shop.test to block list",
    ]);
  });

  it("an address allowed only through its domain is not on the list for the address toggle", () => {
    const c = ctx({ outcomePath: "no-rule-matched" }, { allowlist: [entry("shop.test")] });
    expect(ids(c)).toContain("add-email-to-allowlist");
    expect(ids(c)).toContain("remove-domain-from-allowlist");
    expect(ids(c)).not.toContain("remove-email-from-allowlist");
  });

  it("a domain entry spelled with an @ does not count for the domain toggle", () => {
    const c = ctx({ outcomePath: "no-rule-matched" }, { blockedSenders: [entry("x@shop.test")] });
    expect(ids(c)).toContain("add-domain-to-blocklist");
  });

  it.each([
    ["no e-mail", { senderEmail: null, senderDomain: "shop.test" }, ["add-email-to-allowlist", "add-email-to-blocklist"]],
    ["no domain", { senderEmail: "ann@shop.test", senderDomain: null }, ["add-domain-to-allowlist", "add-domain-to-blocklist"]],
  ])("an option naming a missing value is skipped: %s", (_n, signals, absent) => {
    const got = ids(ctx({ outcomePath: "no-rule-matched", signals }));
    for (const id of absent) expect(got).not.toContain(id);
  });

  it("an option whose handler the screen does not give is absent", () => {
    const h = allHandlers();
    delete h.createCustomRule;
    delete h.addToBlockedSenders;
    expect(ids(ctx({ outcomePath: "no-rule-matched" }), h)).toEqual([
      "select-rule-that-should-have-matched",
      "add-email-to-allowlist",
      "add-domain-to-allowlist",
      "edit-actions-on-this-message",
    ]);
  });

  it("the move option hands the sender address to its handler", async () => {
    const log: string[] = [];
    const options = buildRefinementOptions(ctx({ outcomePath: "email-block" }, { blockedSenders: [entry("ann@shop.test")] }), allHandlers(log));
    await options.find((o) => o.id === "move-email-block-to-allowlist")!.onClick();
    expect(log).toEqual(['moveBlockedToAllowlist("ann@shop.test")']);
  });
});

describe("options after the outcome path", () => {
  const unsub = [{ type: "unsubscribe" }];

  it("an unsubscribe plan offers protection, the post-unsubscribe action and both switches", () => {
    const c = ctx(
      { outcomePath: "no-rule-matched", plannedActions: unsub, signals: { senderEmail: "n@news.test", senderDomain: "news.test", subscriptionGroupKey: "list.news.test", accountId: "g1" } },
      { settings: { postUnsubscribeAction: "archive" } },
    );
    const options = buildRefinementOptions(c, allHandlers());
    const tail = options.slice(-5).map((o) => [o.id, o.label, o.target]);
    expect(tail).toEqual([
      ["add-to-unsub-protection", "Add news.test to unsubscribe protection", { value: "list.news.test" }],
      ["change-post-unsub-action", "Change post-unsubscribe action", undefined],
      ["disable-auto-unsub-account", "Disable auto-unsubscribe for this account", { accountId: "g1" }],
      ["disable-auto-unsub-global", "Disable auto-unsubscribe globally", undefined],
      ["edit-actions-on-this-message", "Apply additional actions to this message", undefined],
    ]);
  });

  it("a protected sender is not offered protection again; without a domain the wording names the sender", () => {
    const base = { senderEmail: "n@news.test", senderDomain: null, accountId: null };
    const protectedCtx = ctx({ outcomePath: "no-rule-matched", plannedActions: unsub, signals: base }, { unsubscribeProtection: [{ key: "n@news.test" }] });
    expect(ids(protectedCtx)).not.toContain("add-to-unsub-protection");
    const open = labels(ctx({ outcomePath: "no-rule-matched", plannedActions: unsub, signals: base }));
    expect(open).toContain("Add this sender to unsubscribe protection");
    expect(ids(ctx({ outcomePath: "no-rule-matched", plannedActions: unsub, signals: base }))).not.toContain("disable-auto-unsub-account");
  });

  // A list kept under a key of another form is the same list.
  it.each([
    ["<list.news.test>", "list.news.test"],
    ["News <List.News.Test>", "list.news.test"],
    ["news.test", "list.news.test"],
    // A List-Id folded in its header leaves its name alone.
    ['"news letters"', '"news letters"'],
  ])("a list kept as %s is not offered protection again", (key, subscriptionGroupKey) => {
    const signals = { senderEmail: "n@mailer.test", senderDomain: "mailer.test", subscriptionGroupKey, accountId: null };
    expect(ids(ctx({ outcomePath: "no-rule-matched", plannedActions: unsub, signals }, { unsubscribeProtection: [{ key }] }))).not.toContain("add-to-unsub-protection");
  });

  it("a protected subscription with links offers removal and an immediate attempt", () => {
    const c = ctx({
      outcomePath: "no-rule-matched",
      signals: { senderEmail: "n@news.test", subscriptionProtected: true, hasUnsubscribeLinks: true },
    });
    const got = buildRefinementOptions(c, allHandlers()).filter((o) => o.id.includes("unsub"));
    expect(got.map((o) => [o.id, o.target, o.scope])).toEqual([
      ["remove-from-unsub-protection", { value: "n@news.test" }, "future-messages"],
      ["attempt-unsubscribe-now", undefined, "this-message"],
    ]);
  });

  it("failed results offer a retry each, and a reconnect when the error is about signing in", () => {
    const c = ctx({
      outcomePath: "no-rule-matched",
      actionResults: [
        { action: { type: "archive" }, status: "success" },
        { action: { type: "move_to_folder", folder: "Receipts" }, status: "error", error: "IMAP: AUTHENTICATIONFAILED" },
        { action: { type: "label", label: "News" }, status: "error", error: "quota exceeded" },
        { action: { type: "mark_as_read" }, status: "success" },
      ],
    });
    const got = buildRefinementOptions(c, allHandlers()).filter((o) => /retry|reconnect|unread/.test(o.id));
    expect(got.map((o) => [o.id, o.label])).toEqual([
      ["retry-failed-1", "Retry: move to “Receipts”"],
      ["reconnect-mailbox-1", "Reconnect mailbox"],
      ["retry-failed-2", "Retry: label “News”"],
      ["mark-as-unread", "Mark this message as unread"],
    ]);
  });

  it("pre-action context drops every post-action-only option and says edit", () => {
    const c = ctx({
      context: "pre-action",
      outcomePath: "no-rule-matched",
      plannedActions: [{ type: "archive" }],
      actionResults: [
        { action: { type: "archive" }, status: "error", error: "token expired" },
        { action: { type: "mark_as_read" }, status: "success" },
      ],
      signals: { senderEmail: "n@news.test", senderDomain: "news.test", subscriptionProtected: true, hasUnsubscribeLinks: true, accountId: "g1" },
    });
    const got = ids(c);
    for (const id of ["attempt-unsubscribe-now", "retry-failed-0", "reconnect-mailbox-0", "mark-as-unread"]) expect(got).not.toContain(id);
    expect(got).toContain("remove-from-unsub-protection");
    expect(labels(c)).toContain("Edit actions on this message");
  });

  it("pre-action context with nothing planned offers no edit", () => {
    expect(ids(ctx({ context: "pre-action", outcomePath: "cannot-classify" }))).toEqual(["configure-model"]);
  });
});

describe("recording a clicked option", () => {
  it("captures the snapshot, then runs the handler, then records", async () => {
    const order: string[] = [];
    const rules: CustomRule[] = [{ id: "c1", title: "Receipts", description: "Archive receipts", action: "archive", enabled: true }];
    const c = ctx({ outcomePath: "custom-rule-matched", matchedRuleId: "c1", matchedRuleKind: "custom" }, { customRules: rules });
    const handlers: RefinementHandlers = {
      deleteThisRule: (id) => {
        order.push(`delete ${id}`);
        rules.splice(0, 1, { ...rules[0], description: "changed by the handler" });
      },
    };
    const recorded: AppliedRefinement[] = [];
    const [option] = buildRefinementOptions(c, handlers, { record: (a) => (order.push("record"), recorded.push(a)) });
    await option.onClick();
    expect(order).toEqual(["delete c1", "record"]);
    expect(recorded).toEqual([
      {
        refinementId: "delete-this-rule",
        label: "Delete this rule",
        scope: "future-messages",
        undoClass: "snapshot",
        target: { ruleId: "c1", ruleKind: "custom" },
        snapshot: {
          prior: { id: "c1", title: "Receipts", description: "Archive receipts", action: "archive", enabled: true },
          expectedCurrent: { exists: false, id: "c1" },
        },
      },
    ]);
  });

  it.each([
    ["create-custom-rule", ctx({ outcomePath: "no-rule-matched" })],
    ["configure-model", ctx({ outcomePath: "cannot-classify" })],
    ["refine-this-rule", ctx({ outcomePath: "builtin-rule-matched", matchedRuleId: "r1" })],
    ["override-with-custom-rule", ctx({ outcomePath: "builtin-rule-matched", matchedRuleId: "r1" })],
    ["edit-actions-on-this-message", ctx({ outcomePath: "no-rule-matched" })],
    [
      "reconnect-mailbox-0",
      ctx({ outcomePath: "no-rule-matched", actionResults: [{ action: { type: "trash" }, status: "error", error: "Login failed" }] }),
    ],
  ])("%s runs its handler but is not recorded", async (id, c) => {
    const log: string[] = [];
    const record = vi.fn();
    await buildRefinementOptions(c, allHandlers(log), { record }).find((o) => o.id === id)!.onClick();
    expect(log).toHaveLength(1);
    expect(record).not.toHaveBeenCalled();
  });

  it("a failing handler is not recorded", async () => {
    const record = vi.fn();
    const [option] = buildRefinementOptions(ctx({ outcomePath: "spamhaus-blocked" }), { disableSpamhaus: () => Promise.reject(new Error("disk full")) }, { record });
    await expect(option.onClick()).rejects.toThrow("disk full");
    expect(record).not.toHaveBeenCalled();
  });

  it("the post-unsubscribe snapshot holds the value before the change", async () => {
    const recorded: AppliedRefinement[] = [];
    const c = ctx({ outcomePath: "no-rule-matched", plannedActions: [{ type: "unsubscribe" }] }, { settings: { postUnsubscribeAction: "trash" } });
    await buildRefinementOptions(c, allHandlers(), { record: (a) => recorded.push(a) })
      .find((o) => o.id === "change-post-unsub-action")!
      .onClick();
    expect(recorded[0].snapshot).toEqual({ prior: "trash", expectedCurrent: null });
  });
});

describe("refinement buttons", () => {
  it("put future-message changes first, keep the order otherwise, and style them", () => {
    const c = ctx({
      outcomePath: "custom-rule-matched",
      matchedRuleId: "c1",
      actionResults: [{ action: { type: "trash" }, status: "error", error: "x" }],
    });
    const buttons = refinementButtons(buildRefinementOptions(c, allHandlers()));
    expect(buttons.map((b) => [b.id, b.style])).toEqual([
      ["refine-this-rule", "neutral"],
      ["select-another-rule-to-refine", "neutral"],
      ["disable-this-rule", "destructive"],
      ["delete-this-rule", "destructive"],
      ["add-email-to-allowlist", "neutral"],
      ["add-domain-to-allowlist", "neutral"],
      ["retry-failed-0", "accent"],
      ["edit-actions-on-this-message", "accent"],
    ]);
  });
});

describe("undoing a recorded refinement", () => {
  const none = { customRules: [], settings: {} };
  const applied = (refinementId: string, target?: AppliedRefinement["target"], undoClass = "trivial"): AppliedRefinement => ({
    refinementId,
    label: refinementId,
    scope: "future-messages",
    undoClass,
    target,
  });

  it.each<[string, AppliedRefinement["target"], string]>([
    ["add-email-to-allowlist", { value: "a@x.test" }, 'removeFromAllowlist("a@x.test")'],
    ["add-domain-to-allowlist", { value: "x.test" }, 'removeFromAllowlist("x.test")'],
    ["remove-email-from-allowlist", { value: "a@x.test" }, 'addToAllowlist("a@x.test")'],
    ["remove-domain-from-allowlist", { value: "x.test" }, 'addToAllowlist("x.test")'],
    ["add-email-to-blocklist", { value: "a@x.test" }, 'removeFromBlockedSenders("a@x.test")'],
    ["add-domain-to-blocklist", { value: "x.test" }, 'removeFromBlockedSenders("x.test")'],
    ["add-email-to-blocklist-override-domain-allow", { value: "a@x.test" }, 'removeFromBlockedSenders("a@x.test")'],
    ["remove-email-from-blocklist", { value: "a@x.test" }, 'addToBlockedSenders("a@x.test")'],
    ["remove-domain-from-blocklist", { value: "x.test" }, 'addToBlockedSenders("x.test")'],
    ["move-email-block-to-allowlist", { value: "a@x.test" }, 'moveAllowlistToBlocked("a@x.test")'],
    ["move-email-allowlist-to-block", { value: "a@x.test" }, 'moveBlockedToAllowlist("a@x.test")'],
    ["add-to-unsub-protection", { value: "list.x.test" }, 'removeFromUnsubscribeProtection("list.x.test")'],
    ["remove-from-unsub-protection", { value: "list.x.test" }, 'addToUnsubscribeProtection("list.x.test")'],
    ["disable-spamhaus", undefined, "enableSpamhaus()"],
    ["disable-mrnmw", undefined, "enableMarkAsReadNoMatterWhat()"],
    ["disable-auto-unsub-global", undefined, "enableAutoUnsubscribeGlobal()"],
    ["disable-auto-unsub-account", { accountId: "g1" }, 'enableAutoUnsubscribeAccount("g1")'],
    ["disable-this-rule", { ruleId: "r_news", ruleKind: "builtin" }, 'enableThisRule("r_news","builtin")'],
    ["mark-as-unread", undefined, "markAsRead()"],
  ])("%s is taken back by its inverse", async (id, target, call) => {
    const log: string[] = [];
    expect(await undoRefinement(applied(id, target), allHandlers(log), none)).toEqual({ status: "ok" });
    expect(log).toEqual([call]);
  });

  it.each<[string, AppliedRefinement, object]>([
    ["no undo class", applied("configure-model", undefined, "none"), { status: "no-undo", reason: "This refinement has no undo." }],
    ["missing value", applied("add-email-to-allowlist", {}), { status: "no-undo", reason: "missing target value" }],
    ["missing account", applied("disable-auto-unsub-account", {}), { status: "no-undo", reason: "missing accountId" }],
    ["missing rule kind", applied("disable-this-rule", { ruleId: "c1" }), { status: "no-undo", reason: "missing rule target" }],
    ["no trivial inverse", applied("retry-failed-0"), { status: "no-undo", reason: "no trivial inverse defined for retry-failed-0" }],
    ["snapshot missing", applied("delete-this-rule", undefined, "snapshot"), { status: "no-undo", reason: "snapshot missing on record" }],
    [
      "snapshot without prior",
      { ...applied("delete-this-rule", undefined, "snapshot"), snapshot: { prior: null, expectedCurrent: { exists: false, id: "c1" } } },
      { status: "no-undo", reason: "snapshot has no prior rule" },
    ],
    [
      "unknown snapshot option",
      { ...applied("disable-spamhaus", undefined, "snapshot"), snapshot: { prior: 1, expectedCurrent: null } },
      { status: "no-undo", reason: "no snapshot restore defined for disable-spamhaus" },
    ],
    ["unknown class", applied("disable-spamhaus", undefined, "sometimes"), { status: "no-undo", reason: "unknown undoClass" }],
  ])("refuses: %s", async (_n, a, expected) => {
    const log: string[] = [];
    expect(await undoRefinement(a, allHandlers(log), none)).toEqual(expected);
    expect(log).toEqual([]);
  });

  it.each<[string, AppliedRefinement, RefinementHandlerName]>([
    ["list toggle", applied("add-domain-to-allowlist", { value: "x.test" }), "removeFromAllowlist"],
    ["setting switch", applied("disable-spamhaus"), "enableSpamhaus"],
    ["rule switch", applied("disable-this-rule", { ruleId: "c1", ruleKind: "custom" }), "enableThisRule"],
    [
      "deleted rule",
      { ...applied("delete-this-rule", undefined, "snapshot"), snapshot: { prior: { id: "c1" }, expectedCurrent: { exists: false, id: "c1" } } },
      "recreateCustomRule",
    ],
  ])("names the missing inverse handler: %s", async (_n, a, handler) => {
    const h = allHandlers();
    delete h[handler];
    const result = await undoRefinement(a, h, none);
    expect(result).toEqual({ status: "missing-handler", handler });
    expect(result.status !== "ok" && undoRefusalText(result)).toBe(`Cannot undo: missing handler (${handler}).`);
  });

  const prior: CustomRule = { id: "c1", title: "Receipts", description: "Archive receipts", action: "archive", enabled: true };
  const deleted: AppliedRefinement = {
    ...applied("delete-this-rule", { ruleId: "c1", ruleKind: "custom" }, "snapshot"),
    snapshot: { prior, expectedCurrent: { exists: false, id: "c1" } },
  };

  it("recreates a deleted rule, unless its id was used again", async () => {
    const log: string[] = [];
    expect(await undoRefinement(deleted, allHandlers(log), none)).toEqual({ status: "ok" });
    expect(log).toEqual([`recreateCustomRule(${JSON.stringify(prior)})`]);
    const reused = { customRules: [{ ...prior, description: "another rule" }], settings: {} };
    const result = await undoRefinement(deleted, allHandlers(log), reused);
    expect(result).toEqual({ status: "conflict", reason: "A rule with this id already exists. Cannot safely undo the delete." });
    expect(result.status !== "ok" && undoRefusalText(result)).toBe(
      "Cannot undo: A rule with this id already exists. Cannot safely undo the delete.",
    );
    expect(log).toHaveLength(1);
  });

  const changed: AppliedRefinement = { ...applied("change-post-unsub-action", undefined, "snapshot"), snapshot: { prior: "archive", expectedCurrent: null } };

  it.each<[string, unknown, object, string[]]>([
    ["still as the refinement left it", null, { status: "ok" }, ['setPostUnsubscribeAction("archive")']],
    ["missing counts as null", undefined, { status: "ok" }, ['setPostUnsubscribeAction("archive")']],
    [
      "changed since",
      "trash",
      { status: "conflict", reason: "Post-unsubscribe action has been changed since this refinement was applied." },
      [],
    ],
  ])("post-unsubscribe action: %s", async (_n, current, expected, calls) => {
    const log: string[] = [];
    const settings = current === undefined ? {} : { postUnsubscribeAction: current as string | null };
    expect(await undoRefinement(changed, allHandlers(log), { customRules: [], settings })).toEqual(expected);
    expect(log).toEqual(calls);
  });

  it("a failing inverse becomes a refusal instead of an exception", async () => {
    const result = await undoRefinement(applied("disable-spamhaus"), { enableSpamhaus: () => Promise.reject(new Error("disk full")) }, none);
    expect(result).toEqual({ status: "no-undo", reason: "disk full" });
  });
});
