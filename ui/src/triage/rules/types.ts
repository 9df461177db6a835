// Records of the rules engine: catalog rules with their pack state, user
// overrides, rule packs, custom rules with their deterministic constraints,
// list entries and what a resolution and a plan are made of.
import type { Classification } from "../classifier/classification";

export type RuleAction = "archive" | "trash" | "move_to_folder" | "quarantine" | "label";

export interface RuleFields {
  enabled: boolean;
  threshold: number;
  action: RuleAction | string;
  folder?: string;
  markAsRead?: boolean;
}

export interface PackContribution {
  packId: string;
  packName: string;
  order: number;
  changes: string[];
  before: Partial<RuleFields>;
  after: Partial<RuleFields>;
}

export interface PackState {
  activePackIds: string[];
  winningPackId?: string;
  contributions?: PackContribution[];
  baseline?: Partial<RuleFields>;
  effective?: Partial<RuleFields>;
  // Older stored rules name the pack values so.
  applied?: Partial<RuleFields>;
}

export interface CatalogRule extends RuleFields {
  id: string;
  category: string;
  label: string;
  packState?: PackState;
}

export type RuleOverride = Partial<RuleFields>;
export type RuleOverrides = Record<string, RuleOverride>;

export interface SenderConstraint {
  email?: string | null;
  domain?: string | null;
  displayName?: string | null;
}
export interface AddressConstraint {
  email?: string | null;
  domain?: string | null;
}
export interface ContainsConstraint {
  contains?: string | null;
}
export interface PresentConstraint {
  present?: boolean | null;
}
export interface ValueConstraint {
  value?: boolean | null;
}
export interface CountConstraint {
  greaterThan?: number | null;
  lessThan?: number | null;
}

export interface RuleConstraints {
  senderConstraint?: SenderConstraint | null;
  subjectConstraint?: ContainsConstraint | null;
  recipientConstraint?: AddressConstraint | null;
  ccConstraint?: AddressConstraint | null;
  listIdConstraint?: ContainsConstraint | null;
  bodyContainsConstraint?: ContainsConstraint | null;
  hasUnsubscribeLinkConstraint?: PresentConstraint | null;
  hasAttachmentConstraint?: PresentConstraint | null;
  attachmentNameConstraint?: ContainsConstraint | null;
  inReplyToConstraint?: PresentConstraint | null;
  isDirectRecipientConstraint?: ValueConstraint | null;
  numRecipientsConstraint?: CountConstraint | null;
}

export interface CustomRule extends RuleConstraints {
  id: string;
  title?: string;
  description: string;
  action: RuleAction | string;
  folder?: string;
  enabled: boolean;
  threshold?: number;
  markAsRead?: boolean;
  sourcePackId?: string;
  sourcePackName?: string;
  sourcePackOrder?: number;
  sourceSignature?: string;
  constraintSourceDescription?: string;
  [key: string]: unknown;
}

export interface PackOverride {
  category: string;
  enabled: boolean;
  threshold: number;
  action: RuleAction;
  folder?: string;
}

export interface PackCustomRule {
  description: string;
  action: RuleAction;
  folder?: string;
  threshold?: number;
}

export interface RulePack {
  id: string;
  name: string;
  description: string;
  audience: string;
  ruleOverrides: PackOverride[];
  customRules?: PackCustomRule[];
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

export interface RuleProvenance {
  category: string;
  packIds: string[];
  winningPackId: string;
}

export interface CustomRuleProvenance {
  signature: string;
  packIds: string[];
  winningPackId: string;
}

export interface RuleStackState {
  appliedPackIds: string[];
  ruleProvenance: RuleProvenance[];
  customRuleProvenance: CustomRuleProvenance[];
}

export type PackStatus = "applied" | "overridden";

export interface PackSummary {
  id: string;
  name: string;
  description: string;
  audience: string;
  active: boolean;
  order: number | null;
  state: "inactive" | "applied" | "conflicted" | "overridden";
  categories: { category: string; label: string; changes: string[]; status: PackStatus; overriddenBy?: string }[];
  customRules: { signature: string; description: string; status: PackStatus; overriddenBy?: string }[];
}

export type PlannedAction =
  | { type: "trash" }
  | { type: "archive" }
  | { type: "quarantine" }
  | { type: "move_to_folder"; folder: string }
  | { type: "label"; label: string }
  | { type: "mark_as_read" }
  | { type: "unsubscribe"; postAction?: PlannedAction };

export interface RuleResolution {
  activeRule: CatalogRule | CustomRule | null;
  matchedRuleId: string | null;
  activityAction: string;
  ruleAction: string | null;
  folder?: string;
  markAsRead?: boolean;
}

export type { Classification };
