// The explanation of one scanned message in the Inbox Cleaner review: what
// the clean would do and why, and the corrections that re-plan it before
// anything is done.
import { useState } from "react";
import {
  ExplanationDialog,
  buildRefinementOptions,
  refinementButtons,
  senderAllowlisted,
  senderProtected,
  suggestRuleDescription,
  type EvaluationTrace,
  type ExplanationButton,
  type OutcomePath,
  type RefinementContext,
  type RefinementHandlers,
  type RefinementPlannedAction,
} from "../../explanation";
import { CreateRuleForm, type CreateRuleDraft } from "../../explanation/CreateRuleForm";
import { RefinePanel, targetOf, type RefineSuggestionRequest, type RefineTarget } from "../../explanation/RefinePanel";
import { parseSender } from "../../activity/sender";
import { frameRuleChanges, ruleSwitch, type FrameChanges } from "../../activity/activityRefinements";
import type { Account } from "../../shared/types";
import type { CatalogRule, CustomRule, ListEntry, ProtectionEntry } from "../../triage/rules/rules";
import { labelsSupported } from "../../triage/rulesScreen/rulesScreenLogic";
import type { InterfaceSettings } from "../../triage/settings/settings";
import { findAddressEntry } from "../../triage/signals/lists";
import { decodeEncodedWords } from "../../triage/parsing/encodedWords";
import type { ScannedMessage } from "../inboxScan/scannedMessage";

const ACTION_WORDS: Record<string, string> = { archive: "Archive", trash: "Trash", move_to_folder: "Move", quarantine: "Quarantine", label: "Label" };
const word = (action: string | null | undefined) => (action ? (ACTION_WORDS[action] ?? action) : "");

export interface CleanerLists {
  rules: readonly CatalogRule[];
  customRules: readonly CustomRule[];
  allowlist: readonly ListEntry[];
  blockedSenders: readonly ListEntry[];
  unsubscribeProtection: readonly ProtectionEntry[];
  settings: InterfaceSettings;
}

const spamhausPassed = (trace: unknown) =>
  !!trace &&
  typeof trace === "object" &&
  Array.isArray((trace as EvaluationTrace).steps) &&
  (trace as EvaluationTrace).steps.some((s) => s.label === "Spamhaus DBL check" && s.result === "pass");

export function cleanerOutcomePath(m: ScannedMessage, lists: Pick<CleanerLists, "allowlist" | "blockedSenders" | "customRules">): OutcomePath {
  if (m.scanRoute === "blocked") {
    if (spamhausPassed(m.debugTrace)) return "spamhaus-blocked";
    return findAddressEntry(m.from, lists.blockedSenders) ? "email-block" : "domain-block";
  }
  if (senderAllowlisted(m.from, lists.allowlist)) return findAddressEntry(m.from, lists.allowlist, "allow") ? "email-allowlist" : "domain-allowlist";
  if (m.matchedRuleId) return lists.customRules.some((r) => r.id === m.matchedRuleId) ? "custom-rule-matched" : "builtin-rule-matched";
  if (!m.confidence) return "cannot-classify";
  return "no-rule-matched";
}

export function cleanerPlannedActions(m: ScannedMessage): RefinementPlannedAction[] {
  const out: RefinementPlannedAction[] = [];
  if (m.ruleAction && !m.shouldUnsubscribe) {
    if (m.ruleAction === "label") out.push({ type: "label", label: m.folder ?? "" });
    else if (m.ruleAction === "move_to_folder") out.push({ type: "move_to_folder", folder: m.folder ?? "" });
    else out.push({ type: m.ruleAction });
  }
  if (m.markAsRead && m.isRead === false) out.push({ type: "mark_as_read" });
  if (m.shouldUnsubscribe) out.push({ type: "unsubscribe" });
  return out;
}

export function cleanerRefinementContext(m: ScannedMessage, lists: CleanerLists): RefinementContext {
  const sender = parseSender(m.from);
  const outcomePath = cleanerOutcomePath(m, lists);
  const signals = {
    senderEmail: sender.senderEmail ?? null,
    senderDomain: sender.senderDomain ?? null,
    senderRaw: m.from || null,
    listId: m.listId || null,
    subscriptionGroupKey: m.listId?.trim() || null,
    hasUnsubscribeLinks: m.unsubscribeLinks.length > 0,
    accountId: m.accountId,
  };
  return {
    context: "pre-action",
    outcomePath,
    matchedRuleId: m.matchedRuleId,
    matchedRuleKind: m.matchedRuleId ? (lists.customRules.some((r) => r.id === m.matchedRuleId) ? "custom" : "builtin") : null,
    plannedActions: cleanerPlannedActions(m),
    signals: { ...signals, subscriptionProtected: senderProtected(signals, lists.unsubscribeProtection) },
    state: lists,
  };
}

export function cleanerActionLine(m: ScannedMessage, isAction: boolean, settings: InterfaceSettings): { label: string; detail?: string } {
  if (!isAction) return { label: "Allowed" };
  const folderDetail = (action: string | null | undefined, folder: string | undefined) =>
    (action === "move_to_folder" || action === "label") && folder ? ` to "${folder}"` : undefined;
  if (m.shouldUnsubscribe) {
    const post = settings.postUnsubscribeAction;
    if (post) return { label: `UNSUBSCRIBE + ${word(post)}`, detail: folderDetail(post, settings.postUnsubscribeFolder) };
    if (m.ruleAction) return { label: `UNSUBSCRIBE + ${word(m.ruleAction)}`, detail: folderDetail(m.ruleAction, m.folder) };
    return { label: "UNSUBSCRIBE" };
  }
  if (m.ruleAction) return { label: word(m.ruleAction), detail: folderDetail(m.ruleAction, m.folder) };
  return { label: "Mark as read" };
}

export interface CleanerExplanationProps extends FrameChanges {
  message: ScannedMessage;
  isAction: boolean;
  lists: CleanerLists;
  accounts: readonly Account[];
  // A custom rule was already created from this message.
  ruleCreated: boolean;
  onClose: () => void;
  onNavigate?: (tab: "model") => void;
  onKeepSubscription?: () => void;
  // The screen adds the rule and re-plans.
  onCreateRule: (draft: CreateRuleDraft) => Promise<void>;
  onApplyWording: (target: RefineTarget, wording: string) => Promise<void>;
  requestSuggestion: (request: RefineSuggestionRequest) => Promise<{ suggestedDescription: string; reasoning?: string }>;
}

type Form = { kind: "none" } | { kind: "create" } | { kind: "refine"; ruleId: string | null; nonce: number };

export function CleanerExplanation(p: CleanerExplanationProps) {
  const m = p.message;
  const { lists } = p;
  const [form, setForm] = useState<Form>({ kind: "none" });
  const settings = lists.settings;
  const rules = frameRuleChanges(p, lists.customRules);
  const anyRule = lists.rules.length > 0 || lists.customRules.length > 0;
  const refinable = anyRule && (p.isAction ? !!m.ruleAction : m.confidence > 0);
  const setting = (fields: Partial<InterfaceSettings>) => (p.onSaveSettings ? () => p.onSaveSettings!({ ...settings, ...fields }) : undefined);
  const both = (a?: (v: string) => void, b?: (v: string) => void) =>
    a && b
      ? (v: string) => {
          a(v);
          b(v);
        }
      : undefined;
  const context = cleanerRefinementContext(m, lists);
  const matchedKind = context.matchedRuleKind ?? null;
  const openRefine = (ruleId?: string) => setForm((f) => ({ kind: "refine", ruleId: ruleId ?? null, nonce: (f.kind === "refine" ? f.nonce : 0) + 1 }));
  const handlers: RefinementHandlers = {
    addToAllowlist: p.addToAllowlist,
    removeFromAllowlist: p.removeFromAllowlist,
    addToBlockedSenders: p.addToBlocklist,
    removeFromBlockedSenders: p.removeFromBlocklist,
    moveBlockedToAllowlist: both(p.removeFromBlocklist, p.addToAllowlist),
    moveAllowlistToBlocked: both(p.removeFromAllowlist, p.addToBlocklist),
    addToUnsubscribeProtection: p.addToProtection,
    removeFromUnsubscribeProtection: p.removeFromProtection,
    refineThisRule: refinable ? (id) => openRefine(id) : undefined,
    selectAnotherRuleToRefine: refinable ? () => openRefine() : undefined,
    disableThisRule: ruleSwitch(rules, matchedKind, false),
    deleteThisRule: rules.deleteCustom,
    overrideWithCustomRule: p.ruleCreated ? undefined : () => setForm({ kind: "create" }),
    createCustomRule: p.ruleCreated ? undefined : () => setForm({ kind: "create" }),
    disableSpamhaus: setting({ spamhausEnabled: false }),
    disableMarkAsReadNoMatterWhat: setting({ markAsReadNoMatterWhat: false }),
    disableAutoUnsubscribeGlobal: setting({ autoUnsubscribeByDefault: false }),
    changePostUnsubscribeAction: setting({ postUnsubscribeAction: null }),
    configureModel: p.onNavigate ? () => p.onNavigate!("model") : undefined,
  };
  const options = buildRefinementOptions(context, handlers);
  // The clean would unsubscribe from it: keeping the subscription comes first.
  const unsubscribeOnly = p.isAction && m.shouldUnsubscribe;
  const buttons: ExplanationButton[] = [
    ...(unsubscribeOnly && p.onKeepSubscription
      ? [{ id: "keep-subscription", label: "Keep this subscription", onClick: p.onKeepSubscription, style: "neutral" as const }]
      : []),
    ...refinementButtons(options),
  ];

  const matchedRule = m.matchedRuleId ? targetOf(m.matchedRuleId, lists.rules, lists.customRules) : null;
  const matched: RefineTarget | null = p.isAction
    ? (matchedRule ?? {
        id: m.matchedRuleId ?? "matched",
        label: m.ruleLabel || "Matched rule",
        kind: "builtin",
        description: m.ruleLabel || "Matched rule",
        action: m.ruleAction ?? "archive",
        folder: m.folder,
      })
    : null;

  const line = cleanerActionLine(m, p.isAction, settings);
  const from = decodeEncodedWords(m.from ?? "");
  const reasoning = p.isAction ? (
    <>
      {m.ruleLabel && <p>Matched rule: {m.ruleLabel}</p>}
      {m.customRuleReasoning && <p className="activity-detail__italic">{m.customRuleReasoning}</p>}
      {m.unsubscribeLinks[0] && <p>Selected unsubscribe URL: <span className="private">{m.unsubscribeLinks[0]}</span></p>}
    </>
  ) : senderAllowlisted(m.from, lists.allowlist) ? (
    <p>Sender is on your allowlist, so the message was delivered to your inbox without any rules being evaluated.</p>
  ) : (
    <p>{m.reasoning || "No active rule matched this message."}</p>
  );

  return (
    <ExplanationDialog
      title={p.isAction ? "Explain match" : "Explain message"}
      onClose={p.onClose}
      explainTabLabel={p.isAction ? "Explain" : "Explain / Refine"}
      trace={m.debugTrace && typeof m.debugTrace === "object" && Array.isArray((m.debugTrace as EvaluationTrace).steps) ? (m.debugTrace as EvaluationTrace) : null}
      resetKey={`${m.accountId}:${m.messageId ?? m.seq}`}
      from={from}
      to={decodeEncodedWords(m.to ?? "")}
      cc={decodeEncodedWords(m.cc ?? "")}
      subject={decodeEncodedWords(m.subject ?? "")}
      listId={m.listId}
      categoryLabel={m.category.replace(/_/g, " ")}
      confidence={m.confidence}
      actionLabel={line.label}
      actionDetail={line.detail}
      reasoningTitle={p.isAction ? "Why it matched" : "Why it did not match any rules"}
      reasoning={<div className="activity-detail__reasoning">{reasoning}</div>}
      actionCardTitle="Refine this result"
      actionButtons={buttons}
    >
      {form.kind === "create" && (
        <CreateRuleForm
          initialDescription={suggestRuleDescription({ from: m.from, subject: m.subject, category: m.category, action: "archive" })}
          supportsLabel={labelsSupported(p.accounts as Account[])}
          globalMarkAsRead={settings.markAsReadByDefault}
          requireFolder={false}
          onSave={async (draft) => {
            await p.onCreateRule(draft);
            setForm({ kind: "none" });
          }}
          onCancel={() => setForm({ kind: "none" })}
        />
      )}
      {form.kind === "refine" && (
        <RefinePanel
          key={form.nonce}
          rules={lists.rules}
          customRules={lists.customRules}
          matched={matched}
          initialRuleId={form.ruleId}
          mode={p.isAction ? "exclude" : "match"}
          autoSuggest={p.isAction}
          editableWording
          supportsLabel={labelsSupported(p.accounts as Account[])}
          onUpdateCatalogRule={rules.updateCatalogue}
          requestSuggestion={p.requestSuggestion}
          onApplyWording={async (target, wording) => {
            await p.onApplyWording(target, wording);
            setForm({ kind: "none" });
          }}
        />
      )}
    </ExplanationDialog>
  );
}
