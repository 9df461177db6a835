// @vitest-environment node
// The interface's model client against the local model stand-in.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startStandin, type Standin } from "../../../../tests/peers/standin/harness.mjs";
import { standins } from "../../../../tests/peers/standin/standins.mjs";
import { defaultModelSettings, type ModelSettings } from "../settings/settings";
import { setModelEndpoints } from "./endpoints";
import { gateLoad } from "./gate";
import {
  ClassifierHttpError,
  NEVER_RETRIED,
  REQUEST_TIMEOUT_MS,
  forgetReasoningEffortRefusals,
  rememberPromptHead,
  requestCompletion,
  retryAfterMs,
  SEEN_COUNTS_SIZE,
  runModelPass,
  seen,
  setAttemptWaitForTests,
} from "./modelClient";
import { closedOrigin } from "../../testing/closedOrigin";
import { clearProviderError, getProviderError, setProviderError } from "./providerErrors";

let s: Standin;
const waits: number[] = [];

beforeAll(async () => {
  s = await startStandin(standins.model());
  setModelEndpoints({ anthropic: s.origin, openai: s.origin, ollama: s.origin });
});
afterAll(() => s.close());
beforeEach(() => {
  s.reset();
  waits.length = 0;
  setAttemptWaitForTests(async (ms, signal) => {
    waits.push(ms);
    return !signal.aborted;
  });
  forgetReasoningEffortRefusals();
  clearProviderError();
});
afterEach(() => {
  setAttemptWaitForTests(null);
  vi.useRealTimers();
});

const anthropic: ModelSettings = { ...defaultModelSettings, provider: "anthropic", apiKey: "sk-ant-test", model: "claude-haiku-4-5-20251001" };
const openai: ModelSettings = { ...defaultModelSettings, provider: "openai", apiKey: "sk-oa-test", model: "gpt-4o-mini" };
const ollama: ModelSettings = { ...defaultModelSettings, provider: "ollama", apiKey: "never-sent", ollamaModel: "qwen3:8b" };
const posts = () => s.requests.filter((r) => r.method !== "OPTIONS");
const pass = (settings: ModelSettings, signal = new AbortController().signal, consume?: () => boolean, quiet = false) =>
  runModelPass("Classify this.", settings, signal, "built_in", { subject: "Hello", fingerprint: "fp" }, 96, consume, quiet);

describe("requestCompletion", () => {
  it("sends each provider's request as the provider expects it", async () => {
    s.setState({ answers: ["a1", "a2", "a3", "a4", "a5"] });
    await requestCompletion("P", anthropic);
    await requestCompletion("P", openai);
    await requestCompletion("P", { ...openai, model: "gpt-5-mini" });
    await requestCompletion("P", ollama, undefined, 256);
    await requestCompletion("P", { ...ollama, provider: "mistral", ollamaModel: "llama3.2" });
    const [a, o, o5, l, other] = posts();
    expect(a.path).toBe("/v1/messages");
    expect(a.headers).toMatchObject({
      "x-api-key": "sk-ant-test",
      "anthropic-version": "2023-06-01",
      "content-type": "application/json",
      "anthropic-dangerous-direct-browser-access": "true",
    });
    expect(a.json).toEqual({ model: anthropic.model, max_tokens: 300, temperature: 0, messages: [{ role: "user", content: "P" }] });
    expect(o.headers.authorization).toBe("Bearer sk-oa-test");
    expect(o.json).toEqual({ model: "gpt-4o-mini", messages: [{ role: "user", content: "P" }], max_tokens: 300, temperature: 0 });
    expect(o5.json).toEqual({ model: "gpt-5-mini", messages: [{ role: "user", content: "P" }], max_completion_tokens: 4000, reasoning_effort: "low" });
    expect(l.path).toBe("/api/generate");
    expect(l.headers["x-api-key"]).toBeUndefined();
    expect(l.headers.authorization).toBeUndefined();
    expect(l.json).toEqual({
      model: "qwen3:8b",
      prompt: "P",
      stream: false,
      keep_alive: "10m",
      think: false,
      options: { temperature: 0, top_p: 0.1, repeat_penalty: 1.1, num_predict: 256 },
    });
    // Any other provider is served as Ollama; a model without a thinking marker gets no think field.
    expect(other.path).toBe("/api/generate");
    expect(other.json.think).toBeUndefined();
    expect(other.json.options.num_predict).toBe(96);
  });

  it("writes each body exactly as the whole request's JSON, around a remembered head of the prompt", async () => {
    const head = 'Classify "this" mail:\n\tfrom \u00e9 and \u{1f600}\n\n';
    rememberPromptHead(head);
    rememberPromptHead("ends in half a pair \ud83d");
    const prompts = [
      `${head}BEGIN "quoted" \\ back\u2028slash\n\u0000 end`,
      `${head}\udc00 a lone low half at the seam`,
      "ends in half a pair \ud83d\ude00 whole again",
      "a prompt without a known head",
      head,
    ];
    const odd = { ...anthropic, model: 'odd "model" \u0000prompt-' };
    for (const p of prompts) {
      await requestCompletion(p, odd);
      await requestCompletion(p, openai);
      await requestCompletion(p, ollama);
    }
    const options = { temperature: 0, top_p: 0.1, repeat_penalty: 1.1, num_predict: 96 };
    expect(posts().map((r) => r.body)).toEqual(
      prompts.flatMap((p) => [
        JSON.stringify({ model: odd.model, max_tokens: 300, temperature: 0, messages: [{ role: "user", content: p }] }),
        JSON.stringify({ model: "gpt-4o-mini", messages: [{ role: "user", content: p }], max_tokens: 300, temperature: 0 }),
        JSON.stringify({ model: "qwen3:8b", prompt: p, stream: false, keep_alive: "10m", think: false, options }),
      ]),
    );
  });

  it("answers the text and token counts", async () => {
    s.setState({ answer: "hello", usage: { input: 40, output: 7 } });
    expect(await requestCompletion("P", anthropic)).toEqual({ text: "hello", inputTokens: 40, outputTokens: 7 });
    expect(await requestCompletion("P", openai)).toEqual({ text: "hello", inputTokens: 40, outputTokens: 7 });
    expect(await requestCompletion("P", ollama)).toEqual({ text: "hello", inputTokens: 0, outputTokens: 0 });
  });

  it("turns refusals into errors that carry the status, and Retry-After for 429 only", async () => {
    s.fault(
      { path: "/v1/messages", status: 500, body: "overloaded" },
      { path: "/v1/chat/completions", status: 429, retryAfter: 12, body: "slow down" },
      { path: "/api/generate", status: 503, retryAfter: 5, body: "busy" },
      { path: "/v1/messages", status: 401, body: "invalid x-api-key" },
    );
    const failure = (p: Promise<unknown>) => p.then(() => null, (e) => e as ClassifierHttpError);
    const e1 = await failure(requestCompletion("P", anthropic));
    expect([e1?.name, e1?.message, e1?.status, e1?.retryAfterMs]).toEqual(["ClassifierHttpError", "Anthropic 500: overloaded", 500, undefined]);
    const e2 = await failure(requestCompletion("P", openai));
    expect([e2?.message, e2?.retryAfterMs]).toEqual(["OpenAI 429: slow down", 12_000]);
    const e3 = await failure(requestCompletion("P", ollama));
    expect([e3?.message, e3?.retryAfterMs]).toEqual(["Ollama 503", undefined]);
    const e4 = await failure(requestCompletion("P", anthropic));
    expect(e4?.name).toBe("TerminalModelError");
  });

  it("reads Retry-After as seconds up to 30 s and ignores anything else", () => {
    expect([retryAfterMs("120"), retryAfterMs("0"), retryAfterMs("1.5"), retryAfterMs("-1")]).toEqual([30_000, 0, 1500, undefined]);
    expect([retryAfterMs("Wed, 21 Oct 2015 07:28:00 GMT"), retryAfterMs(""), retryAfterMs(null)]).toEqual([undefined, undefined, undefined]);
  });

  it("drops reasoning_effort once for a model that refuses it, and leaves it out from then on", async () => {
    s.setState({ rejectReasoningEffort: true });
    const gpt5 = { ...openai, model: "gpt-5-nano" };
    expect((await requestCompletion("P", gpt5)).text).toBe("OK.");
    expect((await requestCompletion("P", gpt5)).text).toBe("OK.");
    expect(posts().map((r) => "reasoning_effort" in r.json)).toEqual([true, false, false]);
  });

  it("an empty gpt-5 answer cut off by its token limit is terminal", async () => {
    s.fault({
      path: "/v1/chat/completions",
      status: 200,
      json: { choices: [{ message: { content: "" }, finish_reason: "length" }], usage: { completion_tokens_details: { reasoning_tokens: 4000 } } },
    });
    const e = await requestCompletion("P", { ...openai, model: "gpt-5" }).catch((x) => x);
    expect(e.name).toBe("TerminalModelError");
    expect(e.message).toBe(
      "OpenAI returned no content for gpt-5: the completion token budget was exhausted before any output (4000 reasoning tokens). Raise GPT5_MAX_COMPLETION_TOKENS.",
    );
  });

  it("lets four requests through at once and the rest in arrival order", async () => {
    s.fault({ path: "/v1/messages", hold: "gate", times: 6 });
    const started = [1, 2, 3, 4, 5].map((n) => requestCompletion(`P${n}`, anthropic));
    await vi.waitFor(() => expect(posts()).toHaveLength(4));
    expect(gateLoad()).toEqual({ inFlight: 4, waiting: 1 });
    const sixth = requestCompletion("P6", anthropic);
    await Promise.resolve();
    expect(gateLoad()).toEqual({ inFlight: 4, waiting: 2 });
    s.release("gate", 1);
    await vi.waitFor(() => expect(posts()).toHaveLength(5));
    expect(posts()[4].json.messages[0].content).toBe("P5");
    expect(gateLoad()).toEqual({ inFlight: 4, waiting: 1 });
    s.release("gate", 1);
    await vi.waitFor(() => expect(posts()).toHaveLength(6));
    expect(posts()[5].json.messages[0].content).toBe("P6");
    s.release("gate");
    await Promise.all([...started, sixth]);
    expect(gateLoad()).toEqual({ inFlight: 0, waiting: 0 });
  });

  it("gives a request 30 seconds and then frees its slot", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    s.fault({ path: "/api/generate", stall: "before-headers" });
    const pending = requestCompletion("P", ollama).catch((e) => e);
    await vi.waitFor(() => expect(posts()).toHaveLength(1), { interval: 5 });
    vi.advanceTimersByTime(REQUEST_TIMEOUT_MS);
    const e = await pending;
    expect(e.name).toBe("AbortError");
    expect(gateLoad()).toEqual({ inFlight: 0, waiting: 0 });
  });
});

describe("runModelPass", () => {
  it("retries failures with a 1 s then 2 s back-off and reads the JSON answer", async () => {
    s.fault({ path: "/v1/messages", status: 502, body: "bad gateway" }, { path: "/v1/messages", malformed: true });
    s.setState({ answer: 'Sure. ```json\n{"category":"newsletter","confidence":88}\n```' });
    const out = await pass(anthropic);
    expect(out).toEqual({ parsed: { category: "newsletter", confidence: 88 }, rawText: 'Sure. ```json\n{"category":"newsletter","confidence":88}\n```' });
    expect(posts()).toHaveLength(3);
    expect(waits).toEqual([1000, 2000]);
  });

  it.each([
    ["120", [30_000]],
    ["0", [0]],
    ["Wed, 21 Oct 2015 07:28:00 GMT", [1000]],
  ])("waits a 429's Retry-After of %s as %j", async (retryAfter, expected) => {
    s.fault({ path: "/v1/chat/completions", status: 429, retryAfter, body: "rate limited" });
    s.setState({ answer: '{"category":"receipt"}' });
    expect(await pass(openai)).toHaveProperty("parsed");
    expect(waits).toEqual(expected);
  });

  it("never retries the statuses that cannot change", async () => {
    for (const status of NEVER_RETRIED) {
      s.reset();
      s.fault({ path: "/v1/messages", status, body: `status ${status}` });
      expect(await pass(anthropic)).toEqual({ status: "failed" });
      expect(posts()).toHaveLength(1);
    }
    expect(waits).toEqual([]);
  });

  it("three answers without JSON cost three budget units and end parse_failed", async () => {
    s.setState({ answer: "I think it is a newsletter." });
    const consume = vi.fn(() => true);
    expect(await pass(openai, undefined, consume)).toEqual({ status: "parse_failed" });
    expect(posts()).toHaveLength(3);
    expect(consume).toHaveBeenCalledTimes(3);
  });

  it("a refused budget stops before the request", async () => {
    let units = 1;
    s.fault({ path: "/api/generate", status: 500 });
    expect(await pass(ollama, undefined, () => units-- > 0)).toEqual({ status: "budget_exceeded" });
    expect(posts()).toHaveLength(1);
  });

  it("a pass whose signal already fired makes no attempt", async () => {
    const c = new AbortController();
    c.abort();
    expect(await pass(anthropic, c.signal)).toEqual({ status: "failed" });
    expect(posts()).toHaveLength(0);
  });

  it("an abort during the wait before a retry ends the pass at once as timed_out", async () => {
    setAttemptWaitForTests(null);
    const c = new AbortController();
    s.fault({ path: "/v1/messages", status: 500 });
    const pending = pass(anthropic, c.signal);
    await vi.waitFor(() => expect(posts()).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 50));
    c.abort();
    expect(await pending).toEqual({ status: "timed_out" });
    expect(posts()).toHaveLength(1);
  });

  it("shows a rejected key or missing credit in the banner, and the next success clears it", async () => {
    s.setState({ anthropicKeys: ["sk-good"] });
    expect(await pass(anthropic)).toEqual({ status: "failed" });
    expect(getProviderError()).toMatchObject({ provider: "anthropic", kind: "invalid_key" });
    expect(posts()).toHaveLength(1); // 401 is terminal
    s.setState({ answer: '{"category":"receipt"}' });
    await pass({ ...anthropic, apiKey: "sk-good" });
    expect(getProviderError()).toBeNull();

    s.fault({ path: "/v1/chat/completions", status: 429, body: '{"error":{"code":"insufficient_quota"}}', times: 3 });
    await pass(openai, undefined, undefined, true);
    expect(getProviderError()).toBeNull(); // a quiet pass leaves the banner alone
    s.fault({ path: "/v1/chat/completions", status: 429, body: '{"error":{"code":"insufficient_quota"}}', times: 3 });
    await pass(openai);
    expect(getProviderError()).toMatchObject({ provider: "openai", kind: "insufficient_quota" });

    setProviderError("openai", "budget_exhausted", "budget");
    s.setState({ answer: '{"category":"receipt"}' });
    await pass(openai);
    expect(getProviderError()?.kind).toBe("budget_exhausted");
  });

  it("three attempts in a row that never reach the model put up the banner; an answer starts the count again", async () => {
    const closed = await closedOrigin();
    const budget = (units: number) => () => units-- > 0;
    const refused = (units: number) => {
      setModelEndpoints({ anthropic: closed, openai: s.origin, ollama: closed });
      return pass(ollama, undefined, budget(units));
    };
    try {
      expect(await refused(2)).toEqual({ status: "budget_exceeded" });
      expect(getProviderError()).toBeNull();
      // A server error is an answer: the model was reached.
      setModelEndpoints({ anthropic: s.origin, openai: s.origin, ollama: s.origin });
      s.fault({ path: "/api/generate", status: 500 });
      await pass(ollama, undefined, budget(1));
      await refused(2);
      await pass(ollama, undefined, undefined, true); // a quiet pass neither counts nor clears
      expect(getProviderError()).toBeNull();
      await refused(1);
      expect(getProviderError()).toMatchObject({ provider: "ollama", kind: "unreachable" });

      setModelEndpoints({ anthropic: s.origin, openai: s.origin, ollama: s.origin });
      s.setState({ answer: '{"category":"receipt"}' });
      expect(await pass(ollama)).toHaveProperty("parsed");
      expect(getProviderError()).toBeNull();
    } finally {
      setModelEndpoints({ anthropic: s.origin, openai: s.origin, ollama: s.origin });
    }
  });

  it("a request's own time limit counts as not reached, the caller's abort does not", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    s.fault({ path: "/v1/messages", stall: "before-headers", times: 4 });
    const late = pass(anthropic);
    for (let n = 1; n <= 3; n++) {
      await vi.waitFor(() => expect(posts()).toHaveLength(n), { interval: 5 });
      vi.advanceTimersByTime(REQUEST_TIMEOUT_MS);
    }
    expect(await late).toEqual({ status: "timed_out" });
    expect(getProviderError()).toMatchObject({ provider: "anthropic", kind: "unreachable" });

    clearProviderError();
    const c = new AbortController();
    const cancelled = pass(anthropic, c.signal);
    await vi.waitFor(() => expect(posts()).toHaveLength(4), { interval: 5 });
    c.abort();
    expect(await cancelled).toEqual({ status: "timed_out" });
    expect(getProviderError()).toBeNull();
  });
});

describe("the count of passes per message", () => {
  it("counts each message's passes and forgets the message asked about longest ago past 1,000", () => {
    expect([seen("fp-a", "classify"), seen("fp-a", "classify"), seen("fp-a", "reply")]).toEqual([1, 2, 1]);
    for (let i = 0; i < SEEN_COUNTS_SIZE - 2; i++) seen(`fp-${i}`, "classify");
    // Asked again, fp-a stays; the reply pass, now the oldest, goes.
    expect(seen("fp-a", "classify")).toBe(3);
    seen("fp-new", "classify");
    expect(seen("fp-a", "reply")).toBe(1);
    expect(seen("fp-a", "classify")).toBe(4);
  });
});
