import { describe, expect, it } from "vitest";
import { computeStack, applyRuleOverrides, ruleCatalog, type CatalogRule } from "../rules/rules";
import { applyPack, labelsSupported, strengthFromThreshold, thresholdFromStrength } from "./rulesScreenLogic";
import type { Account } from "../../shared/types";

describe("filter strength", () => {
  it.each([
    [99, 0],
    [70, 59],
    [50, 100],
    [85, 29],
  ])("threshold %i shows as %i%%", (t, s) => expect(strengthFromThreshold(t)).toBe(s));
  it.each([
    [0, 99],
    [100, 50],
    [59, 70],
    [50, 75],
  ])("strength %i sets threshold %i", (s, t) => expect(thresholdFromStrength(s)).toBe(t));
});

describe("packs", () => {
  const base = (): CatalogRule[] => ruleCatalog.map((r) => ({ ...r }));
  it("applying a pack drops the user's tuning of the categories it sets, so the pack's values show", () => {
    const overrides = { spam: { threshold: 60, action: "archive" }, recruiter: { enabled: true } };
    const next = applyPack(base(), overrides, [], "minimalist");
    expect(next.overrides).toEqual({ recruiter: { enabled: true } });
    expect(next.packIds).toEqual(["minimalist"]);
    const spam = applyRuleOverrides(computeStack(base(), next.packIds).effectiveRules, next.overrides).find((r) => r.id === "spam");
    expect(spam).toMatchObject({ threshold: 85, action: "trash", enabled: true });
  });

  it("a second pack goes below the first and wins only what the first leaves", () => {
    const next = applyPack(base(), {}, ["clean_inbox_basics"], "minimalist");
    expect(next.packIds).toEqual(["clean_inbox_basics", "minimalist"]);
    const summary = computeStack(base(), next.packIds).packSummaries.find((p) => p.id === "minimalist");
    expect(summary?.state).toBe("conflicted");
    expect(summary?.categories.find((c) => c.category === "social")?.status).toBe("applied");
    expect(summary?.categories.find((c) => c.category === "spam")?.status).toBe("overridden");
  });
});

describe("label support", () => {
  const acc = (provider: string) => ({ id: provider, email: `${provider}@x`, provider }) as unknown as Account;
  it.each([
    [[], true],
    [[acc("icloud")], false],
    [[acc("icloud"), acc("gmail")], true],
  ])("accounts %j", (accounts, expected) => expect(labelsSupported(accounts as Account[])).toBe(expected));
});
