// Gmail sign-in through the real loopback listener, with a test URL opener
// that follows the authorization URL like a user at the browser; the token
// cache, renewal, rotation and revoke against the Google stand-in.
#include "accounts/account_commands.h"
#include "account_list/account_store.h"
#include "accounts/watchers.h"
#include "gmail/oauth.h"
#include "gmail/provider.h"
#include "gmail/settings.h"
#include "gmail/tokens.h"
#include "mail/inbox_fetch.h"
#include "peers/sign_in_browser.h"
#include "peers/standin_peer.h"
#include "platform/http/http.h"
#include "platform/peer_owner/peer_owner.h"
#include "platform/runtime/runtime.h"
#include "platform/util/url.h"
#include "spine/top_hooks.h"
#include "account_list/keyring_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using accounts::Account;
using accounts_test::KeyringEnvironment;
using accounts_test::SecretFixture;
using nlohmann::json;
using peers::Browser;

namespace {

peers::StandinPeer* google = nullptr;

// The ways the owner of a connection is found: the socket diagnostics, and
// the kernel's tables where the netlink socket is refused, every answer is
// "no such socket", or no answer comes at all.
const std::pair<std::string, peer_owner::DiagnosticsFault> kDiagnosticsPaths[] = {
    {"the socket diagnostics", peer_owner::DiagnosticsFault::None},
    {"the netlink socket refused", peer_owner::DiagnosticsFault::Refused},
    {"no such socket to every question", peer_owner::DiagnosticsFault::NoSuchSocket},
    {"diagnostics that never answer", peer_owner::DiagnosticsFault::Silent},
};

struct InjectedFault {
  explicit InjectedFault(peer_owner::DiagnosticsFault fault) { peer_owner::inject_diagnostics_fault(fault); }
  ~InjectedFault() { peer_owner::inject_diagnostics_fault(peer_owner::DiagnosticsFault::None); }
};

class GoogleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    google = new peers::StandinPeer("google", true);
    ::setenv("SSL_CERT_FILE", google->ca_file().c_str(), 1);
  }
  void TearDown() override { delete google; }
};
const auto* const kKeyring = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);
const auto* const kGoogle = ::testing::AddGlobalTestEnvironment(new GoogleEnvironment);

const std::string kClientId = "client-7.apps.test";
const std::string kClientSecret = "GOCSPX-test-secret-of-the-build-xx";

template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}

class Gmail : public SecretFixture {
 protected:
  void SetUp() override {
    SecretFixture::SetUp();
    accounts::reset_account_store_for_tests();
    google->reset();
    google->set_state({{"clientId", kClientId}, {"clientSecret", kClientSecret}});
    gmail::GmailSettings s;
    s.client_id = kClientId;
    s.client_secret = kClientSecret;
    s.authorization_endpoint = google->origin() + "/o/oauth2/v2/auth";
    s.token_endpoint = google->origin() + "/token";
    s.revoke_endpoint = google->origin() + "/revoke";
    s.api_base = google->origin() + "/gmail/v1/users/me";
    s.connect_timeout = 2s;
    s.timeout = 5s;
    s.redirect_wait = 10s;
    s.redirect_read_wait = 1s;
    gmail::set_gmail_settings(s);
    provider::install(gmail::make_gmail_provider());
    spine::top_hooks().open_in_default_browser = [this](std::string url)
        -> asio::awaitable<std::expected<void, std::string>> {
      browser_.open(url);
      co_return std::expected<void, std::string>{};
    };
    app_.state = &state_;
    app_.data_dir = data_dir_ + "/data";
  }
  void TearDown() override {
    browser_.join();
    stop_watchers();
    spine::top_hooks().open_in_default_browser = nullptr;
    provider::uninstall("gmail");
    SecretFixture::TearDown();
  }
  // A signed-in account's watcher keeps using its tokens; a stand-in reset
  // under it would have it refresh in the middle of the next case.
  void stop_watchers() {
    for (const auto& [id, w] : state_.watchers.with([](auto& m) { return m; }))
      accounts::stop_account_watcher(state_, id);
  }
  // Between the cases of one test: the account signed in is left, its
  // watcher stopped and the stand-in back at its start.
  void next_sign_in() {
    stop_watchers();
    google->reset();
    google->set_state({{"clientId", kClientId}, {"clientSecret", kClientSecret}});
  }
  void shorten(std::chrono::milliseconds wait, std::chrono::milliseconds read = 1s) {
    auto s = gmail::gmail_settings();
    s.redirect_wait = wait;
    s.redirect_read_wait = read;
    gmail::set_gmail_settings(s);
  }
  std::expected<Account, std::string> sign_in() { return run(gmail::run_oauth_flow(app_, accounts::finish_sign_in)); }
  // One sign-in that the browser stand-in finishes: it gets the success page,
  // the code is exchanged once, and the next case starts afresh.
  void sign_in_is_answered() {
    browser_.answers.clear();
    auto connected = sign_in();
    browser_.join();
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_EQ(browser_.answers.size(), 1u);
    EXPECT_EQ(browser_.answers[0], oauth::success_answer());
    EXPECT_EQ(posts_to("/token").size(), 1u);
    next_sign_in();
  }
  std::vector<Account> listed() {
    auto job = [this] { return *accounts::load_accounts(app_); };
    return job();
  }
  std::string accounts_file() {
    std::ifstream in(app_.path("accounts.json"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  json posts_to(const std::string& path) {
    json out = json::array();
    for (auto& r : google->requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  std::expected<std::string, std::string> token(const Account& a) { return run(gmail::get_valid_token(app_, a)); }

  // Outlives the test: a stopped watcher may still finish its last request.
  spine::AppState& state_ = *new spine::AppState;
  spine::AppHandle app_;
  Browser browser_;
};

std::string error_of(const std::expected<Account, std::string>& r) { return r ? "(ok)" : r.error(); }

TEST(GmailLoopback, PkceValuesAreDrawnFromTheirAlphabets) {
  // SHA-256 in URL-safe Base64 without padding, as another implementation computes it.
  EXPECT_EQ(gmail::code_challenge("dBjftJeZ4CVP-mJ92IxZAb3gBKN4j2UeSDQ3rCZfKLM"),
            "cdIK7gMFihgTC2yiEpniB4_DF1vyPs7nVcIbP--J6cU");
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto v = gmail::generate_code_verifier();
    ASSERT_EQ(v.size(), 64u);
    ASSERT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
              std::string::npos);
    seen.insert(v.begin(), v.end());
    auto s = gmail::generate_state();
    ASSERT_EQ(s.size(), 32u);
    ASSERT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    ASSERT_EQ(gmail::code_challenge(v).size(), 43u);
  }
  EXPECT_EQ(seen.size(), 66u);  // every character can come up
  EXPECT_NE(gmail::generate_state(), gmail::generate_state());
}

TEST(GmailLoopback, ParametersAreReadFromTheRequestTargetOnly) {
  struct Case {
    std::string request, name;
    std::optional<std::string> value;
  };
  std::vector<Case> cases = {
      {"GET /?code=abc&state=s HTTP/1.1\r\n", "code", "abc"},
      {"GET /?code=a%2Fb HTTP/1.1", "code", "a/b"},
      {"GET /?code=a+b HTTP/1.1", "code", "a+b"},
      {"GET /?code=%zz%4 HTTP/1.1", "code", "%zz%4"},
      {"GET /?code=%C3%28 HTTP/1.1", "code", std::nullopt},  // not UTF-8
      {"GET /?code= HTTP/1.1", "code", ""},
      {"GET /?xcode=1&code=2 HTTP/1.1", "code", "2"},
      {"GET /?xcode=1 HTTP/1.1", "code", std::nullopt},
      {"GET /?a=1?code=2 HTTP/1.1", "code", std::nullopt},
      {"GET /?codes=1 HTTP/1.1", "code", std::nullopt},
      {"GET /favicon.ico HTTP/1.1", "code", std::nullopt},
      {"   POST\t /cb?state=%41 x", "state", "A"},
      {"GET", "code", std::nullopt},
      {"", "code", std::nullopt},
      {"GET /?code=1&code=2", "code", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(gmail::extract_param(c.request, c.name), c.value) << c.request;
}

TEST(GmailLoopback, TokenRepliesAndScopesAreReadStrictly) {
  auto t = gmail::parse_token_response(R"({"access_token":"a","expires_in":30,"refresh_token":"r","x":1})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->refresh_token, "r");
  EXPECT_EQ(gmail::cache_expiry_ms(1'000'000, 30), 1'000'000);
  EXPECT_EQ(gmail::cache_expiry_ms(1'000'000, 600), 1'540'000);
  for (std::string bad : {R"({"expires_in":3})", R"({"access_token":"a"})", R"({"access_token":"a","expires_in":-1})",
                          "[]", "not json", R"({"access_token":"a","expires_in":1,"scope":5})"})
    EXPECT_FALSE(gmail::parse_token_response(bad)) << bad;

  struct Case {
    std::optional<std::string> scope;
    bool contacts, send;
  };
  std::string send(gmail::kScopeSend), contacts(gmail::kScopeContacts);
  std::vector<Case> cases = {
      {std::nullopt, false, false},
      {send + " " + contacts, true, true},
      {"\t" + contacts + "\n", true, false},
      {send + "x " + contacts + ".extra", false, false},
      {"https://www.googleapis.com/auth/gmail.modify", false, false},
  };
  for (const auto& c : cases) {
    auto f = gmail::granted_scopes(c.scope);
    EXPECT_EQ(f.contacts, c.contacts) << c.scope.value_or("<none>");
    EXPECT_EQ(f.send, c.send) << c.scope.value_or("<none>");
  }
}

TEST_F(Gmail, AConsentingUserEndsWithAConnectedAccountWhoseRefreshTokenIsOnlyASecret) {
  auto connected = sign_in();
  browser_.join();
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(connected->email, "someone@gmail.test");
  EXPECT_EQ(connected->provider, "gmail");
  EXPECT_EQ(connected->status, "connected");
  EXPECT_TRUE(connected->password.empty());
  EXPECT_EQ(connected->send_scope_granted, true);
  EXPECT_EQ(connected->contacts_scope_granted, true);

  // The authorization URL, byte for byte apart from the per-flow values.
  auto url = util::parse_url(browser_.url);
  ASSERT_TRUE(url);
  std::string q = url->query;
  EXPECT_TRUE(q.starts_with("client_id=" + kClientId + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A")) << q;
  EXPECT_NE(q.find("&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.modify%20https%3A%2F%2F"
                   "www.googleapis.com%2Fauth%2Fgmail.send%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcontacts.readonly"
                   "&code_challenge="),
            std::string::npos);
  EXPECT_TRUE(q.ends_with("&access_type=offline&prompt=select_account%20consent")) << q;

  // The listener's answer, byte for byte, and nothing listens afterwards.
  ASSERT_EQ(browser_.answers.size(), 1u);
  EXPECT_EQ(browser_.answers[0], oauth::success_answer());
  EXPECT_EQ(oauth::kSuccessPage.size(), 322u);
  EXPECT_TRUE(oauth::success_answer().starts_with(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 322\r\n\r\n<!DOCTYPE html>"));
  EXPECT_EQ(browser_.after_close, "<refused>");

  // The exchange carried the verifier and the secret in the form only.
  auto exchanges = posts_to("/token");
  ASSERT_EQ(exchanges.size(), 1u);
  std::string form = exchanges[0]["body"];
  EXPECT_TRUE(form.starts_with("code=")) << form;
  EXPECT_NE(form.find("&client_id=" + kClientId + "&client_secret=" + kClientSecret + "&redirect_uri="), std::string::npos);
  EXPECT_TRUE(form.ends_with("&grant_type=authorization_code")) << form;

  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  const std::string refresh = list[0].password;
  EXPECT_TRUE(refresh.starts_with("1//rt-")) << refresh;
  EXPECT_EQ(list[0].id, connected->id);
  accounts::wait_for_secret_jobs();
  EXPECT_EQ(accounts_test::stored("account-secrets"), json({{connected->id, refresh}}).dump());
  EXPECT_EQ(accounts_file().find(refresh), std::string::npos);
  for (const auto& line : log_lines()) {
    EXPECT_EQ(line.find(refresh), std::string::npos) << line;
    EXPECT_EQ(line.find(kClientSecret), std::string::npos) << line;
  }
  int added = 0;
  for (const auto& [name, payload] : events())
    if (name == "account:added") {
      ++added;
      EXPECT_FALSE(payload.contains("password"));
      EXPECT_EQ(payload["id"], connected->id);
    }
  EXPECT_EQ(added, 1);

  // The token of the exchange is cached: the next request needs no renewal.
  auto cached = token(list[0]);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_TRUE(cached->starts_with("ya29.at-"));
  EXPECT_EQ(posts_to("/token").size(), 1u);
}

TEST_F(Gmail, StraySilentAndSlowConnectionsDoNotEndTheWait) {
  shorten(10s, 400ms);
  browser_.before = {Browser::Step::Stray, Browser::Step::Silent, Browser::Step::Stray};
  browser_.slow = 100ms;
  auto connected = sign_in();
  browser_.join();
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_EQ(browser_.answers.size(), 4u);
  EXPECT_EQ(browser_.answers[0], "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(browser_.answers[0].size(), 45u);
  EXPECT_EQ(browser_.answers[1], oauth::kNotFoundAnswer);  // said nothing until its time ran out
  EXPECT_EQ(browser_.answers[2], oauth::kNotFoundAnswer);
  EXPECT_EQ(browser_.answers[3], oauth::success_answer());
}

// What another page or a local process can do once it finds the port:
// forge a redirect, hold connections open or flood the listener. None of it
// ends the wait or keeps the real redirect from being answered in time.
TEST_F(Gmail, ForeignRequestsAndSilentConnectionsNeitherEndNorHoldTheWait) {
  struct Case {
    std::string name;
    std::vector<Browser::Step> before;
    int held_silent;
    bool flood;
  } cases[] = {
      {"a forged code and a denial without state first", {Browser::Step::ForgedCode, Browser::Step::ForgedDenial}, 0,
       false},
      {"silent connections held open", {}, 6, false},
      {"a connection every 50 ms", {}, 0, true},
  };
  // Each silent connection may stay 3 s: read one after the other, six of
  // them would take the redirect past the 5 s wait.
  shorten(5s, 3s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    browser_.answers.clear();
    browser_.before = c.before;
    browser_.held_silent = c.held_silent;
    browser_.flood = c.flood;
    auto connected = sign_in();
    browser_.join();
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_EQ(browser_.answers.size(), c.before.size() + 1);
    for (std::size_t i = 0; i < c.before.size(); ++i) EXPECT_EQ(browser_.answers[i], oauth::kNotFoundAnswer);
    EXPECT_EQ(browser_.answers.back(), oauth::success_answer());
    EXPECT_EQ(posts_to("/token").size(), 1u);
    next_sign_in();
  }
}

// Another local user can read the state from the browser's command line;
// its connections are closed unanswered, with the right state too, and the
// user's own browser still ends the wait. A connection closed as soon as its
// request is sent is left to the kernel as a time-wait entry, which names
// no owner (uid 0, this program's own when it runs as root): refused too.
TEST_F(Gmail, AnotherLocalUserCanNeitherCancelNorFinishTheSignIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  struct Case {
    std::string name;
    std::vector<Browser::Step> before;
    std::string answer;  // what the other user's connections got
  } cases[] = {
      {"waiting for an answer", {Browser::Step::ForeignDenial, Browser::Step::ForeignCode}, ""},
      {"closed at once", {Browser::Step::ForeignQuickDenial, Browser::Step::ForeignQuickCode}, "<closed>"},
  };
  for (const auto& [path, fault] : kDiagnosticsPaths) {
    InjectedFault injected(fault);
    for (const auto& c : cases) {
      SCOPED_TRACE(path + ", " + c.name);
      browser_.answers.clear();
      browser_.before = c.before;
      auto connected = sign_in();
      browser_.join();
      ASSERT_TRUE(connected) << connected.error();
      ASSERT_EQ(browser_.answers.size(), 3u);
      EXPECT_EQ(browser_.answers[0], c.answer);
      EXPECT_EQ(browser_.answers[1], c.answer);
      EXPECT_EQ(browser_.answers[2], oauth::success_answer());
      auto exchanged = posts_to("/token");
      ASSERT_EQ(exchanged.size(), 1u);
      EXPECT_EQ(exchanged[0]["body"].get<std::string>().find("code=foreign"), std::string::npos);
      next_sign_in();
    }
  }
}

// Another local user holds a new silent connection open every millisecond
// while the browser connects and waits a moment before its request (as one
// that opened the connection ahead of time does). Where the socket
// diagnostics name their owner, those connections are closed at once and
// never push the browser's out of the connections being read.
TEST_F(Gmail, AnotherUsersSilentConnectionsDoNotPushOutTheRedirect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  shorten(5s, 1s);
  for (auto quiet : {2ms, 20ms, 50ms}) {
    SCOPED_TRACE(quiet.count());
    browser_.quick_flood_nobody = true;
    browser_.quick_flood_end = peers::FloodEnd::Hold;
    browser_.quiet = quiet;
    sign_in_is_answered();
  }
}

// On a machine with thousands of open connections, a flood of connections
// closed or reset at once, from this user or from another one, does not keep
// the real redirect from being answered: only a request with the state costs
// an owner look-up, and the listener goes on accepting while it runs. The
// same holds where the socket diagnostics are refused or know no TCP socket
// and the look-up has to read the kernel's tables.
TEST_F(Gmail, TheRedirectIsAnsweredUnderAFloodOnABusyMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  peers::BusySocketTable busy(8000);
  ASSERT_GE(busy.sockets(), 16000u);
  struct Case {
    std::string name;
    bool own, nobody, reset;
  } cases[] = {{"closed, from this user", true, false, false},
               {"closed, from another user", false, true, false},
               {"closed, from both", true, true, false},
               {"reset, from both", true, true, true}};
  shorten(8s, 1s);
  for (const auto& [path, fault] : kDiagnosticsPaths) {
    InjectedFault injected(fault);
    for (const auto& c : cases) {
      SCOPED_TRACE(path + ", " + c.name);
      browser_.quick_flood_own = c.own;
      browser_.quick_flood_nobody = c.nobody;
      browser_.quick_flood_end = c.reset ? peers::FloodEnd::Reset : peers::FloodEnd::Close;
      sign_in_is_answered();
    }
  }
}

TEST_F(Gmail, RedirectsThatDoNotGrantEndTheFlowWithTheirText) {
  struct Case {
    std::string name;
    std::string consent;
    std::function<std::string(std::string)> tamper;
    std::string error;
    std::string answer;  // the listener's answer to the redirect
  };
  auto replace_state = [](std::string with) {
    return [with](std::string t) {
      auto at = t.find("state=");
      auto end = t.find('&', at);
      return t.substr(0, at) + with + (end == std::string::npos ? "" : t.substr(end));
    };
  };
  // A wrong or missing state is answered as a stray request and the wait
  // goes on, here to its end.
  shorten(1500ms, 400ms);
  const std::string waited = "Timed out waiting for the OAuth redirect";
  std::vector<Case> cases = {
      {"denied", "deny", nullptr, "Google denied the request: access_denied",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"wrong state", "allow", replace_state("state=forged"), waited, std::string(oauth::kNotFoundAnswer)},
      {"missing state", "allow", replace_state("other=1"), waited, std::string(oauth::kNotFoundAnswer)},
      {"denial with a forged state", "deny", replace_state("state=forged"), waited,
       std::string(oauth::kNotFoundAnswer)},
      {"code and error", "allow", [](std::string t) { return t + "&error=access_denied"; }, "(ok)", oauth::success_answer()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google->set_state({{"consent", c.consent}});
    browser_.answers.clear();
    browser_.tamper = c.tamper;
    auto result = sign_in();
    browser_.join();
    EXPECT_EQ(error_of(result), c.error);
    ASSERT_EQ(browser_.answers.size(), 1u);
    EXPECT_EQ(browser_.answers[0], c.answer);
    // A wait that goes on answers the late probe, a forgery too, with the 404.
    EXPECT_EQ(browser_.after_close, c.error == waited ? std::string(oauth::kNotFoundAnswer) : "<refused>");
    if (!result) EXPECT_EQ(posts_to("/token").size(), 0u);
    google->reset();
    google->set_state({{"clientId", kClientId}, {"clientSecret", kClientSecret}});
  }
}

TEST_F(Gmail, TheWaitEndsAtItsDeadlineAndLeavesNothingBehind) {
  shorten(700ms, 200ms);
  struct Case {
    std::string name;
    std::string consent;
    bool follow;
  };
  for (const auto& c : std::vector<Case>{{"no code", "no-code", true}, {"nobody comes", "allow", false}}) {
    SCOPED_TRACE(c.name);
    google->set_state({{"consent", c.consent}});
    browser_.answers.clear();
    browser_.follow = c.follow;
    browser_.probe_after = false;
    EXPECT_EQ(error_of(sign_in()), "Timed out waiting for the OAuth redirect");
    browser_.join();
    if (c.follow) {
      ASSERT_EQ(browser_.answers.size(), 1u);
      EXPECT_EQ(browser_.answers[0], oauth::kNotFoundAnswer);
    }
  }
  EXPECT_TRUE(listed().empty());
  accounts::wait_for_secret_jobs();
  EXPECT_EQ(accounts_test::stored("account-secrets"), "<none>");
}

TEST_F(Gmail, FailuresAfterTheRedirectRegisterNothing) {
  struct Case {
    std::string name;
    json state;
    json fault;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no refresh token", {{"omitRefreshToken", true}}, nullptr,
       "No refresh_token. Re-authorize with access_type=offline&prompt=consent"},
      {"exchange refused", {}, {{"path", "/token"}, {"status", 403}, {"body", "nope"}},
       "Token exchange 403 Forbidden: nope"},
      {"exchange unreadable", {}, {{"path", "/token"}, {"status", 200}, {"body", "{}"}},
       "Parse token response: missing or invalid field `access_token`"},
      {"profile expired", {}, {{"path", "/gmail/v1/users/me/profile"}, {"status", 401}, {"body", "x"}}, "AUTH_EXPIRED"},
      {"profile refused", {}, {{"path", "/gmail/v1/users/me/profile"}, {"status", 500}, {"body", "down"}},
       "Profile 500 Internal Server Error: down"},
      {"profile unreadable", {}, {{"path", "/gmail/v1/users/me/profile"}, {"status", 200}, {"body", "{\"a\":1}"}},
       "Parse profile: missing or invalid field `emailAddress`: {\"a\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.state.empty()) google->set_state(c.state);
    if (!c.fault.is_null()) google->fault(c.fault);
    browser_.answers.clear();
    EXPECT_EQ(error_of(sign_in()), c.error);
    browser_.join();
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(state_.gmail_tokens.with([](auto& m) { return m.empty(); }));
    google->reset();
    google->set_state({{"clientId", kClientId}, {"clientSecret", kClientSecret}});
  }
  accounts::wait_for_secret_jobs();
  EXPECT_EQ(accounts_test::stored("account-secrets"), "<none>");
}

TEST_F(Gmail, SigningInAgainReauthorizesTheSameAccountAndStopsItsWatcher) {
  auto first = sign_in();
  browser_.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(accounts::update_accounts(app_, [](auto& list) {
    list[0].mode = "learning";
    return true;
  }));
  auto stopped = std::make_shared<std::atomic<int>>(0);
  state_.watchers.with([&](auto& m) { m[first->id] = spine::TaskHandle{[stopped] { ++*stopped; }, 1}; });
  const std::string old_refresh = listed()[0].password;

  google->set_state({{"email", "SomeOne@Gmail.Test"}, {"scope", gmail::kScopeModify}});
  auto again = sign_in();
  browser_.join();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->mode, "learning");
  EXPECT_EQ(again->send_scope_granted, false);
  EXPECT_EQ(stopped->load(), 1);
  // The new sign-in starts a watcher of its own.
  EXPECT_NE(state_.watchers.with([&](auto& m) { return m.at(first->id).generation; }), 1u);
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0].password, old_refresh);
  EXPECT_EQ(list[0].email, "SomeOne@Gmail.Test");
}

TEST_F(Gmail, TwoFlowsAtOnceEachHaveTheirOwnListenerAndState) {
  std::mutex mutex;
  std::vector<std::unique_ptr<Browser>> browsers;
  spine::top_hooks().open_in_default_browser = [&](std::string url) -> asio::awaitable<std::expected<void, std::string>> {
    std::lock_guard lock(mutex);
    browsers.push_back(std::make_unique<Browser>());
    browsers.back()->probe_after = false;
    browsers.back()->open(url);
    co_return std::expected<void, std::string>{};
  };
  auto first = asio::co_spawn(rt::runtime().executor(), gmail::run_oauth_flow(app_, accounts::finish_sign_in), asio::use_future);
  auto second = asio::co_spawn(rt::runtime().executor(), gmail::run_oauth_flow(app_, accounts::finish_sign_in), asio::use_future);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->id, b->id);  // the later one re-authorized the same address
  ASSERT_EQ(browsers.size(), 2u);
  for (auto& br : browsers) br->join();
  auto query_of = [](const std::string& url, const std::string& name) {
    return gmail::extract_param("GET " + url.substr(url.find('?')) + " HTTP/1.1", name).value_or("");
  };
  EXPECT_NE(query_of(browsers[0]->url, "state"), query_of(browsers[1]->url, "state"));
  EXPECT_NE(query_of(browsers[0]->url, "redirect_uri"), query_of(browsers[1]->url, "redirect_uri"));
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(Gmail, AnAddressConnectedWithAnotherProviderIsRefused) {
  Account icloud;
  icloud.id = "a1";
  icloud.provider = "icloud";
  icloud.email = "SOMEONE@gmail.test";
  icloud.status = "connected";
  ASSERT_TRUE(accounts::save_accounts(app_, {icloud}));
  EXPECT_EQ(error_of(sign_in()),
            "someone@gmail.test is already connected as iCloud. Remove that account first if you want to reconnect it "
            "as Gmail.");
  browser_.join();
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_TRUE(state_.gmail_tokens.with([](auto& m) { return m.empty(); }));
}

TEST_F(Gmail, AFailureReachesTheInterfaceWithoutTheClientValues) {
  spine::top_hooks().open_in_default_browser = [](std::string url) -> asio::awaitable<std::expected<void, std::string>> {
    co_return std::unexpected("cannot open " + url + " (" + kClientSecret + ")");
  };
  accounts::connect_provider_account(app_, "gmail").value();
  std::optional<json> error;
  for (int i = 0; i < 200 && !error; ++i) {
    for (const auto& [name, payload] : events())
      if (name == "gmail:error") error = payload;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(error);
  std::string text = *error;
  EXPECT_TRUE(text.starts_with("Open browser: cannot open ")) << text;
  EXPECT_EQ(text.find(kClientId), std::string::npos) << text;
  EXPECT_EQ(text.find(kClientSecret), std::string::npos) << text;
  for (const auto& line : log_lines()) EXPECT_EQ(line.find(kClientSecret), std::string::npos) << line;
}

class GmailTokens : public Gmail {
 protected:
  Account account(const std::string& refresh = "1//known") {
    Account a;
    a.id = "a1";
    a.provider = "gmail";
    a.email = "someone@gmail.test";
    a.status = "connected";
    a.password = refresh;
    return a;
  }
  void known(const std::vector<std::string>& tokens) { google->set_state({{"refreshTokens", tokens}}); }
  void cache(std::int64_t expires_at_ms) {
    state_.gmail_tokens.with([&](auto& m) { m["a1"] = spine::GmailTokenCache{"cached", expires_at_ms}; });
  }
  std::int64_t cached_expiry() {
    return state_.gmail_tokens.with([](auto& m) { return m.contains("a1") ? m["a1"].expires_at_ms : -1; });
  }
};

TEST_F(GmailTokens, ACachedTokenIsUsedUntil60SecondsBeforeItsEntryRunsOut) {
  known({"1//known"});
  struct Case {
    std::int64_t ahead_ms;
    bool cached;
  };
  for (const auto& c : std::vector<Case>{{61'000, true}, {3'600'000, true}, {59'000, false}, {-1'000, false}}) {
    SCOPED_TRACE(c.ahead_ms);
    google->reset();
    known({"1//known"});
    cache(gmail::wall_clock_ms() + c.ahead_ms);
    auto t = token(account());
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t == "cached", c.cached);
    EXPECT_EQ(posts_to("/token").size(), c.cached ? 0u : 1u);
  }
  // The renewal sends exactly the four fields, the secret only there.
  auto sent = posts_to("/token").at(0);
  EXPECT_EQ(sent["body"], "refresh_token=1%2F%2Fknown&client_id=" + kClientId + "&client_secret=" + kClientSecret +
                              "&grant_type=refresh_token");
}

TEST_F(GmailTokens, ARenewedTokenIsKeptFor120SecondsLessThanItsLifetime) {
  struct Case {
    std::uint64_t expires_in;
    std::int64_t usable_ms;  // entry expiry minus renewal time
  };
  for (const auto& c : std::vector<Case>{{600, 540'000}, {30, 0}, {60, 0}}) {
    SCOPED_TRACE(c.expires_in);
    google->reset();
    known({"1//known"});
    google->set_state({{"expiresIn", c.expires_in}});
    state_.gmail_tokens.with([](auto& m) { m.clear(); });
    const auto before = gmail::wall_clock_ms();
    ASSERT_TRUE(token(account()));
    const auto after = gmail::wall_clock_ms();
    EXPECT_GE(cached_expiry(), before + c.usable_ms);
    EXPECT_LE(cached_expiry(), after + c.usable_ms);
    // A lifetime under two minutes is renewed at every call.
    ASSERT_TRUE(token(account()));
    EXPECT_EQ(posts_to("/token").size(), c.usable_ms > 60'000 ? 1u : 2u);
  }
}

TEST_F(GmailTokens, RenewalFailuresAreMappedAndLeaveTheCacheAlone) {
  struct Case {
    std::string name;
    std::string refresh;
    json fault;
    std::string error;
  };
  std::vector<Case> cases = {
      {"revoked", "1//revoked", nullptr, "REFRESH_EXPIRED"},
      {"empty secret", "", nullptr, "REFRESH_EXPIRED"},
      {"server down", "1//known", {{"path", "/token"}, {"status", 503}, {"body", "later"}},
       "Token refresh 503 Service Unavailable: later"},
      {"invalid_grant under another status", "1//known", {{"path", "/token"}, {"status", 401}, {"body", "x invalid_grant y"}},
       "REFRESH_EXPIRED"},
      {"no token in a 200", "1//known", {{"path", "/token"}, {"status", 200}, {"body", "{\"error\":\"invalid_grant\"}"}},
       "missing or invalid field `access_token`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google->reset();
    known({"1//known"});
    if (!c.fault.is_null()) google->fault(c.fault);
    const auto stale = gmail::wall_clock_ms() + 10'000;
    cache(stale);
    auto t = token(account(c.refresh));
    EXPECT_EQ(t ? "(ok)" : t.error(), c.error);
    EXPECT_EQ(cached_expiry(), stale);
  }
  // An inbox fetch that meets the refusal marks the account as needing a new sign-in.
  google->reset();
  ASSERT_TRUE(accounts::save_accounts(app_, {account("1//revoked")}));
  auto fetched = run(mail::fetch_inbox_messages_for_account(listed()[0], app_, 7, {}));
  EXPECT_FALSE(fetched);
  EXPECT_EQ(listed()[0].status, "needs_reauth");
  bool announced = false;
  for (const auto& [name, payload] : events())
    announced |= name == "account:status" && payload["status"] == "needs_reauth" && payload["id"] == "a1";
  EXPECT_TRUE(announced);
}

TEST_F(GmailTokens, ARotatedRefreshTokenIsStoredAsTheAccountSecret) {
  known({"1//known"});
  google->set_state({{"rotate", true}});
  ASSERT_TRUE(accounts::save_accounts(app_, {account()}));
  ASSERT_TRUE(token(listed()[0]));
  auto now = listed();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].password, "1//known");
  EXPECT_TRUE(now[0].password.starts_with("1//rt-"));
  accounts::wait_for_secret_jobs();
  EXPECT_EQ(accounts_test::stored("account-secrets"), json({{"a1", now[0].password}}).dump());
  EXPECT_EQ(accounts_file().find(now[0].password), std::string::npos);
  // The stored token is the one that renews next.
  state_.gmail_tokens.with([](auto& m) { m.clear(); });
  auto again = token(now[0]);
  EXPECT_TRUE(again) << again.error();
}

TEST_F(GmailTokens, RevokeCountsAnAlreadyWithdrawnTokenAsDone) {
  known({"1//known"});
  auto ok = run(gmail::revoke_refresh_token("1//known"));
  EXPECT_TRUE(ok);
  auto again = run(gmail::revoke_refresh_token("1//known"));  // answered 400 now
  EXPECT_TRUE(again) << again.error();
  google->fault({{"path", "/revoke"}, {"status", 503}, {"body", "busy"}});
  auto down = run(gmail::revoke_refresh_token("1//x"));
  EXPECT_EQ(down ? "(ok)" : down.error(), "Token revoke 503 Service Unavailable: busy");
  auto sent = posts_to("/revoke");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["body"], "token=1%2F%2Fknown");
}

TEST_F(GmailTokens, RemovingTheAccountRevokesItsRefreshTokenAndForgetsIt) {
  known({"1//known"});
  ASSERT_TRUE(accounts::save_accounts(app_, {account()}));
  cache(gmail::wall_clock_ms() + 3'600'000);
  ASSERT_TRUE(run(accounts::remove_account(app_, "a1")));
  auto sent = posts_to("/revoke");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], "token=1%2F%2Fknown");
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(cached_expiry(), -1);
  accounts::wait_for_secret_jobs();
  EXPECT_EQ(accounts_test::stored("account-secrets").find("1//known"), std::string::npos);
  // An unreachable revoke endpoint does not stop a removal.
  auto s = gmail::gmail_settings();
  s.revoke_endpoint = "https://127.0.0.1:1/revoke";
  gmail::set_gmail_settings(s);
  ASSERT_TRUE(accounts::save_accounts(app_, {account()}));
  ASSERT_TRUE(run(accounts::remove_account(app_, "a1")));
  EXPECT_TRUE(listed().empty());
}

}  // namespace
