/*
 * Wraps asio's asynchronous socket and TLS operations as blocking calls. connect() resolves,
 * connects, stores the time-outs as socket options, duplicates the descriptor, and only then moves
 * the socket into the TLS layer and shakes hands. From the TCP connect on, network waits go
 * through run(), which sets a timer beside the operation and drives a private event loop until
 * both have finished. Reads and writes look their limit up on the socket again at each call, so a
 * change made through the duplicated handle reaches the next read.
 */
#include "platform/imap_client/transport.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace imap_client {

namespace {

using std::chrono::milliseconds;

// Splits whole milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero
// gives an all-zero timeval, which the socket options take as no time-out.
timeval to_timeval(milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

std::error_code last_error() { return {errno, std::system_category()}; }

// Success is an empty error_code, which tests false, so callers can write `if (auto e =
// set_timeout(...))` for the failure branch.
std::error_code set_timeout(int fd, int option, milliseconds d) {
  timeval tv = to_timeval(d);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_error();
  return {};
}

// The socket's own time-out for the option; 0 when none is set.
milliseconds socket_timeout(int fd, int option) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0) return milliseconds{0};
  return milliseconds{static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000};
}

// Takes the oldest queued error and empties the rest of this thread's queue, so that leftovers
// aren't reported as the cause of a later failure.
std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

using TcpSocket = asio::ip::tcp::socket;
using TlsSocket = asio::ssl::stream<TcpSocket>;

class TlsStream final : public Stream {
 public:
  explicit TlsStream(std::string host) : host_(std::move(host)), ctx_(asio::ssl::context::tls_client), timer_(io_) {}

  // On success, the second handle to the socket.
  std::expected<SocketHandle, ConnectError> connect(const ConnectOptions& o);

  std::expected<std::size_t, std::error_code> read_some(std::span<char> buffer,
                                                        std::optional<milliseconds> timeout) override {
    if (buffer.empty()) return 0;
    // An explicit time-out, even 0, wins over the socket's own. The option is shared by all
    // duplicates of the descriptor, so it is read afresh here rather than cached.
    milliseconds limit = timeout ? *timeout : socket_timeout(fd(), SO_RCVTIMEO);
    std::size_t n = 0;
    std::error_code ec = run(
        [&](auto done) { tls_->async_read_some(asio::buffer(buffer.data(), buffer.size()), done); }, limit, &n);
    // A peer that closes without a TLS close_notify is still an end of stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return 0;
    if (ec) return std::unexpected(ec);
    return n;
  }

  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) override { deadline_ = deadline; }

  std::expected<void, std::error_code> write_all(std::string_view bytes) override {
    std::size_t n = 0;
    std::error_code ec = run([&](auto done) { asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()), done); },
                             socket_timeout(fd(), SO_SNDTIMEO), &n);
    if (ec) return std::unexpected(ec);
    return {};
  }

 private:
  // The socket lives in tcp_ until connect() moves it into tls_. One of the two must be set before
  // this or lowest() is called.
  int fd() { return tls_ ? tls_->lowest_layer().native_handle() : tcp_->native_handle(); }
  asio::ip::tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *tcp_; }

  // Runs one asynchronous operation on this stream's own loop until it
  // completes or the time limit passes (the operation is then cancelled).
  template <class Start>
  std::error_code run(Start start, milliseconds limit, std::size_t* bytes = nullptr) {
    // The deadline can only shorten the wait: with a limit of 60000 ms and 1500 ms left, 1500 is
    // used, and a limit of 0 (unbounded) becomes 1500 too. Rounding up turns a last 0.4 ms into 1
    // ms instead of an early time-out.
    if (deadline_) {
      auto left = std::chrono::ceil<milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
      if (limit.count() <= 0 || left < limit) limit = left;
    }
    bool done = false;
    bool timed_out = false;
    std::error_code result;
    // The handler refers to locals of run(), which holds because handlers run only inside
    // io_.run() below. Connect and handshake complete with an error code alone, reads and writes
    // also with a byte count, hence the variable tail.
    start([&](std::error_code ec, auto... n) {
      done = true;
      result = ec;
      if constexpr (sizeof...(n) == 1) {
        if (bytes) *bytes = (static_cast<std::size_t>(n), ...);
      }
      // Without this the loop would stay busy with the pending timer, and a quick operation would
      // return only after the full limit.
      timer_.cancel();
    });
    if (limit.count() > 0) {
      timer_.expires_after(limit);
      timer_.async_wait([&](std::error_code ec) {
        // A cancelled wait arrives with ec set. The check of done covers a timer that had already
        // expired, its handler queued, when the operation completed.
        if (!ec && !done) {
          timed_out = true;
          std::error_code ignored;
          lowest().cancel(ignored);
        }
      });
    }
    // A loop that ran out of work stays stopped, and run() would return at once on the next
    // operation without this restart.
    io_.restart();
    io_.run();
    // The cancelled operation reports itself as aborted; callers get timed_out instead, the same
    // code as for a deadline already past.
    if (timed_out) return std::make_error_code(std::errc::timed_out);
    return result;
  }

  std::string host_;
  // The loop is declared before the timer and sockets that use it, so it is built first and
  // destroyed last.
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::steady_timer timer_;
  std::optional<TcpSocket> tcp_;
  std::optional<TlsSocket> tls_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

std::expected<SocketHandle, ConnectError> TlsStream::connect(const ConnectOptions& o) {
  auto fail = [](ConnectStage stage, std::string text) {
    return std::unexpected(ConnectError{stage, std::move(text)});
  };
  deadline_ = o.deadline;
  std::error_code ec;
  asio::ip::tcp::resolver resolver(io_);
  auto results = resolver.resolve(o.host, std::to_string(o.port), ec);
  if (ec) return fail(ConnectStage::resolve, ec.message());
  if (results.empty()) return fail(ConnectStage::no_address, {});
  asio::ip::tcp::endpoint endpoint = results.begin()->endpoint();

  tcp_.emplace(io_);
  ec = run([&](auto done) { tcp_->async_connect(endpoint, done); }, o.connect_timeout);
  if (ec) return fail(ConnectStage::tcp_connect, ec.message());

  if (auto e = set_timeout(fd(), SO_RCVTIMEO, o.read_timeout)) return fail(ConnectStage::set_read_timeout, e.message());
  if (o.write_timeout.count() > 0) {
    if (auto e = set_timeout(fd(), SO_SNDTIMEO, o.write_timeout))
      return fail(ConnectStage::set_read_timeout, e.message());
  }
  // Duplicated while the plain socket is still at hand. From the next statement on, `second` owns
  // the copy and closes it on every early return.
  int dup_fd = ::dup(fd());
  if (dup_fd < 0) return fail(ConnectStage::socket_clone, last_error().message());
  SocketHandle second(dup_fd);

  ctx_.set_default_verify_paths(ec);
  if (ec) return fail(ConnectStage::tls_config, ec.message());
  ctx_.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return fail(ConnectStage::tls_config, ec.message());
  if (SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_2_VERSION) != 1)
    return fail(ConnectStage::tls_config, openssl_error_text());

  // After the move tcp_ is only an empty shell. Resetting it leaves tls_ as the one holder, which
  // fd() and lowest() rely on.
  tls_.emplace(std::move(*tcp_), ctx_);
  tcp_.reset();
  SSL* ssl = tls_->native_handle();
  asio::error_code addr_ec;
  (void)asio::ip::make_address(o.host, addr_ec);
  if (!addr_ec) {
    // An address is matched against the certificate's IP entries and is
    // never sent as a server name.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), o.host.c_str()) != 1)
      return fail(ConnectStage::tls_config, openssl_error_text());
  } else {
    // Two separate settings: the first sends the name to the server so it can pick a certificate,
    // the second is the name that certificate is checked against.
    if (SSL_set_tlsext_host_name(ssl, o.host.c_str()) != 1 || SSL_set1_host(ssl, o.host.c_str()) != 1)
      return fail(ConnectStage::tls_config, openssl_error_text());
  }
  // A wildcard covering part of a label, such as "ma*", no longer matches; one standing for a
  // whole label still may.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

  // The handshake is bounded by the read time-out set above.
  ec = run([&](auto done) { tls_->async_handshake(asio::ssl::stream_base::client, done); },
           socket_timeout(fd(), SO_RCVTIMEO));
  if (ec) {
    std::string text = ec.message();
    // The handshake error is generic, so the certificate check's own reason is added when there is
    // one.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    return fail(ConnectStage::tls_handshake, text);
  }
  return second;
}

}  // namespace

// Closes the descriptor held so far before taking the other, whose -1 keeps it from being closed
// twice. On self-assignment, close() would lose the only descriptor, hence the test.
SocketHandle& SocketHandle::operator=(SocketHandle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::expected<void, std::string> SocketHandle::set_read_timeout(milliseconds timeout) {
  if (fd_ < 0) return std::unexpected(std::error_code(EBADF, std::system_category()).message());
  if (auto e = set_timeout(fd_, SO_RCVTIMEO, timeout)) return std::unexpected(e.message());
  return {};
}

// Acts on the connection, not just this descriptor, so the stream's side ends as well. The
// descriptor stays open until close().
void SocketHandle::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Closes this duplicate only; the stream's own descriptor keeps the connection up. The -1 makes a
// second call do nothing.
void SocketHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<Connected, ConnectError> connect_tls(const ConnectOptions& options) {
  auto stream = std::make_unique<TlsStream>(options.host);
  auto second = stream->connect(options);
  if (!second) return std::unexpected(std::move(second.error()));
  return Connected{std::move(stream), std::move(*second)};
}

}  // namespace imap_client
