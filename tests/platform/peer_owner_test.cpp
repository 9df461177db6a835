// The owner of the far end of a loopback connection, asked of the kernel
// for the exact address pair: open connections of this user and of another,
// a connection already closed, and pairs no connection has.
#include "platform/peer_owner/peer_owner.h"

#include "platform/oauth_loopback/oauth_loopback.h"
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <cstddef>

#include <functional>
#include <variant>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>

namespace {

using asio::ip::tcp;

struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)!::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)!::listen(fd, 16);
    (void)!::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // The accepted socket's other end: the client's own address.
  std::pair<int, tcp::endpoint> accept() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int got = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    return {got, tcp::endpoint(asio::ip::address_v4(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port))};
  }
  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port}; }
  int fd = -1;
  std::uint16_t port = 0;
};

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::expected<peer_owner::SocketOwner, std::string> owner_of(tcp::endpoint local, tcp::endpoint remote) {
  asio::io_context io;
  auto f = asio::co_spawn(io, peer_owner::socket_owner(local, remote), asio::use_future);
  io.run();
  return f.get();
}

// A client of nobody's (uid and gid 65534) connected to the port, holding
// the connection until the pipe closes.
struct NobodyClient {
  explicit NobodyClient(std::uint16_t port) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      int fd = connect_to(port);
      char c = fd >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    release = hold[1];
    char c = 'n';
    connected = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~NobodyClient() {
    ::close(release);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  int release = -1;
  bool connected = false;
};

TEST(PeerOwner, OpenConnectionsNameTheirOwners) {
  Listener l;
  struct Case {
    std::string name;
    bool as_nobody;
    unsigned uid;
  };
  std::vector<Case> cases = {{"this user's", false, static_cast<unsigned>(::geteuid())}};
  if (::geteuid() == 0) cases.push_back({"another user's", true, 65534});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<NobodyClient> nobody;
    int mine = -1;
    if (c.as_nobody) {
      nobody.emplace(l.port);
      ASSERT_TRUE(nobody->connected);
    } else {
      mine = connect_to(l.port);
      ASSERT_GE(mine, 0);
    }
    auto [accepted, peer] = l.accept();
    ASSERT_GE(accepted, 0);
    auto owner = owner_of(peer, l.endpoint());
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(owner->uid, c.uid);
    EXPECT_TRUE(owner->established());
    // The pair read the other way round is the accepted socket: ours.
    auto ours = owner_of(l.endpoint(), peer);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->uid, static_cast<unsigned>(::geteuid()));
    ::close(accepted);
    if (mine >= 0) ::close(mine);
  }
}

// What a reader of the whole table took for an owner: the kernel keeps a
// client that sent its request and closed at once as a time-wait entry
// with uid 0 while the request waits unread, and a pair no connection has
// may be answered with the listener on its local end.
TEST(PeerOwner, ClosedOrMissingConnectionsNameNoOpenOwner) {
  Listener l;
  int closing = connect_to(l.port);
  ASSERT_GE(closing, 0);
  (void)!::write(closing, "GET / HTTP/1.1\r\n\r\n", 18);
  ::close(closing);
  auto [accepted, peer] = l.accept();
  ASSERT_GE(accepted, 0);
  auto closed = owner_of(peer, l.endpoint());
  ::close(accepted);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_FALSE(closed->established()) << int(closed->state);
  EXPECT_EQ(closed->uid, 0u);

  const tcp::endpoint nowhere(asio::ip::address_v4::loopback(), 9);
  for (const auto& [local, remote] : {std::pair{nowhere, l.endpoint()}, std::pair{l.endpoint(), nowhere}}) {
    auto missing = owner_of(local, remote);
    ASSERT_FALSE(missing) << int(missing->state);
    EXPECT_EQ(missing.error(), "no such socket");
  }
}

#if defined(__x86_64__)
// From here on refuses the netlink socket (a sandbox without the socket
// diagnostics) and every file opened, as asked.
bool refuse_in_this_process(bool no_netlink, bool no_files) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, no_files ? SECCOMP_RET_ERRNO | EACCES : SECCOMP_RET_ALLOW),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, no_netlink ? SECCOMP_RET_ERRNO | EPERM : SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The exit code of `body` run in a child of its own.
int exit_code_of_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Without the socket diagnostics (the netlink socket refused, or a kernel
// that knows no TCP socket) the tables still tell an open connection of
// this user from a closed one, and without either the check says so; a
// peer that reset the connection is refused without asking anything: each
// case runs in a child of its own, as the filter cannot be lifted.
TEST(PeerOwner, WhereTheDiagnosticsFailTheTablesDecide) {
  enum class End { Open, Closed, Reset };
  using peer_owner::DiagnosticsFault;
  struct Case {
    std::string name;
    End end;
    bool no_netlink;
    bool no_files;
    int expected;  // 0 own user, 1 refused, 2 could not be checked
    DiagnosticsFault fault = DiagnosticsFault::None;
  };
  const std::vector<Case> cases = {
      {"an open connection of this user", End::Open, true, false, 0},
      {"a connection closed at once", End::Closed, true, false, 1},
      {"neither the diagnostics nor the tables", End::Open, true, true, 2},
      {"a reset connection, the tables unreadable", End::Reset, false, true, 1},
      {"a connection closed at once, neither the diagnostics nor the tables", End::Closed, true, true, 1},
      {"an open connection, no such socket to every question", End::Open, false, false, 0,
       DiagnosticsFault::NoSuchSocket},
      {"a connection closed at once, no such socket to every question", End::Closed, false, false, 1,
       DiagnosticsFault::NoSuchSocket},
      {"an open connection, no such socket and no tables", End::Open, false, true, 2, DiagnosticsFault::NoSuchSocket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exit_code_of_child([&] {
      peer_owner::inject_diagnostics_fault(c.fault);
      asio::io_context io;
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      int client = connect_to(acceptor.local_endpoint().port());
      if (client < 0) ::_exit(10);
      if (c.end == End::Reset) {
        const linger now{1, 0};
        (void)::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
      if (c.end != End::Open) {
        (void)!::write(client, "GET / HTTP/1.1\r\n\r\n", 18);
        ::close(client);
      }
      tcp::socket accepted = acceptor.accept();
      if (!refuse_in_this_process(c.no_netlink, c.no_files)) ::_exit(11);
      auto f = asio::co_spawn(io, peer_owner::peer_is_own_user(accepted), asio::use_future);
      io.run();
      auto own = f.get();
      return !own ? 2 : *own ? 0 : 1;
    }),
              c.expected);
  }
}

// Diagnostics that take a request and never answer are waited for once:
// under a flood every look-up would spend their share first. The look-ups
// after it go to the tables at once, and each still names its own
// connection's owner; a fault set back lets the diagnostics answer again.
TEST(PeerOwner, DiagnosticsThatGaveNoAnswerAreWaitedForOnce) {
  // In a child: the runtime's pools' threads would not survive the forks of
  // the tests after it.
  EXPECT_EQ(exit_code_of_child([] {
    auto own = [](asio::io_context& io, tcp::acceptor& acceptor) {
      int client = connect_to(acceptor.local_endpoint().port());
      tcp::socket accepted = acceptor.accept();
      io.restart();
      auto f = asio::co_spawn(io, peer_owner::peer_is_own_user(accepted), asio::use_future);
      io.run();
      auto answer = f.get();
      ::close(client);
      return answer && *answer;
    };
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer_owner::inject_diagnostics_fault(peer_owner::DiagnosticsFault::Silent);
    const auto waits = peer_owner::diagnostics_waits_so_far();
    for (int i = 0; i < 4; ++i)
      if (!own(io, acceptor)) return 10 + i;
    if (peer_owner::diagnostics_waits_so_far() - waits != 1) return 20 + static_cast<int>(peer_owner::diagnostics_waits_so_far() - waits);
    peer_owner::inject_diagnostics_fault(peer_owner::DiagnosticsFault::None);
    const auto readings = peer_owner::table_readings();
    if (!own(io, acceptor)) return 30;
    // The diagnostics answer again: the tables are not read.
    return peer_owner::table_readings() == readings ? 0 : 31;
  }),
            0) << "10+: a look-up failed; 20+n: the diagnostics were waited for n times; 31: the tables read after the fault ended";
}

// `body` with a listener on loopback, once where the netlink socket is
// refused and once where every answer is "no such socket", each in a child:
// the runtime's pools' threads would not survive the forks of the tests
// after it. 0 from `body` is a pass.
void expect_on_the_table_paths(const std::function<int(asio::io_context&, tcp::acceptor&)>& body) {
  for (auto fault : {peer_owner::DiagnosticsFault::Refused, peer_owner::DiagnosticsFault::NoSuchSocket}) {
    SCOPED_TRACE(static_cast<int>(fault));
    EXPECT_EQ(exit_code_of_child([&] {
      peer_owner::inject_diagnostics_fault(fault);
      asio::io_context io;
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      return body(io, acceptor);
    }),
              0);
  }
}

// Where the owners come from the tables, questions asked together share a
// reading, and each still gets the answer for its own connection: this
// user's open connections pass, another user's do not.
TEST(PeerOwner, QuestionsAskedOfTheTablesTogetherGetTheirOwnAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  expect_on_the_table_paths([](asio::io_context& io, tcp::acceptor& acceptor) {
    const auto port = acceptor.local_endpoint().port();
    std::vector<int> mine;
    std::vector<std::unique_ptr<NobodyClient>> theirs;
    std::vector<tcp::socket> accepted;
    std::vector<bool> own;
    for (int i = 0; i < 8; ++i) {
      own.push_back(i % 3 != 1);
      if (own.back()) mine.push_back(connect_to(port));
      else theirs.push_back(std::make_unique<NobodyClient>(port));
      accepted.push_back(acceptor.accept());
    }
    std::vector<std::future<std::expected<bool, std::string>>> answers;
    for (auto& socket : accepted)
      answers.push_back(asio::co_spawn(io, peer_owner::peer_is_own_user(socket), asio::use_future));
    io.run();
    int result = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      auto answer = answers[i].get();
      if (!answer) result = 2;
      else if (*answer != own[i] && result == 0) result = 1;
    }
    for (int fd : mine) ::close(fd);
    // The last forked holds the earlier ones' pipes: released last first.
    while (!theirs.empty()) theirs.pop_back();
    return result;
  });
}

// A connection whose owner has to come from the tables waits for a reading;
// meanwhile its peer may reset it and another socket of this user take the
// same address pair. The reading then names that socket's owner, which says
// nothing of the connection asked about: it is refused all the same.
TEST(PeerOwner, APairTakenOverWhileTheTablesAreReadIsRefused) {
  expect_on_the_table_paths([](asio::io_context& io, tcp::acceptor& acceptor) {
    const auto port = acceptor.local_endpoint().port();
    auto connect_from = [port](std::uint16_t from) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(from);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
      a.sin_port = htons(port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
      return fd;
    };
    int first = connect_from(0);
    if (first < 0) return 10;
    tcp::socket asked = acceptor.accept();
    const auto from = asked.remote_endpoint().port();
    // The local pool held, so the reading waits behind it.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    for (int i = 0; i < 64; ++i) asio::post(rt::runtime().local(), [opened] { opened.wait(); });
    auto answer = asio::co_spawn(io, peer_owner::peer_is_own_user(asked), asio::use_future);
    io.poll();
    const linger now{1, 0};
    (void)::setsockopt(first, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(first);
    int second = connect_from(from);
    if (second < 0) return 11;
    tcp::socket taker = acceptor.accept();
    gate.set_value();
    io.run();
    auto own = answer.get();
    ::close(second);
    return !own ? 2 : *own ? 1 : 0;
  });
}

// A redirect refused because no owner could be read ends in a time-out that
// says why, not in the plain one of a browser that never came back.
TEST(PeerOwner, ASignInWhoseOwnerCannotBeReadSaysSo) {
  EXPECT_EQ(exit_code_of_child([] {
    asio::io_context io;
    auto listener = oauth::LoopbackListener::bind(io.get_executor());
    if (!listener) return 10;
    int client = connect_to((*listener)->port());
    if (client < 0) return 10;
    (void)!::write(client, "GET /?code=c&state=s HTTP/1.1\r\n\r\n", 33);
    if (!refuse_in_this_process(true, true)) return 11;
    oauth::WaitLimits limits;
    limits.overall = std::chrono::milliseconds(300);
    auto f = asio::co_spawn(io, oauth::wait_for_callback(**listener, "s", limits), asio::use_future);
    io.run();
    auto outcome = f.get();
    if (outcome) return 1;
    return outcome.error().starts_with("Timed out waiting for the OAuth redirect: a connection was refused because "
                                       "its owner could not be checked (")
               ? 0
               : 2;
  }),
            0);
}
#endif

#ifdef TANDREL_TEST_BUILD
// The listener's wait run on its own thread, for tests that connect to it
// from this one.
struct RunningWait {
  explicit RunningWait(oauth::WaitLimits limits) {
    auto bound = oauth::LoopbackListener::bind(io.get_executor());
    if (!bound) return;
    listener = std::move(*bound);
    outcome = asio::co_spawn(io, oauth::wait_for_callback(*listener, "s", limits), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  ~RunningWait() {
    if (thread.joinable()) {
      if (outcome.valid()) outcome.wait_for(std::chrono::seconds(10));
      io.stop();
      thread.join();
    }
  }
  std::uint16_t port() const { return listener->port(); }
  asio::io_context io;
  std::unique_ptr<oauth::LoopbackListener> listener;
  std::future<std::expected<oauth::CallbackOutcome, std::string>> outcome;
  std::thread thread;
};

std::string send_and_read(int fd, const std::string& request) {
  (void)!::write(fd, request.data(), request.size());
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

struct Fault {
  explicit Fault(peer_owner::DiagnosticsFault f) { peer_owner::inject_diagnostics_fault(f); }
  ~Fault() { peer_owner::inject_diagnostics_fault(peer_owner::DiagnosticsFault::None); }
};

// The browser connected first and the diagnostics named it this user's;
// then they stop answering while silent connections fill every reading
// slot, this user's placed ones among them. A full set gives back one not
// placed yet, never the browser's, whose redirect is then answered.
TEST(OAuthListener, AFullSetGivesBackAnUnplacedConnectionBeforeThisUsersOwn) {
  oauth::WaitLimits limits;
  limits.overall = std::chrono::seconds(5);
  limits.per_connection = std::chrono::seconds(3);
  limits.max_reading = 4;
  RunningWait wait(limits);
  ASSERT_TRUE(wait.listener);
  std::vector<int> held;
  const int browser = connect_to(wait.port());
  ASSERT_GE(browser, 0);
  for (int i = 0; i < 2; ++i) held.push_back(connect_to(wait.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // placed: the diagnostics answer at once
  {
    Fault silent(peer_owner::DiagnosticsFault::Silent);
    for (int i = 0; i < 12; ++i) {
      held.push_back(connect_to(wait.port()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(send_and_read(browser, "GET /?code=c&state=s HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u)
        << "the browser's connection was given back";
    ASSERT_EQ(wait.outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  auto outcome = wait.outcome.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<oauth::AuthorizationCode>(*outcome));
  ::close(browser);
  for (int fd : held) ::close(fd);
}

// The socket diagnostics take every request and never answer, while silent
// connections come a millisecond apart and fill the reading slots: the
// redirect is still read at once and answered, its whole owner look-up
// (the diagnostics, then the tables) within one bound, well inside a wait
// shorter than two.
TEST(OAuthListener, TheRedirectIsAnsweredWhileTheDiagnosticsNeverAnswer) {
  Fault silent(peer_owner::DiagnosticsFault::Silent);
  oauth::WaitLimits limits;
  limits.overall = std::chrono::milliseconds(1'800);
  limits.per_connection = std::chrono::seconds(1);
  RunningWait wait(limits);
  ASSERT_TRUE(wait.listener);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::deque<int> held;
    while (!stop) {
      if (int fd = connect_to(wait.port()); fd >= 0) held.push_back(fd);
      if (held.size() > 64) {
        ::close(held.front());
        held.pop_front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int fd : held) ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int browser = connect_to(wait.port());
  const std::string answer = send_and_read(browser, "GET /?code=c&state=s HTTP/1.1\r\n\r\n");
  stop = true;
  flood.join();
  ::close(browser);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  auto outcome = wait.outcome.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<oauth::AuthorizationCode>(*outcome));
}

// A browser that opened its connection ahead of time sends the redirect
// after the look-up's bound from the accept ran out: on every path the
// owner is still read, and the redirect answered.
TEST(OAuthListener, ARedirectSentAfterTheBoundFromItsAcceptIsStillLookedUp) {
  for (auto fault : {peer_owner::DiagnosticsFault::None, peer_owner::DiagnosticsFault::Refused,
                     peer_owner::DiagnosticsFault::Silent}) {
    SCOPED_TRACE(static_cast<int>(fault));
    Fault injected(fault);
    oauth::WaitLimits limits;
    limits.overall = std::chrono::seconds(8);
    limits.per_connection = std::chrono::seconds(5);
    RunningWait wait(limits);
    ASSERT_TRUE(wait.listener);
    const int browser = connect_to(wait.port());
    ASSERT_GE(browser, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2'300));
    const std::string answer = send_and_read(browser, "GET /?code=c&state=s HTTP/1.1\r\n\r\n");
    ::close(browser);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    auto outcome = wait.outcome.get();
    ASSERT_TRUE(outcome) << outcome.error();
  }
}

// Network waits can hold every thread of the blocking pool for longer than
// a look-up's bound: where only the tables can name the browser's owner, its
// redirect is answered all the same.
TEST(OAuthListener, TheTablesAreReadWhileNetworkWaitsHoldTheBlockingPool) {
  Fault refused(peer_owner::DiagnosticsFault::Refused);
  struct Held {
    std::promise<void> gate;
    ~Held() { gate.set_value(); }
  } held;
  std::shared_future<void> opened = held.gate.get_future().share();
  for (int i = 0; i < 64; ++i) asio::post(rt::runtime().blocking(), [opened] { opened.wait(); });
  oauth::WaitLimits limits;
  limits.overall = std::chrono::seconds(6);
  RunningWait wait(limits);
  ASSERT_TRUE(wait.listener);
  const int browser = connect_to(wait.port());
  ASSERT_GE(browser, 0);
  const std::string answer = send_and_read(browser, "GET /?code=c&state=s HTTP/1.1\r\n\r\n");
  ::close(browser);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "refused while the blocking pool was held";
  auto outcome = wait.outcome.get();
  ASSERT_TRUE(outcome) << outcome.error();
}

// Where only the tables can name an owner, requests without the state cost
// no reading of them: only the redirect with the state is looked up.
TEST(OAuthListener, OnlyARequestWithTheStateIsLookedUp) {
  Fault refused(peer_owner::DiagnosticsFault::Refused);
  oauth::WaitLimits limits;
  limits.overall = std::chrono::seconds(10);
  RunningWait wait(limits);
  ASSERT_TRUE(wait.listener);
  const auto before = peer_owner::table_readings();
  for (const char* target : {"/favicon.ico", "/?code=c&state=wrong", "/?error=access_denied", "/?code=c"}) {
    for (int i = 0; i < 5; ++i) {
      const int fd = connect_to(wait.port());
      ASSERT_GE(fd, 0);
      EXPECT_EQ(send_and_read(fd, std::string("GET ") + target + " HTTP/1.1\r\n\r\n"), oauth::kNotFoundAnswer) << target;
      ::close(fd);
    }
  }
  EXPECT_EQ(peer_owner::table_readings(), before) << "a request without the state was looked up";
  const int browser = connect_to(wait.port());
  EXPECT_EQ(send_and_read(browser, "GET /?code=c&state=s HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  ::close(browser);
  auto outcome = wait.outcome.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(peer_owner::table_readings(), before + 1);
}
#endif

// A flood can use up the program's descriptors: the listener cannot accept
// for a moment, and the redirect that comes meanwhile is answered once
// descriptors are back, not the sign-in ended. In a child: the limit
// stays.
TEST(OAuthListener, TheRedirectIsAnsweredOnceDescriptorsAreBack) {
  pid_t pid = ::fork();
  if (pid == 0) {
    asio::io_context io;
    auto listener = oauth::LoopbackListener::bind(io.get_executor());
    if (!listener) ::_exit(10);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0) ::_exit(10);
    oauth::WaitLimits limits;
    limits.overall = std::chrono::seconds(5);
    std::optional<std::expected<oauth::CallbackOutcome, std::string>> outcome;
    asio::co_spawn(io, oauth::wait_for_callback(**listener, "s", limits), [&](std::exception_ptr, auto r) {
      outcome = std::move(r);
    });
    io.poll();
    // Every descriptor taken, then the redirect comes.
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    if (errno != EMFILE) ::_exit(11);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((*listener)->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(12);
    const std::string redirect = "GET /?code=c&state=s HTTP/1.1\r\n\r\n";
    (void)!::write(client, redirect.data(), redirect.size());
    io.run_for(std::chrono::milliseconds(200));
    if (outcome) {  // the wait gave up while out of descriptors
      if (!*outcome) std::fprintf(stderr, "%s\n", outcome->error().c_str());
      ::_exit(1);
    }
    for (int fd : taken) ::close(fd);
    io.run_for(std::chrono::seconds(4));
    if (!outcome || !*outcome) ::_exit(2);
    char answer[16] = {};
    if (::read(client, answer, sizeof answer - 1) <= 0 || std::string(answer).rfind("HTTP/1.1 200", 0) != 0) ::_exit(3);
    ::_exit(std::holds_alternative<oauth::AuthorizationCode>(**outcome) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
