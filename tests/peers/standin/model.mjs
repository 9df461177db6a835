// Stand-ins for the three model APIs, each answering as the real one does:
// the Anthropic Messages API, OpenAI Chat Completions with its model list,
// and an Ollama server (generate, chat, tags). Their paths do not overlap,
// so one server can be all three ("model") and every endpoint base of the
// program can point at it.
//
// State (POST /__control/state): `answers` (texts taken one per answer, then
// `answer`), `anthropicKeys` / `openaiKeys` (when set, other keys are
// refused as the services refuse them), `models` (the OpenAI list),
// `ollamaModels`, `rejectReasoningEffort` (gpt-5 requests carrying it get the
// service's 400), `usage` ({input, output} tokens reported).

const initialState = () => ({
  answer: "OK.",
  answers: [],
  anthropicKeys: null,
  openaiKeys: null,
  models: ["gpt-4o-mini", "gpt-5-mini", "text-embedding-3-small", "o3-mini"],
  ollamaModels: ["qwen3:8b", "qwen3", "llama3.2"],
  rejectReasoningEffort: false,
  usage: { input: 12, output: 3 },
});

const nextAnswer = (state) => (state.answers.length > 0 ? state.answers.shift() : state.answer);

// Anthropic answers any origin, but refuses a browser's request unless it
// opts in with its direct-browser-access header.
const anthropicCors = {
  allowOrigin: (origin) => origin,
  allowHeaders: "mirror",
  allowMethods: "POST, OPTIONS",
};

// OpenAI answers cross-origin requests from anywhere.
const openaiCors = { allowOrigin: () => "*", allowHeaders: "mirror", allowMethods: "GET, POST, OPTIONS" };

// A stock Ollama server allows only its default origins (localhost and the
// app schemes of desktop shells); anything else gets 403.
const ollamaOrigins = [
  /^https?:\/\/localhost(:\d+)?$/,
  /^https?:\/\/127\.0\.0\.1(:\d+)?$/,
  /^https?:\/\/0\.0\.0\.0(:\d+)?$/,
  /^app:\/\//,
  /^file:\/\//,
  /^tauri:\/\//,
  /^vscode-webview:\/\//,
];
const ollamaCors = {
  allowOrigin: (origin) => (ollamaOrigins.some((p) => p.test(origin)) ? origin : null),
  allowHeaders: "mirror",
  allowMethods: "GET, POST, PUT, DELETE, OPTIONS",
  refuseStatus: 403,
};

const anthropicError = (status, type, message) => ({ status, json: { type: "error", error: { type, message } } });
const openaiError = (status, message, type, code, param = null) => ({ status, json: { error: { message, type, param, code } } });

function anthropicMessages(req, { state, origin }) {
  const key = req.headers["x-api-key"];
  if (origin && req.headers["anthropic-dangerous-direct-browser-access"] !== "true")
    return anthropicError(
      401,
      "authentication_error",
      "CORS requests must set 'anthropic-dangerous-direct-browser-access' header",
    );
  if (!key) return anthropicError(401, "authentication_error", "x-api-key header is required");
  if (state.anthropicKeys && !state.anthropicKeys.includes(key))
    return anthropicError(401, "authentication_error", "invalid x-api-key");
  if (!req.headers["anthropic-version"]) return anthropicError(400, "invalid_request_error", "anthropic-version: header is required");
  const body = req.json;
  if (!body || typeof body.model !== "string" || !Array.isArray(body.messages))
    return anthropicError(400, "invalid_request_error", "messages: Field required");
  return {
    json: {
      id: `msg_${Date.now()}`,
      type: "message",
      role: "assistant",
      model: body.model,
      content: [{ type: "text", text: nextAnswer(state) }],
      stop_reason: "end_turn",
      stop_sequence: null,
      usage: { input_tokens: state.usage.input, output_tokens: state.usage.output },
    },
  };
}

function bearer(req, state) {
  const auth = req.headers.authorization ?? "";
  if (!auth.startsWith("Bearer "))
    return openaiError(401, "You didn't provide an API key.", "invalid_request_error", null);
  const key = auth.slice(7);
  if (state.openaiKeys && !state.openaiKeys.includes(key))
    return openaiError(401, `Incorrect API key provided: ${key.slice(0, 3)}***. You can find your API key at your account page.`, "invalid_request_error", "invalid_api_key");
  return null;
}

function openaiChat(req, { state }) {
  const refused = bearer(req, state);
  if (refused) return refused;
  const body = req.json;
  if (!body || typeof body.model !== "string")
    return openaiError(400, "you must provide a model parameter", "invalid_request_error", null);
  if (state.rejectReasoningEffort && body.reasoning_effort !== undefined)
    return openaiError(400, "Unsupported parameter: 'reasoning_effort' is not supported with this model.", "invalid_request_error", "unsupported_parameter", "reasoning_effort");
  return {
    json: {
      id: `chatcmpl-${Date.now()}`,
      object: "chat.completion",
      created: Math.floor(Date.now() / 1000),
      model: body.model,
      choices: [{ index: 0, message: { role: "assistant", content: nextAnswer(state) }, finish_reason: "stop" }],
      usage: { prompt_tokens: state.usage.input, completion_tokens: state.usage.output, total_tokens: state.usage.input + state.usage.output },
    },
  };
}

function openaiModels(req, { state }) {
  const refused = bearer(req, state);
  if (refused) return refused;
  return {
    json: { object: "list", data: state.models.map((id) => ({ id, object: "model", created: 1700000000, owned_by: "system" })) },
  };
}

function ollamaModel(req, state) {
  const name = req.json?.model;
  if (typeof name !== "string" || name === "") return { status: 400, json: { error: "model is required" } };
  if (!state.ollamaModels.includes(name)) return { status: 404, json: { error: `model '${name}' not found` } };
  return null;
}

function ollamaGenerate(req, { state }) {
  const refused = ollamaModel(req, state);
  if (refused) return refused;
  return {
    json: { model: req.json.model, created_at: new Date().toISOString(), response: nextAnswer(state), done: true, done_reason: "stop" },
  };
}

function ollamaChat(req, { state }) {
  const refused = ollamaModel(req, state);
  if (refused) return refused;
  return {
    json: {
      model: req.json.model,
      created_at: new Date().toISOString(),
      message: { role: "assistant", content: nextAnswer(state) },
      done: true,
      done_reason: "stop",
    },
  };
}

function ollamaTags(_req, { state }) {
  return { json: { models: state.ollamaModels.map((name) => ({ name, model: name, size: 0, details: {} })) } };
}

export const anthropicRoutes = [{ method: "POST", path: "/v1/messages", cors: anthropicCors, handle: anthropicMessages }];
export const openaiRoutes = [
  { method: "POST", path: "/v1/chat/completions", cors: openaiCors, handle: openaiChat },
  { method: "GET", path: "/v1/models", cors: openaiCors, handle: openaiModels },
];
export const ollamaRoutes = [
  { method: "POST", path: "/api/generate", cors: ollamaCors, handle: ollamaGenerate },
  { method: "POST", path: "/api/chat", cors: ollamaCors, handle: ollamaChat },
  { method: "GET", path: "/api/tags", cors: ollamaCors, handle: ollamaTags },
];

export const modelStandins = {
  anthropic: () => ({ routes: anthropicRoutes, cors: anthropicCors, initialState }),
  openai: () => ({ routes: openaiRoutes, cors: openaiCors, initialState }),
  ollama: () => ({ routes: ollamaRoutes, cors: ollamaCors, initialState }),
  model: () => ({ routes: [...anthropicRoutes, ...openaiRoutes, ...ollamaRoutes], cors: openaiCors, initialState }),
};
