// The core's one HTTP(S) client, on libcurl. A request names its method,
// URL, headers, body and both time-outs (there are no defaults: a request
// without them is refused, so nothing can hang on a half-open connection).
// Redirects are off unless the caller asks; proxies from the environment are
// ignored unless one is given; TLS is verified against the system roots, or
// the trust store named by SSL_CERT_FILE / SSL_CERT_DIR.
//
// The values of headers marked sensitive never reach a log line or an error
// text; nothing here logs at all.
//
// perform() blocks; send() runs it on the runtime's blocking pool.
#pragma once
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // a key or token: never shown anywhere
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when not empty, or always for POST/PUT/PATCH
  std::chrono::milliseconds connect_timeout{0};  // required
  std::chrono::milliseconds timeout{0};          // required: the whole exchange
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  bool follow_redirects = false;
  long max_redirects = 5;
  std::optional<std::string> proxy;  // none: connect directly, whatever the environment says
  // Names pinned to addresses, libcurl's resolve list ("host:port:addr[,addr]").
  std::vector<std::string> resolve;
  // Asked with each address right before the socket connects to it; false
  // refuses that connection, so nothing reaches an address it did not vet.
  std::function<bool(std::string_view ip, std::uint16_t port)> allow_peer;
  bool accept_compressed = true;  // send Accept-Encoding
  // When set, the body goes here chunk by chunk instead of into
  // Response::body (still within max_body_bytes); answering false stops.
  std::function<bool(std::string_view)> on_body;
  // When set, called once with the final answer's status and headers before
  // its first body byte: as soon as the head is complete (without redirects
  // followed), else with the first byte or at the end of an empty body;
  // false stops.
  std::function<bool(const Response&)> on_head;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  std::string url;  // the final URL (after redirects, when followed)

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  // Retry-After as a number of seconds; the date form is not read.
  std::optional<std::uint64_t> retry_after_seconds() const;
};

enum class ErrorKind {
  InvalidRequest,  // refused before anything was sent
  Connect,         // name look-up or connection failed
  Tls,             // handshake or certificate verification failed
  Timeout,         // connect or overall time-out
  BodyTooLarge,    // the answer passed max_body_bytes
  Transport,       // any other failure while sending or reading
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  std::string message;
  // Set when the failure came after the status line: the answer was being read.
  std::optional<long> status;
};

std::expected<Response, Error> perform(const Request& request);
asio::awaitable<std::expected<Response, Error>> send(Request request);

// One libcurl handle kept across requests, so a client that polls one
// service reuses its connection instead of opening one per request. Each
// request starts from default options (nothing of the last one carries
// over but the open connection); requests take turns. Copies share the
// handle. A request with allow_peer always opens a fresh connection, which
// it then checks.
class Session {
 public:
  Session();
  std::expected<Response, Error> perform(const Request& request) const;
  asio::awaitable<std::expected<Response, Error>> send(Request request) const;

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

// "401 Unauthorized"; a status without a standard phrase is only its number.
std::string status_text(long status);
std::string_view reason_phrase(long status);

// application/x-www-form-urlencoded from name/value pairs, in order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace http
