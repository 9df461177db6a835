// The browser path end to end: the real script under Node.js, the real
// headless Chromium and the validating proxy, against unsubscribe pages on a
// "public" address that exists only inside a network namespace this program
// makes before anything else runs (100.128.0.10 on loopback, 100.128.0.11 on
// a veth pair of its own, a private /etc/hosts naming public.test and two
// more hosts there). No packet can leave the machine; a name server on
// 127.0.0.1 records every query that is not answered from the hosts file.
// Needs root and Chromium; every test is skipped with the reason otherwise.
#include "run_sync.h"
#include "spine/app_state.h"
#include "spine/log.h"
#include "unsubscribe/browser.h"

#include <httplib.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using unsubscribe::BrowserUnsubscribeRequest;

std::string g_skip;
std::string g_dir;

constexpr const char* kPublic = "100.128.0.10";
constexpr const char* kStun = "100.128.0.11";

std::string make_namespace() {
  if (geteuid() != 0) return "needs root to make a private network namespace";
  if (!std::filesystem::exists("/usr/bin/chromium")) return "chromium is not installed (scripts/bootstrap installs it)";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare failed: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "could not make mounts private";
  g_dir = std::filesystem::temp_directory_path() / ("unsub-browser-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  std::ofstream(g_dir + "/hosts") << "127.0.0.1 localhost\n"
                                  << kPublic << " public.test\n"
                                  << kPublic << " cdn.test\n"
                                  << kPublic << " next.test\n"
                                  << "10.0.0.5 private.test\n";
  std::ofstream(g_dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  if (mount((g_dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return "could not bind /etc/hosts";
  mount((g_dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
  // The STUN address sits on an interface that is not loopback (a veth pair
  // inside the namespace), which WebRTC would otherwise gather from.
  std::string setup = std::string("ip link set lo up && ip addr add ") + kPublic +
                      "/32 dev lo && ip link add v0 type veth peer name v1 && ip addr add " + kStun +
                      "/32 dev v0 && ip link set v0 up && ip link set v1 up";
  if (std::system(setup.c_str()) != 0) return "could not set up the namespace's addresses with ip";
  return {};
}

#define NEED_NAMESPACE() \
  if (!g_skip.empty()) GTEST_SKIP() << g_skip

std::string page(const std::string& body) {
  return "<!doctype html><html><head><meta charset=utf-8><title>Preferences</title></head><body>" + body +
         "</body></html>";
}

// The pages, on public.test:80, and a UDP socket on the STUN address that
// must never hear from the browser.
class Browser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_skip.empty()) return;
    server = new httplib::Server();
    auto& s = *server;
    auto html = [](const std::string& body) {
      return [body](const httplib::Request&, httplib::Response& res) { res.set_content(page(body), "text/html"); };
    };
    s.Get("/one-button",
          html("<p>Stop receiving the Weekly digest?</p><img src=\"http://10.0.0.5/pixel.gif\">"
               "<a href=\"/prefs\">Manage preferences</a>"
               "<button onclick=\"fetch('/one-button/done',{method:'POST'}).then(()=>{document.body.innerHTML="
               "'<p>You have been unsubscribed.</p>'})\">Unsubscribe</button>"));
    s.Post("/one-button/done", [](const httplib::Request&, httplib::Response& res) {
      note("one-button done");
      res.set_content("ok", "text/plain");
    });
    s.Get("/form", html("<form method=post action=/form/submit><label>E-mail <input type=email name=email "
                        "required></label><button type=submit>Unsubscribe</button></form>"));
    s.Post("/form/submit", [](const httplib::Request& r, httplib::Response& res) {
      auto email = r.get_param_value("email");
      note("form " + email);
      res.set_content(page(email.empty() ? "<p>Enter your address.</p>" : "<p>You have been unsubscribed.</p>"),
                      "text/html");
    });
    s.Get("/two-step", html("<p>Weekly digest</p><a href=\"/two-step/confirm\">Unsubscribe</a>"));
    s.Get("/two-step/confirm", html("<p>You will be removed from the Weekly list.</p>"
                                    "<form method=post action=/two-step/done><button>Confirm</button></form>"));
    s.Post("/two-step/done", [](const httplib::Request&, httplib::Response& res) {
      note("two-step done");
      res.set_content(page("<p>You have been removed from the Weekly list.</p>"), "text/html");
    });
    s.Get("/pending", html("<p>You will be removed from this list once you confirm.</p>"
                           "<button onclick=\"void 0\">Confirm</button>"));
    // A new window on load and a link into one: neither may open.
    s.Get("/popup", html("<script>window.open('/popup/opened')</script>"
                         "<a href=\"/popup/opened\" target=\"_blank\">Unsubscribe</a>"));
    s.Get("/popup/opened", [](const httplib::Request&, httplib::Response& res) {
      note("popup opened");
      res.set_content(page("<p>You have been unsubscribed.</p>"), "text/html");
    });
    // Workers started at load, and a popup opened from the page's own click
    // handler (a hidden link into a new window, no window.open): the workers
    // run, the popup is closed before it asks for anything.
    s.Get("/popup-click",
          html("<a id=away href=\"/popup/opened\" target=\"_blank\" hidden>away</a>"
               "<button onclick=\"document.getElementById('away').click();"
               "document.body.innerHTML='<p>You have been unsubscribed.</p>'\">Unsubscribe</button><script>"
               "const report=(who)=>fetch('/workers/report',{method:'POST',body:who});"
               "new Worker('/workers/dedicated.js').onmessage=(e)=>report(e.data);"
               "const shared=new SharedWorker('/workers/shared.js');shared.port.onmessage=(e)=>report(e.data);"
               "shared.port.start();</script>"));
    s.Get("/workers/dedicated.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("postMessage('dedicated ran')", "text/javascript");
    });
    s.Get("/workers/shared.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("onconnect=(e)=>e.ports[0].postMessage('shared ran')", "text/javascript");
    });
    s.Post("/workers/report", [](const httplib::Request& r, httplib::Response& res) {
      note(r.body);
      res.set_content("ok", "text/plain");
    });
    s.Get("/on-load", html("<p>You have been unsubscribed.</p>"));
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/redirect/done"); });
    s.Get("/redirect/done", html("<p>You have been unsubscribed.</p>"));
    s.Get("/private", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://private.test/x");
    });
    s.Get("/webrtc", html("<button onclick=\"document.body.innerHTML='<p>You have been unsubscribed.</p>'\">"
                          "Unsubscribe</button><script>"
                          "const seen=[];const pc=new RTCPeerConnection({iceServers:[{urls:'stun:" +
                          std::string(kStun) +
                          ":3478'}]});pc.createDataChannel('x');"
                          "pc.onicecandidate=(e)=>{if(e.candidate)seen.push(e.candidate.candidate);};"
                          "pc.createOffer().then((o)=>pc.setLocalDescription(o));"
                          "setTimeout(()=>fetch('/webrtc/report',{method:'POST',body:JSON.stringify(seen)}),1200);"
                          "</script>"));
    s.Post("/webrtc/report", [](const httplib::Request& r, httplib::Response& res) {
      note("webrtc " + r.body);
      res.set_content("ok", "text/plain");
    });
    // The page's script comes from another host; the page itself, after a
    // redirect, from a third.
    s.Get("/lib.js", [](const httplib::Request& r, httplib::Response& res) {
      note("lib.js from " + r.get_header_value("Host"));
      res.set_content("function unsubscribe(){fetch('http://public.test/cdn/done',{method:'POST'}).then(()=>{"
                      "document.body.innerHTML='<p>You have been unsubscribed.</p>'})}",
                      "text/javascript");
    });
    s.Get("/cdn", html("<script src=\"http://cdn.test/lib.js\"></script><p>Weekly digest</p>"
                       "<button onclick=\"unsubscribe()\">Unsubscribe</button>"));
    s.Post("/cdn/done", [](const httplib::Request&, httplib::Response& res) {
      note("cdn done");
      res.set_content("ok", "text/plain");
    });
    s.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://next.test/one-button"); });
    s.Get("/other-port", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://public.test:8080/x");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      note("slow");
      for (int i = 0; i < 300 && !stopping; ++i) std::this_thread::sleep_for(100ms);
      res.set_content(page("<p>late</p>"), "text/html");
    });
    ASSERT_TRUE(s.bind_to_port(kPublic, 80));
    thread = new std::thread([] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(10ms);

    stun = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3478);
    inet_pton(AF_INET, kStun, &a.sin_addr);
    ASSERT_EQ(bind(stun, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    names = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in n{};
    n.sin_family = AF_INET;
    n.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.1", &n.sin_addr);
    ASSERT_EQ(bind(names, reinterpret_cast<sockaddr*>(&n), sizeof n), 0);
  }
  static void TearDownTestSuite() {
    if (!server) return;
    stopping = true;
    server->stop();
    thread->join();
    delete thread;
    delete server;
    server = nullptr;
    close(stun);
    close(names);
  }
  void SetUp() override {
    std::lock_guard l(mutex);
    notes.clear();
    unsubscribe::set_browser_test_hooks({60'000ms, [this](pid_t pid) { child_pid = pid; }});
  }
  void TearDown() override { unsubscribe::set_browser_test_hooks({}); }
  static void note(const std::string& n) {
    std::lock_guard l(mutex);
    notes.push_back(n);
  }
  static std::vector<std::string> seen() {
    std::lock_guard l(mutex);
    return notes;
  }
  static bool noted(const std::string& n) {
    auto all = seen();
    return std::find(all.begin(), all.end(), n) != all.end();
  }

  std::expected<void, std::string> attempt(const std::string& path, std::optional<std::string> fill = std::nullopt) {
    auto a = unsubscribe::begin_unsubscribe_attempt(app, true);
    BrowserUnsubscribeRequest r{std::string("http://public.test") + path, std::move(fill), "News <news@public.test>",
                                "Weekly"};
    return run_sync(unsubscribe::run_unsubscribe_browser(app, std::move(r), a));
  }

  // Orphans of the group come to this process (a subreaper): reap them and
  // wait at most a second for the group to be empty.
  bool group_gone(pid_t pgid) {
    for (int i = 0; i < 50; ++i) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      if (kill(-pgid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Every process of the attempt has ended, the browser too, which runs in
  // a session of its own: as orphans they all come to this process.
  bool all_ended() {
    for (int i = 0; i < 250; ++i) {
      pid_t reaped = waitpid(-1, nullptr, WNOHANG);
      if (reaped < 0 && errno == ECHILD) return true;
      if (reaped == 0) std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Nothing of the attempt is left in the temporary folder (this process's
  // own, set in main): the browser's profile of a killed script included.
  bool tmp_emptied() {
    for (int i = 0; i < 300; ++i) {
      std::error_code ec;
      if (std::filesystem::is_empty(g_dir + "/tmp", ec) && !ec) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string log_text() { return read_text(g_dir + "/logs/tandrel.log"); }

  // The home this process gives its children (set in main) holds nothing:
  // the browser wrote no profile, crash reports or certificate store there.
  static std::vector<std::string> written_in_home() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(g_dir + "/home"))
      out.push_back(e.path().string());
    return out;
  }

  spine::AppState state;
  spine::AppHandle app{&state, nullptr, "/nonexistent"};
  std::atomic<pid_t> child_pid{-1};

  static inline httplib::Server* server = nullptr;
  static inline std::thread* thread = nullptr;
  static inline std::mutex mutex;
  static inline std::vector<std::string> notes;
  static inline std::atomic<bool> stopping{false};
  static inline int stun = -1;
  static inline int names = -1;
};

// The names asked of the name server since the last call, one a query
// (the labels of its question joined with dots); it never answers.
std::vector<std::string> names_asked(int fd) {
  std::vector<std::string> out;
  unsigned char q[1500];
  for (ssize_t n; (n = recv(fd, q, sizeof q, 0)) > 12;) {
    std::string name;
    for (ssize_t at = 12; at < n && q[at] != 0 && at + q[at] < n; at += q[at] + 1)
      name += (name.empty() ? "" : ".") + std::string(reinterpret_cast<char*>(q) + at + 1, q[at]);
    out.push_back(name);
  }
  return out;
}

// The hosts the proxy looked up or reached, from its log lines.
std::set<std::string> hosts_reached(const std::string& log) {
  std::set<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("stage=proxy_") == std::string::npos) continue;
    if (line.find("_allowed host=") == std::string::npos && line.find("verdict=address") == std::string::npos) continue;
    auto at = line.find(" host=") + 6;
    out.insert(line.substr(at, line.find(' ', at) - at));
  }
  return out;
}

std::string outcome(const std::expected<void, std::string>& r) { return r ? std::string("(success)") : r.error(); }

TEST_F(Browser, PagesEndAsTheirContentShows) {
  NEED_NAMESPACE();
  struct Case {
    const char* path;
    std::optional<std::string> fill;
    std::string expected;
    const char* server_saw;  // what the page's server must have been told, or ""
  } cases[] = {
      // a private sub-resource of the page is only cancelled
      {"/one-button", std::nullopt, "(success)", "one-button done"},
      {"/form", "reader@public.test", "(success)", "form reader@public.test"},
      {"/two-step", std::nullopt, "(success)", "two-step done"},
      // "removed from" while the page still asks for a confirmation
      {"/pending", std::nullopt, "Could not verify unsubscribe completion.", ""},
      // a confirmation with no action of the script behind it
      {"/on-load", std::nullopt, "Could not verify unsubscribe completion.", ""},
      {"/popup", std::nullopt, "Could not verify unsubscribe completion.", ""},
      {"/redirect", std::nullopt, "Could not verify unsubscribe completion.", ""},
      // the refused link shown by its host and hash only
      {"/private", std::nullopt,
       "Unsubscribe page redirected to a non-public address (" + unsubscribe::url_for_log("http://private.test/x") +
           "); stopped.",
       ""},
      // a public host on another port is not a non-public address
      {"/other-port", std::nullopt,
       "Unsubscribe page redirected to a port other than 80 or 443 (" +
           unsubscribe::url_for_log("http://public.test:8080/x") + "); stopped.",
       ""},
      // the page's script from another host, and a redirect to a third
      {"/cdn", std::nullopt, "(success)", "cdn done"},
      {"/hop", std::nullopt, "(success)", "one-button done"},
  };
  for (const auto& c : cases) {
    SetUp();
    auto r = attempt(c.path, c.fill);
    EXPECT_EQ(outcome(r), c.expected) << c.path;
    if (*c.server_saw) {
      EXPECT_TRUE(noted(c.server_saw)) << c.path;
    }
    if (child_pid > 0) {
      EXPECT_TRUE(group_gone(child_pid)) << c.path << ": a process of the helper outlived it";
    }
    EXPECT_TRUE(tmp_emptied()) << c.path << ": the attempt left files behind";
    EXPECT_EQ(written_in_home(), std::vector<std::string>{}) << c.path;
  }
  EXPECT_FALSE(noted("popup opened"));
  auto log = log_text();
  EXPECT_NE(log.find("\"reason\":\"target_set\""), std::string::npos);
  EXPECT_NE(log.find("stage=browser_result success=true reason=Confirmation page indicates unsubscribe succeeded."),
            std::string::npos);
  EXPECT_NE(log.find("stage=browser_result success=true reason=Unsubscribe confirmation detected."), std::string::npos);
  EXPECT_NE(log.find("\"stage\":\"request_blocked\""), std::string::npos);
  // The payload never shows in the log: no credential of the proxy.
  EXPECT_EQ(log.find("proxyPassword"), std::string::npos);
}

// The browser's own services (updates, time, field trials and the like)
// would each announce the attempt to a third party: no name is looked up
// and no host is reached but those the page itself asked for.
TEST_F(Browser, TheBrowserReachesOnlyTheHostsThePageAskedFor) {
  NEED_NAMESPACE();
  names_asked(names);
  auto log_start = log_text().size();
  EXPECT_EQ(outcome(attempt("/cdn")), "(success)");
  EXPECT_TRUE(noted("lib.js from cdn.test"));
  EXPECT_EQ(names_asked(names), std::vector<std::string>{});
  auto log = log_text().substr(log_start);
  EXPECT_EQ(hosts_reached(log), (std::set<std::string>{"public.test", "cdn.test"})) << log;
  EXPECT_NE(log.find("stage=proxy_host_allowed host=cdn.test"), std::string::npos);
}

// A popup is held at its start and closed before its first request; the
// page's workers started at load are let go and run.
TEST_F(Browser, PopupsCloseBeforeTheirFirstRequestAndWorkersRun) {
  NEED_NAMESPACE();
  auto log_start = log_text().size();
  EXPECT_EQ(outcome(attempt("/popup-click")), "(success)");
  EXPECT_FALSE(noted("popup opened")) << "the popup's first request reached the server";
  EXPECT_TRUE(noted("dedicated ran"));
  EXPECT_TRUE(noted("shared ran"));
  auto log = log_text().substr(log_start);
  EXPECT_NE(log.find("\"stage\":\"popup_target_closed\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"closed\":true"), std::string::npos) << log;
  EXPECT_EQ(log.find("autoattach_handler_error"), std::string::npos) << log;
}

TEST_F(Browser, EarlyFailuresStartNoProcess) {
  NEED_NAMESPACE();
  {
    auto a = unsubscribe::begin_unsubscribe_attempt(app, false);
    BrowserUnsubscribeRequest r{"http://private.test/u", std::nullopt, "n@public.test", "s"};
    EXPECT_EQ(outcome(run_sync(unsubscribe::run_unsubscribe_browser(app, std::move(r), a))),
              "Unsubscribe URL resolves to non-public address 10.0.0.5; refusing to connect");
  }
  {
    ::setenv("TANDREL_PUPPETEER_DIR", g_dir.c_str(), 1);
    auto r = attempt("/one-button");
    ::unsetenv("TANDREL_PUPPETEER_DIR");
    EXPECT_EQ(outcome(r), "Unsubscribe browser helper package not found: " + g_dir +
                              " holds no package.json (set TANDREL_PUPPETEER_DIR to the puppeteer-core directory)");
  }
  {
    auto a = unsubscribe::begin_unsubscribe_attempt(app, true);
    ASSERT_TRUE(unsubscribe::cancel_unsubscribe_attempts(app, true));
    BrowserUnsubscribeRequest r{"http://public.test/one-button", std::nullopt, "n@public.test", "s"};
    EXPECT_EQ(outcome(run_sync(unsubscribe::run_unsubscribe_browser(app, std::move(r), a))), "Cancelled");
  }
  EXPECT_EQ(child_pid, -1) << "a helper was started";
  auto log = log_text();
  EXPECT_NE(log.find("stage=browser_blocked reason=Unsubscribe URL resolves to non-public address 10.0.0.5"),
            std::string::npos);
  EXPECT_NE(log.find("stage=browser_unavailable err=Unsubscribe browser helper package not found"), std::string::npos);
  EXPECT_NE(log.find("stage=browser_cancelled_before_spawn"), std::string::npos);
}

TEST_F(Browser, WebRtcSendsNoUdpAroundTheProxy) {
  NEED_NAMESPACE();
  char drain[2048];
  while (recv(stun, drain, sizeof drain, 0) > 0) {
  }
  auto r = attempt("/webrtc");
  EXPECT_EQ(outcome(r), "(success)");
  std::string report;
  for (const auto& n : seen())
    if (n.starts_with("webrtc ")) report = n;
  ASSERT_FALSE(report.empty()) << "the page never reported its candidates";
  EXPECT_EQ(report.find(" udp "), std::string::npos) << report;
  EXPECT_EQ(report.find(" UDP "), std::string::npos) << report;
  EXPECT_LT(recv(stun, drain, sizeof drain, 0), 0) << "the browser sent a STUN packet of its own";
}

TEST_F(Browser, CancelAndTheLimitKillTheWholeGroup) {
  NEED_NAMESPACE();
  {
    auto a = unsubscribe::begin_unsubscribe_attempt(app, true);
    BrowserUnsubscribeRequest r{"http://public.test/slow", std::nullopt, "n@public.test", "s"};
    auto fut = asio::co_spawn(rt::runtime().executor(), unsubscribe::run_unsubscribe_browser(app, std::move(r), a),
                              asio::use_future);
    for (int i = 0; i < 300 && !noted("slow"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(noted("slow")) << "the browser never asked for the page";
    ASSERT_TRUE(unsubscribe::cancel_unsubscribe_attempts(app, true));
    ASSERT_EQ(fut.wait_for(1s), std::future_status::ready) << "the cancel did not end the attempt within a second";
    EXPECT_EQ(outcome(fut.get()), "Cancelled");
    EXPECT_TRUE(group_gone(child_pid));
    EXPECT_TRUE(all_ended()) << "a process of the cancelled attempt outlived it";
    EXPECT_TRUE(tmp_emptied()) << "the cancelled attempt left files behind";
  }
  SetUp();
  unsubscribe::set_browser_test_hooks({3'000ms, [this](pid_t pid) { child_pid = pid; }});
  auto a = unsubscribe::begin_unsubscribe_attempt(app, false);
  BrowserUnsubscribeRequest r{"http://public.test/slow", std::nullopt, "n@public.test", "s"};
  auto result = run_sync(unsubscribe::run_unsubscribe_browser(app, std::move(r), a));
  EXPECT_EQ(outcome(result), "Unsubscribe attempt timed out after 60 seconds");
  EXPECT_TRUE(a.cancelled());
  EXPECT_TRUE(group_gone(child_pid));
  EXPECT_TRUE(all_ended()) << "a process of the timed-out attempt outlived it";
  EXPECT_TRUE(tmp_emptied()) << "the timed-out attempt left files behind";
  EXPECT_NE(log_text().find("stage=browser_timeout elapsed_ms="), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: a namespace change applies to the calling thread.
  g_skip = make_namespace();
  if (!g_skip.empty()) {
    g_dir = std::filesystem::temp_directory_path() / ("unsub-browser-" + std::to_string(getpid()));
    std::fprintf(stderr, "unsubscribe_browser_tests: skipped: %s\n", g_skip.c_str());
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::filesystem::create_directories(g_dir + "/tmp");
  setenv("TMPDIR", (g_dir + "/tmp").c_str(), 1);
  std::filesystem::create_directories(g_dir + "/home");
  setenv("HOME", (g_dir + "/home").c_str(), 1);
  spine::init_log_file(g_dir);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (rc == 0 && !std::getenv("TANDREL_KEEP_TEST_LOG")) std::filesystem::remove_all(g_dir);
  else std::fprintf(stderr, "log kept in %s\n", g_dir.c_str());
  return rc;
}
