// What a first inbox scan says about the user's rules, and what the user's
// answers about it turn into: allow and block entries, sender rules,
// protected subscriptions and nudged confidence thresholds. Pure: the
// review screen recomputes all of it on every answer.
import { defaultRuleDescription, parseSender } from "../../activity/sender";
import { isConsumerMailDomain } from "../accountKind";
import { ruleCatalog, rulePackCatalog, type CatalogRule, type RulePack } from "../../triage/rules/rules";
import { isBulkCategory } from "../../triage/rules/catalog";
import { displayNameOf, groupSubscriptionCandidates } from "../../unsubscribe/subscriptionIdentity/grouping";
import type { ScannedMessage } from "../../unsubscribe/inboxScan/scannedMessage";

export const tuning = {
  margin: 3,
  kUp: 2,
  kDownArchive: 6,
  kDownMove: 3,
  raiseStepCap: 10,
  lowerStepCap: 5,
  ceiling: 95,
  floorArchive: 65,
  floorMove: 60,
  minRaiseEvidence: 1,
  minLowerEvidence: 2,
  belowDefaultEvidence: 3,
} as const;

export const SAMPLE_SUBJECTS = 3;
export const SAMPLE_SENDERS = 4;
export const PACK_MIN_MESSAGES = 3;
export const MAX_SENDER_SUGGESTIONS = 5;

export const DEFAULT_RULE_FOLDER = "Tandrel";
export const DEFAULT_RULE_THRESHOLD = 70;

export type CalibrationMessage = Pick<
  ScannedMessage,
  "accountId" | "from" | "subject" | "category" | "confidence" | "ruleAction" | "ruleLabel" | "unsubscribeLinks"
> &
  Partial<Pick<ScannedMessage, "inReplyTo" | "to" | "listId" | "inboundAuthenticated" | "scanRoute">>;

export interface SenderGroup {
  senderKey: string;
  senderDomain: string | null;
  displayFrom: string;
  count: number;
  category: string;
  sampleSubjects: string[];
  records: CalibrationMessage[];
  action?: string;
  ruleLabel?: string;
}

export interface PackRecommendation {
  packId: string;
  packName: string;
  primaryCategory: string;
  count: number;
  sampleSenders: string[];
  corrections: { category: string; confidence: number }[];
}

export type EvidenceKind = "false_positive" | "true_positive" | "false_negative";

export interface Evidence {
  category: string;
  confidence: number;
  kind: EvidenceKind;
}

export interface ThresholdRuleInput {
  category: string;
  currentThreshold: number;
  action: string;
  shippedDefault: number;
}

export interface ThresholdSuggestion {
  category: string;
  currentThreshold: number;
  suggestedThreshold: number;
  direction: "raise" | "lower";
  supportingCount: number;
  reason: string;
}

export type KeepScope = "none" | "domain" | "sender";
export type BlockChoice = "sender" | "domain";

export interface PendingRule {
  description: string;
  action: string;
  folder: string;
  threshold: number;
  markAsRead?: boolean;
}

export interface CalibrationAnswers {
  // Present = kept; the value is how far the keep reaches.
  kept: Record<string, KeepScope>;
  staySubscribed: Record<string, boolean>;
  packAccepted: Record<string, boolean>;
  pendingRules: Record<string, PendingRule>;
  blocks: Record<string, BlockChoice>;
  autoUnsubscribe: boolean;
}

export const noAnswers = (): CalibrationAnswers => ({
  kept: {},
  staySubscribed: {},
  packAccepted: {},
  pendingRules: {},
  blocks: {},
  autoUnsubscribe: false,
});

export interface KeepSubscription {
  key: string;
  name: string;
  listId?: string;
  senderEmail: string;
  sampleSubject?: string;
  deliveryKind: string;
}

export interface NewCustomRule {
  description: string;
  action: string;
  enabled: true;
  threshold: number;
  folder?: string;
  markAsRead?: boolean;
  senderConstraint: { email: string; domain: null; displayName: null };
}

export interface CalibrationDecisions {
  allowlistDomains: string[];
  allowlistSenders: string[];
  keepSubscriptions: KeepSubscription[];
  acceptedPackIds: string[];
  thresholdSuggestions: ThresholdSuggestion[];
  enableAutoUnsubscribe: boolean;
  newCustomRules: NewCustomRule[];
  blockSenders: string[];
  blockDomains: string[];
  // Sender keys of the matched cards marked kept, whatever the scope: their
  // scanned messages are left as they are.
  keptSenders: string[];
  // Sender keys of the cards that would unsubscribe but were marked "stay
  // subscribed": their messages keep the rest of their plan.
  staySubscribedSenders: string[];
}

export const emptyDecisions = (): CalibrationDecisions => ({
  allowlistDomains: [],
  allowlistSenders: [],
  keepSubscriptions: [],
  acceptedPackIds: [],
  thresholdSuggestions: [],
  enableAutoUnsubscribe: false,
  newCustomRules: [],
  blockSenders: [],
  blockDomains: [],
  keptSenders: [],
  staySubscribedSenders: [],
});

export interface CalibrationInput {
  messages: CalibrationMessage[];
  rules: CatalogRule[];
  appliedPackIds: string[];
  userEmails: string[];
  // Lower-cased addresses of the user's contacts.
  contactEmails?: string[];
  packCatalog?: readonly RulePack[];
}

export interface Calibration {
  matchedGroups: SenderGroup[];
  allowedGroups: SenderGroup[];
  recommendations: PackRecommendation[];
  suggestions: SenderGroup[];
  evidence: Evidence[];
  thresholdSuggestions: ThresholdSuggestion[];
  decisions: CalibrationDecisions;
  capabilities: { hasMatched: boolean; hasAllowed: boolean };
}

export function senderKeyOf(from: string): string {
  return (parseSender(from).senderEmail ?? from).trim().toLowerCase();
}

export function senderDomainOf(from: string): string | null {
  return parseSender(from).senderDomain ?? null;
}

// Highest count wins; a tie goes to the value seen first.
export function mostFrequent<T>(values: T[]): T | undefined {
  const counts = new Map<T, number>();
  let best: T | undefined;
  let bestCount = 0;
  for (const v of values) {
    const n = (counts.get(v) ?? 0) + 1;
    counts.set(v, n);
    if (n > bestCount) {
      best = v;
      bestCount = n;
    }
  }
  return best;
}

const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export const hasUnsubscribeLink = (group: SenderGroup) => group.records.some((m) => (m.unsubscribeLinks?.length ?? 0) > 0);

function groupBySender(messages: CalibrationMessage[], matched: boolean): SenderGroup[] {
  const byKey = new Map<string, CalibrationMessage[]>();
  for (const m of messages) {
    const key = senderKeyOf(m.from);
    byKey.set(key, [...(byKey.get(key) ?? []), m]);
  }
  const groups = [...byKey.entries()].map(([senderKey, records]): SenderGroup => {
    const group: SenderGroup = {
      senderKey,
      senderDomain: senderDomainOf(records[0].from),
      displayFrom: records[0].from,
      count: records.length,
      category: mostFrequent(records.map((r) => r.category)) ?? "unknown",
      // One subject sent three times is one example, not three.
      sampleSubjects: [...new Set(records.map((r) => (r.subject ?? "").trim()).filter((s) => s !== ""))].slice(0, SAMPLE_SUBJECTS),
      records,
    };
    if (matched) {
      group.action = mostFrequent(records.map((r) => r.ruleAction as string)) ?? "";
      group.ruleLabel = records.find((r) => r.ruleLabel)?.ruleLabel ?? group.category;
    }
    return group;
  });
  return groups.sort((a, b) => b.count - a.count || byText(a.senderKey, b.senderKey));
}

export const groupMatched = (messages: CalibrationMessage[]) =>
  groupBySender(
    messages.filter((m) => m.ruleAction !== null && m.ruleAction !== undefined),
    true,
  );

export const groupAllowed = (messages: CalibrationMessage[]) =>
  groupBySender(
    messages.filter((m) => m.ruleAction === null || m.ruleAction === undefined),
    false,
  );

export function packRecommendations(
  allowed: CalibrationMessage[],
  appliedPackIds: string[],
  catalog: readonly RulePack[] = rulePackCatalog,
): PackRecommendation[] {
  const out: PackRecommendation[] = [];
  for (const pack of catalog) {
    if (appliedPackIds.includes(pack.id)) continue;
    const categories = [...new Set(pack.ruleOverrides.filter((o) => o.enabled !== false).map((o) => o.category))];
    const gathered: CalibrationMessage[] = [];
    const perCategory: number[] = [];
    for (const category of categories) {
      const inCategory = allowed.filter((m) => m.category === category);
      perCategory.push(inCategory.length);
      gathered.push(...inCategory);
    }
    if (gathered.length < PACK_MIN_MESSAGES) continue;
    let primary = 0;
    perCategory.forEach((n, i) => {
      if (n > perCategory[primary]) primary = i;
    });
    const seen = new Set<string>();
    const sampleSenders: string[] = [];
    for (const m of gathered) {
      const key = senderKeyOf(m.from);
      if (seen.has(key)) continue;
      seen.add(key);
      if (sampleSenders.length < SAMPLE_SENDERS) sampleSenders.push(parseSender(m.from).senderEmail ?? m.from);
    }
    out.push({
      packId: pack.id,
      packName: pack.name,
      primaryCategory: categories[primary],
      count: gathered.length,
      sampleSenders,
      corrections: gathered.map((m) => ({ category: m.category, confidence: m.confidence })),
    });
  }
  return out.sort((a, b) => b.count - a.count || byText(a.packId, b.packId));
}

const REPLY_SUBJECT = /^\s*(re|fwd|fw)\s*:/i;

export const isReplyOrForward = (m: CalibrationMessage) => !!m.inReplyTo || REPLY_SUBJECT.test(m.subject ?? "");

export function senderSuggestions(allowedGroups: SenderGroup[], recommendations: PackRecommendation[]): SenderGroup[] {
  const covered = new Set(recommendations.flatMap((r) => r.corrections.map((c) => c.category)));
  return allowedGroups
    .filter((g) => !covered.has(g.category))
    .filter((g) => !isConsumerMailDomain(g.senderDomain))
    .filter((g) => !g.records.some(isReplyOrForward))
    .slice(0, MAX_SENDER_SUGGESTIONS);
}

// Blocking trashes every later message from the sender unseen. That fits a
// company or a list; it never fits a person the user knows: a contact, a
// colleague on one of the user's own domains, or mail read as personal; nor
// a sender the user already trusts (the allow list, a conversation the user
// started), nor one whose authenticated mail is the user's own business
// (a bank's statements) rather than bulk mail.
const PERSONAL_CATEGORIES = new Set(["personal", "family"]);

export function blockFits(group: SenderGroup, userEmails: readonly string[], contactEmails: readonly string[] = []): boolean {
  if (contactEmails.some((e) => e.trim().toLowerCase() === group.senderKey)) return false;
  if (group.records.some((m) => PERSONAL_CATEGORIES.has(m.category))) return false;
  if (group.records.some((m) => m.scanRoute === "allowlisted")) return false;
  if (group.records.some((m) => m.inboundAuthenticated === true && !isBulkCategory(m.category))) return false;
  const domain = group.senderDomain?.toLowerCase();
  if (!domain) return true;
  return !userEmails.some((e) => e.toLowerCase().endsWith(`@${domain}`));
}

export function gatherEvidence(
  matchedGroups: SenderGroup[],
  recommendations: PackRecommendation[],
  answers: Pick<CalibrationAnswers, "kept" | "packAccepted">,
): Evidence[] {
  const evidence: Evidence[] = [];
  for (const group of matchedGroups) {
    const kind: EvidenceKind = group.senderKey in answers.kept ? "false_positive" : "true_positive";
    for (const m of group.records) evidence.push({ category: m.category, confidence: m.confidence, kind });
  }
  for (const rec of recommendations) {
    if (answers.packAccepted[rec.packId] !== true) continue;
    for (const c of rec.corrections) evidence.push({ ...c, kind: "false_negative" });
  }
  return evidence;
}

export function thresholdRuleInputs(rules: CatalogRule[]): ThresholdRuleInput[] {
  return rules.map((rule) => ({
    category: rule.category,
    currentThreshold: rule.threshold,
    action: String(rule.action),
    shippedDefault: ruleCatalog.find((c) => c.category === rule.category)?.threshold ?? rule.threshold,
  }));
}

// Halves go up.
const roundHalfUp = (v: number) => Math.floor(v + 0.5);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function suggestThreshold(rule: ThresholdRuleInput, evidence: Evidence[]): ThresholdSuggestion | null {
  const fp = evidence.filter((e) => e.kind === "false_positive").map((e) => e.confidence);
  const tp = evidence.filter((e) => e.kind === "true_positive").map((e) => e.confidence);
  const fn = evidence.filter((e) => e.kind === "false_negative").map((e) => e.confidence);
  const floor = rule.action === "move_to_folder" ? tuning.floorMove : tuning.floorArchive;
  const current = rule.currentThreshold;

  if (fp.length > 0) {
    if (fp.length < tuning.minRaiseEvidence) return null;
    const g = Math.max(...fp);
    const b = tp.length > 0 ? Math.min(...tp) : null;
    if (b !== null && b <= g) return null;
    let target = g + tuning.margin;
    if (b !== null && b - 1 < target) target = b - 1;
    const weight = fp.length / (fp.length + tuning.kUp);
    const step = clamp((target - current) * weight, -tuning.raiseStepCap, tuning.raiseStepCap);
    const next = roundHalfUp(clamp(current + step, floor, tuning.ceiling));
    if (next <= current) return null;
    return {
      category: rule.category,
      currentThreshold: current,
      suggestedThreshold: next,
      direction: "raise",
      supportingCount: fp.length,
      reason: `${plural(fp.length, "message")} you kept were classified ${rule.category} at up to ${g}%. Raising the threshold to ${next} filters this category less aggressively.`,
    };
  }

  const k = rule.action === "move_to_folder" ? tuning.kDownMove : rule.action === "trash" ? null : tuning.kDownArchive;
  if (k === null || fn.length < tuning.minLowerEvidence) return null;
  const g = Math.min(...fn);
  const target = g - tuning.margin;
  const weight = fn.length / (fn.length + k);
  const step = clamp((target - current) * weight, -tuning.lowerStepCap, tuning.lowerStepCap);
  let next = roundHalfUp(clamp(current + step, floor, tuning.ceiling));
  if (next < rule.shippedDefault && fn.length < tuning.belowDefaultEvidence) next = rule.shippedDefault;
  if (next >= current) return null;
  return {
    category: rule.category,
    currentThreshold: current,
    suggestedThreshold: next,
    direction: "lower",
    supportingCount: fn.length,
    reason: `${plural(fn.length, "message")} you wanted filtered were classified ${rule.category} as low as ${g}%. Lowering the threshold to ${next} catches more of them.`,
  };
}

export function thresholdSuggestions(rules: ThresholdRuleInput[], evidence: Evidence[]): ThresholdSuggestion[] {
  const out: ThresholdSuggestion[] = [];
  for (const rule of rules) {
    const own = evidence.filter((e) => e.category === rule.category);
    if (own.length === 0) continue;
    const s = suggestThreshold(rule, own);
    if (s) out.push(s);
  }
  return out;
}

export function subscriptionCandidateFor(group: SenderGroup, userEmails: string[]) {
  return (
    groupSubscriptionCandidates(
      group.records.map((m) => ({
        from: m.from,
        to: m.to,
        subject: m.subject,
        listId: m.listId,
        unsubscribeLinks: m.unsubscribeLinks,
      })),
      userEmails,
    )[0] ?? null
  );
}

function protectionFor(group: SenderGroup, userEmails: string[]): KeepSubscription | null {
  const c = subscriptionCandidateFor(group, userEmails);
  if (!c) return null;
  const bracketed = /<([^>]*)>/.exec(c.sampleFrom);
  const name = c.name !== c.email ? c.name : displayNameOf(c.sampleFrom) || c.name || c.email;
  const entry: KeepSubscription = {
    key: c.email,
    name,
    senderEmail: (bracketed ? bracketed[1] : c.sampleFrom).trim().toLowerCase(),
    deliveryKind: c.deliveryKind || (c.listId ? "list" : c.isListSubscription ? "group" : "direct"),
  };
  if (c.listId !== undefined) entry.listId = c.listId;
  if (c.sampleSubject) entry.sampleSubject = c.sampleSubject;
  return entry;
}

const unique = (values: string[]) => [...new Set(values)];

export function pendingRuleDefaults(group: SenderGroup): PendingRule {
  return {
    description: defaultRuleDescription({ from: group.displayFrom, category: group.category, action: "archive" }),
    action: "archive",
    folder: DEFAULT_RULE_FOLDER,
    threshold: DEFAULT_RULE_THRESHOLD,
  };
}

export function deriveDecisions(
  calibration: Pick<Calibration, "matchedGroups" | "recommendations" | "suggestions" | "thresholdSuggestions">,
  answers: CalibrationAnswers,
  userEmails: string[],
  contactEmails: readonly string[] = [],
): CalibrationDecisions {
  const { matchedGroups, recommendations, suggestions } = calibration;
  const allowlistDomains: string[] = [];
  const allowlistSenders: string[] = [];
  for (const g of matchedGroups) {
    const scope = answers.kept[g.senderKey];
    if (scope === undefined || scope === "none") continue;
    if (scope === "sender" || !g.senderDomain) allowlistSenders.push(g.senderKey);
    else allowlistDomains.push(g.senderDomain);
  }

  const keptSenders = matchedGroups.filter((g) => g.senderKey in answers.kept).map((g) => g.senderKey);
  const staySubscribedSenders = answers.autoUnsubscribe
    ? matchedGroups.filter((g) => hasUnsubscribeLink(g) && answers.staySubscribed[g.senderKey] === true && !(g.senderKey in answers.kept)).map((g) => g.senderKey)
    : [];
  const keepSubscriptions: KeepSubscription[] = [];
  if (answers.autoUnsubscribe) {
    for (const g of matchedGroups) {
      if (!hasUnsubscribeLink(g) || answers.staySubscribed[g.senderKey] !== true || g.senderKey in answers.kept) continue;
      const entry = protectionFor(g, userEmails);
      if (entry && !keepSubscriptions.some((e) => e.key === entry.key)) keepSubscriptions.push(entry);
    }
  }

  const newCustomRules: NewCustomRule[] = [];
  const blockSenders: string[] = [];
  const blockDomains: string[] = [];
  for (const g of suggestions) {
    const pending = answers.pendingRules[g.senderKey];
    if (pending) {
      const rule: NewCustomRule = {
        description:
          pending.description.trim() ||
          defaultRuleDescription({ from: g.displayFrom, category: g.category, action: pending.action }),
        action: pending.action,
        enabled: true,
        threshold: pending.threshold,
        senderConstraint: { email: g.senderKey, domain: null, displayName: null },
      };
      if (pending.action === "move_to_folder" || pending.action === "label") {
        rule.folder = pending.folder.trim() || DEFAULT_RULE_FOLDER;
      }
      if (pending.markAsRead !== undefined) rule.markAsRead = pending.markAsRead;
      if (!newCustomRules.some((r) => r.senderConstraint.email === g.senderKey)) newCustomRules.push(rule);
    }
    // A block chosen before the sender turned out to be a contact (a sync
    // that ended meanwhile) is not kept with its button gone.
    const block = blockFits(g, userEmails, contactEmails) ? answers.blocks[g.senderKey] : undefined;
    if (block === "sender") blockSenders.push(g.senderKey);
    else if (block === "domain" && g.senderDomain) blockDomains.push(g.senderDomain);
  }

  return {
    allowlistDomains: unique(allowlistDomains),
    allowlistSenders: unique(allowlistSenders),
    keepSubscriptions,
    acceptedPackIds: unique(recommendations.filter((r) => answers.packAccepted[r.packId] === true).map((r) => r.packId)),
    thresholdSuggestions: calibration.thresholdSuggestions,
    enableAutoUnsubscribe: answers.autoUnsubscribe && matchedGroups.some(hasUnsubscribeLink),
    newCustomRules,
    blockSenders: unique(blockSenders),
    blockDomains: unique(blockDomains),
    keptSenders,
    staySubscribedSenders,
  };
}

export function calibrate(input: CalibrationInput, answers: CalibrationAnswers): Calibration {
  const matchedGroups = groupMatched(input.messages);
  const allowedGroups = groupAllowed(input.messages);
  const allowedMessages = input.messages.filter((m) => m.ruleAction === null || m.ruleAction === undefined);
  const recommendations = packRecommendations(allowedMessages, input.appliedPackIds, input.packCatalog);
  const suggestions = senderSuggestions(allowedGroups, recommendations);
  const evidence = gatherEvidence(matchedGroups, recommendations, answers);
  const suggestionsByRule = thresholdSuggestions(thresholdRuleInputs(input.rules), evidence);
  const partial = { matchedGroups, recommendations, suggestions, thresholdSuggestions: suggestionsByRule };
  return {
    matchedGroups,
    allowedGroups,
    recommendations,
    suggestions,
    evidence,
    thresholdSuggestions: suggestionsByRule,
    decisions: deriveDecisions(partial, answers, input.userEmails, input.contactEmails),
    capabilities: {
      hasMatched: matchedGroups.length > 0,
      hasAllowed: recommendations.length > 0 || suggestions.length > 0,
    },
  };
}
