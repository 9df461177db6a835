// The feedback form's rules apart from its screen: the technical-information
// record, the field checks, the submission record, the idempotency key and
// the text of a failed submission.
import { APP_VERSION } from "../shared/appVersion";

export type FeedbackCategory = "general" | "feature" | "bug" | "other";

export const feedbackTypes: readonly { value: FeedbackCategory; label: string }[] = [
  { value: "general", label: "General" },
  { value: "feature", label: "Feature Request" },
  { value: "bug", label: "Problem" },
  { value: "other", label: "Other" },
];

export const MESSAGE_MIN = 10;
export const MESSAGE_MAX = 5000;
export const EMAIL_MAX = 254;

export interface FeedbackDiagnostics {
  schemaVersion: 1;
  appVersion: string;
  platform: "windows" | "linux" | "macos";
  emailProviders: string[];
  aiProviders: string[];
}

export interface FeedbackSubmission {
  category: FeedbackCategory;
  message: string;
  allowContact: boolean;
  contactEmail?: string;
  diagnosticsConsent: boolean;
  diagnostics?: FeedbackDiagnostics;
}

export function feedbackPlatform(userAgent: string): FeedbackDiagnostics["platform"] {
  const ua = userAgent.toLowerCase();
  if (ua.includes("windows")) return "windows";
  if (ua.includes("linux")) return "linux";
  return "macos";
}

export function feedbackDiagnostics(
  accounts: readonly { provider: string }[],
  modelProvider: string,
  userAgent: string,
): FeedbackDiagnostics {
  return {
    schemaVersion: 1,
    appVersion: APP_VERSION,
    platform: feedbackPlatform(userAgent),
    emailProviders: [...new Set(accounts.map((a) => a.provider))].sort(),
    aiProviders: [modelProvider],
  };
}

const joined = (list: readonly string[]) => (list.length > 0 ? list.join(", ") : "none");

export function diagnosticsHint(d: FeedbackDiagnostics): string {
  return (
    `Optional. Includes Tandrel version (${d.appVersion}), platform (${d.platform}), ` +
    `email provider types (${joined(d.emailProviders)}), and AI provider type (${joined(d.aiProviders)}). ` +
    "It never includes email content, addresses, credentials, keys, or logs."
  );
}

export interface FeedbackFields {
  category: FeedbackCategory;
  message: string;
  allowContact: boolean;
  contactEmail: string;
  diagnosticsConsent: boolean;
}

export interface FieldErrors {
  message?: string;
  email?: string;
}

const ADDRESS = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// The length is counted in UTF-16 code units here; the core counts
// characters and has the last word.
export function checkFeedbackFields(fields: FeedbackFields): FieldErrors {
  const errors: FieldErrors = {};
  const message = fields.message.trim();
  if (message.length < MESSAGE_MIN) errors.message = "Please enter at least 10 characters.";
  else if (message.length > MESSAGE_MAX) errors.message = "Feedback must be 5,000 characters or fewer.";
  if (fields.allowContact && !ADDRESS.test(fields.contactEmail.trim())) {
    errors.email = "Enter a valid email address for follow-up.";
  }
  return errors;
}

export function buildSubmission(fields: FeedbackFields, diagnostics: FeedbackDiagnostics): FeedbackSubmission {
  return {
    category: fields.category,
    message: fields.message.trim(),
    allowContact: fields.allowContact,
    ...(fields.allowContact ? { contactEmail: fields.contactEmail.trim() } : {}),
    diagnosticsConsent: fields.diagnosticsConsent,
    ...(fields.diagnosticsConsent ? { diagnostics } : {}),
  };
}

export interface IdempotencyRecord {
  payload: string;
  key: string;
}

// An unchanged submission keeps its key, so the service can tell a retry
// from a new report; any change gets a fresh one.
export function idempotencyRecordFor(
  submission: FeedbackSubmission,
  last: IdempotencyRecord | null,
  newKey: () => string = () => crypto.randomUUID().toLowerCase(),
): IdempotencyRecord {
  const payload = JSON.stringify(submission);
  if (last && last.payload === payload) return last;
  return { payload, key: newKey() };
}

export const FEEDBACK_FALLBACK_ERROR = "We couldn't send your feedback. Check your connection and try again.";

const isText = (v: unknown): v is string => typeof v === "string";

export function feedbackErrorText(e: unknown): string {
  if (isText(e) && e.trim() !== "") return e;
  if (e && typeof e === "object") {
    const inner = (e as { error?: unknown }).error;
    if (inner && typeof inner === "object" && isText((inner as { message?: unknown }).message)) {
      return (inner as { message: string }).message;
    }
    const own = (e as { message?: unknown }).message;
    if (isText(own)) return own;
  }
  return FEEDBACK_FALLBACK_ERROR;
}
