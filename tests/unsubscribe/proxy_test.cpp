#include "platform/process/child.h"
#include "platform/util/url.h"
#include "run_sync.h"
#include "sockets.h"
#include "spine/log.h"
#include "unsubscribe/proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using unsubscribe::UnsubscribeProxy;

const char* kLogDir = nullptr;

std::string log_text() { return read_text(std::string(kLogDir) + "/logs/tandrel.log"); }

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The idle connections the proxy's lines say it closed: each line counts
// the closes since the one before.
int idle_closes_logged(const std::string& log) {
  int n = 0;
  const std::string needle = "reason=head_read_timeout count=";
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    n += std::atoi(log.c_str() + at + needle.size());
  return n;
}

constexpr std::string_view k407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nX-Tandrel-Proxy-Refusal: auth\r\n"
    "Proxy-Authenticate: Basic realm=\"tandrel-unsubscribe\"\r\nConnection: close\r\n\r\n";
constexpr std::string_view k403 = "HTTP/1.1 403 Forbidden\r\nX-Tandrel-Proxy-Refusal: address\r\nConnection: close\r\n\r\n";
constexpr std::string_view k403port = "HTTP/1.1 403 Forbidden\r\nX-Tandrel-Proxy-Refusal: port\r\nConnection: close\r\n\r\n";
constexpr std::string_view k403host = "HTTP/1.1 403 Forbidden\r\nX-Tandrel-Proxy-Refusal: host\r\nConnection: close\r\n\r\n";
constexpr std::string_view k204 = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
constexpr std::string_view k400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";

// "allowed.test" is sent to the upstream on 127.0.0.1; every other host is refused.
class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::string dir = std::filesystem::temp_directory_path() / ("unsub-proxy-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    spine::init_log_file(dir);
    kLogDir = dir.c_str();
  }

  void start(int upstream_port) {
    auto policy = std::make_shared<
        const std::function<asio::awaitable<unsubscribe_proxy::PolicyAnswer>(std::string, std::uint16_t)>>(
        [upstream_port](std::string host, std::uint16_t) -> asio::awaitable<unsubscribe_proxy::PolicyAnswer> {
          if (host != "allowed.test") co_return std::unexpected(std::string("refused by test policy"));
          co_return std::vector<asio::ip::tcp::endpoint>{asio::ip::tcp::endpoint(
              asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(upstream_port))};
        });
    auto started = run_sync(UnsubscribeProxy::start_with_policy(policy));
    ASSERT_TRUE(started) << started.error();
    proxy = std::move(*started);
  }

  std::string auth() const {
    return "Proxy-Authorization: Basic " + util::base64_encode(*proxy->username + ":" + *proxy->password) + "\r\n";
  }

  // Sends bytes on a new connection and reads the whole answer.
  std::string exchange(const std::string& bytes, std::chrono::milliseconds wait = 3s) {
    int fd = connect_to("127.0.0.1", proxy->port);
    send_all(fd, bytes);
    std::string answer = read_some(fd, wait);
    close(fd);
    return answer;
  }

  std::unique_ptr<UnsubscribeProxy> proxy;
};

TEST_F(ProxyTest, CredentialsAreMadeFreshForEveryRun) {
  start(1);
  EXPECT_EQ(proxy->username->size(), 32u);
  EXPECT_EQ(proxy->password->size(), 32u);
  EXPECT_NE(*proxy->username, *proxy->password);
  for (char c : *proxy->username + *proxy->password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  auto first = *proxy->password;
  start(1);
  EXPECT_NE(*proxy->password, first);
}

TEST_F(ProxyTest, MissingOrWrongCredentialsAreRefusedAndRepeatsLogged) {
  start(1);
  auto before = count_of(log_text(), "proxy_auth_denied_repeated");
  EXPECT_EQ(exchange("CONNECT allowed.test:443 HTTP/1.1\r\n\r\n"), k407);
  EXPECT_EQ(exchange("CONNECT allowed.test:443 HTTP/1.1\r\nProxy-Authorization: Basic " +
                     util::base64_encode(*proxy->username + ":wrong") + "\r\n\r\n"),
            k407);
  EXPECT_EQ(count_of(log_text(), "proxy_auth_denied_repeated"), before);
  EXPECT_EQ(exchange("CONNECT allowed.test:443 HTTP/1.1\r\nProxy-Authorization: basic " +
                     util::base64_encode(*proxy->username + ":" + *proxy->password) + "\r\n\r\n"),
            k407);
  EXPECT_EQ(exchange("GET http://allowed.test/ HTTP/1.1\r\n\r\n"), k407);
  auto text = log_text();
  EXPECT_NE(text.find("stage=proxy_auth_denied_repeated count=3"), std::string::npos);
  EXPECT_NE(text.find("stage=proxy_auth_denied_repeated count=4"), std::string::npos);
  EXPECT_EQ(text.find(*proxy->password), std::string::npos);
}

TEST_F(ProxyTest, MalformedHeadsGetBadRequest) {
  start(1);
  struct Case {
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"GET  http://allowed.test/\r\n\r\n", "reason=bad_request_line"},
      {"GET http://allowed.test/ HTTP/1.1\n\nrest", "reason=lf_only_line_endings"},
      {"GET \xff\xfe HTTP/1.1\r\n\r\n", "reason=non_utf8_request_line"},
      {"GET http://allowed.test/ HTTP/1.1\r\nProxy-Authorization : Basic x\r\n\r\n",
       "reason=header_whitespace_before_colon"},
      {"GET " + std::string(20000, 'a'), "reason=head_too_large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.bytes), k400) << c.reason;
    EXPECT_NE(log_text().find(c.reason), std::string::npos) << c.reason;
  }
  // The end of the head arrives in the read that passes the limit: accepted.
  int fd = connect_to("127.0.0.1", proxy->port);
  std::string big = "GET http://allowed.test/ HTTP/1.1\r\nX-Pad: " + std::string(16'300, 'a');
  send_all(fd, big);
  std::this_thread::sleep_for(200ms);
  send_all(fd, "\r\n\r\n");
  EXPECT_EQ(read_some(fd, 3s), k407);
  close(fd);
}

TEST_F(ProxyTest, ConnectTunnelsAndSendsEarlyBytesFirst) {
  TestServer upstream(TestServer::Mode::Echo);
  start(upstream.port());
  int fd = connect_to("127.0.0.1", proxy->port);
  send_all(fd, "connect allowed.test:443 HTTP/1.1\r\n" + auth() + "\r\nEARLY");
  std::string open = "HTTP/1.1 200 Connection Established\r\n\r\n";
  EXPECT_EQ(read_some(fd, 3s, open.size() + 5), open + "EARLY");
  send_all(fd, "second");
  EXPECT_EQ(read_some(fd, 3s, 6), "second");
  close(fd);
  EXPECT_NE(log_text().find("stage=proxy_connect_allowed host=allowed.test port=443"), std::string::npos);
  EXPECT_TRUE(proxy->blocked_targets().empty());
}

// Bytes no two offsets of which are likely to agree by chance, so a lost,
// doubled or reordered chunk shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 bits(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(bits());
  return out;
}

// Where two byte strings first differ; npos when they are equal.
std::size_t first_difference(const std::string& a, const std::string& b) {
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return ia == a.end() && ib == b.end() ? std::string::npos : static_cast<std::size_t>(ia - a.begin());
}

// Sends in pieces of every size around the relay's boundaries: single bytes,
// a read that just fills its buffer or just overflows it, long runs.
void send_in_pieces(int fd, std::string_view bytes) {
  static constexpr std::size_t kPieces[] = {1, 7, 16'383, 16'384, 16'385, 100'000, 1 << 20, 3 << 20};
  for (std::size_t i = 0; !bytes.empty(); ++i) {
    auto n = std::min(bytes.size(), kPieces[i % std::size(kPieces)]);
    send_all(fd, bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

// A stuck tunnel fails the test instead of hanging it.
void give_up_reading_after_20s(int fd) {
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Reads until the peer ends its side.
std::string read_to_end(int fd) {
  std::string out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// One upstream connection on 127.0.0.1, served by the given function.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::function<void(int)> serve) {
    listener_ = listen_on("127.0.0.1", 0, port_);
    thread_ = std::thread([this, serve = std::move(serve)] {
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      give_up_reading_after_20s(c);
      serve(c);
      close(c);
    });
  }
  ~ScriptedUpstream() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads exactly the proxy's answer, leaving what the upstream sent after it.
int open_tunnel(UnsubscribeProxy& proxy, const std::string& auth) {
  int fd = connect_to("127.0.0.1", proxy.port);
  give_up_reading_after_20s(fd);
  send_all(fd, "CONNECT allowed.test:443 HTTP/1.1\r\n" + auth + "\r\n");
  const std::string open = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::string got(open.size(), '\0');
  for (std::size_t at = 0; at < got.size();) {
    ssize_t n = recv(fd, got.data() + at, got.size() - at, 0);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, open);
  return fd;
}

// Both directions full at once: every byte arrives once and in order, and
// the client's end of sending reaches the upstream and comes back.
TEST_F(ProxyTest, ATunnelCarriesLargeTransfersBothWaysWhole) {
  ScriptedUpstream upstream([](int c) {
    std::vector<char> buf(256 << 10);
    for (;;) {
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      send_all(c, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    shutdown(c, SHUT_WR);
  });
  start(upstream.port());
  int fd = open_tunnel(*proxy, auth());
  const std::string sent = pattern(24 << 20, 1);
  std::thread sender([&] {
    send_in_pieces(fd, sent);
    shutdown(fd, SHUT_WR);
  });
  std::string echoed = read_to_end(fd);
  sender.join();
  close(fd);
  EXPECT_EQ(echoed.size(), sent.size());
  EXPECT_EQ(first_difference(echoed, sent), std::string::npos);
}

// The congestion control of each of this process's TCP sockets whose own
// or peer port is `port`, as "own:peer=control".
std::vector<std::string> congestion_of_sockets_on(int port) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in own{}, peer{};
    socklen_t own_len = sizeof own, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 || own.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (ntohs(own.sin_port) != port && ntohs(peer.sin_port) != port) continue;
    char name[16] = {};
    socklen_t len = sizeof name;
    if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) continue;
    out.push_back(std::to_string(ntohs(own.sin_port)) + ":" + std::to_string(ntohs(peer.sin_port)) + "=" + name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A tunnel to an address of this machine crosses no network: neither of the
// proxy's legs paces what it relays (a pacing default behind the other
// end's own pacer halved an upload).
TEST_F(ProxyTest, ATunnelWithinThisMachinePacesNeitherLeg) {
  std::string system_default = read_text("/proc/sys/net/ipv4/tcp_congestion_control");
  system_default.erase(system_default.find_last_not_of(" \n") + 1);
  if (system_default == "reno") GTEST_SKIP() << "the system's own choice is already reno";
  std::promise<void> done;
  auto finished = done.get_future().share();
  ScriptedUpstream upstream([finished](int) { finished.wait_for(10s); });
  start(upstream.port());
  int fd = open_tunnel(*proxy, auth());
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  const int client_port = ntohs(mine.sin_port);
  std::vector<std::string> legs;
  for (int i = 0; i < 100 && legs.size() < 2; ++i) {
    legs.clear();
    // The proxy's leg to the browser, and its leg to the upstream (not the upstream's own socket).
    for (const auto& s : congestion_of_sockets_on(client_port))
      if (s.starts_with(std::to_string(proxy->port) + ":")) legs.push_back("browser leg " + s.substr(s.find('=') + 1));
    for (const auto& s : congestion_of_sockets_on(upstream.port()))
      if (!s.starts_with(std::to_string(upstream.port()) + ":")) legs.push_back("upstream leg " + s.substr(s.find('=') + 1));
    if (legs.size() < 2) std::this_thread::sleep_for(10ms);
  }
  done.set_value();
  close(fd);
  EXPECT_EQ(legs, (std::vector<std::string>{"browser leg reno", "upstream leg reno"})) << "system default " << system_default;
}

// One side ends its sending half-way; the other direction still carries
// all it has, and each end sees the other's end only after the last byte.
TEST_F(ProxyTest, AHalfClosedTunnelStillCarriesTheOtherWay) {
  const std::string request = pattern(5 << 20, 2), answer = pattern(7 << 20, 3);
  for (bool client_ends_first : {true, false}) {
    SCOPED_TRACE(client_ends_first ? "the client ends first" : "the upstream ends first");
    std::promise<std::string> upstream_got;
    ScriptedUpstream upstream([&](int c) {
      if (client_ends_first) {
        upstream_got.set_value(read_to_end(c));
        send_in_pieces(c, answer);
      } else {
        send_in_pieces(c, answer);
        shutdown(c, SHUT_WR);
        upstream_got.set_value(read_to_end(c));
      }
    });
    start(upstream.port());
    int fd = open_tunnel(*proxy, auth());
    std::string got;
    if (client_ends_first) {
      send_in_pieces(fd, request);
      shutdown(fd, SHUT_WR);
      got = read_to_end(fd);
    } else {
      got = read_to_end(fd);
      send_in_pieces(fd, request);
      shutdown(fd, SHUT_WR);
    }
    auto received = upstream_got.get_future().get();
    EXPECT_EQ(first_difference(received, request), std::string::npos) << received.size() << " bytes reached the upstream";
    EXPECT_EQ(first_difference(got, answer), std::string::npos) << got.size() << " bytes reached the client";
    close(fd);
    UnsubscribeProxy::shutdown(std::move(proxy));
  }
}

// A client that goes away while the upstream still sends (a browser
// closing a page mid-download): the relay's next splice into its socket
// fails, which raises SIGPIPE and would end the whole program.
TEST_F(ProxyTest, AClientGoneMidTransferEndsOnlyItsTunnel) {
  int port = 0;
  int listener = listen_on("127.0.0.1", 0, port);
  std::vector<std::thread> served;
  std::thread acceptor([&] {
    for (int c; (c = accept(listener, nullptr, nullptr)) >= 0;)
      served.emplace_back([c] {
        give_up_reading_after_20s(c);
        char first = 0;
        if (recv(c, &first, 1, 0) == 1 && first == 'F') {
          timeval limit{20, 0};
          setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          std::string flood(1 << 20, 'f');
          while (send(c, flood.data(), flood.size(), MSG_NOSIGNAL) > 0) {
          }
        } else {
          send_all(c, first + read_some(c, 3s, 3));
        }
        close(c);
      });
  });
  start(port);
  for (int round = 0; round < 5; ++round) {
    int flooded = open_tunnel(*proxy, auth());
    send_all(flooded, "F");
    std::vector<char> buf(1 << 20);
    for (std::size_t got = 0; got < (8u << 20);) {
      ssize_t n = recv(flooded, buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    close(flooded);  // unread bytes: the proxy's socket is reset
    int other = open_tunnel(*proxy, auth());
    send_all(other, "ping");
    EXPECT_EQ(read_some(other, 5s, 4), "ping") << "round " << round;
    close(other);
  }
  shutdown(listener, SHUT_RDWR);
  close(listener);
  acceptor.join();
  for (auto& t : served) t.join();  // each flood ends once its tunnel is closed
}

TEST_F(ProxyTest, RefusedTargetsAreAnsweredAndRecordedOnce) {
  start(1);
  // A port gets its own refusal: the page did not go to a non-public address.
  EXPECT_EQ(exchange("CONNECT allowed.test:8443 HTTP/1.1\r\n" + auth() + "\r\n"), k403port);
  EXPECT_NE(log_text().find("stage=proxy_connect_denied host=allowed.test port=8443 verdict=port"), std::string::npos);
  EXPECT_EQ(exchange("GET http://allowed.test:8080/ HTTP/1.1\r\n" + auth() + "\r\n"), k403port);
  EXPECT_EQ(exchange("GET https://allowed.test/ HTTP/1.1\r\n" + auth() + "\r\n"), k403);
  EXPECT_NE(log_text().find("stage=proxy_http_denied scheme=https verdict=scheme"), std::string::npos);
  EXPECT_EQ(exchange("GET /path HTTP/1.1\r\n" + auth() + "\r\n"), k400);
  EXPECT_EQ(exchange("CONNECT Evil.TEST.:443 HTTP/1.1\r\n" + auth() + "\r\n"), k403);
  EXPECT_EQ(exchange("GET http://evil.test/x HTTP/1.1\r\n" + auth() + "\r\n"), k403);
  EXPECT_EQ(exchange("CONNECT [::1]:443 HTTP/1.1\r\n" + auth() + "\r\n"), k403);
  EXPECT_EQ(exchange("CONNECT bad_target HTTP/1.1\r\n" + auth() + "\r\n"), k400);
  EXPECT_EQ(proxy->blocked_targets(), (std::vector<std::string>{"evil.test", "::1"}));
  for (int i = 0; i < 40; ++i) exchange("CONNECT host" + std::to_string(i) + ".test:443 HTTP/1.1\r\n" + auth() + "\r\n");
  auto blocked = proxy->blocked_targets();
  ASSERT_EQ(blocked.size(), 32u);
  EXPECT_EQ(blocked[2], "host0.test");
  EXPECT_EQ(blocked[31], "host29.test");
}

TEST_F(ProxyTest, PlainHttpIsRewrittenAndForwardsOnlyTheDeclaredBody) {
  TestServer upstream(TestServer::Mode::Answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  start(upstream.port());
  auto answer = exchange("POST http://allowed.test/form?a=1 HTTP/1.1\r\nHost: other\r\n" + auth() +
                         "Content-Length: 5\r\nX-Keep: yes\r\n\r\n12345EXTRA");
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(upstream.received(),
            "POST /form?a=1 HTTP/1.1\r\nX-Keep: yes\r\nHost: allowed.test\r\nContent-Length: 5\r\nConnection: close\r\n"
            "\r\n12345");
  EXPECT_EQ(exchange("GET http://allowed.test/ HTTP/1.1\r\n" + auth() + "Transfer-Encoding: chunked\r\n\r\n"), k400);
  EXPECT_NE(log_text().find("reason=absolute_form_head err=Transfer-Encoding is not supported"), std::string::npos);
}

TEST_F(ProxyTest, UnreachableUpstreamIsABadGateway) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening: connections are refused
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  start(ntohs(a.sin_port));
  EXPECT_EQ(exchange("CONNECT allowed.test:443 HTTP/1.1\r\n" + auth() + "\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
  close(fd);
}

// Only authenticated tunnels count: idle local connections never crowd the
// browser out, and the 65th tunnel is closed without bytes.
TEST_F(ProxyTest, TheCapCountsOnlyAuthenticatedTunnels) {
  TestServer upstream(TestServer::Mode::Echo);
  start(upstream.port());
  std::vector<int> idle;
  for (int i = 0; i < 70; ++i) {
    idle.push_back(connect_to("127.0.0.1", proxy->port));
    if (i % 2) send_all(idle.back(), "GET");  // a head that has not ended yet
  }
  std::this_thread::sleep_for(200ms);
  std::string open = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::vector<int> tunnels;
  for (std::size_t i = 0; i < unsubscribe_proxy::kMaxConnections; ++i) {
    int fd = connect_to("127.0.0.1", proxy->port);
    send_all(fd, "CONNECT allowed.test:443 HTTP/1.1\r\n" + auth() + "\r\n");
    ASSERT_EQ(read_some(fd, 3s, open.size()), open) << "tunnel " << i << " behind 70 idle connections";
    tunnels.push_back(fd);
  }
  int extra = connect_to("127.0.0.1", proxy->port);
  send_all(extra, "CONNECT allowed.test:443 HTTP/1.1\r\n" + auth() + "\r\n");
  bool closed = false;
  EXPECT_EQ(read_some(extra, 3s, SIZE_MAX, &closed), "");
  EXPECT_TRUE(closed);
  close(extra);
  EXPECT_NE(log_text().find("stage=proxy_connection_refused reason=concurrency_cap"), std::string::npos);
  // Refusals before authentication take no permit either.
  EXPECT_EQ(exchange("CONNECT allowed.test:443 HTTP/1.1\r\n\r\n"), k407);
  close(tunnels.back());
  tunnels.pop_back();
  std::this_thread::sleep_for(300ms);
  int again = connect_to("127.0.0.1", proxy->port);
  send_all(again, "CONNECT allowed.test:443 HTTP/1.1\r\n" + auth() + "\r\n");
  EXPECT_EQ(read_some(again, 3s, open.size()), open);
  close(again);
  for (int fd : tunnels) close(fd);
  for (int fd : idle) close(fd);
}

// Limited to the page's host, the proxy refuses every other host before
// any look-up, until an authenticated allow-host request names it.
TEST_F(ProxyTest, ALimitedProxyReachesOnlyTheHostsItWasGiven) {
  TestServer upstream(TestServer::Mode::Answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  start(upstream.port());
  proxy->limit_hosts_to("page.test");
  EXPECT_EQ(exchange("CONNECT allowed.test:443 HTTP/1.1\r\n" + auth() + "\r\n"), k403host);
  EXPECT_EQ(exchange("GET http://allowed.test/ HTTP/1.1\r\n" + auth() + "\r\n"), k403host);
  auto text = log_text();
  EXPECT_NE(text.find("stage=proxy_connect_denied host=allowed.test port=443 verdict=host"), std::string::npos);
  EXPECT_NE(text.find("stage=proxy_http_denied host=allowed.test port=80 verdict=host"), std::string::npos);
  EXPECT_TRUE(proxy->blocked_targets().empty());

  struct Case {
    std::string target;
    bool with_credentials;
    std::string_view answer;
  } cases[] = {
      {"Allowed.TEST.", false, k407},
      {"http://allowed.test/", true, k400},
      {"allowed.test:443", true, k400},
      {"a@allowed.test", true, k400},
      {"[::1", true, k400},
      {"Allowed.TEST.", true, k204},
      {"[::1]", true, k204},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exchange("tandrel-allow-host " + c.target + " HTTP/1.1\r\n" + (c.with_credentials ? auth() : "") +
                       "\r\n"),
              c.answer)
        << c.target;
  EXPECT_EQ(exchange("GET http://allowed.test/ HTTP/1.1\r\n" + auth() + "\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  // An allowed host still answers to the address policy.
  EXPECT_EQ(exchange("CONNECT [::1]:443 HTTP/1.1\r\n" + auth() + "\r\n"), k403);
  EXPECT_EQ(proxy->blocked_targets(), std::vector<std::string>{"::1"});
  EXPECT_NE(log_text().find("stage=proxy_host_allowed host=allowed.test"), std::string::npos);
}

// The browser helper is started while the proxy listens, and often while
// tunnels of an earlier page are open: a socket the child held would keep
// a dropped proxy's port taking connections nobody answers, and its tunnels
// from closing.
TEST_F(ProxyTest, ShutdownClosesOpenTunnelsAndTheListenerWhileAChildRuns) {
  TestServer upstream(TestServer::Mode::Echo);
  start(upstream.port());
  int fd = connect_to("127.0.0.1", proxy->port);
  send_all(fd, "CONNECT allowed.test:80 HTTP/1.1\r\n" + auth() + "\r\n");
  ASSERT_EQ(read_some(fd, 3s, 39).size(), 39u);
  auto child = proc::Child::spawn({"/bin/sleep", {"30"}, "/", {}});
  ASSERT_TRUE(child) << child.error();
  std::vector<std::string> held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd"))
    held.push_back(entry.path().filename());
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"0", "1", "2"}));
  auto port = proxy->port;
  UnsubscribeProxy::shutdown(std::move(proxy));
  bool closed = false;
  EXPECT_EQ(read_some(fd, 3s, SIZE_MAX, &closed), "");
  EXPECT_TRUE(closed) << "the tunnel stayed open after the proxy was dropped";
  close(fd);
  EXPECT_NE(log_text().find("stage=proxy_shutdown"), std::string::npos);
  int late = -1;
  for (int i = 0; i < 100 && (late = connect_to("127.0.0.1", port)) >= 0; ++i) {
    close(late);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(late, 0) << "the dropped proxy's port still takes connections";
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Each proxy relays on a thread of its own, which ends once the proxy is
// dropped: a browser attempt after another leaves no thread behind.
TEST_F(ProxyTest, TheRelayThreadEndsWithItsProxy) {
  run_sync(UnsubscribeProxy::start());  // the runtime's own threads are up before the count
  const auto before = thread_count();
  for (int round = 0; round < 3; ++round) {
    start(1);
    EXPECT_EQ(exchange("CONNECT refused.test:443 HTTP/1.1\r\n" + auth() + "\r\n"), k403);
    UnsubscribeProxy::shutdown(std::move(proxy));
  }
  // The warm-up proxy's own thread may still be winding down in `before`.
  for (int i = 0; i < 300 && thread_count() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(thread_count(), before);
}

// The fixed limits, waited out together: a silent client and one that
// never ends its head (1 s), a half head then a close (no answer, no line),
// an idle tunnel (30 s).
TEST_F(ProxyTest, TimeLimitsCloseSilentClientsAndIdleTunnels) {
  TestServer upstream(TestServer::Mode::Echo);
  start(upstream.port());
  int tunnel = connect_to("127.0.0.1", proxy->port);
  send_all(tunnel, "CONNECT allowed.test:443 HTTP/1.1\r\n" + auth() + "\r\n");
  ASSERT_EQ(read_some(tunnel, 3s, 39).size(), 39u);
  auto before = idle_closes_logged(log_text());
  auto waiting = [this](std::string sent) {
    return std::async(std::launch::async, [this, sent] {
      int fd = connect_to("127.0.0.1", proxy->port);
      send_all(fd, sent);
      auto t0 = std::chrono::steady_clock::now();
      bool closed = false;
      auto got = read_some(fd, 15s, SIZE_MAX, &closed);
      close(fd);
      return std::pair{closed ? got : "<still open>", std::chrono::steady_clock::now() - t0};
    });
  };
  auto silent = waiting("");
  auto unfinished = waiting("CONNECT allowed.test:443 HTTP/1.1\r\n" + auth());
  int half = connect_to("127.0.0.1", proxy->port);
  send_all(half, "GET http://allowed");
  close(half);
  for (auto* client : {&silent, &unfinished}) {
    auto [answer, took] = client->get();
    EXPECT_EQ(answer, "");  // closed without an answer
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
  }
  bool closed = false;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_some(tunnel, 40s, SIZE_MAX, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 15s);  // about 30 s after the tunnel opened
  close(tunnel);
  UnsubscribeProxy::shutdown(std::move(proxy));
  EXPECT_EQ(idle_closes_logged(log_text()), before + 2);
}

// A local process that opens idle connections by the hundred gets each
// closed, and the log one line for the first and one for the rest.
TEST_F(ProxyTest, AFloodOfIdleConnectionsIsLoggedAsCounts) {
  start(1);
  auto log_start = log_text().size();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connect_to("127.0.0.1", proxy->port));
  for (int fd : idle) {
    bool closed = false;
    EXPECT_EQ(read_some(fd, 5s, SIZE_MAX, &closed), "");
    EXPECT_TRUE(closed);
    close(fd);
  }
  EXPECT_EQ(count_of(log_text().substr(log_start), "reason=head_read_timeout"), 1);
  UnsubscribeProxy::shutdown(std::move(proxy));
  auto log = log_text().substr(log_start);
  EXPECT_EQ(count_of(log, "reason=head_read_timeout"), 2) << log;
  EXPECT_EQ(idle_closes_logged(log), 200) << log;
}

}  // namespace
