/*
 * Serves access tokens from the cache shared in AppState and renews them through the OAuth refresh
 * grant. A renewal caches the new access token first, then keeps a rotated refresh token both in
 * the caller's account and in the stored secret. A caller whose token Graph refuses must call
 * forget_token, or the same token is served until it nears its expiry.
 */
#include "outlook/tokens.h"

#include "account_list/account_store.h"
#include "account_list/secrets.h"
#include "outlook/graph.h"
#include "outlook/settings.h"
#include "platform/runtime/runtime.h"
#include "spine/log.h"

namespace outlook {

asio::awaitable<std::expected<RefreshedToken, std::string>> refresh_access_token(std::string refresh_token) {
  auto s = outlook_settings();
  oauth::RefreshGrant grant;
  grant.token_endpoint = token_endpoint(s);
  grant.fields = {{"refresh_token", std::move(refresh_token)},
                  {"client_id", s.client_id},
                  {"grant_type", "refresh_token"},
                  {"scope", scope_list()}};
  // Either marker in a refusal means the refresh token itself is spent, which callers must tell
  // apart from a passing failure.
  grant.expired_markers = {"invalid_grant", "AADSTS70008"};
  grant.connect_timeout = s.connect_timeout;
  grant.timeout = s.timeout;
  auto parsed = co_await oauth::refresh_grant(std::move(grant));
  if (!parsed) co_return std::unexpected(parsed.error());
  co_return RefreshedToken{std::move(parsed->access_token), parsed->expires_in, std::move(parsed->refresh_token)};
}

void cache_token(spine::AppState& state, const std::string& account_id, std::string access_token,
                 std::int64_t expires_at_ms) {
  state.outlook_tokens.with([&](auto& map) {
    map.insert_or_assign(account_id, spine::OutlookTokenCache{std::move(access_token), expires_at_ms});
  });
}

// Erasing an absent account does nothing; the next get_valid_token has to renew.
void forget_token(spine::AppState& state, const std::string& account_id) {
  state.outlook_tokens.with([&](auto& map) { map.erase(account_id); });
}

asio::awaitable<std::expected<std::string, std::string>> get_valid_token(spine::AppHandle h,
                                                                        accounts::Account& account) {
  const std::int64_t now = oauth::wall_clock_ms();
  auto cached = h.state->outlook_tokens.with([&](auto& map) -> std::optional<std::string> {
    auto it = map.find(account.id);
    // With now at 1,000,000, an expiry of 1,060,000 already renews and 1,060,001 still serves the
    // cached token. The string is copied out while the lock is held.
    if (it != map.end() && it->second.expires_at_ms > now + 60'000) return it->second.access_token;
    return std::nullopt;
  });
  if (cached) co_return *cached;

  // Another holder of the account may have stored a rotated token since this
  // copy was taken; the identity platform may no longer take the old one.
  if (auto latest = accounts::cached_account_secret(account.id); latest && !latest->empty()) account.password = *latest;
  auto renewed = co_await refresh_access_token(account.password);
  if (!renewed) co_return std::unexpected(renewed.error());
  // The clock is read again because the request took time since `now` was taken.
  cache_token(*h.state, account.id, renewed->access_token, oauth::cache_expiry_ms(oauth::wall_clock_ms(), renewed->expires_in));
  // An absent, empty or unchanged refresh token leaves the stored secret alone.
  if (renewed->refresh_token && !renewed->refresh_token->empty() && *renewed->refresh_token != account.password) {
    account.password = *renewed->refresh_token;
    // The job owns copies of all it needs, so it does not touch the caller's account while it
    // runs.
    auto job = [h, id = account.id, token = *renewed->refresh_token] {
      return accounts::store_rotated_refresh_token(h, id, token);
    };
    auto stored = co_await rt::on_local(std::move(job));
    // A failed store is only logged: the access token is still good, and account.password already
    // holds the new refresh token for this holder.
    if (!stored) log("token_rotation", account.email, "status=error err=" + spine::quote_for_log(stored.error()));
  }
  co_return std::move(renewed->access_token);
}

}  // namespace outlook
