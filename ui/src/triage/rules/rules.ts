// Rule records, the built-in catalog, the rule-pack catalog and the pure
// derivations the frame needs to load and store rules. `computeStack` lays
// the applied packs over the base rules; packs' own custom rules and the
// per-pack summaries are not derived yet.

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

export interface PackOverride {
  category: string;
  enabled: boolean;
  threshold: number;
  action: RuleAction;
  folder?: string;
}

export interface RulePack {
  id: string;
  name: string;
  description: string;
  audience: string;
  ruleOverrides: PackOverride[];
}

const o = (category: string, threshold: number, action: RuleAction, folder?: string): PackOverride =>
  folder ? { category, enabled: true, threshold, action, folder } : { category, enabled: true, threshold, action };

export const rulePackCatalog: readonly RulePack[] = [
  {
    id: "clean_inbox_basics",
    name: "Clean Inbox Basics",
    description: "Enables all four core filters at conservative, low false-positive thresholds.",
    audience: "General users who want a cleaner inbox with minimal setup",
    ruleOverrides: [o("cold_email", 85, "archive"), o("newsletter", 75, "archive"), o("spam", 90, "trash"), o("marketing", 80, "archive")],
  },
  {
    id: "recruiter_shield",
    name: "Recruiter Shield",
    description: "Archives job recruiter and headhunter outreach automatically.",
    audience: "Engineers, founders, and professionals who get frequent recruiter spam",
    ruleOverrides: [o("recruiter", 75, "archive")],
  },
  {
    id: "conference_spam_killer",
    name: "Conference Spam Killer",
    description: "Silences conference invitations and academic event marketing.",
    audience: "Academics, physicians, executives, and anyone on conference mailing lists",
    ruleOverrides: [o("conference_spam", 70, "archive")],
  },
  {
    id: "startup_founder",
    name: "Startup Founder Pack",
    description: "Filters AI-generated partnership spam and fundraising solicitations.",
    audience: "Founders, VCs, and startup operators",
    ruleOverrides: [o("fake_personalization", 80, "trash"), o("fundraising", 75, "archive")],
  },
  {
    id: "physician",
    name: "Physician Pack",
    description: "Handles conference invites, pharma affiliate marketing, and recruiter noise.",
    audience: "Physicians, nurses, and healthcare professionals",
    ruleOverrides: [o("conference_spam", 70, "archive"), o("affiliate_marketing", 70, "archive"), o("recruiter", 80, "archive")],
  },
  {
    id: "commerce_organizer",
    name: "Commerce Organizer",
    description: "Moves purchase receipts, invoices, and billing emails to a Commerce folder, out of your inbox.",
    audience: "Online shoppers and anyone who needs to track purchases and billing",
    ruleOverrides: [o("commerce", 70, "move_to_folder", "Commerce")],
  },
  {
    id: "shipping_organizer",
    name: "Shipping Organizer",
    description: "Moves shipping notifications, package tracking, and delivery updates to a Shipping folder, out of your inbox.",
    audience: "Anyone who receives packages and wants tracking emails in one place",
    ruleOverrides: [o("shipping", 70, "move_to_folder", "Shipping")],
  },
  {
    id: "security_organizer",
    name: "Security Organizer",
    description:
      "Moves one-time passwords, login verification codes, and security alerts to a Security folder, out of your inbox.",
    audience: "Anyone who uses two-factor authentication or wants security emails organized",
    ruleOverrides: [o("security_alert", 65, "move_to_folder", "Security")],
  },
  {
    id: "travel_organizer",
    name: "Travel Organizer",
    description:
      "Moves flight confirmations, hotel bookings, car rental reservations, and travel itineraries to a Travel folder, out of your inbox.",
    audience: "Frequent travelers who want all travel bookings in one place",
    ruleOverrides: [o("travel", 70, "move_to_folder", "Travel")],
  },
  {
    id: "finance_organizer",
    name: "Finance Organizer",
    description:
      "Moves bank alerts, transaction notifications, investment updates, and financial account activity to a Finance folder, out of your inbox.",
    audience: "Anyone who wants to keep bank and investment emails organized and quickly accessible",
    ruleOverrides: [o("finance", 72, "move_to_folder", "Finance")],
  },
  {
    id: "legal_organizer",
    name: "Legal Organizer",
    description:
      "Moves terms-of-service and privacy-policy updates, contracts and e-signature requests, and official government or regulatory notices to a Legal folder, out of your inbox.",
    audience: "Anyone who wants legal agreements, policy updates, and official notices kept together",
    ruleOverrides: [o("legal", 70, "move_to_folder", "Legal")],
  },
  {
    id: "health_organizer",
    name: "Health Organizer",
    description:
      "Moves patient-portal messages, medical records and lab results, appointment reminders, and pharmacy notifications to a Health folder, out of your inbox.",
    audience: "Anyone who wants healthcare and medical emails organized and easy to find",
    ruleOverrides: [o("health", 70, "move_to_folder", "Health")],
  },
  {
    id: "social_organizer",
    name: "Social Organizer",
    description: "Moves social-network notifications to a Social folder, out of your inbox.",
    audience: "Anyone active on social platforms who wants activity alerts out of their primary inbox",
    ruleOverrides: [o("social", 70, "move_to_folder", "Social")],
  },
  {
    id: "developer_organizer",
    name: "Developer Organizer",
    description:
      "Moves code-hosting, CI/CD, error-monitoring and issue-tracker notifications to a Dev folder, out of your inbox.",
    audience: "Engineers who want code and build notifications organized separately",
    ruleOverrides: [o("dev_notifications", 70, "move_to_folder", "Dev")],
  },
  {
    id: "calendar_organizer",
    name: "Calendar Organizer",
    description: "Moves meeting invitations, RSVPs, and scheduling messages to a Calendar folder, out of your inbox.",
    audience: "Anyone who wants invites and scheduling mail grouped in one place",
    ruleOverrides: [o("calendar", 70, "move_to_folder", "Calendar")],
  },
  {
    id: "developer_pack",
    name: "Developer Pack",
    description:
      "Files code-hosting, CI and monitoring notifications into a Dev folder and archives recruiter and conference-invite noise.",
    audience: "Software engineers drowning in code notifications and recruiter outreach",
    ruleOverrides: [
      o("dev_notifications", 70, "move_to_folder", "Dev"),
      o("recruiter", 75, "archive"),
      o("conference_spam", 70, "archive"),
    ],
  },
  {
    id: "family",
    name: "Family Pack",
    description:
      "Files school mail into a School folder and other family and kids' activity mail into a Family folder, out of your inbox.",
    audience: "Parents managing school, childcare, kids' activities, and family accounts",
    ruleOverrides: [o("family", 70, "move_to_folder", "Family")],
  },
  {
    id: "minimalist",
    name: "Minimalist Pack",
    description:
      "Only real people reach your inbox: archives cold outreach, marketing, and newsletters, trashes spam, and files social-network noise into a Social folder.",
    audience: "Inbox-zero seekers who want everything but human mail out of the way",
    ruleOverrides: [
      o("cold_email", 80, "archive"),
      o("marketing", 75, "archive"),
      o("newsletter", 70, "archive"),
      o("spam", 85, "trash"),
      o("social", 70, "move_to_folder", "Social"),
    ],
  },
];

export function togglePack(ids: string[], id: string): string[] {
  return ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
}

const PACK_FIELDS = ["enabled", "threshold", "action", "folder", "markAsRead"] as const;
const packFields = (rule: RuleFields): Partial<RuleFields> => {
  const out: Partial<RuleFields> = {};
  for (const f of PACK_FIELDS) (out as Record<string, unknown>)[f] = rule[f];
  return out;
};

// Position 0 is the top of the stack: the top-most pack that touches a
// category wins it.
export function computeStack(baseRules: CatalogRule[], appliedPackIds: string[]) {
  const ids = [...new Set(appliedPackIds)].filter((id) => rulePackCatalog.some((p) => p.id === id));
  const packs = ids.map((id) => rulePackCatalog.find((p) => p.id === id)!);
  const working = baseRules.map(({ packState: _drop, ...rule }) => ({ ...rule }) as CatalogRule);
  type Contribution = { packId: string; packName: string; order: number; before: Partial<RuleFields>; after: Partial<RuleFields> };
  const contributions = new Map<string, Contribution[]>();
  packs.forEach((pack, order) => {
    for (const ov of pack.ruleOverrides) {
      const rule = working.find((r) => r.category === ov.category);
      if (!rule) continue;
      const before = packFields(rule);
      const after: Partial<RuleFields> = { ...before, enabled: ov.enabled, threshold: ov.threshold, action: ov.action };
      if (ov.folder !== undefined) after.folder = ov.folder;
      Object.assign(rule, after);
      const list = contributions.get(rule.category) ?? [];
      list.push({ packId: pack.id, packName: pack.name, order: order + 1, before, after });
      contributions.set(rule.category, list);
    }
  });
  const effectiveRules = working.map((rule) => {
    const list = contributions.get(rule.category);
    if (!list) return rule;
    const base = baseRules.find((r) => r.id === rule.id) ?? rule;
    const { packState: _drop, ...plain } = base;
    return {
      ...plain,
      ...list[0].after,
      packState: {
        activePackIds: ids,
        winningPackId: list[0].packId,
        contributions: list,
        baseline: list[0].before,
        effective: list[0].after,
      },
    } as CatalogRule;
  });
  const ruleProvenance = [...contributions.entries()]
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([category, list]) => ({
      category,
      packIds: [...new Set(list.map((c) => c.packId))],
      winningPackId: list[0].packId,
    }));
  return {
    effectiveRules,
    derivedCustomRules: [] as CustomRule[],
    stackState: { appliedPackIds: ids, ruleProvenance, customRuleProvenance: [] } as RuleStackState,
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
