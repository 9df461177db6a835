import { describe, expect, it } from "vitest";
import type { DecisionInput } from "../triage/decision/decideMessage";
import { classifierBodyText, parseRawMessage } from "../triage/parsing";
import { defaultInterfaceSettings } from "../triage/settings/settings";
import {
  analyzeMessage,
  catalogMismatchText,
  chipOf,
  lineOf,
  outcomeOf,
  outcomePathOf,
  rulePickerItems,
  type OutcomePath,
} from "./analysis";
import { accounts, catalogRule, classified, customRule, decision, eml, facts, filteredBy, screenProps, type ResultFacts } from "./testFixtures";

const rules = [
  catalogRule("newsletter", { enabled: false }),
  catalogRule("marketing", { enabled: true, threshold: 75 }),
  catalogRule("cold", { enabled: true, threshold: 80 }),
];

describe("outcomeOf", () => {
  const active = filteredBy(catalogRule("cold")).resolution;
  const inactive = { ...active!, activeRule: null };
  it.each([
    ["blocked", decision({ route: "blocked" }), "blocked"],
    ["allowlisted without a resolution", decision({ route: "allowlisted" }), "allowlisted"],
    ["allowlisted with an active rule", decision({ route: "allowlisted", resolution: active }), "filtered"],
    ["evaluated with an active rule", decision({ resolution: active }), "filtered"],
    ["evaluated with a resolution but no active rule", decision({ resolution: inactive }), "inbox"],
    ["evaluated with no resolution", decision(), "inbox"],
  ])("%s", (_name, d, expected) => expect(outcomeOf(d)).toBe(expected));
});

describe("the chip and the line under it", () => {
  const post = (postUnsubscribeAction: string | null) => ({ postUnsubscribeAction });
  const cases: [string, Partial<ResultFacts>, string | null, string, string | null][] = [
    ["unsubscribe before a rule: the post-unsubscribe chip, no line", { outcome: "filtered", ruleAction: "trash", shouldUnsubscribe: true }, "archive", "Archive", null],
    [
      "unsubscribe in the inbox: the post-unsubscribe chip and its line",
      { outcome: "inbox", shouldUnsubscribe: true, classification: classified("marketing", 90) },
      "trash",
      "Trash",
      "This email has an unsubscribe link, so I unsubscribe and then trash it per your After-Unsubscribe setting.",
    ],
    ["unsubscribe without a post action: the rule's chip", { outcome: "filtered", ruleAction: "move_to_folder", shouldUnsubscribe: true }, null, "Move", null],
    ["a label rule", { outcome: "filtered", ruleAction: "label" }, "archive", "Label", null],
    ["an unknown action word is shown as it is", { outcome: "filtered", ruleAction: "snooze" }, "archive", "snooze", null],
    ["filtered without a rule action: the empty outcome chip", { outcome: "filtered" }, "archive", "", null],
    ["a reply in the user's own thread", { outcome: "allowlisted", selfThread: true }, "archive", "Allowed (your conversation)", null],
    ["allowlisted", { outcome: "allowlisted" }, "archive", "Allowed (allowlisted)", null],
    ["blocked", { outcome: "blocked", ruleAction: "trash" }, "archive", "Trashed (blocked domain)", null],
    ["inbox, unclassified", { outcome: "inbox" }, "archive", "Allowed to inbox", null],
    [
      "inbox, a disabled rule covers the category",
      { classification: classified("newsletter", 90) },
      "archive",
      "Allowed to inbox",
      "The Newsletter rule matches this category but is disabled.",
    ],
    [
      "inbox, below the enabled rule's threshold",
      { classification: classified("marketing", 60) },
      "archive",
      "Allowed to inbox",
      "The Marketing rule requires 75% confidence; this email scored 60%.",
    ],
    [
      "inbox, confidence 0 skips the rule sentences",
      { classification: classified("newsletter", 0) },
      "archive",
      "Allowed to inbox",
      'No rule covers the "newsletter" category. Use "Refine this result" below to add one.',
    ],
    ["inbox, personal", { classification: classified("personal", 80) }, "archive", "Allowed to inbox", "Classified as Personal; no rule covers this category."],
    [
      "inbox, transactional",
      { classification: classified("transactional", 80) },
      "archive",
      "Allowed to inbox",
      "Classified as Transactional; no rule covers this category.",
    ],
    [
      "inbox, a category no rule covers",
      { classification: classified("travel_deals", 80) },
      "archive",
      "Allowed to inbox",
      'No rule covers the "travel_deals" category. Use "Refine this result" below to add one.',
    ],
  ];
  it.each(cases)("%s", (_name, fields, postAction, chip, line) => {
    const r = facts(fields);
    expect(chipOf(r, post(postAction))).toBe(chip);
    expect(lineOf(r, post(postAction), rules)).toBe(line);
  });
});

describe("outcomePathOf", () => {
  const lists = {
    allowlist: [{ id: "a1", domain: "Friend@Pals.test" }, { id: "a2", domain: "trusted.test" }],
    blockedSenders: [{ id: "b1", domain: "spammer@junk.test" }, { id: "b2", domain: "junk.test" }, { id: "b3", domain: "bad.test" }],
    customRules: [customRule("custom_1")],
  };
  const cases: [string, Partial<ResultFacts>, OutcomePath][] = [
    ["blocked by an address entry", { outcome: "blocked", from: "Spammer <spammer@junk.test>" }, "email-block"],
    ["blocked by a domain entry only", { outcome: "blocked", from: "other@bad.test" }, "domain-block"],
    ["blocked, the address entry names another sender", { outcome: "blocked", from: "else@junk.test" }, "domain-block"],
    ["allowlisted by an address entry, any case", { outcome: "allowlisted", from: "FRIEND@pals.test" }, "email-allowlist"],
    ["allowlisted by a domain entry", { outcome: "allowlisted", from: "x@mail.trusted.test" }, "domain-allowlist"],
    ["a reply in the user's own thread", { outcome: "allowlisted", selfThread: true, from: "friend@pals.test" }, "no-rule-matched"],
    ["a custom rule matched", { outcome: "filtered", matchedRuleId: "custom_1" }, "custom-rule-matched"],
    ["a built-in rule matched", { outcome: "filtered", matchedRuleId: "cold" }, "builtin-rule-matched"],
    ["filtered without a rule id", { outcome: "filtered" }, "no-rule-matched"],
    ["inbox, classified", { outcome: "inbox", classification: classified("personal", 80) }, "no-rule-matched"],
    ["inbox, not classified", { outcome: "inbox" }, "cannot-classify"],
  ];
  it.each(cases)("%s", (_name, fields, expected) => expect(outcomePathOf(facts(fields), lists)).toBe(expected));
});

describe("analyzeMessage", () => {
  const run = async (raw: string, fields: Parameters<typeof screenProps>[0] = {}, d = decision()) => {
    const inputs: DecisionInput[] = [];
    const result = await analyzeMessage(parseRawMessage(raw), screenProps(fields), async (input) => {
      inputs.push(input);
      return d;
    });
    return { input: inputs[0], result };
  };

  it.each([
    ["the To address", eml({ to: "first@gmail.test" }), accounts, "acc-1", "first@gmail.test", false],
    ["Delivered-To of a second account, any case", eml({ to: "list@x.test", extra: ["Delivered-To: <second@ICLOUD.test>"] }), accounts, "acc-2", "Second@icloud.test", true],
    ["no matching account: the first one", eml({ to: "Someone <someone@else.test>" }), accounts, "acc-1", "first@gmail.test", false],
    ["no account at all", eml(), [], "", "", false],
  ])("judges the message for %s", async (_name, raw, list, accountId, accountEmail, autoUnsubscribe) => {
    const { input, result } = await run(raw, { accounts: list });
    expect(input).toMatchObject({ accountId, accountEmail, accountAutoUnsubscribeEnabled: autoUnsubscribe });
    expect(result.accountId).toBe(accountId);
    expect(result.seq).toBe(0);
  });

  it("never consults the domain block list and passes the user's settings", async () => {
    const settings = { ...defaultInterfaceSettings, spamhausEnabled: true, postUnsubscribeAction: "trash", postUnsubscribeFolder: "Old" };
    const { input } = await run(eml(), { settings, markAsReadDefault: true, autoUnsubscribeByDefault: true, accounts: [] });
    expect(input).toMatchObject({
      spamhausEnabled: false,
      postUnsubscribeAction: "trash",
      postUnsubscribeFolder: "Old",
      markAsReadDefault: true,
      accountAutoUnsubscribeEnabled: true,
      from: "Shop News <news@shop.test>",
      subject: "Big sale",
    });
  });

  // A single-part message: its body is read by the headers that say how.
  it("hands the decision the message's content headers beside its body", async () => {
    const text = "Ce message unique est encodé en base64 et doit rester lisible.";
    const raw = eml({
      extra: ["MIME-Version: 1.0", "Content-Type: text/plain;", ' charset="utf-8"', "Content-Transfer-Encoding: base64"],
      body: btoa(String.fromCharCode(...new TextEncoder().encode(text))),
    });
    const { input, result } = await run(raw);
    expect(input.contentHeaders).toBe('Content-Type: text/plain;\r\n charset="utf-8"\r\nContent-Transfer-Encoding: base64');
    expect(classifierBodyText(input.body, input.contentHeaders).body).toBe(text);
    expect(result.contentHeaders).toBe(input.contentHeaders);
  });

  it("keeps a classification only when it succeeded, and tells a reply in the user's thread", async () => {
    const failed = await run(eml(), {}, decision({ classification: { category: "spam", confidence: 40, status: "failed" } }));
    expect(failed.result.classification).toBeNull();
    expect(failed.result.outcome).toBe("inbox");
    const self = await run(eml(), {}, decision({ route: "allowlisted", allowlistMatched: { id: "self-thread", domain: "x", label: "" } }));
    expect(self.result).toMatchObject({ outcome: "allowlisted", selfThread: true, classificationStatus: "allowed" });
    const rule = await run(eml(), {}, filteredBy(catalogRule("cold"), classified("cold_email", 95)));
    expect(rule.result).toMatchObject({ outcome: "filtered", ruleAction: "archive", ruleLabel: "Cold Email", matchedRuleId: "cold" });
    expect(rule.result.email.messageId).toBe("m1@shop.test");
  });
});

describe("why a catalogue rule did not match", () => {
  const marketing = catalogRule("marketing", { enabled: true, threshold: 75 });
  const base = { selfThread: false, outcome: "inbox" as const, classification: classified("marketing", 80), matchedRuleId: null };
  it.each([
    ["disabled first", { ...marketing, enabled: false }, { ...base, selfThread: true }, "This rule is disabled. Enable it in the Rules tab for it to apply."],
    ["own thread", marketing, { ...base, selfThread: true }, "This message replies to a thread you started"],
    ["allowlisted", marketing, { ...base, outcome: "allowlisted" as const }, "This sender is on your allowlist, so no rules were evaluated."],
    ["not classified", marketing, { ...base, classification: null }, "The email was not classified."],
    [
      "another category",
      marketing,
      { ...base, classification: classified("cold_email", 88) },
      'The model classified this email as "Cold Email" (88% confidence), not "Marketing". This rule only triggers on emails in the Marketing category.',
    ],
    [
      "an unlabelled category keeps its words",
      marketing,
      { ...base, classification: classified("travel_deals", 88) },
      'The model classified this email as "travel deals" (88% confidence), not "Marketing".',
    ],
    ["below the threshold", marketing, { ...base, classification: classified("marketing", 60) }, "The model's confidence for Marketing is 60%, which is below this rule's threshold of 75%."],
    ["another rule matched first", marketing, { ...base, matchedRuleId: "custom_9" }, "This rule's conditions are met (80% confidence ≥ 75% threshold), but a different rule matched first"],
    ["met but not filtered", marketing, base, "This rule's conditions appear to be met (80% Marketing confidence ≥ 75% threshold) but the email was not filtered."],
  ])("%s", (_name, rule, r, expected) => expect(catalogMismatchText(rule, r)).toContain(expected));

  it("lists catalogue rules before custom rules, with their sources and states", () => {
    const long = "x".repeat(60);
    expect(rulePickerItems([catalogRule("conference_spam", { enabled: false })], [customRule("c1", { title: "", description: long, enabled: false })])).toEqual([
      { id: "conference_spam", label: "Conference Invite", sourceLabel: "Built-in", description: "conference spam · 75% threshold · disabled", disabled: true },
      { id: "c1", label: "x".repeat(50), sourceLabel: "Custom", description: `${long} · disabled`, disabled: true },
    ]);
  });
});
