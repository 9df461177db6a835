// How the Dropzone judges one dropped message: the account it is read for,
// the live decision and the Inbox Cleaner's row built from it, and the
// words the result card shows. Nothing here touches a mailbox.
import { categoryName } from "../activity/activityText";
import type { Account } from "../shared/types";
import type { Classification, Decision, DecisionInput } from "../triage/decision/decideMessage";
import type { ParsedMessage } from "../triage/parsing";
import { actionLabel, ruleCatalog, type CatalogRule, type CustomRule, type ListEntry, type ProtectionEntry } from "../triage/rules/rules";
import type { InterfaceSettings, ModelSettings } from "../triage/settings/settings";
import { matchesListEntry } from "../triage/signals/lists";
import { buildScannedMessage, type ScannedMessage } from "../unsubscribe/inboxScan/scannedMessage";

// A category's display label, else the id itself.
export const categoryLabel = (category: string) => categoryName(category, ruleCatalog);

export type Outcome = "blocked" | "allowlisted" | "filtered" | "inbox";

export interface DropzoneResult extends ScannedMessage {
  email: ParsedMessage;
  outcome: Outcome;
  classification: Classification | null;
  selfThread: boolean;
}

export interface AnalysisContext {
  accounts: Account[];
  modelConfig: ModelSettings;
  rules: CatalogRule[];
  customRules: CustomRule[];
  allowlist: ListEntry[];
  blockedSenders: ListEntry[];
  syncedContacts: unknown[];
  unsubscribeProtection: ProtectionEntry[];
  unsubscribedSenders: Set<string>;
  settings: InterfaceSettings;
  autoUnsubscribeByDefault: boolean;
  markAsReadDefault: boolean;
  markAsReadNoMatterWhat: boolean;
}

export type Decide = (input: DecisionInput) => Promise<Decision>;

export const HEADERS_MISSING = "Could not read email headers. Make sure you're dropping a valid .eml file.";
export const NO_SELECTION_TEXT = "No email is selected in Mail. Click an email in Mail.app first, then drag it here.";
export const READ_FAILED = "Could not read the dropped email.";
export const CLASSIFICATION_FAILED = "Classification failed. Check your API key and model settings.";

// The address the message was delivered to, as the account look-up reads it.
export function recipientAddress(email: Pick<ParsedMessage, "deliveredTo" | "to">): string {
  const text = email.deliveredTo || email.to || "";
  const m = /<([^>]*)>/.exec(text);
  return (m ? m[1] : text).trim().toLowerCase();
}

export function accountFor(email: Pick<ParsedMessage, "deliveredTo" | "to">, accounts: readonly Account[]): Account | null {
  const address = recipientAddress(email);
  return accounts.find((a) => a.email.toLowerCase() === address) ?? accounts[0] ?? null;
}

export function outcomeOf(decision: Pick<Decision, "route" | "resolution">): Outcome {
  if (decision.route === "blocked") return "blocked";
  if (decision.route === "allowlisted" && !decision.resolution) return "allowlisted";
  if (decision.resolution?.activeRule) return "filtered";
  return "inbox";
}

export async function analyzeMessage(email: ParsedMessage, ctx: AnalysisContext, decide: Decide): Promise<DropzoneResult> {
  const account = accountFor(email, ctx.accounts);
  const autoUnsubscribe = account?.autoUnsubscribeEnabled ?? ctx.autoUnsubscribeByDefault;
  const decision = await decide({
    from: email.from,
    sender: email.sender,
    subject: email.subject,
    to: email.to,
    cc: email.cc,
    body: email.body,
    contentHeaders: email.contentHeaders,
    listId: email.listId,
    inReplyTo: email.inReplyTo,
    references: email.references,
    unsubscribeLinks: email.unsubscribeLinks,
    accountEmail: account?.email ?? "",
    accountId: account?.id ?? "",
    accountAutoUnsubscribeEnabled: autoUnsubscribe,
    allowlist: ctx.allowlist,
    blockedSenders: ctx.blockedSenders,
    syncedContacts: ctx.syncedContacts,
    unsubscribeProtection: ctx.unsubscribeProtection,
    rules: ctx.rules,
    customRules: ctx.customRules,
    modelConfig: ctx.modelConfig,
    markAsReadDefault: ctx.markAsReadDefault,
    markAsReadNoMatterWhat: ctx.markAsReadNoMatterWhat,
    postUnsubscribeAction: ctx.settings.postUnsubscribeAction,
    postUnsubscribeFolder: ctx.settings.postUnsubscribeFolder,
    // The decision consults the domain block list unless told not to; a
    // dropped file is judged without it.
    spamhausEnabled: false,
  });
  const outcome = outcomeOf(decision);
  const row = buildScannedMessage(
    {
      accountId: account?.id ?? "",
      seq: 0,
      messageId: email.messageId,
      threadId: email.threadId,
      isRead: false,
      from: email.from,
      sender: email.sender,
      to: email.to,
      cc: email.cc,
      subject: email.subject,
      body: email.body,
      contentHeaders: email.contentHeaders,
      unsubscribeLinks: email.unsubscribeLinks,
      listId: email.listId,
    },
    decision,
    decision.route === "allowlisted" && !decision.resolution ? "allowed" : "actionable",
    {
      accountEmails: ctx.accounts.map((a) => a.email.toLowerCase()),
      protection: ctx.unsubscribeProtection,
      unsubscribedSenders: ctx.unsubscribedSenders,
      markAsReadNoMatterWhat: ctx.markAsReadNoMatterWhat,
      accountAutoUnsubscribe: autoUnsubscribe,
    },
  );
  return {
    ...row,
    email,
    outcome,
    classification: decision.classification?.status === "ok" ? decision.classification : null,
    selfThread: decision.allowlistMatched?.id === "self-thread",
  };
}

// --- the result card's words ----------------------------------------------------

export const outcomeChips: Record<Outcome, string> = {
  allowlisted: "Allowed (allowlisted)",
  blocked: "Trashed (blocked domain)",
  inbox: "Allowed to inbox",
  filtered: "",
};

type CardFacts = Pick<DropzoneResult, "outcome" | "ruleAction" | "shouldUnsubscribe" | "selfThread" | "classification">;
type PostAction = Pick<InterfaceSettings, "postUnsubscribeAction">;

export const unsubscribesFirst = (r: CardFacts, settings: PostAction) => r.shouldUnsubscribe && !!settings.postUnsubscribeAction;
export const filteredByRule = (r: CardFacts) => r.outcome === "filtered" && !!r.ruleAction;

export function chipOf(r: CardFacts, settings: PostAction): string {
  if (unsubscribesFirst(r, settings)) return actionLabel(settings.postUnsubscribeAction!);
  if (filteredByRule(r)) return actionLabel(r.ruleAction!);
  if (r.selfThread) return "Allowed (your conversation)";
  return outcomeChips[r.outcome];
}

export function lineOf(r: CardFacts, settings: PostAction, rules: readonly CatalogRule[]): string | null {
  if (filteredByRule(r)) return null;
  if (unsubscribesFirst(r, settings)) {
    const action = actionLabel(settings.postUnsubscribeAction!).toLowerCase();
    return `This email has an unsubscribe link, so I unsubscribe and then ${action} it per your After-Unsubscribe setting.`;
  }
  const c = r.classification;
  if (r.outcome !== "inbox" || !c) return null;
  const p = c.confidence;
  const ofCategory = rules.filter((rule) => rule.category === c.category);
  const disabled = ofCategory.find((rule) => !rule.enabled);
  if (p > 0 && disabled) return `The ${disabled.label} rule matches this category but is disabled.`;
  const stricter = ofCategory.find((rule) => rule.enabled && rule.threshold > p);
  if (p > 0 && stricter) return `The ${stricter.label} rule requires ${stricter.threshold}% confidence; this email scored ${p}%.`;
  if (c.category === "personal" || c.category === "transactional")
    return `Classified as ${categoryLabel(c.category)}; no rule covers this category.`;
  return `No rule covers the "${c.category}" category. Use "Refine this result" below to add one.`;
}

export function loadingText(model: Pick<ModelSettings, "provider" | "model" | "ollamaModel">): string {
  const names: Record<string, string> = { anthropic: "Anthropic", openai: "OpenAI", ollama: "Ollama" };
  const provider = names[model.provider] ?? model.provider;
  return `Analyzing with ${provider} (${model.provider === "ollama" ? model.ollamaModel : model.model})...`;
}

// --- the explanation's decision path --------------------------------------------

export type OutcomePath =
  | "email-block"
  | "domain-block"
  | "email-allowlist"
  | "domain-allowlist"
  | "no-rule-matched"
  | "custom-rule-matched"
  | "builtin-rule-matched"
  | "cannot-classify";

const addressEntryMatches = (from: string, list: readonly ListEntry[]) =>
  list.some((e) => e.domain.includes("@") && matchesListEntry(from, e));

export function outcomePathOf(
  r: Pick<DropzoneResult, "outcome" | "selfThread" | "matchedRuleId" | "classification" | "from">,
  lists: { allowlist: readonly ListEntry[]; blockedSenders: readonly ListEntry[]; customRules: readonly CustomRule[] },
): OutcomePath {
  if (r.outcome === "blocked") return addressEntryMatches(r.from, lists.blockedSenders) ? "email-block" : "domain-block";
  if (r.outcome === "allowlisted" && !r.selfThread)
    return addressEntryMatches(r.from, lists.allowlist) ? "email-allowlist" : "domain-allowlist";
  if (r.selfThread) return "no-rule-matched";
  if (r.outcome === "filtered" && r.matchedRuleId)
    return lists.customRules.some((c) => c.id === r.matchedRuleId) ? "custom-rule-matched" : "builtin-rule-matched";
  if (r.outcome === "inbox") return r.classification ? "no-rule-matched" : "cannot-classify";
  return "no-rule-matched";
}

export const matchedRuleKindOf = (matchedRuleId: string | null, customRules: readonly CustomRule[]) =>
  matchedRuleId && customRules.some((c) => c.id === matchedRuleId) ? ("custom" as const) : ("builtin" as const);

// --- "Explain why it missed" for a catalogue rule --------------------------------

const spaced = (category: string) => category.replace(/_/g, " ");

function displayLabel(category: string): string {
  const label = categoryLabel(category);
  return label === category ? spaced(category) : label;
}

export function catalogMismatchText(
  rule: Pick<CatalogRule, "category" | "threshold" | "enabled">,
  r: Pick<DropzoneResult, "selfThread" | "outcome" | "classification" | "matchedRuleId">,
): string {
  const c = displayLabel(rule.category);
  const t = rule.threshold;
  if (!rule.enabled) return "This rule is disabled. Enable it in the Rules tab for it to apply.";
  if (r.selfThread)
    return "This message replies to a thread you started (its root message was sent from your own account, or it replies to something a service sent on your behalf — e.g. a file or invite you shared), so it's delivered to your inbox and no rules are evaluated.";
  if (r.outcome === "allowlisted")
    return "This sender is on your allowlist, so no rules were evaluated. Allowlisted messages are delivered to your inbox unmodified.";
  const k = r.classification;
  if (!k) return "The email was not classified. The model may have timed out or the API key may be missing.";
  const p = k.confidence;
  if (k.category !== rule.category)
    return `The model classified this email as "${displayLabel(k.category)}" (${p}% confidence), not "${c}". This rule only triggers on emails in the ${c} category.`;
  if (p < t)
    return `The model's confidence for ${c} is ${p}%, which is below this rule's threshold of ${t}%. Increase the filter strength slider in the Rules tab to catch lower-confidence emails.`;
  if (r.matchedRuleId)
    return `This rule's conditions are met (${p}% confidence ≥ ${t}% threshold), but a different rule matched first and took priority.`;
  return `This rule's conditions appear to be met (${p}% ${c} confidence ≥ ${t}% threshold) but the email was not filtered. A custom rule may have intercepted before built-in rules were evaluated. Try clicking "Reclassify this email" to get a fresh result.`;
}

export interface PickerItem {
  id: string;
  label: string;
  sourceLabel: string;
  description?: string;
  disabled?: boolean;
}

export function rulePickerItems(rules: readonly CatalogRule[], customRules: readonly CustomRule[]): PickerItem[] {
  const off = (enabled: boolean) => (enabled ? "" : " · disabled");
  return [
    ...rules.map((r) => ({
      id: r.id,
      label: r.label,
      sourceLabel: "Built-in",
      description: `${spaced(r.category)} · ${r.threshold}% threshold${off(r.enabled)}`,
      disabled: !r.enabled,
    })),
    ...customRules.map((r) => ({
      id: r.id,
      label: r.title || r.description.slice(0, 50),
      sourceLabel: "Custom",
      description: `${r.description}${off(r.enabled)}`,
      disabled: !r.enabled,
    })),
  ];
}

// The dialog's category label and reasoning texts.
export function dialogCategoryLabel(r: Pick<DropzoneResult, "classification" | "outcome">): string {
  if (r.classification) return categoryLabel(r.classification.category);
  if (r.outcome === "allowlisted") return "Allowlisted";
  if (r.outcome === "blocked") return "Blocked";
  return "Not classified";
}

export function dialogActionLabel(r: CardFacts, settings: PostAction): string {
  if (unsubscribesFirst(r, settings)) return actionLabel(settings.postUnsubscribeAction!);
  if (filteredByRule(r)) return actionLabel(r.ruleAction!);
  return outcomeChips[r.outcome];
}

export function dialogReasoning(
  r: Pick<DropzoneResult, "outcome" | "ruleLabel" | "classification">,
  picker: { open: boolean; explanation: string | null },
): string {
  if (picker.open) return picker.explanation || "Pick a rule below to get an explanation for why this email did not match it.";
  if (r.outcome === "filtered" && r.ruleLabel) return `Matched by "${r.ruleLabel}".`;
  return r.classification?.reasoning || "Use the actions below to refine this result.";
}
