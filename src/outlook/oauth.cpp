/*
 * Takes a user from the browser sign-in to a saved, connected Outlook account. start_oauth_flow
 * spawns a detached task that awaits run_oauth_flow, which drives the other functions in a fixed
 * order: the listener's port shapes the authorization URL, the callback yields a code, the code
 * yields tokens, and the access token yields the profile whose address names the account. The
 * first step that fails ends the flow with its text as the error. The account is registered near
 * the end, so a sign-in that breaks off earlier registers none.
 */
#include "outlook/oauth.h"

#include "account_list/account_store.h"
#include "outlook/graph.h"
#include "outlook/settings.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"
#include "platform/util/url.h"
#include "spine/events.h"
#include "spine/log.h"
#include "spine/top_hooks.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace outlook {

using accounts::Account;

std::string redirect_uri(std::uint16_t port) { return fmt::format("http://localhost:{}", port); }

// Fills the query by hand, so values that may hold reserved characters are percent-encoded first:
// the redirect's "://" and ":", the scope list and the state. The challenge goes in as it is,
// because S256 challenges are unpadded base64url text, which is already URL-safe.
std::string authorization_url(std::uint16_t port, const std::string& challenge, const std::string& state) {
  auto s = outlook_settings();
  return fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&code_challenge={}&code_challenge_method=S256"
      "&state={}&prompt=select_account",
      authorization_endpoint(s), s.client_id, util::percent_encode(redirect_uri(port)),
      util::percent_encode(scope_list()), challenge, util::percent_encode(state));
}

// `redirect` has to equal the redirect sent in the authorization URL, and `verifier` has to be the
// one its challenge was derived from; the token endpoint compares both. A failed exchange passes
// its own error on, while an unreadable answer gets the "Parse token response: " prefix.
asio::awaitable<std::expected<TokenResponse, std::string>> exchange_code(std::string code, std::string redirect,
                                                                         std::string verifier) {
  auto s = outlook_settings();
  oauth::CodeExchange x;
  x.token_endpoint = token_endpoint(s);
  x.client_id = s.client_id;
  x.code = std::move(code);
  x.redirect_uri = std::move(redirect);
  x.verifier = std::move(verifier);
  x.connect_timeout = s.connect_timeout;
  x.timeout = s.timeout;
  auto body = co_await oauth::exchange_code(std::move(x));
  if (!body) co_return std::unexpected(body.error());
  auto parsed = oauth::parse_token_response(*body);
  if (!parsed) co_return std::unexpected("Parse token response: " + parsed.error());
  co_return std::move(*parsed);
}

asio::awaitable<std::expected<UserProfile, std::string>> get_profile(std::string access_token) {
  auto s = outlook_settings();
  http::Request r;
  r.url = graph_root(s) + "?$select=mail,userPrincipalName";
  r.headers.push_back({"Authorization", "Bearer " + access_token, true});
  r.connect_timeout = s.connect_timeout;
  r.timeout = s.timeout;
  auto res = co_await http::send(std::move(r));
  if (!res) {
    // An error that carries a status came after an answer had begun, and its message goes out
    // unchanged; without a status no answer arrived, so the prefix says which request failed.
    if (res.error().status) co_return std::unexpected(res.error().message);
    co_return std::unexpected("Profile request: " + res.error().message);
  }
  if (res->status < 200 || res->status > 299)
    co_return std::unexpected(fmt::format("Profile {}: {}", http::status_text(res->status), res->body));
  // The third argument turns exceptions off: bad JSON comes back as a discarded value and is
  // reported below with the body.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  std::string reason;
  UserProfile p;
  p.body = res->body;
  if (j.is_discarded()) reason = "not JSON";
  else if (!j.is_object()) reason = "not a JSON object";
  else
    for (auto [key, slot] : {std::pair{"mail", &p.mail}, std::pair{"userPrincipalName", &p.user_principal_name}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) reason = fmt::format("invalid field `{}`", key);
      else *slot = it->get<std::string>();
    }
  if (!reason.empty()) co_return std::unexpected(fmt::format("Parse profile: {}: {}", reason, res->body));
  co_return p;
}

asio::awaitable<std::expected<Account, std::string>> run_oauth_flow(spine::AppHandle h, provider::FinishSignIn finish,
                                                                   std::optional<std::string> mode) {
  auto s = outlook_settings();
  auto ex = co_await asio::this_coro::executor;
  // Bound before the URL is built, because the port the listener got is part of the redirect
  // address. It also means the port is listening by the time the browser is sent back to it.
  auto bound = oauth::LoopbackListener::bind(ex);
  if (!bound) co_return std::unexpected(bound.error());
  auto& listener = **bound;

  const std::string verifier = oauth::generate_code_verifier();
  // Goes out in the URL and is handed to wait_for_callback as well, which ties the callback to
  // this sign-in.
  const std::string state = generate_state();
  const std::string redirect = redirect_uri(listener.port());
  const std::string url = authorization_url(listener.port(), oauth::code_challenge(verifier), state);

  auto& open = spine::top_hooks().open_in_default_browser;
  if (!open) co_return std::unexpected("Open browser: no URL opener in this program");
  auto opened = co_await open(url);
  if (!opened) co_return std::unexpected("Open browser: " + opened.error());

  oauth::WaitLimits limits{s.redirect_wait, s.redirect_read_wait};
  auto outcome = co_await oauth::wait_for_callback(listener, state, limits);
  // Closed before the outcome is looked at, so the port is released on success, denial and failure
  // alike.
  listener.close();
  if (!outcome) co_return std::unexpected(outcome.error());
  if (auto* denied = std::get_if<oauth::AuthorizationError>(&*outcome))
    co_return std::unexpected("Microsoft denied the request: " + denied->value);
  auto& code = std::get<oauth::AuthorizationCode>(*outcome).value;

  auto tokens = co_await exchange_code(code, redirect, verifier);
  if (!tokens) co_return std::unexpected(tokens.error());
  // The refresh token becomes the stored secret of the account, so its absence ends the flow here,
  // before the profile is fetched or anything is registered.
  if (!tokens->refresh_token || tokens->refresh_token->empty())
    co_return std::unexpected("No refresh_token. Ensure offline_access scope is requested");
  // Taken from the clock right after the exchange; computing it after the profile request would
  // count that delay as extra token lifetime.
  const std::int64_t expires_at = oauth::cache_expiry_ms(oauth::wall_clock_ms(), tokens->expires_in);

  auto profile = co_await get_profile(tokens->access_token);
  if (!profile) co_return std::unexpected(profile.error());
  // `mail` wins when present; the principal name stands in when Graph gives no mail. With neither,
  // the error carries the raw reply.
  std::optional<std::string> address = profile->mail ? profile->mail : profile->user_principal_name;
  if (!address) co_return std::unexpected("No email in profile: " + profile->body);
  const std::string email = *address;

  // The job copies the handle and the address, so it does not depend on this frame's locals. A
  // value in the result is the refusal text; an empty result lets the sign-in go on.
  auto collision_job = [h, email] { return accounts::check_provider_collision(h, email, "outlook"); };
  if (auto collision = co_await rt::on_local(std::move(collision_job))) co_return std::unexpected(*collision);

  Account account;
  account.id = util::uuid_v4();
  account.provider = "outlook";
  account.email = email;
  account.status = "connected";
  account.enabled = true;
  account.password = *tokens->refresh_token;
  account.contacts_sync_enabled = true;
  account.contacts_scope_granted = true;
  account.mode = mode;
  account.send_scope_granted = true;

  auto register_job = [h, account] { return accounts::register_signed_in_account(h, account); };
  auto registered = co_await rt::on_local(std::move(register_job));
  if (!registered) {
    log("oauth_register", email, "status=error err=" + spine::quote_for_log(registered.error()));
    co_return std::unexpected(registered.error());
  }
  // Caches the token under the id of the account that registration returned, not the id generated
  // above, since re-authorizing may give back an account that exists already. It captures this
  // frame by reference, so `finish` must not keep it beyond the call.
  auto seed = [&](const Account& connected) { cache_token(*h.state, connected.id, tokens->access_token, expires_at); };
  Account reply = finish(h, *registered, seed);
  log("oauth_connected", email, "status=ok");
  co_return reply;
}

void start_oauth_flow(const spine::AppHandle& h, provider::FinishSignIn finish, std::optional<std::string> mode) {
  // The lambda captures nothing and takes everything as parameters: these are moved or copied into
  // the coroutine frame, while captures would die with the lambda object when start_oauth_flow
  // returns, with the task still running.
  auto task = [](spine::AppHandle h, provider::FinishSignIn finish,
                 std::optional<std::string> mode) -> asio::awaitable<void> {
    auto done = co_await run_oauth_flow(h, std::move(finish), std::move(mode));
    if (done) co_return;
    spine::write_stderr_line("[tandrel:outlook] OAuth failed: " + done.error());
    log("oauth", std::nullopt, "status=error err=" + spine::quote_for_log(done.error()));
    // The failure is already on standard error and in the log, so an exception from the event is
    // dropped instead of ending the detached task with it.
    try {
      spine::emit("outlook:error", nlohmann::json(done.error()));
    } catch (...) {
    }
  };
  rt::spawn(task(h, std::move(finish), std::move(mode)), "outlook::start_oauth_flow");
}

}  // namespace outlook
