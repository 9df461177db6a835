// Connecting a Gmail account: the browser sign-in (PKCE, loopback
// redirect), the code exchange, the profile read, registering or
// re-authorizing the account, its first cached token and its watcher.
// The refresh token becomes the account's secret; it reaches neither the
// account list, nor an event, nor a log line.
#pragma once
#include "accounts/records.h"
#include "platform/oauth_loopback/oauth_loopback.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace gmail {

using oauth::code_challenge;
using oauth::extract_param;
using oauth::generate_code_verifier;
using oauth::generate_state;
using oauth::wait_for_callback;

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;
  std::optional<std::string> scope;
};
// The error is the parser's reason.
std::expected<TokenResponse, std::string> parse_token_response(const std::string& body);

struct UserProfile {
  std::string email_address;
  std::string history_id;
};

struct ScopeFlags {
  bool contacts = false;
  bool send = false;
};
// Whole white-space-separated scope identifiers only.
ScopeFlags granted_scopes(const std::optional<std::string>& scope);

// The end of a token's usable life: now + expires_in - 60 s (now when the
// lifetime is below a minute), in Unix ms.
std::int64_t cache_expiry_ms(std::int64_t now_ms, std::uint64_t expires_in);
std::int64_t wall_clock_ms();

std::string authorization_url(std::uint16_t port, const std::string& challenge, const std::string& state);

asio::awaitable<std::expected<TokenResponse, std::string>> exchange_code(std::string code, std::string redirect_uri,
                                                                         std::string verifier);
asio::awaitable<std::expected<UserProfile, std::string>> get_profile(std::string access_token);

// The whole flow; the account it connected, password blanked.
asio::awaitable<std::expected<accounts::Account, std::string>> run_oauth_flow(spine::AppHandle h);
// Starts run_oauth_flow detached; a failure goes to standard error and to
// the interface as "gmail:error".
void start_oauth_flow(const spine::AppHandle& h);

}  // namespace gmail
