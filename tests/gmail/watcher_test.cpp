// The Gmail watcher against the Google stand-in's history feed, with the
// account list's secret in a private Secret Service: catch-up, new mail over
// several feed pages, a message that fails before it succeeds, a 401 that
// only renews the token, an expired history id, and an outage whose mail
// arrives exactly once when Gmail is back.
#include "account_list/account_store.h"
#include "failing_mail/failing_mail.h"
#include "gmail/history.h"
#include "gmail/inbox.h"
#include "gmail/provider.h"
#include "gmail/settings.h"
#include "gmail/watcher.h"
#include "imap/analysis.h"
#include "peers/keyring_peer.h"
#include "peers/standin_peer.h"
#include "platform/runtime/runtime.h"
#include "spine/app_state.h"
#include "spine/events.h"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

peers::StandinPeer* google = nullptr;

struct Env : ::testing::Environment {
  void SetUp() override {
    keyring = std::make_unique<peers::KeyringPeer>();
    google = new peers::StandinPeer("google", true);
    ::setenv("SSL_CERT_FILE", google->ca_file().c_str(), 1);
  }
  void TearDown() override {
    delete google;
    keyring.reset();
  }
  std::unique_ptr<peers::KeyringPeer> keyring;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

const std::string kToken = "ya29.a0AfB_watcher-token";
const std::string kRefresh = "1//rt-watcher";
const std::string kApi = "/gmail/v1/users/me";

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string gmail_id(int n) { return fmt::format("18ca{:012x}", n); }

std::string raw_message(int n) {
  return fmt::format(
      "From: Shop {} <news{}@shop.example.com>\r\nTo: someone@gmail.test\r\nSubject: Offer {}\r\n"
      "Message-ID: <offer.{}@shop.example.com>\r\nList-Id: <deals.shop.example.com>\r\n"
      "List-Unsubscribe: <https://shop.example.com/u?n={}>\r\n\r\nBody {}\r\n",
      n, n, n, n, n, n);
}

class Events {
 public:
  Events() {
    id_ = spine::add_event_sink([this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex_);
      all_.push_back({name, json::parse(payload.dump())});
    });
  }
  ~Events() { spine::remove_event_sink(id_); }
  std::vector<std::pair<std::string, json>> named(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, json>> out;
    for (auto& e : all_)
      if (e.first == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> new_mail_ids() {
    std::vector<std::string> out;
    for (auto& [n, p] : named("mail:new")) out.push_back(p["messageId"]);
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& [n, p] : named("account:status"))
      out.push_back(p["status"].get<std::string>() + (p["message"].is_null() ? "" : ":" + p["message"].get<std::string>()));
    return out;
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

 private:
  int id_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> all_;
};

class GmailWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts::reset_account_store_for_tests();
    char templ[] = "/tmp/tandrel-gmail-watch-XXXXXX";
    dir_ = ::mkdtemp(templ);
    // Outlives the test: a stopped watcher may still finish its last request.
    state_ = new spine::AppState;
    h_.state = state_;
    h_.data_dir = dir_;
    google->reset();
    google->set_state({{"accessTokens", json::array({kToken})}, {"refreshTokens", json::array({kRefresh})}, {"historyId", "1000"},
                       {"historyPageSize", 2}});
    gmail::GmailSettings s;
    s.token_endpoint = google->origin() + "/token";
    s.api_base = google->origin() + kApi;
    s.connect_timeout = 1s;
    s.timeout = 1s;
    gmail::set_gmail_settings(s);
    gmail::GmailWatchTimings t;
    t.poll_interval = 100ms;
    t.first_backoff = 100ms;
    t.reconnect_wait = 100ms;
    t.history_retry_step = 20ms;
    t.message_retry_wait = 20ms;
    t.give_up_after = 0ms;
    gmail::set_gmail_watch_timings(t);
    state_->gmail_tokens.with([](auto& m) { m["gw"] = {kToken, std::numeric_limits<std::int64_t>::max()}; });
    account_.id = "gw";
    account_.provider = "gmail";
    account_.email = "someone@gmail.test";
    account_.password = kRefresh;
    account_.enabled = true;
    ASSERT_TRUE(accounts::save_accounts(h_, {account_}));
  }
  void TearDown() override {
    if (stop_) stop_();
    std::this_thread::sleep_for(200ms);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void start() { stop_ = gmail::watch_gmail_account(h_, account_); }
  // A new mailbox and a new account copy without marks, for the next case.
  void start_over() {
    if (stop_) stop_();
    std::this_thread::sleep_for(200ms);
    // The marks the last case left waiting for their write are not this one's.
    accounts::discard_pending_marks_for_tests();
    forget_failing_mail();
    google->reset();
    google->set_state({{"accessTokens", json::array({kToken})}, {"refreshTokens", json::array({kRefresh})},
                       {"historyId", "1000"}, {"historyPageSize", 2}});
    account_.catchup_since_ms.reset();
    account_.last_polled_at.reset();
  }
  // The "mail:poll" reports that name the message.
  static std::size_t reports_naming(Events& events, const std::string& id) {
    std::size_t n = 0;
    for (auto& [name, p] : events.named("mail:poll"))
      n += p["error"].is_string() && p["error"].get<std::string>().find(id) != std::string::npos;
    return n;
  }

  // Messages in the mailbox; with a history record each when `record` (the
  // last record id, moved on here) is given.
  void deliver(std::vector<int> numbers, int* record) { google->set_state(delivered(numbers, record)); }
  // The same as one state patch, so that a test can change more with it at once.
  json delivered(std::vector<int> numbers, int* record) {
    auto st = google->state();
    for (int n : numbers) {
      st["messages"][gmail_id(n)] = {{"threadId", gmail_id(n)},
                                     {"labelIds", json::array({"INBOX", "UNREAD"})},
                                     {"raw", raw_message(n)},
                                     {"internalDate", std::to_string(now_ms() + n)}};
      if (record) {
        *record += 1;
        st["history"].push_back({{"id", std::to_string(*record)},
                                 {"messagesAdded", json::array({json{{"message", {{"id", gmail_id(n)}, {"labelIds", json::array({"INBOX", "UNREAD"})}}}}})}});
        st["historyId"] = std::to_string(*record);
      }
    }
    return {{"messages", st["messages"]}, {"history", st["history"]}, {"historyId", st["historyId"]}};
  }
  // The next case starts without the account's failing mail.
  void forget_failing_mail() {
    state_->failing_mail.with([](auto& store) { store.reset(); });
    std::filesystem::remove(std::filesystem::path(dir_) / "failing_mail.json");
  }
  // The same data folder under a new program: a new state, the token kept.
  void restart_program() {
    if (stop_) stop_();
    std::this_thread::sleep_for(150ms);
    // What the program writes at its restart, before the next one reads it.
    failing_mail::flush_store_of(h_);
    state_ = new spine::AppState;
    h_.state = state_;
    state_->gmail_tokens.with([](auto& m) { m["gw"] = {kToken, std::numeric_limits<std::int64_t>::max()}; });
    start();
  }
  std::size_t count(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (auto& r : google->requests()) n += r["method"] == method && r["path"] == path;
    return n;
  }
  std::vector<std::string> ids(std::initializer_list<int> numbers) {
    std::vector<std::string> out;
    for (int n : numbers) out.push_back(gmail_id(n));
    return out;
  }

  std::string dir_;
  spine::AppState* state_ = nullptr;
  spine::AppHandle h_;
  accounts::Account account_;
  std::function<void()> stop_;
  Events events_;
};

TEST_F(GmailWatcher, CatchesUpThenAnnouncesEveryNewMessageOnce) {
  deliver({1, 2}, nullptr);
  start();
  ASSERT_TRUE(events_.wait_for([&] { return !events_.named("mail:catchup").empty(); }));
  EXPECT_EQ(events_.new_mail_ids(), ids({2, 1}));  // the listing's order: newest first
  auto catchup = events_.named("mail:catchup")[0].second;
  EXPECT_EQ(catchup["newCount"], 2);
  EXPECT_EQ(catchup["lookbackMs"].get<std::uint64_t>() / 1000, 43200u);
  // The history id is read before the listing.
  auto reqs = google->requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], kApi + "/profile");

  // Five new messages over three feed pages; the fourth fails twice first.
  google->fault({{"path", kApi + "/messages/" + gmail_id(6)}, {"times", 2}, {"status", 503}, {"body", "busy"}});
  int record = 1000;
  deliver({3, 4, 5, 6, 7}, &record);
  ASSERT_TRUE(events_.wait_for([&] { return events_.new_mail_ids().size() == 7; }));
  EXPECT_EQ(events_.new_mail_ids(), ids({2, 1, 3, 4, 5, 6, 7}));
  auto first = events_.named("mail:new")[2].second;
  EXPECT_EQ(first["subject"], "Offer 3");
  EXPECT_EQ(first["from"], "Shop 3 <news3@shop.example.com>");
  EXPECT_EQ(first["listId"], "deals.shop.example.com");
  EXPECT_EQ(first["seq"], 0);
  EXPECT_FALSE(first.contains("uid"));
  EXPECT_EQ(first["unsubscribeLinks"], json::array({"https://shop.example.com/u?n=3"}));
  // messageId is the API id; replies thread on the message's own header.
  EXPECT_EQ(first["messageId"], gmail_id(3));
  EXPECT_EQ(first["internetMessageId"], "<offer.3@shop.example.com>");
  EXPECT_EQ(events_.named("mail:new")[0].second["internetMessageId"], "<offer.2@shop.example.com>");

  // A 401 renews the token and goes on, without a status event.
  google->fault({{"path", kApi + "/history"}, {"status", 401}, {"body", "{}"}});
  deliver({8}, &record);
  ASSERT_TRUE(events_.wait_for([&] { return events_.new_mail_ids().size() == 8; }));
  EXPECT_EQ(count("POST", "/token"), 1u);
  EXPECT_EQ(events_.statuses(), std::vector<std::string>{"connected"});

  // The start history id moved past everything: nothing more comes.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(events_.new_mail_ids().size(), 8u);
  EXPECT_FALSE(events_.named("mail:poll").empty());
}

TEST_F(GmailWatcher, EveryPollOfTheTaskGoesOverOneKeptConnection) {
  deliver({30}, nullptr);
  start();
  ASSERT_TRUE(events_.wait_for([&] { return events_.named("mail:poll").size() >= 2; }));
  int record = 1000;
  deliver({31}, &record);
  ASSERT_TRUE(events_.wait_for([&] { return events_.new_mail_ids().size() == 2; }));
  ASSERT_TRUE(events_.wait_for([&] { return events_.named("mail:poll").size() >= 4; }));
  std::set<int> ports;
  for (auto& r : google->requests()) ports.insert(r["remotePort"].get<int>());
  EXPECT_GE(count("GET", kApi + "/history"), 3u);
  EXPECT_EQ(count("GET", kApi + "/messages/" + gmail_id(31)), 1u);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(GmailWatcher, AnExpiredHistoryIdResynchronisesFromTheMark) {
  start();
  ASSERT_TRUE(events_.wait_for([&] { return !events_.named("mail:catchup").empty(); }));
  // Gmail forgot the history the watcher started from; the mail is in the
  // inbox only. One patch: a poll between two would resynchronise early.
  json patch = delivered({10, 11}, nullptr);
  patch["historyFloor"] = 5000;
  patch["historyId"] = "5001";
  google->set_state(patch);
  ASSERT_TRUE(events_.wait_for([&] { return events_.new_mail_ids().size() == 2; }));
  EXPECT_EQ(events_.new_mail_ids(), ids({11, 10}));
  // Polling goes on from the new history id.
  int record = 5001;
  deliver({12}, &record);
  ASSERT_TRUE(events_.wait_for([&] { return events_.new_mail_ids().size() == 3; }));
  EXPECT_EQ(events_.new_mail_ids().back(), gmail_id(12));
  EXPECT_EQ(events_.statuses(), std::vector<std::string>{"connected"});
}

TEST_F(GmailWatcher, MailOfAnOutageArrivesExactlyOnce) {
  deliver({20}, nullptr);
  start();
  ASSERT_TRUE(events_.wait_for([&] { return !events_.named("mail:catchup").empty(); }));
  // Gmail stops answering; mail keeps arriving meanwhile.
  google->fault({{"path", kApi + "/history"}, {"times", 4}, {"stall", "before-headers"}});
  int record = 1000;
  deliver({21, 22}, &record);
  ASSERT_TRUE(events_.wait_for([&] {
    auto s = events_.statuses();
    return std::ranges::count(s, std::string("connected")) == 2;
  }, 20s));
  ASSERT_TRUE(events_.wait_for([&] { return events_.new_mail_ids().size() == 3; }));
  EXPECT_EQ(events_.statuses(),
            (std::vector<std::string>{"connected", "error:Having trouble reaching Gmail", "connected"}));
  EXPECT_EQ(events_.new_mail_ids(), ids({20, 21, 22}));

  // A refused history ends the run; the new run's catch-up repeats nothing.
  google->fault({{"path", kApi + "/history"}, {"status", 500}, {"body", "backend"}});
  ASSERT_TRUE(events_.wait_for([&] { return events_.named("mail:catchup").size() == 2; }));
  EXPECT_EQ(events_.statuses()[3], "error:History 500 Internal Server Error: backend");
  deliver({23}, &record);
  ASSERT_TRUE(events_.wait_for([&] { return events_.new_mail_ids().size() == 4; }));
  EXPECT_EQ(events_.new_mail_ids(), ids({20, 21, 22, 23}));
}

// Mail that arrives during each scripted fault: every message announced
// exactly once, in the order of the path that finds it (the feed's order,
// or the catch-up listing's, newest first, after a fault that ends the
// run), and a streak of failures forgotten once the feed answers again. A
// 429 ends no run: the feed is read again after the wait.
TEST_F(GmailWatcher, MailDuringEachFaultIsAnnouncedOnceAndInOrder) {
  auto t = gmail::gmail_watch_timings();
  t.first_backoff = 150ms;
  gmail::set_gmail_watch_timings(t);
  const std::string history = kApi + "/history";
  struct Case {
    const char* name;
    json fault;  // null: none
    json state;  // null: no change
    bool through_catchup;
  };
  const Case cases[] = {
      {"500 four times", {{"path", history}, {"times", 4}, {"status", 500}, {"body", "backend"}}, nullptr, true},
      {"one 500 after the streak", {{"path", history}, {"status", 500}, {"body", "backend"}}, nullptr, true},
      {"429 with Retry-After", {{"path", history}, {"times", 2}, {"status", 429}, {"retryAfter", 1}, {"body", "{}"}},
       nullptr, false},
      {"429 without Retry-After", {{"path", history}, {"times", 2}, {"status", 429}, {"body", "{}"}}, nullptr, false},
      {"garbage JSON", {{"path", history}, {"times", 2}, {"malformed", true}}, nullptr, true},
      {"stalled replies", {{"path", history}, {"times", 2}, {"stall", "before-headers"}}, nullptr, false},
      {"token expired mid-run", nullptr, {{"accessTokens", json::array()}}, false},
  };
  start();
  ASSERT_TRUE(events_.wait_for([&] { return !events_.named("mail:catchup").empty(); }));
  int record = 1000;
  int n = 100;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) google->fault(c.fault);
    if (!c.state.is_null()) google->set_state(c.state);
    std::vector<int> numbers = {n, n + 1, n + 2};
    n += 3;
    deliver(numbers, &record);
    if (c.through_catchup) std::ranges::reverse(numbers);
    for (int k : numbers) expected.push_back(gmail_id(k));
    ASSERT_TRUE(events_.wait_for([&] { return events_.new_mail_ids().size() >= expected.size(); }, 20s));
    // Polling goes on: the next cycle finds nothing more.
    const auto polls = events_.named("mail:poll").size();
    ASSERT_TRUE(events_.wait_for([&] { return events_.named("mail:poll").size() >= polls + 2; }));
    EXPECT_EQ(events_.new_mail_ids(), expected);
  }
  // The single 500 after the streak waited the first back-off, not the
  // streak's doubled one (2.4 s): the gap from the refused history request
  // to the next run's first request.
  auto reqs = google->requests();
  std::vector<std::uint64_t> refused;
  for (std::size_t i = 0; i + 1 < reqs.size(); ++i)
    if (reqs[i]["path"] == history && reqs[i + 1]["path"] == kApi + "/profile")
      refused.push_back(reqs[i + 1]["at"].get<std::uint64_t>() - reqs[i]["at"].get<std::uint64_t>());
  ASSERT_GE(refused.size(), 5u);
  EXPECT_LT(refused[4], 1200u);
}

// A 429 on the feed is waited out for as long as its Retry-After asks,
// within the run: no new catch-up lists the inbox again.
TEST_F(GmailWatcher, AThrottledFeedIsReadAgainAfterItsRetryAfter) {
  const std::string history = kApi + "/history";
  start();
  ASSERT_TRUE(events_.wait_for([&] { return !events_.named("mail:catchup").empty(); }));
  google->fault({{"path", history}, {"status", 429}, {"retryAfter", 2}, {"body", "{}"}});
  int record = 1000;
  deliver({60}, &record);
  ASSERT_TRUE(events_.wait_for([&] { return events_.new_mail_ids().size() == 1; }));
  std::vector<std::uint64_t> at;
  for (auto& r : google->requests())
    if (r["path"] == history) at.push_back(r["at"].get<std::uint64_t>());
  std::uint64_t longest = 0;
  for (std::size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
  EXPECT_GE(longest, 2000u);
  EXPECT_EQ(count("GET", kApi + "/profile"), 1u);
  EXPECT_EQ(events_.named("mail:catchup").size(), 1u);
  EXPECT_EQ(events_.statuses(), std::vector<std::string>{"connected"});
}

// A message Gmail keeps refusing is given up after a few cycles and
// reported once with its id; the mail after it is announced, in order.
TEST_F(GmailWatcher, AMessageThatKeepsFailingIsGivenUpAndReportedOnce) {
  start();
  ASSERT_TRUE(events_.wait_for([&] { return !events_.named("mail:catchup").empty(); }));
  google->fault({{"path", kApi + "/messages/" + gmail_id(41)}, {"times", 1000}, {"status", 500}, {"body", "backend"}});
  int record = 1000;
  deliver({40, 41, 42}, &record);
  ASSERT_TRUE(events_.wait_for([&] { return events_.new_mail_ids().size() == 2; }));
  deliver({43}, &record);
  ASSERT_TRUE(events_.wait_for([&] { return events_.new_mail_ids().size() == 3; }));
  EXPECT_EQ(events_.new_mail_ids(), ids({40, 42, 43}));
  std::vector<std::string> reports;
  for (auto& [name, p] : events_.named("mail:poll"))
    if (p["error"].is_string()) reports.push_back(p["error"]);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(gmail_id(41)), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("500"), std::string::npos) << reports[0];
  // Three cycles of three attempts each, then never again.
  EXPECT_EQ(count("GET", kApi + "/messages/" + gmail_id(41)), 9u);
}

// One message that keeps failing while the rest is read leaves the account
// connected: that message is what is reported. Several failing in a row
// put the account in error, until they are given up and the rest is read.
TEST_F(GmailWatcher, OnlyFailuresOfSeveralMessagesPutTheAccountInError) {
  struct Case {
    const char* name;
    std::vector<int> failing;
    bool shown_in_error;
  };
  const Case cases[] = {
      {"one message failing", {41}, false},
      {"two messages failing", {41, 42}, true},
  };
  auto t = gmail::gmail_watch_timings();
  t.give_up_after = 1500ms;
  gmail::set_gmail_watch_timings(t);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    Events events;
    start();
    ASSERT_TRUE(events.wait_for([&] { return !events.named("mail:catchup").empty(); }));
    for (int n : c.failing)
      google->fault({{"path", kApi + "/messages/" + gmail_id(n)}, {"times", 1000}, {"status", 500}, {"body", "backend"}});
    int record = 1000;
    deliver({40, 41, 42}, &record);
    ASSERT_TRUE(events.wait_for([&] {
      for (int n : c.failing)
        if (reports_naming(events, gmail_id(n)) != 1) return false;
      return true;
    }));
    auto shown = events.statuses();
    EXPECT_EQ(std::ranges::any_of(shown, [](const std::string& x) { return x.starts_with("error:Failed to fetch"); }),
              c.shown_in_error);
    ASSERT_TRUE(events.wait_for([&] { return events.statuses().back() == "connected"; }, 3s));
    std::vector<std::string> read;
    for (int n : {40, 41, 42})
      if (std::ranges::find(c.failing, n) == c.failing.end()) read.push_back(gmail_id(n));
    EXPECT_EQ(events.new_mail_ids(), read);
  }
}

// Messages given up before, still failing, say nothing of the account: a
// run that starts with five of them and reads the rest is connected, with
// no error on the way, whether they are listed or asked for by their ids.
TEST_F(GmailWatcher, GivenUpMessagesAtTheStartLeaveTheAccountConnected) {
  for (const std::uint64_t age : {std::uint64_t{3'600'000}, std::uint64_t{3 * 86'400'000}}) {
    SCOPED_TRACE(fmt::format("given up {} ms ago", age));
    start_over();
    Events events;
    const std::uint64_t now = now_ms();
    json patch = delivered({1, 2, 3, 4, 5, 6, 7}, nullptr);
    auto record = failing_mail::store_of(h_);
    for (int n = 1; n <= 5; ++n) {
      patch["messages"][gmail_id(n)]["internalDate"] = std::to_string(now - age);
      google->fault({{"path", kApi + "/messages/" + gmail_id(n)}, {"times", 1000}, {"status", 500}, {"body", "backend"}});
      (void)record->note_failure("gw", gmail_id(n), now - age, now - age);
      record->set_reported("gw", gmail_id(n));
    }
    google->set_state(patch);
    start();
    ASSERT_TRUE(events.wait_for([&] { return !events.named("mail:catchup").empty(); }));
    int feed = 1000;
    deliver({8}, &feed);
    ASSERT_TRUE(events.wait_for([&] { return events.new_mail_ids().size() == 3; }));
    ASSERT_TRUE(events.wait_for([&] { return events.named("mail:poll").size() >= 3; }));
    EXPECT_EQ(events.statuses(), std::vector<std::string>{"connected"});
    EXPECT_EQ(events.new_mail_ids(), ids({7, 6, 8}));
    for (int n = 1; n <= 5; ++n) EXPECT_GE(count("GET", kApi + "/messages/" + gmail_id(n)), 1u) << n;
  }
}

// A catch-up message that cannot be announced holds back neither the rest
// of the listing nor the history feed: it is tried again in the next cycles
// and given up with one report, or, without a From, reported once as left
// out (on either path). A new run after a refused history announces and
// reports nothing again; it tries the given-up message once more, quietly.
TEST_F(GmailWatcher, ACatchUpMessageThatCannotBeAnnouncedHoldsBackNothing) {
  const std::string history = kApi + "/history";
  const std::string no_from = "To: someone@gmail.test\r\nSubject: anonymous\r\n\r\nWho?\r\n";
  struct Case {
    const char* name;
    json fault;                      // on message 2; null: none
    std::set<int> without_from;      // of 2 (listed) and 4 (in the feed)
    std::vector<int> announced;
    std::size_t gave_up;             // reports naming message 2
    std::vector<int> skipped;        // "mail:skipped" events, one id each
    std::size_t fetches_of_2;
  };
  const Case cases[] = {
      // Three cycles of three attempts, and one more by the next run.
      {"message 2 always refused", {{"times", 1000}, {"status", 500}, {"body", "backend"}}, {}, {3, 1, 4, 5}, 1, {}, 10},
      {"message 2 busy in the first cycle only", {{"times", 3}, {"status", 503}, {"body", "busy"}}, {}, {3, 1, 2, 4, 5}, 0, {}, 4},
      {"messages 2 and 4 without From", nullptr, {2, 4}, {3, 1, 5}, 0, {2, 4}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    Events events;
    auto without_from = [&](json patch) {
      for (int n : c.without_from)
        if (patch["messages"].contains(gmail_id(n))) patch["messages"][gmail_id(n)]["raw"] = no_from;
      return patch;
    };
    google->set_state(without_from(delivered({1, 2, 3}, nullptr)));
    if (!c.fault.is_null()) {
      json fault = c.fault;
      fault["path"] = kApi + "/messages/" + gmail_id(2);
      google->fault(fault);
    }
    start();
    ASSERT_TRUE(events.wait_for([&] { return !events.named("mail:catchup").empty(); }));
    int record = 1000;
    google->set_state(without_from(delivered({4, 5}, &record)));
    auto reports = [&] { return reports_naming(events, gmail_id(2)); };
    std::vector<std::string> expected;
    for (int n : c.announced) expected.push_back(gmail_id(n));
    ASSERT_TRUE(events.wait_for([&] { return events.new_mail_ids().size() >= expected.size() && reports() >= c.gave_up; }));

    // A refused history ends the run; the next run's catch-up lists all of it again.
    google->fault({{"path", history}, {"status", 500}, {"body", "backend"}});
    ASSERT_TRUE(events.wait_for([&] { return events.named("mail:catchup").size() == 2; }));
    const auto polls = events.named("mail:poll").size();
    ASSERT_TRUE(events.wait_for([&] { return events.named("mail:poll").size() >= polls + 2; }));
    EXPECT_EQ(events.new_mail_ids(), expected);
    EXPECT_EQ(reports(), c.gave_up);
    EXPECT_EQ(events.named("mail:catchup")[1].second["newCount"], 0);
    std::vector<json> skipped;
    for (auto& [name, p] : events.named("mail:skipped")) skipped.push_back(p);
    ASSERT_EQ(skipped.size(), c.skipped.size());
    for (std::size_t i = 0; i < skipped.size(); ++i)
      EXPECT_EQ(skipped[i], (json{{"accountId", "gw"}, {"count", 1}, {"messageIds", {gmail_id(c.skipped[i])}},
                                  {"reason", "no_from"}}));
    EXPECT_EQ(count("GET", kApi + "/messages/" + gmail_id(2)), c.fetches_of_2);
  }
}

// A message given up on the history path is reported once in the task's
// life: each later run's catch-up tries it again, quietly, and announces it
// once it can be read.
TEST_F(GmailWatcher, AGivenUpMessageIsReportedOnceAndTriedAgainByEachLaterRun) {
  const std::string history = kApi + "/history";
  start();
  ASSERT_TRUE(events_.wait_for([&] { return !events_.named("mail:catchup").empty(); }));
  // Three cycles of three attempts in the first run, one attempt in each of
  // the next three.
  google->fault({{"path", kApi + "/messages/" + gmail_id(51)}, {"times", 12}, {"status", 500}, {"body", "backend"}});
  int record = 1000;
  deliver({50, 51, 52}, &record);
  auto reports = [&] { return reports_naming(events_, gmail_id(51)); };
  ASSERT_TRUE(events_.wait_for([&] { return events_.new_mail_ids().size() == 2 && reports() == 1; }));
  EXPECT_EQ(count("GET", kApi + "/messages/" + gmail_id(51)), 9u);
  for (std::size_t run = 2; run <= 5; ++run) {
    google->fault({{"path", history}, {"status", 500}, {"body", "backend"}});
    ASSERT_TRUE(events_.wait_for([&] { return events_.named("mail:catchup").size() == run; }));
    const auto polls = events_.named("mail:poll").size();
    ASSERT_TRUE(events_.wait_for([&] { return events_.named("mail:poll").size() >= polls + 3; }));
  }
  EXPECT_EQ(events_.new_mail_ids(), ids({50, 52, 51}));
  EXPECT_EQ(reports(), 1u);
  EXPECT_EQ(count("GET", kApi + "/messages/" + gmail_id(51)), 13u);
}

// A short fault gives nothing up, on either path: the message is tried once
// a cycle, also when the catch-up listed it and the feed names it too, and
// announced once it can be read; a long one is reported once.
TEST_F(GmailWatcher, AMessageIsTriedOnceACycleAndGivenUpOnlyAfterALongFault) {
  struct Case {
    const char* name;
    bool listed;  // by the catch-up, and named by the feed too; else by the feed only
    int failures;
    std::chrono::milliseconds give_up_after;
    bool announced;
    std::size_t fetches;
  };
  const Case cases[] = {
      {"a short fault on the feed's message", false, 12, 3s, true, 13},
      {"a short fault on a listed message the feed names", true, 12, 3s, true, 13},
      {"a long fault on a listed message the feed names", true, 1000, 0ms, false, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    Events events;
    auto t = gmail::gmail_watch_timings();
    t.give_up_after = c.give_up_after;
    gmail::set_gmail_watch_timings(t);
    google->fault({{"path", kApi + "/messages/" + gmail_id(2)}, {"times", c.failures}, {"status", 500}, {"body", "backend"}});
    int record = 1000;
    if (c.listed) {
      // In the inbox before the start, and in the feed after the profile's history id.
      json patch = delivered({1, 2, 3}, &record);
      patch["historyId"] = "1000";
      google->set_state(patch);
      start();
    } else {
      start();
      ASSERT_TRUE(events.wait_for([&] { return !events.named("mail:catchup").empty(); }));
      deliver({1, 2, 3}, &record);
    }
    auto reports = [&] { return reports_naming(events, gmail_id(2)); };
    const std::size_t expected = c.announced ? 3 : 2;
    ASSERT_TRUE(events.wait_for([&] { return events.new_mail_ids().size() >= expected && reports() == (c.announced ? 0 : 1); }));
    const auto polls = events.named("mail:poll").size();
    ASSERT_TRUE(events.wait_for([&] { return events.named("mail:poll").size() >= polls + 3; }));
    auto got = events.new_mail_ids();
    EXPECT_EQ(got.size(), expected);
    EXPECT_EQ(std::ranges::count(got, gmail_id(2)), c.announced ? 1 : 0);
    EXPECT_EQ(reports(), c.announced ? 0u : 1u);
    EXPECT_EQ(count("GET", kApi + "/messages/" + gmail_id(2)), c.fetches);
  }
}

// A failing message is counted across watcher restarts that come sooner
// than the give-up span: given up once the span is over, reported once, not
// again by later restarts nor by a program restart over the same data
// folder, and announced once it can be read, within the run.
TEST_F(GmailWatcher, GiveUpBookkeepingOutlivesWatcherAndProgramRestarts) {
  auto t = gmail::gmail_watch_timings();
  t.give_up_after = 1s;
  t.given_up_retry = 300ms;
  gmail::set_gmail_watch_timings(t);
  const std::string path = kApi + "/messages/" + gmail_id(61);
  start();
  ASSERT_TRUE(events_.wait_for([&] { return !events_.named("mail:catchup").empty(); }));
  google->fault({{"path", path}, {"times", 100000}, {"status", 500}, {"body", "backend"}});
  int record = 1000;
  deliver({60, 61, 62}, &record);
  auto reports = [&] { return reports_naming(events_, gmail_id(61)); };
  auto failures = [&] {
    auto f = failing_mail::store_of(h_)->find("gw", gmail_id(61));
    return f ? f->count : 0u;
  };
  // Each watcher counts one failed cycle of the message, then the watcher
  // is started again.
  int restarts = 0;
  for (; restarts < 20 && reports() == 0; ++restarts) {
    const auto counted = failures();
    ASSERT_TRUE(events_.wait_for([&] { return failures() > counted || reports() > 0; }));
    if (reports() > 0) break;
    if (stop_) stop_();
    std::this_thread::sleep_for(150ms);
    start();
  }
  ASSERT_EQ(reports(), 1u) << "after " << restarts << " restarts";
  EXPECT_GE(restarts, 2);
  for (int i = 0; i < 2; ++i) {
    const auto catchups = events_.named("mail:catchup").size();
    if (stop_) stop_();
    std::this_thread::sleep_for(150ms);
    start();
    ASSERT_TRUE(events_.wait_for([&] { return events_.named("mail:catchup").size() > catchups; }));
  }
  // Longer than the span and three cycles: a program that forgot would
  // report it again.
#ifdef TANDREL_TEST_BUILD
  const auto read_elsewhere = failing_mail::reads_off_the_local_pool();
#endif
  restart_program();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(reports(), 1u);
#ifdef TANDREL_TEST_BUILD
  EXPECT_EQ(failing_mail::reads_off_the_local_pool(), read_elsewhere) << "the record was read on a task thread";
#endif
  auto ids_now = events_.new_mail_ids();
  EXPECT_EQ(std::ranges::count(ids_now, gmail_id(61)), 0);

  // Readable again, with no new run: the slow retry announces it once.
  auto st = google->state();
  const auto catchups = events_.named("mail:catchup").size();
  google->reset();
  google->set_state(st);
  ASSERT_TRUE(events_.wait_for([&] { return std::ranges::count(events_.new_mail_ids(), gmail_id(61)) == 1; }, 5s));
  std::this_thread::sleep_for(500ms);
  ids_now = events_.new_mail_ids();
  EXPECT_EQ(std::ranges::count(ids_now, gmail_id(61)), 1);
  EXPECT_EQ(events_.named("mail:catchup").size(), catchups);
  EXPECT_EQ(reports(), 1u);
  EXPECT_EQ(std::set<std::string>(ids_now.begin(), ids_now.end()), (std::set<std::string>{gmail_id(60), gmail_id(61), gmail_id(62)}));
}

// A message given up days ago and still in the inbox is asked for by its own
// id at each watcher start; the window stays the last 12 hours (the mark is
// recent), so the days-old mail around it is never announced again. Once it
// can be read it is announced; once it has left the inbox or is gone it is
// forgotten.
TEST_F(GmailWatcher, AGivenUpMessageDaysOldNeverWidensTheCatchUpWindow) {
  constexpr std::uint64_t kDay = 86'400'000;
  struct Case {
    const char* name;
    const char* at_last_start;  // "failing", "readable", "archived", "deleted"
    bool announced;
    bool still_recorded;
  };
  const Case cases[] = {
      {"it keeps failing", "failing", false, true},
      {"it can be read again", "readable", true, false},
      {"it was archived", "archived", false, false},
      {"it was deleted", "deleted", false, false},
  };
  const std::string path = kApi + "/messages/" + gmail_id(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    Events events;
    const std::uint64_t now = now_ms();
    json patch = delivered({1, 2, 3, 4}, nullptr);
    const std::uint64_t ages[] = {5 * kDay, 3 * kDay, 4 * kDay, 3'600'000};
    for (int n = 1; n <= 4; ++n) patch["messages"][gmail_id(n)]["internalDate"] = std::to_string(now - ages[n - 1]);
    google->set_state(patch);
    google->fault({{"path", path}, {"times", 100000}, {"status", 500}, {"body", "backend"}});
    auto record = failing_mail::store_of(h_);
    (void)record->note_failure("gw", gmail_id(1), now - ages[0], now - ages[0] - 3'600'000);
    record->set_reported("gw", gmail_id(1));
    account_.catchup_since_ms = now - 2 * 3'600'000;
    for (std::size_t start_no = 1; start_no <= 3; ++start_no) {
      if (start_no == 3 && std::string(c.at_last_start) != "failing") {
        json st = google->state();
        if (std::string(c.at_last_start) == "archived") st["messages"][gmail_id(1)]["labelIds"] = json::array({"UNREAD"});
        if (std::string(c.at_last_start) == "deleted") st["messages"].erase(gmail_id(1));
        google->reset();  // and its fault with it
        google->set_state(st);
      }
      const auto asked = count("GET", path);
      if (stop_) stop_();
      std::this_thread::sleep_for(150ms);
      start();
      ASSERT_TRUE(events.wait_for([&] { return events.named("mail:catchup").size() == start_no; }));
      const auto catchup = events.named("mail:catchup").back().second;
      EXPECT_LE(catchup["lookbackMs"].get<std::uint64_t>(), 43'200'000u + 60'000u) << "start " << start_no;
      if (std::string(c.at_last_start) != "deleted" || start_no < 3)
        EXPECT_TRUE(events.wait_for([&] { return count("GET", path) > asked; })) << "start " << start_no;
    }
    ASSERT_TRUE(events.wait_for([&] { return events.named("mail:poll").size() >= 2; }));
    auto got = events.new_mail_ids();
    EXPECT_EQ(std::ranges::count(got, gmail_id(2)) + std::ranges::count(got, gmail_id(3)), 0);
    EXPECT_EQ(std::ranges::count(got, gmail_id(4)), 3);
    EXPECT_EQ(std::ranges::count(got, gmail_id(1)), c.announced ? 1 : 0);
    EXPECT_EQ(reports_naming(events, gmail_id(1)), 0u);
    EXPECT_EQ(record->find("gw", gmail_id(1)).has_value(), c.still_recorded);
    if (c.still_recorded) EXPECT_TRUE(record->find("gw", gmail_id(1))->reported);
  }
}

// Seeded schedules of given-up messages days old over watcher starts, each
// start after a random turn of each (it keeps failing, can be read, was
// archived, was deleted): no start's window reaches past the last 12 hours
// (the mark is recent), the days-old mail beside them is never announced,
// each given-up message is announced once if it could be read and never
// reported again, and the record keeps exactly those still failing. A
// failing schedule names its seed; TANDREL_FAULT_SEED runs one seed alone.
TEST_F(GmailWatcher, SeededGivenUpSchedulesNeverWidenTheWindow) {
  constexpr std::uint64_t kHour = 3'600'000, kDay = 24 * kHour;
  const char* only = std::getenv("TANDREL_FAULT_SEED");
  const std::uint32_t first = only && *only ? static_cast<std::uint32_t>(std::strtoul(only, nullptr, 10)) : 2000;
  const std::uint32_t count = only && *only ? 1 : 6;
  enum class Turn { failing, readable, archived, deleted };
  for (std::uint32_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(fmt::format("seed {} (TANDREL_FAULT_SEED={} runs it alone)", seed, seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    start_over();
    Events events;
    const std::uint64_t now = now_ms();
    // 1-2 this hour's mail, 10-11 days-old mail beside them, 20 on given up.
    const std::vector<int> fresh{1, 2}, old{10, 11};
    std::vector<int> given_up;
    for (int i = pick(1, 4); i > 0; --i) given_up.push_back(20 + static_cast<int>(given_up.size()));
    std::vector<int> all = fresh;
    all.insert(all.end(), old.begin(), old.end());
    all.insert(all.end(), given_up.begin(), given_up.end());
    json patch = delivered(all, nullptr);
    auto age_of = [&](int n) -> std::uint64_t {
      if (n < 10) return kHour / 2;
      return static_cast<std::uint64_t>(pick(2, 9)) * kDay + static_cast<std::uint64_t>(pick(0, 23)) * kHour;
    };
    for (int n : all) patch["messages"][gmail_id(n)]["internalDate"] = std::to_string(now - age_of(n));
    google->set_state(patch);
    auto record = failing_mail::store_of(h_);
    std::map<int, Turn> turn;
    for (int n : given_up) {
      const std::uint64_t at = now - static_cast<std::uint64_t>(pick(2, 10)) * kDay;
      (void)record->note_failure("gw", gmail_id(n), at, at - kHour);
      record->set_reported("gw", gmail_id(n));
      turn[n] = Turn::failing;
    }
    account_.catchup_since_ms = now - static_cast<std::uint64_t>(pick(1, 11)) * kHour;
    auto fault_the_failing = [&] {
      for (auto& [n, t] : turn)
        if (t == Turn::failing)
          google->fault({{"path", kApi + "/messages/" + gmail_id(n)}, {"times", 100000}, {"status", 500}, {"body", "backend"}});
    };
    fault_the_failing();
    const std::size_t starts = static_cast<std::size_t>(pick(2, 4));
    for (std::size_t start_no = 1; start_no <= starts; ++start_no) {
      if (start_no > 1) {
        json st = google->state();
        for (auto& [n, t] : turn) {
          if (t != Turn::failing || pick(0, 4) < 2) continue;
          t = static_cast<Turn>(pick(1, 3));
          if (t == Turn::archived) st["messages"][gmail_id(n)]["labelIds"] = json::array({"UNREAD"});
          if (t == Turn::deleted) st["messages"].erase(gmail_id(n));
        }
        google->reset();  // and the faults with it
        google->set_state(st);
        fault_the_failing();
      }
      if (stop_) stop_();
      std::this_thread::sleep_for(150ms);
      start();
      ASSERT_TRUE(events.wait_for([&] { return events.named("mail:catchup").size() == start_no; }));
      EXPECT_LE(events.named("mail:catchup").back().second["lookbackMs"].get<std::uint64_t>(), 12 * kHour + 60'000)
          << "start " << start_no;
    }
    ASSERT_TRUE(events.wait_for([&] { return events.named("mail:poll").size() >= 2; }));
    const auto got = events.new_mail_ids();
    for (int n : fresh) EXPECT_EQ(std::ranges::count(got, gmail_id(n)), static_cast<long>(starts)) << n;
    for (int n : old) EXPECT_EQ(std::ranges::count(got, gmail_id(n)), 0) << n;
    for (auto& [n, t] : turn) {
      SCOPED_TRACE(fmt::format("given-up message {}, turn {}", n, static_cast<int>(t)));
      EXPECT_EQ(std::ranges::count(got, gmail_id(n)), t == Turn::readable ? 1 : 0);
      EXPECT_EQ(reports_naming(events, gmail_id(n)), 0u);
      EXPECT_EQ(record->find("gw", gmail_id(n)).has_value(), t == Turn::failing);
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// Given-up mail never comes before new mail: at a run's start and in the
// slow retry within a run, it is asked for off the poll loop, a few messages
// at a time, while the catch-up and the feed go on; each pass asks for each
// message once, and one that can be read again is announced once.
TEST_F(GmailWatcher, GivenUpMailIsAskedForBesideNewMailNeverBeforeIt) {
  constexpr std::uint64_t kDay = 86'400'000;
  struct Case {
    const char* name;
    int given_up;
    bool during_run;  // the held pass is the run's second, not its first
    bool listed;      // inside the catch-up's window, not only in the record
  };
  const Case cases[] = {{"20 at the start", 20, false, false},
                        {"100 at the start", 100, false, false},
                        {"20 listed by the catch-up", 20, false, true},
                        {"20 within a run", 20, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    Events events;
    // A held request stays held until it is released.
    auto s = gmail::gmail_settings();
    s.timeout = 30s;
    gmail::set_gmail_settings(s);
    auto t = gmail::gmail_watch_timings();
    t.given_up_retry = 1s;
    gmail::set_gmail_watch_timings(t);
    const std::uint64_t now = now_ms();
    std::vector<int> old;
    for (int i = 0; i < c.given_up; ++i) old.push_back(100 + i);
    std::vector<int> all = old;
    all.push_back(1);
    json patch = delivered(all, nullptr);
    auto record = failing_mail::store_of(h_);
    json faults = json::array();
    for (int n : old) {
      patch["messages"][gmail_id(n)]["internalDate"] = std::to_string(now - 3 * kDay);
      (void)record->note_failure("gw", gmail_id(n), now - 3 * kDay, now - 3 * kDay - 3'600'000);
      record->set_reported("gw", gmail_id(n));
      const json refused{{"path", kApi + "/messages/" + gmail_id(n)}, {"status", 500}, {"body", "backend"}};
      if (c.during_run) faults.push_back(refused);
      json held = refused;
      held["hold"] = "given-up";
      faults.push_back(held);
    }
    google->set_state(patch);
    google->fault(faults);
    account_.catchup_since_ms = c.listed ? now - 4 * kDay : now - 3'600'000;
    std::set<std::string> paths;
    for (int n : old) paths.insert(kApi + "/messages/" + gmail_id(n));
    auto asked = [&] {
      std::size_t n = 0;
      for (auto& r : google->requests()) n += r["method"] == "GET" && paths.contains(r["path"].get<std::string>());
      return n;
    };
    const std::size_t before = c.during_run ? static_cast<std::size_t>(c.given_up) : 0;
    start();
    ASSERT_TRUE(events.wait_for([&] { return !events.named("mail:catchup").empty(); }));
    EXPECT_EQ(events.new_mail_ids(), ids({1}));
    // The held pass has begun: the first within a run answered at once.
    ASSERT_TRUE(events.wait_for([&] { return asked() > before; }));
    int feed = 1000;
    deliver({2}, &feed);
    ASSERT_TRUE(events.wait_for([&] { return events.new_mail_ids().size() == 2; }));
    const std::size_t at_once = asked() - before;
    EXPECT_GE(at_once, 1u);
    EXPECT_LE(at_once, 4u) << "given-up messages asked for at once";
    while (asked() < before + c.given_up) {
      const auto so_far = asked();
      google->release("given-up");
      ASSERT_TRUE(events.wait_for([&] { return asked() > so_far; })) << so_far;
    }
    google->release("given-up");
    // The next pass reads them all.
    ASSERT_TRUE(events.wait_for([&] { return events.new_mail_ids().size() == 2u + c.given_up; }));
    const auto polls = events.named("mail:poll").size();
    ASSERT_TRUE(events.wait_for([&] { return events.named("mail:poll").size() >= polls + 3; }));
    const auto got = events.new_mail_ids();
    const std::size_t passes = c.during_run ? 3 : 2;
    for (int n : old) {
      ASSERT_EQ(count("GET", kApi + "/messages/" + gmail_id(n)), passes) << n;
      ASSERT_EQ(std::ranges::count(got, gmail_id(n)), 1) << n;
      ASSERT_FALSE(record->find("gw", gmail_id(n))) << n;
    }
    EXPECT_EQ(events.statuses(), std::vector<std::string>{"connected"});
    for (auto& [name, p] : events.named("mail:poll")) EXPECT_TRUE(p["error"].is_null()) << p.dump();
  }
}

// Failing mail that no window reaches, asked for by its own id, holds back
// no mark: while it keeps failing (not given up yet) catchupSinceMs follows
// the polls. A failing message the catch-up listed holds it.
TEST_F(GmailWatcher, FailingMailAskedForByItsIdHoldsBackNoMark) {
  constexpr std::uint64_t kDay = 86'400'000;
  struct Case {
    const char* name;
    bool listed;
  };
  const Case cases[] = {{"failing for days, asked for by its id", false}, {"failing in the window, listed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    Events events;
    auto t = gmail::gmail_watch_timings();
    t.give_up_after = 3'600'000ms;  // never given up here
    t.catchup_mark_step_ms = 100;
    gmail::set_gmail_watch_timings(t);
    const std::uint64_t now = now_ms();
    const std::uint64_t failing_since = c.listed ? now - 1'800'000 : now - 3 * kDay;
    json patch = delivered({1, 2}, nullptr);
    patch["messages"][gmail_id(1)]["internalDate"] = std::to_string(failing_since);
    google->set_state(patch);
    google->fault({{"path", kApi + "/messages/" + gmail_id(1)}, {"times", 100000}, {"status", 500}, {"body", "backend"}});
    // First failed a moment ago: the hour before it is given up is not over.
    (void)failing_mail::store_of(h_)->note_failure("gw", gmail_id(1), now, failing_since - 3'600'000);
    const std::uint64_t mark = now - 2 * 3'600'000;
    account_.catchup_since_ms = mark;
    ASSERT_TRUE(accounts::save_accounts(h_, {account_}));
    start();
    ASSERT_TRUE(events.wait_for([&] { return !events.named("mail:catchup").empty(); }));
    const auto asked = count("GET", kApi + "/messages/" + gmail_id(1));
    const auto polls = events.named("mail:poll").size();
    ASSERT_TRUE(events.wait_for([&] { return events.named("mail:poll").size() >= polls + 4; }));
    EXPECT_GT(count("GET", kApi + "/messages/" + gmail_id(1)), asked) << "asked for again within the run";
    EXPECT_EQ(events.new_mail_ids(), ids({2}));
    const auto stored = accounts::load_accounts(h_);
    ASSERT_TRUE(stored && stored->size() == 1);
    ASSERT_TRUE(stored->front().catchup_since_ms);
    if (c.listed) EXPECT_EQ(*stored->front().catchup_since_ms, mark);
    else EXPECT_GE(*stored->front().catchup_since_ms, now) << "mark " << mark;
    const auto left = failing_mail::store_of(h_)->find("gw", gmail_id(1));
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->reported);
  }
}

TEST_F(GmailWatcher, ARefreshTokenRotatedSinceTheCopyIsReadAgain) {
  // The list holds the rotated token; the watcher's copy still the old one.
  account_.password = "1//rt-rotated";
  ASSERT_TRUE(accounts::save_accounts(h_, {account_}));
  account_.password = "1//rt-before-rotation";
  google->set_state({{"refreshTokens", json::array({"1//rt-rotated"})}});
  state_->gmail_tokens.with([](auto& m) { m.clear(); });
  start();
  ASSERT_TRUE(events_.wait_for([&] { return !events_.named("mail:catchup").empty(); }));
  EXPECT_EQ(events_.statuses(), std::vector<std::string>{"connected"});
}

template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}

TEST_F(GmailWatcher, TheInboxFetchListsPagesAndChecksEveryStatus) {
  deliver({30, 31, 32}, nullptr);
  auto p = gmail::make_gmail_provider();
  auto listed = run(p->list_inbox(kToken, 365, 500));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, gmail_id(32));
  EXPECT_EQ(google->requests().back()["query"], "?q=in%3Ainbox%20newer_than%3A90d&maxResults=500");

  auto fetched = run(p->fetch_listed(kToken, (*listed)[1], "gw"));
  ASSERT_TRUE(fetched && *fetched);
  const auto& m = **fetched;
  EXPECT_EQ(m.subject, "Offer 31");
  EXPECT_EQ(m.message_id, gmail_id(31));
  EXPECT_FALSE(m.is_read);
  EXPECT_FALSE(m.internal_date_ms);

  // A refused fetch is no message, and never an empty one.
  google->fault({{"path", kApi + "/messages/" + gmail_id(30)}, {"status", 500}, {"body", "{\"raw\": \"\"}"}});
  EXPECT_FALSE(run(p->fetch_listed(kToken, (*listed)[2], "gw")));
  google->fault({{"path", kApi + "/messages"}, {"status", 401}, {"body", "denied"}});
  auto refused = run(p->list_inbox(kToken, 3, 500));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Messages list 401 Unauthorized: denied");

  // The catch-up listing follows the pages up to its cap.
  auto st = google->state();
  for (int n = 100; n < 100 + 2100; ++n)
    st["messages"][gmail_id(n)] = {{"threadId", gmail_id(n)}, {"labelIds", json::array({"INBOX"})}, {"internalDate", "1"}};
  google->set_state({{"messages", st["messages"]}});
  auto capped = run(gmail::list_messages(gmail::ApiClient(kToken), "in:inbox", gmail::kMaxCatchupListed));
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(capped->ids.size(), gmail::kMaxCatchupListed);
  EXPECT_TRUE(capped->truncated);
  auto all = run(gmail::list_messages(gmail::ApiClient(kToken), "in:inbox", 5000));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->ids.size(), 2103u);
  EXPECT_FALSE(all->truncated);
}

// Gmail's "raw" form: URL-safe base64 without padding.
std::string url_safe_base64(const std::string& raw) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string encoded;
  std::size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8 | (unsigned char)raw[i + 2];
    encoded += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  unsigned v = 0;
  for (std::size_t k = i; k < raw.size(); ++k) v |= (unsigned char)raw[k] << (16 - 8 * (k - i));
  if (raw.size() - i == 1) encoded += {a[v >> 18], a[(v >> 12) & 63]};
  if (raw.size() - i == 2) encoded += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]};
  return encoded;
}

TEST(GmailNewMail, HistoryAndListingGiveTheSameEvent) {
  const std::string raw =
      "From: =?UTF-8?Q?Caf=C3=A9?= <news@cafe.example.com>\r\nSender: bulk@mailer.example.com\r\n"
      "To: someone@gmail.test\r\nCc: other@example.com\r\nSubject: Menu\r\nIn-Reply-To: <a@b.c>\r\n"
      "References: <a@b.c>\r\nPrecedence: bulk\r\nList-Id: Cafe <menu.cafe.example.com>\r\n"
      "List-Unsubscribe: <https://cafe.example.com/u>\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
      "\r\nToday: soup \xff\r\n";
  const std::string encoded = url_safe_base64(raw);
  const std::string reply =
      json{{"raw", encoded}, {"threadId", "18cc00000000000a"}, {"internalDate", " +1765789200000 "}}.dump();
  auto listed = gmail::record_from_raw_reply("acc", "18cc00000000000b", reply, true);
  ASSERT_TRUE(listed);
  auto details = gmail::parse_message_details(reply);
  ASSERT_TRUE(details) << details.error();
  auto from_history = gmail::history_message_event("acc", "18cc00000000000b", *details);
  EXPECT_EQ(from_history, gmail::listed_message_event(*listed));
  EXPECT_EQ(from_history.internal_date_ms, 1765789200000u);
  EXPECT_EQ(from_history.from, "Café <news@cafe.example.com>");
  EXPECT_TRUE(from_history.bulk);
  EXPECT_TRUE(from_history.one_click_unsubscribe_url);

  for (const std::string bad : {R"({"error": {"code": 404}})", R"({"raw": "a+b/"})"}) {
    auto r = gmail::parse_message_details(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Parse message: ") || r.error().starts_with("Decode raw message: ")) << r.error();
  }
  EXPECT_EQ(gmail::parse_internal_date("-5"), std::nullopt);
  EXPECT_EQ(gmail::parse_internal_date("18446744073709551616"), std::nullopt);
  EXPECT_EQ(gmail::parse_internal_date("+5"), 5u);
  EXPECT_EQ(gmail::parse_internal_date("12a"), std::nullopt);
}

// The same raw message analysed as Gmail fetched it and as the IMAP path
// reads it (header part, then the rest), under Gmail's trust of
// Authentication-Results.
TEST(GmailNewMail, AnalysedFieldsEqualTheImapPathsForTheSameMessage) {
  struct Case {
    std::string raw;
    std::optional<bool> authenticated;  // shows the row reaches the trust rules
  };
  const Case cases[] = {
      {// Encoded words, Sender, Cc, threading, a one-click list.
      "From: =?UTF-8?B?Sm9zw6k=?= <jose@news.example.com>\r\nSender: bulk@mailer.example.com\r\n"
      "To: a@gmail.test, b@example.org\r\nCc: c@example.org\r\nSubject: =?UTF-8?Q?R=C3=A9sum=C3=A9?= weekly\r\n"
      "In-Reply-To: <x@y.z>\r\nReferences: <w@y.z> <x@y.z>\r\nList-Id: News <news.example.com>\r\n"
      "List-Unsubscribe: <mailto:u@news.example.com>, <https://news.example.com/u?id=1>\r\n"
      "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\nPrecedence: bulk\r\n\r\nHello there.\r\n",
       std::nullopt},
      {// Authenticated by Gmail, auto-submitted, a multipart body, folded header.
      "Authentication-Results: mx.google.com;\r\n       dkim=pass header.i=@bank.example.com; spf=pass "
      "smtp.mailfrom=bank.example.com\r\nFrom: Bank <alerts@bank.example.com>\r\nTo: a@gmail.test\r\n"
      "Subject: Your\r\n statement\r\nAuto-Submitted: auto-generated\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nBalance =E2=82=AC5\r\n--b1\r\n"
      "Content-Type: text/html\r\n\r\n<p>Balance</p>\r\n--b1--\r\n",
       true},
      // Bare LF line ends, invalid UTF-8, no To.
      {"From: plain@example.net\nSubject: Caf\xe9\n\nbody \xff text\n", std::nullopt},
  };
  for (const auto& [raw, authenticated] : cases) {
    SCOPED_TRACE(raw.substr(0, 60));
    const std::string reply = json{{"raw", url_safe_base64(raw)}, {"threadId", "18cc00000000000a"}}.dump();
    auto g = gmail::record_from_raw_reply("acc", "18cc00000000000b", reply, false);
    ASSERT_TRUE(g);
    std::size_t split = raw.find("\r\n\r\n");
    split = split == std::string::npos ? raw.find("\n\n") + 2 : split + 4;
    auto a = imap::analyse_message(std::string_view(raw).substr(0, split), std::string_view(raw).substr(split),
                                   imap::gmail_auth_results_trust());
    ASSERT_FALSE(a.from.empty());
    EXPECT_EQ(g->from, a.from);
    EXPECT_EQ(g->sender, a.sender);
    EXPECT_EQ(g->subject, a.subject);
    EXPECT_EQ(g->to, a.to);
    EXPECT_EQ(g->cc, a.cc);
    EXPECT_EQ(g->list_id, a.list_id);
    EXPECT_EQ(g->unsubscribe_links, a.unsubscribe_links);
    EXPECT_EQ(g->one_click_unsubscribe_url, a.one_click_unsubscribe_url);
    EXPECT_EQ(g->in_reply_to, a.in_reply_to);
    EXPECT_EQ(g->references, a.references);
    EXPECT_EQ(g->body, a.body);
    EXPECT_EQ(g->subscription_score, a.subscription_score);
    EXPECT_EQ(g->auto_submitted, a.auto_flags.auto_submitted);
    EXPECT_EQ(g->bulk, a.auto_flags.bulk);
    EXPECT_EQ(g->inbound_authenticated, a.inbound_authenticated);
    EXPECT_EQ(g->inbound_authenticated, authenticated);
  }
}

}  // namespace
