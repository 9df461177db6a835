// How the Activity detail feeds the refinement catalogue: the outcome path of
// an item, its decision context, the handlers that change lists, rules and
// settings through the frame, and the record of what was applied.
import type { AppliedRefinement, OutcomePath, RefinementContext, RefinementHandlers, RuleKind } from "../explanation";
import type { ActivityItem } from "../triage/pipeline/activity";
import { setOverride, type CatalogRule, type CustomRule, type ListEntry, type ProtectionEntry, type RuleOverride, type RuleOverrides } from "../triage/rules/rules";
import { generateRuleTitle, suggestRuleRefinement } from "../triage/customRules/modelPasses";
import type { InterfaceSettings } from "../triage/settings/settings";
import { findAddressEntry } from "../triage/signals/lists";
import { parseSender } from "./sender";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function activityOutcomePath(
  item: ActivityItem,
  customRules: readonly CustomRule[],
  blockedSenders: readonly ListEntry[],
  allowlisted: boolean,
  allowlist: readonly ListEntry[],
): OutcomePath {
  const from = str(item.from);
  if (item.spamhausBlocked === true) return "spamhaus-blocked";
  if (item.action === "trashed" && item.category === "blocked") return findAddressEntry(from, blockedSenders) ? "email-block" : "domain-block";
  const ruleId = str(item.matchedRuleId);
  if (ruleId) return customRules.some((r) => r.id === ruleId) ? "custom-rule-matched" : "builtin-rule-matched";
  if (allowlisted) return findAddressEntry(from, allowlist, "allow") ? "email-allowlist" : "domain-allowlist";
  if (item.action === "unclassified") return "cannot-classify";
  if (item.action === "allowed" && (typeof item.confidence === "number" ? item.confidence : 0) === 0) return "cannot-classify";
  return "no-rule-matched";
}

export interface ActivityLists {
  rules: readonly CatalogRule[];
  customRules: readonly CustomRule[];
  allowlist: readonly ListEntry[];
  blockedSenders: readonly ListEntry[];
  unsubscribeProtection: readonly ProtectionEntry[];
  settings: InterfaceSettings;
}

export function activityRefinementContext(item: ActivityItem, outcomePath: OutcomePath, lists: ActivityLists): RefinementContext {
  const sender = parseSender(str(item.from));
  const ruleId = str(item.matchedRuleId) || null;
  const kind: RuleKind | null = ruleId ? (lists.customRules.some((r) => r.id === ruleId) ? "custom" : "builtin") : null;
  return {
    context: "post-action",
    outcomePath,
    matchedRuleId: ruleId,
    matchedRuleKind: kind,
    plannedActions: [],
    actionResults: [],
    signals: {
      senderEmail: sender.senderEmail ?? null,
      senderDomain: sender.senderDomain ?? null,
      senderRaw: str(item.from) || null,
      listId: str(item.listId) || null,
      subscriptionGroupKey: null,
      hasUnsubscribeLinks: str(item.unsubscribeUrl) !== "",
      subscriptionProtected: false,
      accountId: item.accountId || null,
    },
    state: lists,
  };
}

// What the frame hands the Activity screen for changing lists, rules and settings.
export interface FrameChanges {
  addToAllowlist?: (value: string) => void;
  removeFromAllowlist?: (value: string) => void;
  addToBlocklist?: (value: string) => void;
  removeFromBlocklist?: (value: string) => void;
  addToProtection?: (key: string) => void;
  removeFromProtection?: (key: string) => void;
  onSaveSettings?: (next: InterfaceSettings) => void;
  onSaveCustomRules?: (next: CustomRule[]) => void;
  ruleOverrides?: RuleOverrides;
  onSaveRuleOverrides?: (next: RuleOverrides) => void;
}

// The user's own custom rules: those a rule pack made are the pack's.
export const ownCustomRules = (rules: readonly CustomRule[]) => rules.filter((r) => !r.sourcePackId);

export function frameRuleChanges(f: FrameChanges, customRules: readonly CustomRule[]) {
  const saveOwn = f.onSaveCustomRules;
  // A rule a pack made is changed through its pack, never silently here.
  const own = (id: string) => {
    const list = ownCustomRules(customRules);
    if (!list.some((r) => r.id === id)) throw new Error("This rule comes from a rule pack; change it on the Rules screen.");
    return list;
  };
  const updateCustom = saveOwn
    ? (id: string, fields: Partial<CustomRule>) => saveOwn(own(id).map((r) => (r.id === id ? { ...r, ...fields } : r)))
    : undefined;
  const addCustom = saveOwn ? (rule: CustomRule) => saveOwn([...ownCustomRules(customRules), rule]) : undefined;
  const deleteCustom = saveOwn ? (id: string) => saveOwn(own(id).filter((r) => r.id !== id)) : undefined;
  const save = f.onSaveRuleOverrides;
  const updateCatalogue = save ? (id: string, fields: RuleOverride) => save(setOverride(f.ruleOverrides ?? {}, id, fields)) : undefined;
  return { updateCustom, addCustom, deleteCustom, updateCatalogue };
}

export interface DetailActions {
  openRefine?: (ruleId?: string) => void;
  openCreate?: () => void;
  configureModel?: () => void;
  reconnectMailbox?: () => void;
  attemptUnsubscribeNow?: () => void;
}

const when = <T>(ok: boolean, v: T | undefined): T | undefined => (ok ? v : undefined);

// The handlers of the catalogue and of undo, from the frame's operations.
// Switching a rule on or off; offered only where its kind of rule can be
// changed (with no kind given, the kind is checked when it is called).
export function ruleSwitch(rules: ReturnType<typeof frameRuleChanges>, kind: RuleKind | null, enabled: boolean) {
  const update = (k: RuleKind) => (k === "custom" ? rules.updateCustom : rules.updateCatalogue);
  if (kind !== null ? !update(kind) : !rules.updateCustom && !rules.updateCatalogue) return undefined;
  return (id: string, k: RuleKind) => {
    const fn = update(k);
    if (!fn) throw new Error(k === "custom" ? "Custom rules cannot be changed here." : "Built-in rules cannot be changed here.");
    fn(id, { enabled });
  };
}

export function activityHandlers(
  f: FrameChanges,
  settings: InterfaceSettings,
  customRules: readonly CustomRule[],
  ui: DetailActions,
  matchedKind: RuleKind | null = null,
): RefinementHandlers {
  const rules = frameRuleChanges(f, customRules);
  const saveSettings = f.onSaveSettings;
  const setting = (fields: Partial<InterfaceSettings>) => (saveSettings ? () => saveSettings({ ...settings, ...fields }) : undefined);
  const both = <A>(a: ((v: A) => void) | undefined, b: ((v: A) => void) | undefined) =>
    a && b
      ? (v: A) => {
          a(v);
          b(v);
        }
      : undefined;
  return {
    addToAllowlist: f.addToAllowlist,
    removeFromAllowlist: f.removeFromAllowlist,
    addToBlockedSenders: f.addToBlocklist,
    removeFromBlockedSenders: f.removeFromBlocklist,
    addToUnsubscribeProtection: f.addToProtection,
    removeFromUnsubscribeProtection: f.removeFromProtection,
    moveBlockedToAllowlist: both(f.removeFromBlocklist, f.addToAllowlist),
    moveAllowlistToBlocked: both(f.removeFromAllowlist, f.addToBlocklist),
    refineThisRule: when(!!ui.openRefine, (id: string) => ui.openRefine!(id)),
    selectAnotherRuleToRefine: when(!!ui.openRefine, () => ui.openRefine!()),
    disableThisRule: ruleSwitch(rules, matchedKind, false),
    enableThisRule: ruleSwitch(rules, null, true),
    deleteThisRule: rules.deleteCustom,
    recreateCustomRule: rules.addCustom,
    overrideWithCustomRule: ui.openCreate,
    createCustomRule: ui.openCreate,
    disableSpamhaus: setting({ spamhausEnabled: false }),
    enableSpamhaus: setting({ spamhausEnabled: true }),
    disableMarkAsReadNoMatterWhat: setting({ markAsReadNoMatterWhat: false }),
    enableMarkAsReadNoMatterWhat: setting({ markAsReadNoMatterWhat: true }),
    disableAutoUnsubscribeGlobal: setting({ autoUnsubscribeByDefault: false }),
    enableAutoUnsubscribeGlobal: setting({ autoUnsubscribeByDefault: true }),
    changePostUnsubscribeAction: setting({ postUnsubscribeAction: null }),
    setPostUnsubscribeAction: saveSettings ? (value: unknown) => saveSettings({ ...settings, postUnsubscribeAction: (value as string | null) ?? null }) : undefined,
    configureModel: ui.configureModel,
    reconnectMailbox: ui.reconnectMailbox,
    attemptUnsubscribeNow: ui.attemptUnsubscribeNow,
  };
}

function randomId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const tail = Array.from({ length: 7 }, () => Math.floor(Math.random() * 36).toString(36)).join("");
  return `ar_${Date.now()}_${tail}`;
}

export function appliedEntry(applied: AppliedRefinement, now = Date.now()): AppliedRefinement {
  return { ...applied, id: randomId(), appliedAt: now };
}

export function appliedRefinementsOf(item: ActivityItem): AppliedRefinement[] {
  const list = item.appliedRefinements;
  return Array.isArray(list) ? (list.filter((x) => x && typeof x === "object" && typeof x.refinementId === "string") as AppliedRefinement[]) : [];
}

// The two model passes the detail asks; tests put their own in.
export interface RuleModel {
  title: typeof generateRuleTitle;
  refine: typeof suggestRuleRefinement;
}

export const defaultRuleModel: RuleModel = { title: generateRuleTitle, refine: suggestRuleRefinement };
