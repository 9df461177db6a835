// The interface's one road to a language model: the request of each
// provider (straight from the web view), the page-wide gate, a 30-second
// limit per request, three attempts with back-off, the JSON answer and the
// provider problem the banner shows.
import type { ModelSettings } from "../settings/settings";
import { modelEndpoints } from "./endpoints";
import { enterGate, leaveGate } from "./gate";
import { extractJsonObject } from "./jsonExtract";
import { clearProviderErrorAfterSuccess, detectProviderErrorKind, noteFailedAttempt, setProviderError } from "./providerErrors";
import { recordModelUsage } from "./usage";

export const REQUEST_TIMEOUT_MS = 30_000;
export const CLASSIFICATION_TIMEOUT_MS = 45_000;
export const ATTEMPTS_PER_PASS = 3;
export const BACKOFF_BASE_MS = 1_000;
export const RETRY_AFTER_CAP_MS = 30_000;
export const NEVER_RETRIED = new Set([400, 401, 402, 403, 404, 405, 409, 410, 413, 415, 422, 451]);
export const GPT5_MAX_COMPLETION_TOKENS = 4000;
export const GPT5_REASONING_EFFORT = "low";
export const CLOUD_MAX_TOKENS = 300;
export const OLLAMA_DEFAULT_NUM_PREDICT = 96;

export interface CompletionResult {
  text: string;
  inputTokens: number;
  outputTokens: number;
}

export class ClassifierHttpError extends Error {
  readonly status: number;
  readonly retryAfterMs?: number;
  constructor(message: string, status: number, retryAfterMs?: number) {
    super(message);
    // A refused key or access is the same on every attempt.
    this.name = status === 401 || status === 403 ? "TerminalModelError" : "ClassifierHttpError";
    this.status = status;
    this.retryAfterMs = retryAfterMs;
  }
}

export class TerminalModelError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "TerminalModelError";
  }
}

export type PassStatus = "failed" | "timed_out" | "parse_failed" | "budget_exceeded";
export type ModelPassOutcome = { parsed: unknown; rawText: string } | { status: PassStatus };

export interface PassContext {
  subject?: string;
  to?: string;
  accountEmail?: string;
  bodyChars?: number;
  fingerprint?: string;
  promptChars?: number;
}

// --- Diagnostics ------------------------------------------------------------------

// A diagnostic line for the core's debug log; nothing outside the shell.
// The lines of one turn of the page go in one call: a scan writes several
// lines per model pass, and a call each kept the channel busy for seconds.
let pendingLines: string[] = [];
export function debugLine(message: string): void {
  const ipc = typeof window !== "undefined" ? window.__TANDREL_IPC__ : undefined;
  if (!ipc) return;
  pendingLines.push(message);
  if (pendingLines.length > 1) return;
  setTimeout(() => {
    const lines = pendingLines;
    pendingLines = [];
    ipc.invoke("log_debug", { message: lines.join("\n") }).catch(() => {});
  }, 0);
}

export const modelNameOf = (s: ModelSettings) => (s.provider === "ollama" ? s.ollamaModel.trim() : s.model);
const shownModel = (s: ModelSettings) => modelNameOf(s) || "(unknown)";

const THINKING_MARKERS = ["qwen3", "qwq", "deepseek-r1"];
export const isThinkingModel = (name: string) => THINKING_MARKERS.some((m) => name.toLowerCase().includes(m));

// Seconds from a 429's Retry-After, in milliseconds, at most 30 s; a date or
// any other text gives none.
export function retryAfterMs(value: string | null): number | undefined {
  if (value === null || value.trim() === "") return undefined;
  const seconds = Number(value.trim());
  if (!Number.isFinite(seconds) || seconds < 0) return undefined;
  return Math.min(RETRY_AFTER_CAP_MS, Math.round(seconds * 1000));
}

async function httpError(label: string, res: Response, withBody: boolean): Promise<ClassifierHttpError> {
  const body = withBody ? await res.text().catch(() => "") : "";
  const wait = res.status === 429 ? retryAfterMs(res.headers.get("retry-after")) : undefined;
  return new ClassifierHttpError(withBody ? `${label} ${res.status}: ${body}` : `${label} ${res.status}`, res.status, wait);
}

async function jsonBody(label: string, res: Response): Promise<Record<string, any>> {
  const text = await res.text();
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(`${label} returned a response that is not JSON`);
  }
}

const userMessages = (prompt: string) => [{ role: "user", content: prompt }];
const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// --- Request bodies ---------------------------------------------------------------

// Fixed text that begins many prompts, kept as its JSON form in a Blob made
// once: a category prompt is some 30,000 characters of which only the
// e-mail block changes, and each request sent from one new string cost the
// page's thread about a millisecond more (the web view copies a string body
// several times; a Blob's bytes it holds once and hands on by reference).
const promptHeads: { text: string; json: Blob }[] = [];
const MAX_PROMPT_HEADS = 8;

export function rememberPromptHead(text: string): void {
  if (text === "" || promptHeads.length >= MAX_PROMPT_HEADS || promptHeads.some((h) => h.text === text)) return;
  // A surrogate pair cut at the seam would be escaped as two lone halves.
  const last = text.charCodeAt(text.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) return;
  if (!fetchTakesBlobs()) return;
  promptHeads.push({ text, json: new Blob([JSON.stringify(text).slice(0, -1)]) });
}

// Only where fetch takes a Blob as one: a test's DOM can bring a Blob of its
// own without a stream, whose bytes fetch cannot read.
let blobBodies: boolean | undefined;
function fetchTakesBlobs(): boolean {
  if (blobBodies === undefined) {
    try {
      const probe = new Blob(["{}"], { type: "application/json" });
      blobBodies =
        typeof probe.stream === "function" &&
        new Request("http://127.0.0.1/", { method: "POST", body: probe }).headers.get("content-type") === "application/json";
    } catch {
      blobBodies = false;
    }
  }
  return blobBodies;
}

const PROMPT_SLOT = `\u0000prompt-${Math.random().toString(36).slice(2)}`;
const PROMPT_SLOT_JSON = JSON.stringify(PROMPT_SLOT);

// The bytes of JSON.stringify(shape(prompt)), exactly; a Blob when the
// prompt begins with a remembered head.
export function requestBody(shape: (prompt: string) => object, prompt: string): string | Blob {
  const head = promptHeads.find((h) => prompt.startsWith(h.text));
  if (!head) return JSON.stringify(shape(prompt));
  const text = JSON.stringify(shape(PROMPT_SLOT));
  const at = text.indexOf(PROMPT_SLOT_JSON);
  if (at < 0 || text.indexOf(PROMPT_SLOT_JSON, at + 1) >= 0) return JSON.stringify(shape(prompt));
  const rest = JSON.stringify(prompt.slice(head.text.length)).slice(1);
  return new Blob([text.slice(0, at), head.json, rest + text.slice(at + PROMPT_SLOT_JSON.length)]);
}

// --- Providers --------------------------------------------------------------------

async function anthropicRequest(prompt: string, s: ModelSettings, signal: AbortSignal): Promise<CompletionResult> {
  const res = await fetch(`${modelEndpoints().anthropic}/v1/messages`, {
    method: "POST",
    signal,
    headers: {
      "x-api-key": s.apiKey,
      "anthropic-version": "2023-06-01",
      "content-type": "application/json",
      // The API refuses requests from a browser origin without it.
      "anthropic-dangerous-direct-browser-access": "true",
    },
    body: requestBody((p) => ({ model: s.model, max_tokens: CLOUD_MAX_TOKENS, temperature: 0, messages: userMessages(p) }), prompt),
  });
  if (!res.ok) throw await httpError("Anthropic", res, true);
  const data = await jsonBody("Anthropic", res);
  const text = data?.content?.[0]?.text;
  if (typeof text !== "string") throw new Error("Anthropic returned no text");
  return { text, inputTokens: count(data?.usage?.input_tokens), outputTokens: count(data?.usage?.output_tokens) };
}

// OpenAI models that refused reasoning_effort, for the life of the page.
const noReasoningEffort = new Set<string>();

export function forgetReasoningEffortRefusals(): void {
  noReasoningEffort.clear();
}

async function openaiRequest(prompt: string, s: ModelSettings, signal: AbortSignal): Promise<CompletionResult> {
  const model = s.model;
  const gpt5 = model.startsWith("gpt-5");
  const build = (withEffort: boolean) =>
    requestBody(
      (p) =>
        gpt5
          ? {
              model,
              messages: userMessages(p),
              max_completion_tokens: GPT5_MAX_COMPLETION_TOKENS,
              ...(withEffort ? { reasoning_effort: GPT5_REASONING_EFFORT } : {}),
            }
          : { model, messages: userMessages(p), max_tokens: CLOUD_MAX_TOKENS, temperature: 0 },
      prompt,
    );
  const send = (body: string | Blob) =>
    fetch(`${modelEndpoints().openai}/v1/chat/completions`, {
      method: "POST",
      signal,
      headers: { Authorization: `Bearer ${s.apiKey}`, "Content-Type": "application/json" },
      body,
    });
  let res = await send(build(!noReasoningEffort.has(model)));
  if (!res.ok) {
    const body = await res.text().catch(() => "");
    if (!noReasoningEffort.has(model) && res.status === 400 && body.includes("reasoning_effort")) {
      debugLine(`[tandrel:classifier] openai_reasoning_effort_unsupported model=${model} retrying_without=reasoning_effort`);
      noReasoningEffort.add(model);
      res = await send(build(false));
      if (!res.ok) throw await httpError("OpenAI", res, true);
    } else {
      const wait = res.status === 429 ? retryAfterMs(res.headers.get("retry-after")) : undefined;
      throw new ClassifierHttpError(`OpenAI ${res.status}: ${body}`, res.status, wait);
    }
  }
  const data = await jsonBody("OpenAI", res);
  const choice = data?.choices?.[0];
  const content = choice?.message?.content;
  const text = typeof content === "string" ? content : "";
  if (text === "" && choice?.finish_reason === "length") {
    const reasoning = count(data?.usage?.completion_tokens_details?.reasoning_tokens);
    throw new TerminalModelError(
      `OpenAI returned no content for ${model}: the completion token budget was exhausted before any output` +
        (reasoning ? ` (${reasoning} reasoning tokens)` : "") +
        ". Raise GPT5_MAX_COMPLETION_TOKENS.",
    );
  }
  return { text, inputTokens: count(data?.usage?.prompt_tokens), outputTokens: count(data?.usage?.completion_tokens) };
}

async function ollamaRequest(prompt: string, s: ModelSettings, signal: AbortSignal, numPredict: number): Promise<CompletionResult> {
  const model = s.ollamaModel;
  const body = requestBody(
    (p) => ({
      model,
      prompt: p,
      stream: false,
      keep_alive: "10m",
      ...(isThinkingModel(model) ? { think: false } : {}),
      options: { temperature: 0, top_p: 0.1, repeat_penalty: 1.1, num_predict: numPredict },
    }),
    prompt,
  );
  const res = await fetch(`${modelEndpoints().ollama}/api/generate`, {
    method: "POST",
    signal,
    headers: { "Content-Type": "application/json" },
    body,
  });
  if (!res.ok) throw await httpError("Ollama", res, false);
  const data = await jsonBody("Ollama", res);
  if (typeof data?.response !== "string") throw new Error("Ollama returned no response");
  return { text: data.response, inputTokens: 0, outputTokens: 0 };
}

// --- One request ------------------------------------------------------------------

export async function requestCompletion(
  prompt: string,
  settings: ModelSettings,
  signal?: AbortSignal,
  ollamaNumPredict?: number,
  label = "call",
): Promise<CompletionResult> {
  const provider = settings.provider;
  debugLine(`[tandrel:classifier:prompt] label=${label} provider=${provider} model=${shownModel(settings)} chars=${prompt.length}\n${prompt}`);
  await enterGate();
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  const onAbort = () => controller.abort();
  if (signal?.aborted) controller.abort();
  else signal?.addEventListener("abort", onAbort);
  try {
    const result =
      provider === "anthropic"
        ? await anthropicRequest(prompt, settings, controller.signal)
        : provider === "openai"
          ? await openaiRequest(prompt, settings, controller.signal)
          : await ollamaRequest(prompt, settings, controller.signal, ollamaNumPredict ?? OLLAMA_DEFAULT_NUM_PREDICT);
    const name = modelNameOf(settings);
    if (name) void recordModelUsage(name, result.inputTokens, result.outputTokens);
    debugLine(
      `[tandrel:classifier:response] label=${label} provider=${provider} model=${shownModel(settings)} in=${result.inputTokens} out=${result.outputTokens} chars=${result.text.length}\n${result.text}`,
    );
    return result;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", onAbort);
    leaveGate();
  }
}

// --- A pass of up to three attempts -------------------------------------------------

// How often a message was asked about, for the log; the messages asked
// about longest ago are forgotten (and counted from one again).
export const SEEN_COUNTS_SIZE = 1_000;
const seenCounts = new Map<string, number>();

export function seen(fingerprint: string | undefined, kind: string): number {
  const key = `${fingerprint ?? ""}\u0000${kind}`;
  const n = (seenCounts.get(key) ?? 0) + 1;
  seenCounts.delete(key);
  if (seenCounts.size >= SEEN_COUNTS_SIZE) seenCounts.delete(seenCounts.keys().next().value!);
  seenCounts.set(key, n);
  return n;
}

function abortableWait(ms: number, signal: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve(false);
    const done = (ok: boolean) => {
      clearTimeout(timer);
      signal.removeEventListener("abort", onAbort);
      resolve(ok);
    };
    const onAbort = () => done(false);
    const timer = setTimeout(() => done(true), ms);
    signal.addEventListener("abort", onAbort);
  });
}

type AttemptWait = (ms: number, signal: AbortSignal) => Promise<boolean>;
let attemptWait: AttemptWait = abortableWait;

// Tests see the waits between attempts without spending them.
export function setAttemptWaitForTests(wait: AttemptWait | null): void {
  attemptWait = wait ?? abortableWait;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const errorName = (e: unknown) => (e && typeof e === "object" && "name" in e ? String((e as { name: unknown }).name) : "");

export async function runModelPass(
  prompt: string,
  settings: ModelSettings,
  signal: AbortSignal,
  pass: string,
  context: PassContext,
  ollamaNumPredict?: number,
  consumeBudget?: () => boolean,
  quiet = false,
): Promise<ModelPassOutcome> {
  let status: PassStatus = "failed";
  let attempts = 0;
  const lines: string[] = [];
  const subject = JSON.stringify(context.subject ?? "");
  const details = (kind: string, n: number, lead = "") =>
    `seen=${seen(context.fingerprint, kind)} ${lead}attempt=${n}/${ATTEMPTS_PER_PASS} provider=${settings.provider} model=${shownModel(settings)} fingerprint=${context.fingerprint ?? ""} subject=${subject} to=${JSON.stringify(context.to ?? "")} account=${JSON.stringify(context.accountEmail ?? "")} body_chars=${context.bodyChars ?? 0} prompt_chars=${context.promptChars ?? prompt.length} pass=${pass}`;

  for (let n = 1; n <= ATTEMPTS_PER_PASS && !signal.aborted; n++) {
    attempts = n;
    if (consumeBudget && !consumeBudget()) {
      status = "budget_exceeded";
      lines.push(`[tandrel:classifier] budget_exceeded pass=${pass} attempt=${n}/${ATTEMPTS_PER_PASS} subject=${subject}`);
      break;
    }
    let wait: number | undefined;
    let stop = false;
    try {
      const result = await requestCompletion(prompt, settings, signal, ollamaNumPredict, pass);
      if (!quiet) clearProviderErrorAfterSuccess();
      const json = extractJsonObject(result.text);
      if (json !== null) return { parsed: JSON.parse(json), rawText: result.text };
      status = "parse_failed";
      const head = result.text.replace(/\s+/g, " ").trim().slice(0, 300);
      lines.push(`[tandrel:classifier] parse_fallback pass=${pass} attempt=${n}/${ATTEMPTS_PER_PASS} raw=${JSON.stringify(head)} candidate=null`);
      lines.push(`[tandrel:classifier] parse_failed ${details("parse_failed", n)}`);
    } catch (e) {
      const aborted = signal.aborted || errorName(e) === "AbortError";
      status = aborted ? "timed_out" : "failed";
      const terminal = !aborted && errorName(e) === "TerminalModelError";
      const nonRetryable = e instanceof ClassifierHttpError && NEVER_RETRIED.has(e.status);
      if (e instanceof ClassifierHttpError && e.status === 429) wait = e.retryAfterMs;
      const text = errorText(e);
      if (!aborted && !quiet) {
        const kind = detectProviderErrorKind(text, settings.provider);
        if (kind) setProviderError(settings.provider, kind, text);
      }
      // A network failure, or this request's own time limit (not the caller's).
      const unreached = !signal.aborted && (errorName(e) === "AbortError" || e instanceof TypeError);
      if (!quiet && (unreached || !aborted)) noteFailedAttempt(settings.provider, !unreached, text);
      const kind = aborted ? "timeout" : "failure";
      lines.push(`[tandrel:classifier] ${kind} ${details(kind, n)} error=${JSON.stringify(text)}${nonRetryable ? " non_retryable=true" : ""}`);
      if (terminal) {
        lines.push(`[tandrel:classifier] terminal_failure pass=${pass} attempt=${n}/${ATTEMPTS_PER_PASS} not_retrying=deterministic`);
        break;
      }
      stop = nonRetryable;
    }
    if (signal.aborted || stop || n === ATTEMPTS_PER_PASS) break;
    const delay = wait ?? BACKOFF_BASE_MS * 2 ** (n - 1);
    console.info(`[tandrel:classifier] retrying in ${delay}ms pass=${pass} next_attempt=${n + 1}/${ATTEMPTS_PER_PASS} subject=${subject}`);
    if (!(await attemptWait(delay, signal))) {
      status = "timed_out";
      break;
    }
  }
  lines.push(`[tandrel:classifier] final ${details("final", attempts, `status=${status} attempts=${attempts} `)}`);
  lines.forEach(debugLine);
  return { status };
}
