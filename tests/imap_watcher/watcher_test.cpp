#include "imap/watcher.h"

#include "watch_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace std::chrono_literals;
using namespace watch_env;

namespace {

const std::vector<std::string> kUsers = {"idle@mail.test", "catchup@mail.test", "fault@mail.test",
                                         "stop@mail.test", "stale@mail.test"};

Env* const env = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env(kUsers)));

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { imap::set_watch_timings(quick_timings()); }
  void TearDown() override { imap::set_watch_timings({}); }
  DataDir data;
  EventCapture events;
};

std::string dovecot_log() { return peers::read_file(Env::peer->dir() + "/dovecot.log"); }

// New mail while idling: one "mail:new" with the analysed fields, a
// "mail:poll" for the pass, and the marks written to the account list.
TEST_F(WatcherTest, NewMailWhileIdlingIsEmittedOnceWithTheAnalysedFields) {
  auto account = icloud_account("idle1", "idle@mail.test");
  data.save({account});
  RunningWatcher watcher(data.handle, account);
  ASSERT_TRUE(events.wait_count(is_named("mail:catchup", "idle1"), 1));

  auto statuses = events.named("account:status", "id", "idle1");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].payload.dump(), R"({"id":"idle1","status":"connecting","message":null})");
  EXPECT_EQ(statuses[1].payload.dump(), R"({"id":"idle1","status":"connected","message":null})");
  auto catchup = events.named("mail:catchup", "accountId", "idle1").at(0).payload;
  EXPECT_EQ(catchup.at("newCount"), 0);
  EXPECT_EQ(catchup.at("lookbackMs"), 43200000);
  EXPECT_EQ(catchup.at("provider"), "icloud");
  EXPECT_TRUE(catchup.at("error").is_null());
  auto marks = data.load("idle1");
  ASSERT_TRUE(marks.last_polled_at.has_value());
  ASSERT_TRUE(marks.catchup_since_ms.has_value());  // no mail: the time of the catch-up

  Env::peer->deliver("idle@mail.test",
                     message("Weekly digest", "List-Id: Digest <digest.example.com>\r\n"
                                              "List-Unsubscribe: <https://example.com/unsub?u=1>, "
                                              "<mailto:leave@example.com>\r\n"
                                              "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
                                              "Precedence: bulk\r\nAuto-Submitted: auto-generated\r\n"
                                              "Cc: Other <other@example.com>\r\n"));
  ASSERT_TRUE(events.wait_count(is_mail("idle1", "Weekly digest"), 1));
  // A second delivery proves the first is not sent again on the next pass.
  Env::peer->deliver("idle@mail.test", message("Second"));
  ASSERT_TRUE(events.wait_count(is_mail("idle1", "Second"), 1));
  EXPECT_EQ(events.count_subject("idle1", "Weekly digest"), 1u);

  auto mail = events.named("mail:new", "accountId", "idle1").at(0).payload;
  std::vector<std::string> keys;
  for (auto& [k, v] : mail.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "seq", "uid", "uidValidity", "internalDateMs", "from",
                                            "subject", "to", "cc", "body", "messageId", "unsubscribeLinks",
                                            "oneClickUnsubscribeUrl", "listId", "autoSubmitted", "bulk"}));
  EXPECT_EQ(mail.at("uid"), 1);
  EXPECT_TRUE(mail.at("uidValidity").is_number());
  EXPECT_EQ(mail.at("from"), "Sender <sender@example.com>");
  EXPECT_EQ(mail.at("cc"), "Other <other@example.com>");
  EXPECT_EQ(mail.at("messageId"), "<Weekly digest@example.com>");
  EXPECT_EQ(mail.at("listId"), "digest.example.com");
  EXPECT_EQ(mail.at("unsubscribeLinks"), nlohmann::ordered_json::parse(R"(["https://example.com/unsub?u=1"])"));
  EXPECT_EQ(mail.at("oneClickUnsubscribeUrl"), "https://example.com/unsub?u=1");
  EXPECT_EQ(mail.at("bulk"), true);
  EXPECT_EQ(mail.at("autoSubmitted"), true);

  // The pass that found "Second" reports it after emitting it.
  auto total_new = [](const std::vector<Event>& all) {
    std::uint64_t n = 0;
    for (auto& e : all)
      if (e.name == "mail:poll" && e.payload.value("accountId", std::string()) == "idle1")
        n += e.payload.at("newCount").get<std::uint64_t>();
    return n;
  };
  ASSERT_TRUE(events.wait_for([&](const std::vector<Event>& all) { return total_new(all) >= 2; }));
  auto polls = events.named("mail:poll", "accountId", "idle1");
  ASSERT_FALSE(polls.empty());
  std::uint64_t new_total = 0;
  for (auto& p : polls) {
    EXPECT_EQ(p.payload.at("mode"), "idle");
    EXPECT_TRUE(p.payload.at("error").is_null());
    new_total += p.payload.at("newCount").get<std::uint64_t>();
  }
  EXPECT_EQ(new_total, 2u);
  auto after = data.load("idle1");
  EXPECT_GE(*after.last_polled_at, *marks.last_polled_at);
  // The mark moves to the newest arrival.
  EXPECT_GE(*after.catchup_since_ms, *marks.catchup_since_ms - 1000);
}

// The catch-up's start: 12 hours back by default, further back from an
// older mark, never less than 12 hours.
TEST_F(WatcherTest, CatchUpLooksBackFromTheOlderOfTheMarkAndTwelveHours) {
  std::time_t now = std::time(nullptr);
  Env::peer->add_message("catchup@mail.test", message("Five days"), now - 5 * 86400);
  Env::peer->add_message("catchup@mail.test", message("Two days"), now - 2 * 86400);
  Env::peer->add_message("catchup@mail.test", message("One hour"), now - 3600);
  std::uint64_t ms = now_ms();

  struct Case {
    const char* name;
    std::optional<std::uint64_t> last_polled_at;
    std::optional<std::uint64_t> catchup_since_ms;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no marks", std::nullopt, std::nullopt, {"One hour"}},
      {"last poll 3 days ago", ms - 3 * 86400000ull, std::nullopt, {"One hour", "Two days"}},
      {"catch-up mark 1 hour ago", std::nullopt, ms - 3600000ull, {"One hour"}},
      {"catch-up mark wins over last poll", ms - 6 * 86400000ull, ms - 3 * 86400000ull, {"One hour", "Two days"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "catchup" + std::to_string(++n);
    auto account = icloud_account(id, "catchup@mail.test");
    account.last_polled_at = c.last_polled_at;
    account.catchup_since_ms = c.catchup_since_ms;
    data.save({account});
    RunningWatcher watcher(data.handle, account);
    ASSERT_TRUE(events.wait_count(is_named("mail:catchup", id), 1));
    watcher.stop();
    std::set<std::string> got;
    for (auto& e : events.named("mail:new", "accountId", id)) got.insert(e.payload.at("subject"));
    EXPECT_EQ(got, c.expected);
    auto summary = events.named("mail:catchup", "accountId", id).at(0).payload;
    EXPECT_EQ(summary.at("newCount"), c.expected.size());
    std::uint64_t lookback = summary.at("lookbackMs");
    EXPECT_GE(lookback, 43200000u);
    auto stored = data.load(id);
    ASSERT_TRUE(stored.catchup_since_ms.has_value());
    // Absent: the newest arrival seen; present: the later of it and the mark.
    std::uint64_t newest = static_cast<std::uint64_t>(now - 3600) * 1000;
    if (!c.catchup_since_ms) EXPECT_EQ(*stored.catchup_since_ms, newest);
    else EXPECT_EQ(*stored.catchup_since_ms, std::max(*c.catchup_since_ms, newest));
  }
}

// The server goes away while the watcher idles, mail arrives meanwhile, the
// server comes back on the same port: the watcher reconnects and emits every
// message of the gap exactly once.
TEST_F(WatcherTest, ReconnectsAfterTheServerWasDownAndEmitsTheGapOnce) {
  auto account = icloud_account("fault1", "fault@mail.test");
  data.save({account});
  RunningWatcher watcher(data.handle, account);
  ASSERT_TRUE(events.wait_count(is_status("fault1", "connected"), 1));
  Env::peer->deliver("fault@mail.test", message("Before"));
  ASSERT_TRUE(events.wait_count(is_mail("fault1", "Before"), 1));

  Env::peer->stop();
  ASSERT_TRUE(events.wait_count(is_status("fault1", "error"), 1));
  auto failed_poll = events.named("mail:poll", "accountId", "fault1").back().payload;
  EXPECT_FALSE(failed_poll.at("error").is_null());  // an IDLE failure reports the pass
  const std::vector<std::string> gap = {"Gap one", "Gap two", "Gap three"};
  for (const auto& s : gap) Env::peer->deliver("fault@mail.test", message(s));
  // Further failed attempts while the server is down.
  ASSERT_TRUE(events.wait_count(is_status("fault1", "error"), 3));
  Env::peer->start();

  ASSERT_TRUE(events.wait_count(is_status("fault1", "connected"), 2));
  for (const auto& s : gap) ASSERT_TRUE(events.wait_count(is_mail("fault1", s), 1)) << s;
  Env::peer->deliver("fault@mail.test", message("After"));
  ASSERT_TRUE(events.wait_count(is_mail("fault1", "After"), 1));
  // Announced before the outage: the new connection's catch-up lists it
  // again, and it is not announced again.
  std::vector<std::string> announced;
  for (auto& e : events.named("mail:new", "accountId", "fault1")) announced.push_back(e.payload.at("subject"));
  EXPECT_EQ(announced, (std::vector<std::string>{"Before", "Gap one", "Gap two", "Gap three", "After"}));
  auto errors = events.named("account:status", "id", "fault1");
  for (auto& e : errors) {
    if (e.payload.at("status") == "error") {
      EXPECT_TRUE(e.payload.at("message").is_string());
    }
  }
}

// A stop ends the connection at once, not after the 90-second IDLE wait,
// and nothing is emitted afterwards.
TEST_F(WatcherTest, StopEndsTheIdlingConnectionAtOnce) {
  imap::set_watch_timings({});  // the production IDLE wait
  auto account = icloud_account("stop1", "stop@mail.test");
  data.save({account});
  RunningWatcher watcher(data.handle, account);
  ASSERT_TRUE(events.wait_count(is_status("stop1", "connected"), 1));
  auto disconnects = [] {
    std::size_t n = 0;
    std::istringstream log(dovecot_log());
    for (std::string line; std::getline(log, line);)
      if (line.find("imap(stop@mail.test)") != std::string::npos && line.find("Disconnected") != std::string::npos) ++n;
    return n;
  };
  std::size_t before = disconnects();
  watcher.stop();
  bool dropped = false;
  for (int i = 0; i < 200 && !dropped; ++i) {
    dropped = disconnects() > before;
    if (!dropped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(dropped) << dovecot_log();
  std::size_t seen = events.size();
  Env::peer->deliver("stop@mail.test", message("After stop"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(events.count_subject("stop1", "After stop"), 0u);
  EXPECT_EQ(events.named("mail:poll", "accountId", "stop1").size(), 0u);
  EXPECT_EQ(events.size(), seen);
}

// A wall-clock gap past the stale limit (the machine slept through an IDLE
// wait): "mail:poll" says so, "app:resumed" is asked for, and a new
// connection starts at once without an "error" status.
TEST_F(WatcherTest, AStaleGapReconnectsAtOnceWithoutAnError) {
  auto t = quick_timings();
  t.idle_wait = 300ms;
  t.stale_gap_ms = 50;  // every wait outlasts it
  imap::set_watch_timings(t);
  auto account = icloud_account("stale1", "stale@mail.test");
  data.save({account});
  Env::peer->deliver("stale@mail.test", message("Listed by every catch-up"));
  RunningWatcher watcher(data.handle, account);
  ASSERT_TRUE(events.wait_count(is_status("stale1", "connecting"), 3));
  ASSERT_TRUE(events.wait_count(is_named("mail:catchup", "stale1"), 2));
  watcher.stop();
  EXPECT_EQ(events.count_subject("stale1", "Listed by every catch-up"), 1u);
  auto catchups = events.named("mail:catchup", "accountId", "stale1");
  EXPECT_EQ(catchups[0].payload.at("newCount"), 1);
  EXPECT_EQ(catchups[1].payload.at("newCount"), 0);

  auto polls = events.named("mail:poll", "accountId", "stale1");
  ASSERT_FALSE(polls.empty());
  std::string error = polls[0].payload.at("error");
  EXPECT_EQ(error.rfind("stale resume after ", 0), 0u) << error;
  EXPECT_NE(error.find(" ms, reconnecting"), std::string::npos) << error;
  EXPECT_EQ(polls[0].payload.at("mode"), "idle");
  EXPECT_EQ(polls[0].payload.at("newCount"), 0);
  auto resumed = events.named("app:resumed");
  ASSERT_EQ(resumed.size(), 1u);  // later requests fall within the 5-second window
  EXPECT_EQ(resumed[0].payload.dump(), R"({"skewMs":null,"source":"stale_resume"})");
  EXPECT_TRUE(events.named("account:status", "id", "stale1").size() >= 3);
  for (auto& e : events.named("account:status", "id", "stale1")) EXPECT_NE(e.payload.at("status"), "error");
  std::string log = peers::read_file(Env::data_dir + "/logs/tandrel.log");
  EXPECT_NE(log.find("mode=idle, forcing reconnect"), std::string::npos);
}

// A server without IDLE: NOOP polling finds new mail.
TEST_F(WatcherTest, WithoutIdleItPollsAndFindsNewMail) {
  peers::DovecotOptions o;
  o.users = {{"poll@mail.test", kPassword}};
  o.extra_conf = "imap_capability = IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE SORT UIDPLUS MOVE\n";
  peers::DovecotPeer noidle(o);
  ::setenv("SSL_CERT_FILE", noidle.ca_file().c_str(), 1);
  auto saved = imap::imap_settings();
  imap::set_imap_settings({"127.0.0.1", noidle.port()});
  struct Restore {
    imap::ImapSettings s;
    ~Restore() {
      imap::set_imap_settings(s);
      ::setenv("SSL_CERT_FILE", Env::peer->ca_file().c_str(), 1);
    }
  } restore{saved};

  auto account = icloud_account("poll1", "poll@mail.test");
  data.save({account});
  RunningWatcher watcher(data.handle, account);
  ASSERT_TRUE(events.wait_count(is_status("poll1", "connected"), 1));
  ASSERT_TRUE(events.wait_count(is_named("mail:poll", "poll1"), 2));
  noidle.deliver("poll@mail.test", message("Polled"));
  ASSERT_TRUE(events.wait_count(is_mail("poll1", "Polled"), 1));
  ASSERT_TRUE(events.wait_count(is_named("mail:poll", "poll1"), events.named("mail:poll", "accountId", "poll1").size() + 1));
  watcher.stop();
  EXPECT_EQ(events.count_subject("poll1", "Polled"), 1u);
  std::uint64_t new_total = 0;
  for (auto& p : events.named("mail:poll", "accountId", "poll1")) {
    EXPECT_EQ(p.payload.at("mode"), "poll");
    new_total += p.payload.at("newCount").get<std::uint64_t>();
  }
  EXPECT_EQ(new_total, 1u);
  std::string log = peers::read_file(Env::data_dir + "/logs/tandrel.log");
  EXPECT_NE(log.find("stage=watch.mode account_id=poll1"), std::string::npos);
  EXPECT_NE(log.find("mode=Poll last_seen_uid=0"), std::string::npos);
}

// The back-off: 5, 10, 20, ... capped at 300 seconds; a connection that got
// as far as "connected" starts it over, so a drop after hours of service
// does not wait the capped delay.
TEST(WatcherBackoff, DoublesToTheCapAndStartsOverAfterAWorkingConnection) {
  imap::WatchTimings t;
  using ms = std::chrono::milliseconds;
  std::vector<ms> waits;
  ms delay = t.first_reconnect_delay;
  for (int i = 0; i < 8; ++i) {
    auto b = imap::backoff_after_failure(delay, false, t);
    waits.push_back(b.wait);
    delay = b.next;
  }
  EXPECT_EQ(waits, (std::vector<ms>{5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}));
  auto after_working = imap::backoff_after_failure(300s, true, t);
  EXPECT_EQ(after_working.wait, 5s);
  EXPECT_EQ(after_working.next, 10s);
}

}  // namespace
