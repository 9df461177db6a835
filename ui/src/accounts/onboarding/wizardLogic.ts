// What finishing the wizard writes: the review's answers merged into the
// stored settings, rules and lists, and the scan's would-be actions as
// previews for the activity list. Pure, so the order and the duplicate
// rules can be tested without a screen.
import { senderKeyOf, type CalibrationDecisions } from "../calibration/calibration";
import { rulesSeenBy } from "../../triage/pipeline/previewRules";
import { computeStack, type CatalogRule, type CustomRule, type ListEntry, type ProtectionEntry } from "../../triage/rules/rules";
import type { InterfaceSettings } from "../../triage/settings/settings";
import { sameListKey } from "../../triage/signals/lists";
import type { ActivityItem } from "../../triage/pipeline/activity";
import { activityItemId, blockedItemFields, messageIdTrusted } from "../../triage/pipeline/pipeline";
import type { Account } from "../../shared/types";
import type { ScannedMessage } from "../../unsubscribe/inboxScan/scannedMessage";
import { truncateWithMarker } from "../../triage/guard/promptGuard";

// What a preview keeps of its message's body for the replay: the backlog
// holds up to 1,000 previews, and whole bodies (up to 500,000 characters
// each) took it past what its journal may hold. The replay decides from the
// kept classification; the body serves the signals, and a preview says when
// it was cut, so that the replay fetches the whole body for a rule that reads it.
export const PREVIEW_BODY_CHARS = 6_000;
const bodyCut = (body: string) => body.length > PREVIEW_BODY_CHARS;
const previewBody = (body: string) => (bodyCut(body) ? truncateWithMarker(body, PREVIEW_BODY_CHARS) : body);

export const stepTitles = ["Accounts", "Contacts", "AI Model", "Rules", "Review", "Refine"] as const;
export type Step = 1 | 2 | 3 | 4 | 5 | 6;

export interface ReviewTargets {
  settings: InterfaceSettings;
  rules: CatalogRule[];
  appliedPackIds: string[];
  allowlist: ListEntry[];
  customRules: CustomRule[];
  blockedSenders: ListEntry[];
  unsubscribeProtection: ProtectionEntry[];
}

// Each field present only when that store is to be saved.
export type ReviewSaves = Partial<ReviewTargets>;

const same = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

export function applyReview(decisions: CalibrationDecisions, current: ReviewTargets, now: number): ReviewSaves {
  const saves: ReviewSaves = {};
  if (decisions.enableAutoUnsubscribe && !current.settings.autoUnsubscribeByDefault) {
    saves.settings = { ...current.settings, autoUnsubscribeByDefault: true };
  }

  if (decisions.acceptedPackIds.length > 0 || decisions.thresholdSuggestions.length > 0) {
    let rules = current.rules;
    if (decisions.acceptedPackIds.length > 0) {
      const ids = [...current.appliedPackIds];
      for (const id of decisions.acceptedPackIds) if (!ids.includes(id)) ids.push(id);
      rules = computeStack(rules, ids).effectiveRules;
      saves.appliedPackIds = ids;
    }
    rules = rules.map((rule) => {
      const s = decisions.thresholdSuggestions.find((t) => t.category === rule.category);
      return s ? { ...rule, threshold: s.suggestedThreshold } : rule;
    });
    saves.rules = rules;
  }

  const addEntries = (list: ListEntry[], values: string[], prefix: string) => {
    const next = [...list];
    let position = 0;
    for (const value of values) {
      if (next.some((e) => same(e.domain, value))) continue;
      next.push({ id: `${prefix}_${now}_${position++}`, domain: value });
    }
    return position > 0 ? next : null;
  };
  const allow = addEntries(current.allowlist, [...decisions.allowlistDomains, ...decisions.allowlistSenders], "allowlist");
  if (allow) saves.allowlist = allow;

  const custom = [...current.customRules];
  let added = 0;
  for (const rule of decisions.newCustomRules) {
    const email = rule.senderConstraint.email.toLowerCase();
    const taken = custom.some((r) => {
      const c = r.senderConstraint as { email?: unknown } | null | undefined;
      return typeof c?.email === "string" && c.email.toLowerCase() === email;
    });
    if (taken) continue;
    custom.push({ id: `wizard_rule_${now}_${added++}`, ...rule });
  }
  if (added > 0) saves.customRules = custom;

  const block = addEntries(current.blockedSenders, [...decisions.blockDomains, ...decisions.blockSenders], "blocked");
  if (block) saves.blockedSenders = block;

  const protection = [...current.unsubscribeProtection];
  let protectedCount = 0;
  for (const entry of decisions.keepSubscriptions) {
    if (protection.some((p) => sameListKey(p.key ?? "", entry.key))) continue;
    protection.push({ id: `protect_${now}_${protectedCount++}`, ...entry } as ProtectionEntry);
  }
  if (protectedCount > 0) saves.unsubscribeProtection = protection;
  return saves;
}

const pastTense: Record<string, string> = {
  archive: "archived",
  trash: "trashed",
  move_to_folder: "moved",
  quarantine: "quarantined",
  label: "labeled",
};

// The review's answers that reach single messages: kept cards, and cards
// that stay subscribed.
export type ReviewMarks = Pick<CalibrationDecisions, "keptSenders" | "staySubscribedSenders">;
const noMarks: ReviewMarks = { keptSenders: [], staySubscribedSenders: [] };

const planned = (m: ScannedMessage) => m.ruleAction !== null || m.shouldUnsubscribe;
const staysIn = (marks: ReviewMarks) => (m: ScannedMessage) => marks.staySubscribedSenders.includes(senderKeyOf(m.from));
// Kept, or staying subscribed to mail whose only plan was the unsubscribe.
const keptIn = (marks: ReviewMarks) => (m: ScannedMessage) =>
  marks.keptSenders.includes(senderKeyOf(m.from)) || (m.ruleAction === null && staysIn(marks)(m));

// The scanned messages left as they are: no preview, and their identity
// only, so that an earlier preview of them is withdrawn.
export function keptMessageRefs(messages: ScannedMessage[], finishedAt: Date, accounts: Pick<Account, "id" | "provider">[], marks: ReviewMarks): ActivityItem[] {
  const trusted = new Map(accounts.map((a) => [a.id, messageIdTrusted(a)]));
  return messages.filter((m) => planned(m) && keptIn(marks)(m)).map((m) => ({
    id: activityItemId(m, trusted.get(m.accountId) ?? false, finishedAt.getTime()),
    accountId: m.accountId,
    uid: m.uid,
    uidValidity: m.uidValidity,
    messageId: m.messageId,
    action: "allowed",
    timestamp: finishedAt,
  }));
}

// Keyed as the pipeline keys the same message (by the provider's identity),
// so that two messages sharing a Message-ID stay two and the watcher's
// preview of a scanned message replaces the scan's. A kept card's messages
// get none; a card that stays subscribed keeps the rest of its plan.
// `scanRules`: the custom rules the scan classified with.
// The scan's trace says whether the domain block list caught the sender.
const spamhausCaught = (trace: unknown) =>
  Array.isArray((trace as { steps?: unknown } | null)?.steps) &&
  (trace as { steps: { label?: unknown; result?: unknown }[] }).steps.some((s) => s.label === "Spamhaus DBL check" && s.result === "pass");

export function previewActivityItems(
  messages: ScannedMessage[],
  finishedAt: Date,
  accounts: Pick<Account, "id" | "provider">[],
  marks: ReviewMarks = noMarks,
  scanRules?: readonly CustomRule[],
): ActivityItem[] {
  const trusted = new Map(accounts.map((a) => [a.id, messageIdTrusted(a)]));
  const rulesSeen = scanRules && rulesSeenBy(scanRules);
  const kept = keptIn(marks);
  const staying = staysIn(marks);
  return messages
    .filter((m) => planned(m) && !kept(m))
    .map((m) => {
      const stays = staying(m);
      const classification: Record<string, unknown> = {
        category: m.category,
        confidence: m.confidence,
        reasoning: m.reasoning,
        customRuleReasoning: m.customRuleReasoning,
        status: "ok",
      };
      if (m.customRuleReasoning && m.matchedRuleId) classification.matchedCustomRuleId = m.matchedRuleId;
      const item: ActivityItem = {
        id: activityItemId(m, trusted.get(m.accountId) ?? false, finishedAt.getTime()),
        accountId: m.accountId,
        seq: m.seq,
        uid: m.uid,
        uidValidity: m.uidValidity,
        messageId: m.messageId,
        threadId: m.threadId,
        from: m.from,
        to: m.to,
        subject: m.subject,
        category: m.category,
        confidence: m.confidence,
        reasoning: m.reasoning,
        customRuleReasoning: m.customRuleReasoning,
        folder: m.folder,
        action: (m.ruleAction && pastTense[m.ruleAction]) || "allowed",
        oneClickUnsubscribeUrl: m.oneClickUnsubscribeUrl,
        ...(m.listId ? { listId: m.listId } : {}),
        inboundAuthenticated: m.inboundAuthenticated ?? null,
        timestamp: finishedAt,
        previewed: true,
        replay: {
          sender: m.sender,
          cc: m.cc,
          body: previewBody(m.body),
          ...(m.contentHeaders ? { contentHeaders: m.contentHeaders } : {}),
          listId: m.listId,
          inReplyTo: m.inReplyTo,
          references: m.references,
          unsubscribeLinks: m.unsubscribeLinks,
          inboundAuthenticated: m.inboundAuthenticated ?? null,
          classification,
        },
      };
      const replay = item.replay as Record<string, unknown>;
      replay.plan = [
        ...(m.ruleAction ? [m.ruleAction] : []),
        ...(m.markAsRead ? ["mark_as_read"] : []),
        ...(m.shouldUnsubscribe && !stays ? ["unsubscribe"] : []),
      ];
      if (stays) replay.staySubscribed = true;
      if (bodyCut(m.body)) replay.bodyCut = true;
      if (rulesSeen) replay.rulesSeen = rulesSeen;
      if (m.matchedRuleId) item.matchedRuleId = m.matchedRuleId;
      if (m.scanRoute === "blocked") Object.assign(item, blockedItemFields(spamhausCaught(m.debugTrace)));
      return item;
    });
}
