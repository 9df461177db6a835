/*
 * Keeps accounts supplied with Google access tokens and withdraws refresh tokens. get_valid_token
 * answers from the shared cache when it can; otherwise it trades the refresh token, held in
 * account.password, for a new access token and has adopt_renewed_token cache it and store a
 * rotated refresh token before returning. Revoking is separate and leaves the cache untouched.
 */
#include "gmail/tokens.h"

#include "account_list/account_store.h"
#include "gmail/oauth.h"
#include "gmail/settings.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"
#include "spine/log.h"

#include <fmt/format.h>

namespace gmail {

namespace {

http::Request token_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) {
  auto s = gmail_settings();
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  r.body = http::form_body(fields);
  r.connect_timeout = s.connect_timeout;
  r.timeout = s.timeout;
  return r;
}

}  // namespace

asio::awaitable<std::expected<RefreshedToken, std::string>> refresh_access_token_with_scope(std::string refresh_token) {
  auto s = gmail_settings();
  oauth::RefreshGrant grant;
  grant.token_endpoint = s.token_endpoint;
  grant.fields = {{"refresh_token", refresh_token},
                  {"client_id", s.client_id},
                  {"client_secret", s.client_secret},
                  {"grant_type", "refresh_token"}};
  grant.connect_timeout = s.connect_timeout;
  grant.timeout = s.timeout;
  auto parsed = co_await oauth::refresh_grant(std::move(grant));
  // The error text may reach a log line or the interface, so the client id and secret are replaced
  // first.
  if (!parsed) co_return std::unexpected(redact_client(parsed.error()));
  co_return RefreshedToken{std::move(parsed->access_token), parsed->expires_in, std::move(parsed->scope),
                           std::move(parsed->refresh_token)};
}

// account and renewed are references read after a suspension, so the caller must keep both alive
// until the await ends. get_valid_token does so by awaiting at once with objects in its own frame.
asio::awaitable<void> adopt_renewed_token(spine::AppHandle h, const accounts::Account& account,
                                          const RefreshedToken& renewed) {
  const std::int64_t expires_at = cache_expiry_ms(wall_clock_ms(), renewed.expires_in);
  h.state->gmail_tokens.with([&](auto& map) {
    map.insert_or_assign(account.id, spine::GmailTokenCache{renewed.access_token, expires_at});
  });
  if (renewed.refresh_token && !renewed.refresh_token->empty() && *renewed.refresh_token != account.password) {
    // The job is handed to on_blocking, away from this coroutine, so it carries its own copies.
    auto job = [h, id = account.id, token = *renewed.refresh_token] {
      return accounts::store_rotated_refresh_token(h, id, token);
    };
    auto stored = co_await rt::on_blocking(std::move(job));
    // A failed store is only logged: the access token is already cached, and get_valid_token still
    // returns it.
    if (!stored)
      spine::write_log_line(fmt::format("[tandrel:gmail] stage=token_rotation email={} status=error err={}",
                                        account.email, spine::quote_for_log(stored.error())));
  }
}

asio::awaitable<std::expected<std::string, std::string>> get_valid_token(spine::AppHandle h, accounts::Account account) {
  const std::int64_t now = wall_clock_ms();
  auto cached = h.state->gmail_tokens.with([&](auto& map) -> std::optional<std::string> {
    auto it = map.find(account.id);
    // With now at 1,000,000 a token expiring at 1,060,000 is renewed, while one expiring at
    // 1,060,001 is still used. The string is copied out inside the locked call.
    if (it != map.end() && it->second.expires_at_ms > now + 60'000) return it->second.access_token;
    return std::nullopt;
  });
  if (cached) co_return *cached;

  auto renewed = co_await refresh_access_token_with_scope(account.password);
  if (!renewed) co_return std::unexpected(renewed.error());
  co_await adopt_renewed_token(h, account, *renewed);
  co_return std::move(renewed->access_token);
}

asio::awaitable<std::expected<void, std::string>> revoke_refresh_token(std::string refresh_token) {
  auto request = token_form(gmail_settings().revoke_endpoint, {{"token", refresh_token}});
  auto res = co_await http::send(std::move(request));
  if (!res) {
    // A failed transfer can still carry a status; it then decides just as a full reply's would,
    // with no body to quote.
    if (auto status = res.error().status) {
      if ((*status >= 200 && *status <= 299) || *status == 400) co_return std::expected<void, std::string>{};
      co_return std::unexpected(fmt::format("Token revoke {}: ", http::status_text(*status)));
    }
    co_return std::unexpected("Token revoke: " + res.error().message);
  }
  if ((res->status >= 200 && res->status <= 299) || res->status == 400) co_return std::expected<void, std::string>{};
  co_return std::unexpected(fmt::format("Token revoke {}: {}", http::status_text(res->status), res->body));
}

}  // namespace gmail
