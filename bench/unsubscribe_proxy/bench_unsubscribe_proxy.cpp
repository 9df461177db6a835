// bench_unsubscribe_proxy [rounds]: a tunnel through the validating proxy
// beside a direct connection to the same loopback server, the two taking
// turns round by round: round-trip latency of small messages (median of
// 1,000 per round) and bulk throughput each way (128 MiB to the server and
// 128 MiB back per round, since a page load is mostly the way back);
// medians over the rounds, and their ratios on the last line, the
// throughput that of the slower direction.
#include "platform/util/url.h"
#include "unsubscribe/proxy.h"
#include "unsubscribe/run_sync.h"
#include "unsubscribe/sockets.h"

#include <netinet/tcp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBulk = 128u << 20;

// Echo for latency; swallow everything until EOF; or, after one byte from
// the client, send the bulk size and close.
class BenchServer {
 public:
  enum class Mode { Echo, Sink, Source };
  explicit BenchServer(Mode mode) : mode_(mode) {
    fd_ = listen_on("127.0.0.1", 0, port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([this, c] {
          std::vector<char> buf(1 << 16);
          if (mode_ == Mode::Source) {
            if (recv(c, buf.data(), 1, 0) == 1)
              for (std::size_t sent = 0; sent < kBulk; sent += buf.size())
                send_all(c, std::string_view(buf.data(), buf.size()));
            close(c);
            return;
          }
          for (;;) {
            ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            if (mode_ == Mode::Echo) send_all(c, std::string_view(buf.data(), static_cast<std::size_t>(n)));
          }
          close(c);
        }).detach();
      }
    });
  }
  ~BenchServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Mode mode_;
  int fd_;
  int port_;
  std::thread thread_;
};

int open_path(bool via_proxy, int server_port, unsubscribe::UnsubscribeProxy& proxy) {
  int fd = connect_to("127.0.0.1", via_proxy ? proxy.port : server_port);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (via_proxy) {
    send_all(fd, "CONNECT bench.test:443 HTTP/1.1\r\nProxy-Authorization: Basic " +
                     util::base64_encode(*proxy.username + ":" + *proxy.password) + "\r\n\r\n");
    auto open = read_some(fd, std::chrono::seconds(5), 39);
    if (open.size() != 39) {
      std::fprintf(stderr, "tunnel did not open: %s\n", open.c_str());
      std::exit(1);
    }
  }
  return fd;
}

// The ratios move with the machine's load: on a busy machine the two ends
// of a direct exchange take turns on one CPU and skip the cross-CPU
// wake-ups a tunnel's third thread still pays, so a run means little
// without the load it ran under.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Microseconds of one 64-byte round trip, median of 1,000.
double latency(bool via_proxy, int port, unsubscribe::UnsubscribeProxy& proxy) {
  int fd = open_path(via_proxy, port, proxy);
  std::vector<double> us;
  for (int i = 0; i < 1000; ++i) {
    auto t0 = Clock::now();
    send_all(fd, "ping-64-bytes-ping-64-bytes-ping-64-bytes-ping-64-bytes-ping-64!");
    read_some(fd, std::chrono::seconds(5), 64);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  return median(std::move(us));
}

// MiB/s of the bulk size sent to the server until it has closed after the last byte.
double upload(bool via_proxy, int port, unsubscribe::UnsubscribeProxy& proxy) {
  int fd = open_path(via_proxy, port, proxy);
  std::string chunk(1 << 16, 'x');
  auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < kBulk; sent += chunk.size()) send_all(fd, chunk);
  shutdown(fd, SHUT_WR);
  bool closed = false;
  read_some(fd, std::chrono::seconds(60), SIZE_MAX, &closed);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  return static_cast<double>(kBulk >> 20) / secs;
}

// MiB/s of the bulk size sent by the server, from asking for it to its close.
double download(bool via_proxy, int port, unsubscribe::UnsubscribeProxy& proxy) {
  int fd = open_path(via_proxy, port, proxy);
  std::vector<char> buf(1 << 16);
  auto t0 = Clock::now();
  send_all(fd, "g");
  std::size_t got = 0;
  for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::size_t>(n);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  if (got != kBulk) {
    std::fprintf(stderr, "download got %zu bytes of %zu\n", got, kBulk);
    std::exit(1);
  }
  return static_cast<double>(kBulk >> 20) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  BenchServer echo(BenchServer::Mode::Echo), sink(BenchServer::Mode::Sink), source(BenchServer::Mode::Source);
  auto make = [](int port) {
    auto policy = std::make_shared<
        const std::function<asio::awaitable<unsubscribe_proxy::PolicyAnswer>(std::string, std::uint16_t)>>(
        [port](std::string, std::uint16_t) -> asio::awaitable<unsubscribe_proxy::PolicyAnswer> {
          co_return std::vector<asio::ip::tcp::endpoint>{
              asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port))};
        });
    auto p = run_sync(unsubscribe::UnsubscribeProxy::start_with_policy(policy));
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().c_str());
      std::exit(1);
    }
    return std::move(*p);
  };
  auto echo_proxy = make(echo.port());
  auto sink_proxy = make(sink.port());
  auto source_proxy = make(source.port());
  std::printf("validating proxy tunnel beside a direct loopback connection, %d interleaved rounds, load %s\n", rounds,
              load_average().c_str());
  std::vector<double> rt_direct, rt_proxy, up_direct, up_proxy, down_direct, down_proxy;
  for (int r = 0; r < rounds; ++r) {
    // Alternating which side goes first keeps a warming machine from favouring one.
    bool proxy_first = r % 2;
    for (bool via : {proxy_first, !proxy_first}) (via ? rt_proxy : rt_direct).push_back(latency(via, echo.port(), *echo_proxy));
    for (bool via : {proxy_first, !proxy_first})
      (via ? up_proxy : up_direct).push_back(upload(via, sink.port(), *sink_proxy));
    for (bool via : {proxy_first, !proxy_first})
      (via ? down_proxy : down_direct).push_back(download(via, source.port(), *source_proxy));
    std::printf("  round %d: round trip direct %.1f us, proxy %.1f us; upload direct %.0f MiB/s, proxy %.0f MiB/s; "
                "download direct %.0f MiB/s, proxy %.0f MiB/s\n",
                r + 1, rt_direct.back(), rt_proxy.back(), up_direct.back(), up_proxy.back(), down_direct.back(),
                down_proxy.back());
  }
  const double rd = median(rt_direct), rp = median(rt_proxy);
  const double ud = median(up_direct), up = median(up_proxy), dd = median(down_direct), dp = median(down_proxy);
  std::printf("medians: round trip of 64 bytes direct %.1f us, proxy %.1f us; 128 MiB up direct %.0f MiB/s, proxy "
              "%.0f MiB/s; 128 MiB down direct %.0f MiB/s, proxy %.0f MiB/s\n",
              rd, rp, ud, up, dd, dp);
  std::printf("throughput by direction: up %.2f, down %.2f; load %s\n", up / ud, dp / dd, load_average().c_str());
  std::printf("proxy vs direct: round trip %.2f, throughput %.2f\n", rp / rd, std::min(up / ud, dp / dd));
  return 0;
}
