// The Outlook access-token cache: one token per account in
// AppState::outlook_tokens, renewed with the account's refresh token when
// less than 60 s of its stored life remain. The only way any Graph request
// obtains its access token. The lock is held for one look-up or insertion,
// never across a request.
#pragma once
#include "account_list/records.h"
#include "platform/oauth_loopback/oauth_loopback.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace outlook {

using TokenResponse = oauth::TokenResponse;

struct RefreshedToken {
  std::string access_token;
  std::uint64_t expires_in = 0;
  // The identity platform issues a new refresh token with every refresh.
  std::optional<std::string> refresh_token;
};

// "Token refresh: {}", the client's text, "REFRESH_EXPIRED" (invalid_grant
// or AADSTS70008), "Token refresh {}: {}" or the parser's reason.
asio::awaitable<std::expected<RefreshedToken, std::string>> refresh_access_token(std::string refresh_token);

// The cached token while its stored expiry lies more than 60 s ahead, else a
// renewed one, from the newest stored refresh token. A rotated refresh
// token is stored as the account's secret at once and replaces
// account.password.
asio::awaitable<std::expected<std::string, std::string>> get_valid_token(spine::AppHandle h,
                                                                        accounts::Account& account);

void cache_token(spine::AppState& state, const std::string& account_id, std::string access_token,
                 std::int64_t expires_at_ms);
void forget_token(spine::AppState& state, const std::string& account_id);

}  // namespace outlook
