// Seeded schedules of server faults against a running watcher: refused
// logins and fetches, lines dropped in the middle of an answer, stalls,
// progress lines, bulk answers that leave messages out, UIDs tied to the
// wrong numbers (within one FETCH or UID FETCH answer, and between the
// size answer and a message's own), messages whose answer kills the
// connection, expunges and deliveries while the watcher fetches. Once the
// faults clear (the server may drop the line once, as a recovering server
// does), every message with a From inside the 12-hour window is announced
// exactly once, under its own UID, within a bound; every message without a
// From is reported once; nothing outside the window is announced, nor its
// text asked for once its date was told; nothing is given up twice; the watcher never asks the server to change the
// mailbox; and archiving each message as it was shown, through the action
// sessions, moves that message and no other. A failing schedule names its seed; TANDREL_FAULT_SEED runs one
// seed alone, TANDREL_FAULT_SCHEDULES sets how many run.
#include "failing_mail/failing_mail.h"
#include "imap/actions.h"
#include "imap/fetch.h"
#include "imap/session.h"
#include "imap/watcher.h"
#include "peers/imap_script_server.h"
#include "watch_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>

using namespace std::chrono_literals;
using namespace watch_env;

namespace {

using Clock = std::chrono::steady_clock;
// The login of the action sessions.
constexpr std::string_view kActor = "actions@mail.test";

struct Message {
  std::uint32_t uid;
  bool has_from;
  std::optional<int> hours_old;  // none: no INTERNALDATE
  bool expunged = false;
  // Until the faults clear, any answer with its text breaks off halfway
  // and the server drops the connection.
  bool kills = false;
  // When not negative: asked for alone, it drops the line only this many
  // more times (a fault of the line, not of the message).
  int lone_kills_left = -1;
};

// One seeded schedule and the inbox it plays on; the server's thread and
// the test share it under the mutex.
struct Schedule {
  explicit Schedule(std::uint32_t seed) : rng(seed) {}

  std::mt19937 rng;
  std::mutex mutex;
  std::vector<Message> messages;  // ascending UID
  std::uint32_t next_uid = 1;
  Clock::time_point clear_at;
  peers::ScriptConnection* live = nullptr;  // the connection being served
  bool idle = true;
  // Messages whose fetch fails until the faults clear.
  std::set<std::uint32_t> refused;
  // Deliveries still to come while the watcher works, and after the clear:
  // those come just after a UID SEARCH found what there was, told of only
  // by the count at the end of its answer, as a server that syncs the
  // mailbox after each command tells of them.
  int deliveries_left = 0;
  int late_deliveries = 0;
  // UID FETCH answers for two or more new messages that give the first two
  // each other's UIDs, faults or not.
  int uid_swaps_left = 0;
  std::vector<std::string> changes_asked;  // commands that would change the mailbox
  // Messages outside the window whose text was asked for although the
  // connection had told their dates (with no EXPUNGE since).
  std::vector<std::uint32_t> old_texts_asked;
  // UIDs moved out of the inbox by the action sessions (those that log in
  // as the actions' user, the only ones allowed to change the mailbox).
  std::vector<std::uint32_t> moved;

  // Only messages that kill the connection fail, while faulty.
  bool quiet = false;

  bool faulty() const { return Clock::now() < clear_at; }
  bool noisy() const { return faulty() && !quiet; }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  // Mail there before the watcher starts may be older than the window;
  // mail delivered while it watches is new.
  Message& add(bool delivered = true) {
    Message m{next_uid++, chance(0.75), std::nullopt};
    const int kind = pick(0, 9);
    if (kind < 2 && !delivered) m.hours_old = pick(13, 40);  // outside the window
    else if (kind < 7) m.hours_old = pick(0, delivered ? 0 : 11);
    if (chance(0.3)) refused.insert(m.uid);
    else m.kills = chance(0.08);
    messages.push_back(m);
    return messages.back();
  }
  std::vector<const Message*> present() const {
    std::vector<const Message*> out;
    for (const auto& m : messages)
      if (!m.expunged) out.push_back(&m);
    return out;
  }
};

std::string answer(std::uint32_t seq, const Message& m, std::uint32_t shown_uid) {
  std::string h = fmt::format("{}Subject: u{}\r\n\r\n", m.has_from ? "From: a@b.example\r\n" : "", m.uid);
  std::string date = m.hours_old ? fmt::format(" INTERNALDATE \"{}\"", internal_date_hours_ago(*m.hours_old)) : "";
  return fmt::format("* {} FETCH (UID {} FLAGS (){} BODY[HEADER] {{{}}}\r\n{} BODY[TEXT] {{2}}\r\nx\n)\r\n", seq,
                     shown_uid, date, h.size(), h);
}

void serve(peers::ScriptConnection& c, Schedule& s) {
  std::unique_lock lock(s.mutex);
  struct Live {
    Schedule& s;
    peers::ScriptConnection& c;
    ~Live() {  // under the lock, taken again on every way out
      if (s.live == &c) s.live = nullptr;
    }
  } live{s, c};
  bool actor = false;
  std::uint32_t known = 0;  // the count this connection was told
  // The UIDs the last size answer named, while no EXPUNGE renumbered them.
  std::set<std::uint32_t> sized;
  // Those outside the window whose dates this connection told, likewise.
  std::set<std::uint32_t> dated_old;
  // What changed since the client last heard: EXPUNGEs (only where the
  // rules allow them) and the new count.
  // `waiting`: the client waits for news (IDLE, NOOP), which brings
  // deliveries more often.
  auto news = [&](bool expunges_allowed, bool waiting = false) {
    std::string out;
    if (expunges_allowed && s.noisy() && s.chance(0.1)) {
      auto p = s.present();
      if (!p.empty()) {
        const Message* gone = p[static_cast<std::size_t>(s.pick(0, static_cast<int>(p.size()) - 1))];
        std::uint32_t seq = 0;
        for (std::size_t i = 0; i < p.size(); ++i)
          if (p[i] == gone) seq = static_cast<std::uint32_t>(i + 1);
        const_cast<Message*>(gone)->expunged = true;
        out += fmt::format("* {} EXPUNGE\r\n", seq);
        sized.clear();
        dated_old.clear();
        if (known > 0) --known;
      }
    }
    if (s.faulty() && s.deliveries_left > 0 && s.chance(waiting ? 0.6 : 0.25)) {
      // Often several at once, so that one UID FETCH asks for them together.
      for (int n = s.pick(1, 3); n > 0 && s.deliveries_left > 0; --n) {
        --s.deliveries_left;
        s.add();
      }
    }
    const auto n = static_cast<std::uint32_t>(s.present().size());
    if (n != known) out += fmt::format("* {} EXISTS\r\n", n);
    known = n;
    return out;
  };
  auto send = [&](const std::string& text) {
    lock.unlock();
    c.send(text);
    lock.lock();
  };
  send("* OK ready\r\n");
  for (;;) {
    lock.unlock();
    auto line = c.read_line();
    lock.lock();
    if (!line) return;
    const std::string tag = line->substr(0, line->find(' '));
    const std::string cmd = line->substr(tag.size() + 1);
    if (s.noisy() && s.chance(0.03)) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(s.pick(100, 700)));
      lock.lock();
    }
    auto p = s.present();
    const std::uint32_t top_uid = p.empty() ? 0 : p.back()->uid;
    if (cmd.starts_with("LOGIN ")) {
      if (s.noisy() && s.chance(0.15)) {
        send(tag + " NO [UNAVAILABLE] try again later\r\n");
        continue;
      }
      actor = cmd.find(kActor) != std::string::npos;
      if (!actor) s.live = &c;
      send(tag + " OK logged in\r\n");
    } else if (cmd == "CAPABILITY") {
      send(fmt::format("* CAPABILITY IMAP4rev1{} MOVE\r\n{} OK done\r\n", s.idle ? " IDLE" : "", tag));
    } else if (actor && cmd.starts_with("CREATE ")) {
      send(tag + " NO [ALREADYEXISTS] it is there\r\n");
    } else if (actor && cmd.starts_with("UID MOVE ")) {
      const std::string set = cmd.substr(9, cmd.find(' ', 9) - 9);
      auto asked = set_members(set, std::max<std::uint32_t>(top_uid, 1));
      for (auto& m : s.messages)
        if (!m.expunged && asked.contains(m.uid)) {
          m.expunged = true;
          s.moved.push_back(m.uid);
        }
      send(tag + " OK moved\r\n");
    } else if (cmd.starts_with("SELECT ")) {
      known = static_cast<std::uint32_t>(p.size());
      send(fmt::format("* {} EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n* OK [UIDNEXT {}] ok\r\n{} OK done\r\n", known,
                       s.next_uid, tag));
    } else if (cmd == "NOOP" || cmd == "LOGOUT") {
      send(news(true, true) + tag + " OK done\r\n");
    } else if (cmd == "IDLE") {
      send("+ idling\r\n" + news(true, true));
      lock.unlock();
      auto done = c.read_line();
      lock.lock();
      if (!done) return;
      send(tag + " OK idle done\r\n");
    } else if (cmd.starts_with("SEARCH ") || cmd.starts_with("UID SEARCH ")) {
      const bool by_uid = cmd.starts_with("UID ");
      std::string out = news(by_uid);
      p = s.present();
      if (s.noisy() && s.chance(0.3)) {
        // A long search that says how far it got, slower than the low-speed window.
        for (int percent = 25; percent < 100; percent += 25) {
          send(out + fmt::format("* OK Searched {}% of the mailbox, ETA 0:01\r\n", percent));
          out.clear();
          lock.unlock();
          std::this_thread::sleep_for(150ms);
          lock.lock();
        }
      }
      std::string found = "* SEARCH";
      if (cmd.starts_with("UID SEARCH UID ")) {
        const std::uint32_t top = p.empty() ? 0 : p.back()->uid;
        auto asked = set_members(cmd.substr(15), top);
        for (const auto* m : p)
          if (asked.contains(m->uid)) found += fmt::format(" {}", m->uid);
      } else {
        for (std::size_t i = 0; i < p.size(); ++i) found += fmt::format(" {}", by_uid ? p[i]->uid : i + 1);
      }
      found += "\r\n";
      if (!s.faulty() && s.late_deliveries > 0 && cmd.starts_with("UID SEARCH UID ")) {
        --s.late_deliveries;
        // Often two at once, which one UID FETCH then asks for.
        for (int n = s.pick(1, 2); n > 0; --n) s.add();
        known = static_cast<std::uint32_t>(s.present().size());
        found += fmt::format("* {} EXISTS\r\n", known);
      }
      send(out + found + tag + " OK done\r\n");
    } else if (cmd.starts_with("FETCH ") || cmd.starts_with("UID FETCH ")) {
      const bool by_uid = cmd.starts_with("UID ");
      std::string out = news(by_uid);
      p = s.present();
      const std::size_t at = by_uid ? 10 : 6;
      const std::string set = cmd.substr(at, cmd.find(' ', at) - at);
      const std::string items = cmd.substr(cmd.find(' ', at) + 1);
      const bool metadata = items.find("BODY") == std::string::npos;
      const bool dated = items.find("INTERNALDATE") != std::string::npos;
      std::vector<std::pair<std::uint32_t, const Message*>> named;  // sequence number, message
      auto asked = set_members(set, by_uid ? std::max<std::uint32_t>(top_uid, 1) : static_cast<std::uint32_t>(p.size()));
      for (std::size_t i = 0; i < p.size(); ++i)
        if (asked.contains(by_uid ? p[i]->uid : static_cast<std::uint32_t>(i + 1)))
          named.emplace_back(static_cast<std::uint32_t>(i + 1), p[i]);
      const bool faulty = s.noisy();
      if (!metadata)
        for (const auto& [seq, m] : named)
          if (dated_old.contains(m->uid)) s.old_texts_asked.push_back(m->uid);
      bool kills = false;
      for (const auto& [seq, m] : named) kills = kills || (s.faulty() && !metadata && m->kills);
      if (kills && named.size() == 1)
        for (auto& lone : s.messages)
          if (lone.uid == named[0].second->uid && lone.lone_kills_left >= 0) {
            kills = lone.lone_kills_left > 0;
            if (kills) --lone.lone_kills_left;
          }
      if (kills) {
        std::string body;
        for (const auto& [seq, m] : named) body += answer(seq, *m, m->uid);
        send(out + body.substr(0, body.size() / 2));
        return c.close();
      }
      bool refused = false;
      for (const auto& [seq, m] : named) refused = refused || (s.faulty() && !metadata && s.refused.contains(m->uid));
      if (refused || (faulty && s.chance(0.05))) {
        send(out + tag + " NO [SERVERBUG] cannot read that message now\r\n");
        continue;
      }
      std::vector<std::uint32_t> shown;
      for (const auto& [seq, m] : named) shown.push_back(m->uid);
      if (metadata) sized.clear();
      // UIDs tied to the wrong numbers, within one answer.
      if (faulty && !metadata && shown.size() >= 2 && s.chance(0.2)) std::swap(shown[0], shown[1]);
      // The same in UID FETCH answers of new mail, which come after the
      // catch-ups, so also after the clear.
      if (by_uid && !metadata && shown.size() >= 2 && s.uid_swaps_left > 0) {
        --s.uid_swaps_left;
        std::swap(shown[0], shown[1]);
      }
      // One message under its neighbour's UID, which the size answer gave
      // to the neighbour: only the two answers together show it.
      if (faulty && !metadata && named.size() == 1 && s.chance(0.3)) {
        const std::uint32_t seq = named[0].first;
        for (std::uint32_t other : {seq + 1, seq - 1}) {
          if (other < 1 || other > p.size() || !sized.contains(named[0].second->uid) ||
              !sized.contains(p[other - 1]->uid))
            continue;
          shown[0] = p[other - 1]->uid;
          break;
        }
      }
      const bool leaves_out = faulty && named.size() > 1 && s.chance(0.3);
      std::string body;
      for (std::size_t i = 0; i < named.size(); ++i) {
        if (leaves_out && s.chance(0.4)) continue;
        const auto& [seq, m] = named[i];
        // Numbers told beside an EXPUNGE may be from before it.
        if (metadata && out.find("EXPUNGE") == std::string::npos) {
          sized.insert(m->uid);
          if (dated && m->hours_old && *m->hours_old >= 12) dated_old.insert(m->uid);
        }
        const std::string date =
            dated && m->hours_old ? fmt::format(" INTERNALDATE \"{}\"", internal_date_hours_ago(*m->hours_old)) : "";
        body += metadata ? fmt::format("* {} FETCH (UID {} RFC822.SIZE 90{})\r\n", seq, m->uid, date)
                         : answer(seq, *m, shown[i]);
      }
      if (faulty && !metadata && s.chance(0.08)) {
        // The line dropped in the middle of the answer.
        send((out + body).substr(0, (out.size() + body.size()) / 2));
        return c.close();
      }
      send(out + body + tag + " OK done\r\n");
    } else {
      s.changes_asked.push_back(cmd);
      send(tag + " BAD not here\r\n");
    }
  }
}

std::uint32_t env_number(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// The UIDs a give-up report names ("UID 3,9" or "UID 3,9,...").
std::vector<std::uint32_t> named_uids(const std::string& text) {
  std::vector<std::uint32_t> out;
  for (auto at = text.find("could not fetch"); at != std::string::npos; at = text.find("could not fetch", at + 1)) {
    auto uid = text.find("UID ", at);
    if (uid == std::string::npos) break;
    std::size_t i = uid + 4;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ',')) {
      std::size_t j = i;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j > i) out.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(i, j - i))));
      i = j < text.size() && text[j] == ',' ? j + 1 : j;
      if (j == i) break;
    }
  }
  return out;
}

// The line works and the rest of the mail flows: the account says
// "connecting" once, at the start, then only "connected", however often a
// message ended its connection.
void expect_connected_throughout(const std::vector<Event>& all, const std::string& id) {
  std::vector<std::string> statuses;
  for (const auto& e : all)
    if (e.name == "account:status" && e.payload.value("id", std::string()) == id)
      statuses.push_back(e.payload.at("status").get<std::string>() +
                         (e.payload.at("message").is_string() ? ": " + e.payload.at("message").get<std::string>() : ""));
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "connecting");
  for (std::size_t i = 1; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], "connected") << "status " << i;
}

class FaultSchedules : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = imap::imap_settings();
    auto t = quick_timings();
    t.give_up_span = 800ms;
    t.given_up_retry = 1s;
    t.retry_pause = 500ms;
    // Long enough that mail waiting for the IDLE time-out misses the bound.
    t.idle_wait = 15s;
    imap::set_watch_timings(t);
  }
  void TearDown() override {
    imap::set_watch_timings({});
    imap::set_imap_settings(saved_);
  }
  imap::ImapSettings saved_;
  DataDir data;
  EventCapture events;
};

// One stored message that cannot be read (its answer kills the connection,
// or the server refuses it), and no other fault: the watcher reads the rest
// (narrowing its fetches until a killing message fails alone), and later
// mail too, gives the message up once after the span, and announces it
// once it can be read, on the connection it has.
TEST_F(FaultSchedules, AMessageThatCannotBeReadFailsAlone) {
  const peers::TlsFiles tls{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"};
  struct Case {
    bool kills;  // else refused
    bool idle;
  };
  for (const auto c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    const std::string id = fmt::format("{}-{}", c.kills ? "kills" : "refused", c.idle ? "idle" : "poll");
    SCOPED_TRACE(id);
    Schedule s(7);
    s.quiet = true;
    s.idle = c.idle;
    s.clear_at = Clock::now() + 1h;
    for (int i = 0; i < 7; ++i) s.messages.push_back(Message{s.next_uid++, true, 1});
    const std::uint32_t killer = s.messages[3].uid;
    if (c.kills) s.messages[3].kills = true;
    else s.refused.insert(killer);
    auto mail_of = [&](const std::vector<Event>& all) {
      std::multiset<std::uint32_t> out;
      for (const auto& e : all)
        if (e.name == "mail:new" && e.payload.value("accountId", std::string()) == id)
          out.insert(e.payload.at("uid").get<std::uint32_t>());
      return out;
    };
    auto given_up_of = [&](const std::vector<Event>& all) {
      std::multiset<std::uint32_t> out;
      for (const auto& e : all)
        if (e.payload.value("accountId", std::string()) == id && (e.name == "mail:poll" || e.name == "mail:catchup") &&
            e.payload.at("error").is_string())
          for (auto uid : named_uids(e.payload.at("error").get<std::string>())) out.insert(uid);
      return out;
    };
    auto all_but_killer = [&](const std::vector<Event>& all) {
      auto got = mail_of(all);
      std::lock_guard lock(s.mutex);
      for (const auto& m : s.messages)
        if (m.uid != killer && !got.contains(m.uid)) return false;
      return true;
    };
    peers::ScriptServer server(tls, [&](peers::ScriptConnection& conn) { serve(conn, s); }, 1000);
    imap::set_imap_settings(imap::ImapSettings{"127.0.0.1", server.port(), 60s, 1024, 300ms});
    auto account = icloud_account(id, "me@mail.test");
    data.save({account});
    RunningWatcher watcher(data.handle, account);
    EXPECT_TRUE(events.wait_for(all_but_killer, 10s)) << "the other stored messages were not all announced";
    {
      std::lock_guard lock(s.mutex);
      for (int i = 0; i < 2; ++i) s.messages.push_back(Message{s.next_uid++, true, 0});
    }
    EXPECT_TRUE(events.wait_for(all_but_killer, 10s)) << "mail delivered after the catch-up was not announced";
    EXPECT_TRUE(events.wait_for([&](const std::vector<Event>& all) { return given_up_of(all).contains(killer); }, 10s))
        << "the message was never given up";
    {
      // Readable now; the connection stays.
      std::lock_guard lock(s.mutex);
      s.messages[3].kills = false;
      s.refused.clear();
    }
    EXPECT_TRUE(events.wait_for([&](const std::vector<Event>& all) { return mail_of(all).contains(killer); }, 10s))
        << "the message was not announced once it could be read";
    std::this_thread::sleep_for(300ms);
    watcher.stop();
    const auto all = events.all();
    const auto got = mail_of(all);
    for (const auto& m : s.messages) EXPECT_EQ(got.count(m.uid), 1u) << "UID " << m.uid;
    EXPECT_EQ(given_up_of(all).count(killer), 1u);
    for (const auto& e : all)
      if (e.name == "mail:new" && e.payload.value("accountId", std::string()) == id)
        EXPECT_EQ(e.payload.at("subject"), fmt::format("u{}", e.payload.at("uid").get<std::uint32_t>()));
    expect_connected_throughout(all, id);
  }
}

// A message whose lone fetch met two drops of the line, which then works:
// asked for again at the next pass once a fetch went through, not after
// half the give-up span, on a connection that never said "error".
TEST_F(FaultSchedules, AMessageAfterTwoDropsIsAskedForAgainOnceTheLineIsWell) {
  const peers::TlsFiles tls{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"};
  auto t = imap::watch_timings();
  t.give_up_span = imap::WatchTimings{}.give_up_span;
  imap::set_watch_timings(t);
  for (const bool idle : {true, false}) {
    const std::string id = idle ? "two-drops-idle" : "two-drops-poll";
    SCOPED_TRACE(id);
    Schedule s(5);
    s.quiet = true;
    s.idle = idle;
    s.clear_at = Clock::now() + 1h;
    for (int i = 0; i < 7; ++i) s.messages.push_back(Message{s.next_uid++, true, 1});
    const std::uint32_t dropped = s.messages[3].uid;
    s.messages[3].kills = true;
    s.messages[3].lone_kills_left = 2;
    peers::ScriptServer server(tls, [&](peers::ScriptConnection& conn) { serve(conn, s); }, 1000);
    imap::set_imap_settings(imap::ImapSettings{"127.0.0.1", server.port(), 60s, 1024, 300ms});
    auto account = icloud_account(id, "me@mail.test");
    data.save({account});
    RunningWatcher watcher(data.handle, account);
    auto announced = [&](const std::vector<Event>& all) {
      std::multiset<std::uint32_t> out;
      for (const auto& e : all)
        if (e.name == "mail:new" && e.payload.value("accountId", std::string()) == id)
          out.insert(e.payload.at("uid").get<std::uint32_t>());
      return out;
    };
    EXPECT_TRUE(events.wait_for([&](const std::vector<Event>& all) { return announced(all).size() == 7; }, 10s))
        << "the message was not asked for again soon after the line came back";
    watcher.stop();
    const auto all = events.all();
    for (const auto& m : s.messages) EXPECT_EQ(announced(all).count(m.uid), 1u) << "UID " << m.uid;
    {
      std::lock_guard lock(s.mutex);
      EXPECT_EQ(s.messages[3].lone_kills_left, 0) << "UID " << dropped << " was not asked for alone twice";
    }
    expect_connected_throughout(all, id);
  }
}

// A message the server refuses, with the watcher started again after each
// catch-up, sooner than the give-up span: its failures count across the
// watchers, it is given up once the span is over and reported once, not
// again by later watchers nor by a program restart over the same data
// folder, and announced once it can be read, on the connection it has.
TEST_F(FaultSchedules, GiveUpBookkeepingOutlivesWatcherAndProgramRestarts) {
  const peers::TlsFiles tls{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"};
  const std::string id = "restarts";
  Schedule s(11);
  s.quiet = true;
  s.clear_at = Clock::now() + 1h;
  for (int i = 0; i < 4; ++i) s.messages.push_back(Message{s.next_uid++, true, 1});
  const std::uint32_t refused = s.messages[1].uid;
  s.refused.insert(refused);
  auto of_account = [&](const std::vector<Event>& all, const std::string& name) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : all)
      if (e.name == name && e.payload.value("accountId", std::string()) == id) out.push_back(e.payload);
    return out;
  };
  auto announced = [&](const std::vector<Event>& all) {
    std::multiset<std::uint32_t> out;
    for (const auto& p : of_account(all, "mail:new")) out.insert(p.at("uid").get<std::uint32_t>());
    return out;
  };
  auto reports = [&](const std::vector<Event>& all) {
    std::size_t n = 0;
    for (const char* name : {"mail:poll", "mail:catchup"})
      for (const auto& p : of_account(all, name))
        if (p.at("error").is_string()) n += std::ranges::count(named_uids(p.at("error").get<std::string>()), refused);
    return n;
  };
  auto catchups = [&](const std::vector<Event>& all) { return of_account(all, "mail:catchup").size(); };
  peers::ScriptServer server(tls, [&](peers::ScriptConnection& conn) { serve(conn, s); }, 1000);
  imap::set_imap_settings(imap::ImapSettings{"127.0.0.1", server.port(), 60s, 1024, 300ms});
  auto account = icloud_account(id, "me@mail.test");
  data.save({account});
  // Each watcher lives for one catch-up, which tries the message once.
  auto one_catch_up = [&](const spine::AppHandle& h) {
    const auto before = catchups(events.all());
    RunningWatcher watcher(h, account);
    EXPECT_TRUE(events.wait_for([&](const std::vector<Event>& all) { return catchups(all) > before; }, 10s));
  };
  int restarts = 0;
  for (; restarts < 20 && reports(events.all()) == 0; ++restarts) one_catch_up(data.handle);
  ASSERT_EQ(reports(events.all()), 1u) << "after " << restarts << " watchers";
  EXPECT_GE(restarts, 3);
  for (int i = 0; i < 2; ++i) one_catch_up(data.handle);

  // Longer than the span and the passes: a program that forgot would
  // report it again.
  // What the program writes at its restart, before the next one reads it.
  failing_mail::flush_store_of(data.handle);
#ifdef TANDREL_TEST_BUILD
  const auto read_elsewhere = failing_mail::reads_off_the_local_pool();
#endif
  spine::AppState fresh;
  spine::AppHandle restarted = data.handle;
  restarted.state = &fresh;
  {
    RunningWatcher watcher(restarted, account);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(reports(events.all()), 1u);
#ifdef TANDREL_TEST_BUILD
    EXPECT_EQ(failing_mail::reads_off_the_local_pool(), read_elsewhere) << "the record was read on a task thread";
#endif
    EXPECT_EQ(announced(events.all()).count(refused), 0u);
    {
      // Readable now; the connection stays.
      std::lock_guard lock(s.mutex);
      s.refused.clear();
    }
    const auto runs = catchups(events.all());
    EXPECT_TRUE(events.wait_for([&](const std::vector<Event>& all) { return announced(all).contains(refused); }, 10s));
    EXPECT_EQ(catchups(events.all()), runs) << "found by a new connection, not the one it had";
    std::this_thread::sleep_for(300ms);
  }
  const auto all = events.all();
  EXPECT_EQ(announced(all).count(refused), 1u);
  EXPECT_EQ(reports(all), 1u);
}

TEST_F(FaultSchedules, EveryMessageIsDecidedOnceAfterTheFaultsClear) {
  const std::uint32_t only = env_number("TANDREL_FAULT_SEED", 0);
  const std::uint32_t count = only ? 1 : env_number("TANDREL_FAULT_SCHEDULES", 12);
  const peers::TlsFiles tls{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"};
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t seed = only ? only : 1000 + k;
    SCOPED_TRACE(fmt::format("seed {} (TANDREL_FAULT_SEED={} runs it alone)", seed, seed));
    Schedule s(seed);
    for (int i = s.pick(15, 25); i > 0; --i) s.add(false);
    {
      // At least one message that kills the connection, among mail the
      // watcher has to read.
      Message& m = s.messages[static_cast<std::size_t>(s.pick(0, static_cast<int>(s.messages.size()) - 1))];
      m.kills = true;
      s.refused.erase(m.uid);
    }
    s.deliveries_left = s.pick(5, 12);
    s.late_deliveries = s.pick(1, 3);
    s.uid_swaps_left = s.pick(0, 2);
    s.idle = s.pick(0, 3) != 0;
    s.clear_at = Clock::now() + std::chrono::milliseconds(s.pick(1500, 2500));
    const std::string id = fmt::format("faults{}", seed);
    // Due once the faults cleared: every message in the window still in
    // the inbox, announced (with a From) or reported (without).
    auto due = [&](bool with_from) {
      std::lock_guard lock(s.mutex);
      std::set<std::uint32_t> out;
      for (const auto& m : s.messages)
        if (!m.expunged && m.has_from == with_from && (!m.hours_old || *m.hours_old < 12)) out.insert(m.uid);
      return out;
    };
    auto uids_of = [&](const std::vector<Event>& all, const std::string& name) {
      std::multiset<std::uint32_t> out;
      for (const auto& e : all) {
        if (e.name != name || e.payload.value("accountId", std::string()) != id) continue;
        if (name == "mail:new") out.insert(e.payload.at("uid").get<std::uint32_t>());
        else
          for (auto& u : e.payload.at("uids")) out.insert(u.get<std::uint32_t>());
      }
      return out;
    };
    auto announced = [&](const std::vector<Event>& all) { return uids_of(all, "mail:new"); };
    bool all_in = false;
    {
      peers::ScriptServer server(tls, [&](peers::ScriptConnection& conn) { serve(conn, s); }, 1000);
      // The rule's window scaled down with everything else: stalls and slow
      // searches pass it.
      imap::set_imap_settings(imap::ImapSettings{"127.0.0.1", server.port(), 60s, 1024, 300ms});
      auto account = icloud_account(id, "me@mail.test");
      data.save({account});
      RunningWatcher watcher(data.handle, account);
      std::this_thread::sleep_until(s.clear_at);
      {
        // A server that recovers may drop its connections, or keep them:
        // then the watcher must ask for what failed on the same one.
        std::lock_guard lock(s.mutex);
        if (s.live && s.chance(0.5)) s.live->close();
      }
      all_in = events.wait_for(
          [&](const std::vector<Event>& all) {
            auto got = announced(all);
            {
              std::lock_guard lock(s.mutex);
              if (s.late_deliveries > 0) return false;
            }
            for (auto uid : due(true))
              if (!got.contains(uid)) return false;
            auto reported = uids_of(all, "mail:skipped");
            for (auto uid : due(false))
              if (!reported.contains(uid)) return false;
            return true;
          },
          10s);
      // Anything announced twice would come in this time.
      std::this_thread::sleep_for(300ms);
      watcher.stop();
      // Each message archived as it was shown: the one moved must be the one
      // shown, whatever the answers it was read from.
      for (const auto& e : events.all()) {
        if (e.name != "mail:new" || e.payload.value("accountId", std::string()) != id) continue;
        imap::ActionRequest rq;
        rq.uid = e.payload.at("uid").get<std::uint32_t>();
        rq.uid_validity = e.payload.at("uidValidity").get<std::uint32_t>();
        rq.action = "archive";
        rq.email = std::string(kActor);
        rq.password = kPassword;
        rq.provider = "icloud";
        std::size_t before;
        {
          std::lock_guard lock(s.mutex);
          before = s.moved.size();
        }
        auto done = imap::execute_action_sync(rq);
        std::lock_guard lock(s.mutex);
        std::vector<std::string> moved;
        for (std::size_t i = before; i < s.moved.size(); ++i) moved.push_back(fmt::format("u{}", s.moved[i]));
        EXPECT_EQ(moved, std::vector<std::string>{e.payload.at("subject").get<std::string>()})
            << "archiving the message shown as " << e.payload.at("subject") << " moved another"
            << (done ? "" : ": " + done.error());
      }
    }

    const auto all = events.all();
    const auto got = announced(all);
    EXPECT_TRUE(all_in) << "not every message was announced or reported within 10 s of the faults clearing";
    std::lock_guard lock(s.mutex);
    for (const auto& m : s.messages) {
      SCOPED_TRACE(fmt::format("UID {}{}{}{}", m.uid, m.has_from ? "" : " without From",
                               m.hours_old ? fmt::format(", {} hours old", *m.hours_old) : "",
                               m.expunged ? ", expunged" : ""));
      const bool in_window = !m.hours_old || *m.hours_old < 12;
      const std::size_t times = got.count(m.uid);
      if (!m.has_from || !in_window) EXPECT_EQ(times, 0u);
      else if (!m.expunged) EXPECT_EQ(times, 1u);
      else EXPECT_LE(times, 1u);
    }
    for (const auto& e : all) {
      if (e.name != "mail:new" || e.payload.value("accountId", std::string()) != id) continue;
      EXPECT_EQ(e.payload.at("subject"), fmt::format("u{}", e.payload.at("uid").get<std::uint32_t>()))
          << "announced under another message's UID";
    }
    // Without a From: reported once each, those in the window for sure.
    const auto skipped = uids_of(all, "mail:skipped");
    std::multiset<std::uint32_t> given_up;
    for (const auto& e : all) {
      if (e.payload.value("accountId", std::string()) != id) continue;
      if ((e.name == "mail:poll" || e.name == "mail:catchup") && e.payload.at("error").is_string())
        for (auto uid : named_uids(e.payload.at("error").get<std::string>())) given_up.insert(uid);
    }
    for (const auto& m : s.messages) {
      if (m.has_from) continue;
      const bool in_window = !m.hours_old || *m.hours_old < 12;
      if (in_window && !m.expunged) EXPECT_EQ(skipped.count(m.uid), 1u) << "UID " << m.uid << " without From";
      else EXPECT_LE(skipped.count(m.uid), 1u) << "UID " << m.uid << " without From";
    }
    for (auto uid : given_up) EXPECT_EQ(given_up.count(uid), 1u) << "UID " << uid << " reported given up twice";
    EXPECT_TRUE(s.changes_asked.empty()) << s.changes_asked.front();
    EXPECT_TRUE(s.old_texts_asked.empty()) << "the text of UID " << s.old_texts_asked.front()
                                           << " was asked for, though its date lay before the window";
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
