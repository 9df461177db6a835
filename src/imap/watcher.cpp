#include "imap/watcher.h"

#include "account_list/account_store.h"
#include "account_list/secrets.h"
#include "failing_mail/failing_mail.h"
#include "spine/emitters.h"
#include "spine/events.h"
#include "spine/log.h"
#include "imap/fetch.h"
#include "imap/session.h"
#include "platform/runtime/runtime.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace imap {

namespace {

using std::chrono::milliseconds;
using Records = std::vector<accounts::InboxMessage>;
using Strand = asio::strand<asio::io_context::executor_type>;

std::mutex g_timings_mutex;
WatchTimings g_timings;

class Control final : public WatchStop, public std::enable_shared_from_this<Control> {
 public:
  explicit Control(Strand strand) : strand_(strand), timer_(strand) {}

  void request_stop() override {
    stopped_ = true;
    {
      std::lock_guard lock(mutex_);
      if (socket_) socket_->shutdown();
    }
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->timer_.cancel(); });
  }
  bool stop_requested() const override { return stopped_.load(); }

  // Where this watcher's blocking steps run, one at a time.
  rt::BlockingLane& lane() { return lane_; }

  // The live connection's socket, shut down by a stop. Answers false when
  // the stop came first (the socket is then shut down already).
  bool attach(imap_client::SocketHandle* socket) {
    std::lock_guard lock(mutex_);
    socket_ = socket;
    if (stopped_) socket->shutdown();
    return !stopped_;
  }
  void detach() {
    std::lock_guard lock(mutex_);
    socket_ = nullptr;
  }

  // Ends early on a stop. Runs on the strand, like the cancel a stop posts.
  asio::awaitable<void> sleep(milliseconds delay) {
    if (stopped_) co_return;
    timer_.expires_after(delay);
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer_.async_wait(token);
  }

 private:
  Strand strand_;
  asio::steady_timer timer_;
  rt::BlockingLane lane_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  imap_client::SocketHandle* socket_ = nullptr;
};

// The INBOX UIDs this task announced, under the UIDVALIDITY they belong to,
// kept across reconnects: every catch-up lists its window again. The lowest
// (oldest) are forgotten first.
constexpr std::size_t kRememberedUids = 20'000;
struct Announced {
  std::optional<std::uint32_t> uid_validity;
  std::set<std::uint32_t> uids;

  // True when the message is new to the task, which then remembers it.
  bool note(std::optional<std::uint32_t> validity, std::optional<std::uint32_t> uid) {
    if (!uid || !validity) return true;
    if (validity != uid_validity) {
      uid_validity = validity;
      uids.clear();
    }
    if (!uids.insert(*uid).second) return false;
    if (uids.size() > kRememberedUids) uids.erase(uids.begin());
    return true;
  }
  bool has(std::optional<std::uint32_t> validity, std::uint32_t uid) const {
    return validity && validity == uid_validity && uids.contains(uid);
  }
};

// Failed fetches of messages not yet read, kept across connections, so
// that a connection that drops soon does not start a message's give-up
// span over; under the UIDVALIDITY they belong to. `since_ms`: the start of
// the earliest catch-up window they were found in, which the next
// catch-up reaches back to, or they would fall out of its window unread.
struct KnownFailures {
  std::optional<std::uint32_t> uid_validity;
  std::map<std::uint32_t, FetchTries> tries;
  std::uint64_t since_ms = UINT64_MAX;

  std::map<std::uint32_t, FetchTries>& of(std::optional<std::uint32_t> validity) {
    if (validity != uid_validity) {
      uid_validity = validity;
      tries.clear();
    }
    if (tries.empty()) since_ms = UINT64_MAX;
    return tries;
  }
};

// Given up and reported: each later connection asks for them again by UID,
// quietly, under the UIDVALIDITY they belong to. Per UID, the start of the
// window it was found in (0: found as new mail): one read from before it is
// not announced. The lowest are forgotten first.
struct GivenUp {
  std::optional<std::uint32_t> uid_validity;
  std::map<std::uint32_t, std::uint64_t> since_ms;

  std::map<std::uint32_t, std::uint64_t>& of(std::optional<std::uint32_t> validity) {
    if (validity != uid_validity) {
      uid_validity = validity;
      since_ms.clear();
    }
    return since_ms;
  }
  void add(std::optional<std::uint32_t> validity, std::uint32_t uid, std::uint64_t since) {
    auto& all = of(validity);
    all.try_emplace(uid, since);
    if (all.size() > kRememberedUids) all.erase(all.begin());
  }
};

// A message whose answer killed a session, and the narrowing that finds
// such messages, under the UIDVALIDITY they belong to. A killer is never
// asked for with other mail: alone, after the rest, soon while it is not
// given up (each death counts towards the span), at the slow interval once
// it is. `since_ms` as GivenUp's.
struct Killer {
  FetchTries tries;
  bool given_up = false;
  std::uint64_t since_ms = 0;
  // Tried once the line had proved well after its last failure, and
  // failed: the failures are the message's, not the line's.
  bool failed_on_a_well_line = false;
};
struct Killers {
  std::optional<std::uint32_t> uid_validity;
  Narrowing narrow;
  std::map<std::uint32_t, Killer> found;

  Killers& of(std::optional<std::uint32_t> validity) {
    if (validity != uid_validity) {
      uid_validity = validity;
      narrow = {};
      found.clear();
    }
    return *this;
  }
};

struct Watch {
  spine::AppHandle handle;
  accounts::Account account;
  std::string password;
  WatchTimings timings;
  std::shared_ptr<Control> control;
  Announced announced;
  // Given up once and reported: tried again by later connections, never
  // reported again.
  Announced reported_given_up;
  KnownFailures failures;
  // Given up and not reported yet, as the next report names them.
  std::vector<std::uint32_t> to_report;
  unsigned to_report_attempts = 0;
  GivenUp given_up;
  std::chrono::steady_clock::time_point given_up_tried{};
  Killers killers;
  // The account's record of all of the above that outlives this watcher;
  // and the checkpoint of the connection in progress, whose failures go
  // into it too.
  std::shared_ptr<failing_mail::Store> record;
  const UidCheckpoint* checkpoint = nullptr;
  // When a fetch last went through on a living session.
  std::chrono::steady_clock::time_point line_well{};
  // Set when a message's answer ended the connection in progress.
  bool ended_by_message = false;

  bool stopped() const { return control->stop_requested(); }
  void log(std::string_view stage, std::string_view message) const {
    log_imap(stage, account.id, account.email, message);
  }
};

// One open connection: the session, its socket handle and the SELECT answer.
struct Live {
  Connection conn;
  imap_client::Mailbox mailbox;
  bool idle = false;
};

// How one connection ended: with an error text, or without one (the stale
// case); `connected` tells whether it got as far as "connected".
struct ConnectionEnd {
  std::optional<std::string> error;
  bool connected = false;
  // A message's answer ended it: the account is not in error, the message
  // is what the failing-mail record reports.
  bool by_message = false;
};

void emit_status(const Watch& w, const std::string& status, std::optional<std::string> message) {
  try {
    accounts::Json payload = accounts::AccountStatusEvent{w.account.id, status, std::move(message)};
    spine::emit("account:status", payload);
  } catch (...) {
  }
}

// Announces what the task has not announced before; answers how many.
std::size_t emit_records(Watch& w, const Live& live, const Records& records) {
  std::size_t n = 0;
  for (const auto& m : records) {
    if (!w.announced.note(live.mailbox.uid_validity, m.uid)) continue;
    emit_inbox_message(w.handle, m, live.mailbox.uid_validity);
    ++n;
  }
  return n;
}

std::optional<std::uint64_t> newest_internal_date(const Records& records) {
  std::optional<std::uint64_t> newest;
  for (const auto& m : records)
    if (m.internal_date_ms && (!newest || *m.internal_date_ms > *newest)) newest = m.internal_date_ms;
  return newest;
}

// The account list lives in a file (and its secrets in the keyring), so its
// updates are blocking steps too; a stopped watcher writes nothing more.
asio::awaitable<void> store_last_polled_at(Watch& w, std::uint64_t ms) {
  w.account.last_polled_at = ms;
  auto job = [h = w.handle, id = w.account.id, ms, control = w.control.get()] {
    if (!control->stop_requested()) (void)accounts::update_account_last_polled_at(h, id, ms);
  };
  co_await rt::on_lane(w.control->lane(), std::move(job));
}

asio::awaitable<void> store_catchup_since(Watch& w, std::uint64_t ms) {
  w.account.catchup_since_ms = ms;
  auto job = [h = w.handle, id = w.account.id, ms, control = w.control.get()] {
    if (!control->stop_requested()) (void)accounts::update_account_catchup_since_ms(h, id, ms);
  };
  co_await rt::on_lane(w.control->lane(), std::move(job));
}

// True while a message the connection found is not read yet: the stored
// mark then waits, so that a catch-up after a restart still reaches it.
bool holds_mark(const UidCheckpoint& checkpoint) {
  if (!checkpoint.behind.empty()) return true;
  return std::ranges::any_of(checkpoint.failures, [](const auto& e) { return e.second.attempts > 0; });
}

// After new mail in the IDLE or poll loop: the mark only moves forward.
std::optional<std::uint64_t> raised_catchup_since(const Watch& w, const UidCheckpoint& checkpoint,
                                                  const Records& records) {
  if (holds_mark(checkpoint)) return std::nullopt;
  auto newest = newest_internal_date(records);
  if (!newest) return std::nullopt;
  if (w.account.catchup_since_ms && *newest <= *w.account.catchup_since_ms) return std::nullopt;
  return newest;
}

// True when the wall clock jumped past the stale gap since the last pass.
std::optional<std::uint64_t> stale_elapsed(const Watch& w) {
  if (!w.account.last_polled_at) return std::nullopt;
  std::uint64_t now = spine::unix_ms_now();
  std::uint64_t elapsed = now > *w.account.last_polled_at ? now - *w.account.last_polled_at : 0;
  if (elapsed <= w.timings.stale_gap_ms) return std::nullopt;
  return elapsed;
}

std::uint64_t wall_ms_of(std::chrono::steady_clock::time_point at) {
  const auto ago = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - at).count();
  const std::uint64_t now = spine::unix_ms_now();
  return ago <= 0 ? now : now - std::min<std::uint64_t>(now, static_cast<std::uint64_t>(ago));
}

std::chrono::steady_clock::time_point steady_of(std::uint64_t wall_ms) {
  const std::uint64_t now = spine::unix_ms_now();
  return std::chrono::steady_clock::now() - milliseconds(now > wall_ms ? now - wall_ms : 0);
}

// What the watcher knows of failing mail, written to the account's record:
// counted failures, those given up and reported, and the messages found
// failing alone, under the mailbox's UIDVALIDITY.
void keep_record(Watch& w, std::optional<std::uint32_t> validity) {
  if (!validity) return;
  const auto before = w.record->of(w.account.id);
  failing_mail::AccountFailures out;
  auto put = [&](std::uint32_t uid, const FetchTries* tries, bool reported, std::uint64_t window) {
    const std::string key = failing_mail::imap_key(*validity, uid);
    auto& f = out[key];
    if (auto it = before.find(key); it != before.end()) f = it->second;
    if (tries && tries->attempts > 0) {
      if (f.count == 0) f.first_ms = wall_ms_of(tries->first);
      f.count = std::max(f.count, tries->attempts);
    }
    f.reported = f.reported || reported;
    if (window != 0) f.window_ms = f.window_ms == 0 ? window : std::min(f.window_ms, window);
  };
  const auto& known = w.failures.of(validity);
  for (const auto& [uid, tries] : known) put(uid, &tries, false, w.failures.since_ms == UINT64_MAX ? 0 : w.failures.since_ms);
  if (w.checkpoint) {
    for (const auto& [uid, tries] : w.checkpoint->behind)
      if (tries.attempts > 0) put(uid, &tries, false, w.checkpoint->behind_since_ms);
    for (const auto& [uid, tries] : w.checkpoint->failures)
      if (tries.attempts > 0) put(uid, &tries, false, 0);
  }
  for (const auto& [uid, since] : w.given_up.of(validity)) put(uid, nullptr, true, since);
  for (const auto& [uid, killer] : w.killers.of(validity).found) put(uid, &killer.tries, killer.given_up, killer.since_ms);
  // Failed fetches of mail read since, or gone, are forgotten with it.
  std::erase_if(out, [&](const auto& e) { return !e.second.reported && e.second.count == 0; });
  w.record->replace(w.account.id, std::move(out));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_imap_key(std::string_view key) {
  auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint32_t validity = 0, uid = 0;
  auto a = std::from_chars(key.data(), key.data() + colon, validity);
  auto b = std::from_chars(key.data() + colon + 1, key.data() + key.size(), uid);
  if (a.ec != std::errc{} || a.ptr != key.data() + colon || b.ec != std::errc{} || b.ptr != key.data() + key.size())
    return std::nullopt;
  return std::pair{validity, uid};
}

// What earlier watchers of the account knew, under the UIDVALIDITY most of
// it was found under: counted on, and nothing reported again.
void restore_record(Watch& w) {
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, failing_mail::Failure>>> by_validity;
  for (const auto& [key, f] : w.record->of(w.account.id))
    if (auto parsed = parse_imap_key(key)) by_validity[parsed->first].push_back({parsed->second, f});
  if (by_validity.empty()) return;
  auto most = std::ranges::max_element(by_validity, {}, [](const auto& e) { return e.second.size(); });
  const std::uint32_t validity = most->first;
  auto& known = w.failures.of(validity);
  for (const auto& [uid, f] : most->second) {
    if (f.reported) {
      w.given_up.add(validity, uid, f.window_ms);
      (void)w.reported_given_up.note(validity, uid);
      continue;
    }
    const auto first = steady_of(f.first_ms);
    known[uid] = FetchTries{f.count, first, first};
    if (f.window_ms != 0) w.failures.since_ms = std::min(w.failures.since_ms, f.window_ms);
  }
}

// Notes the messages a pass gave up: each is reported once in the run, and
// kept for later connections. `behind`: those the catch-up's window found.
void note_given_up(Watch& w, const Live& live, const UidCheckpoint& checkpoint, const std::set<std::uint32_t>& behind) {
  // Asked for again a slow interval after it was given up.
  if (!checkpoint.given_up.empty()) w.given_up_tried = std::chrono::steady_clock::now();
  for (auto uid : checkpoint.given_up) {
    w.given_up.add(live.mailbox.uid_validity, uid, behind.contains(uid) ? checkpoint.behind_since_ms : 0);
    if (!w.reported_given_up.note(live.mailbox.uid_validity, uid)) continue;
    w.to_report_attempts = w.to_report.empty() ? checkpoint.given_up_attempts
                                               : std::min(w.to_report_attempts, checkpoint.given_up_attempts);
    w.to_report.push_back(uid);
  }
  keep_record(w, live.mailbox.uid_validity);
}

// The narrowing for the next fetch, every known killer held.
Narrowing* narrowing(Watch& w, const Live& live) {
  auto& k = w.killers.of(live.mailbox.uid_validity);
  k.narrow.held.clear();
  for (const auto& [uid, killer] : k.found) k.narrow.held.insert(uid);
  return &k.narrow;
}

// One more failure of a message found failing alone: counted, and once
// the span is over given up and reported once.
void count_killer_failure(Watch& w, const Live& live, std::uint32_t uid, std::uint64_t since_ms) {
  auto& k = w.killers.of(live.mailbox.uid_validity);
  auto [it, fresh] = k.found.try_emplace(uid);
  Killer& killer = it->second;
  if (fresh) {
    // What was counted before it was found alone counts on; given up is
    // given up.
    killer.since_ms = since_ms;
    auto& known = w.failures.of(live.mailbox.uid_validity);
    if (auto f = known.find(uid); f != known.end()) {
      killer.tries = f->second;
      known.erase(f);
    }
    auto& given_up = w.given_up.of(live.mailbox.uid_validity);
    if (auto g = given_up.find(uid); g != given_up.end()) {
      killer.given_up = true;
      killer.since_ms = g->second;
      given_up.erase(g);
    }
  }
  if (killer.tries.attempts >= 2 && w.line_well > killer.tries.last) killer.failed_on_a_well_line = true;
  const bool over = note_failed_fetch(killer.tries, std::chrono::steady_clock::now(), w.timings.give_up_span);
  w.log("watch.killer.failed",
        fmt::format("uid={} attempts={}{}", uid, killer.tries.attempts, killer.given_up ? " given_up" : ""));
  if (over && !killer.given_up) {
    killer.given_up = true;
    if (w.reported_given_up.note(live.mailbox.uid_validity, uid)) {
      w.to_report_attempts =
          w.to_report.empty() ? killer.tries.attempts : std::min(w.to_report_attempts, killer.tries.attempts);
      w.to_report.push_back(uid);
    }
  }
  keep_record(w, live.mailbox.uid_validity);
}

// After a fetch with the narrowing: the session's end when it died, the
// message it then died on alone counted.
std::optional<std::string> session_death(Watch& w, const Live& live, std::uint64_t since_ms) {
  auto& n = w.killers.of(live.mailbox.uid_validity).narrow;
  if (!n.died) return std::nullopt;
  w.ended_by_message = true;
  if (auto uid = std::exchange(n.isolated, std::nullopt)) count_killer_failure(w, live, *uid, since_ms);
  return n.died;
}

// True while a killer is neither read nor given up: the stored catch-up
// mark then waits, as for any message not read yet.
bool killers_pending(Watch& w, const Live& live) {
  const auto& found = w.killers.of(live.mailbox.uid_validity).found;
  return std::ranges::any_of(found, [](const auto& e) { return !e.second.given_up; });
}

milliseconds killer_wait(const Watch& w, const Killer& k) {
  if (k.given_up) return w.timings.given_up_retry;
  // Once more at once (one death may be the line's, not the message's);
  // again at the next pass once a fetch has gone through since (both may
  // have been the line's); then twice over the span.
  if (k.tries.attempts < 2) return milliseconds{0};
  if (!k.failed_on_a_well_line && w.line_well > k.tries.last) return milliseconds{0};
  return w.timings.give_up_span / 2;
}

// The time until the next killer is due; none without killers.
std::optional<milliseconds> next_killer_due(Watch& w, const Live& live) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<milliseconds> next;
  for (const auto& [uid, k] : w.killers.of(live.mailbox.uid_validity).found) {
    auto due = k.tries.last + killer_wait(w, k);
    auto in = due <= now ? milliseconds{0} : std::chrono::ceil<milliseconds>(due - now);
    if (!next || in < *next) next = in;
  }
  return next;
}

// The killers that are due, each asked for alone, quietly: one read is
// announced (unless older than the window it was found in), one that
// fails again is counted. A session that dies on one is an error.
asio::awaitable<std::expected<std::size_t, std::string>> retry_killers(Watch& w, Live& live) {
  auto& k = w.killers.of(live.mailbox.uid_validity);
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> due;
  for (const auto& [uid, killer] : k.found)
    if (killer.tries.last + killer_wait(w, killer) <= now) due.push_back(uid);
  std::size_t count = 0;
  for (auto uid : due) {
    std::vector<std::uint32_t> still_unread;
    auto job = [&live, &still_unread, uid, id = w.account.id] {
      start_operation(live.conn.session);
      return fetch_uids_again(live.conn.session, id, {uid}, still_unread);
    };
    auto read = co_await rt::on_lane(w.control->lane(), std::move(job));
    if (w.stopped()) co_return count;
    auto it = k.found.find(uid);
    if (it == k.found.end()) continue;
    if (!read || !still_unread.empty()) {
      if (read || !live.conn.session.usable()) count_killer_failure(w, live, uid, it->second.since_ms);
      if (!read && !live.conn.session.usable()) w.ended_by_message = true;
      if (!read) co_return std::unexpected(read.error());
      continue;
    }
    const std::uint64_t since = it->second.since_ms;
    k.found.erase(it);
    std::erase_if(*read, [&](const accounts::InboxMessage& m) {
      return since > 0 && m.internal_date_ms && *m.internal_date_ms <= since;
    });
    w.log("watch.killer.read", fmt::format("uid={} records={}", uid, read->size()));
    keep_record(w, live.mailbox.uid_validity);
    count += emit_records(w, live, *read);
  }
  co_return count;
}

// True when the untagged data tells of mail the last count did not hold;
// `exists` follows the data (EXISTS sets it, EXPUNGE lowers it).
bool tells_of_new_mail(const std::vector<imap_client::Response>& data, std::uint32_t& exists) {
  bool more = false;
  for (const auto& r : data) {
    const auto* c = std::get_if<imap_client::MessageCount>(&r);
    if (!c) continue;
    if (c->kind == imap_client::MessageCount::Kind::expunge) {
      if (exists > 0) --exists;
    } else if (c->kind == imap_client::MessageCount::Kind::exists) {
      more = more || c->number > exists;
      exists = c->number;
    }
  }
  return more;
}

asio::awaitable<std::expected<Records, std::string>> fetch_new(Watch& w, Live& live, UidCheckpoint& checkpoint) {
  // A killer is counted by its own tries; one given up is passed.
  for (const auto& [uid, killer] : w.killers.of(live.mailbox.uid_validity).found) {
    checkpoint.behind.erase(uid);
    checkpoint.failures.erase(uid);
    if (killer.given_up && uid > checkpoint.uid) checkpoint.handled.insert(uid);
  }
  std::set<std::uint32_t> behind;
  for (const auto& [uid, tries] : checkpoint.behind) behind.insert(uid);
  auto job = [&live, &checkpoint, id = w.account.id, narrow = narrowing(w, live)]() {
    start_operation(live.conn.session);
    return run_imap("UID SEARCH", live.conn.session, [&](Session& s) {
      return fetch_new_mail_since_checkpoint(s, id, checkpoint, kFetchItems, narrow);
    });
  };
  auto r = co_await rt::on_lane(w.control->lane(), std::move(job));
  if (r && !w.killers.of(live.mailbox.uid_validity).narrow.died) w.line_well = std::chrono::steady_clock::now();
  note_given_up(w, live, checkpoint, behind);
  (void)session_death(w, live, 0);
  keep_record(w, live.mailbox.uid_validity);
  co_return r;
}

// The messages given up and not reported yet, as the one report of each.
std::optional<std::string> given_up_text(Watch& w) {
  std::vector<std::uint32_t> all = std::exchange(w.to_report, {});
  if (all.empty()) return std::nullopt;
  std::sort(all.begin(), all.end());
  constexpr std::size_t kNamed = 20;
  if (all.size() <= kNamed)
    return fmt::format("could not fetch message UID {} after {} attempts; it was skipped", id_set(all),
                       w.to_report_attempts);
  std::vector<std::uint32_t> named(all.begin(), all.begin() + kNamed);
  return fmt::format("could not fetch {} messages (UID {},...) after {} attempts; they were skipped", all.size(),
                     id_set(named), w.to_report_attempts);
}

// What a connection learnt of failing messages outlives it. A connection
// that ended before its catch-up took the earlier ones over leaves them.
void keep_failures(Watch& w, const Live& live, const UidCheckpoint& checkpoint) {
  auto& kept = w.failures.of(live.mailbox.uid_validity);
  for (const auto* map : {&checkpoint.behind, &checkpoint.failures})
    for (const auto& [uid, tries] : *map)
      if (tries.attempts > 0) {
        kept[uid] = tries;
        w.failures.since_ms = std::min(w.failures.since_ms, checkpoint.behind_since_ms);
      }
}

// What earlier connections gave up, asked for again by UID without a word:
// wherever the window now lies, a message still in the inbox is announced
// once it can be read. Answers how many were announced.
asio::awaitable<std::expected<std::size_t, std::string>> fetch_given_up_again(Watch& w, Live& live) {
  auto& kept = w.given_up.of(live.mailbox.uid_validity);
  std::erase_if(kept, [&](const auto& e) { return w.announced.has(live.mailbox.uid_validity, e.first); });
  if (kept.empty()) co_return 0;
  std::vector<std::uint32_t> uids;
  for (const auto& [uid, since] : kept) uids.push_back(uid);
  w.given_up_tried = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> still_unread;
  auto job = [&live, &uids, &still_unread, id = w.account.id, narrow = narrowing(w, live)] {
    start_operation(live.conn.session);
    return fetch_uids_again(live.conn.session, id, uids, still_unread, narrow);
  };
  auto read = co_await rt::on_lane(w.control->lane(), std::move(job));
  if (w.stopped()) co_return 0;
  if (!read) co_return std::unexpected(read.error());
  if (auto uid = w.killers.of(live.mailbox.uid_validity).narrow.isolated; uid && kept.contains(*uid))
    (void)session_death(w, live, kept.at(*uid));
  std::erase_if(*read, [&](const accounts::InboxMessage& m) {
    auto it = m.uid ? kept.find(*m.uid) : kept.end();
    return it == kept.end() || (m.internal_date_ms && *m.internal_date_ms <= it->second);
  });
  const std::set<std::uint32_t> keep(still_unread.begin(), still_unread.end());
  std::erase_if(kept, [&](const auto& e) { return !keep.contains(e.first); });
  keep_record(w, live.mailbox.uid_validity);
  co_return emit_records(w, live, *read);
}

asio::awaitable<std::optional<std::string>> catch_up(Watch& w, Live& live, UidCheckpoint& checkpoint) {
  std::uint64_t now = spine::unix_ms_now();
  std::optional<std::uint64_t> mark = w.account.catchup_since_ms ? w.account.catchup_since_ms : w.account.last_polled_at;
  std::uint64_t default_since = now > w.timings.default_lookback_ms ? now - w.timings.default_lookback_ms : 0;
  std::uint64_t since = mark ? std::min(*mark, default_since) : default_since;
  if (!w.failures.of(live.mailbox.uid_validity).empty()) since = std::min(since, w.failures.since_ms);
  std::uint64_t lookback = now > since ? now - since : 0;
  w.log("watch.catchup.start",
        fmt::format("since={} catchup_since_ms={}", since, format_optional(w.account.catchup_since_ms)));

  std::vector<std::uint32_t> unread;
  auto first_job = [&live, &unread, id = w.account.id, provider = w.account.provider, since,
                    narrow = narrowing(w, live)]() {
    start_operation(live.conn.session);
    return fetch_inbox_messages_since_selected_session(live.conn.session, id, provider, since, live.mailbox.exists,
                                                       &unread, narrow);
  };
  auto first = co_await rt::on_lane(w.control->lane(), std::move(first_job));
  if (w.stopped()) co_return std::nullopt;
  if (!first) co_return first.error();
  for (const auto& m : *first)
    if (m.uid) checkpoint.raise_to(*m.uid);
  std::size_t count = emit_records(w, live, *first);
  if (auto died = session_death(w, live, since)) co_return *died;
  auto again = co_await fetch_given_up_again(w, live);
  if (w.stopped()) co_return std::nullopt;
  if (!again) co_return again.error();
  if (auto died = session_death(w, live, since)) co_return *died;
  count += *again;
  // Not read now: tried again by the passes below, as mail above the
  // checkpoint is, and held to this catch-up's window. What earlier
  // connections failed counts on; a message given up before is tried again
  // here without a word.
  checkpoint.behind_since_ms = since;
  checkpoint.give_up_span = w.timings.give_up_span;
  checkpoint.given_up.clear();
  const auto tried_at = std::chrono::steady_clock::now();
  auto& known = w.failures.of(live.mailbox.uid_validity);
  const auto& still_given_up = w.given_up.of(live.mailbox.uid_validity);
  const auto& killers = w.killers.of(live.mailbox.uid_validity).found;
  for (auto uid : unread) {
    if (w.announced.has(live.mailbox.uid_validity, uid) || still_given_up.contains(uid) || killers.contains(uid))
      continue;
    FetchTries tries;
    if (auto it = known.find(uid); it != known.end()) tries = it->second;
    if (!note_failed_fetch(tries, tried_at, checkpoint.give_up_span)) {
      checkpoint.behind[uid] = tries;
      continue;
    }
    checkpoint.given_up_attempts =
        checkpoint.given_up.empty() ? tries.attempts : std::min(checkpoint.given_up_attempts, tries.attempts);
    checkpoint.given_up.push_back(uid);
  }
  if (!checkpoint.given_up.empty())
    note_given_up(w, live, checkpoint, std::set<std::uint32_t>(checkpoint.given_up.begin(), checkpoint.given_up.end()));
  known.clear();
  keep_record(w, live.mailbox.uid_validity);
  w.log("watch.catchup.done", fmt::format("checkpoint_uid={}", checkpoint.uid));

  auto second = co_await fetch_new(w, live, checkpoint);
  if (w.stopped()) co_return std::nullopt;
  if (!second) co_return second.error();
  count += emit_records(w, live, *second);
  if (auto died = session_death(w, live, 0)) co_return *died;
  w.log("watch.catchup_messages.done", fmt::format("initial catch-up complete count={}", count));
  // The catch-up did not read them all: said so, and they stay for the
  // passes that follow.
  std::vector<std::uint32_t> unread_left;
  for (const auto& [uid, tries] : checkpoint.behind)
    if (tries.attempts > 0) unread_left.push_back(uid);
  std::optional<std::string> error;
  if (!unread_left.empty())
    error = fmt::format("could not read {} of the catch-up's messages yet (UID {}); they are tried again",
                        unread_left.size(), id_set(unread_left));
  if (auto given_up = given_up_text(w)) error = error ? *error + "; " + *given_up : *given_up;

  std::uint64_t polled = spine::unix_ms_now();
  co_await store_last_polled_at(w, polled);

  auto newest = newest_internal_date(*first);
  if (auto n2 = newest_internal_date(*second); n2 && (!newest || *n2 > *newest)) newest = n2;
  if (holds_mark(checkpoint) || killers_pending(w, live)) {
    // At most this window's start, which the unread messages lie in.
    if (!w.account.catchup_since_ms || *w.account.catchup_since_ms > since) co_await store_catchup_since(w, since);
  } else if (!w.account.catchup_since_ms) {
    co_await store_catchup_since(w, newest ? std::min(*newest, polled) : polled);
  } else if (newest && *newest > *w.account.catchup_since_ms) {
    co_await store_catchup_since(w, *newest);
  }
  if (w.stopped()) co_return std::nullopt;

  emit_status(w, "connected", std::nullopt);
  spine::write_stderr_line(fmt::format("[tandrel:catchup] provider={} email={} count={} lookback_ms={}",
                                     w.account.provider, w.account.email, count, format_optional(lookback)));
  try {
    spine::emit("mail:catchup", nlohmann::json{{"accountId", w.account.id},
                                              {"error", error ? nlohmann::json(*error) : nlohmann::json()},
                                              {"lookbackMs", lookback},
                                              {"newCount", count},
                                              {"provider", w.account.provider}});
  } catch (...) {
  }
  co_return std::nullopt;
}

// One IDLE round: start, wait for a wake-up or the time-out, DONE, and the
// read time-out set back. An error text on failure. Mail the server told of
// while the watcher fetched, or before its IDLE began, ends the round at
// once: the server does not tell of it again.
std::expected<void, std::string> idle_round(Live& live, const WatchTimings& t, milliseconds wait) {
  auto& s = live.conn.session;
  if (tells_of_new_mail(s.take_unsolicited(), live.mailbox.exists)) return {};
  if (auto started = s.idle_start(); !started) return std::unexpected("IDLE failed: " + started.error().message);
  if (!tells_of_new_mail(s.take_unsolicited(), live.mailbox.exists)) {
    auto wake = s.idle_wait(wait);
    if (!wake) return std::unexpected("IDLE wait failed: " + wake.error().message);
    (void)tells_of_new_mail(wake->responses, live.mailbox.exists);
  }
  (void)s.idle_done();
  // What else the server announced is read again by the search that follows.
  (void)tells_of_new_mail(s.take_unsolicited(), live.mailbox.exists);
  if (auto r = live.conn.socket.set_read_timeout(t.read_timeout_after_idle); !r)
    return std::unexpected("failed to re-assert read timeout after IDLE: " + r.error());
  return {};
}

// The time until given-up mail is due to be asked for again; none without.
std::optional<milliseconds> given_up_due(Watch& w, const Live& live) {
  if (w.given_up.of(live.mailbox.uid_validity).empty()) return std::nullopt;
  const auto due = w.given_up_tried + w.timings.given_up_retry;
  const auto now = std::chrono::steady_clock::now();
  return due <= now ? milliseconds{0} : std::chrono::ceil<milliseconds>(due - now);
}

// Between the loops' rounds, what was given up or found killing the
// session is asked for again once due, quietly: what is read is
// announced. An error ends the connection.
asio::awaitable<std::optional<std::string>> retry_between(Watch& w, Live& live, std::string_view mode) {
  std::size_t read = 0;
  auto retried = co_await retry_killers(w, live);
  if (w.stopped()) co_return std::nullopt;
  if (retried) read += *retried;
  if (retried && given_up_due(w, live) == milliseconds{0}) {
    retried = co_await fetch_given_up_again(w, live);
    if (w.stopped()) co_return std::nullopt;
    if (retried) read += *retried;
    if (auto died = session_death(w, live, 0); died && retried) retried = std::unexpected(*died);
  }
  if (!retried) {
    spine::emit_mail_poll(w.handle, w.account.id, w.account.provider, std::string(mode), read, retried.error());
    co_return retried.error();
  }
  if (read > 0 || !w.to_report.empty())
    spine::emit_mail_poll(w.handle, w.account.id, w.account.provider, std::string(mode), read, given_up_text(w));
  co_return std::nullopt;
}

asio::awaitable<ConnectionEnd> idle_loop(Watch& w, Live& live, UidCheckpoint& checkpoint) {
  for (;;) {
    if (auto failed = co_await retry_between(w, live, "idle")) co_return ConnectionEnd{failed, true};
    if (w.stopped()) co_return ConnectionEnd{std::nullopt, true};
    w.log("watch.idle.wait", "waiting for IDLE notification");
    // Woken in time for what is due to be asked for again.
    milliseconds wait = w.timings.idle_wait;
    auto bound = [&](std::optional<milliseconds> due) {
      if (due) wait = std::clamp(*due, milliseconds{1}, wait);
    };
    bound(next_killer_due(w, live));
    bound(given_up_due(w, live));
    if (holds_mark(checkpoint)) bound(w.timings.retry_pause);
    auto job = [&live, t = w.timings, wait] {
      start_operation(live.conn.session, wait);
      return run_imap("IDLE", live.conn.session, [&](Session&) { return idle_round(live, t, wait); });
    };
    auto round = co_await rt::on_lane(w.control->lane(), std::move(job));
    if (w.stopped()) co_return ConnectionEnd{std::nullopt, true};
    if (!round) {
      spine::emit_mail_poll(w.handle, w.account.id, w.account.provider, "idle", 0, round.error());
      co_return ConnectionEnd{round.error(), true};
    }
    if (auto elapsed = stale_elapsed(w)) {
      w.log("watch.stale_resume", fmt::format("elapsed_ms={} mode=idle, forcing reconnect", *elapsed));
      spine::emit_mail_poll(w.handle, w.account.id, w.account.provider, "idle", 0,
                          fmt::format("stale resume after {} ms, reconnecting", *elapsed));
      spine::maybe_emit_app_resumed_with_skew(w.handle, "stale_resume", std::nullopt);
      co_return ConnectionEnd{std::nullopt, true};
    }
    w.log("watch.idle.wakeup", "server wakeup received, fetching new mail");
    auto records = co_await fetch_new(w, live, checkpoint);
    if (w.stopped()) co_return ConnectionEnd{std::nullopt, true};
    if (!records) {
      spine::emit_mail_poll(w.handle, w.account.id, w.account.provider, "idle", 0, records.error());
      co_return ConnectionEnd{records.error(), true};
    }
    const std::size_t emitted = emit_records(w, live, *records);
    if (auto died = session_death(w, live, 0)) {
      spine::emit_mail_poll(w.handle, w.account.id, w.account.provider, "idle", emitted, *died);
      co_return ConnectionEnd{died, true};
    }
    if (auto raised = raised_catchup_since(w, checkpoint, *records)) co_await store_catchup_since(w, *raised);
    spine::emit_mail_poll(w.handle, w.account.id, w.account.provider, "idle", emitted, given_up_text(w));
    co_await store_last_polled_at(w, spine::unix_ms_now());
  }
}

asio::awaitable<ConnectionEnd> noop_loop(Watch& w, Live& live, UidCheckpoint& checkpoint) {
  for (;;) {
    co_await w.control->sleep(w.timings.poll_pause);
    if (w.stopped()) co_return ConnectionEnd{std::nullopt, true};
    if (auto failed = co_await retry_between(w, live, "poll")) co_return ConnectionEnd{failed, true};
    if (w.stopped()) co_return ConnectionEnd{std::nullopt, true};
    w.log("watch.poll.noop", "sending NOOP");
    auto job = [&live] {
      start_operation(live.conn.session);
      return noop(live.conn.session);
    };
    auto pinged = co_await rt::on_lane(w.control->lane(), std::move(job));
    if (w.stopped()) co_return ConnectionEnd{std::nullopt, true};
    if (!pinged) co_return ConnectionEnd{pinged.error(), true};
    if (auto elapsed = stale_elapsed(w)) {
      w.log("watch.stale_resume", fmt::format("elapsed_ms={} mode=poll, forcing reconnect", *elapsed));
      spine::maybe_emit_app_resumed_with_skew(w.handle, "stale_resume", std::nullopt);
      co_return ConnectionEnd{std::nullopt, true};
    }
    auto records = co_await fetch_new(w, live, checkpoint);
    if (w.stopped()) co_return ConnectionEnd{std::nullopt, true};
    if (!records) co_return ConnectionEnd{records.error(), true};
    const std::size_t emitted = emit_records(w, live, *records);
    if (auto died = session_death(w, live, 0)) {
      spine::emit_mail_poll(w.handle, w.account.id, w.account.provider, "poll", emitted, *died);
      co_return ConnectionEnd{died, true};
    }
    if (auto raised = raised_catchup_since(w, checkpoint, *records)) co_await store_catchup_since(w, *raised);
    spine::emit_mail_poll(w.handle, w.account.id, w.account.provider, "poll", emitted, given_up_text(w));
    co_await store_last_polled_at(w, spine::unix_ms_now());
  }
}

asio::awaitable<ConnectionEnd> run_connection(Watch& w, Live& live) {
  UidCheckpoint checkpoint;
  struct Keep {
    Watch& w;
    const Live& live;
    const UidCheckpoint& checkpoint;
    ~Keep() {
      keep_failures(w, live, checkpoint);
      w.checkpoint = nullptr;
      keep_record(w, live.mailbox.uid_validity);
    }
  } keep{w, live, checkpoint};
  w.checkpoint = &checkpoint;
  checkpoint.uid = live.mailbox.uid_next && *live.mailbox.uid_next > 0 ? *live.mailbox.uid_next - 1 : 0;
  checkpoint.assigned = checkpoint.uid;
  checkpoint.give_up_span = w.timings.give_up_span;
  w.log("watch.mode", fmt::format("mode={} last_seen_uid={}",
                                  accounts::to_string(live.idle ? accounts::WatchMode::Idle : accounts::WatchMode::Poll),
                                  checkpoint.uid));
  w.killers.of(live.mailbox.uid_validity).narrow.died.reset();
  auto caught = co_await catch_up(w, live, checkpoint);
  if (w.stopped()) co_return ConnectionEnd{};
  // A death the narrowing learnt from is progress: the next connection
  // comes as soon as after any other.
  if (caught)
    co_return ConnectionEnd{std::move(caught), w.killers.of(live.mailbox.uid_validity).narrow.died.has_value()};
  ConnectionEnd end;
  if (live.idle) end = co_await idle_loop(w, live, checkpoint);
  else end = co_await noop_loop(w, live, checkpoint);
  co_return end;
}

// One connection, from connecting to the failure or stale check that ends it.
// One that follows a connection a message ended says nothing until it fails.
asio::awaitable<ConnectionEnd> poll_loop(Watch& w, bool quietly) {
  w.log("watch.connect.start", "connecting and selecting INBOX");
  w.ended_by_message = false;
  if (!quietly) emit_status(w, "connecting", std::nullopt);
  auto start = std::chrono::steady_clock::now();

  auto open = [id = w.account.id, email = w.account.email,
               password = w.password]() mutable -> std::expected<std::shared_ptr<Live>, std::string> {
    // A watcher started on the GUI thread before the keyring was read gets
    // no password; the keyring is read here, off that thread.
    if (password.empty()) {
      accounts::hydrate_secret_cache({id});
      password = accounts::cached_account_secret(id).value_or("");
    }
    auto conn = connect_sync_inner(email, password);
    if (!conn) return std::unexpected(conn.error());
    auto mailbox = select_inbox(conn->session);
    if (!mailbox) {
      conn->socket.close();
      return std::unexpected(mailbox.error());
    }
    bool idle = has_idle_capability(conn->session);
    return std::make_shared<Live>(Live{std::move(*conn), std::move(*mailbox), idle});
  };
  std::expected<std::shared_ptr<Live>, std::string> opened;
  try {
    opened = co_await rt::on_lane(w.control->lane(), std::move(open));
  } catch (...) {
    opened = std::unexpected("connect task failed: " + panic_payload_to_string(std::current_exception()));
  }
  if (w.stopped()) co_return ConnectionEnd{};
  if (!opened) co_return ConnectionEnd{opened.error(), false};
  std::shared_ptr<Live> live = std::move(*opened);
  w.log("watch.connect.done", fmt::format("connected in {} ms", elapsed_ms(start)));

  ConnectionEnd end;
  if (w.control->attach(&live->conn.socket)) {
    try {
      end = co_await run_connection(w, *live);
    } catch (...) {
      end = ConnectionEnd{"watch task failed: " + panic_payload_to_string(std::current_exception()), false};
    }
  }
  // Dropped without LOGOUT; nothing of it is reused.
  w.control->detach();
  live->conn.socket.close();
  end.by_message = std::exchange(w.ended_by_message, false) && end.error.has_value();
  co_return end;
}

asio::awaitable<void> watch_loop(Watch w) {
  w.log("watch.start", "starting IMAP watch loop");
  co_await failing_mail::read_on_local(w.record);
  restore_record(w);
  milliseconds delay = w.timings.first_reconnect_delay;
  bool quietly = false;
  while (!w.stopped()) {
    ConnectionEnd end = co_await poll_loop(w, quietly);
    quietly = end.by_message;
    if (w.stopped()) break;
    if (!end.error) {
      delay = w.timings.first_reconnect_delay;
      continue;
    }
    // The line works and the rest of the mail flows: the account is not in
    // error for the one message that ended the connection.
    if (!end.by_message) emit_status(w, "error", *end.error);
    Backoff backoff = backoff_after_failure(delay, end.connected, w.timings);
    co_await w.control->sleep(backoff.wait);
    delay = backoff.next;
  }
}

}  // namespace

WatchTimings watch_timings() {
  std::lock_guard lock(g_timings_mutex);
  return g_timings;
}

void set_watch_timings(WatchTimings timings) {
  std::lock_guard lock(g_timings_mutex);
  g_timings = timings;
}

Backoff backoff_after_failure(milliseconds delay, bool reached_connected, const WatchTimings& timings) {
  milliseconds wait = reached_connected ? timings.first_reconnect_delay : delay;
  return {wait, std::min(wait * 2, timings.max_reconnect_delay)};
}

std::shared_ptr<WatchStop> watch_account(const spine::AppHandle& handle, accounts::Account account,
                                         std::string password) {
  auto strand = asio::make_strand(rt::runtime().executor());
  auto control = std::make_shared<Control>(strand);
  Watch w{handle, std::move(account), std::move(password), watch_timings(), control, {}, {}, {}, {}, 0, {}};
  w.record = failing_mail::store_of(handle);
  rt::spawn_on(strand, watch_loop(std::move(w)), "imap_watch");
  return control;
}

}  // namespace imap
