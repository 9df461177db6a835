// A tiny scripted server on 127.0.0.1 for what a real IMAP server will not
// do on request: stall, drop the line mid-answer, split a literal across
// reads, present a certificate nobody trusts. Each accepted connection runs
// the script on the server's own thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace peers {

struct TlsFiles {
  std::string cert;  // PEM chain
  std::string key;
};

class ScriptConnection {
 public:
  ScriptConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // One line without its CRLF; std::nullopt at the end of the stream.
  std::optional<std::string> read_line();
  // Exactly n bytes, or fewer at the end of the stream.
  std::string read_bytes(std::size_t n);
  void send(std::string_view bytes);  // one write, sent at once
  void close();                       // drops the connection without a goodbye

 private:
  int fd_;
  SSL* ssl_;
  std::string pending_;
};

class ScriptServer {
 public:
  using Script = std::function<void(ScriptConnection&)>;
  // tls absent: a plain TCP server (a client's TLS handshake then stalls).
  ScriptServer(std::optional<TlsFiles> tls, Script script, int connections = 1);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections whose script ran to its end.
  int finished() const { return finished_.load(); }

 private:
  void serve(int connections);

  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::atomic<int> active_fd_{-1};
  std::atomic<int> finished_{0};
  std::atomic<bool> stopping_{false};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The numbers of an IMAP set written as a comma-separated list ("1,7,9").
std::vector<std::uint32_t> imap_numbers(const std::string& set);

// A recent inbox of `exists` messages at sequence numbers 1 on (UIDs 101
// on) that answers LOGIN, SELECT, SEARCH and FETCH; `answer` gives what one
// FETCH of the message items sends for its numbers (empty: NO). A FETCH
// that names a number `drops` names gets half its answer, then the line
// drops, and `dropped` hears its numbers.
void serve_recent_inbox(ScriptConnection& conn, std::uint32_t exists,
                        const std::function<std::string(const std::vector<std::uint32_t>&)>& answer,
                        const std::set<std::uint32_t>& drops = {}, std::uint32_t uid_validity = 9,
                        const std::function<void(const std::vector<std::uint32_t>&)>& dropped = {});

// Test CA and server certificates made with tests/peers/make_test_ca.sh in
// `dir`; the server certificate names localhost and 127.0.0.1.
TlsFiles make_test_certificates(const std::string& dir);
// A certificate from the CA in `ca_dir` for other names only (no 127.0.0.1).
TlsFiles make_certificate_for(const std::string& ca_dir, const std::string& dns_name);

}  // namespace peers
