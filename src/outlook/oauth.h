// Connecting an Outlook.com account: the browser sign-in (PKCE, loopback
// redirect), the code exchange, the Graph profile, registering or
// re-authorizing the account, its first cached token and its watcher. The
// refresh token becomes the account's secret; it reaches neither the
// account list, nor an event, nor a log line.
#pragma once
#include "account_list/records.h"
#include "provider/provider.h"
#include "outlook/tokens.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace outlook {

using oauth::generate_state;

struct UserProfile {
  std::optional<std::string> mail;
  std::optional<std::string> user_principal_name;
  std::string body;  // the reply as it came
};

// "http://localhost:{port}", the same text in the request and the exchange.
std::string redirect_uri(std::uint16_t port);
std::string authorization_url(std::uint16_t port, const std::string& challenge, const std::string& state);

asio::awaitable<std::expected<TokenResponse, std::string>> exchange_code(std::string code, std::string redirect_uri,
                                                                         std::string verifier);
// "Profile request: {}", the client's text, "Profile {}: {}", "Parse profile: {}: {}".
asio::awaitable<std::expected<UserProfile, std::string>> get_profile(std::string access_token);

// The whole flow; the account it connected, password blanked. A new account
// is saved with `mode` when one is given.
asio::awaitable<std::expected<accounts::Account, std::string>> run_oauth_flow(
    spine::AppHandle h, provider::FinishSignIn finish, std::optional<std::string> mode = std::nullopt);
// Starts run_oauth_flow detached; a failure goes to standard error and to
// the interface as "outlook:error".
void start_oauth_flow(const spine::AppHandle& h, provider::FinishSignIn finish, std::optional<std::string> mode);

}  // namespace outlook
