// The parts of an OAuth authorization-code sign-in with PKCE and a loopback
// redirect that do not depend on the provider: the verifier, challenge and
// state, the listener on 127.0.0.1 that waits for the browser's redirect,
// the query reader, and the code exchange. It never logs: the caller
// decides what to write, and no secret passes through an error text here
// except what the token endpoint itself answered.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace oauth {

// 64 characters of the unreserved set, from the secure random source.
std::string generate_code_verifier();
// Base64url (no padding) of the verifier's SHA-256: 43 characters.
std::string code_challenge(std::string_view verifier);
// 32 letters and digits.
std::string generate_state();

// The value of one query parameter of the request target of a received
// HTTP request; none when absent or when it does not decode to UTF-8.
std::optional<std::string> extract_param(std::string_view request, std::string_view name);

// The answers the listener writes.
extern const std::string_view kSuccessPage;      // 322 bytes of HTML
extern const std::string_view kNotFoundAnswer;   // the 404 for stray requests
extern const std::string_view kEmptyOkAnswer;    // the 200 for a redirect carrying error
std::string success_answer();

struct WaitLimits {
  std::chrono::milliseconds overall{900'000};
  // How long one connection may take to send its request line; connections
  // are read side by side, at most max_reading at once.
  std::chrono::milliseconds per_connection{2'000};
  std::size_t max_reading = 16;
};

// The redirect's outcome: the authorization code, or the provider's error.
struct AuthorizationCode {
  std::string value;
};
struct AuthorizationError {
  std::string value;
};
using CallbackOutcome = std::variant<AuthorizationCode, AuthorizationError>;

// A TCP listener on 127.0.0.1 with a port the system chose.
class LoopbackListener {
 public:
  // "Bind: {}" when the socket cannot be bound.
  static std::expected<std::unique_ptr<LoopbackListener>, std::string> bind(asio::any_io_executor ex);
  std::uint16_t port() const { return port_; }
  asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  void close();

 private:
  explicit LoopbackListener(asio::any_io_executor ex) : acceptor_(ex) {}
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

// Waits for the redirect. Connections are read side by side; when
// max_reading are being read, the oldest not named this user's by the socket
// diagnostics is dropped for the newest, and one they name another user's
// is closed unread at once.
// Only a request with a code or an error and the expected state ends the
// wait; every other request (a stray one, a wrong or missing state) gets the
// 404 and the wait goes on. A request with the state whose other end is not
// an open socket of this program's own user (another local user's, or one
// the kernel keeps only as a closed connection, whose owner it no longer
// knows) is closed unanswered and the wait goes on; a time-out after one
// whose owner could not be read at all says so. Only such a request costs
// a full owner look-up; the socket diagnostics are asked of every connection
// beside its reading, never before it, and every question about one
// connection's owner shares one bound from its accept. A page or local
// process that finds the port can thus neither end the wait with its own
// code, nor cancel the sign-in, nor hold the redirect back with silent
// connections or a flood of them; another local user, who may read the
// state from the browser's command line, cannot use it.
asio::awaitable<std::expected<CallbackOutcome, std::string>> wait_for_callback(LoopbackListener& listener,
                                                                               std::string expected_state,
                                                                               WaitLimits limits = {});

struct CodeExchange {
  std::string token_endpoint;
  std::string client_id;
  std::optional<std::string> client_secret;  // left out of the form when absent
  std::string code;
  std::string redirect_uri;
  std::string verifier;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};
};

// POSTs the exchange and answers the body of a 2xx reply; failures:
// "Token exchange: {}", the client's own text, "Token exchange {}: {}".
asio::awaitable<std::expected<std::string, std::string>> exchange_code(CodeExchange exchange);

// A token endpoint's JSON reply.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;
  std::optional<std::string> scope;
};
// access_token and expires_in are required; the error is the parser's reason.
std::expected<TokenResponse, std::string> parse_token_response(const std::string& body);

// The end of a token's usable life: now + expires_in - 60 s (now when the
// lifetime is below a minute), in Unix ms.
std::int64_t cache_expiry_ms(std::int64_t now_ms, std::uint64_t expires_in);
std::int64_t wall_clock_ms();

struct RefreshGrant {
  std::string token_endpoint;
  std::vector<std::pair<std::string, std::string>> fields;  // the form, in order
  // A refusal whose body holds one of these means the refresh token is dead.
  std::vector<std::string> expired_markers{"invalid_grant"};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};
};

// POSTs a refresh grant. Failures: "Token refresh: {}", the client's own
// text, "REFRESH_EXPIRED", "Token refresh {}: {}", the parser's reason.
asio::awaitable<std::expected<TokenResponse, std::string>> refresh_grant(RefreshGrant grant);

}  // namespace oauth
