// Byte streams under the IMAP client: the Stream interface, and the TLS
// connection that verifies the server's certificate and host name against
// the system's trusted roots (SSL_CERT_FILE honoured). Blocking calls, each
// running its own small event loop, with time-outs kept on the socket.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace imap_client {

class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes, or 0 at the end of the stream. The wait is bounded by the
  // socket's read time-out, or by `timeout` when given (0 = no bound).
  virtual std::expected<std::size_t, std::error_code> read_some(
      std::span<char> buffer, std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
  virtual std::expected<void, std::error_code> write_all(std::string_view bytes) = 0;
  // No read or write waits past this time (it then fails as timed out).
  virtual void set_deadline(std::optional<std::chrono::steady_clock::time_point>) {}
};

// A second handle to the connection's socket (a duplicated descriptor): the
// owner may change the read time-out while the session is in use.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(int fd) : fd_(fd) {}
  SocketHandle(SocketHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SocketHandle& operator=(SocketHandle&& o) noexcept;
  ~SocketHandle() { close(); }

  // 0 = reads wait without bound. Errors carry the system text.
  std::expected<void, std::string> set_read_timeout(std::chrono::milliseconds timeout);
  void close();
  // Ends the connection in both directions; a read blocked on it in another
  // thread returns at once. The caller keeps close() from running meanwhile.
  void shutdown();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct ConnectOptions {
  std::string host;  // also the TLS server name and the name the certificate must match
  std::uint16_t port = 993;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds read_timeout{60000};  // 0 = none
  std::chrono::milliseconds write_timeout{0};     // 0 = none
  // Bounds the connection and handshake too; the stream keeps it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

enum class ConnectStage { resolve, no_address, tcp_connect, set_read_timeout, socket_clone, tls_config, tls_handshake };

struct ConnectError {
  ConnectStage stage;
  std::string text;  // the system's or the TLS library's text
};

struct Connected {
  std::unique_ptr<Stream> stream;
  SocketHandle socket;
};

// Resolves the host, connects to the first address only, sets the socket
// time-outs, duplicates the socket, then runs the TLS handshake (TLS 1.2 or
// later). Whatever was opened is closed again on failure.
std::expected<Connected, ConnectError> connect_tls(const ConnectOptions& options);

}  // namespace imap_client
