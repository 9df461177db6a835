// The explanation dialog of one activity item: what was done and why, the
// decision's trace, the corrections on offer and their undo, a custom rule
// made from the message, a refined rule, a retry of a failed unsubscribe and
// the mail link.
import { useCallback, useEffect, useRef, useState } from "react";
import { mailClientLink } from "../shared/mailLinks";
import { normalizeInlineText } from "../shared/text/normalize";
import { openExternalUrl } from "../shared/channel";
import { markPrivate } from "../shared/primitives";
import type { SidebarActivityKind } from "../shared/sidebarActivity";
import type { Account, AccountAliases } from "../shared/types";
import {
  ExplanationDialog,
  accountMailAction,
  buildRefinementOptions,
  refinementButtons,
  senderAllowlisted,
  suggestRuleDescription,
  traceWithFinalAction,
  undoRefinement,
  undoRefusalText,
  type AppliedRefinement,
  type EvaluationTrace,
  type ExplanationButton,
} from "../explanation";
import { CreateRuleForm, type CreateRuleDraft } from "../explanation/CreateRuleForm";
import { RefinePanel, type RefineTarget } from "../explanation/RefinePanel";
import { fallbackTitle } from "../triage/customRules/modelPasses";
import type { MailActionRequest } from "../triage/execution/execution";
import type { ActivityItem } from "../triage/pipeline/activity";
import { refersToMessages, verdictOf } from "../triage/pipeline/settledOutcome";
import { activityActionFor, ruleFolder, type CatalogRule, type CustomRule, type ListEntry, type ProtectionEntry } from "../triage/rules/rules";
import { labelsSupported } from "../triage/rulesScreen/rulesScreenLogic";
import type { InterfaceSettings, ModelSettings } from "../triage/settings/settings";
import { autoUnsubscribe, type AutoUnsubscribeResponse } from "../unsubscribe/commands";
import { coreSubscriptionCommands } from "../unsubscribe/inboxCleaner/commands";
import { retrySubscriptionUnsubscribe, type SubscriptionRetry } from "../unsubscribe/subscriptions/bulkUnsubscribe";
import { addUnsubscribed, claimUnsubscribe, subscriptionEntryOf, unsubscribedRecord, unsubscribeUnderWay, type UnsubscribeEnd } from "../unsubscribe/unsubscribedRecord";
import {
  activityHandlers,
  activityOutcomePath,
  activityRefinementContext,
  appliedEntry,
  appliedRefinementsOf,
  defaultRuleModel,
  frameRuleChanges,
  type FrameChanges,
  type RuleModel,
} from "./activityRefinements";
import { SYSTEM_ACCOUNT_ID, actionBadge, categoryName, decisionAwaited, normalisedUrl, recipientText, statusLine } from "./activityText";

export type ActivityDetailProps = {
  item: ActivityItem;
  accounts: Account[];
  aliases: AccountAliases;
  modelSettings: ModelSettings;
  rules: CatalogRule[];
  customRules: CustomRule[];
  allowlist: ListEntry[];
  blockedSenders: ListEntry[];
  settings: InterfaceSettings;
  updateActivityItem: (id: string, fields: Partial<ActivityItem>) => void;
  beginSidebarActivity: (kind: SidebarActivityKind) => () => void;
  demoMode?: boolean;
  onClose: () => void;
  unsubscribeProtection?: ProtectionEntry[];
  onNavigate?: (tab: "model" | "accounts") => void;
  ruleModel?: RuleModel;
} & FrameChanges

export const CLOSE_AFTER_SUCCESS_MS = 1200;

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export function matchedRuleOf(item: ActivityItem, rules: readonly CatalogRule[], customRules: readonly CustomRule[]) {
  const id = str(item.matchedRuleId);
  if (!id) return null;
  const catalogue = rules.find((r) => r.id === id);
  if (catalogue) return { id, label: catalogue.label, custom: false };
  const custom = customRules.find((r) => r.id === id);
  if (custom) return { id, label: custom.title || fallbackTitle(custom.description), custom: true };
  return null;
}

const markRead = (s: InterfaceSettings) => s.markAsReadNoMatterWhat || s.markAsReadByDefault;
const withFinal = (trace: unknown, finalAction: string): unknown =>
  trace && typeof trace === "object" ? traceWithFinalAction(trace as EvaluationTrace, finalAction) : trace;
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The rule action the create form's wording starts from.
const ACTION_OF_ITEM: Record<string, string> = { trashed: "trash", moved: "move_to_folder", quarantined: "quarantine", labeled: "label" };

// What a Subscriptions unsubscribe's record keeps for its retry; null for
// any other record, or one stored damaged.
function subscriptionRetryOf(item: ActivityItem): SubscriptionRetry | null {
  const r = item.subscriptionRetry as Partial<SubscriptionRetry> | undefined;
  if (!r || typeof r !== "object" || typeof r.senderEmail !== "string" || !Array.isArray(r.unsubscribeLinks) || !Array.isArray(r.entries)) return null;
  return r as SubscriptionRetry;
}

// The messages an unsubscribe's record refers to: the first few by subject, and how many.
const LISTED_MESSAGES = 10;
function ReferredMessages({ item }: { item: ActivityItem }) {
  if (!refersToMessages(item)) return null;
  const n = item.messages.length;
  return (
    <div className="activity-detail__messages">
      <h5>
        {n} message{n === 1 ? "" : "s"} of this subscription
      </h5>
      <ul>
        {item.messages.slice(0, LISTED_MESSAGES).map((m, i) => (
          <li key={i} className="private">
            {normalizeInlineText(m.subject ?? "") || "(no subject)"}
          </li>
        ))}
      </ul>
      {n > LISTED_MESSAGES && <p className="muted">+ {n - LISTED_MESSAGES} more</p>}
    </div>
  );
}

// The message's Message-ID header where its messageId is the provider's API
// id, kept with the item or, on a preview, with its replay record: a move
// sent again after the provider took it is then found done.
function internetMessageIdOf(item: ActivityItem): string | undefined {
  return str(item.internetMessageId) || str(item.replay?.internetMessageId) || undefined;
}

// The sender's authentication as the message's triage saw it; a retry of a
// sender that failed it must not visit its links either.
function authenticatedOf(item: ActivityItem): boolean | null {
  return verdictOf(item) ?? verdictOf(item.replay ?? {});
}

async function coreRetry(item: ActivityItem, settings: InterfaceSettings, m: ModelSettings): Promise<AutoUnsubscribeResponse> {
  const outcome = await autoUnsubscribe(
    {
      accountId: item.accountId,
      seq: num(item.seq) ?? 0,
      uid: num(item.uid) ?? null,
      uidValidity: num(item.uidValidity) ?? null,
      messageId: str(item.messageId) || null,
      internetMessageId: internetMessageIdOf(item) ?? null,
      threadId: str(item.threadId) || null,
      from: str(item.from),
      subject: str(item.subject),
      to: str(item.to) || null,
      cc: str(item.cc) || null,
      unsubscribeLinks: [str(item.unsubscribeUrl)],
      oneClickUnsubscribeUrl: str(item.oneClickUnsubscribeUrl) || null,
      markAsRead: markRead(settings),
      modelConfig: { provider: m.provider, apiKey: m.apiKey, model: m.model, ollamaModel: m.ollamaModel },
      applyToThread: settings.gmailApplyActionsToThread,
      onFailure: settings.unsubscribeFailureAction,
    },
    { postAction: null, category: str(item.category) || null, inboundAuthenticated: authenticatedOf(item) },
  );
  if (!outcome.attempted) return { success: false, finalAction: "left", selectedUrl: null, reason: outcome.reason };
  return outcome.response;
}

// A retry is an unsubscribe like any other: it waits for a visit of its
// subscription under way, is claimed while it runs, and once it worked the
// subscription is left for live mail, go-live and the Inbox Cleaner.
// Left already, by the visit waited for or another before it: that visit
// has its own record, and the page is not visited again.
const LEFT_ALREADY = "left already";

async function claimedRetry(
  item: ActivityItem,
  accounts: readonly Account[],
  visit: () => Promise<AutoUnsubscribeResponse>,
): Promise<AutoUnsubscribeResponse | typeof LEFT_ALREADY> {
  const own = new Set(accounts.map((a) => (a.email ?? "").trim().toLowerCase()).filter((e) => e !== ""));
  const replay = (item.replay ?? {}) as Record<string, unknown>;
  const from = str(item.from);
  const entry = subscriptionEntryOf({ from, to: str(item.to), listId: str(item.listId) || str(replay.listId) }, own);
  // A forged sender's refusal speaks for no other mail.
  if (!entry || authenticatedOf(item) === false) return visit();
  for (;;) {
    if (unsubscribedRecord().has(entry)) return LEFT_ALREADY;
    const pending = unsubscribeUnderWay(entry, from);
    if (!pending) break;
    await pending;
  }
  const release = claimUnsubscribe(entry, undefined, from);
  let end: UnsubscribeEnd = "failed";
  try {
    const answer = await visit();
    if (answer.success && answer.finalAction !== "trashed" && answer.finalAction !== "left") end = "unsubscribed";
    return answer;
  } finally {
    if (end === "unsubscribed") addUnsubscribed([entry]);
    release(end);
  }
}

function Reasoning(p: ActivityDetailProps & { matched: ReturnType<typeof matchedRuleOf> }) {
  const { item, matched } = p;
  const from = str(item.from);
  const url = str(item.unsubscribeUrl);
  const urlLine = url ? <p>Selected unsubscribe URL: {markPrivate(normalisedUrl(url))}</p> : null;
  if (item.action === "summary") return <p>{str(item.reasoning) || "Inbox Cleaner summary."}</p>;
  if (str(item.error)) return <pre className="activity-detail__error">{str(item.error)}</pre>;
  // A rule matched and its unsubscribe did not go through: the reason it carries says why.
  const unsubscribeReason = str(item.unsubscribeFailureReason) || str(item.unsubscribeSkippedReason);
  if (item.action !== "allowed" && item.action !== "error") {
    const custom = str(item.customRuleReasoning);
    return (
      <>
        {matched && <p>Matched rule: {matched.label}</p>}
        {custom && <p className="activity-detail__italic">{custom}</p>}
        {!matched && !custom && str(item.reasoning) && <p>{str(item.reasoning)}</p>}
        {unsubscribeReason && <p>{unsubscribeReason}</p>}
        {urlLine}
      </>
    );
  }
  if (item.action === "allowed" && unsubscribeReason)
    return (
      <>
        {matched && <p>Matched rule: {matched.label}</p>}
        <p>{unsubscribeReason}</p>
        {urlLine}
      </>
    );
  if (senderAllowlisted(from, p.allowlist))
    return <p>Sender is on your allowlist, so the email was delivered to your inbox without any rules being evaluated.</p>;
  const confidence = num(item.confidence) ?? 0;
  if (confidence > 0) {
    const category = categoryName(str(item.category), p.rules);
    return (
      <>
        <p>
          Classified as {category} with {confidence}% confidence, but no active rule is configured to filter this category.
        </p>
        {str(item.reasoning) && <p className="activity-detail__italic">{str(item.reasoning)}</p>}
        {urlLine}
      </>
    );
  }
  return <p>No API key configured. Email was allowed without classification.</p>;
}

type Form = { kind: "none" } | { kind: "create" } | { kind: "refine"; ruleId: string | null; nonce: number };

export function ActivityDetail(props: ActivityDetailProps) {
  const { item, accounts, settings, updateActivityItem, onClose } = props;
  const [retrying, setRetrying] = useState(false);
  const [closeSoon, setCloseSoon] = useState(false);
  const [form, setForm] = useState<Form>({ kind: "none" });
  const itemRef = useRef(item);
  itemRef.current = item;
  const accountsRef = useRef(accounts);
  accountsRef.current = accounts;

  useEffect(() => {
    setRetrying(false);
    setCloseSoon(false);
    setForm({ kind: "none" });
  }, [item.id]);

  useEffect(() => {
    if (!closeSoon) return;
    const t = setTimeout(onClose, CLOSE_AFTER_SUCCESS_MS);
    return () => clearTimeout(t);
  }, [closeSoon, onClose]);

  const matched = matchedRuleOf(item, props.rules, props.customRules);
  const isSummary = item.action === "summary" || item.accountId === SYSTEM_ACCOUNT_ID;
  const trace = item.debugTrace && typeof item.debugTrace === "object" && Array.isArray((item.debugTrace as EvaluationTrace).steps)
    ? (item.debugTrace as EvaluationTrace)
    : null;
  const status = statusLine(item, decisionAwaited(item, accounts, Date.now()));
  const account = accounts.find((a) => a.id === item.accountId);
  const link = props.demoMode || !account ? null : mailClientLink(account.provider, account.email, str(item.messageId));
  const subscriptionRetry = subscriptionRetryOf(item);
  const canRetry = (retrying || item.action === "error") && (str(item.unsubscribeUrl) !== "" || subscriptionRetry !== null);
  const readByDefault = markRead(settings);
  const mailAction = useCallback(
    (args: Omit<MailActionRequest, "provider" | "email" | "origin">) => accountMailAction(() => accountsRef.current, "activity-explain")(args),
    [],
  );

  const messageArgs = () => {
    const it = itemRef.current;
    return {
      accountId: it.accountId,
      seq: num(it.seq) ?? 0,
      uid: num(it.uid),
      uidValidity: num(it.uidValidity),
      messageId: str(it.messageId) || undefined,
      internetMessageId: internetMessageIdOf(it),
      threadId: str(it.threadId) || undefined,
    };
  };

  // The subscription's unsubscribe again, once: the record stands for all its messages.
  const retrySubscription = async (r: SubscriptionRetry) => {
    setRetrying(true);
    const id = item.id;
    updateActivityItem(id, { action: "unsubscribing", error: undefined, reasoning: "Retrying unsubscribe..." });
    const done = props.beginSidebarActivity("unsubscribing");
    try {
      updateActivityItem(id, await retrySubscriptionUnsubscribe(r, { commands: coreSubscriptionCommands, modelSettings: props.modelSettings }, refersToMessages(item) ? item.messages : []));
    } finally {
      done();
    }
    setRetrying(false);
    setCloseSoon(true);
  };

  const retry = async () => {
    if (retrying) return;
    if (subscriptionRetry) return retrySubscription(subscriptionRetry);
    if (!str(item.unsubscribeUrl)) return;
    setRetrying(true);
    const id = item.id;
    const oldUrl = str(item.unsubscribeUrl);
    const oldReasoning = str(item.reasoning);
    updateActivityItem(id, { action: "unsubscribing", error: undefined, reasoning: "Retrying automated unsubscribe..." });
    let answer: AutoUnsubscribeResponse | typeof LEFT_ALREADY | null = null;
    const done = props.beginSidebarActivity("unsubscribing");
    try {
      answer = await claimedRetry(item, accountsRef.current, () => coreRetry(item, settings, props.modelSettings));
    } catch {
      answer = null;
    } finally {
      done();
    }
    if (answer === LEFT_ALREADY) {
      updateActivityItem(id, { action: "allowed", reasoning: "Already unsubscribed from this subscription; no page was visited again.", unsubscribeFailureReason: undefined });
      setRetrying(false);
      setCloseSoon(true);
      return;
    }
    const url = answer?.selectedUrl || oldUrl;
    if (answer?.success && (answer.finalAction === "trashed" || answer.finalAction === "left")) {
      const reason = answer.reason || "Automated unsubscribe failed.";
      updateActivityItem(id, {
        action: answer.finalAction === "trashed" ? "trashed" : "allowed",
        reasoning: reason,
        unsubscribeFailureReason: reason,
        unsubscribeUrl: url,
        debugTrace: withFinal(item.debugTrace, answer.finalAction),
      });
    } else if (answer?.success) {
      updateActivityItem(id, {
        action: "unsubscribed",
        reasoning: answer.reason || oldReasoning,
        unsubscribeUrl: url,
        debugTrace: withFinal(item.debugTrace, "unsubscribed"),
      });
    } else if (settings.unsubscribeFailureAction !== "trash") {
      const text = "Automated unsubscribe failed. The message was left in place.";
      updateActivityItem(id, { action: "allowed", reasoning: text, unsubscribeFailureReason: text, debugTrace: withFinal(item.debugTrace, "left") });
    } else {
      const trashing = props.beginSidebarActivity("deleting");
      try {
        await mailAction({ ...messageArgs(), action: "trash", markAsRead: false, applyToThread: settings.gmailApplyActionsToThread });
        const text = "Automated unsubscribe failed and the message was trashed instead.";
        updateActivityItem(id, { action: "trashed", reasoning: text, unsubscribeFailureReason: text, debugTrace: withFinal(item.debugTrace, "trashed") });
      } catch (e) {
        updateActivityItem(id, {
          action: "error",
          error: errorText(e),
          reasoning: "Automated unsubscribe failed and trashing the message also failed.",
          debugTrace: withFinal(item.debugTrace, "error"),
        });
        setRetrying(false);
        return;
      } finally {
        trashing();
      }
    }
    setRetrying(false);
    setCloseSoon(true);
  };

  // Carries a rule's action out on this message and marks the item with it.
  const applyRuleToMessage = async (ruleId: string, action: string, folder: string | undefined, markAsRead: boolean) => {
    const done = props.beginSidebarActivity(action === "trash" ? "deleting" : "applying_rules");
    try {
      await mailAction({
        ...messageArgs(),
        action: action as MailActionRequest["action"],
        folder: action === "label" ? undefined : ruleFolder(action, folder),
        labelName: action === "label" ? (folder ?? "").trim() || undefined : undefined,
        markAsRead,
        applyToThread: settings.gmailApplyActionsToThread,
      });
    } finally {
      done();
    }
    updateActivityItem(itemRef.current.id, { action: activityActionFor(action), matchedRuleId: ruleId });
    setCloseSoon(true);
  };

  const ruleChanges = frameRuleChanges(props, props.customRules);
  const ruleModel = props.ruleModel ?? defaultRuleModel;

  const saveCreated = async (draft: CreateRuleDraft) => {
    const id = `custom_${Date.now()}`;
    const title = await ruleModel.title(props.modelSettings, draft.description);
    const rule: CustomRule = { id, title, description: draft.description, action: draft.action, enabled: true };
    if (draft.folder !== undefined) rule.folder = draft.folder;
    if (draft.markAsRead !== undefined) rule.markAsRead = draft.markAsRead;
    if (!ruleChanges.addCustom) throw new Error("Custom rules cannot be saved here.");
    ruleChanges.addCustom(rule);
    const folder = draft.folder || undefined;
    const done = props.beginSidebarActivity(draft.action === "trash" ? "deleting" : "applying_rules");
    try {
      await mailAction({
        ...messageArgs(),
        action: draft.action as MailActionRequest["action"],
        folder: draft.action === "move_to_folder" ? folder : undefined,
        labelName: draft.action === "label" ? folder : undefined,
        markAsRead: draft.markAsRead ?? readByDefault,
        applyToThread: settings.gmailApplyActionsToThread,
      });
    } finally {
      done();
    }
    updateActivityItem(itemRef.current.id, { action: activityActionFor(draft.action), matchedRuleId: id });
    setCloseSoon(true);
  };

  const applyWording = async (target: RefineTarget, wording: string) => {
    const title = await ruleModel.title(props.modelSettings, wording);
    let id = target.id;
    if (target.kind === "custom" && props.customRules.some((r) => r.id === target.id && !r.sourcePackId)) {
      if (!ruleChanges.updateCustom) throw new Error("Custom rules cannot be saved here.");
      ruleChanges.updateCustom(target.id, { description: wording, title });
    } else {
      if (!ruleChanges.addCustom) throw new Error("Custom rules cannot be saved here.");
      id = `custom_${Date.now()}`;
      const rule: CustomRule = { id, title, description: wording, action: target.action, enabled: true };
      if (target.folder !== undefined) rule.folder = target.folder;
      ruleChanges.addCustom(rule);
    }
    await applyRuleToMessage(id, target.action, target.folder, readByDefault);
  };

  const anyRuleEnabled = props.rules.some((r) => r.enabled) || props.customRules.some((r) => r.enabled);
  const handlers = activityHandlers(props, settings, props.customRules, {
    openRefine: anyRuleEnabled ? (ruleId) => setForm((f) => ({ kind: "refine", ruleId: ruleId ?? null, nonce: (f.kind === "refine" ? f.nonce : 0) + 1 })) : undefined,
    openCreate: isSummary ? undefined : () => setForm({ kind: "create" }),
    configureModel: props.onNavigate ? () => props.onNavigate!("model") : undefined,
    reconnectMailbox: props.onNavigate ? () => props.onNavigate!("accounts") : undefined,
    attemptUnsubscribeNow: item.action === "error" && (str(item.unsubscribeUrl) || subscriptionRetry) ? () => void retry() : undefined,
  }, matched ? (matched.custom ? "custom" : "builtin") : null);

  const allowlisted = senderAllowlisted(str(item.from), props.allowlist);
  const outcomePath = activityOutcomePath(item, props.customRules, props.blockedSenders, allowlisted, props.allowlist);
  const lists = {
    rules: props.rules,
    customRules: props.customRules,
    allowlist: props.allowlist,
    blockedSenders: props.blockedSenders,
    unsubscribeProtection: props.unsubscribeProtection ?? [],
    settings,
  };
  const record = (applied: AppliedRefinement) => {
    const current = itemRef.current;
    updateActivityItem(current.id, { appliedRefinements: [appliedEntry(applied), ...appliedRefinementsOf(current)] });
  };
  const options = buildRefinementOptions(activityRefinementContext(item, outcomePath, lists), handlers, { record });
  const buttons: ExplanationButton[] = [
    ...(canRetry ? [{ id: "retry-unsubscribe", label: retrying ? "Retrying…" : "Retry unsubscribe", onClick: () => void retry(), disabled: retrying }] : []),
    ...refinementButtons(options, (e) => window.alert(errorText(e))),
  ];

  const applied = appliedRefinementsOf(item);
  const undo = async (entry: AppliedRefinement) => {
    const result = await undoRefinement(entry, handlers, { customRules: props.customRules, settings });
    if (result.status === "ok") {
      const current = itemRef.current;
      updateActivityItem(current.id, { appliedRefinements: appliedRefinementsOf(current).filter((a) => a !== entry && (a.id === undefined || a.id !== entry.id)) });
    } else {
      window.alert(undoRefusalText(result));
    }
  };

  const matchedTarget: RefineTarget | null = matched
    ? (() => {
        const custom = props.customRules.find((r) => r.id === matched.id);
        const catalogue = props.rules.find((r) => r.id === matched.id);
        return custom && !catalogue
          ? { id: matched.id, label: matched.label, kind: "custom", description: custom.description, action: String(custom.action), folder: custom.folder }
          : { id: matched.id, label: matched.label, kind: "builtin", description: matched.label, action: String(catalogue?.action ?? "archive"), folder: catalogue?.folder, catalogue };
      })()
    : null;

  const open = (href: string) => void openExternalUrl(href).catch(() => undefined);
  const actionLabel = actionBadge(item.action) + (item.autoReplied === true ? " + Autoresponded" : "");
  const actionDetail = item.action === "moved" && str(item.folder) ? `to ${str(item.folder)}` : undefined;

  return (
    <ExplanationDialog
      title={matched ? "Explain match" : "Explain message"}
      onClose={onClose}
      explainTabLabel="Explain / Refine"
      trace={trace}
      resetKey={item.id}
      showMetadata={false}
      from={str(item.from)}
      to={recipientText(item, props.accounts, props.aliases)}
      subject={str(item.subject)}
      actionLabel={actionLabel}
      actionDetail={actionDetail}
      actionStatus={status}
      reasoningTitle={matched && !isSummary ? "Why it matched" : "Why"}
      reasoning={
        <div className="activity-detail__reasoning">
          <Reasoning {...props} matched={matched} />
        </div>
      }
      actionCardTitle="Refine this result"
      actionButtons={buttons}
      footer={
        link ? (
          <div className="activity-detail__footer">
            <button type="button" onClick={() => open(link.href)}>
              {link.label}
            </button>
          </div>
        ) : undefined
      }
    >
      <ReferredMessages item={item} />
      {applied.length > 0 && (
        <div className="explanation__applied-block">
          <h5>Applied refinements</h5>
          <ul className="explanation__applied">
            {applied.map((entry, i) => (
              <li key={entry.id ?? i}>
                <span>{markPrivate(entry.label)}</span>
                {entry.undoClass === "none" ? (
                  <span className="muted">No undo</span>
                ) : (
                  <button type="button" className="button button--small" onClick={() => void undo(entry)}>
                    Undo
                  </button>
                )}
              </li>
            ))}
          </ul>
        </div>
      )}
      {form.kind === "create" && (
        <CreateRuleForm
          key={item.id}
          initialDescription={suggestRuleDescription({
            from: str(item.from),
            subject: str(item.subject),
            category: str(item.category),
            action: ACTION_OF_ITEM[item.action] ?? "archive",
          })}
          supportsLabel={labelsSupported(accounts)}
          globalMarkAsRead={readByDefault}
          onSave={saveCreated}
          onCancel={() => setForm({ kind: "none" })}
        />
      )}
      {form.kind === "refine" && (
        <RefinePanel
          key={`${item.id}:${form.nonce}`}
          rules={props.rules}
          customRules={props.customRules}
          matched={matchedTarget}
          initialRuleId={form.ruleId}
          initialWording={
            form.ruleId && matchedTarget?.kind === "custom"
              ? (props.customRules.find((r) => r.id === form.ruleId)?.description ?? matchedTarget.label ?? "")
              : ""
          }
          mode={str(item.matchedRuleId) ? "exclude" : "match"}
          autoSuggest={matchedTarget?.kind === "custom"}
          supportsLabel={labelsSupported(accounts)}
          onUpdateCatalogRule={ruleChanges.updateCatalogue ? (id, patch) => ruleChanges.updateCatalogue!(id, patch) : undefined}
          requestSuggestion={async (r) => {
            const done = props.beginSidebarActivity("applying_rules");
            try {
              return await ruleModel.refine(props.modelSettings, {
                ruleId: r.ruleId,
                label: r.label,
                description: r.description,
                action: r.action,
                folder: r.folder ?? null,
                isCustomRule: r.isCustomRule,
                mode: r.mode,
                from: str(item.from),
                subject: str(item.subject),
                category: str(item.category) || null,
                confidence: num(item.confidence) ?? null,
                reasoning: str(item.reasoning) || null,
              });
            } finally {
              done();
            }
          }}
          onApplyWording={applyWording}
        />
      )}
    </ExplanationDialog>
  );
}
