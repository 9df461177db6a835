// The Gmail REST API of the signed-in user (/gmail/v1/users/me), as Google
// answers it, over a small mailbox kept in the stand-in's state:
//   GET  /messages                    search (q terms: in:inbox|spam|trash|sent, is:unread,
//                                     rfc822msgid:"…", from:"…" (a part of the From header,
//                                     name or address, as Gmail matches), newer_than:Nd (all),
//                                     after:N, one "(… OR …)" group; labelIds; maxResults)
//   GET  /messages/{id}               format metadata (metadataHeaders) or raw
//   POST /messages/{id}/modify        addLabelIds / removeLabelIds
//   POST /messages/{id}/trash
//   POST /messages/batchModify        {ids (at most 1000), addLabelIds, removeLabelIds} → 204
//   POST /messages/send               {raw (URL-safe base64), threadId?}: kept in `sent` and
//                                     as a SENT message
//   POST /threads/{id}/modify, /threads/{id}/trash   every message of the thread
//   GET  /labels, POST /labels        a name taken in any letter case → 409
//   GET  /history                     messageAdded records after startHistoryId,
//                                     historyPageSize records a page; 404 below
//                                     historyFloor
// State: messages {id: {threadId, labelIds, headers {name: value}, raw?,
// internalDate?}} (headers read from raw when absent), historyId (the profile's), history [{id, messagesAdded}],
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
  sent: [],
  sendCounter: 0,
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

// The unfolded header block of a raw message, as {name: value} (the first of
// each name wins).
function rawHeaders(raw) {
  const block = String(raw ?? "").split(/\r?\n\r?\n/)[0].replace(/\r?\n[ \t]+/g, " ");
  const out = {};
  for (const line of block.split(/\r?\n/)) {
    const colon = line.indexOf(":");
    if (colon <= 0) continue;
    const name = line.slice(0, colon).trim();
    if (!Object.keys(out).some((k) => k.toLowerCase() === name.toLowerCase())) out[name] = line.slice(colon + 1).trim();
  }
  return out;
}
const headersOf = (m) => m.headers ?? rawHeaders(m.raw);
const header = (m, name) => Object.entries(headersOf(m)).find(([k]) => k.toLowerCase() === name.toLowerCase())?.[1];

const mailboxLabel = { inbox: "INBOX", spam: "SPAM", trash: "TRASH", sent: "SENT" };

// One search term as a test on a message; an unknown term matches nothing,
// so a query the program should not send finds no mail.
function term(t) {
  let v;
  if ((v = t.match(/^in:(\w+)$/))) return (m) => m.labelIds.includes(mailboxLabel[v[1]] ?? `?${v[1]}`);
  if (t === "is:unread") return (m) => m.labelIds.includes("UNREAD");
  if ((v = t.match(/^rfc822msgid:"(.*)"$/)))
    return (m) => bareId(header(m, "Message-ID")).toLowerCase() === v[1].toLowerCase();
  if ((v = t.match(/^from:"(.*)"$/))) return (m) => String(header(m, "From") ?? "").toLowerCase().includes(v[1].toLowerCase());
  // Every message of a test mailbox counts as recent.
  if (/^newer_than:\d+d$/.test(t)) return () => true;
  if ((v = t.match(/^after:(\d+)$/))) return (m) => Number(m.internalDate ?? 0) > Number(v[1]) * 1000;
  return () => false;
}

// Terms separated by blanks (quoted parts kept whole), all of them required;
// "(a OR b)" needs one of its terms.
function queryTest(query) {
  const tests = [];
  const parts = query.match(/\([^)]*\)|[^\s"]+(?:"[^"]*")?/g) ?? [];
  for (const p of parts) {
    if (p.startsWith("(")) {
      const any = p.slice(1, -1).split(/\s+OR\s+/).map(term);
      tests.push((m) => any.some((f) => f(m)));
    } else tests.push(term(p));
  }
  return (m) => tests.every((f) => f(m));
}

function search(req, { state }) {
  const q = new URLSearchParams(req.query);
  const max = Number(q.get("maxResults") ?? 100);
  const query = q.get("q");
  let ids;
  if (query !== null && state.searchHits[query]) ids = state.searchHits[query];
  else {
    const matches = query === null ? () => true : queryTest(query);
    const labels = q.getAll("labelIds");
    ids = Object.entries(state.messages)
      .filter(([, m]) => matches(m))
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
  const headers = Object.entries(headersOf(m))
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
  if ((req.json?.ids ?? []).length > 1000) return googleError(400, "INVALID_ARGUMENT", "Too many ids");
  const list = (req.json?.ids ?? []).map((id) => state.messages[id]).filter(Boolean);
  const failed = change(state, list, req.json?.addLabelIds ?? [], req.json?.removeLabelIds ?? []);
  return failed ?? { status: 204 };
}

function sendMessage(req, { state }) {
  const raw = req.json?.raw;
  if (typeof raw !== "string" || !/^[A-Za-z0-9_-]*={0,2}$/.test(raw))
    return googleError(400, "INVALID_ARGUMENT", "Invalid value for ByteString");
  const threadId = req.json?.threadId;
  if (threadId !== undefined && !Object.values(state.messages).some((m) => m.threadId === threadId))
    return notFound();
  const id = (0x18d000000000000n + BigInt(++state.sendCounter)).toString(16);
  const message = { threadId: threadId ?? id, labelIds: ["SENT"], raw: Buffer.from(raw, "base64url").toString("utf8") };
  state.messages[id] = message;
  state.sent.push({ id, threadId: message.threadId, raw: message.raw });
  return { json: { id, threadId: message.threadId, labelIds: ["SENT"] } };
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
  { method: "POST", path: `${base}/messages/send`, handle: guarded(sendMessage) },
  { method: "GET", path: /^\/gmail\/v1\/users\/me\/messages\/[^/]+$/, handle: guarded(getMessage) },
  { method: "POST", path: /^\/gmail\/v1\/users\/me\/(messages|threads)\/[^/]+\/(modify|trash)$/, handle: guarded(act) },
  { method: "GET", path: `${base}/labels`, handle: guarded(listLabels) },
  { method: "POST", path: `${base}/labels`, handle: guarded(createLabel) },
];
