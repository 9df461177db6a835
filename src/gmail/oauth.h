// Connecting a Gmail account: the browser sign-in (PKCE, loopback
// redirect), the code exchange, the profile read, registering or
// re-authorizing the account, its first cached token and its watcher.
// The refresh token becomes the account's secret; it reaches neither the
// account list, nor an event, nor a log line.
#pragma once
#include "account_list/records.h"
#include "provider/provider.h"
#include "platform/http/http.h"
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

using oauth::cache_expiry_ms;
using oauth::parse_token_response;
using oauth::TokenResponse;
using oauth::wall_clock_ms;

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

std::string authorization_url(std::uint16_t port, const std::string& challenge, const std::string& state);

asio::awaitable<std::expected<TokenResponse, std::string>> exchange_code(std::string code, std::string redirect_uri,
                                                                         std::string verifier);
// With a session, the request goes over its kept connection.
asio::awaitable<std::expected<UserProfile, std::string>> get_profile(std::string access_token,
                                                                   std::optional<http::Session> session = std::nullopt);

// The whole flow; the account it connected, password blanked. A new account
// is saved with `mode` when one is given.
asio::awaitable<std::expected<accounts::Account, std::string>> run_oauth_flow(
    spine::AppHandle h, provider::FinishSignIn finish, std::optional<std::string> mode = std::nullopt);
// Starts run_oauth_flow detached; a failure goes to standard error and to
// the interface as "gmail:error".
void start_oauth_flow(const spine::AppHandle& h, provider::FinishSignIn finish, std::optional<std::string> mode);

}  // namespace gmail
