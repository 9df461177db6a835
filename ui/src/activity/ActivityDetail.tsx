// The explanation dialog of one activity item: what was done and why, the
// decision's trace, a retry of a failed unsubscribe and the mail link.
import { useEffect, useState, type ReactNode } from "react";
import { mailClientLink } from "../shared/mailLinks";
import { openExternalUrl } from "../shared/channel";
import { ModalFrame, markPrivate } from "../shared/primitives";
import type { SidebarActivityKind } from "../shared/sidebarActivity";
import type { Account, AccountAliases } from "../shared/types";
import { fallbackTitle } from "../triage/customRules/modelPasses";
import { dispatchMailAction } from "../triage/execution/execution";
import type { ActivityItem } from "../triage/pipeline/activity";
import type { CatalogRule, CustomRule, ListEntry } from "../triage/rules/rules";
import type { InterfaceSettings, ModelSettings } from "../triage/settings/settings";
import { isAmbiguousFrom, matchesAnyEntry, type TraceStep } from "../triage/signals/lists";
import { autoUnsubscribe, type AutoUnsubscribeResponse } from "../unsubscribe/commands";
import { SYSTEM_ACCOUNT_ID, categoryName, detailAction, normalisedUrl, statusLine } from "./activityText";

export interface ActivityDetailProps {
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
  // The refinement catalogue's buttons and the applied-refinement undo
  // list, drawn by the explanation dialog's pieces once they exist.
  renderRefinements?: (item: ActivityItem) => ReactNode;
}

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

export function senderAllowlisted(from: string, allowlist: readonly ListEntry[]): boolean {
  return from !== "" && !isAmbiguousFrom(from) && matchesAnyEntry(from, allowlist);
}

const markRead = (s: InterfaceSettings) => s.markAsReadNoMatterWhat || s.markAsReadByDefault;
const withFinal = (trace: unknown, finalAction: string): unknown =>
  trace && typeof trace === "object" ? { ...(trace as Record<string, unknown>), finalAction } : trace;

async function coreRetry(item: ActivityItem, settings: InterfaceSettings, m: ModelSettings): Promise<AutoUnsubscribeResponse> {
  const outcome = await autoUnsubscribe(
    {
      accountId: item.accountId,
      seq: num(item.seq) ?? 0,
      uid: num(item.uid) ?? null,
      uidValidity: num(item.uidValidity) ?? null,
      messageId: str(item.messageId) || null,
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
    { postAction: null, category: str(item.category) || null, inboundAuthenticated: undefined },
  );
  if (!outcome.attempted) return { success: false, finalAction: "left", selectedUrl: null, reason: outcome.reason };
  return outcome.response;
}

function Reasoning(p: ActivityDetailProps & { matched: ReturnType<typeof matchedRuleOf> }) {
  const { item, matched } = p;
  const from = str(item.from);
  const url = str(item.unsubscribeUrl);
  const urlLine = url ? <p>Selected unsubscribe URL: {markPrivate(normalisedUrl(url))}</p> : null;
  if (item.action === "summary") return <p>{str(item.reasoning) || "Inbox Cleaner summary."}</p>;
  if (str(item.error)) return <pre className="activity-detail__error">{str(item.error)}</pre>;
  if (item.action !== "allowed" && item.action !== "error") {
    const custom = str(item.customRuleReasoning);
    return (
      <>
        {matched && <p>Matched rule: {matched.label}</p>}
        {custom && <p className="activity-detail__italic">{custom}</p>}
        {!matched && !custom && str(item.reasoning) && <p>{str(item.reasoning)}</p>}
        {urlLine}
      </>
    );
  }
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

function TraceSteps({ steps }: { steps: TraceStep[] }) {
  return (
    <ol className="activity-trace">
      {steps.map((s, i) => (
        <li key={i} className={`activity-trace__step activity-trace__step--${s.result}`}>
          <strong>{s.label}</strong> <span className="muted">{s.result}</span>
          <div>{markPrivate(s.detail)}</div>
          {s.subSteps && s.subSteps.length > 0 && <TraceSteps steps={s.subSteps} />}
        </li>
      ))}
    </ol>
  );
}

export function ActivityDetail(props: ActivityDetailProps) {
  const { item, accounts, settings, updateActivityItem, onClose } = props;
  const [tab, setTab] = useState<"explain" | "trace">("explain");
  const [retrying, setRetrying] = useState(false);
  const [closeSoon, setCloseSoon] = useState(false);

  useEffect(() => {
    setTab("explain");
    setRetrying(false);
    setCloseSoon(false);
  }, [item.id]);

  useEffect(() => {
    if (!closeSoon) return;
    const t = setTimeout(onClose, CLOSE_AFTER_SUCCESS_MS);
    return () => clearTimeout(t);
  }, [closeSoon, onClose]);

  const matched = matchedRuleOf(item, props.rules, props.customRules);
  const isSummary = item.action === "summary" || item.accountId === SYSTEM_ACCOUNT_ID;
  const trace = item.debugTrace as { steps?: TraceStep[] } | undefined;
  const steps = trace && Array.isArray(trace.steps) ? trace.steps : null;
  const status = statusLine(item);
  const account = accounts.find((a) => a.id === item.accountId);
  const link = props.demoMode || !account ? null : mailClientLink(account.provider, account.email, str(item.messageId));
  const canRetry = (retrying || item.action === "error") && str(item.unsubscribeUrl) !== "";

  const retry = async () => {
    if (retrying || !str(item.unsubscribeUrl)) return;
    setRetrying(true);
    const id = item.id;
    const oldUrl = str(item.unsubscribeUrl);
    const oldReasoning = str(item.reasoning);
    updateActivityItem(id, { action: "unsubscribing", error: undefined, reasoning: "Retrying automated unsubscribe..." });
    let answer: AutoUnsubscribeResponse | null = null;
    const done = props.beginSidebarActivity("unsubscribing");
    try {
      answer = await coreRetry(item, settings, props.modelSettings);
    } catch {
      answer = null;
    } finally {
      done();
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
        await dispatchMailAction({
          accountId: item.accountId,
          seq: num(item.seq) ?? 0,
          uid: num(item.uid),
          uidValidity: num(item.uidValidity),
          messageId: str(item.messageId) || undefined,
          threadId: str(item.threadId) || undefined,
          action: "trash",
          markAsRead: false,
          applyToThread: settings.gmailApplyActionsToThread,
        });
        const text = "Automated unsubscribe failed and the message was trashed instead.";
        updateActivityItem(id, { action: "trashed", reasoning: text, unsubscribeFailureReason: text, debugTrace: withFinal(item.debugTrace, "trashed") });
      } catch (e) {
        updateActivityItem(id, {
          action: "error",
          error: e instanceof Error ? e.message : String(e),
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

  const open = (href: string) => void openExternalUrl(href).catch(() => undefined);

  return (
    <ModalFrame
      title={matched ? "Explain match" : "Explain message"}
      onClose={onClose}
      footer={
        link ? (
          <div className="activity-detail__footer">
            <button type="button" onClick={() => open(link.href)}>
              {link.label}
            </button>
            {link.note && <span className="muted">{link.note}</span>}
          </div>
        ) : undefined
      }
    >
      <div className="activity-detail__tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === "explain"} onClick={() => setTab("explain")}>
          Explain / Refine
        </button>
        {steps && (
          <button type="button" role="tab" aria-selected={tab === "trace"} onClick={() => setTab("trace")}>
            Trace
          </button>
        )}
      </div>
      {tab === "trace" && steps ? (
        <TraceSteps steps={steps} />
      ) : (
        <>
          <dl className="activity-detail__header">
            <dt>From</dt>
            <dd>{markPrivate(str(item.from))}</dd>
            <dt>To</dt>
            <dd>{markPrivate(str(item.to))}</dd>
            <dt>Subject</dt>
            <dd className="private">{str(item.subject)}</dd>
            <dt>Action</dt>
            <dd>
              {detailAction(item)}
              {status && <span className="muted"> · {status}</span>}
            </dd>
          </dl>
          <h3>{matched && !isSummary ? "Why it matched" : "Why"}</h3>
          <div className="activity-detail__reasoning">
            <Reasoning {...props} matched={matched} />
          </div>
          <div className="activity-detail__card">
            <h3>Refine this result</h3>
            <div className="activity-detail__buttons">
              {canRetry && (
                <button type="button" disabled={retrying} onClick={() => void retry()}>
                  {retrying ? "Retrying…" : "Retry unsubscribe"}
                </button>
              )}
              {props.renderRefinements?.(item)}
            </div>
          </div>
        </>
      )}
    </ModalFrame>
  );
}
