import { describe, expect, it } from "vitest";
import { findSyncedContact, matchesAnyEntry } from "../signals";
import {
  applyRuleOverrides,
  checkRuleConstraints,
  cleanOverrides,
  collectActivePackIds,
  computeStack,
  effectiveSenderConstraint,
  loadBaseRules,
  movePack,
  planActions,
  removeOverride,
  removePack,
  resolveCustomRuleMatch,
  resolveRule,
  restoreBaselines,
  ruleCatalog,
  ruleConfidence,
  ruleConstraintCheck,
  ruleMatchesSender,
  rulePackCatalog,
  ruleThreshold,
  senderTrashRule,
  setOverride,
  shouldAutoUnsubscribe,
  togglePack,
  type CatalogRule,
  type Classification,
  type CustomRule,
  type RuleMessageFacts,
  withoutProtectionKey,
} from "./rules";

const catalog = () => ruleCatalog.map((r) => ({ ...r }));
const rule = (rules: CatalogRule[], category: string) => rules.find((r) => r.category === category)!;
const cls = (category: string, confidence: number, extra: Partial<Classification> = {}): Classification => ({
  category,
  confidence,
  reasoning: "r",
  status: "ok",
  ...extra,
});
const custom = (fields: Partial<CustomRule> = {}): CustomRule => ({
  id: "custom_1",
  description: "anything about invoices",
  action: "archive",
  enabled: true,
  ...fields,
});
const read = { markAsReadDefault: false, markAsReadNoMatterWhat: false };

describe("catalog and packs", () => {
  it("holds the 20 catalog rules and 18 packs, the Family Pack carrying its School rule", () => {
    expect(ruleCatalog.map((r) => r.id)).toHaveLength(20);
    expect(rulePackCatalog).toHaveLength(18);
    const family = computeStack(catalog(), ["family"]);
    expect(family.derivedCustomRules).toHaveLength(1);
    const school = family.derivedCustomRules[0];
    expect(school).toMatchObject({ action: "move_to_folder", folder: "School", threshold: 70, enabled: true, sourcePackId: "family", sourcePackName: "Family Pack", sourcePackOrder: 1 });
    expect(school.sourceSignature).toBe(`${school.description.trim().toLowerCase()}\u241fmove_to_folder\u241fschool`);
    expect(school.id).toBe(`pack_family_${school.sourceSignature}`);
    // Its wording names no sender, so it binds to none.
    expect(effectiveSenderConstraint(school)).toBeNull();
    expect(family.stackState.customRuleProvenance).toEqual([{ signature: school.sourceSignature, packIds: ["family"], winningPackId: "family" }]);
  });
});

describe("computeStack", () => {
  it("gives the top of the stack each category and reports lower packs as overridden or conflicted", () => {
    const below = computeStack(catalog(), ["minimalist", "clean_inbox_basics"]);
    expect(rule(below.effectiveRules, "cold_email").threshold).toBe(80);
    expect(rule(below.effectiveRules, "spam").threshold).toBe(85);
    const state = (s: typeof below, id: string) => s.packSummaries.find((p) => p.id === id)!;
    expect(state(below, "minimalist").state).toBe("applied");
    expect(state(below, "clean_inbox_basics")).toMatchObject({ state: "overridden", active: true, order: 2 });
    expect(state(below, "recruiter_shield")).toMatchObject({ state: "inactive", active: false, order: null, categories: [] });

    const moved = movePack(["minimalist", "clean_inbox_basics"], "clean_inbox_basics", "up");
    expect(moved).toEqual(["clean_inbox_basics", "minimalist"]);
    const above = computeStack(catalog(), moved);
    expect(rule(above.effectiveRules, "cold_email").threshold).toBe(85);
    expect(rule(above.effectiveRules, "spam").threshold).toBe(90);
    expect(rule(above.effectiveRules, "social")).toMatchObject({ enabled: true, folder: "Social" });
    const minimalist = state(above, "minimalist");
    expect(minimalist.state).toBe("conflicted");
    expect(minimalist.categories.find((c) => c.category === "cold_email")).toMatchObject({
      status: "overridden",
      overriddenBy: "Clean Inbox Basics",
      changes: ["more aggressive filtering"],
    });
    expect(minimalist.categories.find((c) => c.category === "social")).toMatchObject({ status: "applied", changes: ["enabled"] });
    expect(above.stackState.ruleProvenance.find((p) => p.category === "cold_email")).toEqual({
      category: "cold_email",
      packIds: ["clean_inbox_basics", "minimalist"],
      winningPackId: "clean_inbox_basics",
    });
    const cold = rule(above.effectiveRules, "cold_email").packState!;
    expect(cold).toMatchObject({ activePackIds: moved, winningPackId: "clean_inbox_basics", baseline: { threshold: 80, enabled: true } });
    expect(cold.effective).toMatchObject({ threshold: 85, action: "archive" });
  });

  it("ignores unknown and repeated pack ids and leaves untouched rules as they were", () => {
    const s = computeStack(catalog(), ["gone_pack", "recruiter_shield", "recruiter_shield"]);
    expect(s.stackState.appliedPackIds).toEqual(["recruiter_shield"]);
    expect(rule(s.effectiveRules, "cold_email").packState).toBeUndefined();
    expect(rule(s.effectiveRules, "recruiter")).toMatchObject({ enabled: true, threshold: 75 });
    expect(s.packSummaries.find((p) => p.id === "recruiter_shield")!.categories[0].changes).toEqual([
      "enabled",
      "more aggressive filtering",
    ]);
  });

  it.each<[string, string, Partial<CatalogRule>, string[]]>([
    ["clean_inbox_basics", "cold_email", { action: "trash" }, ["less aggressive filtering", "action changed to Archive"]],
    ["clean_inbox_basics", "cold_email", { threshold: 90 }, ["more aggressive filtering"]],
    ["clean_inbox_basics", "cold_email", { folder: "Old" }, ["less aggressive filtering"]],
    ["commerce_organizer", "commerce", { folder: "Shop", enabled: true }, ["folder set to Commerce"]],
    ["commerce_organizer", "commerce", { enabled: true }, []],
  ])("writes the change texts of %s on %s from %j", (packId, category, base, changes) => {
    const rules = catalog().map((r) => (r.category === category ? { ...r, ...base } : r));
    const s = computeStack(rules, [packId]);
    const listed = s.packSummaries.find((p) => p.id === packId)!.categories.find((c) => c.category === category);
    expect(listed?.changes ?? []).toEqual(changes);
    expect(rule(s.effectiveRules, category).packState!.contributions![0].changes).toEqual(changes);
  });

  it("lets a pack list edit move, remove and toggle", () => {
    expect(movePack(["a", "b"], "a", "up")).toEqual(["a", "b"]);
    expect(movePack(["a", "b"], "b", "down")).toEqual(["a", "b"]);
    expect(movePack(["a", "b", "c"], "a", "down")).toEqual(["b", "a", "c"]);
    expect(removePack(["a", "b"], "a")).toEqual(["b"]);
    expect(togglePack(["a"], "b")).toEqual(["a", "b"]);
    expect(togglePack(["a", "b"], "a")).toEqual(["b"]);
  });
});

describe("overrides and baselines", () => {
  it("lets a user override beat every pack, and removing it shows the pack's value again", () => {
    const stack = computeStack(catalog(), ["clean_inbox_basics", "minimalist"]);
    let overrides = setOverride({}, "cold", { threshold: 60 });
    overrides = setOverride(overrides, "cold", { markAsRead: true });
    expect(overrides).toEqual({ cold: { threshold: 60, markAsRead: true } });
    expect(rule(applyRuleOverrides(stack.effectiveRules, overrides), "cold_email")).toMatchObject({ threshold: 60, markAsRead: true });
    const withFolder = applyRuleOverrides(stack.effectiveRules, { social: { enabled: false } });
    expect(rule(withFolder, "social")).toMatchObject({ enabled: false, folder: "Social" });
    overrides = removeOverride(overrides, "cold");
    expect(rule(applyRuleOverrides(stack.effectiveRules, overrides), "cold_email").threshold).toBe(85);
  });

  it("cleans stored overrides to the five fields that hold a value", () => {
    expect(
      cleanOverrides({ cold: { threshold: 50, label: "x", folder: null }, spam: {}, bad: "text", list: [1] }),
    ).toEqual({ cold: { threshold: 50 } });
    expect(cleanOverrides("nonsense")).toEqual({});
  });

  it("puts pack values back but keeps what the user changed after the pack", () => {
    const stacked = computeStack(catalog(), ["clean_inbox_basics"]).effectiveRules;
    const edited = stacked.map((r) => (r.category === "newsletter" ? { ...r, threshold: 60 } : r));
    const restored = restoreBaselines(edited);
    expect(restored.every((r) => r.packState === undefined)).toBe(true);
    expect(rule(restored, "cold_email")).toMatchObject({ threshold: 80, enabled: true });
    // Newsletter: the pack enabled it and the user then moved its threshold.
    expect(rule(restored, "newsletter")).toMatchObject({ enabled: false, threshold: 60 });
    expect(collectActivePackIds(stacked)).toEqual(["clean_inbox_basics"]);
  });

  it("loads stored rules: pack values restored and missing categories appended in catalog order", () => {
    const stacked = computeStack(catalog(), ["minimalist"]).effectiveRules.filter((r) => r.category !== "family");
    const loaded = loadBaseRules(JSON.parse(JSON.stringify(stacked)));
    expect(loaded.map((r) => r.category)).toEqual(ruleCatalog.map((r) => r.category));
    expect(rule(loaded, "social")).toEqual(rule(catalog(), "social"));
    expect(loadBaseRules("garbage")).toEqual(catalog());
  });
});

describe("resolveRule", () => {
  const inbox = catalog().map((r) => (r.category === "newsletter" ? { ...r, enabled: true, markAsRead: true } : r));
  it.each<[string, Classification, CustomRule[], string | null, string, string | undefined]>([
    ["below the threshold", cls("cold_email", 79), [], null, "allowed", undefined],
    ["at the threshold (inclusive)", cls("cold_email", 80), [], "cold", "archived", undefined],
    ["disabled catalog rule", cls("marketing", 99), [], null, "allowed", undefined],
    ["unknown category", cls("unknown", 100), [], null, "allowed", undefined],
    ["custom below catalog", cls("spam", 90, { matchedCustomRuleId: "custom_1", customRuleConfidence: 75 }), [custom()], "spam", "trashed", undefined],
    ["custom ties catalog", cls("spam", 90, { matchedCustomRuleId: "custom_1", customRuleConfidence: 90 }), [custom()], "custom_1", "archived", undefined],
    ["custom without confidence loses", cls("spam", 90, { matchedCustomRuleId: "custom_1" }), [custom()], "spam", "trashed", undefined],
    ["custom alone", cls("unclassified", 0, { matchedCustomRuleId: "custom_1", customRuleConfidence: 10 }), [custom({ action: "quarantine" })], "custom_1", "quarantined", "Tandrel Quarantine"],
    ["disabled custom", cls("unclassified", 0, { matchedCustomRuleId: "custom_1", customRuleConfidence: 99 }), [custom({ enabled: false })], null, "allowed", undefined],
    ["move with trimmed folder", cls("unclassified", 0, { matchedCustomRuleId: "custom_1", customRuleConfidence: 99 }), [custom({ action: "move_to_folder", folder: " Bills " })], "custom_1", "moved", "Bills"],
    ["label with blank folder", cls("unclassified", 0, { matchedCustomRuleId: "custom_1", customRuleConfidence: 99 }), [custom({ action: "label", folder: "  " })], "custom_1", "labeled", undefined],
  ])("%s", (_name, classification, customRules, matched, activity, folder) => {
    const r = resolveRule(classification, inbox, customRules, read);
    expect(r.matchedRuleId).toBe(matched);
    expect(r.activityAction).toBe(activity);
    expect(r.folder).toBe(folder);
    expect(r.ruleAction).toBe(matched ? String(r.activeRule!.action) : null);
  });

  it.each([
    ["rule's own setting", cls("newsletter", 90), read, true],
    ["default for a rule without one", cls("cold_email", 90), { markAsReadDefault: true, markAsReadNoMatterWhat: false }, true],
    ["no default", cls("cold_email", 90), read, false],
    ["no rule, default on", cls("unknown", 90), { markAsReadDefault: true, markAsReadNoMatterWhat: false }, false],
    ["no rule, no matter what", cls("unknown", 90), { markAsReadDefault: false, markAsReadNoMatterWhat: true }, true],
  ])("marks read: %s", (_name, classification, options, expected) => {
    expect(resolveRule(classification, inbox, [], options).markAsRead).toBe(expected);
  });

  it("reads thresholds and confidences per rule kind", () => {
    expect(ruleThreshold(null)).toBe(0);
    expect(ruleThreshold(rule(inbox, "spam"))).toBe(85);
    expect(ruleThreshold(custom())).toBe(70);
    expect(ruleThreshold(custom({ threshold: 40 }))).toBe(40);
    expect(ruleConfidence(custom(), cls("spam", 20))).toBe(70);
    expect(ruleConfidence(custom(), cls("spam", 20, { customRuleConfidence: 55 }))).toBe(55);
    expect(ruleConfidence(rule(inbox, "spam"), cls("spam", 20, { customRuleConfidence: 55 }))).toBe(20);
  });
});

describe("resolveCustomRuleMatch", () => {
  const fromShop = custom({ id: "custom_shop", description: "archive everything from shop.example" });
  const plain = custom({ id: "custom_plain", threshold: 80 });
  const rules = [plain, fromShop];
  it.each<[string, string, Partial<Classification>, string | null]>([
    ["model pick above threshold", "a@x.example", { matchedCustomRuleId: "custom_plain", customRuleConfidence: 80 }, "custom_plain"],
    ["model pick below the rule's threshold", "a@x.example", { matchedCustomRuleId: "custom_plain", customRuleConfidence: 79 }, null],
    ["pick without confidence stands", "a@x.example", { matchedCustomRuleId: "custom_plain" }, "custom_plain"],
    ["named rule whose sender does not match, even at 100", "a@x.example", { matchedCustomRuleId: "custom_shop", customRuleConfidence: 100 }, null],
    ["named rule that does not exist", "a@x.example", { matchedCustomRuleId: "custom_gone", customRuleConfidence: 100 }, null],
    ["no pick: the sender-bound rule is taken", "Shop <news@mail.shop.example>", {}, "custom_shop"],
    ["no pick, other sender", "a@x.example", {}, null],
  ])("%s", (_name, from, pick, expected) => {
    const r = resolveCustomRuleMatch(from, cls("newsletter", 50, { ...pick, customRuleReasoning: pick.matchedCustomRuleId ? "why" : undefined }), rules);
    expect(r.rule?.id ?? null).toBe(expected);
    expect(r.classification.matchedCustomRuleId ?? null).toBe(expected);
    if (!expected) expect(r.classification).not.toHaveProperty("customRuleConfidence");
    expect(r.classification.category).toBe("newsletter");
  });

  it("finds the sender-bound trash rule before any model call", () => {
    const trash = custom({ id: "t", action: "trash", senderConstraint: { email: "pest@spam.example" } });
    const archiveBound = custom({ id: "a", senderConstraint: { email: "pest@spam.example" } });
    expect(senderTrashRule({ from: "Pest <pest@spam.example>", customRules: [archiveBound, trash] })?.id).toBe("t");
    expect(senderTrashRule({ from: "other@spam.example", customRules: [trash] })).toBeNull();
    expect(senderTrashRule({ from: "Pest <pest@spam.example>", customRules: [{ ...trash, enabled: false }] })).toBeNull();
  });
});

describe("automatic unsubscribe and the plan", () => {
  const resolution = (classification: Classification) => resolveRule(classification, catalog(), [], read);
  const facts = (over: Partial<Parameters<typeof shouldAutoUnsubscribe>[0]> = {}) => {
    const classification = cls("cold_email", 90);
    return {
      accountAutoUnsubscribeEnabled: true,
      classification,
      resolution: resolution(classification),
      unsubscribeLinks: ["https://x.example/u"],
      subscriptionGroupKey: "news.x.example",
      from: "News <news@x.example>",
      unsubscribeProtection: [],
      ...over,
    };
  };
  it.each([
    ["all hold", {}, true],
    ["account switch off", { accountAutoUnsubscribeEnabled: false }, false],
    ["not a bulk category", { classification: cls("finance", 99), resolution: resolution(cls("cold_email", 90)) }, false],
    ["no rule action", { resolution: resolution(cls("cold_email", 10)) }, false],
    ["no links", { unsubscribeLinks: [] }, false],
    ["group key protected", { unsubscribeProtection: [{ id: "p", key: "news.x.example", name: "n", deliveryKind: "manual" }] }, false],
    ["sender protected", { unsubscribeProtection: [{ id: "p", key: "x.example", name: "n", deliveryKind: "manual" }] }, false],
  ])("%s", (_name, over, expected) => {
    expect(shouldAutoUnsubscribe(facts(over))).toBe(expected);
  });

  // The explanation's "remove" names the list by its key as decisions make it.
  it("removing a kept list takes its entry whatever form its key was stored in, and no other", () => {
    const entry = (id: string, key: string) => ({ id, key, name: key, deliveryKind: "list" });
    const list = [entry("a", "<Weekly.Paper.Example>"), entry("b", "Weekly Paper <weekly.paper.example>"), entry("c", "paper.example"), entry("d", "daily.paper.example")];
    expect(withoutProtectionKey(list, "weekly.paper.example").map((e) => e.id)).toEqual(["c", "d"]);
  });

  it.each([
    ["post action replaces the rule action", { ruleAction: "trash", markAsRead: true, shouldUnsubscribe: true, postUnsubscribeAction: "archive" }, [{ type: "mark_as_read" }, { type: "unsubscribe", postAction: { type: "archive" } }]],
    ["no post action keeps the rule action", { ruleAction: "trash", markAsRead: true, shouldUnsubscribe: true, postUnsubscribeAction: null }, [{ type: "trash" }, { type: "mark_as_read" }, { type: "unsubscribe" }]],
    ["post move into a folder", { ruleAction: "archive", markAsRead: false, shouldUnsubscribe: true, postUnsubscribeAction: "move_to_folder", postUnsubscribeFolder: " Unsubscribed " }, [{ type: "unsubscribe", postAction: { type: "move_to_folder", folder: "Unsubscribed" } }]],
    ["no unsubscribe due", { ruleAction: "label", folder: "Bills", markAsRead: false, shouldUnsubscribe: false, postUnsubscribeAction: "archive" }, [{ type: "label", label: "Bills" }]],
    ["move with a blank folder plans no move", { ruleAction: "move_to_folder", folder: " ", markAsRead: false, shouldUnsubscribe: false }, []],
    ["no rule", { ruleAction: null, markAsRead: true, shouldUnsubscribe: false }, [{ type: "mark_as_read" }]],
  ])("plan: %s", (_name, f, expected) => {
    expect(planActions(f)).toEqual(expected);
  });
});

describe("sender constraints and constraint checks", () => {
  it.each<[string, Partial<CustomRule>, string, boolean]>([
    ["description domain, subdomain sender", { description: "archive anything from shop.example" }, "a@mail.shop.example", true],
    ["description domain, other sender", { description: "archive anything from shop.example" }, "a@shop.example.evil", false],
    ["explicit null ignores the description", { description: "archive anything from shop.example", senderConstraint: null }, "a@x.example", true],
    ["email constraint", { senderConstraint: { email: "bob@x.example" } }, "Bob <bob@x.example>", true],
    ["email constraint, other address", { senderConstraint: { email: "bob@x.example" } }, "bobby@x.example", false],
    ["display name", { senderConstraint: { displayName: "acme billing" } }, '"ACME Billing Team" <b@x.example>', true],
    ["two addresses are ambiguous", { senderConstraint: { domain: "x.example" } }, "a@x.example, b@x.example", false],
    ["address hidden in a quoted name is ambiguous", { senderConstraint: { domain: "x.example" } }, '"a@x.example" <b@evil.example>', false],
    ["no constraint", {}, "a@y.example", true],
  ])("%s", (_name, fields, from, expected) => {
    expect(ruleMatchesSender(from, custom(fields))).toBe(expected);
  });

  const facts: RuleMessageFacts = {
    from: "Billing <billing@shop.example>",
    subject: "Your Invoice 42",
    to: "Me <me@corp.example>, team@lists.corp.example",
    cc: "boss@corp.example",
    body: "Please find the INVOICE attached.",
    listId: "<billing.shop.example>",
    unsubscribeLinks: ["https://shop.example/u"],
    inReplyTo: "",
    isAccountRecipient: true,
    numRecipients: 3,
    attachments: ["Invoice-42.PDF"],
  };
  it.each<[Partial<CustomRule>, string | null]>([
    [{ senderConstraint: { email: "billing@shop.example" } }, null],
    [{ senderConstraint: { email: "sales@shop.example" } }, "sender.email!=sales@shop.example"],
    [{ senderConstraint: { domain: "other.example" } }, "sender.domain!=other.example"],
    [{ senderConstraint: { displayName: "support" } }, "sender.displayName!=support"],
    [{ senderConstraint: { email: null, domain: null, displayName: null }, subjectConstraint: { contains: "invoice" } }, null],
    [{ subjectConstraint: { contains: "Receipt" } }, "subject!~Receipt"],
    [{ recipientConstraint: { email: "me@corp.example" } }, null],
    [{ recipientConstraint: { email: "you@corp.example" } }, "to.email!=you@corp.example"],
    [{ recipientConstraint: { domain: "corp.example" } }, null],
    [{ recipientConstraint: { domain: "rp.example" } }, "to.domain!=rp.example"],
    [{ ccConstraint: { domain: "corp.example" } }, null],
    [{ ccConstraint: { email: "ceo@corp.example" } }, "cc.email!=ceo@corp.example"],
    [{ listIdConstraint: { contains: "billing" } }, null],
    [{ listIdConstraint: { contains: "news" } }, "listId!~news"],
    [{ bodyContainsConstraint: { contains: "mars" } }, "body!~mars"],
    [{ hasUnsubscribeLinkConstraint: { present: false } }, "unsubscribeLink.present!=false"],
    [{ hasAttachmentConstraint: { present: true } }, null],
    [{ hasAttachmentConstraint: { present: false } }, "attachment.present!=false"],
    [{ attachmentNameConstraint: { contains: "invoice" } }, null],
    [{ attachmentNameConstraint: { contains: "contract" } }, "attachmentName!~contract"],
    [{ inReplyToConstraint: { present: true } }, "inReplyTo.present!=true"],
    [{ isDirectRecipientConstraint: { value: false } }, "isDirectRecipient!=false"],
    [{ numRecipientsConstraint: { greaterThan: 3 } }, "numRecipients<=3"],
    [{ numRecipientsConstraint: { lessThan: 3 } }, "numRecipients>=3"],
    [{ numRecipientsConstraint: { greaterThan: 2, lessThan: 4 } }, null],
    [{ subjectConstraint: { contains: "Receipt" }, bodyContainsConstraint: { contains: "mars" } }, "subject!~Receipt"],
  ])("checkRuleConstraints %j", (fields, failed) => {
    const r = checkRuleConstraints(custom(fields), facts);
    expect(r.ok ? null : r.failed).toBe(failed);
  });

  it("fails an explicit sender constraint on an ambiguous From, and a description-bound rule on another sender", () => {
    const explicit = custom({ senderConstraint: { domain: "shop.example" } });
    expect(checkRuleConstraints(explicit, { ...facts, from: "a@shop.example, b@shop.example" })).toEqual({ ok: false, failed: "sender.ambiguous_from" });
    const bound = custom({ description: "archive mail from vendor.example" });
    expect(checkRuleConstraints(bound, facts)).toEqual({ ok: true });
    expect(ruleConstraintCheck(bound, facts)).toEqual({ ok: false, failed: "sender (description-derived)" });
    expect(ruleConstraintCheck(bound, { ...facts, from: "x@vendor.example" })).toEqual({ ok: true });
  });
});

describe("allow and block lists, contact states", () => {
  it.each([
    [".shop.example", "a@shop.example", true],
    [".shop.example", "a@deep.mail.shop.example", true],
    ["shop.example", "a@notshop.example", false],
    ["ann@shop.example", "Ann <ann@shop.example>", true],
    ["ann@shop.example", "bob@shop.example", false],
  ])("entry %s against %s", (domain, from, expected) => {
    expect(matchesAnyEntry(from, [{ id: "e", domain }])).toBe(expected);
  });

  it.each(["rules", "allowed", "blocked"])("finds a synchronised contact in state %s by any of its addresses", (state) => {
    const contacts = [{ id: "c1", name: "Ann", emails: ["ann@home.example", "Ann@Work.example"], state }];
    expect(findSyncedContact("Ann <ann@work.example>", contacts)?.state).toBe(state);
    expect(findSyncedContact("other@work.example", contacts)).toBeNull();
  });
});
