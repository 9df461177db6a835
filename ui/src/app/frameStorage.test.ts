import { beforeEach, describe, expect, it } from "vitest";
import { setStoredValueReporter } from "../shared/storage/localJson";
import { defaultInterfaceSettings } from "../triage/settings/settings";
import { ruleCatalog } from "../triage/rules/rules";
import { findDomainEntry } from "../triage/signals/lists";
import { loadInitialFrameState } from "./frameStorage";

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
