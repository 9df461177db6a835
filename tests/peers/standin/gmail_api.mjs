// The Gmail REST API of the signed-in user (/gmail/v1/users/me), as Google
// answers it, over a small mailbox kept in the stand-in's state:
//   GET  /messages                    search (q rfc822msgid:"…", labelIds, maxResults)
//   GET  /messages/{id}               format metadata (metadataHeaders) or raw
//   POST /messages/{id}/modify        addLabelIds / removeLabelIds
//   POST /messages/{id}/trash
//   POST /messages/batchModify        {ids, addLabelIds, removeLabelIds} → 204
//   POST /threads/{id}/modify, /threads/{id}/trash   every message of the thread
//   GET  /labels, POST /labels        a name taken in any letter case → 409
//   GET  /history                     messageAdded records after startHistoryId,
//                                     historyPageSize records a page; 404 below
//                                     historyFloor
// State: messages {id: {threadId, labelIds, headers {name: value}, raw?,
// internalDate?}}, historyId (the profile's), history [{id, messagesAdded}],
// labels [{id, name, type}], searchHits {query: [ids]} (overrides the search,
// for hits whose header differs), and the live accessTokens of google.mjs.
// Ids look like Google's: 16 hex digits for messages and threads,
// "Label_<digits>" for user labels.
const base = "/gmail/v1/users/me";

export const systemLabels = ["INBOX", "UNREAD", "TRASH", "SPAM", "SENT", "DRAFT", "STARRED", "IMPORTANT"].map(
  (id) => ({ id, name: id, type: "system" }),
);

export const gmailState = () => ({
  messages: {},
  labels: systemLabels.map((l) => ({ ...l })),
  searchHits: {},
  labelCounter: 0,
  historyId: "4242",
  history: [],
  historyPageSize: 100,
  historyFloor: 0,
});

const googleError = (code, status, message) => ({
  status: code,
  json: { error: { code, message, errors: [{ message, domain: "global", reason: status.toLowerCase() }], status } },
});
const notFound = () => googleError(404, "NOT_FOUND", "Requested entity was not found.");
const unauthenticated = () =>
  googleError(401, "UNAUTHENTICATED", "Request had invalid authentication credentials. Expected OAuth 2 access token.");

function authorized(req, state) {
  const bearer = (req.headers.authorization ?? "").replace(/^Bearer /, "");
  return state.accessTokens.includes(bearer);
}

// Every Gmail route answers 401 to a token Google did not issue or no longer honours.
const guarded = (handle) => (req, ctx) => (authorized(req, ctx.state) ? handle(req, ctx) : unauthenticated());

const bareId = (v) => String(v ?? "").trim().replace(/^<(.*)>$/, "$1");
const header = (m, name) => Object.entries(m.headers ?? {}).find(([k]) => k.toLowerCase() === name.toLowerCase())?.[1];

function search(req, { state }) {
  const q = new URLSearchParams(req.query);
  const max = Number(q.get("maxResults") ?? 100);
  const query = q.get("q");
  let ids;
  if (query !== null && state.searchHits[query]) ids = state.searchHits[query];
  else {
    const wanted = query?.match(/^rfc822msgid:"(.*)"$/)?.[1];
    const inbox = /\bin:inbox\b/.test(query ?? "");
    const after = query?.match(/\bafter:(\d+)/)?.[1];
    const labels = q.getAll("labelIds");
    ids = Object.entries(state.messages)
      .filter(([, m]) => wanted === undefined || bareId(header(m, "Message-ID")).toLowerCase() === wanted.toLowerCase())
      .filter(([, m]) => !inbox || m.labelIds.includes("INBOX"))
      .filter(([, m]) => after === undefined || Number(m.internalDate ?? 0) > Number(after) * 1000)
      // Newest first, as Gmail lists.
      .sort(([, a], [, b]) => Number(b.internalDate ?? 0) - Number(a.internalDate ?? 0))
      .filter(([, m]) => labels.every((l) => m.labelIds.includes(l)))
      .map(([id]) => id);
  }
  const offset = Number(q.get("pageToken") ?? 0);
  const page = ids.slice(offset, offset + max);
  if (!page.length) return { json: { resultSizeEstimate: 0 } };
  const reply = {
    messages: page.map((id) => ({ id, threadId: state.messages[id]?.threadId ?? id })),
    resultSizeEstimate: ids.length,
  };
  if (offset + max < ids.length) reply.nextPageToken = String(offset + max);
  return { json: reply };
}

function getMessage(req, { state }) {
  const id = req.path.split("/").pop();
  const m = state.messages[id];
  if (!m) return notFound();
  const q = new URLSearchParams(req.query);
  const out = { id, threadId: m.threadId, labelIds: m.labelIds, historyId: String(m.historyId ?? 1) };
  if (m.internalDate !== undefined) out.internalDate = String(m.internalDate);
  if (q.get("format") === "raw") return { json: { ...out, raw: Buffer.from(m.raw ?? "").toString("base64url") } };
  const names = q.getAll("metadataHeaders").map((n) => n.toLowerCase());
  const headers = Object.entries(m.headers ?? {})
    .filter(([name]) => !names.length || names.includes(name.toLowerCase()))
    .map(([name, value]) => ({ name, value }));
  return { json: { ...out, payload: { mimeType: "text/plain", headers } } };
}

// Applies a change to the messages; an unknown label id refuses the whole change.
function change(state, messages, add = [], remove = []) {
  const known = new Set(state.labels.map((l) => l.id));
  const bad = [...add, ...remove].find((l) => !known.has(l));
  if (bad) return googleError(400, "INVALID_ARGUMENT", `Invalid label: ${bad}`);
  for (const m of messages) {
    m.labelIds = m.labelIds.filter((l) => !remove.includes(l));
    for (const l of add) if (!m.labelIds.includes(l)) m.labelIds.push(l);
  }
  return null;
}

const trashChange = { add: ["TRASH"], remove: ["INBOX"] };

function target(req, state) {
  const [, , , , kind, id, verb] = req.path.split("/").slice(1);
  const list = Object.entries(state.messages)
    .filter(([mid, m]) => (kind === "threads" ? m.threadId === id : mid === id))
    .map(([mid, m]) => Object.assign(m, { id: mid }));
  return { kind, id, verb, list };
}

function act(req, { state }) {
  const { kind, id, verb, list } = target(req, state);
  if (!list.length) return notFound();
  const failed =
    verb === "trash"
      ? change(state, list, trashChange.add, trashChange.remove)
      : change(state, list, req.json?.addLabelIds ?? [], req.json?.removeLabelIds ?? []);
  if (failed) return failed;
  if (kind === "threads") return { json: { id, messages: list.map((m) => ({ id: m.id, threadId: id, labelIds: m.labelIds })) } };
  const m = list[0];
  return { json: { id, threadId: m.threadId, labelIds: m.labelIds } };
}

function batchModify(req, { state }) {
  const list = (req.json?.ids ?? []).map((id) => state.messages[id]).filter(Boolean);
  const failed = change(state, list, req.json?.addLabelIds ?? [], req.json?.removeLabelIds ?? []);
  return failed ?? { status: 204 };
}

function listLabels(req, { state }) {
  return { json: { labels: state.labels } };
}

function createLabel(req, { state }) {
  const name = req.json?.name;
  if (typeof name !== "string" || !name.trim()) return googleError(400, "INVALID_ARGUMENT", "Invalid label name");
  if (state.labels.some((l) => l.name.toLowerCase() === name.toLowerCase()))
    return googleError(409, "ALREADY_EXISTS", "Label name exists or conflicts");
  const label = {
    id: `Label_${4815162342 + ++state.labelCounter}`,
    name,
    messageListVisibility: "show",
    labelListVisibility: "labelShow",
    type: "user",
  };
  state.labels.push(label);
  return { json: label };
}

function history(req, { state }) {
  const q = new URLSearchParams(req.query);
  const start = BigInt(q.get("startHistoryId") ?? "0");
  if (start < BigInt(state.historyFloor)) return notFound();
  const after = state.history.filter((h) => BigInt(h.id) > start);
  const offset = Number(q.get("pageToken") ?? 0);
  const page = after.slice(offset, offset + state.historyPageSize);
  const reply = { historyId: String(state.historyId) };
  if (page.length) reply.history = page;
  if (offset + state.historyPageSize < after.length) reply.nextPageToken = String(offset + state.historyPageSize);
  return { json: reply };
}

export const gmailRoutes = [
  { method: "GET", path: `${base}/history`, handle: guarded(history) },
  { method: "GET", path: `${base}/messages`, handle: guarded(search) },
  { method: "POST", path: `${base}/messages/batchModify`, handle: guarded(batchModify) },
  { method: "GET", path: /^\/gmail\/v1\/users\/me\/messages\/[^/]+$/, handle: guarded(getMessage) },
  { method: "POST", path: /^\/gmail\/v1\/users\/me\/(messages|threads)\/[^/]+\/(modify|trash)$/, handle: guarded(act) },
  { method: "GET", path: `${base}/labels`, handle: guarded(listLabels) },
  { method: "POST", path: `${base}/labels`, handle: guarded(createLabel) },
];
