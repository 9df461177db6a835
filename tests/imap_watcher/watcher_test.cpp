#include "imap/watcher.h"

#include "account_list/account_store.h"
#include "imap/fetch.h"
#include "peers/imap_script_server.h"
#include "platform/imap_client/response.h"
#include "spine/emitters.h"
#include "watch_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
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
  void TearDown() override {
    imap::set_watch_timings({});
    accounts::set_mark_write_interval_for_tests(accounts::kMarkWriteInterval);
  }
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
                                            "oneClickUnsubscribeUrl", "listId", "listUnsubscribe", "autoSubmitted",
                                            "bulk"}));
  EXPECT_EQ(mail.at("listUnsubscribe"), true);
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

// An INBOX as a scripted server holds it, and what the server does wrong.
// Messages 101 to 103 (104 once `arrives` UID searches were answered) at
// sequence numbers 1 to 4; no IDLE, so the watcher polls. The first
// connection (or the first few) drops at its fifth NOOP, so every case also
// shows what a new connection's catch-up repeats.
struct ScriptedInbox {
  std::map<std::uint32_t, int> refusals;  // FETCHes of a message's items refused, per UID
  bool refuses_uid_lookup = false;        // the refusals hold for FETCHes of UIDs and sizes too
  std::map<std::uint32_t, int> hours_old; // INTERNALDATE this many hours back, per UID; else none
  std::map<std::uint32_t, std::string> dates;  // INTERNALDATE as sent, per UID, before `hours_old`
  std::uint32_t phantoms = 0;             // UID SEARCH also names 500, 501, ... holding nothing
  bool second_uid_once = false;           // the first FETCH of seq 1 answers it again with UID 102
  bool refusals_end_with_first = false;   // the refusals stop when the first connection drops
  bool searches_by_date = false;          // SEARCH ... SINCE leaves out the days before; else names all
  bool second_drops_at_search = false;    // the second connection drops at its first SEARCH
  int arrives = 1000;
  int dropping_connections = 1;           // these first connections drop at their fifth NOOP
  std::uint32_t later_count = 0;          // messages held from the second connection on (the highest go); 0: all
  std::uint32_t messages = 0;             // held by every connection, none arriving; 0: 3, then 4

  std::mutex mutex;
  int uid_searches = 0;
  int connections = 0;
  std::size_t phantom_fetches = 0;  // UID FETCHes of one UID that holds nothing
  std::map<std::uint32_t, int> later_asks;  // per UID, the connections after the first that FETCHed it
  std::map<std::uint32_t, int> body_asks;   // per UID, the FETCHes that asked for its text
};

std::string scripted_answer(std::uint32_t seq, std::uint32_t uid, std::optional<std::string> internal_date) {
  std::string h = fmt::format("From: a@b.example\r\nSubject: u{}\r\n\r\n", uid);
  std::string date = internal_date ? fmt::format(" INTERNALDATE \"{}\"", *internal_date) : "";
  return fmt::format("* {} FETCH (UID {} FLAGS (){} BODY[HEADER] {{{}}}\r\n{} BODY[TEXT] {{2}}\r\nx\n)\r\n", seq, uid,
                     date, h.size(), h);
}

std::optional<std::string> internal_date_of(const ScriptedInbox& inbox, std::uint32_t uid) {
  if (auto d = inbox.dates.find(uid); d != inbox.dates.end()) return d->second;
  if (auto a = inbox.hours_old.find(uid); a != inbox.hours_old.end()) return internal_date_hours_ago(a->second);
  return std::nullopt;
}

// Whether message `uid` lies on or after the day a "SINCE dd-Mon-yyyy" in
// the search criteria names, as a server compares them: the day of its
// internal date in that date's own zone (a message with no date: today).
bool on_or_after_since(const std::string& criteria, const ScriptedInbox& inbox, std::uint32_t uid) {
  auto at = criteria.find("SINCE ");
  if (!inbox.searches_by_date || at == std::string::npos) return true;
  auto day = [](const std::string& date) { return imap_client::parse_internal_date(date.substr(0, 11) + " 00:00:00 +0000"); };
  auto since = day(criteria.substr(at + 6));
  auto when = day(internal_date_of(inbox, uid).value_or(internal_date_hours_ago(0)));
  return !since || !when || *when >= *since;
}

void serve_inbox(peers::ScriptConnection& c, ScriptedInbox& inbox) {
  int noops = 0;
  int number;
  {
    std::lock_guard lock(inbox.mutex);
    number = ++inbox.connections;
  }
  const bool first = number == 1;
  auto count = [&] {
    std::lock_guard lock(inbox.mutex);
    if (inbox.messages) return inbox.messages;
    if (!first && inbox.later_count) return inbox.later_count;
    return inbox.uid_searches >= inbox.arrives ? 4u : 3u;
  };
  std::set<std::uint32_t> asked_here;
  c.send("* OK ready\r\n");
  while (auto line = c.read_line()) {
    std::string tag = line->substr(0, line->find(' '));
    std::string cmd = line->substr(tag.size() + 1);
    const std::uint32_t n = count();
    if (cmd.starts_with("LOGIN ") || cmd == "LOGOUT") {
      c.send(tag + " OK done\r\n");
    } else if (cmd == "CAPABILITY") {
      c.send("* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n");
    } else if (cmd.starts_with("SELECT ")) {
      c.send(fmt::format("* {} EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT {}] ok\r\n{} OK done\r\n", n, 101 + n, tag));
    } else if (cmd == "NOOP") {
      if (number <= inbox.dropping_connections && ++noops == 5) return c.close();
      c.send(tag + " OK done\r\n");
    } else if (cmd.starts_with("SEARCH ")) {
      if (number == 2 && inbox.second_drops_at_search) return c.close();
      std::string found = "* SEARCH";
      for (std::uint32_t seq = 1; seq <= n; ++seq)
        if (on_or_after_since(cmd, inbox, seq + 100)) found += fmt::format(" {}", seq);
      c.send(found + "\r\n" + tag + " OK done\r\n");
    } else if (cmd.starts_with("UID SEARCH ") && !cmd.starts_with("UID SEARCH UID ")) {
      std::string found = "* SEARCH";
      for (std::uint32_t seq = 1; seq <= n; ++seq)
        if (on_or_after_since(cmd, inbox, seq + 100)) found += fmt::format(" {}", seq + 100);
      c.send(found + "\r\n" + tag + " OK done\r\n");
    } else if (cmd.starts_with("UID SEARCH UID ")) {
      {
        std::lock_guard lock(inbox.mutex);
        ++inbox.uid_searches;
      }
      const std::uint32_t top = inbox.phantoms ? 499 + inbox.phantoms : 100 + n;
      std::string found = "* SEARCH";
      for (auto uid : set_members(cmd.substr(15), top))
        if ((uid > 100 && uid <= 100 + n) || (uid >= 500 && uid <= top)) found += fmt::format(" {}", uid);
      c.send(found + "\r\n" + tag + " OK done\r\n");
    } else if (cmd.starts_with("FETCH ") || cmd.starts_with("UID FETCH ")) {
      const bool by_uid = cmd.starts_with("UID ");
      const std::size_t at = by_uid ? 10 : 6;
      const std::string set = cmd.substr(at, cmd.find(' ', at) - at);
      const std::string items = cmd.substr(cmd.find(' ', at) + 1);
      const bool metadata = items.find("BODY") == std::string::npos;
      const bool dated = items.find("INTERNALDATE") != std::string::npos;
      std::vector<std::uint32_t> seqs;
      for (auto id : set_members(set, by_uid ? 100 + n : n)) {
        std::uint32_t seq = by_uid ? id - 100 : id;
        if (id > (by_uid ? 100 : 0) && seq >= 1 && seq <= n) seqs.push_back(seq);
      }
      bool refused = false;
      std::string out;
      {
        std::lock_guard lock(inbox.mutex);
        if (by_uid && !metadata && set.find_first_of(",:") == std::string::npos && std::stoul(set) >= 500)
          ++inbox.phantom_fetches;
        if (!first && !metadata)
          for (auto id : set_members(set, by_uid ? 100 + n : n))
            if (asked_here.insert(by_uid ? id : id + 100).second) ++inbox.later_asks[by_uid ? id : id + 100];
        for (auto seq : seqs) {
          if ((!metadata || inbox.refuses_uid_lookup) && (first || !inbox.refusals_end_with_first)) {
            if (auto r = inbox.refusals.find(seq + 100); r != inbox.refusals.end() && r->second > 0) {
              --r->second;
              refused = true;
            }
          }
          if (metadata) {
            auto date = dated ? internal_date_of(inbox, seq + 100) : std::nullopt;
            out += fmt::format("* {} FETCH (UID {}{}{})\r\n", seq, seq + 100, items == "(UID)" ? "" : " RFC822.SIZE 80",
                               date ? fmt::format(" INTERNALDATE \"{}\"", *date) : "");
            continue;
          }
          ++inbox.body_asks[seq + 100];
          out += scripted_answer(seq, seq + 100, internal_date_of(inbox, seq + 100));
          if (seq == 1 && !by_uid && std::exchange(inbox.second_uid_once, false))
            out += "* 1 FETCH (UID 102 FLAGS ())\r\n";
        }
      }
      c.send(refused ? tag + " NO [SERVERBUG] cannot read that message\r\n" : out + tag + " OK done\r\n");
    } else {
      c.send(tag + " BAD unexpected\r\n");
    }
  }
}

std::uint64_t hours_ago(int hours) { return spine::unix_ms_now() - hours * 3'600'000ull; }

// A catch-up mark a minute after the UTC midnight that begins the day 12
// hours back (or the day before, within that minute): never later than the
// default window's start.
std::uint64_t window_start_after_midnight() {
  constexpr std::uint64_t kDay = 86'400'000;
  return (hours_ago(12) - 60'000) / kDay * kDay + 60'000;
}

// "16-Dec-2026 12:31:00 -1200": the time `ms` as a server `offset_hours`
// from UTC writes it.
std::string internal_date_at(std::uint64_t ms, int offset_hours) {
  std::time_t t = static_cast<std::time_t>(ms / 1000) + offset_hours * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::strftime(out, sizeof out, "%d-%b-%Y %H:%M:%S", &tm);
  return fmt::format("{} {:+03}00", out, offset_hours);
}

// Servers that fail the watcher while it catches up and watches: every
// message announced once with its own UID, what cannot be fetched reported
// once, and the checkpoint never carried past mail still to come.
TEST_F(WatcherTest, ScriptedServersFailingTheWatcherLoseAndSwapNothing) {
  struct Case {
    const char* name;
    std::function<void(ScriptedInbox&)> set;
    std::vector<std::uint32_t> announced;  // in order
    std::size_t first_count;               // "mail:catchup" newCount of the first connection
    std::string report;                    // in the one "mail:poll" error; empty: none
    std::size_t second_count = 0;          // of the second connection
    std::string catchup_error = {};        // in the first "mail:catchup" error; empty: none
    std::uint64_t mark_ms = 0;             // the stored catch-up mark; 0: none
    std::chrono::milliseconds give_up_span{0};
    std::chrono::milliseconds reconnect_delay{0};  // 0: the quick one
    std::string second_catchup_error = {};          // in the second "mail:catchup" error; empty: none
    int connections = 2;                            // catch-ups waited for; all but the last drop
    std::map<std::uint32_t, int> later_asks = {};   // per UID, the connections after the first that asked for it
  };
  const Case cases[] = {
      {"a message refused in the catch-up, then read", [](auto& s) { s.refusals[102] = 2; }, {101, 103, 102}, 3, ""},
      // Reported once, and tried again by the next connection, without a
      // second report.
      {"a message refused always", [](auto& s) { s.refusals[102] = 1000; }, {101, 103}, 2,
       "could not fetch message UID 102 after 3 attempts", 0, "could not read 1 of the catch-up's messages yet (UID 102)"},
      {"a message given up, then read by the next connection", [](auto& s) { s.refusals[102] = 4; },
       {101, 103, 102}, 2, "could not fetch message UID 102 after 3 attempts", 1, "(UID 102)"},
      // Its UID is found all the same, and it is read by the pass after.
      {"every FETCH of a message refused, also of its UID, then read",
       [](auto& s) { s.refusals[102] = 4; s.refuses_uid_lookup = true; }, {101, 103, 102}, 2, "", 0, "(UID 102)"},
      // Older than the 12-hour window: read again, never announced.
      {"a message outside the window refused, then read", [](auto& s) { s.refusals[102] = 2; s.hours_old[102] = 15; },
       {101, 103}, 2, ""},
      // Found by a catch-up that reached back 60 hours, refused while that
      // connection lasted; the next catch-up's window is the last 12 hours
      // only, and still looks for it.
      {"a message from an earlier window refused until the connection dropped",
       [](auto& s) {
         s.refusals[102] = 1000;
         s.refusals_end_with_first = true;
         s.searches_by_date = true;
         s.hours_old = {{101, 0}, {102, 50}, {103, 0}};
       },
       {101, 103, 102}, 2, "", 1, "(UID 102)", hours_ago(60), imap::WatchTimings{}.give_up_span},
      // A connection that drops before its catch-up read anything keeps
      // what the one before learnt for the one after.
      {"the same, and the next connection drops at its search",
       [](auto& s) {
         s.refusals[102] = 1000;
         s.refusals_end_with_first = true;
         s.searches_by_date = true;
         s.second_drops_at_search = true;
         s.hours_old = {{101, 0}, {102, 50}, {103, 0}};
       },
       {101, 103, 102}, 2, "", 1, "(UID 102)", hours_ago(60), imap::WatchTimings{}.give_up_span},
      // The window starts a minute into a UTC day; the message came half an
      // hour later, and its server dates it 12 hours behind UTC, on the day
      // before.
      {"a message dated in a zone behind UTC, inside the window",
       [](auto& s) {
         s.searches_by_date = true;
         s.dates[102] = internal_date_at(window_start_after_midnight() + 30 * 60'000, -12);
       },
       {101, 102, 103}, 3, "", 0, "", window_start_after_midnight()},
      // Failed six times by the first connection, within the span; the next
      // connection's catch-up is past it and gives the message up.
      {"a message given up by the next connection's catch-up", [](auto& s) { s.refusals[102] = 1000; },
       {101, 103}, 2, "", 0, "(UID 102)", 0, 2500ms, 3000ms, "could not fetch message UID 102 after 7 attempts"},
      // Given up by the first connection, which looked back 60 hours; the
      // next one looks back 12 and asks for it by its UID.
      {"a message given up under a wide window, read by a later connection whose window is narrower",
       [](auto& s) {
         s.refusals[102] = 1000;
         s.refusals_end_with_first = true;
         s.searches_by_date = true;
         s.hours_old = {{101, 0}, {102, 50}, {103, 0}};
       },
       {101, 103, 102}, 2, "could not fetch message UID 102 after 3 attempts", 1, "(UID 102)", hours_ago(60), 0ms, 0ms,
       "", 2, {{102, 1}}},
      {"a given-up message refused for good, asked for by each later connection and reported once",
       [](auto& s) {
         s.refusals[102] = 1000;
         s.searches_by_date = true;
         s.hours_old = {{101, 0}, {102, 50}, {103, 0}};
       },
       {101, 103}, 2, "could not fetch message UID 102 after 3 attempts", 0, "(UID 102)", hours_ago(60), 0ms, 0ms, "", 3,
       {{102, 2}}},
      // The next connection finds it gone; the one after asks for it no more.
      {"a given-up message that was expunged is dropped quietly",
       [](auto& s) {
         s.refusals[103] = 1000;
         s.later_count = 2;
       },
       {101, 102}, 2, "could not fetch message UID 103 after 3 attempts", 0, "(UID 103)", 0, 0ms, 0ms, "", 3, {{103, 1}}},
      {"a second answer naming the next message's UID", [](auto& s) { s.second_uid_once = true; }, {102, 103, 101}, 3, ""},
      // Left out by every bulk answer: a few tried in each pass, none
      // reported before it was tried.
      {"UIDs searched that hold no mail, then new mail", [](auto& s) { s.phantoms = 1000; s.arrives = 4; },
       {101, 102, 103, 104}, 3, ""},
  };
  auto saved = imap::imap_settings();
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInbox inbox;
    c.set(inbox);
    inbox.dropping_connections = c.connections - 1;
    peers::ScriptServer server(peers::TlsFiles{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"},
                               [&](peers::ScriptConnection& conn) { serve_inbox(conn, inbox); }, 3);
    imap::set_imap_settings({"127.0.0.1", server.port()});
    const std::string id = "scripted" + std::to_string(++k);
    auto account = icloud_account(id, "me@mail.test");
    if (c.mark_ms) account.catchup_since_ms = c.mark_ms;
    data.save({account});
    auto timings = quick_timings();
    timings.give_up_span = c.give_up_span;
    if (c.reconnect_delay.count()) timings.first_reconnect_delay = c.reconnect_delay;
    imap::set_watch_timings(timings);
    RunningWatcher watcher(data.handle, account);
    ASSERT_TRUE(events.wait_count(is_named("mail:catchup", id), static_cast<std::size_t>(c.connections)));
    const std::size_t polls = events.named("mail:poll", "accountId", id).size();
    ASSERT_TRUE(events.wait_count(is_named("mail:poll", id), polls + 2));
    watcher.stop();

    std::vector<std::uint32_t> announced;
    for (auto& e : events.named("mail:new", "accountId", id)) {
      announced.push_back(e.payload.at("uid"));
      EXPECT_EQ(e.payload.at("subject"), fmt::format("u{}", announced.back()));
    }
    EXPECT_EQ(announced, c.announced);
    auto catchups = events.named("mail:catchup", "accountId", id);
    EXPECT_EQ(catchups[0].payload.at("newCount"), c.first_count);
    EXPECT_EQ(catchups[1].payload.at("newCount"), c.second_count);
    for (std::size_t i : {0u, 1u}) {
      const std::string& want = i == 0 ? c.catchup_error : c.second_catchup_error;
      const auto& error = catchups[i].payload.at("error");
      if (want.empty()) {
        if (i == 0) {
          EXPECT_TRUE(error.is_null()) << catchups[i].payload.dump();
        }
      } else {
        ASSERT_TRUE(error.is_string()) << catchups[i].payload.dump();
        EXPECT_NE(error.get<std::string>().find(want), std::string::npos) << catchups[i].payload.dump();
      }
    }
    std::vector<std::string> reports;
    for (auto& e : events.named("mail:poll", "accountId", id))
      if (e.payload.at("error").is_string()) reports.push_back(e.payload.at("error"));
    if (c.report.empty()) {
      EXPECT_TRUE(reports.empty()) << reports[0];
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_NE(reports[0].find(c.report), std::string::npos) << reports[0];
    }
    for (const auto& [uid, asks] : c.later_asks) EXPECT_EQ(inbox.later_asks[uid], asks) << "UID " << uid;
    // A left-out UID costs no command of its own beyond a few per pass.
    EXPECT_LE(inbox.phantom_fetches, static_cast<std::size_t>(inbox.uid_searches) * imap::kMaxLeftOutSingles);
  }
  imap::set_imap_settings(saved);
}

// The program stops while a message found by a catch-up that looked back
// 60 hours is still refused: the stored mark waits at that window's start,
// so the next run's catch-up finds the message and announces it once.
TEST_F(WatcherTest, AMessageUnreadWhenTheRunStopsIsFoundByTheNextRun) {
  ScriptedInbox inbox;
  inbox.refusals[102] = 1000;
  inbox.searches_by_date = true;
  inbox.hours_old = {{101, 0}, {102, 50}, {103, 0}};
  inbox.dropping_connections = 0;
  peers::ScriptServer server(peers::TlsFiles{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"},
                             [&](peers::ScriptConnection& conn) { serve_inbox(conn, inbox); }, 2);
  auto saved = imap::imap_settings();
  imap::set_imap_settings({"127.0.0.1", server.port()});
  auto account = icloud_account("restart1", "me@mail.test");
  account.catchup_since_ms = hours_ago(60);
  data.save({account});
  auto timings = quick_timings();
  timings.give_up_span = imap::WatchTimings{}.give_up_span;
  imap::set_watch_timings(timings);
  {
    RunningWatcher run(data.handle, account);
    ASSERT_TRUE(events.wait_count(is_named("mail:poll", "restart1"), 2));
  }
  {
    std::lock_guard lock(inbox.mutex);
    inbox.refusals.clear();
  }
  ASSERT_EQ(events.count_subject("restart1", "u102"), 0u);
  {
    RunningWatcher run(data.handle, data.load("restart1"));
    ASSERT_TRUE(events.wait_count(is_mail("restart1", "u102"), 1));
    ASSERT_TRUE(events.wait_count(is_named("mail:poll", "restart1"), events.named("mail:poll", "accountId", "restart1").size() + 1));
  }
  EXPECT_EQ(events.count_subject("restart1", "u102"), 1u);
  imap::set_imap_settings(saved);
}

// The search reaches back further than the window (a day, for servers
// whose dates run behind UTC, and this one names every message): what it
// dates before the window has only its date read, never its text, and
// everything inside, dated or not, is announced.
TEST_F(WatcherTest, ACatchUpFetchesTheTextOfItsWindowOnly) {
  ScriptedInbox inbox;
  inbox.hours_old = {{101, 30}, {102, 2}, {103, 13}, {104, 20}, {105, 0}};  // 106: no date
  inbox.messages = 6;
  inbox.dropping_connections = 0;
  peers::ScriptServer server(peers::TlsFiles{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"},
                             [&](peers::ScriptConnection& conn) { serve_inbox(conn, inbox); }, 2);
  auto saved = imap::imap_settings();
  imap::set_imap_settings({"127.0.0.1", server.port()});
  auto account = icloud_account("window1", "me@mail.test");
  data.save({account});
  imap::set_watch_timings(quick_timings());
  {
    RunningWatcher run(data.handle, account);
    ASSERT_TRUE(events.wait_count(is_named("mail:catchup", "window1"), 1));
  }
  std::vector<std::uint32_t> announced;
  for (auto& e : events.named("mail:new", "accountId", "window1")) announced.push_back(e.payload.at("uid"));
  EXPECT_EQ(announced, (std::vector<std::uint32_t>{102, 105, 106}));
  EXPECT_EQ(events.named("mail:catchup", "accountId", "window1")[0].payload.at("newCount"), 3u);
  std::lock_guard lock(inbox.mutex);
  for (std::uint32_t uid : {101u, 103u, 104u}) EXPECT_EQ(inbox.body_asks[uid], 0) << "UID " << uid;
  for (std::uint32_t uid : {102u, 105u, 106u}) EXPECT_EQ(inbox.body_asks[uid], 1) << "UID " << uid;
  imap::set_imap_settings(saved);
}

// A catch-up of 60 messages and the polls after it: the marks cost the
// account list a write or two, not a few per message. Killed, the program
// keeps a mark no later than the mail it announced, and the next run finds
// all of it again; stopped (which writes what waits), the marks are the
// run's last.
TEST_F(WatcherTest, CatchingUpSixtyMessagesWritesTheListAFewTimes) {
  ScriptedInbox inbox;
  inbox.messages = 60;
  for (std::uint32_t uid = 101; uid <= 160; ++uid) inbox.hours_old[uid] = static_cast<int>(160 - uid) / 10;
  inbox.dropping_connections = 0;
  peers::ScriptServer server(peers::TlsFiles{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"},
                             [&](peers::ScriptConnection& conn) { serve_inbox(conn, inbox); }, 3);
  auto saved = imap::imap_settings();
  imap::set_imap_settings({"127.0.0.1", server.port()});
  accounts::set_mark_write_interval_for_tests(std::chrono::hours(1));
  auto account = icloud_account("marks1", "me@mail.test");
  data.save({account});
  imap::set_watch_timings(quick_timings());
  auto newest_announced = [&] {
    std::uint64_t newest = 0;
    for (auto& e : events.named("mail:new", "accountId", "marks1"))
      newest = std::max(newest, e.payload.at("internalDateMs").get<std::uint64_t>());
    return newest;
  };
  const auto before = accounts::account_file_replacements_for_tests();
  {
    RunningWatcher run(data.handle, account);
    ASSERT_TRUE(events.wait_count(is_named("mail:poll", "marks1"), 10));
    EXPECT_EQ(events.named("mail:catchup", "accountId", "marks1")[0].payload.at("newCount"), 60u);
  }
  std::this_thread::sleep_for(300ms);  // a pass under way when the stop came ends
  accounts::discard_pending_marks_for_tests();
  EXPECT_LE(accounts::account_file_replacements_for_tests() - before, 2u);
  const std::uint64_t newest = newest_announced();
  auto killed = data.load("marks1");
  ASSERT_TRUE(killed.catchup_since_ms);
  ASSERT_TRUE(killed.last_polled_at);
  EXPECT_LE(*killed.catchup_since_ms, newest);

  {
    RunningWatcher run(data.handle, killed);
    ASSERT_TRUE(events.wait_count(is_named("mail:catchup", "marks1"), 2));
    EXPECT_EQ(events.named("mail:catchup", "accountId", "marks1")[1].payload.at("newCount"), 60u);
    ASSERT_TRUE(events.wait_count(is_named("mail:poll", "marks1"), events.named("mail:poll", "accountId", "marks1").size() + 3));
  }
  const std::uint64_t stopped_at = spine::unix_ms_now();
  accounts::flush_catchup_marks();  // as a watcher's stop does
  accounts::discard_pending_marks_for_tests();
  auto stopped = data.load("marks1");
  EXPECT_EQ(stopped.catchup_since_ms, newest_announced());  // this server dates its newest mail as it answers
  ASSERT_TRUE(stopped.last_polled_at);
  EXPECT_GT(*stopped.last_polled_at, *killed.last_polled_at);
  EXPECT_LE(*stopped.last_polled_at, stopped_at);
  imap::set_imap_settings(saved);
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
