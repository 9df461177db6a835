// The Gmail watcher against the Google stand-in's history feed, with the
// account list's secret in a private Secret Service: catch-up, new mail over
// several feed pages, a message that fails before it succeeds, a 401 that
// only renews the token, an expired history id, and an outage whose mail
// arrives exactly once when Gmail is back.
#include "accounts/account_store.h"
#include "gmail/provider.h"
#include "gmail/settings.h"
#include "gmail/watcher.h"
#include "peers/keyring_peer.h"
#include "peers/standin_peer.h"
#include "spine/app_state.h"
#include "spine/events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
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

  // Messages in the mailbox; with a history record each when `record` (the
  // last record id, moved on here) is given.
  void deliver(std::vector<int> numbers, int* record) {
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
    google->set_state({{"messages", st["messages"]}, {"history", st["history"]}, {"historyId", st["historyId"]}});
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

TEST_F(GmailWatcher, AnExpiredHistoryIdResynchronisesFromTheMark) {
  start();
  ASSERT_TRUE(events_.wait_for([&] { return !events_.named("mail:catchup").empty(); }));
  // Gmail forgot the history the watcher started from; the mail is in the inbox only.
  google->set_state({{"historyFloor", 5000}, {"historyId", "5001"}});
  deliver({10, 11}, nullptr);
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

}  // namespace
