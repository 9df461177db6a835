// The one decision of the interface for a message: its route, how it was
// classified, the rule that applies, whether the sender is unsubscribed
// from, whether an automatic reply is due, the ordered mail actions and a
// trace of every step. It changes no mailbox; everything it needs arrives in
// its input.
import { classifyEmail } from "../classifier/classifyEmail";
import type { Classification } from "../classifier/classification";
import { classifierBodyInTasks } from "../guard/promptGuard";
import { modelNameOf } from "../modelClient/modelClient";
import {
  planActions,
  resolveCustomRuleMatch,
  resolveRule,
  senderTrashRule,
  shouldAutoUnsubscribe,
  type CatalogRule,
  type CustomRule,
  type ListEntry,
  type PlannedAction,
  type ProtectionEntry,
  type RuleResolution,
} from "../rules/rules";
import type { ModelSettings } from "../settings/settings";
import {
  bareAddress,
  countRecipients,
  dangerousAttachmentName,
  dblLookup,
  decisionTrace,
  findAddressEntry,
  findDomainEntry,
  findSyncedContact,
  isAmbiguousFrom,
  isUnattendedMailbox,
  massShareLure,
  isSubscriptionProtected,
  onBehalfReplyClaim,
  phishingPreFilter,
  ruleTitle,
  senderDomain,
  sentThreadCheck,
  strictSenderAddress,
  threadRootFromOwnDomain,
  threadRootId,
  type DecisionTrace,
  type SignalInput,
  type SyncedContact,
  type TraceStep,
} from "../signals";
import type { MessageFields } from "../messageFields";
import { subscriptionGroupKey } from "../../unsubscribe/subscriptionIdentity/groupKey";

export type { Classification, ClassificationStatus } from "../classifier/classification";
export type { PlannedAction, RuleResolution } from "../rules/rules";

export interface MatchedEntry {
  id: string;
  domain: string;
  label: string;
}

export interface Decision {
  route: "blocked" | "allowlisted" | "evaluated";
  allowlistMatched?: MatchedEntry;
  blockedMatched?: MatchedEntry;
  spamhausBlocked?: boolean;
  classification: Classification | null;
  resolution: RuleResolution | null;
  shouldUnsubscribe: boolean;
  plannedActions: PlannedAction[];
  autoReply?: { shouldReply: true; category: string };
  trace: DecisionTrace;
  // No model was chosen yet: the message waits for a decision as it would
  // through an outage.
  noModel?: true;
  // Asked not to call the model, and deciding needed it: nothing is decided.
  needsModel?: true;
}

export interface DecisionInput extends MessageFields {
  accountId: string;
  body: string;
  // The top-level content header fields of a body without its header block.
  contentHeaders?: string;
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
  autoReplyEnabled?: boolean;
  autoReplyCategories?: string[];
  inboundAutoSubmitted?: boolean;
  inboundBulk?: boolean;
  inboundAuthenticated?: boolean;
  consumeBudget?: () => boolean;
  cachedClassification?: Classification;
  // False: a classification the model would have to make is not made.
  modelPass?: boolean;
  // False for an account whose provider has no labels (iCloud); absent, true.
  accountSupportsLabels?: boolean;
}

// Built-in rules set aside for a sender the user knows (newsletter is not).
export const knownContactSuppressedCategories: ReadonlySet<string> = new Set([
  "cold_email",
  "spam",
  "marketing",
  "recruiter",
  "fundraising",
  "conference_spam",
  "affiliate_marketing",
  "fake_personalization",
]);
export const AUTO_REPLY_CONFIDENCE_FLOOR = 90;
export const DEFAULT_AUTO_REPLY_CATEGORIES = ["cold_email"];

export const replyHints = {
  senderUnbound:
    "This message's References/In-Reply-To thread root was found in your Sent mailbox, but the current sender was not among that Sent message's recipients. This is very likely a forged header reusing a real Message-ID from an unrelated conversation, not a genuine reply to a thread you started.",
  unavailable:
    "This message's References/In-Reply-To thread root claims to be from your own account's mail domain, but a Sent-mailbox lookup to confirm that could not be completed. Treat the claim as unverified, not as proof you started this thread.",
  notFound:
    "This message's References/In-Reply-To thread root claims to be from your own account's mail domain, but no matching message was found in your Sent mailbox. This is very likely a forged header, not a genuine reply to a thread you started.",
  onBehalf:
    "This message claims to reply to a notification a third-party service sent on your behalf (e.g. a file you shared or an invite you sent). This cannot be verified against your Sent mailbox, because the service (not your account) sent the original message. Treat the claim as unverified.",
} as const;

const entryName = (e: ListEntry) => e.label || e.domain;
const matched = (e: ListEntry): MatchedEntry => ({ id: e.id, domain: e.domain, label: e.label ?? "" });

function contactEntry(c: SyncedContact): MatchedEntry {
  const first = c.emails?.[0];
  return { id: `synced:${c.id}`, domain: first || c.id, label: c.name || first || c.id };
}

const isCatalogRule = (rule: CatalogRule | CustomRule | null | undefined): rule is CatalogRule =>
  !!rule && typeof (rule as CatalogRule).category === "string" && !("description" in rule);

// The decision's road to the classifier.
export function classifyMessage(input: DecisionInput, settings: ModelSettings, replyContextHint?: string | null): Promise<Classification> {
  return classifyEmail(input.from, input.subject, settings, {
    sender: input.sender,
    to: input.to,
    cc: input.cc,
    accountEmail: input.accountEmail || input.to,
    body: input.body,
    contentHeaders: input.contentHeaders,
    listId: input.listId,
    inReplyTo: input.inReplyTo,
    customRules: input.customRules,
    unsubscribeLinks: input.unsubscribeLinks,
    replyContextHint,
    consumeBudget: input.consumeBudget,
  });
}

function classificationDetail(c: Classification): string {
  return `category="${c.category}", confidence=${c.confidence}%${c.matchedCustomRuleId ? ", custom_rule_matched" : ""}${c.reasoning ? `: ${c.reasoning}` : ""}`;
}

type ThreadOutcome = "verified" | "sender_unbound" | "unavailable" | "not_found" | "on_behalf" | null;

// The plan without the label actions an account without labels cannot carry
// out (a post-unsubscribe label included), so that a preview never shows
// what the live run would fail at; null when nothing had to go.
function labelsDropped(plan: PlannedAction[]): PlannedAction[] | null {
  let dropped = false;
  const kept: PlannedAction[] = [];
  for (const a of plan) {
    if (a.type === "label") {
      dropped = true;
      continue;
    }
    if (a.type === "unsubscribe" && a.postAction?.type === "label") {
      dropped = true;
      kept.push({ type: "unsubscribe" });
      continue;
    }
    kept.push(a);
  }
  return dropped ? kept : null;
}

export async function decideMessage(raw: DecisionInput): Promise<Decision> {
  const input: DecisionInput = { ...raw, customRules: raw.customRules.filter((r) => r.enabled) };
  const { from, subject } = input;
  const steps: TraceStep[] = [];
  const step = (label: string, result: TraceStep["result"], detail: string, subSteps?: TraceStep[]) =>
    steps.push(subSteps ? { label, result, detail, subSteps } : { label, result, detail });
  const readOnly = (): PlannedAction[] => (input.markAsReadNoMatterWhat ? [{ type: "mark_as_read" }] : []);
  const blocked = (entry: MatchedEntry, spamhaus = false): Decision => ({
    route: "blocked",
    blockedMatched: entry,
    ...(spamhaus ? { spamhausBlocked: true } : {}),
    classification: null,
    resolution: null,
    shouldUnsubscribe: false,
    plannedActions: [{ type: "trash" }, { type: "mark_as_read" }],
    trace: decisionTrace(from, subject, "trash", steps),
  });
  const allowlisted = (entry: MatchedEntry): Decision => ({
    route: "allowlisted",
    allowlistMatched: entry,
    classification: null,
    resolution: null,
    shouldUnsubscribe: false,
    plannedActions: readOnly(),
    trace: decisionTrace(from, subject, "allowed", steps),
  });

  // 1. The domain block list decides before any list of the user's.
  const domain = senderDomain(from);
  if (input.spamhausEnabled !== false && domain) {
    const answer = await dblLookup(domain);
    if (answer.verdict === "listed") {
      step("Spamhaus DBL check", "pass", `Sender domain "${domain}" is listed in Spamhaus DBL → trashing`);
      return blocked({ id: "spamhaus", domain, label: "Spamhaus DBL" }, true);
    }
    if (answer.verdict === "not_listed") step("Spamhaus DBL check", "fail", `Sender domain "${domain}" is not listed in Spamhaus DBL → continuing`);
    else step("Spamhaus DBL check", "skip", `Sender domain "${domain}" could not be checked against Spamhaus DBL: ${answer.reason} → continuing`);
  }

  // 2. The user's lists and the synchronised contacts.
  let allowMatch: MatchedEntry | null = null;
  let knownContact = false;
  const allowAddress = findAddressEntry(from, input.allowlist, "allow");
  const blockAddress = allowAddress ? null : findAddressEntry(from, input.blockedSenders, "block");
  const allowDomain = allowAddress || blockAddress ? null : findDomainEntry(from, input.allowlist, "allow");
  if (allowAddress) {
    step("Allowlist check", "pass", `Sender email matched allowlist entry "${entryName(allowAddress)}" → delivering to inbox; no rules applied`);
    allowMatch = matched(allowAddress);
  } else if (blockAddress) {
    step("Blocked sender check", "pass", `Sender email matched blocked entry "${entryName(blockAddress)}" → trashing`);
    return blocked(matched(blockAddress));
  } else if (allowDomain) {
    step("Allowlist check", "pass", `Sender domain matched allowlist entry "${entryName(allowDomain)}" → delivering to inbox; no rules applied`);
    allowMatch = matched(allowDomain);
  } else {
    const blockDomain = findDomainEntry(from, input.blockedSenders, "block");
    if (blockDomain) {
      step("Blocked sender check", "pass", `Sender domain matched blocked entry "${entryName(blockDomain)}" → trashing`);
      return blocked(matched(blockDomain));
    }
    const contact = findSyncedContact(from, (input.syncedContacts ?? []) as SyncedContact[]);
    if (contact) {
      const entry = contactEntry(contact);
      if (contact.state === "allowed") {
        step("Synchronized contact check", "pass", `Sender is a synchronized contact (${entry.label}) marked as Allowed → delivering to inbox; no rules applied`);
        allowMatch = entry;
      } else if (contact.state === "blocked") {
        step("Synchronized contact check", "pass", `Sender is a synchronized contact (${entry.label}) marked as Blocked → trashing`);
        return blocked(entry);
      } else {
        step(
          "Synchronized contact check",
          "pass",
          `Sender is a synchronized contact (${entry.label}) in Rules Apply → rules will run, but cold/spam-style rules will be suppressed because the sender is a known contact`,
        );
        knownContact = true;
      }
    }
  }

  // 3. A claim to continue a thread the user started.
  const listed = (input.listId ?? "").trim() !== "";
  const automated = !!(input.inboundAutoSubmitted || input.inboundBulk);
  const mayClaim = !allowMatch && !listed && !automated;
  const ownThread = mayClaim && threadRootFromOwnDomain(input.references, input.inReplyTo, input.accountEmail);
  let thread: ThreadOutcome = null;
  if (ownThread) {
    const sent = await sentThreadCheck(input.accountId, threadRootId(input.references, input.inReplyTo));
    if (sent.status === "found") {
      const sender = strictSenderAddress(from);
      thread = sender && sent.recipients.some((r) => r.trim().toLowerCase() === sender) ? "verified" : "sender_unbound";
    } else thread = sent.status;
  } else if (mayClaim && onBehalfReplyClaim(input.references, input.inReplyTo, from, input.body, input.accountEmail)) thread = "on_behalf";
  const hint =
    thread === "sender_unbound"
      ? replyHints.senderUnbound
      : thread === "unavailable"
        ? replyHints.unavailable
        : thread === "not_found"
          ? replyHints.notFound
          : thread === "on_behalf"
            ? replyHints.onBehalf
            : null;

  // The longest of the decision's own work, a pass per task: the window answers
  // in between.
  const cut = await classifierBodyInTasks(input.body ?? "", input.contentHeaders);
  const signalInput: SignalInput = {
    from,
    sender: input.sender,
    subject,
    to: input.to,
    cc: input.cc,
    accountEmail: input.accountEmail,
    body: cut.text,
    listId: input.listId,
    inReplyTo: input.inReplyTo,
    numRecipients: countRecipients(input.to) + countRecipients(input.cc),
    attachments: cut.attachments,
    imageOnly: cut.imageOnly,
    emptyBody: cut.emptyBody,
    unsubscribeLinks: input.unsubscribeLinks,
  };
  const phishing = phishingPreFilter(signalInput);
  const markAsRead = { markAsReadDefault: input.markAsReadDefault, markAsReadNoMatterWhat: input.markAsReadNoMatterWhat };
  const canLabel = input.accountSupportsLabels !== false;
  // What the account cannot do is left out of the plan, and said so.
  const feasible = (plan: PlannedAction[], resolution: RuleResolution, what: string): { plan: PlannedAction[]; resolution: RuleResolution; skipped: boolean } => {
    const kept = canLabel ? null : labelsDropped(plan);
    if (!kept) return { plan, resolution, skipped: false };
    step("Account capability", "skip", `${what} would label this message, but this account has no labels → the label action was skipped and the message stays where it is`);
    if (resolution.ruleAction !== "label") return { plan: kept, resolution, skipped: true };
    const { folder: _folder, ...rest } = resolution;
    return { plan: kept, resolution: { ...rest, activityAction: "allowed" }, skipped: true };
  };

  let phishingOverReply = false;
  if (thread === "verified") {
    const trashRule = senderTrashRule({ from, customRules: input.customRules });
    if (trashRule) {
      step(
        "Reply to your conversation",
        "fail",
        `Verified in Sent, but custom rule "${ruleTitle(trashRule)}" (action: ${trashRule.action}) still matches this sender → the rule wins over the reply heuristic`,
      );
      const resolution = resolveRule(
        { category: "unknown", confidence: 100, matchedCustomRuleId: trashRule.id, status: "ok" },
        [],
        input.customRules,
        markAsRead,
      );
      const plan = planActions({ ruleAction: resolution.ruleAction, folder: resolution.folder, markAsRead: !!resolution.markAsRead, shouldUnsubscribe: false });
      return {
        route: "evaluated",
        classification: null,
        resolution,
        shouldUnsubscribe: false,
        plannedActions: plan,
        trace: decisionTrace(from, subject, resolution.ruleAction ?? "allowed", steps, resolution.folder),
      };
    }
    if (phishing.isPhishing) {
      phishingOverReply = true;
      step(
        "Reply to your conversation",
        "fail",
        "Verified in Sent and sender-bound, but this message matches the deterministic phishing pre-filter → falling through to full evaluation instead of trusting the reply heuristic",
      );
    } else {
      step(
        "Reply to your conversation",
        "pass",
        "Reply to your conversation (verified in Sent): this message belongs to a thread you started, its root message was confirmed in your Sent mailbox, and the sender was a recipient of it → delivering to inbox; no rules applied",
      );
      return allowlisted({ id: "self-thread", domain: strictSenderAddress(from) ?? domain ?? from, label: "You started this conversation" });
    }
  }
  if (thread && thread !== "verified" && !phishingOverReply) {
    const detail = {
      on_behalf: "Claims to reply to a service notification sent on your behalf, but this cannot be verified against Sent → falling through to full evaluation with a hint for the classifier",
      sender_unbound: "Root found in Sent but the sender was not one of its recipients → falling through to full evaluation with a hint for the classifier",
      unavailable: "Sent-mailbox lookup was unavailable → falling through to full evaluation with a hint for the classifier",
      not_found: "Root was not found in Sent → falling through to full evaluation with a hint for the classifier",
    }[thread];
    step("Reply to your conversation", "fail", detail);
  }
  if (allowMatch) return allowlisted(allowMatch);

  // 4. Protection and attachment signals.
  const groupKey = subscriptionGroupKey({ from, to: input.to, listId: input.listId }, new Set([(input.accountEmail ?? "").trim().toLowerCase()]));
  if (isSubscriptionProtected(groupKey, from, input.unsubscribeProtection))
    step("Unsubscribe protection check", "pass", "Sender is on unsubscribe protection list → auto-unsubscribe disabled; rules still apply");
  const dangerous = dangerousAttachmentName(input.body, input.contentHeaders);
  if (dangerous)
    step("Dangerous attachment signal", "pass", `Attachment "${dangerous}" has a dangerous executable extension. Flagged as spam signal for classification`);

  // 5. Classification.
  let classification: Classification;
  if (phishing.isPhishing) {
    const reasons = phishing.reasons.join("; ");
    classification = { category: "spam", confidence: 100, reasoning: `Deterministic phishing pre-filter: ${reasons}`, status: "ok" };
    step("Phishing pre-filter", "pass", `Phishing detected (${reasons}) → classified as spam without model call`);
  } else if (input.cachedClassification) {
    const lure = massShareLure(signalInput);
    if (lure) {
      classification = { category: "spam", confidence: 100, reasoning: `Mass document-share lure (deterministic on cached replay): ${lure}`, status: "ok" };
      step("Mass document-share lure", "pass", `${lure} → classified as spam on replay, overriding cached category "${input.cachedClassification.category}"`);
    } else {
      classification = input.cachedClassification;
      step("Classification", "pass", `cached: ${classificationDetail(classification)}`);
    }
  } else if (input.modelPass === false) {
    return { route: "evaluated", classification: null, resolution: null, shouldUnsubscribe: false, plannedActions: [], trace: decisionTrace(from, subject, "allowed", steps), needsModel: true };
  } else {
    const settings = input.modelConfig;
    const provider = String(settings.provider);
    if (provider !== "ollama" && !(settings.apiKey ?? "").trim()) {
      step("Model check", "fail", `Provider is "${provider}" but no API key is configured → fallback allow, no classification`);
      return {
        route: "evaluated",
        classification: { category: "unknown", confidence: 0, reasoning: "No valid AI model configured.", status: "failed" },
        resolution: null,
        shouldUnsubscribe: false,
        plannedActions: readOnly(),
        trace: decisionTrace(from, subject, "allowed", steps),
        noModel: true,
      };
    }
    step("Model check", "pass", `Provider: ${provider}, model: ${modelNameOf(settings)}${provider === "ollama" ? "" : ", API key present"}`);
    classification = await classifyMessage(input, settings, hint);
    step("Classification", classification.status === "ok" ? "pass" : "fail", classificationDetail(classification));
  }

  // 6. Rules.
  const settled = resolveCustomRuleMatch(from, classification, input.customRules);
  classification = settled.classification;
  if (settled.rule) step("Custom rule resolution", "pass", `Model suggested ${ruleTitle(settled.rule)} → action: ${settled.rule.action}`);
  else step("Custom rule resolution", "skip", "Model did not suggest a custom rule");

  let catalog = input.rules;
  if (knownContact) {
    catalog = input.rules.filter((r) => !knownContactSuppressedCategories.has(r.category));
    const n = input.rules.length - catalog.length;
    if (n > 0)
      step("Known-contact rule suppression", "pass", `Suppressed ${n} cold/spam-style built-in rule${n === 1 ? "" : "s"} because sender is a known synchronized contact`);
  }
  let resolution = resolveRule(classification, catalog, input.customRules, markAsRead);
  const active = resolution.activeRule;

  if (active && !isCatalogRule(active)) step("Active Stack resolution", "skip", "Skipped: custom rule already matched");
  else {
    const enabled = catalog.filter((r) => r.enabled);
    const subSteps: TraceStep[] = enabled.map((r) => {
      const threshold = r.threshold;
      if (r.category !== classification.category)
        return { label: r.label, result: "fail", detail: `category "${classification.category}" ≠ rule category "${r.category}"` };
      if (classification.confidence >= threshold)
        return {
          label: r.label,
          result: "pass",
          detail: `category="${classification.category}" matched, confidence ${classification.confidence}% ≥ ${threshold}% threshold → action: ${r.action}`,
        };
      return { label: r.label, result: "fail", detail: `confidence ${classification.confidence}% < ${threshold}% threshold` };
    });
    if (active) step("Active Stack resolution", "pass", `Matched rule "${active.label}"`, subSteps);
    else if (enabled.length === 0) step("Active Stack resolution", "fail", "No enabled built-in rules configured", subSteps);
    else step("Active Stack resolution", "fail", "No enabled built-in rule matched this message → allowed", subSteps);
  }

  // 7. Unsubscribe, plan and final action.
  const shouldUnsubscribe = shouldAutoUnsubscribe({
    accountAutoUnsubscribeEnabled: input.accountAutoUnsubscribeEnabled,
    classification,
    resolution,
    unsubscribeLinks: input.unsubscribeLinks ?? [],
    subscriptionGroupKey: groupKey,
    from,
    unsubscribeProtection: input.unsubscribeProtection,
  });
  const planned = planActions({
    ruleAction: resolution.ruleAction,
    folder: resolution.folder,
    markAsRead: !!resolution.markAsRead,
    shouldUnsubscribe,
    postUnsubscribeAction: input.postUnsubscribeAction,
    postUnsubscribeFolder: input.postUnsubscribeFolder,
  });
  const postUnsubscribe = shouldUnsubscribe && input.postUnsubscribeAction;
  const ruleName = active ? (isCatalogRule(active) ? active.label : ruleTitle(active)) : "";
  const done = feasible(planned, resolution, postUnsubscribe ? "The action after the unsubscribe" : `Rule "${ruleName}"`);
  const plannedActions = done.plan;
  resolution = done.resolution;
  const targeted = (action: string | null | undefined) => action === "move_to_folder" || action === "label";
  let finalAction: string;
  let finalFolder: string | undefined;
  if (postUnsubscribe) {
    finalAction = done.skipped ? "allowed" : input.postUnsubscribeAction!;
    if (!done.skipped && targeted(finalAction)) finalFolder = input.postUnsubscribeFolder;
  } else {
    finalAction = done.skipped ? "allowed" : (resolution.ruleAction ?? "allowed");
    if (!done.skipped && targeted(resolution.ruleAction)) finalFolder = resolution.folder;
  }

  // 8. Automatic reply.
  let autoReply: Decision["autoReply"];
  if (input.autoReplyEnabled) {
    const category = isCatalogRule(active) ? active.category : null;
    const allowed = input.autoReplyCategories && input.autoReplyCategories.length > 0 ? input.autoReplyCategories : DEFAULT_AUTO_REPLY_CATEGORIES;
    if (!category) step("Auto-reply check", "skip", "No built-in rule matched → no reply");
    else if (!allowed.includes(category)) step("Auto-reply check", "skip", `Category "${category}" is not in the auto-reply set → no reply`);
    else {
      const own = (input.accountEmail ?? "").trim().toLowerCase();
      const reasons: [boolean, string][] = [
        [!!own && bareAddress(from) === own, "sender is this account"],
        [listed, "message is from a mailing list (List-Id present)"],
        [isUnattendedMailbox(from), "sender is an unattended/no-reply mailbox"],
        [isAmbiguousFrom(from), "From header is ambiguous about which address is the real sender"],
        [automated, "inbound message is automated (auto-submitted/bulk)"],
        [input.inboundAuthenticated !== true, "sender authentication could not be verified (missing or failed Authentication-Results)"],
        [classification.status !== "ok", `classification did not complete cleanly (status "${classification.status ?? "unknown"}")`],
        [
          classification.confidence < AUTO_REPLY_CONFIDENCE_FLOOR,
          `confidence ${classification.confidence}% is below the ${AUTO_REPLY_CONFIDENCE_FLOOR}% auto-reply floor`,
        ],
      ];
      const suppressed = reasons.find(([holds]) => holds);
      if (suppressed) step("Auto-reply check", "fail", `Suppressed: ${suppressed[1]}`);
      else {
        autoReply = { shouldReply: true, category };
        step("Auto-reply check", "pass", `Will send an auto-reply for category "${category}"`);
      }
    }
  }

  const decision: Decision = {
    route: "evaluated",
    classification,
    resolution,
    shouldUnsubscribe,
    plannedActions,
    trace: decisionTrace(from, subject, finalAction, steps, finalFolder),
  };
  if (autoReply) decision.autoReply = autoReply;
  return decision;
}
