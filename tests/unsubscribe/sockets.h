// Small blocking TCP helpers for the proxy tests: a client, and upstream
// servers on 127.0.0.1 (echo, or one canned answer that records the request).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline int connect_to(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes, want bytes arrived, or the wait passes.
inline std::string read_some(int fd, std::chrono::milliseconds wait, std::size_t want = SIZE_MAX,
                             bool* closed = nullptr) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + wait;
  if (closed) *closed = false;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A listener on ip:port (port 0: any); bound_port gets the port it took.
inline int listen_on(const std::string& ip, int port, int& bound_port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 64);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound_port = ntohs(a.sin_port);
  return fd;
}

// A listener on ip (port 0: any) serving each connection on its own thread:
// echoing, answering once, or reading and never answering.
class TestServer {
 public:
  enum class Mode { Echo, Answer, Silent };
  TestServer(Mode mode, std::string answer = {}, std::string ip = "127.0.0.1", int port = 0)
      : mode_(mode), answer_(std::move(answer)) {
    fd_ = listen_on(ip, port, port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  std::string received() {
    std::lock_guard l(m_);
    return received_;
  }

 private:
  void loop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) close(c);
        return;
      }
      ++accepted_;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    if (mode_ == Mode::Silent) {
      read_some(c, std::chrono::seconds(20));
    } else if (mode_ == Mode::Echo) {
      for (;;) {
        std::string got = read_some(c, std::chrono::seconds(40), 1);
        if (got.empty()) break;
        send_all(c, got);
      }
    } else {
      std::string got = read_some(c, std::chrono::milliseconds(500));
      {
        std::lock_guard l(m_);
        received_ += got;
      }
      send_all(c, answer_);
    }
    close(c);
  }

  Mode mode_;
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::string received_;
};
