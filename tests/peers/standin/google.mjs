// Google's OAuth 2.0 endpoints for installed applications and the Gmail
// profile, as a consenting user and Google answer them:
//   GET  /o/oauth2/v2/auth          302 to the redirect URI with code and state
//                                   (state.consent "deny": error=access_denied;
//                                   "no-code": only the state)
//   POST /token                     authorization_code (PKCE S256 checked) and
//                                   refresh_token grants; invalid_grant otherwise
//   GET  /gmail/v1/users/me/profile the signed-in address for a live access token
//   POST /revoke                    withdraws a refresh token; 400 when unknown
// State: email, consent, expiresIn, scope, omitRefreshToken, rotate (refresh
// replies carry a new refresh token), clientId/clientSecret (checked when
// set), and what was issued: codes, refreshTokens, accessTokens. The Gmail
// mailbox routes are in gmail_api.mjs, the address book in address_books.mjs.
import { createHash } from "node:crypto";
import { addressBookState, peopleRoutes } from "./address_books.mjs";
import { gmailRoutes, gmailState } from "./gmail_api.mjs";

const allScopes = [
  "https://www.googleapis.com/auth/gmail.modify",
  "https://www.googleapis.com/auth/gmail.send",
  "https://www.googleapis.com/auth/contacts.readonly",
].join(" ");

const initialState = () => ({
  email: "someone@gmail.test",
  consent: "allow",
  expiresIn: 3599,
  scope: allScopes,
  omitRefreshToken: false,
  rotate: false,
  clientId: null,
  clientSecret: null,
  codes: {},
  refreshTokens: [],
  accessTokens: [],
  counter: 0,
  ...gmailState(),
  ...addressBookState(),
});

const invalidGrant = (description) => ({
  status: 400,
  json: { error: "invalid_grant", error_description: description },
});

const next = (state, prefix) => `${prefix}-${++state.counter}-${Math.random().toString(36).slice(2, 10)}`;

function issue(state, refreshToken) {
  const access = next(state, "ya29.at");
  state.accessTokens.push(access);
  const reply = { access_token: access, expires_in: state.expiresIn, token_type: "Bearer" };
  if (state.scope !== null) reply.scope = state.scope;
  if (refreshToken) reply.refresh_token = refreshToken;
  return reply;
}

function authorize(req, { state }) {
  const q = new URLSearchParams(req.query);
  const redirect = q.get("redirect_uri");
  if (!redirect || q.get("response_type") !== "code" || q.get("code_challenge_method") !== "S256")
    return { status: 400, body: "invalid_request" };
  if (state.clientId && q.get("client_id") !== state.clientId) return { status: 401, body: "invalid_client" };
  const back = new URLSearchParams();
  back.set("state", q.get("state") ?? "");
  if (state.consent === "deny") back.set("error", "access_denied");
  else if (state.consent !== "no-code") {
    const code = next(state, "4/0code");
    state.codes[code] = { challenge: q.get("code_challenge"), redirect, clientId: q.get("client_id") };
    back.set("code", code);
    back.set("scope", state.scope ?? "");
  }
  return { status: 302, headers: { location: `${redirect}?${back}` } };
}

function token(req, { state }) {
  const f = new URLSearchParams(req.body);
  if ((state.clientId && f.get("client_id") !== state.clientId) ||
      (state.clientSecret && f.get("client_secret") !== state.clientSecret))
    return { status: 401, json: { error: "invalid_client" } };
  if (f.get("grant_type") === "authorization_code") {
    const issued = state.codes[f.get("code")];
    if (!issued) return invalidGrant("Malformed auth code.");
    delete state.codes[f.get("code")];
    const challenge = createHash("sha256").update(f.get("code_verifier") ?? "").digest("base64url");
    if (challenge !== issued.challenge) return invalidGrant("Invalid code verifier.");
    if (f.get("redirect_uri") !== issued.redirect) return { status: 400, json: { error: "redirect_uri_mismatch" } };
    let refresh = null;
    if (!state.omitRefreshToken) {
      refresh = next(state, "1//rt");
      state.refreshTokens.push(refresh);
    }
    return { json: issue(state, refresh) };
  }
  if (f.get("grant_type") === "refresh_token") {
    const old = f.get("refresh_token");
    const i = state.refreshTokens.indexOf(old);
    if (i < 0) return invalidGrant("Token has been expired or revoked.");
    let rotated = null;
    if (state.rotate) {
      rotated = next(state, "1//rt");
      state.refreshTokens[i] = rotated;
    }
    return { json: issue(state, rotated) };
  }
  return { status: 400, json: { error: "unsupported_grant_type" } };
}

function profile(req, { state }) {
  const bearer = (req.headers.authorization ?? "").replace(/^Bearer /, "");
  if (!state.accessTokens.includes(bearer))
    return { status: 401, json: { error: { code: 401, message: "Request had invalid authentication credentials." } } };
  return { json: { emailAddress: state.email, messagesTotal: 0, threadsTotal: 0, historyId: String(state.historyId) } };
}

function revoke(req, { state }) {
  const t = new URLSearchParams(req.body).get("token");
  const i = state.refreshTokens.indexOf(t);
  if (i < 0) return { status: 400, json: { error: "invalid_token", error_description: "Token expired or revoked" } };
  state.refreshTokens.splice(i, 1);
  return { json: {} };
}

export const googleRoutes = [
  { method: "GET", path: "/o/oauth2/v2/auth", handle: authorize },
  { method: "POST", path: "/token", handle: token },
  { method: "GET", path: "/gmail/v1/users/me/profile", handle: profile },
  { method: "POST", path: "/revoke", handle: revoke },
  ...gmailRoutes,
  ...peopleRoutes,
];

export const googleStandins = { google: () => ({ routes: googleRoutes, initialState }) };
