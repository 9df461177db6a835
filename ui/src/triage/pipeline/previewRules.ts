// Which custom rules a preview's cached classification was made with, so
// that the replay can tell the rules added or changed since: those the
// classification never weighed. A rule is known by a short stamp of what it
// asks, not by its id alone: a rule reworded since is a new rule to it.
import { textFingerprint } from "../classifier/classifyEmail";
import type { CustomRule } from "../rules/rules";

// The rule without what does not change what it matches.
function stampOf(rule: CustomRule): string {
  const { enabled: _e, title: _t, sourcePackName: _n, sourcePackOrder: _o, ...rest } = rule;
  return textFingerprint(JSON.stringify(Object.entries(rest).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))));
}

// What a preview records of the rules its classification saw.
export const rulesSeenBy = (rules: readonly CustomRule[]): string[] => rules.filter((r) => r.enabled).map(stampOf);

// The enabled rules a classification recorded with `seen` never weighed;
// none for a record older than the stamps, whose rules are unknown.
export function rulesUnseen(rules: readonly CustomRule[], seen: unknown): CustomRule[] {
  if (!Array.isArray(seen)) return [];
  const known = new Set(seen.filter((s): s is string => typeof s === "string"));
  return rules.filter((r) => r.enabled && !known.has(stampOf(r)));
}
