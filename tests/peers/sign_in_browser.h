// A user at the browser for sign-in tests: the URL opener hands it the
// authorization URL; it follows it at the stand-in, takes the redirect and
// delivers it to the program's loopback listener on 127.0.0.1 as a browser
// would, with optional stray, silent or slow connections, forged redirects
// of another page, connections held open or a flood of them during the
// wait, and a tampered target, and records every answer of the listener.
#pragma once
#include "platform/http/http.h"
#include "platform/util/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace peers {

using namespace std::chrono_literals;

// One plain TCP exchange with the loopback listener: sends the parts with
// the pauses between them, then reads until the listener closes.
inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

inline std::string exchange(std::uint16_t port, const std::vector<std::string>& parts,
                            std::chrono::milliseconds pause = 0ms) {
  int fd = connect_loopback(port);
  if (fd < 0) return "<refused>";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) std::this_thread::sleep_for(pause);
    (void)!::write(fd, parts[i].data(), parts[i].size());
  }
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

// The same exchange from a process of another local user (uid and gid
// nobody; the tests run as root): "<no other user>" when the process could
// not become that user. With close_at_once the request is sent and the
// connection closed without waiting for an answer: "<closed>".
inline std::string exchange_as_nobody(std::uint16_t port, const std::string& request, bool close_at_once = false) {
  int out[2];
  if (::pipe(out) != 0) return "<no pipe>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      (void)!::write(out[1], "<no other user>", 15);
      ::_exit(1);
    }
    int fd = connect_loopback(port);
    if (fd < 0) {
      (void)!::write(out[1], "<refused>", 9);
      ::_exit(1);
    }
    (void)!::write(fd, request.data(), request.size());
    if (close_at_once) {
      ::close(fd);
      (void)!::write(out[1], "<closed>", 8);
      ::_exit(0);
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(out[1], buf, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return got;
}

// How each connection of a flood ends: closed or reset at once, or held
// open and silent (the latest 256 of them) until the flood stops.
enum class FloodEnd { Close, Reset, Hold };

// Connects, a connection a millisecond, until stopped: in a thread of this
// user, or in a process of nobody's.
class QuickFlood {
 public:
  QuickFlood(std::uint16_t port, bool as_nobody, FloodEnd end = FloodEnd::Close) {
    if (!as_nobody) {
      thread_ = std::thread([this, port, end] { run(port, end, [this] { return stop_.load(); }); });
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the test's kept open here, the listener least of all: a
      // copy of it would outlive the sign-in and take connections unread.
      ::close_range(3, ~0U, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      run(port, end, [] { return false; });
      ::_exit(0);
    }
  }
  ~QuickFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  template <class Stop>
  static void run(std::uint16_t port, FloodEnd end, Stop stopped) {
    std::vector<int> held;
    while (!stopped()) {
      int fd = connect_loopback(port);
      if (fd >= 0 && end == FloodEnd::Reset) {
        const linger now{1, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
      if (fd >= 0 && end == FloodEnd::Hold) held.push_back(fd);
      else if (fd >= 0) ::close(fd);
      if (held.size() > 256) {
        ::close(held.front());
        held.erase(held.begin());
      }
      std::this_thread::sleep_for(1ms);
    }
    for (int fd : held) ::close(fd);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
  pid_t pid_ = -1;
};

// Open loopback connections held for the life of the object, as on a busy
// machine: each pair adds two entries to the kernel's socket tables.
class BusySocketTable {
 public:
  explicit BusySocketTable(int pairs) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(pairs) * 2 + 1024;
    if (limit.rlim_cur < wanted) {
      limit.rlim_cur = wanted;
      if (limit.rlim_max < wanted) limit.rlim_max = wanted;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listener);
      return;
    }
    for (int i = 0; i < pairs; ++i) {
      int fd = connect_loopback(ntohs(a.sin_port));
      if (fd < 0) break;
      fds_.push_back(fd);
      int accepted = ::accept(listener, nullptr, nullptr);
      if (accepted >= 0) fds_.push_back(accepted);
    }
    ::close(listener);
  }
  ~BusySocketTable() {
    for (int fd : fds_) ::close(fd);
  }
  std::size_t sockets() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

inline std::string request_line(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

// What the user at the browser does after the URL opener was called.
struct Browser {
  // Stray: a favicon request; Silent: a connection that says nothing;
  // ForgedCode, ForgedDenial: what another page could send, a code with a
  // state of its own and an error with none; ForeignCode, ForeignDenial: a
  // code and an error with the flow's own state, sent by another local user
  // who read it from the browser's command line.
  // ForeignQuickCode, ForeignQuickDenial: the same, the connection closed
  // as soon as the request is sent.
  enum class Step { Stray, Silent, ForgedCode, ForgedDenial, ForeignCode, ForeignDenial, ForeignQuickCode, ForeignQuickDenial };
  std::vector<Step> before;                 // connections made before the redirect
  int held_silent = 0;                      // silent connections open while the redirect is sent
  bool flood = false;                       // a new silent connection every 50 ms while the redirect is sent
  // Connections, one a millisecond from each source, while the redirect is
  // sent.
  bool quick_flood_own = false, quick_flood_nobody = false;
  FloodEnd quick_flood_end = FloodEnd::Close;
  std::chrono::milliseconds slow{0};        // the redirect's request line comes in two parts
  std::chrono::milliseconds quiet{0};       // between the redirect's connect and its request
  std::function<std::string(std::string)> tamper;  // changes the redirect target
  bool follow = true;
  bool probe_after = true;  // tries the port once more after the redirect

  std::mutex mutex;
  std::string url;                 // what the opener was given
  std::vector<std::string> answers;  // listener answers, in order
  std::string after_close;         // a connection attempt after the redirect
  std::thread user;

  void open(const std::string& u) {
    {
      std::lock_guard lock(mutex);
      url = u;
    }
    user = std::thread([this, u] { act(u); });
  }
  void act(const std::string& u) {
    std::uint16_t port = 0;
    if (auto at = u.find("redirect_uri="); at != std::string::npos) {
      auto end = u.find('&', at);
      auto value = u.substr(at + 13, end == std::string::npos ? std::string::npos : end - at - 13);
      auto redirect = util::parse_url(util::percent_decode(value));
      if (redirect && redirect->port) port = *redirect->port;
    }
    std::string state;
    if (auto at = u.find("&state="); at != std::string::npos) state = u.substr(at + 7, u.find('&', at + 7) - at - 7);
    for (auto step : before) {
      if (step == Step::Stray) record(exchange(port, {request_line("/favicon.ico")}));
      else if (step == Step::ForgedCode) record(exchange(port, {request_line("/?code=forged&state=forged")}));
      else if (step == Step::ForgedDenial) record(exchange(port, {request_line("/?error=access_denied")}));
      else if (step == Step::ForeignCode) record(exchange_as_nobody(port, request_line("/?code=foreign&state=" + state)));
      else if (step == Step::ForeignDenial)
        record(exchange_as_nobody(port, request_line("/?error=access_denied&state=" + state)));
      else if (step == Step::ForeignQuickCode)
        record(exchange_as_nobody(port, request_line("/?code=foreign&state=" + state), true));
      else if (step == Step::ForeignQuickDenial)
        record(exchange_as_nobody(port, request_line("/?error=access_denied&state=" + state), true));
      else record(exchange(port, {}));
    }
    std::vector<int> held;
    for (int i = 0; i < held_silent; ++i) held.push_back(connect_loopback(port));
    std::atomic<bool> answered{false};
    std::thread flooding;
    if (flood)
      flooding = std::thread([&] {
        std::vector<int> mine;
        while (!answered) {
          mine.push_back(connect_loopback(port));
          std::this_thread::sleep_for(50ms);
        }
        for (int fd : mine) ::close(fd);
      });
    struct Release {
      std::vector<int>& held;
      std::atomic<bool>& answered;
      std::thread& flooding;
      ~Release() {
        answered = true;
        if (flooding.joinable()) flooding.join();
        for (int fd : held) ::close(fd);
      }
    } release{held, answered, flooding};
    std::optional<QuickFlood> own_flood, nobody_flood;
    if (quick_flood_own) own_flood.emplace(port, false, quick_flood_end);
    if (quick_flood_nobody) nobody_flood.emplace(port, true, quick_flood_end);
    // The listener already has a backlog of them.
    if (flood || quick_flood_own || quick_flood_nobody) std::this_thread::sleep_for(300ms);
    if (!follow) return;
    http::Request r;
    r.url = u;
    r.connect_timeout = 2s;
    r.timeout = 5s;
    auto res = http::perform(r);
    if (!res || res->status != 302) return record("<authorize failed>");
    auto location = util::parse_url(*res->header("location"));
    std::string target = location->path + (location->query.empty() ? "" : "?" + location->query);
    if (tamper) target = tamper(target);
    std::string line = request_line(target);
    if (slow > 0ms) record(exchange(port, {line.substr(0, 20), line.substr(20)}, slow));
    else if (quiet > 0ms) record(exchange(port, {"", line}, quiet));
    else record(exchange(port, {line}));
    if (!probe_after) return;
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex);
    after_close = exchange(port, {request_line("/?code=late&state=x")});
  }
  void record(const std::string& a) {
    std::lock_guard lock(mutex);
    answers.push_back(a);
  }
  void join() {
    if (user.joinable()) user.join();
  }
  ~Browser() { join(); }
};

}  // namespace peers
