#include "unsubscribe/proxy.h"

#include "platform/runtime/async_semaphore.h"
#include "platform/runtime/runtime.h"
#include "platform/util/url.h"
#include "spine/log.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace unsubscribe_proxy {

namespace {

using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kHeadLimit = 16'383;
constexpr std::size_t kReadChunk = 4'096;
// A copied chunk: a page-sized one costs a wake-up and two system calls per
// 8 KiB, which caps a tunnel far below what loopback carries.
constexpr std::size_t kRelayChunk = 256 * 1024;
// A spliced chunk moves references to pages, not bytes: at 1 MiB the relay
// spends a sixth less time in the kernel per byte than at 256 KiB.
constexpr std::size_t kSpliceChunk = 1024 * 1024;
constexpr std::size_t kFirstRead = 16 * 1024;
constexpr std::size_t kBurstLimit = 4 * kSpliceChunk;
constexpr auto kConnectionLimit = std::chrono::seconds(60);
// The browser sends its head, credentials included, as soon as it uses a
// connection: one that has not done so within a second is closed.
constexpr auto kHeadTime = std::chrono::seconds(1);
// Idle connections closed are logged as a count, one line at most this
// often: a local process that opens them by the thousand cannot fill the log.
constexpr auto kIdleLogInterval = std::chrono::seconds(10);
constexpr auto kBodyReadTime = std::chrono::seconds(10);
constexpr auto kIdleTime = std::chrono::seconds(30);
constexpr auto kBusyPoll = std::chrono::microseconds(50);

constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
constexpr std::string_view kRefused =
    "HTTP/1.1 403 Forbidden\r\nX-Tandrel-Proxy-Refusal: address\r\nConnection: close\r\n\r\n";
constexpr std::string_view kPortRefused =
    "HTTP/1.1 403 Forbidden\r\nX-Tandrel-Proxy-Refusal: port\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHostRefused =
    "HTTP/1.1 403 Forbidden\r\nX-Tandrel-Proxy-Refusal: host\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHostAllowed = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
constexpr std::string_view kAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nX-Tandrel-Proxy-Refusal: auth\r\n"
    "Proxy-Authenticate: Basic realm=\"tandrel-unsubscribe\"\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";

void log(std::string_view line) { spine::write_log_line(fmt::format("[tandrel:unsubscribe] stage={}", line)); }

}  // namespace

// The proxy's own event loop on one thread of its own, made once per proxy:
// a relayed chunk then goes from readiness to the next socket without
// passing between threads of the shared runtime, which cost most of a
// small exchange's time. The thread ends by itself once the proxy is
// dropped and its last connection has wound down.
struct EventLoop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Set by a tunnel that just moved data, on the loop's thread only: until
  // then the loop polls for readiness instead of sleeping, since waking a
  // sleeping thread costs more than a loopback hop and the answer to a
  // relayed chunk usually comes within tens of microseconds. Idle tunnels
  // leave the loop asleep.
  std::chrono::steady_clock::time_point poll_until{};

  void note_traffic(std::chrono::steady_clock::time_point now) { poll_until = now + kBusyPoll; }

  static std::shared_ptr<EventLoop> start() {
    auto loop = std::make_shared<EventLoop>();
    std::thread([loop] {
      // A splice into a socket its peer has reset raises SIGPIPE, which has
      // no flag to spare it and would end the program: on this thread it
      // stays pending, and the call fails with EPIPE.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      for (;;) {
        try {
          loop->run();
          return;
        } catch (...) {
          rt::report_panic("unsubscribe proxy event loop", std::current_exception());
        }
      }
    }).detach();
    return loop;
  }

 private:
  void run() {
    for (;;) {
      if (std::chrono::steady_clock::now() < poll_until) {
        io.poll();
        if (io.stopped()) return;
      } else if (io.run_one() == 0) {
        return;
      }
    }
  }
};

struct ProxyShared {
  ProxyPolicy policy;
  std::string username, password;
  mutable std::mutex blocked_mutex;
  std::vector<std::string> blocked_hosts;
  std::atomic<std::uint32_t> auth_failures{0};
  rt::AsyncSemaphore connection_permits{kMaxConnections};
  std::mutex tasks_mutex;
  std::vector<std::shared_ptr<AbortHandle>> connection_tasks;
  // Once limited, only these hosts are looked up and reached.
  mutable std::mutex hosts_mutex;
  bool hosts_limited = false;
  std::set<std::string> allowed_hosts;
  // The loop every connection of this proxy runs on; it outlives them.
  EventLoop* loop = nullptr;
  // Idle connections closed since the last line about them.
  std::mutex idle_mutex;
  std::uint64_t idle_closes = 0;
  std::optional<std::chrono::steady_clock::time_point> idle_logged_at;
};

namespace {

bool host_allowed(const ProxyShared& shared, const std::string& host) {
  std::lock_guard lock(shared.hosts_mutex);
  return !shared.hosts_limited || shared.allowed_hosts.contains(host);
}

void log_idle_closes(std::uint64_t count) { log(fmt::format("proxy_malformed reason=head_read_timeout count={}", count)); }

// The first close is logged at once, later ones together once the
// interval has passed since the last line; the rest when the proxy stops.
void note_idle_close(ProxyShared& shared) {
  std::lock_guard lock(shared.idle_mutex);
  ++shared.idle_closes;
  auto now = std::chrono::steady_clock::now();
  if (shared.idle_logged_at && now - *shared.idle_logged_at < kIdleLogInterval) return;
  log_idle_closes(std::exchange(shared.idle_closes, 0));
  shared.idle_logged_at = now;
}

void record_blocked(ProxyShared& shared, const std::string& host) {
  std::lock_guard lock(shared.blocked_mutex);
  auto& list = shared.blocked_hosts;
  if (std::find(list.begin(), list.end(), host) != list.end()) return;
  if (list.size() < kMaxBlockedHosts) list.push_back(host);
}

// One accepted connection: its streams, its timers and whether it was
// stopped. Everything runs on the connection's strand.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(Strand s, tcp::socket c, EventLoop& l)
      : strand(s), loop(l), client(std::move(c)), upstream(s), op_timer(s), life_timer(s) {}

  Strand strand;
  EventLoop& loop;
  tcp::socket client;
  tcp::socket upstream;
  asio::steady_timer op_timer;
  asio::steady_timer life_timer;
  std::uint64_t op_generation = 0;
  bool op_timed_out = false;
  bool aborted = false;

  // Small writes pass at once: the browser's TLS handshake and requests are
  // ping-pong, and Nagle's wait on a second hop doubles each turn.
  // Also non-blocking, for relay_write's first attempt.
  //
  // The browser's leg never leaves this machine, yet a pacing congestion
  // control (the system's default may be one) spaces what the proxy sends
  // it by timers: a second pacer behind the server's, which cost a download
  // a quarter to a half of its speed. That leg takes one that does not
  // pace; where it may not be chosen, the default stays. The upstream's leg
  // keeps the system's choice, made for the network it crosses, unless it
  // crosses none: to an address of this machine it is a second pacer
  // behind the browser's, which halved an upload.
  void prepare_relay() {
    asio::error_code ignored;
    for (tcp::socket* s : {&client, &upstream}) {
      s->set_option(tcp::no_delay(true), ignored);
      s->non_blocking(true, ignored);
    }
    static constexpr char kUnpaced[] = "reno";
    (void)::setsockopt(client.native_handle(), IPPROTO_TCP, TCP_CONGESTION, kUnpaced, sizeof kUnpaced - 1);
    asio::error_code ec_local, ec_remote;
    const auto local = upstream.local_endpoint(ec_local).address();
    const auto remote = upstream.remote_endpoint(ec_remote).address();
    if (!ec_local && !ec_remote && (remote.is_loopback() || remote == local))
      (void)::setsockopt(upstream.native_handle(), IPPROTO_TCP, TCP_CONGESTION, kUnpaced, sizeof kUnpaced - 1);
  }

  // A relayed chunk usually fits in the socket's buffer at once: writing it
  // straight away saves a trip through the event loop per chunk, which is
  // most of a small exchange's time; the rest waits for the socket.
  asio::awaitable<bool> relay_write(tcp::socket& s, std::string_view bytes) {
    asio::error_code ec;
    std::size_t done = s.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      done = 0;
      ec.clear();
    }
    if (ec || aborted) co_return false;
    if (done == bytes.size()) co_return true;
    co_return co_await write_all(s, bytes.substr(done));
  }

  void close_all() {
    asio::error_code ec;
    client.close(ec);
    upstream.close(ec);
  }
  void abort() {
    aborted = true;
    close_all();
    op_timer.cancel();
    life_timer.cancel();
  }

  // Arms a limit that cancels the socket's pending operations when it
  // passes; a later arm or disarm makes a stale expiry do nothing.
  void arm(tcp::socket& s, std::chrono::steady_clock::duration limit) {
    op_timed_out = false;
    auto generation = ++op_generation;
    op_timer.expires_after(limit);
    op_timer.async_wait([self = shared_from_this(), generation, &s](const asio::error_code& ec) {
      if (ec || self->op_generation != generation) return;
      self->op_timed_out = true;
      asio::error_code ignored;
      s.cancel(ignored);
    });
  }
  void disarm() {
    ++op_generation;
    op_timer.cancel();
  }

  asio::awaitable<std::pair<asio::error_code, std::size_t>> read_limited(tcp::socket& s, asio::mutable_buffer b,
                                                                         std::chrono::steady_clock::duration limit) {
    arm(s, limit);
    auto op = s.async_read_some(b, tuple_awaitable);
    auto [ec, n] = co_await std::move(op);
    disarm();
    co_return std::pair{ec, n};
  }

  asio::awaitable<bool> write_all(tcp::socket& s, std::string_view bytes) {
    auto op = asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
    auto [ec, n] = co_await std::move(op);
    co_return !ec && !aborted;
  }
};

asio::awaitable<void> respond_and_close(std::shared_ptr<Connection> conn, std::string_view response) {
  if (conn->aborted) co_return;
  co_await conn->write_all(conn->client, response);
  asio::error_code ec;
  conn->client.shutdown(tcp::socket::shutdown_send, ec);
  conn->close_all();
}

asio::awaitable<void> refuse_malformed(std::shared_ptr<Connection> conn, std::string_view reason) {
  log(fmt::format("proxy_malformed reason={}", reason));
  co_await respond_and_close(conn, kBadRequest);
}

struct Head {
  std::string head, leftover;
};

enum class HeadRead { Ok, Closed, Refused, TimedOut };

asio::awaitable<HeadRead> read_request_head(std::shared_ptr<Connection> conn, Head& out) {
  std::string buffer;
  buffer.reserve(1024);
  std::array<char, kReadChunk> chunk;
  conn->arm(conn->client, kHeadTime);
  for (;;) {
    auto op = conn->client.async_read_some(asio::buffer(chunk), tuple_awaitable);
    auto [ec, n] = co_await std::move(op);
    if (conn->aborted) co_return HeadRead::Closed;
    if (ec) {
      bool timed_out = conn->op_timed_out;
      conn->disarm();
      if (timed_out) {
        // Closed without an answer (by the caller, once it has counted the
        // close): the browser keeps connections it opened ahead of need, and
        // takes one the proxy closed for a dead one, but one holding an
        // answer for a live one that fails its request.
        co_return HeadRead::TimedOut;
      }
      co_return HeadRead::Closed;
    }
    buffer.append(chunk.data(), n);
    if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
      conn->disarm();
      out.head = buffer.substr(0, end + 4);
      out.leftover = buffer.substr(end + 4);
      co_return HeadRead::Ok;
    }
    std::string_view why;
    if (buffer.find("\n\n") != std::string::npos)
      why = "lf_only_line_endings";
    else if (buffer.size() > kHeadLimit)
      why = "head_too_large";
    if (!why.empty()) {
      conn->disarm();
      co_await refuse_malformed(conn, why);
      co_return HeadRead::Refused;
    }
  }
}

asio::awaitable<std::expected<void, asio::error_code>> connect_first(std::shared_ptr<Connection> conn,
                                                                     const std::vector<tcp::endpoint>& addresses) {
  asio::error_code last = asio::error::host_not_found;
  for (const auto& endpoint : addresses) {
    asio::error_code ignored;
    conn->upstream.close(ignored);
    auto op = conn->upstream.async_connect(endpoint, tuple_awaitable);
    auto [ec] = co_await std::move(op);
    if (conn->aborted) co_return std::unexpected(asio::error_code(asio::error::operation_aborted));
    if (!ec) co_return std::expected<void, asio::error_code>{};
    last = ec;
  }
  co_return std::unexpected(last);
}

// The two ends of a non-blocking pipe, closed with it; ok() false when the
// system had none to give.
struct RelayPipe {
  RelayPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_end = fds[0];
    write_end = fds[1];
    (void)::fcntl(write_end, F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));  // the default 64 KiB still works
  }
  ~RelayPipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  RelayPipe(const RelayPipe&) = delete;
  RelayPipe& operator=(const RelayPipe&) = delete;
  bool ok() const { return read_end >= 0; }
  int read_end = -1;
  int write_end = -1;
};

// Both directions at once; the tunnel ends when both sides have ended, on
// any error, or once no data has moved for the idle time.
asio::awaitable<void> copy_bidirectional_with_idle_timeout(std::shared_ptr<Connection> conn) {
  struct Tunnel {
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    int running = 2;
    bool ended = false;
  };
  auto tunnel = std::make_shared<Tunnel>();
  auto end_tunnel = [conn, tunnel] {
    tunnel->ended = true;
    conn->close_all();
  };
  // The idle watch: one timer, always due the idle time after the last chunk.
  auto watch = std::make_shared<std::function<void()>>();
  *watch = [conn, tunnel, end_tunnel, watch_weak = std::weak_ptr<std::function<void()>>(watch)] {
    conn->op_timer.expires_at(tunnel->last_data + kIdleTime);
    conn->op_timer.async_wait([conn, tunnel, end_tunnel, watch_weak](const asio::error_code& ec) {
      if (ec || tunnel->ended) return;
      if (std::chrono::steady_clock::now() >= tunnel->last_data + kIdleTime) return end_tunnel();
      if (auto w = watch_weak.lock()) (*w)();
    });
  };
  (*watch)();

  // Splices from one leg to the other until the leg has nothing more to
  // read, or a few chunks have passed: a burst that never drains would keep
  // the other direction, the other tunnels and the timers from the loop.
  enum class Burst { Drained, Limit, Eof, Failed };
  struct BurstEnd {
    Burst how;
    std::size_t moved;
  };
  auto splice_burst = [conn, tunnel](tcp::socket& from, tcp::socket& to, RelayPipe& pipe) -> asio::awaitable<BurstEnd> {
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    std::size_t moved = 0;
    while (moved < kBurstLimit) {
      if (tunnel->ended || conn->aborted) co_return BurstEnd{Burst::Failed, moved};
      ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write_end, nullptr, kSpliceChunk, kFlags);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) co_return BurstEnd{Burst::Drained, moved};
      if (n < 0) co_return BurstEnd{Burst::Failed, moved};
      if (n == 0) co_return BurstEnd{Burst::Eof, moved};
      tunnel->last_data = std::chrono::steady_clock::now();
      conn->loop.note_traffic(tunnel->last_data);
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        ssize_t m = ::splice(pipe.read_end, nullptr, to.native_handle(), nullptr, left, kFlags);
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          auto op = to.async_wait(tcp::socket::wait_write, tuple_awaitable);
          auto [ec] = co_await std::move(op);
          if (ec || tunnel->ended || conn->aborted) co_return BurstEnd{Burst::Failed, moved};
          continue;
        }
        if (m <= 0) co_return BurstEnd{Burst::Failed, moved};
        left -= static_cast<std::size_t>(m);
      }
      moved += static_cast<std::size_t>(n);
    }
    co_return BurstEnd{Burst::Limit, moved};
  };

  // A chunk is first read and written whole: a small exchange costs a
  // read, a write and one failed read a hop, where a splice costs more. A
  // read that fills the buffer means more is queued: the rest moves socket
  // to socket through a pipe inside the kernel, never copied into the
  // proxy, since a copy each way costs more than half of what a tunnel
  // carries. The pipe is made for the first full read only, so that a
  // tunnel of small exchanges holds none; without one, every chunk is copied.
  //
  // While bursts keep moving more than a buffer's worth, the leg is only
  // waited on and its next bytes go to the pipe at once: reading them first
  // would copy a chunk each way and cost a read that finds nothing (Asio
  // tries one before it waits) plus a write. The wait completes through the
  // loop, so a burst cut short still hands the loop back; the first small
  // burst returns the leg to reading.
  auto pump = [conn, tunnel, end_tunnel, splice_burst](tcp::socket& from, tcp::socket& to) -> asio::awaitable<void> {
    std::optional<RelayPipe> pipe;
    std::vector<char> buffer(kFirstRead);
    bool bulk = false;
    auto finish_sending = [&to] {
      asio::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
    };
    for (;;) {
      if (bulk) {
        auto op = from.async_wait(tcp::socket::wait_read, tuple_awaitable);
        auto [ec] = co_await std::move(op);
        if (tunnel->ended || conn->aborted) co_return;
        if (ec) co_return end_tunnel();
      } else {
        auto op = from.async_read_some(asio::buffer(buffer), tuple_awaitable);
        auto [ec, n] = co_await std::move(op);
        if (tunnel->ended || conn->aborted) co_return;
        if (ec == asio::error::eof) co_return finish_sending();
        if (ec) co_return end_tunnel();
        tunnel->last_data = std::chrono::steady_clock::now();
        conn->loop.note_traffic(tunnel->last_data);
        if (!co_await conn->relay_write(to, std::string_view(buffer.data(), n))) co_return end_tunnel();
        if (n < buffer.size()) continue;
        if (!pipe) {
          pipe.emplace();
          if (!pipe->ok()) buffer.resize(kRelayChunk);
        }
        if (!pipe->ok()) continue;
      }
      auto burst = splice_burst(from, to, *pipe);
      auto [how, moved] = co_await std::move(burst);
      switch (how) {
        case Burst::Drained:
        case Burst::Limit:
          // A wake-up that found nothing says nothing about the stream.
          if (moved > 0) bulk = moved >= kFirstRead;
          break;
        case Burst::Eof: co_return finish_sending();
        case Burst::Failed: co_return end_tunnel();
      }
    }
  };

  asio::steady_timer join(conn->strand);
  join.expires_at(asio::steady_timer::time_point::max());
  auto up = pump(conn->client, conn->upstream);
  asio::co_spawn(conn->strand, std::move(up), asio::bind_executor(conn->strand, [tunnel, &join](std::exception_ptr) {
                   if (--tunnel->running == 0) join.cancel();
                 }));
  auto down = pump(conn->upstream, conn->client);
  co_await std::move(down);
  if (--tunnel->running > 0) {
    auto op = join.async_wait(tuple_awaitable);
    co_await std::move(op);
  }
  tunnel->ended = true;
  conn->op_timer.cancel();
  *watch = nullptr;
  conn->close_all();
}

asio::awaitable<void> handle_connect(std::shared_ptr<Connection> conn, ProxyShared& shared, Head& head,
                                     std::string target) {
  auto authority = parse_connect_authority(target);
  if (!authority) {
    log(fmt::format("proxy_malformed reason=connect_target err={}", authority.error()));
    co_return co_await respond_and_close(conn, kBadRequest);
  }
  auto [host, port] = std::move(*authority);
  if (port != 443 && port != 80) {
    log(fmt::format("proxy_connect_denied host={} port={} verdict=port", host, port));
    co_return co_await respond_and_close(conn, kPortRefused);
  }
  // Before the policy: a host nobody asked for is not even looked up.
  if (!host_allowed(shared, host)) {
    log(fmt::format("proxy_connect_denied host={} port={} verdict=host", host, port));
    co_return co_await respond_and_close(conn, kHostRefused);
  }
  auto ask = (*shared.policy)(host, port);
  auto answer = co_await std::move(ask);
  if (conn->aborted) co_return;
  if (!answer) {
    log(fmt::format("proxy_connect_denied host={} port={} verdict=address", host, port));
    record_blocked(shared, host);
    co_return co_await respond_and_close(conn, kRefused);
  }
  auto connected = co_await connect_first(conn, *answer);
  if (conn->aborted) co_return;
  if (!connected) {
    log(fmt::format("proxy_connect_upstream_error host={} port={}", host, port));
    co_return co_await respond_and_close(conn, kBadGateway);
  }
  log(fmt::format("proxy_connect_allowed host={} port={}", host, port));
  conn->prepare_relay();
  if (!co_await conn->write_all(conn->client, kTunnelOpen)) co_return conn->close_all();
  if (!head.leftover.empty() && !co_await conn->write_all(conn->upstream, head.leftover)) co_return conn->close_all();
  co_await copy_bidirectional_with_idle_timeout(conn);
}

asio::awaitable<void> handle_absolute_form(std::shared_ptr<Connection> conn, ProxyShared& shared, Head& head,
                                           std::string method, std::string target) {
  auto url = weburl::parse(target);
  if (!url) co_return co_await refuse_malformed(conn, "origin_form_or_unparseable_target");
  if (url->scheme != "http") {
    log(fmt::format("proxy_http_denied scheme={} verdict=scheme", url->scheme));
    co_return co_await respond_and_close(conn, kRefused);
  }
  if (!url->host) co_return co_await refuse_malformed(conn, "no_host");
  std::string host = host_to_key(*url->host);
  std::uint16_t port = url->port_or_default();
  if (port != 443 && port != 80) {
    log(fmt::format("proxy_http_denied host={} port={} verdict=port", host, port));
    co_return co_await respond_and_close(conn, kPortRefused);
  }
  if (!host_allowed(shared, host)) {
    log(fmt::format("proxy_http_denied host={} port={} verdict=host", host, port));
    co_return co_await respond_and_close(conn, kHostRefused);
  }
  auto rewritten = validate_and_rewrite_absolute_form_head(head.head, method, *url);
  if (!rewritten) {
    log(fmt::format("proxy_malformed reason=absolute_form_head err={}", rewritten.error()));
    co_return co_await respond_and_close(conn, kBadRequest);
  }
  auto ask = (*shared.policy)(host, port);
  auto answer = co_await std::move(ask);
  if (conn->aborted) co_return;
  if (!answer) {
    log(fmt::format("proxy_http_denied host={} port={} verdict=address", host, port));
    record_blocked(shared, host);
    co_return co_await respond_and_close(conn, kRefused);
  }
  auto connected = co_await connect_first(conn, *answer);
  if (conn->aborted) co_return;
  if (!connected) {
    log(fmt::format("proxy_http_upstream_error host={} port={}", host, port));
    co_return co_await respond_and_close(conn, kBadGateway);
  }
  log(fmt::format("proxy_http_allowed host={} port={}", host, port));
  conn->prepare_relay();
  if (!co_await conn->write_all(conn->upstream, rewritten->head)) co_return conn->close_all();

  std::size_t remaining = rewritten->body_length;
  std::size_t first = std::min(remaining, head.leftover.size());
  if (first > 0 && !co_await conn->write_all(conn->upstream, std::string_view(head.leftover).substr(0, first)))
    co_return conn->close_all();
  remaining -= first;
  std::vector<char> buffer(kRelayChunk);
  while (remaining > 0) {
    auto [ec, n] = co_await conn->read_limited(conn->client, asio::buffer(buffer.data(), std::min(remaining, buffer.size())),
                                               kBodyReadTime);
    if (conn->aborted) co_return;
    if (ec) {
      if (conn->op_timed_out || ec == asio::error::eof) break;
      co_return conn->close_all();
    }
    if (!co_await conn->write_all(conn->upstream, std::string_view(buffer.data(), n))) co_return conn->close_all();
    remaining -= n;
  }
  for (;;) {
    auto [ec, n] = co_await conn->read_limited(conn->upstream, asio::buffer(buffer), kIdleTime);
    if (conn->aborted || ec) break;
    if (!co_await conn->write_all(conn->client, std::string_view(buffer.data(), n))) break;
  }
  conn->close_all();
}

bool method_is(std::string_view method, std::string_view name) {
  if (method.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(method[i])) != name[i]) return false;
  return true;
}

// The browser script names each host the page itself asks for before the
// browser connects; the target is a bare host, which no request a page can
// make through the browser carries.
asio::awaitable<void> handle_allow_host(std::shared_ptr<Connection> conn, ProxyShared& shared, const std::string& target) {
  bool bare = !target.empty() && target.find_first_of("/?#@") == std::string::npos &&
              (target.front() == '[' || target.find(':') == std::string::npos);
  std::expected<std::string, std::string> key = std::unexpected(std::string("not a bare host"));
  if (bare) key = normalize_host_str(target);
  if (!key) {
    log("proxy_malformed reason=allow_host_target");
    co_return co_await respond_and_close(conn, kBadRequest);
  }
  {
    std::lock_guard lock(shared.hosts_mutex);
    shared.allowed_hosts.insert(*key);
  }
  log(fmt::format("proxy_host_allowed host={}", *key));
  co_await respond_and_close(conn, kHostAllowed);
}

asio::awaitable<void> handle_connection(std::shared_ptr<Connection> conn, std::shared_ptr<ProxyShared> shared) {
  Head head;
  auto read = co_await read_request_head(conn, head);
  // Counted before the close, so a stop that follows the closes logs them all.
  if (read == HeadRead::TimedOut) note_idle_close(*shared);
  if (read != HeadRead::Ok) co_return conn->close_all();
  auto line_end = head.head.find("\r\n");
  if (line_end == std::string::npos) co_return co_await refuse_malformed(conn, "no_request_line");
  std::string line = head.head.substr(0, line_end);
  if (util::to_valid_utf8(line) != line) co_return co_await refuse_malformed(conn, "non_utf8_request_line");
  std::vector<std::string> tokens;
  for (std::size_t at = 0; at < line.size() && tokens.size() < 3;) {
    auto next = line.find(' ', at);
    if (next == std::string::npos) next = line.size();
    if (next > at) tokens.push_back(line.substr(at, next - at));
    at = next + 1;
  }
  if (tokens.size() < 3) co_return co_await refuse_malformed(conn, "bad_request_line");
  if (head_has_header_line_with_whitespace_before_colon(head.head))
    co_return co_await refuse_malformed(conn, "header_whitespace_before_colon");
  if (!proxy_authorization_ok(head.head, shared->username, shared->password)) {
    auto count = shared->auth_failures.fetch_add(1) + 1;
    if (count >= 3) log(fmt::format("proxy_auth_denied_repeated count={}", count));
    co_return co_await respond_and_close(conn, kAuthRequired);
  }
  if (method_is(tokens[0], kAllowHostMethod)) co_return co_await handle_allow_host(conn, *shared, tokens[1]);
  // Only authenticated requests count against the cap, so idle local
  // connections cannot crowd the browser out.
  auto held = shared->connection_permits.try_acquire();  // released when the request ends, however it ends
  if (!held) {
    log("proxy_connection_refused reason=concurrency_cap");
    co_return conn->close_all();
  }
  if (method_is(tokens[0], "CONNECT")) co_return co_await handle_connect(conn, *shared, head, std::move(tokens[1]));
  co_await handle_absolute_form(conn, *shared, head, std::move(tokens[0]), std::move(tokens[1]));
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, std::shared_ptr<ProxyShared> shared) {
  conn->life_timer.expires_after(kConnectionLimit);
  conn->life_timer.async_wait([conn](const asio::error_code& ec) {
    if (ec || conn->aborted) return;
    log("proxy_connection_timeout");
    conn->abort();
  });
  co_await handle_connection(conn, shared);
  conn->life_timer.cancel();
  conn->close_all();
}

}  // namespace

namespace {

struct Listener {
  explicit Listener(Strand s) : strand(s), acceptor(s) {}
  Strand strand;
  tcp::acceptor acceptor;
  bool stopped = false;
};

asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener, std::shared_ptr<ProxyShared> shared) {
  for (;;) {
    auto conn_strand = asio::make_strand(listener->strand.get_inner_executor());
    tcp::socket socket(conn_strand);
    auto op = listener->acceptor.async_accept(socket, tuple_awaitable);
    auto [ec] = co_await std::move(op);
    if (listener->stopped) co_return;
    if (ec) {
      log(fmt::format("proxy_accept_error err={}", ec.message()));
      // A short pause, so that a process out of descriptors does not spin.
      asio::steady_timer pause(listener->strand, std::chrono::milliseconds(50));
      auto wait = pause.async_wait(tuple_awaitable);
      co_await std::move(wait);
      if (listener->stopped) co_return;
      continue;
    }
    auto conn = std::make_shared<Connection>(conn_strand, std::move(socket), *shared->loop);
    auto handle = std::make_shared<AbortHandle>();
    handle->abort = [conn] { asio::post(conn->strand, [conn] { conn->abort(); }); };
    asio::co_spawn(conn_strand, run_connection(conn, shared), [handle](std::exception_ptr e) {
      handle->finished = true;
      if (e) rt::report_panic("unsubscribe proxy connection", e);
    });
    std::lock_guard lock(shared->tasks_mutex);
    auto& tasks = shared->connection_tasks;
    tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [](const auto& t) { return t->finished.load(); }),
                tasks.end());
    tasks.push_back(std::move(handle));
  }
}

}  // namespace

std::string generate_proxy_credential_part() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 32) {
    unsigned char bytes[64];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("system random source failed");
    // Bytes of 248 and above are dropped so that every index is equally likely.
    for (unsigned char b : bytes)
      if (b < 248 && out.size() < 32) out += alphabet[b % 62];
  }
  return out;
}

}  // namespace unsubscribe_proxy

namespace unsubscribe {

using unsubscribe_proxy::AbortHandle;
using unsubscribe_proxy::EventLoop;
using unsubscribe_proxy::ProxyShared;

asio::awaitable<std::expected<std::unique_ptr<UnsubscribeProxy>, std::string>> UnsubscribeProxy::start() {
  auto policy = std::make_shared<const std::function<asio::awaitable<unsubscribe_proxy::PolicyAnswer>(std::string, std::uint16_t)>>(
      [](std::string host, std::uint16_t port) { return unsubscribe_proxy::default_policy(std::move(host), port); });
  auto started = co_await start_with_policy(std::move(policy));
  co_return started;
}

asio::awaitable<std::expected<std::unique_ptr<UnsubscribeProxy>, std::string>> UnsubscribeProxy::start_with_policy(
    unsubscribe_proxy::ProxyPolicy policy) {
  using asio::ip::tcp;
  auto loop = unsubscribe_proxy::EventLoop::start();
  auto listener = std::make_shared<unsubscribe_proxy::Listener>(asio::make_strand(loop->io));
  asio::error_code ec;
  tcp::endpoint bind_to(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener->acceptor.open(bind_to.protocol(), ec);
  if (!ec) listener->acceptor.bind(bind_to, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    loop->work.reset();
    co_return std::unexpected(fmt::format("bind unsubscribe proxy: {}", ec.message()));
  }
  auto local = listener->acceptor.local_endpoint(ec);
  if (ec) {
    asio::error_code ignored;
    listener->acceptor.close(ignored);
    loop->work.reset();
    co_return std::unexpected(fmt::format("unsubscribe proxy local addr: {}", ec.message()));
  }
  std::unique_ptr<UnsubscribeProxy> proxy(new UnsubscribeProxy());
  proxy->port = local.port();
  auto shared = std::make_shared<ProxyShared>();
  shared->username = unsubscribe_proxy::generate_proxy_credential_part();
  shared->password = unsubscribe_proxy::generate_proxy_credential_part();
  proxy->username = std::make_shared<const std::string>(shared->username);
  proxy->password = std::make_shared<const std::string>(shared->password);
  unsubscribe_proxy::log("proxy_started");
  shared->policy = std::move(policy);
  shared->loop = loop.get();
  proxy->shared_ = shared;
  auto accept = std::make_shared<AbortHandle>();
  accept->abort = [listener] {
    asio::post(listener->strand, [listener] {
      listener->stopped = true;
      asio::error_code ignored;
      listener->acceptor.close(ignored);
    });
  };
  asio::co_spawn(listener->strand, unsubscribe_proxy::accept_loop(listener, shared), [accept](std::exception_ptr e) {
    accept->finished = true;
    if (e) rt::report_panic("unsubscribe proxy accept loop", e);
  });
  proxy->accept_task_ = std::move(accept);
  proxy->loop_ = std::move(loop);
  co_return proxy;
}

void UnsubscribeProxy::limit_hosts_to(std::string host) {
  std::lock_guard lock(shared_->hosts_mutex);
  shared_->hosts_limited = true;
  shared_->allowed_hosts.insert(std::move(host));
}

std::vector<std::string> UnsubscribeProxy::blocked_targets() const {
  std::lock_guard lock(shared_->blocked_mutex);
  return shared_->blocked_hosts;
}

UnsubscribeProxy::~UnsubscribeProxy() {
  if (accept_task_) accept_task_->abort();
  if (shared_) {
    std::lock_guard lock(shared_->tasks_mutex);
    for (const auto& task : shared_->connection_tasks) task->abort();
  }
  if (loop_) loop_->work.reset();
  if (shared_) {
    std::lock_guard lock(shared_->idle_mutex);
    if (shared_->idle_closes > 0) unsubscribe_proxy::log_idle_closes(shared_->idle_closes);
    shared_->idle_closes = 0;
  }
  unsubscribe_proxy::log("proxy_shutdown");
}

}  // namespace unsubscribe
