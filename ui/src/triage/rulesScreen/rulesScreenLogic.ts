// What the Rules screen computes: filter strength and threshold, the search
// text of a rule, which actions an account list supports, and pack edits.
import {
  actionLabel,
  removeOverride,
  rulePackCatalog,
  systemRuleIds,
  type CatalogRule,
  type CustomRule,
  type RuleOverrides,
} from "../rules/rules";
import type { Account } from "../../shared/types";

const roundHalfUp = (x: number) => Math.floor(x + 0.5);

export const strengthFromThreshold = (t: number) => roundHalfUp(((99 - t) * 100) / 49);
export const thresholdFromStrength = (p: number) => roundHalfUp(99 - (p * 49) / 100);

export function strengthText(strength: number, custom = false): string {
  if (strength <= 25) return "Only filters emails it's highly confident about - conservative, low chance of catching legitimate email.";
  if (strength <= 50) return "Filters cautiously - catches clear-cut cases with few mistakes.";
  if (strength <= 75)
    return custom
      ? "Balanced - catches most emails this rule describes, occasional false positives possible."
      : "Balanced - catches most emails in this category, occasional false positives possible.";
  return "Aggressive - catches nearly everything here, but some legitimate email may be filtered too.";
}

// Labels exist only where the provider has them: any account but iCloud.
export const labelsSupported = (accounts: readonly Account[]) =>
  accounts.length === 0 || accounts.some((a) => a.provider !== "icloud");

export type RuleSection = "system" | "advanced" | "custom";
export const catalogSection = (rule: CatalogRule): RuleSection => (systemRuleIds.has(rule.id) ? "system" : "advanced");

const readWords = (markAsRead: boolean | undefined, globalOn: boolean) =>
  markAsRead === true || (markAsRead === undefined && globalOn) ? "mark as read" : markAsRead === false ? "use global default" : "";

export function catalogSearchText(rule: CatalogRule): string {
  return [
    rule.id,
    rule.category.replace(/_/g, " "),
    rule.label,
    String(rule.threshold),
    rule.action,
    actionLabel(String(rule.action)),
    rule.folder ?? "",
    rule.enabled ? "enabled" : "disabled",
    rule.markAsRead === true ? "mark as read" : rule.markAsRead === false ? "use global default" : "",
  ]
    .join(" ")
    .toLowerCase();
}

export function customSearchText(rule: CustomRule, globalMarkAsRead: boolean): string {
  return [
    rule.id,
    rule.title ?? "",
    rule.description,
    rule.action,
    actionLabel(String(rule.action)),
    rule.folder ?? "",
    rule.enabled ? "enabled" : "disabled",
    readWords(rule.markAsRead, globalMarkAsRead),
  ]
    .join(" ")
    .toLowerCase();
}

// Applying a pack first drops the user's tuning of the categories it sets,
// so the pack's values show; the pack joins at the bottom of the stack.
export function overridesWithoutPack(rules: readonly CatalogRule[], overrides: RuleOverrides, packId: string): RuleOverrides {
  const pack = rulePackCatalog.find((p) => p.id === packId);
  if (!pack) return overrides;
  const categories = new Set(pack.ruleOverrides.map((o) => o.category));
  let next = overrides;
  for (const rule of rules) if (categories.has(rule.category) && next[rule.id]) next = removeOverride(next, rule.id);
  return next;
}

export function packHasUserOverrides(rules: readonly CatalogRule[], overrides: RuleOverrides, packId: string): boolean {
  return overridesWithoutPack(rules, overrides, packId) !== overrides;
}

export function applyPack(rules: readonly CatalogRule[], overrides: RuleOverrides, packIds: readonly string[], packId: string) {
  return {
    overrides: overridesWithoutPack(rules, overrides, packId),
    packIds: packIds.includes(packId) ? [...packIds] : [...packIds, packId],
  };
}

// The folder a cleared folder field falls back to.
export const defaultFolderFor = (catalogFolder: string | undefined) => (catalogFolder && catalogFolder.trim()) || "Tandrel";

export const needsFolder = (action: string) => action === "move_to_folder" || action === "label";

export function nextMarkAsRead(value: boolean | undefined): boolean | undefined {
  if (value === undefined) return true;
  if (value === true) return false;
  return undefined;
}
