// The decision's evaluation path, step by step, and the action it ended in.
import { markPrivate, markPrivateDetails } from "../shared/primitives";
import { normalizeInlineText } from "../shared/text/normalize";
import type { TraceStep } from "../triage/signals/lists";
import type { EvaluationTrace } from "./actions";

const FINAL_ACTION_NAMES: Record<string, string> = {
  allowed: "Allowed",
  unsubscribing: "Unsubscribing",
  unsubscribed: "Unsubscribed",
  archived: "Archived",
  trashed: "Trashed",
  moved: "Moved",
  quarantined: "Quarantined",
  labeled: "Labeled",
  error: "Error",
  left: "Left in place",
  archive: "Archive",
  trash: "Trash",
  move_to_folder: "Move",
  label: "Label",
};

export const finalActionName = (action: string) => FINAL_ACTION_NAMES[action] ?? action.replace(/_/g, " ");

const ICONS: Record<string, string> = { pass: "✓", fail: "✗", skip: "–" };

// A screening check "passes" in the trace when it caught the message; the
// reader is told whether the message passed the check, so a clean sender is
// not marked with a red cross.
const SCREENING_CHECKS = new Set([
  "Spamhaus DBL check",
  "Blocked sender check",
  "Dangerous attachment signal",
  "Phishing pre-filter",
  "Mass document-share lure",
]);

export function shownResult(step: Pick<TraceStep, "label" | "result">): string {
  if (!SCREENING_CHECKS.has(step.label)) return step.result;
  return step.result === "pass" ? "fail" : step.result === "fail" ? "pass" : step.result;
}

function StepLine({ step }: { step: Pick<TraceStep, "label" | "result" | "detail"> }) {
  const result = shownResult(step);
  return (
    <div className="trace-step__line">
      <span className="trace-step__icon" aria-label={result}>
        {ICONS[result] ?? ICONS.skip}
      </span>
      <span className="trace-step__label">{step.label}</span>
      {step.detail && <span className="trace-step__detail">{markPrivateDetails(normalizeInlineText(step.detail))}</span>}
    </div>
  );
}

export function TraceView({ trace }: { trace: EvaluationTrace }) {
  const steps = Array.isArray(trace.steps) ? trace.steps : [];
  return (
    <div className="trace-view">
      <dl className="trace-view__head">
        <dt>From</dt>
        <dd className="trace-view__mono">{markPrivate(normalizeInlineText(trace.from ?? ""))}</dd>
        <dt>Subject</dt>
        <dd className="private">{normalizeInlineText(trace.subject ?? "")}</dd>
      </dl>
      <hr />
      <h4>Evaluation path</h4>
      <ol className="trace-view__steps">
        {steps.map((step, i) => (
          <li key={i} className={`trace-step trace-step--${shownResult(step)}`}>
            <StepLine step={step} />
            {step.subSteps && step.subSteps.length > 0 && (
              <ul className="trace-step__subs">
                {step.subSteps.map((sub, j) => (
                  <li key={j} className={`trace-step trace-step--${shownResult(sub)}`}>
                    <StepLine step={sub} />
                  </li>
                ))}
              </ul>
            )}
          </li>
        ))}
      </ol>
      <hr />
      <p className="trace-view__final">
        <span className="trace-view__final-label">Final action</span> <strong>{finalActionName(String(trace.finalAction ?? ""))}</strong>
        {trace.folder && (
          <>
            {" to "}
            <span className="private">{trace.folder}</span>
          </>
        )}
      </p>
    </div>
  );
}
