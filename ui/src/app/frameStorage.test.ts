import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { setStoredValueReporter } from "../shared/storage/localJson";
import { defaultInterfaceSettings } from "../triage/settings/settings";
import { ruleCatalog } from "../triage/rules/rules";
import { findDomainEntry } from "../triage/signals/lists";
import { loadInitialFrameState } from "./frameStorage";
import { isProcessed, resetProcessedStoreForTests } from "../triage/pipeline/processedStore";
import { isUndecided, resetUndecidedForTests } from "../triage/pipeline/undecided";
import { resetSettledLedgerForTests, settledSince } from "../triage/pipeline/settledLedger";
import { checkUnsubscribeCooldown, loadPublicSuffixList, resetCooldownForTests, sendAutoReplyForMessage } from "../triage/execution/execution";
import { loadModelSettings, migrateAndLoadModelKey } from "../triage/modelScreen/modelKey";
import { storedWindowSize } from "./hooks/useWindowSize";
import { readModelUsage } from "../triage/modelClient/usage";
import { installFakeChannel } from "../testing/fakeChannel";
import { setTransportForTests } from "../shared/channel";

let reported: string[] = [];
beforeEach(() => {
  localStorage.clear();
  reported = [];
  setStoredValueReporter((key, problem) => reported.push(`${key}: ${problem}`));
});

const good = { id: "a1", domain: "friends.example" };
const rule = { id: "c1", description: "d", action: "trash", enabled: true };

describe("stored values in a bad shape", () => {
  it.each([
    ["allow list", "tandrel:allowlist", [null, { id: "a" }, good], (s: ReturnType<typeof loadInitialFrameState>) => s.allowlist, [good], "tandrel:allowlist: tandrel:allowlist[0] must be an object."],
    ["block list", "tandrel:blockedDomains", [{ domain: 3, id: "b" }, good], (s: ReturnType<typeof loadInitialFrameState>) => s.blockedSenders, [good], "tandrel:blockedDomains: tandrel:blockedDomains[0].domain must be text."],
    ["custom rules", "tandrel:customRules", [rule, { ...rule, senderConstraint: 5 }, null], (s: ReturnType<typeof loadInitialFrameState>) => s.customRules, [rule], "tandrel:customRules: tandrel:customRules[1].senderConstraint must be an object."],
    ["senders", "tandrel:unsubscribedSenders", ["A@B.example", null], (s: ReturnType<typeof loadInitialFrameState>) => [...s.unsubscribedSenders], ["a@b.example"], "tandrel:unsubscribedSenders: tandrel:unsubscribedSenders[1] must be text."],
    ["a list that is an object", "tandrel:allowlist", { 0: good }, (s: ReturnType<typeof loadInitialFrameState>) => s.allowlist, [], "tandrel:allowlist: tandrel:allowlist must be a list."],
    ["protection entries", "tandrel:unsubscribeProtection", [null, { id: "p" }], (s: ReturnType<typeof loadInitialFrameState>) => s.unsubscribeProtection, [], "tandrel:unsubscribeProtection: tandrel:unsubscribeProtection[0] must be an object."],
    ["settings", "tandrel:settings", { spamhausEnabled: "no", markAsReadByDefault: true }, (s: ReturnType<typeof loadInitialFrameState>) => s.settings, { ...defaultInterfaceSettings, markAsReadByDefault: true }, "tandrel:settings: settings.spamhausEnabled must be true or false."],
    ["overrides", "tandrel:ruleOverrides", { spam: { threshold: "high" } }, (s: ReturnType<typeof loadInitialFrameState>) => s.ruleOverrides, {}, "tandrel:ruleOverrides: tandrel:ruleOverrides.spam.threshold must be a number."],
    ["catalogue rules", "tandrel:rules", [null], (s: ReturnType<typeof loadInitialFrameState>) => s.rules.length, ruleCatalog.length, "tandrel:rules: tandrel:rules[0] must be an object."],
  ])("%s: the bad part is dropped and reported, the rest kept", (_name, key, stored, pick, expected, report) => {
    localStorage.setItem(key, JSON.stringify(stored));
    const state = loadInitialFrameState(0);
    expect(pick(state)).toEqual(expected);
    expect(reported).toContain(report);
  });

  it("an allow list that held an entry without its domain no longer breaks a decision", () => {
    localStorage.setItem("tandrel:allowlist", JSON.stringify([{ id: "x" }, good]));
    const { allowlist } = loadInitialFrameState(0);
    expect(findDomainEntry("someone@friends.example", allowlist, "allow")).toEqual(good);
  });

  it("invalid JSON is reported and gives the default", () => {
    localStorage.setItem("tandrel:customRules", "[{");
    expect(loadInitialFrameState(0).customRules).toEqual([]);
    expect(reported).toEqual(["tandrel:customRules: it is not valid JSON."]);
  });
});

describe("the pipeline's and screens' own stored values in a bad shape", () => {
  beforeAll(() => loadPublicSuffixList());
  const now = Date.parse("2026-03-02T10:00:00Z");
  it.each([
    [
      "handled messages",
      "tandrel:processedMessages",
      { good: { processedAtMs: now, version: 3 }, bad: null, half: { processedAtMs: "yesterday", version: 3 } },
      () => [isProcessed("good", now), isProcessed("bad", now), isProcessed("half", now)],
      [true, false, false],
      "tandrel:processedMessages: tandrel:processedMessages.half.processedAtMs must be a number.",
    ],
    [
      "messages waiting for a fresh decision",
      "tandrel:undecidedMessages",
      { good: { arrivedMs: now - 1000 }, bad: [], half: { arrivedMs: "this morning" } },
      () => {
        resetUndecidedForTests();
        return [isUndecided("good", now), isUndecided("bad", now), isUndecided("half", now)];
      },
      [true, false, false],
      "tandrel:undecidedMessages: tandrel:undecidedMessages.half.arrivedMs must be a number.",
    ],
    [
      "unsubscribe cooldown",
      "tandrel:autoUnsubscribeCooldown",
      { domains: { "shop.example": "recently" }, attempts: [null] },
      () => checkUnsubscribeCooldown("news@shop.example", now).allowed,
      true,
      "tandrel:autoUnsubscribeCooldown: domains.shop.example must be a number.",
    ],
    [
      "model settings",
      "tandrel:modelConfig",
      { provider: 5, model: "claude-custom", classificationBudgetPerHour: "many" },
      () => loadModelSettings("k"),
      { provider: "anthropic", apiKey: "k", model: "claude-custom", ollamaModel: "qwen3", classificationBudgetPerHour: 500 },
      "tandrel:modelConfig: modelConfig.provider must be text.",
    ],
    ["window size", "tandrel:windowSize", { width: "wide", height: 700 }, () => storedWindowSize(), null, "tandrel:windowSize: tandrel:windowSize.width must be a number."],
    [
      "model usage",
      "tandrel:usageStats",
      { m1: { inputTokens: 1, outputTokens: 2 }, m2: null },
      () => readModelUsage(),
      { m1: { inputTokens: 1, outputTokens: 2 } },
      "tandrel:usageStats: tandrel:usageStats.m2 must be an object.",
    ],
    [
      "messages settled since a scan",
      "tandrel:settledMessages",
      { "a:id:<good@x>": { atMs: now, action: "archived" }, "a:id:<bad@x>": null, "a:id:<half@x>": { atMs: "today", action: "trashed" } },
      () => ["<good@x>", "<bad@x>", "<half@x>"].map((messageId) => settledSince({ accountId: "a", messageId }, 0)),
      ["archived", null, null],
      "tandrel:settledMessages: tandrel:settledMessages.a:id:<half@x>.atMs must be a number.",
    ],
  ])("%s: the bad part is dropped and reported, the rest kept", (_name, key, stored, read, expected, report) => {
    resetProcessedStoreForTests();
    resetSettledLedgerForTests();
    resetCooldownForTests();
    localStorage.setItem(key, JSON.stringify(stored));
    expect(read()).toEqual(expected);
    expect(reported).toContain(report);
  });

  it("a stored model key of the wrong type is never sent on", async () => {
    const fake = installFakeChannel({ set_model_api_key: null, get_model_api_key: "" });
    localStorage.setItem("tandrel:modelConfig", JSON.stringify({ apiKey: { secret: "x" }, model: "m" }));
    expect(await migrateAndLoadModelKey()).toBe("");
    expect(fake.callsOf("set_model_api_key")).toEqual([]);
    expect(reported).toContain("tandrel:modelConfig: modelConfig.apiKey must be text.");
    setTransportForTests(null);
  });

  it("auto-reply records of the wrong shape are dropped and the reply still counted", async () => {
    const fake = installFakeChannel({ send_auto_reply: { success: true } });
    localStorage.setItem("tandrel:autoRepliedSenders", JSON.stringify({ a1: 5, a2: { "x@y.example": 1 } }));
    localStorage.setItem("tandrel:autoReplyDailyCount", JSON.stringify({ a1: { date: 3, count: "one" } }));
    const result = await sendAutoReplyForMessage({ accountId: "a1", from: "Someone <someone@example.com>", now: () => now });
    expect(result.status).toBe("sent");
    expect(fake.callsOf("send_auto_reply")).toHaveLength(1);
    expect(JSON.parse(localStorage.getItem("tandrel:autoRepliedSenders")!)).toEqual({ a1: { "someone@example.com": now }, a2: { "x@y.example": 1 } });
    expect(JSON.parse(localStorage.getItem("tandrel:autoReplyDailyCount")!)).toEqual({ a1: { date: "2026-03-02", count: 1 } });
    expect(reported).toEqual(
      expect.arrayContaining([
        "tandrel:autoRepliedSenders: tandrel:autoRepliedSenders.a1 must be an object.",
        "tandrel:autoReplyDailyCount: tandrel:autoReplyDailyCount.a1.date must be text.",
      ]),
    );
    setTransportForTests(null);
  });
});
