// Rule records, the built-in catalog and the pure derivations the frame needs
// to load and store rules. The rule-pack stack itself is computed by
// `computeStack`, which so far applies no pack changes.

export type RuleAction = "archive" | "trash" | "move_to_folder" | "quarantine" | "label";

export interface RuleFields {
  enabled: boolean;
  threshold: number;
  action: RuleAction | string;
  folder?: string;
  markAsRead?: boolean;
}

export interface CatalogRule extends RuleFields {
  id: string;
  category: string;
  label: string;
  packState?: { activePackIds?: string[]; baseline?: Partial<RuleFields>; [key: string]: unknown };
}

export type RuleOverride = Partial<RuleFields>;
export type RuleOverrides = Record<string, RuleOverride>;

export interface CustomRule {
  id: string;
  title?: string;
  description: string;
  action: RuleAction | string;
  folder?: string;
  enabled: boolean;
  threshold?: number;
  markAsRead?: boolean;
  constraintSourceDescription?: string;
  [key: string]: unknown;
}

export interface ListEntry {
  id: string;
  domain: string;
  label?: string;
}

export interface ProtectionEntry {
  id: string;
  key: string;
  name: string;
  deliveryKind: string;
}

export interface RuleStackState {
  appliedPackIds: string[];
  ruleProvenance: unknown[];
  customRuleProvenance: unknown[];
}

const r = (
  id: string,
  category: string,
  label: string,
  threshold: number,
  action: RuleAction,
  enabled: boolean,
  folder?: string,
): CatalogRule => (folder ? { id, category, label, threshold, action, enabled, folder } : { id, category, label, threshold, action, enabled });

export const ruleCatalog: readonly CatalogRule[] = [
  r("cold", "cold_email", "Cold Email", 80, "archive", true),
  r("newsletter", "newsletter", "Newsletter", 70, "archive", false),
  r("spam", "spam", "Spam", 85, "trash", true),
  r("marketing", "marketing", "Marketing", 75, "archive", false),
  r("recruiter", "recruiter", "Job Recruiter", 80, "archive", false),
  r("fundraising", "fundraising", "Fundraising", 75, "archive", false),
  r("conference_spam", "conference_spam", "Conference Invite", 75, "archive", false),
  r("affiliate_marketing", "affiliate_marketing", "Affiliate Marketing", 70, "archive", false),
  r("fake_personalization", "fake_personalization", "AI-Generated Outreach", 80, "trash", false),
  r("commerce", "commerce", "Commerce", 70, "move_to_folder", false, "Commerce"),
  r("shipping", "shipping", "Shipping", 70, "move_to_folder", false, "Shipping"),
  r("security_alert", "security_alert", "Security Alert", 65, "move_to_folder", false, "Security"),
  r("travel", "travel", "Travel", 70, "move_to_folder", false, "Travel"),
  r("finance", "finance", "Finance", 72, "move_to_folder", false, "Finance"),
  r("legal", "legal", "Legal", 70, "move_to_folder", false, "Legal"),
  r("health", "health", "Health", 70, "move_to_folder", false, "Health"),
  r("social", "social", "Social", 70, "move_to_folder", false, "Social"),
  r("dev_notifications", "dev_notifications", "Dev Notifications", 70, "move_to_folder", false, "Dev"),
  r("calendar", "calendar", "Calendar", 70, "move_to_folder", false, "Calendar"),
  r("family", "family", "Family", 70, "move_to_folder", false, "Family"),
];

export const bulkCategories: ReadonlySet<string> = new Set([
  "cold_email",
  "newsletter",
  "marketing",
  "spam",
  "recruiter",
  "fundraising",
  "conference_spam",
  "affiliate_marketing",
  "fake_personalization",
]);

export const isBulkCategory = (category: string) => bulkCategories.has(category);

// Puts pack-set values back so the stack can be applied afresh.
export function restoreBaselines(rules: CatalogRule[]): CatalogRule[] {
  return rules.map(({ packState, ...rule }) => ({ ...rule, ...(packState?.baseline ?? {}) }));
}

export function collectActivePackIds(rules: CatalogRule[]): string[] {
  const ids: string[] = [];
  for (const rule of rules) {
    for (const id of rule.packState?.activePackIds ?? []) if (!ids.includes(id)) ids.push(id);
  }
  return ids;
}

// Stored rules normalised, then every catalog category that is missing.
export function loadBaseRules(stored: unknown): CatalogRule[] {
  if (!Array.isArray(stored) || stored.length === 0) return ruleCatalog.map((rule) => ({ ...rule }));
  const valid = stored.filter(
    (x): x is CatalogRule => !!x && typeof x === "object" && typeof (x as CatalogRule).category === "string",
  );
  const base = restoreBaselines(valid);
  const present = new Set(base.map((rule) => rule.category));
  return [...base, ...ruleCatalog.filter((rule) => !present.has(rule.category)).map((rule) => ({ ...rule }))];
}

export function computeStack(baseRules: CatalogRule[], appliedPackIds: string[]) {
  return {
    effectiveRules: baseRules,
    derivedCustomRules: [] as CustomRule[],
    stackState: { appliedPackIds, ruleProvenance: [], customRuleProvenance: [] } as RuleStackState,
  };
}

const OVERRIDE_FIELDS = ["enabled", "threshold", "action", "folder", "markAsRead"] as const;

export function cleanOverrides(stored: unknown): RuleOverrides {
  const out: RuleOverrides = {};
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return out;
  for (const [id, value] of Object.entries(stored as Record<string, unknown>)) {
    if (!value || typeof value !== "object") continue;
    const kept: RuleOverride = {};
    for (const field of OVERRIDE_FIELDS) {
      const v = (value as Record<string, unknown>)[field];
      if (v !== undefined && v !== null) (kept as Record<string, unknown>)[field] = v;
    }
    if (Object.keys(kept).length > 0) out[id] = kept;
  }
  return out;
}

export function applyRuleOverrides(rules: CatalogRule[], overrides: RuleOverrides): CatalogRule[] {
  return rules.map((rule) => {
    const o = overrides[rule.id];
    if (!o) return rule;
    return { ...rule, ...o, folder: o.folder ?? rule.folder };
  });
}

// Older protection entries were {id, domain, label}.
export function migrateProtectionEntries(stored: unknown, now: number): ProtectionEntry[] {
  if (!Array.isArray(stored)) return [];
  return stored
    .filter((x) => x && typeof x === "object")
    .map((x: Record<string, unknown>, index) => {
      if (typeof x.key === "string") return x as unknown as ProtectionEntry;
      const key = typeof x.domain === "string" ? x.domain : "";
      return {
        id: typeof x.id === "string" && x.id ? x.id : `migrated_${now}_${index}`,
        key,
        name: typeof x.label === "string" && x.label ? x.label : key,
        deliveryKind: "manual",
      };
    });
}
