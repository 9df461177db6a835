// The modal that explains one decision: the message, what was done and why,
// the corrections on offer, and (when there is one) the decision's trace.
import { useEffect, useState, type ReactNode } from "react";
import { ModalFrame, markPrivate } from "../shared/primitives";
import { normalizeInlineText } from "../shared/text/normalize";
import type { EvaluationTrace } from "./actions";
import type { RefinementButtonStyle } from "./refinements";
import { TraceView } from "./TraceView";

export interface ExplanationButton {
  id?: string;
  label: string;
  onClick: () => void;
  disabled?: boolean;
  style?: RefinementButtonStyle;
}

export interface ExplanationActionSection {
  title: ReactNode;
  description?: ReactNode;
  actions?: readonly ExplanationButton[];
  content?: ReactNode;
}

export interface ExplanationDialogProps {
  title: ReactNode;
  onClose: () => void;
  from?: string | null;
  to?: string | null;
  cc?: string | null;
  subject?: string | null;
  listId?: string | null;
  categoryLabel?: ReactNode;
  confidence?: number | null;
  actionLabel?: ReactNode;
  actionDetail?: ReactNode;
  actionStatus?: ReactNode;
  reasoningTitle?: ReactNode;
  reasoning?: ReactNode;
  actionCardTitle?: ReactNode;
  actionCardDescription?: ReactNode;
  actionSections?: readonly ExplanationActionSection[];
  actionButtons?: readonly ExplanationButton[];
  showMetadata?: boolean;
  explainTabLabel?: string;
  trace?: EvaluationTrace | null;
  resetKey?: unknown;
  footer?: ReactNode;
  children?: ReactNode;
}

type Tab = "explain" | "trace";

export function ExplanationButtons({ buttons }: { buttons: readonly ExplanationButton[] }) {
  if (buttons.length === 0) return null;
  return (
    <div className="explanation__buttons">
      {buttons.map((b, i) => (
        <button
          key={b.id ?? i}
          type="button"
          className={`button button--small explanation__button--${b.style ?? "neutral"}`}
          disabled={b.disabled}
          onClick={b.onClick}
        >
          {markPrivate(b.label)}
        </button>
      ))}
    </div>
  );
}

const hasText = (v: string | null | undefined): v is string => typeof v === "string" && v !== "";

export function ExplanationDialog(props: ExplanationDialogProps) {
  const {
    showMetadata = true,
    explainTabLabel = "Explain",
    reasoningTitle = "Why",
    trace,
    resetKey,
    actionSections,
    actionButtons,
  } = props;
  const [tab, setTab] = useState<Tab>("explain");
  const [seenKey, setSeenKey] = useState(resetKey);
  if (seenKey !== resetKey) {
    setSeenKey(resetKey);
    setTab("explain");
  }
  const hasTrace = !!trace;
  const shown: Tab = tab === "trace" && hasTrace ? "trace" : "explain";

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      if (e.key === "1") {
        e.preventDefault();
        setTab("explain");
      } else if (e.key === "2" && hasTrace) {
        e.preventDefault();
        setTab("trace");
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [hasTrace]);

  const confidence = typeof props.confidence === "number" && props.confidence > 0 ? props.confidence : null;
  const sections = actionSections && actionSections.length > 0 ? actionSections : null;
  const flat = actionButtons ?? [];
  const showCard = props.actionCardTitle || props.actionCardDescription || sections || flat.length > 0 || props.children;

  return (
    <ModalFrame title={props.title} onClose={props.onClose} footer={props.footer} maxWidthClassName="max-w-56rem">
      {hasTrace && (
        <div className="tabs explanation__tabs" role="tablist">
          <button
            type="button"
            role="tab"
            className={`tab${shown === "explain" ? " tab--active" : ""}`}
            aria-selected={shown === "explain"}
            onClick={() => setTab("explain")}
          >
            {explainTabLabel}
          </button>
          <button
            type="button"
            role="tab"
            className={`tab${shown === "trace" ? " tab--active" : ""}`}
            aria-selected={shown === "trace"}
            onClick={() => setTab("trace")}
          >
            Trace
          </button>
        </div>
      )}
      {shown === "trace" && trace ? (
        <div role="tabpanel">
          <TraceView trace={trace} />
        </div>
      ) : (
        <div role={hasTrace ? "tabpanel" : undefined} className="explanation">
          <dl className="explanation__header">
            <dt>From</dt>
            <dd>{hasText(props.from) ? markPrivate(normalizeInlineText(props.from)) : "(no sender)"}</dd>
            {hasText(props.to) && (
              <>
                <dt>To</dt>
                <dd>{markPrivate(normalizeInlineText(props.to))}</dd>
              </>
            )}
            {hasText(props.cc) && (
              <>
                <dt>CC</dt>
                <dd>{markPrivate(normalizeInlineText(props.cc))}</dd>
              </>
            )}
            <dt>Subject</dt>
            <dd>{hasText(props.subject) ? <span className="private">{normalizeInlineText(props.subject)}</span> : "(no subject)"}</dd>
            {hasText(props.listId) && (
              <>
                <dt>List-Id</dt>
                <dd>
                  <span className="private">{props.listId}</span>
                </dd>
              </>
            )}
            <dt>Action</dt>
            <dd>
              <div className="explanation__action">{props.actionLabel}</div>
              {props.actionDetail && <div className="explanation__action-detail">{props.actionDetail}</div>}
              {props.actionStatus && <div className="explanation__action-status muted">{props.actionStatus}</div>}
            </dd>
            {showMetadata && (
              <>
                <dt>Category</dt>
                <dd>{props.categoryLabel}</dd>
                {confidence !== null && (
                  <>
                    <dt>Confidence</dt>
                    <dd>{`${confidence}%`}</dd>
                  </>
                )}
              </>
            )}
          </dl>
          <div className="explanation__reasoning">
            <h4>{reasoningTitle}</h4>
            <div className="explanation__reasoning-body">{props.reasoning}</div>
          </div>
          {showCard && (
            <div className="explanation__card">
              {props.actionCardTitle && <h4>{props.actionCardTitle}</h4>}
              {props.actionCardDescription && <p className="muted">{props.actionCardDescription}</p>}
              {sections
                ? sections.map((section, i) => (
                    <div key={i} className="explanation__section">
                      <h5>{section.title}</h5>
                      {section.description && <p className="muted">{section.description}</p>}
                      <ExplanationButtons buttons={section.actions ?? []} />
                      {section.content}
                    </div>
                  ))
                : <ExplanationButtons buttons={flat} />}
              {props.children}
            </div>
          )}
        </div>
      )}
    </ModalFrame>
  );
}
