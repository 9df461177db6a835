// The product's feedback service: GET /api/feedback-token hands out a
// one-time token, POST /api/feedback takes a submission with that token and
// an Idempotency-Key and answers {"id"} (201; the same id again for a key it
// has seen) or {"error": {code, message, retryable}}. Only the core calls it,
// so it answers no CORS.
//
// State, scripted per test (POST /__control/state); each list is used up in
// order, one entry a call, and past its end the service answers itself:
//   tokens:      [{ status?, json?, body?, location?, drop?, bytes? }]
//   submissions: [{ status?, json?, body?, location?, contentLength?, drop?, endless?, bytes? }]
//     drop:          the connection is closed without an answer
//     contentLength: declared as the body's length; only `body` follows and
//                    the connection stays open
//     bytes:         a JSON body of exactly that many bytes, chunked
//     endless:       a chunked body that goes on until the client leaves
// Counters it keeps: tokenCalls, submissionCalls, issued (tokens handed
// out), streamed (bytes of the last endless body written).
const initialState = () => ({
  tokens: [],
  submissions: [],
  tokenCalls: 0,
  submissionCalls: 0,
  issued: [],
  used: [],
  receipts: {},
  streamed: 0,
});

// Refuses no more than a generous client could want, should one never stop.
const kEndlessLimit = 4 * 1024 * 1024;

function paddedJson(bytes, id) {
  const head = `{"id":"${id}","pad":"`;
  const tail = '"}';
  return head + "a".repeat(Math.max(0, bytes - head.length - tail.length)) + tail;
}

function chunked(res, cors, status, payload) {
  res.writeHead(status, { ...cors, "content-type": "application/json", "transfer-encoding": "chunked" });
  for (let at = 0; at < payload.length; at += 1000) res.write(payload.slice(at, at + 1000));
  res.end();
}

function endless(res, cors, state) {
  res.writeHead(200, { ...cors, "content-type": "application/json", "transfer-encoding": "chunked" });
  state.streamed = 0;
  let open = true;
  res.on("close", () => (open = false));
  res.write('{"id":"endless","pad":"');
  const more = () => {
    if (!open) return;
    if (state.streamed >= kEndlessLimit) return res.end('"}');
    const chunk = "a".repeat(4096);
    state.streamed += chunk.length;
    if (res.write(chunk)) setImmediate(more);
    else res.once("drain", more);
  };
  more();
}

// A scripted entry as an answer of the harness.
function scripted(entry, state, id) {
  if (entry.drop) return { raw: (res) => res.socket.destroy() };
  if (entry.endless) return { raw: (res, cors) => endless(res, cors, state) };
  if (entry.bytes !== undefined)
    return { raw: (res, cors) => chunked(res, cors, entry.status ?? 200, paddedJson(entry.bytes, id)) };
  if (entry.contentLength !== undefined)
    return {
      raw: (res, cors) => {
        res.writeHead(entry.status ?? 200, { ...cors, "content-type": "application/json", "content-length": String(entry.contentLength) });
        if (entry.body) res.write(entry.body);
        else res.flushHeaders();
      },
    };
  const answer = { status: entry.status ?? 200, headers: { "content-type": "application/json" } };
  if (entry.location) answer.headers.location = entry.location;
  if (entry.json !== undefined) answer.json = entry.json;
  else answer.body = entry.body ?? "";
  return answer;
}

const serviceError = (status, code, message, retryable) => ({ status, json: { error: { code, message, retryable } } });

function token(req, { state }) {
  const n = state.tokenCalls++;
  const issued = `tok-${n + 1}-${Math.random().toString(36).slice(2, 10)}`;
  const entry = state.tokens[n];
  if (entry) {
    if (typeof entry.json?.token === "string") state.issued.push(entry.json.token);
    return scripted(entry, state, "token");
  }
  state.issued.push(issued);
  return { status: 200, json: { token: issued, expiresIn: 600 } };
}

function submit(req, { state }) {
  const n = state.submissionCalls++;
  const entry = state.submissions[n];
  if (entry) return scripted(entry, state, `fb_${n + 1}`);
  const presented = req.headers["x-tandrel-feedback-token"];
  if (!presented || !state.issued.includes(presented) || state.used.includes(presented))
    return serviceError(401, "invalid_token", "The feedback token is invalid or was already used.", true);
  state.used.push(presented);
  const key = req.headers["idempotency-key"];
  if (!key) return serviceError(400, "missing_idempotency_key", "An Idempotency-Key header is required.", false);
  if (req.headers["content-type"] !== "application/json" || !req.json || typeof req.json !== "object")
    return serviceError(400, "invalid_request", "The submission is not a JSON object.", false);
  state.receipts[key] ??= `fb_${Object.keys(state.receipts).length + 1}`;
  return { status: 201, json: { id: state.receipts[key] } };
}

export const feedbackStandins = {
  feedback: () => ({
    initialState,
    cors: { allowOrigin: () => null },
    routes: [
      { method: "GET", path: "/api/feedback-token", handle: token },
      { method: "POST", path: "/api/feedback", handle: submit },
    ],
  }),
};
