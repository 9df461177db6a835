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
//   GET  /v1.0/me/mailFolders/Inbox/messages  $select, $top, $orderby=receivedDateTime desc,
//                                           $filter=receivedDateTime gt <time>, $skip,
//                                           "@odata.nextLink" while more match
//   GET  /v1.0/me/messages/<id>/$value      the raw MIME source
//   POST /test/deliver                      {id?, raw, isRead?, receivedDateTime?}: a new
//                                           inbox message, stamped with the service's clock
//                                           (Date.now() + clockOffsetMs) when no time is given
// State: mail, userPrincipalName, consent, expiresIn, omitRefreshToken,
// clientId, messages [{id, raw, isRead, receivedDateTime}], clockOffsetMs, and
// what was issued: codes, refreshTokens, accessTokens. The contacts are in
// address_books.mjs.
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

function list(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const q = new URLSearchParams(req.query);
  const top = Number(q.get("$top") ?? 10);
  const skip = Number(q.get("$skip") ?? 0);
  if (q.get("$orderby") !== "receivedDateTime desc")
    return { status: 400, json: { error: { code: "BadRequest", message: "unsupported $orderby" } } };
  let found = [...state.messages];
  const filter = q.get("$filter");
  if (filter) {
    const m = /^receivedDateTime gt (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)$/.exec(filter);
    if (!m) return { status: 400, json: { error: { code: "BadRequest", message: `Invalid filter clause: ${filter}` } } };
    const bound = Date.parse(m[1]);
    found = found.filter((x) => Date.parse(x.receivedDateTime) > bound);
  }
  found.sort((a, b) => Date.parse(b.receivedDateTime) - Date.parse(a.receivedDateTime));
  const page = found.slice(skip, skip + top).map((x) => ({
    "@odata.etag": `W/"${x.id}"`,
    id: x.id,
    receivedDateTime: x.receivedDateTime,
    ...(x.isRead === undefined ? {} : { isRead: x.isRead }),
  }));
  const reply = { "@odata.context": "https://graph.microsoft.com/v1.0/$metadata#users('me')/mailFolders('Inbox')/messages", value: page };
  if (skip + top < found.length) {
    const more = new URLSearchParams(q);
    more.set("$skip", String(skip + top));
    reply["@odata.nextLink"] = `https://${req.headers.host}${req.path}?${more}`;
  }
  return { json: reply };
}

function raw(req, { state }) {
  if (!bearerOk(req, state)) return unauthorized;
  const id = decodeURIComponent(req.path.split("/")[4]);
  const found = state.messages.find((x) => x.id === id);
  if (!found) return { status: 404, json: { error: { code: "ErrorItemNotFound", message: "Not found." } } };
  return { headers: { "content-type": "application/octet-stream" }, body: found.raw };
}

function deliver(req, { state }) {
  const m = req.json ?? {};
  const at = m.receivedDateTime ?? new Date(Date.now() + state.clockOffsetMs).toISOString().replace(/\.\d+Z$/, "Z");
  const id = m.id ?? `AAMkAD${next(state, "msg").replace(/[^A-Za-z0-9]/g, "")}=`;
  state.messages.push({ id, raw: m.raw ?? "", isRead: m.isRead, receivedDateTime: at });
  return { json: { id, receivedDateTime: at } };
}

export const microsoftRoutes = [
  { method: "GET", path: "/consumers/oauth2/v2.0/authorize", handle: authorize },
  { method: "POST", path: "/consumers/oauth2/v2.0/token", handle: token },
  { method: "GET", path: "/v1.0/me", handle: me },
  { method: "GET", path: "/v1.0/me/mailFolders/Inbox/messages", handle: list },
  { method: "GET", path: /^\/v1\.0\/me\/messages\/[^/]+\/\$value$/, handle: raw },
  { method: "POST", path: "/test/deliver", handle: deliver },
  ...graphContactRoutes,
];

export const microsoftStandins = { microsoft: () => ({ routes: microsoftRoutes, initialState }) };
