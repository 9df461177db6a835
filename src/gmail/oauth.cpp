/*
 * Connects a Gmail account through a browser sign-in. run_oauth_flow carries the whole path in a
 * fixed order: bind the loopback listener, open the browser, wait for the callback, exchange the
 * code for tokens, read the profile, register the account and hand it to `finish` together with a
 * way to cache the first access token. Each step returns its failure as text, and the first
 * failure ends the flow. start_oauth_flow runs the same path detached and turns a failure into log
 * lines and an event.
 */
#include "gmail/oauth.h"

#include "account_list/account_store.h"
#include "account_list/secrets.h"
#include "gmail/settings.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"
#include "platform/util/url.h"
#include "spine/events.h"
#include "spine/log.h"
#include "spine/top_hooks.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>

namespace gmail {

namespace {

using accounts::Account;
template <class T>
using Result = std::expected<T, std::string>;

// An empty email is written as "-", so the field keeps a value in the line even when a flow failed
// before the address was known.
void log_stage(std::string_view stage, std::string_view email, std::string_view detail) {
  spine::write_log_line(fmt::format("[tandrel:gmail] stage={} email={} {}", stage, email.empty() ? "-" : email, detail));
}

}  // namespace

// An absent scope leaves both flags false, so the account is recorded as having granted neither.
// Scopes other than these two are passed over, and their order does not matter.
ScopeFlags granted_scopes(const std::optional<std::string>& scope) {
  ScopeFlags flags;
  if (!scope) return flags;
  std::istringstream pieces(*scope);
  std::string piece;
  while (pieces >> piece) {
    if (piece == kScopeContacts) flags.contacts = true;
    if (piece == kScopeSend) flags.send = true;
  }
  return flags;
}

// The redirect here must stay the same text as the redirect_uri that run_oauth_flow later sends
// with the code, because an OAuth server compares the two. The challenge goes in without escaping,
// as S256 challenges are base64url text. Offline access and the consent prompt ask for a refresh
// token, without which run_oauth_flow refuses the sign-in.
std::string authorization_url(std::uint16_t port, const std::string& challenge, const std::string& state) {
  auto s = gmail_settings();
  std::string redirect = fmt::format("http://127.0.0.1:{}", port);
  std::string scopes = fmt::format("{} {} {}", kScopeModify, kScopeSend, kScopeContacts);
  return fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&code_challenge={}&code_challenge_method=S256"
      "&state={}&access_type=offline&prompt=select_account%20consent",
      s.authorization_endpoint, s.client_id, util::percent_encode(redirect), util::percent_encode(scopes), challenge,
      util::percent_encode(state));
}

asio::awaitable<std::expected<TokenResponse, std::string>> exchange_code(std::string code, std::string redirect_uri,
                                                                         std::string verifier) {
  auto s = gmail_settings();
  oauth::CodeExchange x;
  x.token_endpoint = s.token_endpoint;
  x.client_id = s.client_id;
  x.client_secret = s.client_secret;
  x.code = std::move(code);
  x.redirect_uri = std::move(redirect_uri);
  x.verifier = std::move(verifier);
  x.connect_timeout = s.connect_timeout;
  x.timeout = s.timeout;
  auto body = co_await oauth::exchange_code(std::move(x));
  if (!body) co_return std::unexpected(redact_client(body.error()));
  auto parsed = parse_token_response(*body);
  if (!parsed) co_return std::unexpected("Parse token response: " + parsed.error());
  co_return std::move(*parsed);
}

// A 401 answers the bare word AUTH_EXPIRED, so a caller can tell a rejected access token from
// other failures, whose texts carry details.
asio::awaitable<std::expected<UserProfile, std::string>> get_profile(std::string access_token,
                                                                   std::optional<http::Session> session) {
  auto s = gmail_settings();
  http::Request r;
  r.url = s.api_base + "/profile";
  r.headers.push_back({"Authorization", "Bearer " + access_token, true});
  r.connect_timeout = s.connect_timeout;
  r.timeout = s.timeout;
  std::expected<http::Response, http::Error> res;
  if (session) res = co_await session->send(std::move(r));
  else res = co_await http::send(std::move(r));
  // An error that carries a status keeps its own message; one without gets a prefix that names
  // this request.
  if (!res) {
    if (res.error().status) co_return std::unexpected(res.error().message);
    co_return std::unexpected("Profile request: " + res.error().message);
  }
  if (res->status == 401) co_return std::unexpected("AUTH_EXPIRED");
  if (res->status < 200 || res->status > 299)
    co_return std::unexpected(fmt::format("Profile {}: {}", http::status_text(res->status), res->body));
  // Parsing without exceptions gives a discarded value for bad text. The tests run from the
  // outside in, because j[...] may be used only once j is known to be an object that holds the
  // key.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  std::string reason;
  if (j.is_discarded()) reason = "not JSON";
  else if (!j.is_object()) reason = "not a JSON object";
  else if (!j.contains("emailAddress") || !j["emailAddress"].is_string()) reason = "missing or invalid field `emailAddress`";
  else if (!j.contains("historyId") || !j["historyId"].is_string()) reason = "missing or invalid field `historyId`";
  if (!reason.empty()) co_return std::unexpected(fmt::format("Parse profile: {}: {}", reason, res->body));
  co_return UserProfile{j["emailAddress"].get<std::string>(), j["historyId"].get<std::string>()};
}

asio::awaitable<std::expected<Account, std::string>> run_oauth_flow(spine::AppHandle h, provider::FinishSignIn finish,
                                                                   std::optional<std::string> mode) {
  auto s = gmail_settings();
  auto ex = co_await asio::this_coro::executor;
  // Bound before the URL is built, since the port the listener received is part of the redirect
  // address.
  auto bound = oauth::LoopbackListener::bind(ex);
  if (!bound) co_return std::unexpected(bound.error());
  auto& listener = **bound;

  // The verifier stays in this frame and only its challenge goes into the URL; sending the
  // verifier with the code later proves that the same program began the sign-in.
  const std::string verifier = generate_code_verifier();
  const std::string state = generate_state();
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}", listener.port());
  const std::string url = authorization_url(listener.port(), code_challenge(verifier), state);

  auto& open = spine::top_hooks().open_in_default_browser;
  if (!open) co_return std::unexpected("Open browser: no URL opener in this program");
  auto opened = co_await open(url);
  if (!opened) co_return std::unexpected(redact_client("Open browser: " + opened.error()));

  auto outcome = co_await wait_for_callback(listener, state, {s.redirect_wait, s.redirect_read_wait});
  // Closed before the outcome is looked at, so a failed or denied sign-in gives up the port too.
  listener.close();
  if (!outcome) co_return std::unexpected(outcome.error());
  if (auto* denied = std::get_if<oauth::AuthorizationError>(&*outcome))
    co_return std::unexpected("Google denied the request: " + denied->value);
  auto& code = std::get<oauth::AuthorizationCode>(*outcome).value;

  // Read before the request, so the time the exchange takes counts against the token's lifetime.
  // If it took two seconds, a clock read afterwards would put the expiry up to two seconds too
  // late.
  const std::int64_t exchanged_at = wall_clock_ms();
  auto tokens = co_await exchange_code(code, redirect_uri, verifier);
  if (!tokens) co_return std::unexpected(tokens.error());
  // The refresh token is what gets stored for the account, so a reply without one is refused
  // before anything is registered.
  if (!tokens->refresh_token)
    co_return std::unexpected("No refresh_token. Re-authorize with access_type=offline&prompt=consent");
  const std::int64_t expires_at = cache_expiry_ms(exchanged_at, tokens->expires_in);
  const ScopeFlags scopes = granted_scopes(tokens->scope);

  auto profile = co_await get_profile(tokens->access_token);
  if (!profile) co_return std::unexpected(profile.error());
  const std::string email = profile->email_address;

  // Runs on a blocking thread with its own copies of the handle and address. A returned text is
  // the refusal; no value lets the sign-in go on.
  auto collision_job = [h, email] { return accounts::check_provider_collision(h, email, "gmail"); };
  if (auto collision = co_await rt::on_blocking(std::move(collision_job))) co_return std::unexpected(*collision);

  Account account;
  account.id = util::uuid_v4();
  account.provider = "gmail";
  account.email = email;
  account.status = "connected";
  account.enabled = true;
  // The refresh token lives in the password field; revoke_on_removal in the provider reads it from
  // there.
  account.password = *tokens->refresh_token;
  account.contacts_sync_enabled = true;
  account.contacts_scope_granted = scopes.contacts;
  account.mode = mode;
  account.send_scope_granted = scopes.send;

  auto register_job = [h, account] { return accounts::register_signed_in_account(h, account); };
  auto registered = co_await rt::on_blocking(std::move(register_job));
  if (!registered) {
    log_stage("oauth_register", email, "status=error err=" + spine::quote_for_log(registered.error()));
    co_return std::unexpected(registered.error());
  }
  // Captures this frame by reference, so `finish` must call it before returning and must not keep
  // it. The cache key is the id of the account passed in, and an older token under that id is
  // replaced.
  auto seed = [&](const Account& connected) {
    h.state->gmail_tokens.with([&](auto& map) {
      map.insert_or_assign(connected.id, spine::GmailTokenCache{tokens->access_token, expires_at});
    });
  };
  Account reply = finish(h, *registered, seed);
  log_stage("oauth_connected", email, "status=ok");
  co_return reply;
}

void start_oauth_flow(const spine::AppHandle& h, provider::FinishSignIn finish, std::optional<std::string> mode) {
  // The lambda captures nothing on purpose: parameters are moved into the coroutine's frame, while
  // captures would stay in the lambda object, which is gone once start_oauth_flow returns.
  auto task = [](spine::AppHandle h, provider::FinishSignIn finish,
                 std::optional<std::string> mode) -> asio::awaitable<void> {
    auto done = co_await run_oauth_flow(h, std::move(finish), std::move(mode));
    if (done) co_return;
    const std::string text = redact_client(done.error());
    spine::write_stderr_line("[tandrel:gmail] OAuth failed: " + text);
    log_stage("oauth", "", "status=error err=" + spine::quote_for_log(text));
    // The failure is already logged at this point, so an exception from the event is dropped
    // rather than let out of the detached task.
    try {
      spine::emit("gmail:error", nlohmann::json(text));
    } catch (...) {
    }
  };
  rt::spawn(task(h, std::move(finish), std::move(mode)), "gmail::start_oauth_flow");
}

}  // namespace gmail
