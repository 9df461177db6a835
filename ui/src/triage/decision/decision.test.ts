// @vitest-environment node
// The message decision past the lists: thread claims, classification (the
// model stand-in), rules, automatic unsubscribe, the plan and automatic
// replies, one table row per route and trace step.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startStandin, type Standin } from "../../../../tests/peers/standin/harness.mjs";
import { standins } from "../../../../tests/peers/standin/standins.mjs";
import { setTransportForTests } from "../../shared/channel";
import type { Classification } from "../classifier/classification";
import { setModelEndpoints } from "../modelClient/endpoints";
import { setAttemptWaitForTests } from "../modelClient/modelClient";
import { clearProviderError } from "../modelClient/providerErrors";
import { applyRuleOverrides, ruleCatalog, type CustomRule } from "../rules/rules";
import { defaultModelSettings, type ModelSettings } from "../settings/settings";
import { resetSentThreadStateForTests } from "../signals/sentThread";
import { decideMessage, replyHints, type Decision, type DecisionInput } from "./decideMessage";

let s: Standin;
let sent: (messageId: string) => Promise<unknown>;
const anthropic: ModelSettings = { ...defaultModelSettings, provider: "anthropic", apiKey: "sk-ant-test" };
const posts = () => s.requests.filter((r) => r.method === "POST");
const prompts = () => posts().map((r) => r.json.messages[0].content as string);

beforeAll(async () => {
  s = await startStandin(standins.model());
  setModelEndpoints({ anthropic: s.origin, openai: s.origin, ollama: s.origin });
});
afterAll(() => s.close());
beforeEach(() => {
  s.reset();
  clearProviderError();
  resetSentThreadStateForTests();
  setAttemptWaitForTests(async (_ms, signal) => !signal.aborted);
  sent = async () => null;
  setTransportForTests({
    invoke: (name, args) => (name === "message_exists_in_sent" ? sent(String(args.rfc822MessageId)) : Promise.reject(`unexpected ${name}`)),
    listen: async () => () => {},
  });
});
afterEach(() => {
  setAttemptWaitForTests(null);
  setTransportForTests(null);
});

// Cold (80, archive), spam (85, trash) and newsletter (70, archive, read) on.
const rules = applyRuleOverrides(
  ruleCatalog.map((r) => ({ ...r })),
  { newsletter: { enabled: true, markAsRead: true } },
);
const input = (fields: Partial<DecisionInput> = {}): DecisionInput => ({
  from: "Rep <rep@vendor.example>",
  subject: "Quick question",
  to: "me@corp.example",
  accountEmail: "me@corp.example",
  accountId: "acc1",
  body: "Open to a call this week?",
  unsubscribeLinks: [],
  accountAutoUnsubscribeEnabled: false,
  allowlist: [],
  blockedSenders: [],
  syncedContacts: [],
  unsubscribeProtection: [],
  rules,
  customRules: [],
  modelConfig: anthropic,
  markAsReadDefault: false,
  markAsReadNoMatterWhat: false,
  spamhausEnabled: false,
  postUnsubscribeAction: "archive",
  inboundAuthenticated: true,
  ...fields,
});
const cached = (category: string, confidence: number, status: Classification["status"] = "ok"): Classification => ({
  category,
  confidence,
  reasoning: "r",
  status,
});
const step = (d: Decision, label: string) => d.trace.steps.find((x) => x.label === label);
const details = (d: Decision) => d.trace.steps.map((x) => `${x.label}|${x.result}|${x.detail}`);

describe("thread claims", () => {
  const reply = { references: "<root@corp.example>", inReplyTo: "<root@corp.example>" };

  it("delivers a reply verified in Sent with no model call", async () => {
    sent = async () => ["rep@vendor.example"];
    const d = await decideMessage(input(reply));
    expect(d).toMatchObject({
      route: "allowlisted",
      allowlistMatched: { id: "self-thread", domain: "rep@vendor.example", label: "You started this conversation" },
      plannedActions: [],
      trace: { finalAction: "allowed" },
    });
    expect(step(d, "Reply to your conversation")?.result).toBe("pass");
    expect(posts()).toHaveLength(0);
  });

  it("lets a sender-bound trash rule win over a verified reply, with no model call", async () => {
    sent = async () => ["rep@vendor.example"];
    const trash: CustomRule = { id: "custom_t", title: "Vendor pests", description: "x", action: "trash", enabled: true, senderConstraint: { domain: "vendor.example" } };
    const d = await decideMessage(input({ ...reply, customRules: [trash] }));
    expect(d).toMatchObject({ route: "evaluated", classification: null, resolution: { matchedRuleId: "custom_t" }, plannedActions: [{ type: "trash" }], trace: { finalAction: "trash" } });
    expect(details(d)).toEqual([
      'Reply to your conversation|fail|Verified in Sent, but custom rule "Vendor pests" (action: trash) still matches this sender → the rule wins over the reply heuristic',
    ]);
    expect(posts()).toHaveLength(0);
  });

  // The security wording sits in a single-part base64 body: read by its content headers.
  it("reads the body the pre-filter weighs by the message's content headers", async () => {
    const d = await decideMessage(
      input({
        from: "Apple Support <support@apple-secure.example>",
        subject: "Notice",
        body: btoa("Please verify your account within 24 hours."),
        contentHeaders: "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64",
      }),
    );
    expect(d.classification).toMatchObject({ category: "spam", reasoning: expect.stringMatching(/^Deterministic phishing pre-filter: claims "apple"/) });
    expect(posts()).toHaveLength(0);
  });

  it("does not trust a verified reply that the phishing pre-filter catches", async () => {
    sent = async () => ["support@apple-secure.example"];
    const d = await decideMessage(input({ ...reply, from: "Apple Support <support@apple-secure.example>", subject: "Your account will be suspended" }));
    expect(d.classification).toMatchObject({ category: "spam", confidence: 100, reasoning: expect.stringMatching(/^Deterministic phishing pre-filter: claims "apple"/) });
    expect(d.plannedActions).toEqual([{ type: "trash" }]);
    expect(details(d).slice(0, 2)).toEqual([
      "Reply to your conversation|fail|Verified in Sent and sender-bound, but this message matches the deterministic phishing pre-filter → falling through to full evaluation instead of trusting the reply heuristic",
      expect.stringMatching(/^Phishing pre-filter\|pass\|Phishing detected \(claims "apple".*\) → classified as spam without model call$/),
    ]);
    expect(posts()).toHaveLength(0);
  });

  it.each<[string, () => Promise<unknown>, string, string]>([
    ["sender not a recipient", async () => ["someone@else.example"], "Root found in Sent but the sender was not one of its recipients", replyHints.senderUnbound],
    ["look-up unavailable", () => Promise.reject("no IMAP"), "Sent-mailbox lookup was unavailable", replyHints.unavailable],
    ["root not found", async () => null, "Root was not found in Sent", replyHints.notFound],
  ])("falls through with a hint when the %s", async (_name, answer, detail, hint) => {
    sent = answer;
    s.setState({ answer: '{"category":"cold_email","confidence":90,"reasoning":"Pitch"}' });
    const d = await decideMessage(input(reply));
    expect(step(d, "Reply to your conversation")).toEqual({
      label: "Reply to your conversation",
      result: "fail",
      detail: `${detail} → falling through to full evaluation with a hint for the classifier`,
    });
    expect(prompts()[0]).toContain(hint);
    expect(d.plannedActions).toEqual([{ type: "archive" }]);
  });

  it("never takes the own-thread path for a listed or automated message", async () => {
    sent = async () => ["rep@vendor.example"];
    const d1 = await decideMessage(input({ ...reply, listId: "<x.vendor.example>", cachedClassification: cached("newsletter", 90) }));
    const d2 = await decideMessage(input({ ...reply, inboundBulk: true, cachedClassification: cached("newsletter", 90) }));
    for (const d of [d1, d2]) {
      expect(d.route).toBe("evaluated");
      expect(step(d, "Reply to your conversation")).toBeUndefined();
    }
  });
});

describe("classification and rules", () => {
  it.each<[string, Partial<DecisionInput>, string, PlannedActionsLike, string]>([
    ["spam above its threshold is trashed", { cachedClassification: cached("spam", 90) }, "trash", [{ type: "trash" }], 'Matched rule "Spam"'],
    ["cold email below its threshold is allowed", { cachedClassification: cached("cold_email", 79) }, "allowed", [], "No enabled built-in rule matched this message → allowed"],
    ["a newsletter is archived and marked read by its rule", { cachedClassification: cached("newsletter", 75) }, "archive", [{ type: "archive" }, { type: "mark_as_read" }], 'Matched rule "Newsletter"'],
    ["no enabled catalog rule", { rules: rules.map((r) => ({ ...r, enabled: false })), cachedClassification: cached("spam", 99) }, "allowed", [], "No enabled built-in rules configured"],
  ])("%s", async (_name, fields, finalAction, plan, stackDetail) => {
    const d = await decideMessage(input(fields));
    expect(d.trace.finalAction).toBe(finalAction);
    expect(d.plannedActions).toEqual(plan);
    expect(step(d, "Active Stack resolution")?.detail).toBe(stackDetail);
    expect(step(d, "Classification")?.detail).toMatch(/^cached: category="/);
    expect(posts()).toHaveLength(0);
  });

  it("writes one sub-step per enabled catalog rule", async () => {
    const d = await decideMessage(input({ cachedClassification: cached("cold_email", 82) }));
    expect(step(d, "Active Stack resolution")?.subSteps).toEqual([
      { label: "Cold Email", result: "pass", detail: 'category="cold_email" matched, confidence 82% ≥ 80% threshold → action: archive' },
      { label: "Newsletter", result: "fail", detail: 'category "cold_email" ≠ rule category "newsletter"' },
      { label: "Spam", result: "fail", detail: 'category "cold_email" ≠ rule category "spam"' },
    ]);
    const low = await decideMessage(input({ cachedClassification: cached("spam", 60) }));
    expect(step(low, "Active Stack resolution")?.subSteps?.[2]).toEqual({ label: "Spam", result: "fail", detail: "confidence 60% < 85% threshold" });
  });

  it("classifies through the model and records the model and classification steps", async () => {
    s.setState({ answer: '{"category":"cold_email","confidence":88,"reasoning":"Asks for a call"}' });
    const d = await decideMessage(input());
    expect(details(d)).toEqual([
      "Model check|pass|Provider: anthropic, model: claude-haiku-4-5-20251001, API key present",
      'Classification|pass|category="cold_email", confidence=88%: Asks for a call',
      "Custom rule resolution|skip|Model did not suggest a custom rule",
      'Active Stack resolution|pass|Matched rule "Cold Email"',
    ]);
    expect(d.plannedActions).toEqual([{ type: "archive" }]);
  });

  it("marks a refused budget as a failed step and allows the message", async () => {
    const d = await decideMessage(input({ consumeBudget: () => false }));
    expect(step(d, "Classification")).toMatchObject({ result: "fail", detail: expect.stringMatching(/^category="unclassified", confidence=0%: The account's hourly/) });
    expect(d.trace.finalAction).toBe("allowed");
  });

  it.each([
    ["answers 500 to every attempt", () => s.fault({ path: "/v1/messages", status: 500, body: "overloaded", times: 3 })],
    ["is not there", () => setModelEndpoints({ anthropic: "http://127.0.0.1:9" })],
  ])("marks a classification whose request failed as a failed step: the model %s", async (_name, setup) => {
    setup();
    try {
      const d = await decideMessage(input());
      expect(d.classification?.status).toBe("failed");
      expect(step(d, "Classification")?.result).toBe("fail");
      expect(d.trace.finalAction).toBe("allowed");
    } finally {
      setModelEndpoints({ anthropic: s.origin, openai: s.origin, ollama: s.origin });
    }
  });

  it("allows without a model when the key is missing", async () => {
    const d = await decideMessage(input({ modelConfig: { ...defaultModelSettings, provider: "openai", apiKey: " " }, markAsReadNoMatterWhat: true }));
    expect(d).toMatchObject({
      route: "evaluated",
      classification: { category: "unknown", confidence: 0, reasoning: "No valid AI model configured.", status: "failed" },
      resolution: null,
      plannedActions: [{ type: "mark_as_read" }],
      trace: { finalAction: "allowed" },
    });
    expect(details(d)).toEqual(['Model check|fail|Provider is "openai" but no API key is configured → fallback allow, no classification']);
  });

  it("lets a custom rule settled by its wording decide, and skips the stack", async () => {
    const rule: CustomRule = { id: "custom_v", title: "Vendor mail", description: "move anything from vendor.example", action: "move_to_folder", folder: "Vendors", enabled: true };
    const d = await decideMessage(input({ customRules: [rule, { ...rule, id: "off", enabled: false }] }));
    // Matched by its wording at 95: neither the custom-rule nor the category pass is sent.
    expect(posts()).toHaveLength(0);
    expect(d.plannedActions).toEqual([{ type: "move_to_folder", folder: "Vendors" }]);
    expect(d.trace).toMatchObject({ finalAction: "move_to_folder", folder: "Vendors" });
    expect(step(d, "Custom rule resolution")?.detail).toBe("Model suggested Vendor mail → action: move_to_folder");
    expect(step(d, "Active Stack resolution")).toMatchObject({ result: "skip", detail: "Skipped: custom rule already matched" });
  });

  it("sets cold and spam rules aside for a known contact but keeps the newsletter rule", async () => {
    const contacts = [{ id: "c1", name: "Rep", emails: ["rep@vendor.example"], state: "rules" }];
    const spam = await decideMessage(input({ syncedContacts: contacts, cachedClassification: cached("spam", 99) }));
    expect(step(spam, "Known-contact rule suppression")?.detail).toBe("Suppressed 8 cold/spam-style built-in rules because sender is a known synchronized contact");
    expect(spam.trace.finalAction).toBe("allowed");
    const news = await decideMessage(input({ syncedContacts: contacts, cachedClassification: cached("newsletter", 90) }));
    expect(news.trace.finalAction).toBe("archive");
  });

  it("turns a cached classification of a mass document-share lure into spam", async () => {
    const to = Array.from({ length: 12 }, (_, i) => `person${i}@org${i}.example`).join(", ");
    const lure = {
      from: "Someone (via Google Docs) <drive-shares-dm-noreply@google.com>",
      subject: "Document shared with you: Q3 payroll",
      to,
      body: "I've shared an item with you: Q3 payroll https://docs.google.com/document/d/abc/edit It's not an attachment -- it's stored online.",
      cachedClassification: cached("personal", 70),
    };
    const d = await decideMessage(input(lure));
    expect(d.classification).toMatchObject({ category: "spam", confidence: 100, reasoning: expect.stringMatching(/^Mass document-share lure \(deterministic on cached replay\): Mass Google Docs share lure: 12 visible/) });
    expect(step(d, "Mass document-share lure")?.detail).toMatch(/ → classified as spam on replay, overriding cached category "personal"$/);
    expect(d.plannedActions).toEqual([{ type: "trash" }]);
    const plain = await decideMessage(input({ cachedClassification: cached("personal", 70) }));
    expect(plain.classification).toEqual(cached("personal", 70));
  });

  it("flags a dangerous attachment and notes protection", async () => {
    const body = 'Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename="invoice.pdf.exe"\r\n\r\nAAAA';
    const d = await decideMessage(input({ body, cachedClassification: cached("cold_email", 90), unsubscribeProtection: [{ id: "p", key: "vendor.example", name: "Vendor", deliveryKind: "manual" }] }));
    expect(details(d).slice(0, 2)).toEqual([
      "Unsubscribe protection check|pass|Sender is on unsubscribe protection list → auto-unsubscribe disabled; rules still apply",
      'Dangerous attachment signal|pass|Attachment "invoice.pdf.exe" has a dangerous executable extension. Flagged as spam signal for classification',
    ]);
  });
});

type PlannedActionsLike = Decision["plannedActions"];

describe("automatic unsubscribe and the final action", () => {
  const bulk = { accountAutoUnsubscribeEnabled: true, unsubscribeLinks: ["https://vendor.example/u"] };
  it.each<[string, Partial<DecisionInput>, boolean, PlannedActionsLike, string, string | undefined]>([
    ["post action replaces the rule action", { ...bulk, cachedClassification: cached("spam", 90) }, true, [{ type: "unsubscribe", postAction: { type: "archive" } }], "archive", undefined],
    ["no post action keeps the rule action", { ...bulk, postUnsubscribeAction: null, cachedClassification: cached("spam", 90) }, true, [{ type: "trash" }, { type: "unsubscribe" }], "trash", undefined],
    ["post move into a folder", { ...bulk, postUnsubscribeAction: "move_to_folder", postUnsubscribeFolder: "Gone", cachedClassification: cached("cold_email", 90) }, true, [{ type: "unsubscribe", postAction: { type: "move_to_folder", folder: "Gone" } }], "move_to_folder", "Gone"],
    ["protected group key", { ...bulk, to: "list@groups.example", unsubscribeProtection: [{ id: "p", key: "list@groups.example", name: "L", deliveryKind: "manual" }], cachedClassification: cached("spam", 90) }, false, [{ type: "trash" }], "trash", undefined],
    ["not a bulk category", { ...bulk, rules: applyRuleOverrides(rules, { finance: { enabled: true } }), cachedClassification: cached("finance", 90) }, false, [{ type: "move_to_folder", folder: "Finance" }], "move_to_folder", "Finance"],
  ])("%s", async (_name, fields, unsubscribe, plan, finalAction, folder) => {
    const d = await decideMessage(input(fields));
    expect(d.shouldUnsubscribe).toBe(unsubscribe);
    expect(d.plannedActions).toEqual(plan);
    expect(d.trace.finalAction).toBe(finalAction);
    expect(d.trace.folder).toBe(folder);
  });
});

describe("automatic replies", () => {
  const on = { autoReplyEnabled: true, cachedClassification: cached("cold_email", 95) };
  it.each<[string, Partial<DecisionInput>, string]>([
    ["eligible", {}, 'pass|Will send an auto-reply for category "cold_email"'],
    ["at the floor", { cachedClassification: cached("cold_email", 90) }, 'pass|Will send an auto-reply for category "cold_email"'],
    ["below the floor", { cachedClassification: cached("cold_email", 89) }, "fail|Suppressed: confidence 89% is below the 90% auto-reply floor"],
    ["from this account", { from: "Me <ME@corp.example>" }, "fail|Suppressed: sender is this account"],
    ["from a mailing list", { listId: "<x.vendor.example>" }, "fail|Suppressed: message is from a mailing list (List-Id present)"],
    ["from a no-reply mailbox", { from: "no-reply@vendor.example" }, "fail|Suppressed: sender is an unattended/no-reply mailbox"],
    ["from an ambiguous From", { from: "rep@vendor.example, boss@vendor.example" }, "fail|Suppressed: From header is ambiguous about which address is the real sender"],
    ["automated", { inboundAutoSubmitted: true }, "fail|Suppressed: inbound message is automated (auto-submitted/bulk)"],
    ["unauthenticated", { inboundAuthenticated: undefined }, "fail|Suppressed: sender authentication could not be verified (missing or failed Authentication-Results)"],
    ["not cleanly classified", { cachedClassification: cached("cold_email", 95, "timed_out") }, 'fail|Suppressed: classification did not complete cleanly (status "timed_out")'],
    ["category outside the set", { autoReplyCategories: ["recruiter"] }, 'skip|Category "cold_email" is not in the auto-reply set → no reply'],
    ["no catalog rule", { cachedClassification: cached("personal", 99) }, "skip|No built-in rule matched → no reply"],
  ])("%s", async (_name, fields, expected) => {
    const d = await decideMessage(input({ ...on, ...fields }));
    const y = step(d, "Auto-reply check")!;
    expect(`${y.result}|${y.detail}`).toBe(expected);
    expect(d.autoReply).toEqual(expected.startsWith("pass") ? { shouldReply: true, category: "cold_email" } : undefined);
  });

  it("never replies for a custom-rule match and adds no reply step when switched off", async () => {
    const rule: CustomRule = { id: "custom_v", description: "archive anything from vendor.example", action: "archive", enabled: true };
    const d = await decideMessage(input({ ...on, customRules: [rule], cachedClassification: { ...cached("cold_email", 95), matchedCustomRuleId: "custom_v", customRuleConfidence: 99 } }));
    expect(d.resolution?.matchedRuleId).toBe("custom_v");
    expect(step(d, "Auto-reply check")?.detail).toBe("No built-in rule matched → no reply");
    expect(step(d, "Classification")?.detail).toBe('cached: category="cold_email", confidence=95%, custom_rule_matched: r');
    const off = await decideMessage(input({ cachedClassification: cached("cold_email", 95) }));
    expect(step(off, "Auto-reply check")).toBeUndefined();
  });
});
