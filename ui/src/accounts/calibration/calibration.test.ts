import { describe, expect, it } from "vitest";
import { ruleCatalog, type CatalogRule } from "../../triage/rules/rules";
import {
  calibrate,
  noAnswers,
  suggestThreshold,
  type CalibrationAnswers,
  type CalibrationMessage,
  type Evidence,
  type ThresholdRuleInput,
} from "./calibration";

let seq = 0;
const msg = (from: string, fields: Partial<CalibrationMessage> = {}): CalibrationMessage => ({
  accountId: "a1",
  from,
  subject: `Subject ${++seq}`,
  category: "newsletter",
  confidence: 90,
  ruleAction: null,
  ruleLabel: null,
  unsubscribeLinks: [],
  ...fields,
});
const matched = (from: string, category: string, confidence: number, extra: Partial<CalibrationMessage> = {}) =>
  msg(from, { category, confidence, ruleAction: "archive", ruleLabel: "Rule", ...extra });

const rule = (category: string, threshold: number, action: string): CatalogRule => ({
  id: category,
  category,
  label: category,
  threshold,
  action,
  enabled: true,
});

const answers = (a: Partial<CalibrationAnswers> = {}): CalibrationAnswers => ({ ...noAnswers(), ...a });
const run = (messages: CalibrationMessage[], a: Partial<CalibrationAnswers> = {}, rules = [rule("cold_email", 80, "archive")], applied: string[] = []) =>
  calibrate({ messages, rules, appliedPackIds: applied, userEmails: ["me@home.example"] }, answers(a));

const ev = (kind: Evidence["kind"], ...confidences: number[]): Evidence[] =>
  confidences.map((confidence) => ({ category: "c", confidence, kind }));

describe("threshold suggestions", () => {
  const input = (currentThreshold: number, action: string, shippedDefault = currentThreshold): ThresholdRuleInput => ({
    category: "c",
    currentThreshold,
    action,
    shippedDefault,
  });
  const cases: [string, ThresholdRuleInput, Evidence[], { to: number; dir: string; n: number } | null][] = [
    // g = 84, y = 87, w = 2/4, step 3.5, 83.5 rounds up to 84
    ["worked example", input(80, "archive"), [...ev("false_positive", 78, 84), ...ev("true_positive", 90, 95)], { to: 84, dir: "raise", n: 2 }],
    ["kept at the lowest true positive: nothing", input(80, "archive"), [...ev("false_positive", 90), ...ev("true_positive", 90, 99)], null],
    // y = min(93+3, 95-1) = 94; w = 1/3; step 4.67 → 84.67 → 85
    ["target stops below the lowest true positive", input(80, "archive"), [...ev("false_positive", 93), ...ev("true_positive", 95)], { to: 85, dir: "raise", n: 1 }],
    // y = 102, w = 5/7, step 21.4 capped at 10
    ["raise never moves more than 10", input(70, "archive"), ev("false_positive", 99, 99, 99, 99, 99), { to: 80, dir: "raise", n: 5 }],
    ["raise never passes 95", input(90, "archive"), ev("false_positive", 99, 99, 99, 99, 99), { to: 95, dir: "raise", n: 5 }],
    ["kept mail below the threshold suggests nothing and blocks lowering", input(80, "archive"), [...ev("false_positive", 50), ...ev("false_negative", 40, 40, 40)], null],
    ["a trash rule is never lowered", input(85, "trash"), ev("false_negative", 30, 30, 30, 30, 30, 30), null],
    ["one false negative is not enough", input(80, "archive"), ev("false_negative", 40), null],
    // target 37, w = 5/8, step capped at -5; floor 60 for moves
    ["move rule: divisor 3, step cap 5", input(70, "move_to_folder", 60), ev("false_negative", 40, 40, 40, 40, 40), { to: 65, dir: "lower", n: 5 }],
    ["move rule never below 60", input(62, "move_to_folder", 50), ev("false_negative", 10, 10, 10, 10), { to: 60, dir: "lower", n: 4 }],
    // target 57; w = 2/8; step -5.75 capped at -5 → 75 but shipped default 80 with 2 items
    ["two below the shipped default stop at it", input(80, "archive", 80), ev("false_negative", 60, 60), null],
    ["two lower to the shipped default", input(85, "archive", 80), ev("false_negative", 60, 60), { to: 80, dir: "lower", n: 2 }],
    // three may pass the default: w = 3/9, step -7.67 capped at -5
    ["three may go below the shipped default", input(80, "archive", 80), ev("false_negative", 60, 60, 60), { to: 75, dir: "lower", n: 3 }],
    ["never below the archive floor", input(67, "archive", 80), ev("false_negative", 10, 10, 10), { to: 65, dir: "lower", n: 3 }],
  ];
  it.each(cases)("%s", (_name, ruleInput, evidence, expected) => {
    const s = suggestThreshold(ruleInput, evidence);
    if (expected === null) expect(s).toBeNull();
    else expect(s).toMatchObject({ suggestedThreshold: expected.to, direction: expected.dir, supportingCount: expected.n, currentThreshold: ruleInput.currentThreshold });
  });

  it("words its reasons with the counts and the confidence", () => {
    expect(suggestThreshold(input(80, "archive"), ev("false_positive", 84))?.reason).toBe(
      "1 message you kept were classified c at up to 84%. Raising the threshold to 82 filters this category less aggressively.",
    );
    expect(suggestThreshold(input(85, "archive", 80), ev("false_negative", 60, 61))?.reason).toBe(
      "2 messages you wanted filtered were classified c as low as 60%. Lowering the threshold to 80 catches more of them.",
    );
  });

  it("takes evidence from kept groups and accepted packs, per rule in rule order", () => {
    const messages = [
      matched("A <a@shop.example>", "cold_email", 78),
      matched("a@shop.example", "cold_email", 84),
      matched("b@other.example", "cold_email", 92),
      ...[61, 62, 63].map((c, i) => msg(`r${i}@hire.example`, { category: "recruiter", confidence: c })),
    ];
    const rules = [rule("recruiter", 80, "archive"), rule("cold_email", 80, "archive")];
    const nothing = run(messages, {}, rules);
    expect(nothing.thresholdSuggestions).toEqual([]);
    const r = run(messages, { kept: { "a@shop.example": "none" }, packAccepted: { recruiter_shield: true } }, rules);
    expect(r.thresholdSuggestions.map((s) => [s.category, s.direction, s.suggestedThreshold])).toEqual([
      ["recruiter", "lower", 75],
      ["cold_email", "raise", 84],
    ]);
    expect(r.decisions.thresholdSuggestions).toEqual(r.thresholdSuggestions);
  });
});

describe("groups", () => {
  it("joins one address in any letter case and keeps the first raw sender for display", () => {
    const r = run([
      matched("News Desk <News@Paper.example>", "newsletter", 90, { ruleLabel: "" }),
      matched("news@paper.example  ", "newsletter", 91, { ruleAction: "trash", ruleLabel: "Newsletter" }),
      matched("news@paper.example", "marketing", 70, { ruleAction: "trash", ruleLabel: "Marketing" }),
      matched("zed@b.example", "spam", 99),
    ]);
    expect(r.matchedGroups.map((g) => [g.senderKey, g.count])).toEqual([
      ["news@paper.example", 3],
      ["zed@b.example", 1],
    ]);
    const g = r.matchedGroups[0];
    expect(g).toMatchObject({
      displayFrom: "News Desk <News@Paper.example>",
      senderDomain: "paper.example",
      action: "trash",
      category: "newsletter",
      ruleLabel: "Newsletter",
    });
  });

  it("orders equal counts by sender key and keeps three non-empty sample subjects", () => {
    const r = run([
      msg("b@x.example", { subject: "" }),
      msg("b@x.example", { subject: "one" }),
      msg("a@x.example"),
      msg("a@x.example"),
      msg("b@x.example", { subject: "two" }),
      msg("b@x.example", { subject: " one " }),
      msg("b@x.example", { subject: "three" }),
      msg("b@x.example", { subject: "four" }),
      msg("c@x.example"),
      msg("c@x.example"),
    ]);
    expect(r.allowedGroups.map((g) => g.senderKey)).toEqual(["b@x.example", "a@x.example", "c@x.example"]);
    expect(r.allowedGroups[0].sampleSubjects).toEqual(["one", "two", "three"]);
    expect(r.allowedGroups[0].action).toBeUndefined();
  });
});

describe("pack recommendations", () => {
  const recruiters = (n: number) => Array.from({ length: n }, (_, i) => msg(`r${i % 5}@hire${i}.example`, { category: "recruiter", confidence: 60 + i }));

  it("needs three allowed messages in the pack's categories", () => {
    expect(run(recruiters(2)).recommendations.map((r) => r.packId)).toEqual([]);
    const ids = run(recruiters(3)).recommendations.map((r) => r.packId);
    expect(ids).toEqual(["developer_pack", "physician", "recruiter_shield"]);
  });

  it("never recommends an applied pack and ignores matched mail", () => {
    const messages = [...recruiters(3), matched("x@hire.example", "recruiter", 99)];
    const ids = run(messages, {}, undefined, ["recruiter_shield"]).recommendations.map((r) => r.packId);
    expect(ids).toEqual(["developer_pack", "physician"]);
  });

  it("names the main category, four distinct sample senders and every correction", () => {
    const messages = [
      msg("A <one@conf.example>", { category: "conference_spam", confidence: 55 }),
      msg("one@conf.example", { category: "conference_spam", confidence: 56 }),
      ...recruiters(5),
    ];
    const physician = run(messages).recommendations.find((r) => r.packId === "physician")!;
    expect(physician.primaryCategory).toBe("recruiter");
    expect(physician.count).toBe(7);
    expect(physician.sampleSenders).toEqual(["one@conf.example", "r0@hire0.example", "r1@hire1.example", "r2@hire2.example"]);
    expect(physician.corrections.slice(0, 2)).toEqual([
      { category: "conference_spam", confidence: 55 },
      { category: "conference_spam", confidence: 56 },
    ]);
    // equal counts: by pack id
    expect(run(messages).recommendations.slice(0, 2).map((r) => r.packId)).toEqual(["developer_pack", "physician"]);
  });
});

describe("sender suggestions", () => {
  it("leaves out pack categories, consumer webmail, replies and forwards, and keeps at most five", () => {
    const messages = [
      ...Array.from({ length: 3 }, (_, i) => msg(`r${i}@hire.example`, { category: "recruiter" })),
      msg("friend@gmail.com", { category: "personal" }),
      msg("boss@work.example", { category: "personal", subject: "  RE : budget" }),
      msg("pal@work2.example", { category: "personal", subject: "Fw:photos" }),
      msg("thread@work3.example", { category: "personal", inReplyTo: "<x@y>" }),
      ...["s1", "s2", "s3", "s4", "s5", "s6"].map((s) => msg(`${s}@shop.example`, { category: "commerce_other" })),
    ];
    const r = run(messages);
    expect(r.suggestions.map((g) => g.senderKey)).toEqual([
      "s1@shop.example",
      "s2@shop.example",
      "s3@shop.example",
      "s4@shop.example",
      "s5@shop.example",
    ]);
    expect(r.capabilities).toEqual({ hasMatched: false, hasAllowed: true });
  });

  it("a clean inbox has nothing to show", () => {
    expect(run([]).capabilities).toEqual({ hasMatched: false, hasAllowed: false });
  });
});

describe("decisions", () => {
  const newsletter = (extra: Partial<CalibrationMessage> = {}) =>
    matched('"Weekly Paper" <news@paper.example>', "newsletter", 90, {
      to: "me@home.example",
      unsubscribeLinks: ["https://paper.example/u"],
      ...extra,
    });

  it("turns keep scopes into allow entries", () => {
    const r = run(
      [matched("a@shop.example", "cold_email", 90), matched("b@mail.example", "cold_email", 90), matched("c@x.example", "cold_email", 90), matched("Nobody", "cold_email", 90)],
      { kept: { "a@shop.example": "domain", "b@mail.example": "sender", "c@x.example": "none", nobody: "domain" } },
    );
    expect(r.decisions.allowlistDomains).toEqual(["shop.example"]);
    expect(r.decisions.allowlistSenders).toEqual(["b@mail.example", "nobody"]);
  });

  it("protects stay-subscribed groups only while auto-unsubscribe is ticked", () => {
    const messages = [newsletter({ subject: "Issue 1" }), newsletter({ subject: "Issue 2" })];
    const on = run(messages, { autoUnsubscribe: true, staySubscribed: { "news@paper.example": true } });
    expect(on.decisions.enableAutoUnsubscribe).toBe(true);
    expect(on.decisions.keepSubscriptions).toEqual([
      { key: "news@paper.example", name: "Weekly Paper", senderEmail: "news@paper.example", sampleSubject: "Issue 1", deliveryKind: "direct" },
    ]);
    const off = run(messages, { autoUnsubscribe: false, staySubscribed: { "news@paper.example": true } });
    expect(off.decisions).toMatchObject({ enableAutoUnsubscribe: false, keepSubscriptions: [] });
    const kept = run(messages, { autoUnsubscribe: true, staySubscribed: { "news@paper.example": true }, kept: { "news@paper.example": "none" } });
    expect(kept.decisions.keepSubscriptions).toEqual([]);
    const list = run([newsletter({ listId: "<weekly.paper.example>" })], { autoUnsubscribe: true, staySubscribed: { "news@paper.example": true } });
    expect(list.decisions.keepSubscriptions[0]).toMatchObject({ key: "weekly.paper.example", name: "Weekly Paper", listId: "<weekly.paper.example>", deliveryKind: "list" });
  });

  it("auto-unsubscribe needs a matched message with a link", () => {
    expect(run([matched("a@shop.example", "cold_email", 90)], { autoUnsubscribe: true }).decisions.enableAutoUnsubscribe).toBe(false);
  });

  it("turns pending rules and blocks on suggestions into rules and block entries", () => {
    const messages = [msg("Shop <deals@shop.example>", { category: "commerce" }), msg("bills@pay.example"), msg("x@spam.example")];
    const r = run(messages, {
      pendingRules: {
        "deals@shop.example": { description: "  ", action: "move_to_folder", folder: " ", threshold: 70 },
        "bills@pay.example": { description: " Archive bills ", action: "archive", folder: "Ignored", threshold: 75, markAsRead: true },
        "not-suggested@x.example": { description: "x", action: "archive", folder: "", threshold: 70 },
      },
      blocks: { "x@spam.example": "domain", "bills@pay.example": "sender" },
    });
    expect(r.decisions.newCustomRules).toEqual([
      {
        description: "Archive bills",
        action: "archive",
        enabled: true,
        threshold: 75,
        markAsRead: true,
        senderConstraint: { email: "bills@pay.example", domain: null, displayName: null },
      },
      {
        description: "Move commerce emails from deals@shop.example",
        action: "move_to_folder",
        enabled: true,
        threshold: 70,
        folder: "Tandrel",
        senderConstraint: { email: "deals@shop.example", domain: null, displayName: null },
      },
    ]);
    expect(r.decisions.blockSenders).toEqual(["bills@pay.example"]);
    expect(r.decisions.blockDomains).toEqual(["spam.example"]);
  });

  it("lists accepted packs once", () => {
    const messages = Array.from({ length: 3 }, (_, i) => msg(`r${i}@hire.example`, { category: "recruiter" }));
    const r = run(messages, { packAccepted: { recruiter_shield: true, physician: false } });
    expect(r.decisions.acceptedPackIds).toEqual(["recruiter_shield"]);
  });

  it("uses the catalog's default as the shipped default", () => {
    const cold = ruleCatalog.find((x) => x.category === "cold_email")!;
    const messages = [
      ...[1, 2].map((i) => msg(`c${i}@cold.example`, { category: "cold_email", confidence: 50 })),
      msg("n@paper.example", { category: "newsletter" }),
    ];
    const accepted = { packAccepted: { clean_inbox_basics: true } };
    const r = run(messages, accepted, [rule("cold_email", cold.threshold + 3, "archive")]);
    expect(r.thresholdSuggestions[0]).toMatchObject({ suggestedThreshold: cold.threshold, direction: "lower" });
  });
});
