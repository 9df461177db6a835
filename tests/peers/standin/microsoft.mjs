// The Microsoft identity platform's personal-account tenant and the part of
// Graph v1.0 the Outlook provider reads, as a consenting user and the
// services answer them:
//   GET  /consumers/oauth2/v2.0/authorize   302 to the redirect URI with code and state
//                                           (state.consent "deny": error=access_denied;
//                                           "no-code": only the state)
//   POST /consumers/oauth2/v2.0/token       authorization_code (PKCE S256 checked) and
//                                           refresh_token grants; every refresh rotates
//                                           the refresh token and retires the old one
//   GET  /v1.0/me                           mail and userPrincipalName for a live token
//   GET  /v1.0/me/mailFolders               top-level folders, $filter=displayName eq '<name>'
//                                           (letter case ignored), pages of folderPageSize (10)
//   POST /v1.0/me/mailFolders               {displayName}: 201, or 409 when the name is taken
//   GET  /v1.0/me/mailFolders/<f>           id, displayName, totalItemCount, unreadItemCount
//   GET  /v1.0/me/mailFolders/<f>/messages  and GET /v1.0/me/messages: $select, $top, $skip,
//                                           $orderby=receivedDateTime desc, $filter on
//                                           receivedDateTime gt, isRead eq false,
//                                           from/emailAddress/address eq, internetMessageId eq;
//                                           "@odata.nextLink" while more match
//   GET|PATCH|DELETE /v1.0/me/messages/<id> ($select=categories; isRead, categories, draft fields)
//   POST /v1.0/me/messages/<id>/move        {destinationId}: a well-known name or folder id; the
//                                           moved message gets a new id (its old ids kept in
//                                           formerIds) and the old one answers 404
//   POST /v1.0/me/messages/<id>/createReply a draft in Drafts; /attachments; /send (202, to Sent Items)
//   GET  /v1.0/me/messages/<id>/$value      the raw MIME source
//   POST /test/deliver                      a new message (see deliver), stamped with the
//                                           service's clock (Date.now() + clockOffsetMs) when
//                                           no time is given
// Folders <f> are well-known names (inbox, archive, deleteditems, junkemail,
// sentitems, drafts; any letter case) or folder ids.
// State: mail, userPrincipalName, consent, expiresIn, omitRefreshToken,
// clientId, messages [{id, raw, isRead, receivedDateTime, folder, ...}],
// folders [{id, displayName, wellKnownName?}], clockOffsetMs, and what was
// issued: codes, refreshTokens, accessTokens. Test switches: pageSize (caps
// $top), folderPageSize, nextLinkOrigin (next pages announced elsewhere),
// refuseWellKnown (destination names a move refuses), looseSenderFilter. The
// contacts are in address_books.mjs.
import { createHash } from "node:crypto";
import { addressBookState, graphContactRoutes } from "./address_books.mjs";

const initialState = () => ({
  mail: "someone@outlook.test",
  userPrincipalName: "someone@outlook.test",
  consent: "allow",
  expiresIn: 3599,
  omitRefreshToken: false,
  clientId: null,
  messages: [],
  clockOffsetMs: 0,
  codes: {},
  refreshTokens: [],
  accessTokens: [],
  counter: 0,
  ...addressBookState(),
});

const graphScopes = ["User.Read", "Mail.ReadWrite", "Mail.Send", "Contacts.Read"].map(
  (p) => `https://graph.microsoft.com/${p}`,
);

const invalidGrant = (code, description) => ({
  status: 400,
  json: { error: "invalid_grant", error_description: `${code}: ${description}`, error_codes: [Number(code.slice(5))] },
});

const next = (state, prefix) => `${prefix}-${++state.counter}-${Math.random().toString(36).slice(2, 10)}`;

function issue(state, refreshToken) {
  const access = next(state, "EwB.at");
  state.accessTokens.push(access);
  const reply = { token_type: "Bearer", scope: graphScopes.join(" "), expires_in: state.expiresIn, access_token: access };
  if (refreshToken) reply.refresh_token = refreshToken;
  return reply;
}

function authorize(req, { state }) {
  const q = new URLSearchParams(req.query);
  const redirect = q.get("redirect_uri") ?? "";
  const scopes = (q.get("scope") ?? "").split(" ");
  if (!/^http:\/\/localhost:\d+$/.test(redirect) || q.get("response_type") !== "code" ||
      q.get("code_challenge_method") !== "S256" || !scopes.includes("offline_access"))
    return { status: 400, body: "AADSTS900144: invalid_request" };
  if (state.clientId && q.get("client_id") !== state.clientId) return { status: 400, body: "AADSTS700016: unknown client" };
  const back = new URLSearchParams();
  back.set("state", q.get("state") ?? "");
  if (state.consent === "deny") back.set("error", "access_denied");
  else if (state.consent !== "no-code") {
    const code = next(state, "M.C5");
    state.codes[code] = { challenge: q.get("code_challenge"), redirect, clientId: q.get("client_id") };
    back.set("code", code);
  }
  return { status: 302, headers: { location: `${redirect}?${back}` } };
}

function token(req, { state }) {
  const f = new URLSearchParams(req.body);
  if (f.has("client_secret"))
    return { status: 401, json: { error: "invalid_client", error_description: "AADSTS700025: Client is public" } };
  if (state.clientId && f.get("client_id") !== state.clientId)
    return { status: 400, json: { error: "unauthorized_client", error_description: "AADSTS700016: unknown client" } };
  if (f.get("grant_type") === "authorization_code") {
    const issued = state.codes[f.get("code")];
    if (!issued) return invalidGrant("AADSTS70000", "The provided authorization code is invalid.");
    delete state.codes[f.get("code")];
    const challenge = createHash("sha256").update(f.get("code_verifier") ?? "").digest("base64url");
    if (challenge !== issued.challenge) return invalidGrant("AADSTS501481", "The Code_Verifier does not match.");
    if (f.get("redirect_uri") !== issued.redirect) return invalidGrant("AADSTS50011", "The redirect URI does not match.");
    let refresh = null;
    if (!state.omitRefreshToken) {
      refresh = next(state, "M.R3");
      state.refreshTokens.push(refresh);
    }
    return { json: issue(state, refresh) };
  }
  if (f.get("grant_type") === "refresh_token") {
    if (!(f.get("scope") ?? "").split(" ").includes("offline_access"))
      return { status: 400, json: { error: "invalid_scope", error_description: "AADSTS70011: scope" } };
    const i = state.refreshTokens.indexOf(f.get("refresh_token"));
    if (i < 0) return invalidGrant("AADSTS70008", "The provided authorization code or refresh token has expired.");
    const rotated = next(state, "M.R3");
    state.refreshTokens[i] = rotated;
    return { json: issue(state, rotated) };
  }
  return { status: 400, json: { error: "unsupported_grant_type" } };
}

const unauthorized = {
  status: 401,
  json: { error: { code: "InvalidAuthenticationToken", message: "Access token has expired or is not yet valid." } },
};
const bearerOk = (req, state) => state.accessTokens.includes((req.headers.authorization ?? "").replace(/^Bearer /, ""));

function me(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  return { json: { mail: state.mail, userPrincipalName: state.userPrincipalName } };
}

// ---- Mail folders and messages ----

const wellKnown = {
  inbox: "Inbox", archive: "Archive", deleteditems: "Deleted Items", junkemail: "Junk Email",
  sentitems: "Sent Items", drafts: "Drafts",
};
const defaultFolders = () =>
  Object.entries(wellKnown).map(([name, displayName]) => ({ id: `AQMkWK${name}`, displayName, wellKnownName: name }));

function folders(state) {
  state.folders ??= defaultFolders();
  return state.folders;
}

// A well-known name (any letter case) or a folder id.
function resolveFolder(state, nameOrId) {
  const all = folders(state);
  return all.find((f) => f.wellKnownName && f.wellKnownName === String(nameOrId).toLowerCase()) ?? all.find((f) => f.id === nameOrId);
}

const folderOf = (state, m) => m.folder ?? resolveFolder(state, "inbox").id;

function headerValue(raw, name) {
  const head = (raw ?? "").split(/\r?\n\r?\n/)[0].replace(/\r?\n[ \t]+/g, " ");
  const m = new RegExp(`^${name}:[ \\t]*(.*)$`, "im").exec(head);
  return m ? m[1].trim() : null;
}

function addressOf(value) {
  if (!value) return null;
  const angle = /<([^<>\s]+@[^<>\s]+)>/.exec(value);
  if (angle) return angle[1];
  const bare = /([^\s<>,"]+@[^\s<>,"]+)/.exec(value);
  return bare ? bare[1] : null;
}

const recipients = (list) => (list ?? []).map((address) => ({ emailAddress: { address } }));

function literal(text) {
  const m = /^'((?:[^']|'')*)'$/.exec(text);
  return m ? m[1].replace(/''/g, "'") : null;
}

const badRequest = (message) => ({ status: 400, json: { error: { code: "BadRequest", message } } });
const notFound = { status: 404, json: { error: { code: "ErrorItemNotFound", message: "The specified object was not found in the store." } } };

// A message filter as Graph reads the ones the provider sends; null when unknown.
function messageFilter(filter, state) {
  let m;
  if ((m = /^receivedDateTime gt (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)$/.exec(filter))) {
    const bound = Date.parse(m[1]);
    return (x) => Date.parse(x.receivedDateTime) > bound;
  }
  if (filter === "isRead eq false") return (x) => !x.isRead;
  if ((m = /^from\/emailAddress\/address eq (.*)$/.exec(filter))) {
    const want = literal(m[1]);
    if (want === null) return null;
    // looseSenderFilter: a service that matches substrings, as IMAP's FROM does.
    return (x) => {
      const from = (x.fromAddress ?? "").toLowerCase();
      return state.looseSenderFilter ? from.includes(want.toLowerCase()) : from === want.toLowerCase();
    };
  }
  if ((m = /^internetMessageId eq (.*)$/.exec(filter))) {
    const want = literal(m[1]);
    if (want === null) return null;
    return (x) => x.internetMessageId === want;
  }
  return null;
}

const selected = (x, select) => {
  const all = {
    id: x.id,
    receivedDateTime: x.receivedDateTime,
    isRead: x.isRead,
    categories: x.categories,
    from: x.fromAddress ? { emailAddress: { address: x.fromAddress } } : undefined,
    toRecipients: recipients(x.toRecipients),
    ccRecipients: recipients(x.ccRecipients),
    subject: x.subject,
  };
  const keys = select ? ["id", ...select.split(",")] : Object.keys(all);
  const out = { "@odata.etag": `W/"${x.id}"` };
  for (const k of keys) if (all[k] !== undefined) out[k] = all[k];
  return out;
};

// One page of `found`; "@odata.nextLink" at the stand-in's own address, or
// at state.nextLinkOrigin when a test sets one.
function paged(req, state, found, render, defaultTop) {
  const q = new URLSearchParams(req.query);
  let top = Number(q.get("$top") ?? defaultTop);
  if (state.pageSize) top = Math.min(top, state.pageSize);
  const skip = Number(q.get("$skip") ?? 0);
  const reply = { "@odata.context": "https://graph.microsoft.com/v1.0/$metadata", value: found.slice(skip, skip + top).map(render) };
  if (skip + top < found.length) {
    const more = new URLSearchParams(q);
    more.set("$skip", String(skip + top));
    reply["@odata.nextLink"] = `${state.nextLinkOrigin ?? `https://${req.headers.host}`}${req.path}?${more}`;
  }
  return { json: reply };
}

function listMessages(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const q = new URLSearchParams(req.query);
  const orderby = q.get("$orderby");
  if (orderby !== null && orderby !== "receivedDateTime desc") return badRequest("unsupported $orderby");
  const parts = req.path.split("/");
  let found = [...state.messages];
  if (parts[3] === "mailFolders") {
    const folder = resolveFolder(state, decodeURIComponent(parts[4]));
    if (!folder) return notFound;
    found = found.filter((x) => folderOf(state, x) === folder.id);
  }
  const filter = q.get("$filter");
  if (filter) {
    const keep = messageFilter(filter, state);
    if (!keep) return badRequest(`Invalid filter clause: ${filter}`);
    found = found.filter(keep);
  }
  if (orderby) found.sort((a, b) => Date.parse(b.receivedDateTime) - Date.parse(a.receivedDateTime));
  return paged(req, state, found, (x) => selected(x, q.get("$select")), 10);
}

function listFolders(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const q = new URLSearchParams(req.query);
  let found = [...folders(state)];
  const filter = q.get("$filter");
  if (filter) {
    const m = /^displayName eq (.*)$/.exec(filter);
    const want = m ? literal(m[1]) : null;
    if (want === null) return badRequest(`Invalid filter clause: ${filter}`);
    found = found.filter((f) => f.displayName.toLowerCase() === want.toLowerCase());
  }
  return paged(req, { ...state, pageSize: state.folderPageSize ?? 10 }, found, (f) => ({ id: f.id, displayName: f.displayName }), 10);
}

function createFolder(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const name = req.json?.displayName;
  if (typeof name !== "string" || !name) return badRequest("displayName is required");
  if (folders(state).some((f) => f.displayName.toLowerCase() === name.toLowerCase()))
    return { status: 409, json: { error: { code: "ErrorFolderExists", message: "A folder with the specified name already exists." } } };
  const folder = { id: `AAMkFolder${++state.counter}=`, displayName: name };
  folders(state).push(folder);
  return { status: 201, json: folder };
}

function folderInfo(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const folder = resolveFolder(state, decodeURIComponent(req.path.split("/")[4]));
  if (!folder) return notFound;
  const inside = state.messages.filter((x) => folderOf(state, x) === folder.id);
  return { json: { id: folder.id, displayName: folder.displayName, totalItemCount: inside.length, unreadItemCount: inside.filter((x) => !x.isRead).length } };
}

const messageById = (state, req) => state.messages.find((x) => x.id === decodeURIComponent(req.path.split("/")[4]));

function getMessage(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const found = messageById(state, req);
  if (!found) return notFound;
  return { json: selected(found, new URLSearchParams(req.query).get("$select")) };
}

const patchable = ["isRead", "categories", "subject", "toRecipients", "ccRecipients", "bccRecipients", "replyTo", "body", "internetMessageHeaders"];

function patchMessage(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const found = messageById(state, req);
  if (!found) return notFound;
  for (const [k, v] of Object.entries(req.json ?? {})) {
    if (!patchable.includes(k)) return badRequest(`Property ${k} is not writable`);
    if (k === "internetMessageHeaders" && !found.isDraft) return badRequest("Headers can be set on drafts only");
    found[k] = ["toRecipients", "ccRecipients", "bccRecipients", "replyTo"].includes(k) ? v.map((r) => r.emailAddress.address) : v;
  }
  return { json: selected(found) };
}

function deleteMessage(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const i = state.messages.findIndex((x) => x.id === decodeURIComponent(req.path.split("/")[4]));
  if (i < 0) return notFound;
  state.messages.splice(i, 1);
  return { status: 204 };
}

function moveMessage(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const found = messageById(state, req);
  if (!found) return notFound;
  const destination = req.json?.destinationId;
  if ((state.refuseWellKnown ?? []).includes(destination)) return badRequest(`Id is malformed: ${destination}`);
  const folder = resolveFolder(state, destination);
  if (!folder) return { status: 404, json: { error: { code: "ErrorFolderNotFound", message: "The folder was not found." } } };
  found.folder = folder.id;
  found.formerIds = [...(found.formerIds ?? []), found.id];
  found.id = `AAMkMoved${++state.counter}=`;
  return { status: 201, json: selected(found) };
}

function createReply(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const original = messageById(state, req);
  if (!original) return notFound;
  const draft = {
    id: `AAMkDraft${++state.counter}=`, raw: "", isRead: true, isDraft: true, folder: resolveFolder(state, "drafts").id,
    receivedDateTime: new Date().toISOString().replace(/\.\d+Z$/, "Z"), replyTo: [], attachments: [],
    subject: `RE: ${headerValue(original.raw, "Subject") ?? ""}`, replyOf: original.id,
    toRecipients: [original.fromAddress, ...(original.toRecipients ?? [])].filter(Boolean),
    ccRecipients: original.ccRecipients ?? [],
  };
  state.messages.push(draft);
  return { status: 201, json: selected(draft) };
}

function addAttachment(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const found = messageById(state, req);
  if (!found) return notFound;
  const a = { id: `AAMkAtt${++state.counter}=`, ...(req.json ?? {}) };
  found.attachments = [...(found.attachments ?? []), a];
  return { status: 201, json: a };
}

function sendDraft(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const found = messageById(state, req);
  if (!found) return notFound;
  if (!found.isDraft) return badRequest("Only drafts can be sent");
  found.isDraft = false;
  found.folder = resolveFolder(state, "sentitems").id;
  found.id = `AAMkSent${++state.counter}=`;  // a sent item is a new item
  return { status: 202 };
}

function raw(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const id = decodeURIComponent(req.path.split("/")[4]);
  const found = state.messages.find((x) => x.id === id);
  if (!found) return notFound;
  return { headers: { "content-type": "application/octet-stream" }, body: found.raw };
}

// {id?, raw, isRead?, receivedDateTime?, folder? (well-known name or id),
//  categories?, toRecipients?, ccRecipients?}: From, To and Message-ID are
// read from the raw text unless given.
function deliver(req, { state }) {
  const m = req.json ?? {};
  const at = m.receivedDateTime ?? new Date(Date.now() + state.clockOffsetMs).toISOString().replace(/\.\d+Z$/, "Z");
  const id = m.id ?? `AAMkAD${next(state, "msg").replace(/[^A-Za-z0-9]/g, "")}=`;
  const rawText = m.raw ?? "";
  const folder = m.folder ? resolveFolder(state, m.folder)?.id : undefined;
  const list = (name) => (headerValue(rawText, name) ?? "").split(",").map(addressOf).filter(Boolean);
  state.messages.push({
    id, raw: rawText, isRead: m.isRead, receivedDateTime: at, folder, categories: m.categories,
    fromAddress: m.fromAddress ?? addressOf(headerValue(rawText, "From")),
    internetMessageId: m.internetMessageId ?? headerValue(rawText, "Message-ID"),
    toRecipients: m.toRecipients ?? list("To"), ccRecipients: m.ccRecipients ?? list("Cc"),
  });
  return { json: { id, receivedDateTime: at } };
}

const messagePath = (tail) => new RegExp(`^/v1\\.0/me/messages/[^/]+${tail}$`);

export const microsoftRoutes = [
  { method: "GET", path: "/consumers/oauth2/v2.0/authorize", handle: authorize },
  { method: "POST", path: "/consumers/oauth2/v2.0/token", handle: token },
  { method: "GET", path: "/v1.0/me", handle: me },
  { method: "GET", path: "/v1.0/me/mailFolders", handle: listFolders },
  { method: "POST", path: "/v1.0/me/mailFolders", handle: createFolder },
  { method: "GET", path: /^\/v1\.0\/me\/mailFolders\/[^/]+$/, handle: folderInfo },
  { method: "GET", path: /^\/v1\.0\/me\/mailFolders\/[^/]+\/messages$/, handle: listMessages },
  { method: "GET", path: "/v1.0/me/messages", handle: listMessages },
  { method: "GET", path: messagePath("/\\$value"), handle: raw },
  { method: "GET", path: messagePath(""), handle: getMessage },
  { method: "PATCH", path: messagePath(""), handle: patchMessage },
  { method: "DELETE", path: messagePath(""), handle: deleteMessage },
  { method: "POST", path: messagePath("/move"), handle: moveMessage },
  { method: "POST", path: messagePath("/createReply"), handle: createReply },
  { method: "POST", path: messagePath("/attachments"), handle: addAttachment },
  { method: "POST", path: messagePath("/send"), handle: sendDraft },
  { method: "POST", path: "/test/deliver", handle: deliver },
  ...graphContactRoutes,
];

export const microsoftStandins = { microsoft: () => ({ routes: microsoftRoutes, initialState }) };
