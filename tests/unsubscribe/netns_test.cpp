// Accepted unsubscribe targets, reached on "public" addresses that exist only
// inside a network namespace this program makes before anything else runs:
// only loopback, 100.128.0.10 and 100.128.0.11 on it, and a private
// /etc/hosts as the name stand-in. No packet can leave the machine. Needs
// root; every test is skipped with the reason otherwise.
#include "platform/util/url.h"
#include "run_sync.h"
#include "sockets.h"
#include "spine/log.h"
#include "unsubscribe/one_click.h"
#include "unsubscribe/proxy.h"

#include <httplib.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;

// Empty means the namespace is ready. Otherwise NEED_NAMESPACE shows this text as the reason for
// the skip.
std::string g_skip;  // why the namespace could not be made
std::string g_dir;

constexpr const char* kPublic = "100.128.0.10";
// A second address, because the OneClick server already holds port 80 on the first.
constexpr const char* kSilent = "100.128.0.11";

// Returns an empty string on success, or the reason for the first step that failed. The order
// matters: the mounts must be private before anything is bound over /etc, and the files must exist
// before they are bound.
std::string make_namespace() {
  if (geteuid() != 0) return "needs root to make a private network namespace";
  // The mount namespace is needed as well as the network one, so that the bound hosts file is seen
  // by this process and its children only.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare failed: ") + std::strerror(errno);
  // A new mount namespace can still share mount events with its parent. Without this step the bind
  // over /etc/hosts could spread to the rest of the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "could not make mounts private";
  g_dir = std::filesystem::temp_directory_path() / ("unsub-netns-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  // mixed.test has one public and one private address, to show that a single private one is enough
  // to refuse a name. The temporary stream closes at the end of the statement, so the file is
  // complete before it is bound.
  std::ofstream(g_dir + "/hosts") << "127.0.0.1 localhost\n"
                                  << kPublic << " public.test\n"
                                  << "10.0.0.5 private.test\n"
                                  << kPublic << " mixed.test\n"
                                  << "10.0.0.6 mixed.test\n";
  // Names missing from the hosts file go to a loopback address where this setup runs no name
  // server. One attempt of one second makes nowhere.test fail quickly.
  std::ofstream(g_dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  if (mount((g_dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return "could not bind /etc/hosts";
  mount((g_dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
  // A new network namespace starts with loopback down, so it has to come up before the addresses
  // are of use. Each is a /32, which adds that single address and no wider network.
  std::string setup = std::string("ip link set lo up && ip addr add ") + kPublic + "/32 dev lo && ip addr add " +
                      kSilent + "/32 dev lo";
  if (std::system(setup.c_str()) != 0) return "could not set up the namespace's addresses with ip";
  return {};
}

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself, before anything touches the network.
#define NEED_NAMESPACE() \
  if (!g_skip.empty()) GTEST_SKIP() << g_skip

std::string log_text() { return read_text(g_dir + "/logs/tandrel.log"); }

// The one-click peer on public.test:80.
class OneClick : public ::testing::Test {
 protected:
  // One server serves the whole suite. Without the namespace the public address does not exist and
  // the bind would fail, so nothing is started and the tests skip themselves.
  static void SetUpTestSuite() {
    if (!g_skip.empty()) return;
    server = new httplib::Server();
    auto& s = *server;
    // Turns a request into one line: method, path, content type and body, then " UA" or " COOKIE"
    // if such a header came. A line that ends with the body therefore proves that neither was
    // sent. The lock is needed because handlers run on the server's threads.
    auto record = [](const httplib::Request& r) {
      std::lock_guard l(mutex);
      requests.push_back(r.method + " " + r.path + " " + r.get_header_value("Content-Type") + " " + r.body +
                         (r.has_header("User-Agent") ? " UA" : "") + (r.has_header("Cookie") ? " COOKIE" : ""));
    };
    s.Post("/ok", [record](const httplib::Request& r, httplib::Response& res) {
      record(r);
      res.status = 204;
    });
    // A relative Location: "../ok" resolved against /rel/start gives /ok, so a followed redirect
    // records two requests.
    s.Post("/rel/start", [record](const httplib::Request& r, httplib::Response& res) {
      record(r);
      res.status = 302;
      res.set_header("Location", "../ok");
    });
    // Redirects without end, each to the next number. Starting at /loop/0, the client is expected
    // to ask for 0 to 5 and then give up, which is six requests, or five redirects followed.
    s.Post(R"(/loop/(\d+))", [record](const httplib::Request& r, httplib::Response& res) {
      record(r);
      res.status = 301;
      res.set_header("Location", "/loop/" + std::to_string(std::stoi(r.matches[1]) + 1));
    });
    // This route and the ones below do not record, so their POSTs do not show up in seen().
    s.Post("/not-modified", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    s.Post("/to-localhost", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://localhost/x");
    });
    s.Post("/to-private-name", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "http://private.test/y");
    });
    // The host is acceptable and only the port is not, so a refusal here must come from the port
    // rule.
    s.Post("/to-port", [](const httplib::Request&, httplib::Response& res) {
      res.status = 303;
      res.set_header("Location", "http://public.test:8080/ok");
    });
    s.Post("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // A success code without a standard reason phrase; it still has to count as success.
    s.Post("/odd", [](const httplib::Request&, httplib::Response& res) { res.status = 299; });
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    // Binding here rather than in the thread lets a failure be reported by the assertion.
    // listen_after_bind blocks until stop(), hence the thread of its own and the wait until the
    // server runs.
    ASSERT_TRUE(s.bind_to_port(kPublic, 80));
    thread = new std::thread([] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(10ms);
  }
  // The server is null when the suite was skipped. stop() has to come first, since it ends the
  // blocking listen call; joining before it would hang, and deleting before the join would pull
  // the server from under its thread.
  static void TearDownTestSuite() {
    if (!server) return;
    server->stop();
    thread->join();
    delete thread;
    delete server;
    server = nullptr;
  }
  // Also called by hand inside a table loop, to make the request count start at zero for each row.
  void SetUp() override {
    std::lock_guard l(mutex);
    requests.clear();
  }
  // Returns a copy made under the lock, so a test can walk it while the server is still handling
  // requests.
  static std::vector<std::string> seen() {
    std::lock_guard l(mutex);
    return requests;
  }

  // Static because the suite-wide setup has no test object to keep them in.
  static inline httplib::Server* server = nullptr;
  static inline std::thread* thread = nullptr;
  static inline std::mutex mutex;
  static inline std::vector<std::string> requests;
};

const std::string kPost = "POST /ok application/x-www-form-urlencoded List-Unsubscribe=One-Click";

TEST_F(OneClick, PublicNamesPassThePolicyAndPrivateOnesDoNot) {
  NEED_NAMESPACE();
  auto ok = run_sync(unsubscribe::check_unsubscribe_url("http://Public.Test/u?x=1"));
  ASSERT_TRUE(ok) << ok.error();
  // The host comes back in lower case, although the URL spelled it Public.Test.
  EXPECT_EQ(ok->host, "public.test");
  EXPECT_EQ(ok->addresses, std::vector<asio::ip::address>{asio::ip::make_address(kPublic)});
  struct Case {
    const char* url;
    const char* refusal;
  } cases[] = {
      {"http://private.test/", "Unsubscribe URL resolves to non-public address 10.0.0.5; refusing to connect"},
      {"https://mixed.test/", "Unsubscribe URL resolves to non-public address 10.0.0.6; refusing to connect"},
      {"http://nowhere.test/", "Could not resolve unsubscribe host nowhere.test: "},
  };
  for (const auto& c : cases) {
    auto r = run_sync(unsubscribe::check_unsubscribe_url(c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().starts_with(c.refusal)) << c.url << ": " << r.error();
  }
}

TEST_F(OneClick, AnswersEndTheAttemptAsTheyShould) {
  NEED_NAMESPACE();
  // The count covers the recording routes only: /ok, /rel/start and /loop. A 0 therefore means
  // that no such route was reached, not that nothing was sent.
  struct Case {
    const char* url;
    const char* failure;  // nullptr: success
    std::size_t requests;
  } cases[] = {
      {"http://public.test/ok", nullptr, 1},
      {"http://public.test/rel/start", nullptr, 2},
      {"http://public.test/loop/0", "One-click unsubscribe exceeded the redirect limit", 6},
      {"http://public.test/not-modified", "One-click POST returned HTTP 304 Not Modified with no Location", 0},
      {"http://public.test/missing", "One-click POST returned HTTP 404 Not Found", 0},
      {"http://public.test/to-localhost", "Unsubscribe URL resolves to non-public address ", 0},
      {"http://public.test/to-private-name",
       "Unsubscribe URL resolves to non-public address 10.0.0.5; refusing to connect", 0},
      {"http://public.test/to-port", "Unsubscribe URL port 8080 is not allowed", 0},
      {"http://100.128.0.10/ok", nullptr, 1},
  };
  for (const auto& c : cases) {
    SetUp();
    auto r = run_sync(unsubscribe::try_one_click_unsubscribe(c.url));
    if (!c.failure) {
      EXPECT_TRUE(r) << c.url << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_TRUE(r.error().starts_with(c.failure)) << c.url << ": " << r.error();
    }
    auto got = seen();
    EXPECT_EQ(got.size(), c.requests) << c.url;
    // Holds after a 301 or 302 too: the redirected request is again a POST with the same body,
    // where many clients would switch to GET. The ending also rules out a User-Agent or Cookie
    // header.
    for (const auto& line : got) {
      EXPECT_TRUE(line.starts_with("POST /")) << line;
      EXPECT_TRUE(line.ends_with("application/x-www-form-urlencoded List-Unsubscribe=One-Click")) << line;
    }
  }
  auto text = log_text();
  // Hops count from 0 for the original URL, so a refused redirect target is reported as hop 1: the
  // policy is applied again to each of these targets.
  EXPECT_NE(text.find("stage=one_click_blocked hop=1 reason=Unsubscribe URL resolves to non-public address"),
            std::string::npos);
  EXPECT_NE(text.find("stage=one_click_redirect hop=0 status=302 Found"), std::string::npos);
  EXPECT_NE(text.find("stage=one_click_too_many_redirects"), std::string::npos);
  EXPECT_NE(text.find("stage=one_click_ok status=204 No Content"), std::string::npos);
  EXPECT_NE(text.find("stage=one_click_start url=http://public.test/...#"), std::string::npos);
  EXPECT_EQ(text.find("/rel/start"), std::string::npos) << "a log line holds a whole URL";
  auto odd = run_sync(unsubscribe::try_one_click_unsubscribe("http://public.test/odd"));
  EXPECT_TRUE(odd);
}

// A proxy from the environment would resolve the host itself: it is never used.
TEST_F(OneClick, ProxySettingsOfTheEnvironmentAreIgnored) {
  NEED_NAMESPACE();
  // The trap would answer 204 itself, so a request sent through it would look like a success. That
  // is why the test also counts the trap's connections and the requests at the real server.
  TestServer trap(TestServer::Mode::Answer, "HTTP/1.1 204 No Content\r\n\r\n");
  std::string trap_url = "http://127.0.0.1:" + std::to_string(trap.port());
  // Both spellings are set, as programs differ in which one they read.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    setenv(name, trap_url.c_str(), 1);
  // An exemption left in the environment could hide the use of a proxy and let the test pass for
  // the wrong reason.
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  auto r = run_sync(unsubscribe::try_one_click_unsubscribe("http://public.test/ok"));
  // The environment belongs to the whole process, so the settings must go before later tests run.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(trap.accepted(), 0);
}

TEST_F(OneClick, AServerThatNeverAnswersFailsAfterEightSeconds) {
  NEED_NAMESPACE();
  TestServer silent(TestServer::Mode::Silent, "", kSilent, 80);
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_sync(unsubscribe::try_one_click_unsubscribe(std::string("http://") + kSilent + "/ok"));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("One-click POST failed: ")) << r.error();
  // The bounds lie around the eight-second limit: under 7 s the call failed for some other reason,
  // and the room up to 12 s allows for a slow machine.
  EXPECT_GE(took, 7s);
  EXPECT_LT(took, 12s);
  EXPECT_NE(log_text().find("stage=one_click_send_error hop=0"), std::string::npos);
}

TEST_F(OneClick, TheDefaultProxyPolicyTunnelsToPublicHostsOnly) {
  NEED_NAMESPACE();
  auto started = run_sync(unsubscribe::UnsubscribeProxy::start());
  ASSERT_TRUE(started) << started.error();
  auto& proxy = *started;
  std::string auth =
      "Proxy-Authorization: Basic " + util::base64_encode(*proxy->username + ":" + *proxy->password) + "\r\n";
  int fd = connect_to("127.0.0.1", proxy->port);
  // The inner GET goes out together with the CONNECT, before the proxy has answered, so the proxy
  // has to pass on bytes it read past the CONNECT header. "Connection: close" makes the server end
  // the stream after its reply.
  send_all(fd, "CONNECT public.test:80 HTTP/1.1\r\n" + auth + "\r\nGET /hello HTTP/1.1\r\nHost: public.test\r\nConnection: close\r\n\r\n");
  auto tunnel = read_some(fd, 5s);
  close(fd);
  EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200 OK")) << tunnel;
  EXPECT_TRUE(tunnel.ends_with("hello")) << tunnel;

  fd = connect_to("127.0.0.1", proxy->port);
  // The other form of proxy request: a plain GET with the full URL and no tunnel, which the proxy
  // has to forward itself.
  send_all(fd, "GET http://public.test/hello HTTP/1.1\r\n" + auth + "\r\n");
  auto plain = read_some(fd, 5s);
  close(fd);
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 200 OK")) << plain;

  for (const char* target : {"private.test:443", "mixed.test:443", "127.0.0.1:80", "0x7f.1:443", "[::ffff:a00:1]:443"}) {
    fd = connect_to("127.0.0.1", proxy->port);
    send_all(fd, std::string("CONNECT ") + target + " HTTP/1.1\r\n" + auth + "\r\n");
    EXPECT_TRUE(read_some(fd, 5s).starts_with("HTTP/1.1 403 Forbidden")) << target;
    close(fd);
  }
  EXPECT_EQ(proxy->blocked_targets(),
            (std::vector<std::string>{"private.test", "mixed.test", "127.0.0.1", "::ffff:a00:1"}));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: a namespace change applies to the calling thread.
  g_skip = make_namespace();
  // make_namespace can return before it sets the directory, for example when not run as root, so
  // the path is set here again; the log below needs it either way.
  if (!g_skip.empty()) {
    g_dir = std::filesystem::temp_directory_path() / ("unsub-netns-" + std::to_string(getpid()));
    std::fprintf(stderr, "unsubscribe_netns_tests: skipped: %s\n", g_skip.c_str());
  }
  std::filesystem::create_directories(g_dir);
  spine::init_log_file(g_dir);
  ::testing::InitGoogleTest(&argc, argv);
  // Runs even when the namespace failed, so that each test reports itself as skipped with the
  // reason instead of going missing.
  return RUN_ALL_TESTS();
}
