// Pack stacking over the base rules, the user's per-rule overrides and the
// pack list edits. Position 0 of the applied ids is the top of the stack:
// the top-most pack that touches a category wins it.
import { actionLabel, DEFAULT_RULE_THRESHOLD, rulePackCatalog } from "./catalog";
import type {
  CatalogRule,
  CustomRule,
  CustomRuleProvenance,
  PackContribution,
  PackState,
  PackSummary,
  RuleFields,
  RuleOverride,
  RuleOverrides,
  RuleProvenance,
  RuleStackState,
} from "./types";

export const PACK_FIELDS = ["enabled", "threshold", "action", "folder", "markAsRead"] as const;
type PackField = (typeof PACK_FIELDS)[number];

function packFields(rule: Partial<RuleFields>): Partial<RuleFields> {
  const out: Partial<RuleFields> = {};
  for (const f of PACK_FIELDS) (out as Record<string, unknown>)[f] = rule[f];
  return out;
}

// Absent fields are removed rather than set to undefined, so records compare
// and serialise as the user left them.
function overlay<T extends object>(rule: T, fields: Partial<RuleFields>): T {
  const out = { ...rule } as Record<string, unknown>;
  for (const f of PACK_FIELDS) {
    if (!(f in fields)) continue;
    const v = fields[f];
    if (v === undefined) delete out[f];
    else out[f] = v;
  }
  return out as T;
}

function withoutPackState(rule: CatalogRule): CatalogRule {
  const { packState: _drop, ...plain } = rule;
  return plain;
}

export function changeTexts(before: Partial<RuleFields>, after: Partial<RuleFields>): string[] {
  const out: string[] = [];
  if (before.enabled !== after.enabled) out.push(after.enabled ? "enabled" : "disabled");
  const b = before.threshold ?? DEFAULT_RULE_THRESHOLD;
  const a = after.threshold ?? DEFAULT_RULE_THRESHOLD;
  if (a > b) out.push("less aggressive filtering");
  else if (a < b) out.push("more aggressive filtering");
  if (before.action !== after.action && after.action !== undefined) out.push(`action changed to ${actionLabel(String(after.action))}`);
  const bf = before.folder ?? "";
  const af = after.folder ?? "";
  if (bf !== af) out.push(af ? `folder set to ${af}` : "folder cleared");
  if (before.markAsRead !== after.markAsRead)
    out.push(after.markAsRead === undefined ? "mark-as-read reset to global" : after.markAsRead ? "mark as read enabled" : "mark as read disabled");
  return out;
}

export const packRuleSignature = (description: string, action: string, folder?: string) =>
  [description.trim().toLowerCase(), action, (folder ?? "").trim().toLowerCase()].join("\u241f");

const byKey = <T>(key: (x: T) => string) => (a: T, b: T) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0);

export interface StackResult {
  effectiveRules: CatalogRule[];
  derivedCustomRules: CustomRule[];
  packSummaries: PackSummary[];
  stackState: RuleStackState;
}

export function computeStack(baseRules: CatalogRule[], appliedPackIds: string[]): StackResult {
  const ids = [...new Set(appliedPackIds)].filter((id) => rulePackCatalog.some((p) => p.id === id));
  const packs = ids.map((id) => rulePackCatalog.find((p) => p.id === id)!);
  const working = baseRules.map(withoutPackState);
  const contributions = new Map<string, PackContribution[]>();
  const customCandidates = new Map<string, CustomRule[]>();

  packs.forEach((pack, index) => {
    const order = index + 1;
    for (const ov of pack.ruleOverrides) {
      const i = working.findIndex((r) => r.category === ov.category);
      if (i < 0) continue;
      const before = packFields(working[i]);
      const after: Partial<RuleFields> = { ...before, enabled: ov.enabled };
      if (ov.threshold !== undefined) after.threshold = ov.threshold;
      if (ov.action !== undefined) after.action = ov.action;
      if (ov.folder !== undefined) after.folder = ov.folder;
      working[i] = overlay(working[i], after);
      const list = contributions.get(ov.category) ?? [];
      list.push({ packId: pack.id, packName: pack.name, order, changes: changeTexts(before, after), before, after });
      contributions.set(ov.category, list);
    }
    for (const cr of pack.customRules ?? []) {
      const signature = packRuleSignature(cr.description, cr.action, cr.folder);
      const rule: CustomRule = {
        id: `pack_${pack.id}_${signature}`,
        description: cr.description,
        action: cr.action,
        enabled: true,
        threshold: cr.threshold ?? DEFAULT_RULE_THRESHOLD,
        sourcePackId: pack.id,
        sourcePackName: pack.name,
        sourcePackOrder: order,
        sourceSignature: signature,
      };
      if (cr.folder !== undefined) rule.folder = cr.folder;
      const list = customCandidates.get(signature) ?? [];
      list.push(rule);
      customCandidates.set(signature, list);
    }
  });

  const effectiveRules = working.map((rule) => {
    const list = contributions.get(rule.category);
    if (!list) return rule;
    const packState: PackState = {
      activePackIds: ids,
      winningPackId: list[0].packId,
      contributions: list,
      baseline: list[0].before,
      effective: list[0].after,
    };
    return { ...overlay(rule, list[0].after), packState };
  });

  const derivedCustomRules = [...customCandidates.values()].map((list) => list[0]);

  const ruleProvenance: RuleProvenance[] = [...contributions.entries()]
    .map(([category, list]) => ({ category, packIds: [...new Set(list.map((c) => c.packId))], winningPackId: list[0].packId }))
    .sort(byKey((p) => p.category));
  const customRuleProvenance: CustomRuleProvenance[] = [...customCandidates.entries()]
    .map(([signature, list]) => ({
      signature,
      packIds: [...new Set(list.map((r) => r.sourcePackId!))],
      winningPackId: list[0].sourcePackId!,
    }))
    .sort(byKey((p) => p.signature));

  const packSummaries: PackSummary[] = rulePackCatalog.map((pack) => {
    const index = ids.indexOf(pack.id);
    const summary: PackSummary = {
      id: pack.id,
      name: pack.name,
      description: pack.description,
      audience: pack.audience,
      active: index >= 0,
      order: index >= 0 ? index + 1 : null,
      state: "inactive",
      categories: [],
      customRules: [],
    };
    if (index < 0) return summary;
    let won = 0;
    let lost = 0;
    for (const ov of pack.ruleOverrides) {
      const list = contributions.get(ov.category);
      const mine = list?.find((c) => c.packId === pack.id);
      if (!list || !mine) continue;
      const winner = list[0];
      const status = winner.packId === pack.id ? "applied" : "overridden";
      if (status === "applied") won++;
      else lost++;
      if (mine.changes.length === 0) continue;
      const label = working.find((r) => r.category === ov.category)?.label ?? ov.category;
      summary.categories.push({
        category: ov.category,
        label,
        changes: mine.changes,
        status,
        ...(status === "overridden" ? { overriddenBy: winner.packName } : {}),
      });
    }
    for (const cr of pack.customRules ?? []) {
      const signature = packRuleSignature(cr.description, cr.action, cr.folder);
      const winner = customCandidates.get(signature)![0];
      const status = winner.sourcePackId === pack.id ? "applied" : "overridden";
      if (status === "applied") won++;
      else lost++;
      summary.customRules.push({
        signature,
        description: cr.description,
        status,
        ...(status === "overridden" ? { overriddenBy: winner.sourcePackName } : {}),
      });
    }
    summary.state = lost === 0 ? "applied" : won === 0 ? "overridden" : "conflicted";
    return summary;
  });

  return {
    effectiveRules,
    derivedCustomRules,
    packSummaries,
    stackState: { appliedPackIds: ids, ruleProvenance, customRuleProvenance },
  };
}

// Pack-set values go back to the rule's own; a field the user changed after
// the pack set it keeps the user's value.
export function restoreBaselines(rules: CatalogRule[]): CatalogRule[] {
  return rules.map((rule) => {
    const state = rule.packState;
    const plain = withoutPackState(rule);
    if (!state?.baseline) return plain;
    const packValues = state.effective ?? state.applied ?? state.baseline;
    const restore: Partial<RuleFields> = {};
    for (const f of PACK_FIELDS) {
      const current = plain[f as PackField];
      const baseline = state.baseline[f];
      if (current === packValues[f] && baseline !== current) (restore as Record<string, unknown>)[f] = baseline;
    }
    return overlay(plain, restore);
  });
}

export function collectActivePackIds(rules: CatalogRule[]): string[] {
  const ids: string[] = [];
  for (const rule of rules) {
    const active = rule?.packState?.activePackIds;
    if (!Array.isArray(active)) continue;
    for (const id of active) if (typeof id === "string" && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

export function togglePack(ids: string[], id: string): string[] {
  return ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
}

export function removePack(ids: string[], id: string): string[] {
  return ids.filter((x) => x !== id);
}

export function movePack(ids: string[], id: string, direction: "up" | "down"): string[] {
  const i = ids.indexOf(id);
  const j = direction === "up" ? i - 1 : i + 1;
  if (i < 0 || j < 0 || j >= ids.length) return ids;
  const next = [...ids];
  [next[i], next[j]] = [next[j], next[i]];
  return next;
}

export function cleanOverrides(stored: unknown): RuleOverrides {
  const out: RuleOverrides = {};
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return out;
  for (const [id, value] of Object.entries(stored as Record<string, unknown>)) {
    if (!value || typeof value !== "object" || Array.isArray(value)) continue;
    const kept: RuleOverride = {};
    for (const field of PACK_FIELDS) {
      const v = (value as Record<string, unknown>)[field];
      if (v !== undefined && v !== null) (kept as Record<string, unknown>)[field] = v;
    }
    if (Object.keys(kept).length > 0) out[id] = kept;
  }
  return out;
}

export function setOverride(overrides: RuleOverrides, ruleId: string, fields: RuleOverride): RuleOverrides {
  return cleanOverrides({ ...overrides, [ruleId]: { ...(overrides[ruleId] ?? {}), ...fields } });
}

export function removeOverride(overrides: RuleOverrides, ruleId: string): RuleOverrides {
  const { [ruleId]: _drop, ...rest } = overrides;
  return rest;
}

export function applyRuleOverrides(rules: CatalogRule[], overrides: RuleOverrides): CatalogRule[] {
  return rules.map((rule) => {
    const o = overrides[rule.id];
    if (!o) return rule;
    const { folder, ...rest } = o;
    return folder === undefined ? { ...rule, ...rest } : { ...rule, ...rest, folder };
  });
}
