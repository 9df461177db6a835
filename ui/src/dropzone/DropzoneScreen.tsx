// The Dropzone: a message file dropped on the window (or a message dragged
// out of Apple Mail) is judged with the user's current rules, lists and
// model, and the screen shows what would happen. It acts on a mailbox only
// when the user presses "Apply Rule".
import { Suspense, lazy, useCallback, useEffect, useRef, useState, type DragEvent } from "react";
import { onDragDropEvent, type DragDropEvent } from "../shared/channel";
import { errorText } from "../shared/commandErrors";
import { PRIVATE_CLASS } from "../shared/primitives";
import type { SidebarActivityKind } from "../shared/sidebarActivity";
import type { Account } from "../shared/types";
import { normalizeInlineText } from "../shared/text/normalize";
import { decideMessage } from "../triage/decision/decideMessage";
import { dispatchMailAction, type MailActionRequest } from "../triage/execution/execution";
import { parseRawMessage, type ParsedMessage } from "../triage/parsing";
import type { CatalogRule, CustomRule, ListEntry, ProtectionEntry, RuleOverrides } from "../triage/rules/rules";
import type { InterfaceSettings, ModelSettings } from "../triage/settings/settings";
import { importDroppedMessage } from "./messageImport";
import {
  CLASSIFICATION_FAILED,
  HEADERS_MISSING,
  NO_SELECTION_TEXT,
  READ_FAILED,
  accountFor,
  analyzeMessage,
  categoryLabel,
  chipOf,
  filteredByRule,
  lineOf,
  loadingText,
  type Decide,
  type DropzoneResult,
} from "./analysis";
import type { ExplanationServices } from "./DropzoneExplanation";

// The dialog and its pieces load when first opened.
const DropzoneExplanation = lazy(() => import("./DropzoneExplanation").then((m) => ({ default: m.DropzoneExplanation })));

export interface DropzoneScreenProps {
  modelConfig: ModelSettings;
  rules: CatalogRule[];
  customRules: CustomRule[];
  allowlist: ListEntry[];
  blockedSenders: ListEntry[];
  syncedContacts: unknown[];
  unsubscribeProtection: ProtectionEntry[];
  accounts: Account[];
  settings: InterfaceSettings;
  unsubscribedSenders: Set<string>;
  autoUnsubscribeByDefault: boolean;
  markAsReadDefault: boolean;
  markAsReadNoMatterWhat: boolean;
  ruleOverrides: RuleOverrides;
  onSaveRuleOverrides: (next: RuleOverrides) => void;
  onSaveCustomRules: (next: CustomRule[]) => void;
  addToAllowlist: (value: string) => void;
  removeFromAllowlist: (value: string) => void;
  addToBlocklist: (value: string) => void;
  removeFromBlocklist: (value: string) => void;
  addToProtection: (key: string) => void;
  removeFromProtection: (key: string) => void;
  onSaveSettings?: (next: InterfaceSettings) => void;
  onNavigateToModel?: () => void;
  beginSidebarActivity: (kind: SidebarActivityKind) => () => void;
  // Stand-ins for the model-backed steps, for tests.
  decide?: Decide;
  services?: Partial<ExplanationServices>;
}

export type Phase = "idle" | "dragging" | "loading" | "done" | "error";
export type ApplyState = { state: "idle" | "applying" | "applied" } | { state: "error"; error: string };

const APPLY_FAILED = "Failed to apply rule. Check the console for details.";

export function DropzoneScreen(props: DropzoneScreenProps) {
  const [phase, setPhase] = useState<Phase>("idle");
  const [result, setResult] = useState<DropzoneResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const [ruleSaved, setRuleSaved] = useState(false);
  const [apply, setApply] = useState<ApplyState>({ state: "idle" });
  const [dialogOpen, setDialogOpen] = useState(false);
  // Bumped by every new drop, analysis, cancel and clear: an answer that
  // arrives for an older run is dropped, so the newest run's result is shown.
  const run = useRef(0);
  const email = useRef<ParsedMessage | null>(null);
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const latest = useRef(props);
  latest.current = props;

  const analyze = useCallback(async (message: ParsedMessage) => {
    const p = latest.current;
    const mine = ++run.current;
    const end = p.beginSidebarActivity("analyzing_email");
    email.current = message;
    setError(null);
    setRuleSaved(false);
    setDialogOpen(false);
    setApply({ state: "idle" });
    setPhase("loading");
    try {
      const r = await analyzeMessage(message, p, p.decide ?? decideMessage);
      if (run.current !== mine) return;
      setResult(r);
      setPhase("done");
    } catch (e) {
      if (run.current !== mine) return;
      setError(errorText(e) || CLASSIFICATION_FAILED);
      setPhase("error");
    } finally {
      end();
    }
  }, []);

  const onDrop = useCallback(
    async (paths: readonly string[]) => {
      const mine = ++run.current;
      setPhase("loading");
      setDragOver(false);
      setError(null);
      setRuleSaved(false);
      setApply({ state: "idle" });
      const read = await importDroppedMessage(paths);
      if (run.current !== mine) return;
      const fail = (text: string) => {
        setResult(null);
        setError(text);
        setPhase("error");
      };
      if (!read.ok) return fail(read.noSelection ? NO_SELECTION_TEXT : read.error || READ_FAILED);
      const parsed = parseRawMessage(read.text);
      if (!parsed.from.trim() && !parsed.subject.trim()) return fail(HEADERS_MISSING);
      await analyze(parsed);
    },
    [analyze],
  );

  const onDragEvent = useCallback(
    (e: DragDropEvent) => {
      const now = phaseRef.current;
      if (e.type === "enter" || e.type === "over") {
        if (now === "done") setDragOver(true);
        else if (now !== "loading") setPhase("dragging");
      } else if (e.type === "leave") {
        if (now === "dragging") setPhase("idle");
        else if (now === "done") setDragOver(false);
      } else if (e.type === "drop") {
        void onDrop(Array.isArray(e.paths) ? e.paths : []);
      }
    },
    [onDrop],
  );

  useEffect(() => {
    let disposed = false;
    let off: (() => void) | null = null;
    onDragDropEvent(onDragEvent)
      .then((unlisten) => {
        if (disposed) unlisten();
        else off = unlisten;
      })
      .catch((e) => console.error("Failed to listen for drag-and-drop events:", e));
    return () => {
      disposed = true;
      off?.();
    };
  }, [onDragEvent]);

  const cancel = () => {
    run.current += 1;
    setPhase("idle");
  };
  const clear = () => {
    run.current += 1;
    setResult(null);
    setRuleSaved(false);
    setApply({ state: "idle" });
    setDialogOpen(false);
    setDragOver(false);
    setPhase("idle");
  };
  const rerun = () => {
    if (email.current) void analyze(email.current);
  };

  const applyRule = async () => {
    const r = result;
    if (!r?.ruleAction) return;
    const account = accountFor(r.email, props.accounts);
    if (!account) return;
    setApply({ state: "applying" });
    const request: MailActionRequest = {
      accountId: account.id,
      provider: account.provider,
      email: account.email,
      seq: 0,
      messageId: r.email.messageId,
      threadId: r.email.threadId,
      action: r.ruleAction as MailActionRequest["action"],
      folder: r.folder,
      // The core reads a label's name from its own key.
      ...(r.ruleAction === "label" && r.folder ? { labelName: r.folder } : {}),
      markAsRead: r.markAsRead,
      origin: "dropzone",
      applyToThread: props.settings.gmailApplyActionsToThread === true,
    };
    try {
      await dispatchMailAction(request);
      setApply({ state: "applied" });
    } catch (e) {
      setApply({ state: "error", error: errorText(e) || APPLY_FAILED });
    }
  };

  // The window-level events drive the analysis; these only keep the web
  // view from opening the dropped file itself.
  const stopDefault = (e: DragEvent) => e.preventDefault();

  return (
    <section className="dropzone-screen" aria-label="Dropzone" onDragOver={stopDefault} onDrop={stopDefault}>
      {phase !== "done" && (
        <header className="dropzone-screen__header">
          <h1>Dropzone</h1>
          <p className="muted">Drop an email here to see how Tandrel would handle it.</p>
        </header>
      )}
      {(phase === "idle" || phase === "dragging" || phase === "error") && (
        <DropArea dragging={phase === "dragging"} error={phase === "error" ? error : null} />
      )}
      {phase === "loading" && (
        <div className="dropzone-loading card" role="status">
          <span className="spinner" aria-hidden="true" />
          <span>{loadingText(props.modelConfig)}</span>
          <button type="button" className="button" onClick={cancel}>
            Cancel
          </button>
        </div>
      )}
      {phase === "done" && result && (
        <>
          <div className={`dropzone-bar${dragOver ? " dropzone-bar--over" : ""}`}>
            <span>{dragOver ? "Release to analyze" : "Drop another email to analyze it"}</span>
            <button type="button" className="button" onClick={clear}>
              Clear
            </button>
          </div>
          <button type="button" className="link-button dropzone-again" onClick={rerun}>
            Classify this email again
          </button>
          <ResultCards
            result={result}
            settings={props.settings}
            rules={props.rules}
            canApply={!!result.email.messageId && props.accounts.length > 0}
            apply={apply}
            onApply={() => void applyRule()}
            onExplain={() => setDialogOpen(true)}
          />
          {ruleSaved && (
            <button type="button" className="button button--primary" onClick={rerun}>
              Reclassify this email
            </button>
          )}
          {dialogOpen && (
            <Suspense fallback={null}>
              <DropzoneExplanation
                {...props}
                result={result}
                onClose={() => setDialogOpen(false)}
                onRuleSaved={() => setRuleSaved(true)}
              />
            </Suspense>
          )}
        </>
      )}
    </section>
  );
}

function DropArea({ dragging, error }: { dragging: boolean; error: string | null }) {
  return (
    <>
      <div className={`dropzone-area${dragging ? " dropzone-area--dragging" : ""}`}>
        <div className="dropzone-area__icon" aria-hidden="true">
          {dragging ? "📬" : "📧"}
        </div>
        <p className="dropzone-area__title">{dragging ? "Release to analyze" : "Drop a .eml file here"}</p>
        <p className="muted">
          Most mail clients support drag-and-drop. Gmail web is the exception, so download the message as a .eml first.
        </p>
        <div className="dropzone-help">
          <strong>If you're using Gmail web</strong>
          <ol>
            <li>Open the email in Gmail on the web.</li>
            <li>Click the three-dot More menu in the message header.</li>
            <li>Select Download message.</li>
            <li>Drag the downloaded .eml file here.</li>
          </ol>
        </div>
      </div>
      {error !== null && (
        <p className="error-box" role="alert">
          {error}
        </p>
      )}
    </>
  );
}

interface ResultCardsProps {
  result: DropzoneResult;
  settings: InterfaceSettings;
  rules: CatalogRule[];
  canApply: boolean;
  apply: ApplyState;
  onApply: () => void;
  onExplain: () => void;
}

function ResultCards({ result, settings, rules, canApply, apply, onApply, onExplain }: ResultCardsProps) {
  const { email, classification } = result;
  const filtered = filteredByRule(result);
  const line = lineOf(result, settings, rules);
  return (
    <div className="dropzone-result">
      <div className="card dropzone-card">
        <h2>Analyzed</h2>
        <dl className="dropzone-fields">
          <dt>From</dt>
          <dd>{email.from ? <span className={PRIVATE_CLASS}>{normalizeInlineText(email.from)}</span> : "not found; check email client"}</dd>
          <dt>Subject</dt>
          <dd>{email.subject ? <span className={PRIVATE_CLASS}>{normalizeInlineText(email.subject)}</span> : "not found"}</dd>
          {email.to && (
            <>
              <dt>To</dt>
              <dd>
                <span className={PRIVATE_CLASS}>{normalizeInlineText(email.to)}</span>
              </dd>
            </>
          )}
        </dl>
      </div>
      {classification && (
        <div className="card dropzone-card">
          <h2>AI Classification</h2>
          {classification.confidence === 0 ? (
            <p>The model returned no confidence in its classification. No rules were applied.</p>
          ) : (
            <>
              <p>
                <strong>{categoryLabel(classification.category)}</strong> <span className="muted">{classification.confidence}% confidence</span>
              </p>
              {classification.reasoning && <p className="dropzone-reasoning">"{classification.reasoning}"</p>}
            </>
          )}
        </div>
      )}
      <div className="card dropzone-card">
        <h2>What Tandrel would do</h2>
        <div className="chip-row">
          <span className="chip chip--selected dropzone-chip">{chipOf(result, settings)}</span>
          {result.shouldUnsubscribe && <span className="chip">Unsubscribe</span>}
        </div>
        {filtered ? (
          <div className="dropzone-apply">
            {result.ruleLabel && <p>matched by "{result.ruleLabel}"</p>}
            {canApply &&
              (apply.state === "applied" ? (
                <p className="dropzone-applied">Rule applied.</p>
              ) : (
                <div className="dropzone-apply__row">
                  <button type="button" className="button button--primary" disabled={apply.state === "applying"} onClick={onApply}>
                    {apply.state === "applying" ? "Applying..." : "Apply Rule"}
                  </button>
                  {apply.state === "error" && (
                    <span className="dropzone-apply__error" role="alert">
                      {apply.error}
                    </span>
                  )}
                </div>
              ))}
          </div>
        ) : (
          line && <p className="dropzone-line">{line}</p>
        )}
        <button type="button" className="button" onClick={onExplain}>
          Explain
        </button>
      </div>
    </div>
  );
}
