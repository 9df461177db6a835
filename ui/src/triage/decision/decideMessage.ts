// The one decision of the interface for a message: route, classification,
// the rule that applies and what would be done. The classifier and the
// rules resolution are the triage engine's; until they are wired in, every
// message is reported as not classified and left where it is.
import type { CatalogRule, CustomRule, ListEntry, ProtectionEntry } from "../rules/rules";
import type { ModelSettings } from "../settings/settings";

export type ClassificationStatus = "ok" | "failed" | "timed_out" | "parse_failed" | "budget_exceeded";

export interface Classification {
  category: string;
  confidence: number;
  reasoning: string;
  matchedCustomRuleId?: string | null;
  customRuleConfidence?: number | null;
  customRuleReasoning?: string | null;
  status: ClassificationStatus;
}

export interface RuleResolution {
  activeRule: (CatalogRule | CustomRule) | null;
  matchedRuleId: string | null;
  activityAction: string;
  ruleAction: string | null;
  folder?: string;
  markAsRead?: boolean;
}

export interface Decision {
  route: "blocked" | "allowlisted" | "evaluated";
  classification: Classification | null;
  resolution: RuleResolution | null;
  shouldUnsubscribe: boolean;
  plannedActions: Record<string, unknown>[];
  trace: { from: string; subject: string; finalAction: string; steps: unknown[]; folder?: string };
}

export interface DecisionInput {
  from: string;
  sender?: string;
  subject: string;
  to: string;
  cc?: string;
  accountEmail: string;
  accountId: string;
  body: string;
  listId?: string;
  inReplyTo?: string;
  references?: string;
  unsubscribeLinks: string[];
  accountAutoUnsubscribeEnabled: boolean;
  allowlist: ListEntry[];
  blockedSenders: ListEntry[];
  syncedContacts: unknown[];
  unsubscribeProtection: ProtectionEntry[];
  rules: CatalogRule[];
  customRules: CustomRule[];
  modelConfig: ModelSettings;
  markAsReadDefault: boolean;
  markAsReadNoMatterWhat: boolean;
  spamhausEnabled?: boolean;
  postUnsubscribeAction?: string | null;
  postUnsubscribeFolder?: string;
}

export async function decideMessage(input: DecisionInput): Promise<Decision> {
  return {
    route: "evaluated",
    classification: { category: "unknown", confidence: 0, reasoning: "", status: "failed" },
    resolution: null,
    shouldUnsubscribe: false,
    plannedActions: [],
    trace: { from: input.from, subject: input.subject, finalAction: "allowed", steps: [] },
  };
}
