// From a classification to the rule that applies, what it does, whether the
// sender is unsubscribed from, and the ordered mail actions.
import { isSubscriptionProtected } from "../signals/lists";
import { activityActionFor, DEFAULT_RULE_THRESHOLD, isBulkCategory, QUARANTINE_FOLDER } from "./catalog";
import { hasSenderConstraint, ruleMatchesSender } from "./constraints";
import type { CatalogRule, Classification, CustomRule, PlannedAction, ProtectionEntry, RuleResolution } from "./types";

const isCustomRule = (rule: CatalogRule | CustomRule): rule is CustomRule => !("category" in rule) || "description" in rule;

export const customRuleThreshold = (rule: CustomRule) =>
  typeof rule.threshold === "number" && Number.isFinite(rule.threshold) ? rule.threshold : DEFAULT_RULE_THRESHOLD;

const catalogThreshold = (rule: CatalogRule) =>
  typeof rule.threshold === "number" && Number.isFinite(rule.threshold) ? rule.threshold : DEFAULT_RULE_THRESHOLD;

export function ruleThreshold(rule: CatalogRule | CustomRule | null | undefined): number {
  if (!rule) return 0;
  return isCustomRule(rule) ? customRuleThreshold(rule) : catalogThreshold(rule);
}

export function ruleConfidence(rule: CatalogRule | CustomRule | null | undefined, classification: Classification): number {
  if (rule && isCustomRule(rule)) return classification.customRuleConfidence ?? customRuleThreshold(rule);
  return classification.confidence;
}

function withoutPick(c: Classification): Classification {
  const { matchedCustomRuleId: _a, customRuleConfidence: _b, customRuleReasoning: _c, ...rest } = c;
  return rest;
}

// The model's pick is held to the rule's sender binding and threshold; with
// no pick, a rule bound to this sender is taken.
export function resolveCustomRuleMatch(
  from: string,
  classification: Classification,
  customRules: readonly CustomRule[],
): { classification: Classification; rule: CustomRule | null } {
  const named = classification.matchedCustomRuleId;
  const candidate = named
    ? customRules.find((r) => r.id === named)
    : customRules.find((r) => r.enabled && hasSenderConstraint(r) && ruleMatchesSender(from, r));
  const rule = candidate && candidate.enabled && (!hasSenderConstraint(candidate) || ruleMatchesSender(from, candidate)) ? candidate : null;
  if (!rule) return { classification: withoutPick(classification), rule: null };
  const confidence = classification.customRuleConfidence;
  if (confidence === null || confidence === undefined || confidence >= customRuleThreshold(rule))
    return { classification: { ...classification, matchedCustomRuleId: rule.id }, rule };
  return { classification: withoutPick(classification), rule: null };
}

export function resolveRule(
  classification: Classification,
  catalogRules: readonly CatalogRule[],
  customRules: readonly CustomRule[],
  options: { markAsReadDefault: boolean; markAsReadNoMatterWhat: boolean },
): RuleResolution {
  const named = classification.matchedCustomRuleId;
  const custom = named ? (customRules.find((r) => r.id === named && r.enabled) ?? null) : null;
  const catalog =
    catalogRules.find((r) => r.enabled && r.category === classification.category && catalogThreshold(r) <= classification.confidence) ?? null;
  let active: CatalogRule | CustomRule | null = null;
  if (custom && catalog) active = (classification.customRuleConfidence ?? 0) >= classification.confidence ? custom : catalog;
  else active = custom ?? catalog;

  const resolution: RuleResolution = {
    activeRule: active,
    matchedRuleId: active?.id ?? null,
    activityAction: active ? activityActionFor(String(active.action)) : "allowed",
    ruleAction: active ? String(active.action) : null,
    markAsRead: options.markAsReadNoMatterWhat || (active ? (active.markAsRead ?? options.markAsReadDefault) : false),
  };
  const folder = active ? ruleFolder(String(active.action), active.folder) : undefined;
  if (folder !== undefined) resolution.folder = folder;
  return resolution;
}

export function ruleFolder(action: string, folder: string | undefined): string | undefined {
  if (action === "quarantine") return QUARANTINE_FOLDER;
  if (action === "move_to_folder" || action === "label") return (folder ?? "").trim() || undefined;
  return undefined;
}

export interface AutoUnsubscribeFacts {
  accountAutoUnsubscribeEnabled: boolean;
  classification: Classification;
  resolution: RuleResolution;
  unsubscribeLinks: readonly string[];
  subscriptionGroupKey?: string | null;
  from: string;
  unsubscribeProtection: readonly ProtectionEntry[];
}

export function shouldAutoUnsubscribe(f: AutoUnsubscribeFacts): boolean {
  if (!f.accountAutoUnsubscribeEnabled) return false;
  if (!isBulkCategory(f.classification.category)) return false;
  if (!f.resolution.ruleAction) return false;
  const rule = f.resolution.activeRule;
  if (ruleConfidence(rule, f.classification) < ruleThreshold(rule)) return false;
  if (f.unsubscribeLinks.length === 0) return false;
  return !isSubscriptionProtected(f.subscriptionGroupKey, f.from, f.unsubscribeProtection);
}

export function plannedActionFor(action: string | null | undefined, folder?: string | null): PlannedAction | null {
  const target = (folder ?? "").trim();
  switch (action) {
    case "archive":
      return { type: "archive" };
    case "trash":
      return { type: "trash" };
    case "quarantine":
      return { type: "quarantine" };
    case "move_to_folder":
      return target ? { type: "move_to_folder", folder: target } : null;
    case "label":
      return target ? { type: "label", label: target } : null;
    default:
      return null;
  }
}

export interface PlanFacts {
  ruleAction: string | null;
  folder?: string | null;
  markAsRead: boolean;
  shouldUnsubscribe: boolean;
  postUnsubscribeAction?: string | null;
  postUnsubscribeFolder?: string | null;
}

export function planActions(f: PlanFacts): PlannedAction[] {
  const plan: PlannedAction[] = [];
  const postAction = f.shouldUnsubscribe && f.postUnsubscribeAction ? f.postUnsubscribeAction : null;
  if (!postAction) {
    const ruleAction = plannedActionFor(f.ruleAction, f.folder);
    if (ruleAction) plan.push(ruleAction);
  }
  if (f.markAsRead) plan.push({ type: "mark_as_read" });
  if (f.shouldUnsubscribe) {
    const post = postAction ? plannedActionFor(postAction, f.postUnsubscribeFolder) : null;
    plan.push(post ? { type: "unsubscribe", postAction: post } : { type: "unsubscribe" });
  }
  return plan;
}
