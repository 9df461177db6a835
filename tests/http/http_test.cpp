// The HTTP layer against a local HTTPS stand-in that echoes what it got.
#include "peers/standin_peer.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>

using namespace std::chrono_literals;

namespace {

// Null until Env::SetUp has run, so base() and get() may be called from test bodies but not from
// static initializers.
peers::StandinPeer* peer = nullptr;

// One server serves the whole run, so the requests it records carry over from test to test until
// reset() is called. A test that counts requests has to reset first.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    // The peer must exist before its CA file can be named, and the variable must be set before the
    // first request, or the TLS checks of the tests below would fail.
    peer = new peers::StandinPeer("echo", true);
    ::setenv("SSL_CERT_FILE", peer->ca_file().c_str(), 1);
  }
  void TearDown() override { delete peer; }
};
// Runs during static initialization, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object and deletes it; nothing here may do so.
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

std::string base() { return "https://localhost:" + std::to_string(peer->port()); }

// Gives a request that can be sent as it is; tests then change one point of it. Both time-outs are
// set because perform() refuses a request in which either is zero.
http::Request get(std::string path) {
  http::Request r;
  r.url = base() + path;
  r.connect_timeout = 2s;
  r.timeout = 5s;
  return r;
}

// Throws when the body is not JSON, so check the result first and call this only on a response
// that came from the echo path.
nlohmann::json echoed(const http::Response& r) { return nlohmann::json::parse(r.body); }

TEST(Http, SendsMethodHeadersAndBodyOverVerifiedTls) {
  auto r = get("/echo?x=1");
  r.method = "PUT";
  // The names go out in mixed case here and are looked up in lower case in the echo, and the other
  // way round for the response header, so matching must not depend on case.
  r.headers = {{"X-Thing", "one"}, {"content-type", "application/json"}};
  r.body = R"({"a":1})";
  auto res = http::perform(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  auto e = echoed(*res);
  EXPECT_EQ(e["method"], "PUT");
  EXPECT_EQ(e["query"], "?x=1");
  EXPECT_EQ(e["headers"]["x-thing"], "one");
  EXPECT_EQ(e["body"], R"({"a":1})");
  // An Expect header would make the client wait for an interim answer before it sends the body, so
  // a PUT with a body must go out without one.
  EXPECT_FALSE(e["headers"].contains("expect"));
  EXPECT_EQ(res->header("Content-Type"), "application/json");
}

TEST(Http, PostWithEmptyBodySendsZeroLength) {
  auto r = get("/echo");
  r.method = "POST";
  auto res = http::perform(r);
  ASSERT_TRUE(res) << res.error().message;
  // With no length at all a server may refuse the POST or wait for a body, so the zero has to be
  // stated.
  EXPECT_EQ(echoed(*res)["headers"]["content-length"], "0");
}

TEST(Http, RefusesAServerTheTrustStoreDoesNotVouchFor) {
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  // The swapped file has to take effect on the very next request, so a trust store cached from
  // earlier tests would fail here. The old value is restored before the assertions, because a
  // failed ASSERT returns at once and would leave later tests with the wrong store.
  auto res = http::perform(get("/echo"));
  ::setenv("SSL_CERT_FILE", peer->ca_file().c_str(), 1);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::Tls) << res.error().message;
}

TEST(Http, RequestsThatCannotBeSentSafelyAreRefusedBeforeSending) {
  struct Case {
    const char* what;
    // Applied to a fresh get() request, so each case differs from a sendable one in a single point
    // and the refusal can be put down to that point.
    std::function<void(http::Request&)> change;
  };
  // Used in the line-break case and searched for in the message of each case: an error may say
  // which header is wrong but must not quote its value.
  const std::string secret = "sk-very-secret-value";
  std::vector<Case> cases = {
    {"no connect time-out", [](http::Request& r) { r.connect_timeout = 0ms; }},
    {"no overall time-out", [](http::Request& r) { r.timeout = 0ms; }},
    {"a header value with a line break",
     [&](http::Request& r) { r.headers = {{"Authorization", "Bearer " + secret + "\r\nX-Injected: 1", true}}; }},
    {"a header name with a colon", [](http::Request& r) { r.headers = {{"X-A: b", "c"}}; }},
    {"a method with a space", [](http::Request& r) { r.method = "GET /x"; }},
    {"a file URL", [](http::Request& r) { r.url = "file:///etc/passwd"; }},
  };
  for (const auto& c : cases) {
    auto r = get("/echo");
    c.change(r);
    auto res = http::perform(r);
    ASSERT_FALSE(res) << c.what;
    EXPECT_EQ(res.error().kind, http::ErrorKind::InvalidRequest) << c.what;
    EXPECT_EQ(res.error().message.find(secret), std::string::npos) << c.what << ": " << res.error().message;
  }
  // Nothing reached the server.
  for (const auto& req : peer->requests()) EXPECT_FALSE(req["headers"].contains("x-injected"));
}

TEST(Http, RedirectsAreTheCallersChoice) {
  auto plain = http::perform(get("/redirect?to=/echo"));
  ASSERT_TRUE(plain) << plain.error().message;
  // Without follow_redirects a 302 is an ordinary result with its Location header, not an error.
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("location"), "/echo");

  auto r = get("/redirect?to=/echo");
  r.follow_redirects = true;
  auto followed = http::perform(r);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  // The response carries the URL it finally came from, not the one that was asked for.
  EXPECT_EQ(followed->url, base() + "/echo");

  // An https request never follows a redirect down to plain http.
  auto down = get("/redirect?to=http://127.0.0.1:" + std::to_string(peer->port()) + "/echo");
  down.follow_redirects = true;
  EXPECT_FALSE(http::perform(down));
}

TEST(Http, BodiesStopAtTheCap) {
  auto r = get("/big?bytes=5000");
  r.max_body_bytes = 4096;
  auto res = http::perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::BodyTooLarge);
  // The head had arrived before the body passed 4096 bytes, so the error still carries the status.
  EXPECT_EQ(res.error().status, 200);

  // The cap is inclusive: 5000 bytes pass under a cap of 5000, while the same body failed under
  // 4096.
  r.max_body_bytes = 5000;
  std::size_t streamed = 0;
  // With a reader set, the chunks go to it and the response's own body stays empty. Returning true
  // lets the transfer go on.
  r.on_body = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  auto ok = http::perform(r);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(streamed, 5000u);
  EXPECT_TRUE(ok->body.empty());
}

TEST(Http, StalledServersEndInATimeOut) {
  struct Case {
    const char* stall;
    // Whether the status line had arrived when time ran out; if not, the error's status has no
    // value rather than a zero.
    bool status_known;
  };
  for (const auto& c : {Case{"before-headers", false}, Case{"after-headers", true}}) {
    peer->fault({{"path", "/echo"}, {"stall", c.stall}});
    auto r = get("/echo");
    // Replaces the 5 s of get(), so the two stalls cost about 1.4 s together.
    r.timeout = 700ms;
    auto res = http::perform(r);
    ASSERT_FALSE(res) << c.stall;
    EXPECT_EQ(res.error().kind, http::ErrorKind::Timeout) << c.stall << ": " << res.error().message;
    EXPECT_EQ(res.error().status.has_value(), c.status_known) << c.stall;
  }
}

// A reader that refuses the head is not kept waiting for a body that never
// comes; one that accepts it waits as before.
TEST(Http, TheHeadReachesItsReaderBeforeAnyBody) {
  for (bool refuse : {true, false}) {
    peer->fault({{"path", "/echo"}, {"stall", "headers-only"}});
    auto r = get("/echo");
    // Tells the two outcomes apart: a refusal that took effect only with the body would run into
    // these 3 s and end as Timeout instead of Transport.
    r.timeout = 3s;
    // Starts at 0, so a 200 afterwards proves that the callback ran and that the status was
    // already filled in.
    long seen = 0;
    r.on_head = [&](const http::Response& head) {
      seen = head.status;
      return !refuse;
    };
    auto res = http::perform(r);
    ASSERT_FALSE(res) << refuse;
    EXPECT_EQ(seen, 200) << refuse;
    EXPECT_EQ(res.error().kind, refuse ? http::ErrorKind::Transport : http::ErrorKind::Timeout) << res.error().message;
    EXPECT_EQ(res.error().status, 200) << refuse;
  }
}

TEST(Http, ConnectionFailuresAreConnectErrors) {
  // Taken for its time-outs only; the URL is replaced by a loopback port where no listener is
  // expected.
  http::Request r = get("/");
  r.url = "http://127.0.0.1:1/";
  auto res = http::perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::Connect);
  EXPECT_FALSE(res.error().message.empty());
}

TEST(Http, ProxiesFromTheEnvironmentAreIgnored) {
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  // Both spellings point at a port where no proxy is expected, so a 200 means the request went
  // direct. They are unset before the assertions so that a failure cannot affect later tests.
  auto res = http::perform(get("/echo"));
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
}

TEST(Http, FaultStatusAndRetryAfterReachTheCaller) {
  // An HTTP error status is still a result, not an http::Error, and the number 7 comes back as
  // header text.
  peer->fault({{"path", "/echo"}, {"status", 429}, {"retryAfter", 7}, {"body", "slow down"}});
  auto res = http::perform(get("/echo"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->header("retry-after"), "7");
  EXPECT_EQ(res->body, "slow down");
}

TEST(Http, SendRunsOnTheBlockingPool) {
  auto task = [] () -> asio::awaitable<std::expected<http::Response, http::Error>> {
    co_return co_await http::send(get("/echo"));
  };
  // get() on the future blocks the test thread, so the runtime's executor must be driven by other
  // threads or this would hang.
  auto fut = asio::co_spawn(rt::runtime().executor(), task(), asio::use_future);
  auto res = fut.get();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
}

// The client port of each recorded request since the last reset.
std::vector<int> request_ports() {
  // A client port stays the same for the life of a TCP connection, so equal ports mean a reused
  // connection and different ports a new one.
  std::vector<int> out;
  for (const auto& r : peer->requests()) out.push_back(r["remotePort"].get<int>());
  return out;
}

TEST(Http, ASessionKeepsOneConnectionAndNoOptionsOfTheLastRequest) {
  peer->reset();
  http::Session session;
  auto post = get("/echo");
  post.method = "POST";
  post.body = "first";
  // Method, body and header are all set here so that the plain GET that follows would show
  // anything left over from this request.
  post.headers = {{"Authorization", "Bearer secret-one", true}};
  auto first = session.perform(post);
  ASSERT_TRUE(first) << first.error().message;
  auto second = session.perform(get("/echo?n=2"));
  ASSERT_TRUE(second) << second.error().message;
  auto e = echoed(*second);
  EXPECT_EQ(e["method"], "GET");
  EXPECT_EQ(e["body"], "");
  EXPECT_FALSE(e["headers"].contains("authorization"));
  // A failure leaves the session usable.
  peer->fault({{"path", "/echo"}, {"stall", "before-headers"}});
  auto stalled = get("/echo");
  stalled.timeout = 500ms;
  auto timed_out = session.perform(stalled);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, http::ErrorKind::Timeout);
  auto after = session.perform(get("/echo?n=4"));
  ASSERT_TRUE(after) << after.error().message;
  auto third = session.perform(get("/echo?n=5"));
  ASSERT_TRUE(third) << third.error().message;

  auto ports = request_ports();
  // The stalled request is recorded too. Index 0 is the POST, 1 is n=2, 2 the stalled one, 3 is
  // n=4 and 4 is n=5; whether the stalled request shared a connection is left open.
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[3], ports[4]);

  // Without a session every request has its own connection.
  peer->reset();
  ASSERT_TRUE(http::perform(get("/echo")));
  ASSERT_TRUE(http::perform(get("/echo")));
  ports = request_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
}

TEST(Http, ASessionRequestWithAPeerCheckNeverUsesAnUncheckedConnection) {
  http::Session session;
  // Leaves an open connection in the session that no check has seen, which the next request must
  // not pick up.
  ASSERT_TRUE(session.perform(get("/echo")));
  int asked = 0;
  auto checked = get("/echo");
  // The comma expression counts the call and refuses the peer. A reused connection would skip it
  // and succeed. The count is only bounded from below, because localhost can resolve to more than
  // one address.
  checked.allow_peer = [&](std::string_view, std::uint16_t) { return ++asked, false; };
  auto res = session.perform(checked);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::Connect) << res.error().message;
  EXPECT_GE(asked, 1);
}

TEST(Http, SessionSendRunsOnTheBlockingPool) {
  http::Session session;
  // The captures of a coroutine lambda live in the closure, not in the coroutine, so task has to
  // outlive the run; the blocking get() sees to that.
  auto task = [session]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
    co_return co_await session.send(get("/echo"));
  };
  auto res = asio::co_spawn(rt::runtime().executor(), task(), asio::use_future).get();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
}

TEST(Http, StatusTextsAndFormBodies) {
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
  // A code with no known text gives the bare number, without a trailing space.
  EXPECT_EQ(http::status_text(599), "599");
  // A space becomes %20 and not a plus sign, the & inside a value becomes %26, and é becomes its
  // two UTF-8 bytes. The pairs keep their order.
  EXPECT_EQ(http::form_body({{"a b", "c&d"}, {"e", "é"}}), "a%20b=c%26d&e=%C3%A9");
}

}  // namespace
