// The Gmail access-token cache: one token per account in
// AppState::gmail_tokens, renewed with the account's refresh token 120 s
// before the lifetime Google announced runs out. The only way any Gmail
// request obtains its access token. The lock is held for one look-up or
// insertion, never across a request.
#pragma once
#include "account_list/records.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace gmail {

struct RefreshedToken {
  std::string access_token;
  std::uint64_t expires_in = 0;
  std::optional<std::string> scope;
  // A replacement refresh token, when Google rotated it.
  std::optional<std::string> refresh_token;
};

// "Token refresh: {}", the client's text, "REFRESH_EXPIRED" (invalid_grant),
// "Token refresh {}: {}" or the parser's reason.
asio::awaitable<std::expected<RefreshedToken, std::string>> refresh_access_token_with_scope(std::string refresh_token);

// Caches a renewed access token and stores a rotated refresh token.
asio::awaitable<void> adopt_renewed_token(spine::AppHandle h, const accounts::Account& account,
                                          const RefreshedToken& renewed);

// The cached token while it has more than 60 s left, else a renewed one.
// A rotated refresh token is stored as the account's secret at once.
asio::awaitable<std::expected<std::string, std::string>> get_valid_token(spine::AppHandle h, accounts::Account account);

// 2xx and 400 (already withdrawn) are success.
asio::awaitable<std::expected<void, std::string>> revoke_refresh_token(std::string refresh_token);

}  // namespace gmail
