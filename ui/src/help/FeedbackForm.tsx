// The feedback form: one submission handed to the core, which checks it
// again and sends it on. A failed attempt keeps every field, so sending
// again retries the same submission under the same key. A build that names
// no feedback service says so before anything is written.
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { callCore } from "../shared/core";
import { ModalFrame } from "../shared/primitives";
import type { Account } from "../shared/types";
import type { ModelSettings } from "../triage/settings/settings";
import {
  EMAIL_MAX,
  MESSAGE_MAX,
  buildSubmission,
  checkFeedbackFields,
  diagnosticsHint,
  feedbackDiagnostics,
  feedbackErrorText,
  feedbackTypes,
  idempotencyRecordFor,
  type FeedbackCategory,
  type FieldErrors,
  type IdempotencyRecord,
} from "./feedback";

export interface FeedbackFormProps {
  accounts: readonly Pick<Account, "provider">[];
  modelConfig: Pick<ModelSettings, "provider">;
  onClose: () => void;
}

export const FEEDBACK_UNAVAILABLE_TEXT =
  "This copy of Tandrel was built without a feedback service, so feedback can't be sent from it.";

export function FeedbackForm({ accounts, modelConfig, onClose }: FeedbackFormProps) {
  const [category, setCategory] = useState<FeedbackCategory>("general");
  const [message, setMessage] = useState("");
  const [allowContact, setAllowContact] = useState(false);
  const [contactEmail, setContactEmail] = useState("");
  const [diagnosticsConsent, setDiagnosticsConsent] = useState(false);
  const [errors, setErrors] = useState<FieldErrors & { submit?: string }>({});
  const [sending, setSending] = useState(false);
  const [sentWithContact, setSentWithContact] = useState<boolean | null>(null);
  const lastRecord = useRef<IdempotencyRecord | null>(null);
  // Unknown until the core answers; an older core without the question is
  // left to answer the submission itself.
  const [unavailable, setUnavailable] = useState(false);
  useEffect(() => {
    let live = true;
    callCore<unknown>("feedback_configured")
      .then((v) => live && v === false && setUnavailable(true))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  const ids = { type: useId(), message: useId(), messageHint: useId(), email: useId(), techHint: useId(), contactHint: useId() };

  const diagnostics = useMemo(
    () => feedbackDiagnostics(accounts, modelConfig.provider, navigator.userAgent),
    [accounts, modelConfig.provider],
  );

  const submit = () => {
    if (sending || unavailable) return;
    const fields = { category, message, allowContact, contactEmail, diagnosticsConsent };
    const fieldErrors = checkFeedbackFields(fields);
    if (fieldErrors.message || fieldErrors.email) {
      setErrors(fieldErrors);
      return;
    }
    const submission = buildSubmission(fields, diagnostics);
    const record = idempotencyRecordFor(submission, lastRecord.current);
    lastRecord.current = record;
    setSending(true);
    setErrors({});
    callCore<{ id: string }>("submit_feedback", { submission, idempotencyKey: record.key })
      .then(() => setSentWithContact(submission.allowContact))
      .catch((e) => {
        if ((e as { code?: unknown } | null)?.code === "configuration_error") setUnavailable(true);
        setErrors({ submit: feedbackErrorText(e) });
      })
      .finally(() => setSending(false));
  };

  if (sentWithContact !== null) {
    return (
      <ModalFrame
        title="Feedback sent"
        onClose={onClose}
        maxWidthClassName="max-w-36rem"
        footer={
          <div className="feedback-form__actions">
            <button type="button" className="button button--primary" onClick={onClose}>
              Done
            </button>
          </div>
        }
      >
        <p>Thank you for helping improve Tandrel.</p>
        <p>
          Your feedback was submitted successfully
          {sentWithContact ? ", and we may contact you about this submission only." : "."}
        </p>
      </ModalFrame>
    );
  }

  const onEnter = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      submit();
    }
  };

  return (
    <ModalFrame
      title="Send Feedback"
      onClose={onClose}
      maxWidthClassName="max-w-36rem"
      footer={
        <div className="feedback-form__actions">
          <button type="button" className="button button--secondary" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="button button--primary" disabled={sending || unavailable} onClick={submit}>
            {sending ? "Sending…" : "Send Feedback"}
          </button>
        </div>
      }
    >
      <div className="feedback-form">
        {unavailable && (
          <p className="notice notice--warning" role="status">
            {FEEDBACK_UNAVAILABLE_TEXT}
          </p>
        )}
        <p className="muted">
          Tandrel is committed to your privacy, so we don't collect your email address or send unsolicited email. Your feedback helps us
          continue to improve Tandrel.
        </p>
        <div className="field">
          <label className="field-title" htmlFor={ids.type}>
            Feedback type
          </label>
          <select id={ids.type} value={category} onChange={(e) => setCategory(e.target.value as FeedbackCategory)}>
            {feedbackTypes.map((t) => (
              <option key={t.value} value={t.value}>
                {t.label}
              </option>
            ))}
          </select>
        </div>
        <div className="field">
          <label className="field-title" htmlFor={ids.message}>
            Feedback
          </label>
          <textarea
            id={ids.message}
            className="text-area"
            rows={6}
            maxLength={MESSAGE_MAX}
            autoFocus
            value={message}
            aria-describedby={ids.messageHint}
            aria-invalid={errors.message ? true : undefined}
            onChange={(e) => setMessage(e.target.value)}
          />
          <div className="feedback-form__hint-row">
            <span id={ids.messageHint} className="muted">
              Do not include email content, credentials, or API keys.
            </span>
            <span className="muted feedback-form__counter">
              {message.length}/{MESSAGE_MAX}
            </span>
          </div>
          {errors.message && <p className="field-error">{errors.message}</p>}
        </div>
        <div className="feedback-form__box">
          <label className="feedback-form__check">
            <input
              type="checkbox"
              checked={allowContact}
              aria-describedby={ids.contactHint}
              onChange={(e) => {
                setAllowContact(e.target.checked);
                if (!e.target.checked) setErrors(({ email: _dropped, ...rest }) => rest);
              }}
            />
            You may contact me about this feedback
          </label>
          <p id={ids.contactHint} className="muted feedback-form__hint">
            Permission applies only to this submission. It does not sign you up for marketing.
          </p>
          {allowContact && (
            <div className="field">
              <label className="field-title" htmlFor={ids.email}>
                Email address
              </label>
              <input
                id={ids.email}
                type="email"
                autoComplete="email"
                maxLength={EMAIL_MAX}
                value={contactEmail}
                aria-invalid={errors.email ? true : undefined}
                onChange={(e) => setContactEmail(e.target.value)}
                onKeyDown={onEnter}
              />
              {errors.email && <p className="field-error">{errors.email}</p>}
            </div>
          )}
        </div>
        <div>
          <label className="feedback-form__check">
            <input
              type="checkbox"
              checked={diagnosticsConsent}
              aria-describedby={ids.techHint}
              onChange={(e) => setDiagnosticsConsent(e.target.checked)}
            />
            Include technical information
          </label>
          <p id={ids.techHint} className="muted feedback-form__hint">
            {diagnosticsHint(diagnostics)}
          </p>
        </div>
        {errors.submit && (
          <div className="feedback-form__error" role="alert">
            {errors.submit}
          </div>
        )}
      </div>
    </ModalFrame>
  );
}
