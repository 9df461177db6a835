// The classifier: a category, a confidence and a reason for one message from
// the user's model, under one 45-second limit shared by its passes (signal
// extraction for small local models, custom rules, category, spam review).
// Model failures come back as a status, never as an error.
import { matchCustomRules } from "../customRules/matchCustomRules";
import { buildClassifierEmail } from "../guard/promptGuard";
import { CLASSIFICATION_TIMEOUT_MS, debugLine, isThinkingModel, runModelPass, type PassStatus } from "../modelClient/modelClient";
import { DEFAULT_RULE_THRESHOLD } from "../rules/catalog";
import type { CustomRule } from "../rules/types";
import type { ModelSettings } from "../settings/settings";
import { listIdFromRecipientDomain, spamOverrideCategory } from "../signals";
import type { Classification } from "./classification";
import { buildCategoryPrompt, buildSignalExtractionPrompt, classifierCategories, signalFields, type ExtractedSignals } from "./prompts";

export interface ClassifyOptions {
  sender?: string;
  to?: string;
  cc?: string;
  accountEmail?: string;
  body?: string;
  contentHeaders?: string;
  listId?: string;
  inReplyTo?: string;
  customRules?: readonly CustomRule[];
  unsubscribeLinks?: string[];
  replyContextHint?: string | null;
  consumeBudget?: () => boolean;
}

export const LIST_ID_CONFIDENCE = 90;
const SIGNAL_TOKENS = 256;
const CATEGORY_TOKENS = 96;

const vocabulary: ReadonlySet<string> = new Set([...classifierCategories, "unknown"]);
const q = (v: unknown) => JSON.stringify(v ?? "");

export function textFingerprint(text: string): string {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(16).padStart(8, "0");
}

export function normalizeCategory(value: unknown, subject: string): string {
  if (typeof value !== "string") return "unknown";
  const v = value.trim().toLowerCase();
  if (!v) return "unknown";
  if (vocabulary.has(v)) return v;
  debugLine(`[tandrel:classifier] category_off_vocabulary raw=${q(value)} subject=${q(subject)} -> unknown`);
  return "unknown";
}

export function clampConfidence(value: unknown): number {
  const n = Number(value ?? 0);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, Math.round(n)));
}

const actionVerbs: Record<string, string[]> = {
  trash: ["trash", "delete", "remove", "discard"],
  archive: ["archive", "file"],
  quarantine: ["quarantine"],
  move_to_folder: ["move", "file", "send"],
  label: ["label", "tag"],
};

export function stripActionVerb(description: string, action: string): string {
  const verbs = actionVerbs[action] ?? [action];
  const text = description.replace(/^\s+/, "");
  for (const verb of verbs) {
    if (text.length > verb.length && text.slice(0, verb.length).toLowerCase() === verb.toLowerCase() && /\s/.test(text[verb.length]))
      return text.slice(verb.length).replace(/^\s+/, "");
  }
  return description;
}

export function sanitizeSignals(answer: unknown): ExtractedSignals {
  const a = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  const out = {} as ExtractedSignals;
  for (const field of signalFields) {
    const v = a[field];
    let t = typeof v === "string" ? v.trim() : "";
    if (!t || t.toLowerCase() === "null" || /^https?:\/\//i.test(t)) {
      out[field] = null;
      continue;
    }
    const link = t.search(/https?:\/\//i);
    if (link >= 0) t = t.slice(0, link).replace(/[:\s]+$/, "");
    out[field] = t && t.length <= 200 ? t : null;
  }
  return out;
}

const failureReasons: Record<PassStatus, string> = {
  timed_out: "The model request timed out, so the email was left unclassified.",
  parse_failed: "The model replied but its response could not be parsed as JSON, so the email was left unclassified.",
  budget_exceeded: "The account's hourly classification budget is exhausted, so the email was left unclassified.",
  failed: "The model request failed, so the email was left unclassified.",
};

export async function classifyEmail(from: string, subject: string, settings: ModelSettings, options: ClassifyOptions = {}): Promise<Classification> {
  const rules = (options.customRules ?? []).filter((r) => r.enabled);
  const email = buildClassifierEmail({
    from: from ?? "",
    subject: subject ?? "",
    sender: options.sender,
    to: options.to ?? "",
    cc: options.cc,
    accountEmail: options.accountEmail ?? "",
    body: options.body ?? "",
    contentHeaders: options.contentHeaders,
    listId: options.listId,
    inReplyTo: options.inReplyTo,
    unsubscribeLinks: options.unsubscribeLinks,
    replyContextHint: options.replyContextHint,
  });
  const s = q(email.subject);
  const shortBody = email.bodyWasTruncated || settings.provider === "ollama";
  if (email.spamFlags?.length)
    debugLine(`[tandrel:classifier] spam_signals count=${email.spamFlags.length} flags=${JSON.stringify(email.spamFlags)} subject=${s}`);
  if (email.coldFlags?.length)
    debugLine(`[tandrel:classifier] cold_signals count=${email.coldFlags.length} flags=${JSON.stringify(email.coldFlags)} subject=${s}`);
  const rawBody = options.body ?? "";
  // Only the lines of a failed pass name the fingerprint: a pass that
  // succeeds never hashes the whole raw body (attachments included).
  let fingerprint: string | undefined;
  const context = {
    subject: email.subject,
    to: email.to,
    accountEmail: email.accountEmail,
    bodyChars: rawBody.length,
    get fingerprint() {
      fingerprint ??= textFingerprint(
        [from, subject, options.to, options.accountEmail].map((v) => (v ?? "").toLowerCase().trim()).concat(rawBody).join("\u241f"),
      );
      return fingerprint;
    },
  };
  const stripped = rules.map((r) => ({ ...r, description: stripActionVerb(r.description, String(r.action)) }));
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), CLASSIFICATION_TIMEOUT_MS);
  const signal = controller.signal;
  const consume = options.consumeBudget;
  try {
    let signals: ExtractedSignals | null = null;
    if (settings.provider === "ollama" && !isThinkingModel(settings.ollamaModel)) {
      const outcome = await runModelPass(buildSignalExtractionPrompt(email), settings, signal, "signal_extraction", context, SIGNAL_TOKENS, consume);
      const found = "parsed" in outcome ? sanitizeSignals(outcome.parsed) : null;
      if (found && signalFields.some((f) => found[f] !== null)) {
        signals = found;
        debugLine(`[tandrel:classifier] signal_extraction done signals=${JSON.stringify(found)} subject=${s}`);
      } else debugLine(`[tandrel:classifier] signal_extraction returned no signals, using raw body subject=${s}`);
    }

    let pick: Pick<Classification, "matchedCustomRuleId" | "customRuleConfidence" | "customRuleReasoning"> = {};
    if (stripped.length > 0) {
      const match = await matchCustomRules(email, stripped, settings, signal, shortBody, context, consume);
      const picked = match.ruleId ? stripped.find((r) => r.id === match.ruleId) : undefined;
      const threshold = typeof picked?.threshold === "number" ? picked.threshold : DEFAULT_RULE_THRESHOLD;
      debugLine(
        `[tandrel:classifier] custom_rules_pass resolved_id=${JSON.stringify(match.ruleId)} resolved_conf=${JSON.stringify(match.ruleId ? match.confidence : null)} threshold=${threshold} subject=${s}`,
      );
      if (match.ruleId) {
        const confidence = clampConfidence(match.confidence);
        pick = { matchedCustomRuleId: match.ruleId, customRuleConfidence: confidence, customRuleReasoning: match.reasoning ?? null };
        if (confidence >= threshold) {
          debugLine(
            `[tandrel:classifier] skipping built_in pass: custom rule ${JSON.stringify(match.ruleId)} confidence ${confidence} >= threshold ${threshold} subject=${s}`,
          );
          return { category: "unclassified", confidence: 0, ...pick, status: "ok" };
        }
      }
    }

    if (email.listId) {
      if (listIdFromRecipientDomain(email)) {
        debugLine(`[tandrel:classifier] list_id_shortcut skipped: List-Id derived from recipient domain listId=${q(email.listId)} subject=${s}`);
      } else {
        debugLine(`[tandrel:classifier] list_id_shortcut category=newsletter listId=${q(email.listId)} subject=${s}`);
        return { category: "newsletter", confidence: LIST_ID_CONFIDENCE, reasoning: `List-Id header present: ${email.listId}`, ...pick, status: "ok" };
      }
    }

    const outcome = await runModelPass(buildCategoryPrompt(email, shortBody, signals), settings, signal, "built_in", context, CATEGORY_TOKENS, consume);
    if (!("parsed" in outcome))
      return { category: "unclassified", confidence: 0, reasoning: failureReasons[outcome.status], ...pick, status: outcome.status };
    const answer = (outcome.parsed && typeof outcome.parsed === "object" ? outcome.parsed : {}) as Record<string, unknown>;
    let category = normalizeCategory(answer.category, email.subject);
    let confidence = clampConfidence(answer.confidence);
    let reasoning = typeof answer.reasoning === "string" && answer.reasoning.trim() ? answer.reasoning : undefined;

    if (category === "spam") {
      const override = spamOverrideCategory(email);
      if (override) {
        category = override;
        reasoning = `Overrode a spam verdict: this matches ${override} from a plausibly legitimate sender, and ${override} outranks spam.`;
        debugLine(`[tandrel:classifier] spam_override category=${override} subject=${s}`);
      } else {
        const review = await runModelPass(buildCategoryPrompt(email, shortBody, signals, true), settings, signal, "spam_recheck", context, CATEGORY_TOKENS, consume);
        if ("parsed" in review) {
          const r = (review.parsed && typeof review.parsed === "object" ? review.parsed : {}) as Record<string, unknown>;
          const second = r.category === undefined || r.category === null ? "spam" : normalizeCategory(r.category, email.subject);
          if (second !== "spam" && second !== "unknown") {
            category = second;
            if (r.confidence !== undefined && r.confidence !== null) confidence = clampConfidence(r.confidence);
            if (typeof r.reasoning === "string" && r.reasoning.trim()) reasoning = r.reasoning;
            debugLine(`[tandrel:classifier] spam_recheck category=${second} subject=${s}`);
          }
        }
      }
    }
    const result: Classification = { category, confidence, ...pick, status: "ok" };
    if (reasoning !== undefined) result.reasoning = reasoning;
    return result;
  } finally {
    clearTimeout(timer);
  }
}
