// A tunnel through the validating proxy beside a direct connection to the
// same loopback server: round-trip latency of small messages (median and
// 99th percentile of 2,000) and bulk throughput (256 MiB one way).
#include "platform/util/url.h"
#include "unsubscribe/proxy.h"
#include "unsubscribe/run_sync.h"
#include "unsubscribe/sockets.h"

#include <netinet/tcp.h>

#include <algorithm>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// Echo for latency, or swallow everything and answer the byte count at EOF.
class BenchServer {
 public:
  explicit BenchServer(bool sink) : sink_(sink) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([this, c] {
          std::vector<char> buf(1 << 16);
          for (;;) {
            ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            if (!sink_) send_all(c, std::string_view(buf.data(), static_cast<std::size_t>(n)));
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
  bool sink_;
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

void latency(bool via_proxy, int port, unsubscribe::UnsubscribeProxy& proxy) {
  int fd = open_path(via_proxy, port, proxy);
  std::vector<double> us;
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Clock::now();
    send_all(fd, "ping-64-bytes-ping-64-bytes-ping-64-bytes-ping-64-bytes-ping-64!");
    read_some(fd, std::chrono::seconds(5), 64);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  std::sort(us.begin(), us.end());
  std::printf("  %-8s round trip of 64 bytes: median %7.1f us, p99 %7.1f us\n", via_proxy ? "proxy" : "direct",
              us[us.size() / 2], us[us.size() * 99 / 100]);
}

void throughput(bool via_proxy, int port, unsubscribe::UnsubscribeProxy& proxy) {
  int fd = open_path(via_proxy, port, proxy);
  std::string chunk(1 << 16, 'x');
  const std::size_t total = 256u << 20;
  auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) send_all(fd, chunk);
  shutdown(fd, SHUT_WR);
  bool closed = false;
  read_some(fd, std::chrono::seconds(60), SIZE_MAX, &closed);  // the server closes after the last byte
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  std::printf("  %-8s 256 MiB one way: %7.1f MiB/s\n", via_proxy ? "proxy" : "direct", 256.0 / secs);
}

}  // namespace

int main() {
  BenchServer echo(false), sink(true);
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
  std::printf("validating proxy tunnel beside a direct loopback connection\n");
  latency(false, echo.port(), *echo_proxy);
  latency(true, echo.port(), *echo_proxy);
  throughput(false, sink.port(), *sink_proxy);
  throughput(true, sink.port(), *sink_proxy);
  return 0;
}
