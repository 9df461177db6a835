// Background upkeep of stored custom rules: a title for rules without one
// (or with an old "Filter ..." title) and constraints for rules whose
// description changed since they were derived. Each rule is tried once per
// wording for the life of the page; a result is dropped when the rule was
// edited while its pass ran.
import type { CustomRule } from "../rules/types";
import type { ModelSettings } from "../settings/settings";
import { constraintFields, deriveRuleConstraints, generateRuleTitle, type RuleConstraints } from "./modelPasses";

export const CONSTRAINT_DEBOUNCE_MS = 800;

const needsTitle = (r: CustomRule) => !r.title || /^filter\b/i.test(r.title);

export function takeRulesNeedingTitles(rules: readonly CustomRule[], tried: Set<string>): CustomRule[] {
  return rules.filter((r) => {
    const tag = `${r.id}\n${r.description}\n${r.title ?? ""}`;
    if (!needsTitle(r) || tried.has(tag)) return false;
    tried.add(tag);
    return true;
  });
}

export function takeRulesNeedingConstraints(rules: readonly CustomRule[], tried: Set<string>): CustomRule[] {
  return rules.filter((r) => {
    const tag = `${r.id}\n${r.description}`;
    if (r.constraintSourceDescription === r.description || tried.has(tag)) return false;
    tried.add(tag);
    return true;
  });
}

export type TitleResult = { rule: CustomRule; title: string };
export type ConstraintResult = { rule: CustomRule; constraints: RuleConstraints };

export const generateTitles = (due: readonly CustomRule[], settings: ModelSettings): Promise<TitleResult[]> =>
  Promise.all(due.map(async (rule) => ({ rule, title: await generateRuleTitle(settings, rule.description) })));

export const deriveConstraints = (due: readonly CustomRule[], settings: ModelSettings): Promise<ConstraintResult[]> =>
  Promise.all(due.map(async (rule) => ({ rule, constraints: await deriveRuleConstraints(settings, rule.description) })));

export function applyTitles(list: readonly CustomRule[], results: readonly TitleResult[]): CustomRule[] {
  return list.map((r) => {
    const found = results.find((x) => x.rule.id === r.id && x.rule.description === r.description && x.rule.title === r.title);
    return found ? { ...r, title: found.title } : r;
  });
}

export function applyConstraints(list: readonly CustomRule[], results: readonly ConstraintResult[]): CustomRule[] {
  return list.map((r) => {
    const found = results.find((x) => x.rule.id === r.id && x.rule.description === r.description);
    if (!found) return r;
    const updated: CustomRule = { ...r, constraintSourceDescription: r.description };
    for (const field of constraintFields) updated[field] = found.constraints[field] ?? null;
    return updated;
  });
}

// An edited description clears what was derived from the old one.
export function withDescription(rule: CustomRule, description: string): CustomRule {
  if (description === rule.description) return rule;
  const next: CustomRule = { ...rule, description };
  for (const field of constraintFields) delete next[field];
  delete next.constraintSourceDescription;
  return next;
}
