// bench_sign_in_flood [rounds]: the sign-in listener waits for its redirect
// on a machine with 16,000 open loopback sockets while another user (nobody;
// this user when not run as root) floods its port for a second before and
// during the redirect: connections closed or reset at once, one a
// millisecond, or eight at a time sending a redirect with the flow's own
// state (read from the browser's command line) and waiting for the answer. Times the redirect from its connect to the
// listener's answer, for each flood on each way the owner can be found
// (test builds also with the socket diagnostics refused, and answering "no
// such socket" to everything), the cases taking turns round by round;
// medians per case, the worst of them on the last line.
#include "peers/sign_in_browser.h"
#include "platform/oauth_loopback/oauth_loopback.h"
#include "platform/peer_owner/peer_owner.h"
#include "platform/runtime/runtime.h"
#include "shared/timed_rounds.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Path {
  const char* name;
#ifdef TANDREL_TEST_BUILD
  peer_owner::DiagnosticsFault fault;
#endif
};

enum class Flood { Connect, Reset, State };

// Eight connections at a time, each sending a redirect with the state and
// reading until the listener closes it, until destroyed.
class StateFlood {
 public:
  StateFlood(std::uint16_t port, bool as_nobody) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::close_range(3, ~0U, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (as_nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i)
      senders.emplace_back([port] {
        for (;;) (void)peers::exchange(port, {peers::request_line("/?code=theirs&state=bench-state")});
      });
    for (auto& t : senders) t.join();
    ::_exit(0);
  }
  ~StateFlood() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

struct Case {
  std::string name;
  std::size_t path;
  Flood flood;
  std::vector<double> ms;
  int unanswered = 0;
};

// One sign-in wait under the flood: the redirect's time to its answer, or
// a negative figure when it was not answered with the success page.
double one_redirect(bool as_nobody, Flood kind) {
  auto listener = oauth::LoopbackListener::bind(rt::runtime().executor());
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    std::exit(1);
  }
  const auto port = (*listener)->port();
  oauth::WaitLimits limits;
  limits.overall = std::chrono::seconds(30);
  limits.per_connection = std::chrono::seconds(1);
  auto done = asio::co_spawn(rt::runtime().executor(), oauth::wait_for_callback(**listener, "bench-state", limits),
                             asio::use_future);
  double ms = -1;
  {
    std::optional<peers::QuickFlood> quick;
    std::optional<StateFlood> with_state;
    if (kind == Flood::State) with_state.emplace(port, as_nobody);
    else quick.emplace(port, as_nobody, kind == Flood::Reset ? peers::FloodEnd::Reset : peers::FloodEnd::Close);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto t = Clock::now();
    auto answer = peers::exchange(port, {peers::request_line("/?code=c&state=bench-state")});
    if (answer == oauth::success_answer()) ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }
  if (ms < 0) (*listener)->close();
  (void)done.get();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const bool as_nobody = ::geteuid() == 0;
  std::vector<Path> paths = {
#ifdef TANDREL_TEST_BUILD
      {"socket diagnostics", peer_owner::DiagnosticsFault::None},
      {"netlink refused, tables", peer_owner::DiagnosticsFault::Refused},
      {"no such socket, tables", peer_owner::DiagnosticsFault::NoSuchSocket},
      {"diagnostics silent, tables", peer_owner::DiagnosticsFault::Silent},
#else
      {"socket diagnostics"},
#endif
  };
  std::vector<Case> cases;
  for (std::size_t p = 0; p < paths.size(); ++p)
    for (auto [flood, name] : {std::pair{Flood::Connect, ", connect flood"}, std::pair{Flood::Reset, ", reset flood"},
                               std::pair{Flood::State, ", flood with the state"}})
      cases.push_back({std::string(paths[p].name) + name, p, flood});
  peers::BusySocketTable busy(8000);
  std::printf("sign-in redirect under a flood from %s, %zu open sockets, %d interleaved rounds\n",
              as_nobody ? "another user" : "this user", busy.sockets(), rounds);
  for (int round = 0; round < rounds; ++round)
    for (auto& c : cases) {
#ifdef TANDREL_TEST_BUILD
      peer_owner::inject_diagnostics_fault(paths[c.path].fault);
#endif
      double ms = one_redirect(as_nobody, c.flood);
      if (ms < 0) ++c.unanswered;
      else c.ms.push_back(ms);
    }
  double worst = 0;
  int unanswered = 0;
  for (const auto& c : cases) {
    double m = bench::median(c.ms);
    worst = std::max(worst, m);
    unanswered += c.unanswered;
    std::printf("%-48s median %8.1f ms, slowest %8.1f ms, unanswered %d\n", c.name.c_str(), m,
                c.ms.empty() ? 0.0 : *std::max_element(c.ms.begin(), c.ms.end()), c.unanswered);
  }
  std::printf("redirect answered under a flood: worst median %.1f ms (goal 1000 ms), unanswered %d\n", worst,
              unanswered);
  return 0;
}
