/*
 * Plays a scripted server on a loopback port, plain or under TLS, so a test decides byte for byte
 * what its client receives. The constructor opens the port and starts one thread, which accepts
 * clients in turn and runs the script on each. Lines and counted bytes come out of one buffer per
 * connection, so a script can mix both kinds of read. A ready-made inbox script and certificate
 * helpers build on this.
 */
#include "peers/imap_script_server.h"

#include "peers/dovecot_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace peers {

// Searches the buffer before reading the socket, so lines that arrived together come out one at a
// time. A timeout or read error also gives std::nullopt, and a tail without CRLF stays buffered.
std::optional<std::string> ScriptConnection::read_line() {
  for (;;) {
    auto nl = pending_.find("\r\n");
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 2);
      return line;
    }
    char buf[4096];
    int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ScriptConnection::read_bytes(std::size_t n) {
  while (pending_.size() < n) {
    char buf[4096];
    int got = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (got <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(got));
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, out.size());
  return out;
}

void ScriptConnection::send(std::string_view bytes) {
  if (bytes.empty()) return;
  if (ssl_) SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  else ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Only shuts the socket down; serve() closes the descriptor later, so its number is not reused
// while the script still runs.
void ScriptConnection::close() { ::shutdown(fd_, SHUT_RDWR); }

ScriptServer::ScriptServer(std::optional<TlsFiles> tls, Script script, int connections) : script_(std::move(script)) {
  // OpenSSL writes with write(2): a client that already left must not end
  // the test program.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load the test certificate");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, so the kernel picks a free port and getsockname() writes it back into a.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, connections] { serve(connections); });
}

// The flag goes first so the loop does not accept again; the shutdowns then wake a blocked accept
// or read. The join comes before the close and SSL_CTX_free because the thread uses both, and it
// waits for a running script to return.
ScriptServer::~ScriptServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  int fd = active_fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

void ScriptServer::serve(int connections) {
  // One client at a time: a second waits in the backlog until the first script returns. A failed
  // TLS handshake uses up a connection too, but does not count as finished.
  for (int i = 0; i < connections && !stopping_; ++i) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    // A script must not hang a test: reads give up after 20 s.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    active_fd_ = fd;
    SSL* ssl = nullptr;
    bool ok = true;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      ok = SSL_accept(ssl) == 1;
    }
    if (ok) {
      ScriptConnection conn(fd, ssl);
      script_(conn);
      ++finished_;
    }
    // Withdrawn before the close, after which the number may belong to another descriptor.
    active_fd_ = -1;
    if (ssl) {
      SSL_free(ssl);
    }
    ERR_clear_error();
    ::close(fd);
  }
}

// For "1,7,9" i takes 0, 2 and 4; the last entry has no comma, so it ends at the size, 5. An empty
// set gives an empty list.
std::vector<std::uint32_t> imap_numbers(const std::string& set) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < set.size();) {
    std::size_t comma = set.find(',', i);
    if (comma == std::string::npos) comma = set.size();
    out.push_back(static_cast<std::uint32_t>(std::stoul(set.substr(i, comma - i))));
    i = comma + 1;
  }
  return out;
}

void serve_recent_inbox(ScriptConnection& conn, std::uint32_t exists,
                        const std::function<std::string(const std::vector<std::uint32_t>&)>& answer,
                        const std::set<std::uint32_t>& drops, std::uint32_t uid_validity,
                        const std::function<void(const std::vector<std::uint32_t>&)>& dropped) {
  conn.send("* OK ready\r\n");
  while (auto line = conn.read_line()) {
    std::string tag = line->substr(0, line->find(' '));
    std::string cmd = line->substr(tag.size() + 1);
    if (cmd.starts_with("LOGIN ")) {
      conn.send(tag + " OK logged in\r\n");
    } else if (cmd.starts_with("SELECT ")) {
      conn.send(fmt::format("* {} EXISTS\r\n* OK [UIDVALIDITY {}] ok\r\n* OK [UIDNEXT {}] ok\r\n{} OK done\r\n", exists,
                            uid_validity, 101 + exists, tag));
    } else if (cmd.starts_with("SEARCH ")) {
      std::string found = "* SEARCH";
      for (std::uint32_t seq = 1; seq <= exists; ++seq) found += fmt::format(" {}", seq);
      conn.send(found + "\r\n" + tag + " OK done\r\n");
    } else if (cmd.starts_with("FETCH ")) {
      // In "FETCH 2,5 (UID RFC822.SIZE)" the set starts at 6 and the next space is at 9, giving
      // "2,5".
      auto seqs = imap_numbers(cmd.substr(6, cmd.find(' ', 6) - 6));
      std::string out;
      // Tested before drops, so listing UIDs and sizes works even for a number whose content fetch
      // is cut.
      if (cmd.ends_with("(UID RFC822.SIZE)")) {
        for (auto seq : seqs) out += fmt::format("* {} FETCH (UID {} RFC822.SIZE 80)\r\n", seq, seq + 100);
      } else if (std::ranges::any_of(seqs, [&](std::uint32_t seq) { return drops.contains(seq); })) {
        out = answer(seqs);
        conn.send(out.substr(0, out.size() / 2));
        // The line goes down before dropped is called; returning normally lets the connection
        // still count as finished.
        conn.close();
        if (dropped) dropped(seqs);
        return;
      } else {
        out = answer(seqs);
      }
      conn.send(out.empty() ? tag + " NO [SERVERBUG] cannot read that message\r\n" : out + tag + " OK done\r\n");
    } else {
      conn.send(tag + " BAD unexpected\r\n");
    }
  }
}

TlsFiles make_test_certificates(const std::string& dir) {
  std::string cmd = "'" + peers_dir() + "/make_test_ca.sh' '" + dir + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_test_ca.sh failed");
  return {dir + "/server.pem", dir + "/server.key"};
}

// Makes a key and a request, then signs it with ca.pem and ca.key, which must already be in
// ca_dir. The name also goes into subjectAltName, where TLS clients look for it. A failing step
// stops the chain and throws.
TlsFiles make_certificate_for(const std::string& ca_dir, const std::string& dns_name) {
  std::string base = ca_dir + "/" + dns_name;
  std::string cmd = "cd '" + ca_dir + "' && openssl req -newkey rsa:2048 -nodes -keyout '" + base + ".key' -out '" +
                    base + ".csr' -subj '/CN=" + dns_name + "' 2>/dev/null && printf 'subjectAltName=DNS:" + dns_name +
                    "\\n' > '" + base + ".ext' && openssl x509 -req -in '" + base + ".csr' -CA ca.pem -CAkey ca.key " +
                    "-CAcreateserial -out '" + base + ".pem' -days 30 -extfile '" + base + ".ext' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make a certificate for " + dns_name);
  return {base + ".pem", base + ".key"};
}

}  // namespace peers
