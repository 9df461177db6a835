#include "gmail/watcher.h"

#include "account_list/account_store.h"
#include "failing_mail/failing_mail.h"
#include "gmail/api.h"
#include "gmail/history.h"
#include "gmail/inbox.h"
#include "gmail/oauth.h"
#include "gmail/tokens.h"
#include "imap/fetch.h"
#include "platform/http/http.h"
#include "platform/runtime/run_all.h"
#include "platform/runtime/runtime.h"
#include "spine/emitters.h"
#include "spine/events.h"
#include "spine/log.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace gmail {

namespace {

using std::chrono::milliseconds;
using Strand = asio::strand<asio::io_context::executor_type>;

std::mutex g_timings_mutex;
GmailWatchTimings g_timings;

constexpr std::size_t kRememberedIds = 20'000;
const std::string kStopped = "stopped";
// Failing mail asked for by its id goes this many requests at a time.
constexpr std::size_t kLaneWidth = 4;
// The ids a summary line names.
constexpr std::size_t kIdsShown = 5;

class Control : public std::enable_shared_from_this<Control> {
 public:
  explicit Control(Strand strand) : strand_(strand), timer_(strand) {}
  void request_stop() {
    stopped_ = true;
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->timer_.cancel(); });
  }
  bool stopped() const { return stopped_.load(); }
  Strand strand() const { return strand_; }
  // Ends early on a stop; runs on the strand, like the cancel.
  asio::awaitable<void> sleep(milliseconds delay) {
    if (stopped_) co_return;
    timer_.expires_after(delay);
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  Strand strand_;
  asio::steady_timer timer_;
  std::atomic<bool> stopped_{false};
};

struct Watch : std::enable_shared_from_this<Watch> {
  spine::AppHandle h;
  accounts::Account account;
  GmailWatchTimings t;
  std::shared_ptr<Control> control;
  // The task's one connection to Gmail, kept between polls.
  http::Session session;
  // What this task announced already: a catch-up after a failed run lists
  // the same mail again.
  std::set<std::string> announced;
  std::deque<std::string> announced_order;
  // The account's failing and given-up messages, counted across runs,
  // watcher restarts and program restarts; each is reported once.
  std::shared_ptr<failing_mail::Store> record;
  // The start of the window the run's catch-up looked back to.
  std::uint64_t window_ms = 0;
  // Given up, now or before: neither a listing nor the feed asks for them;
  // the lane does, at each run's start and at the slow interval.
  std::set<std::string> set_aside;
  std::chrono::steady_clock::time_point given_up_tried{};
  // Found by a listing or the feed but not fetched yet: tried again once
  // each cycle, so one bad message holds back neither the rest nor the feed.
  std::vector<std::string> pending;
  // The record's failing mail asked for by its own id, off the poll loop:
  // one attempt each per pass, kLaneWidth at a time. It holds back no mark,
  // since no window needs to reach it.
  std::deque<std::string> lane;
  std::set<std::string> in_lane;
  bool lane_running = false;
  // Failed message fetches in a row, this run, and the messages they were
  // of: one message that keeps failing is that message's report, not the
  // account's error.
  std::uint32_t message_failures = 0;
  std::set<std::string> failing_in_a_row;
  // Failed message fetches in all, and whether they put the account in error.
  std::uint64_t fetch_failures = 0;
  bool fetch_error_shown = false;
  // Set by a poll run whose history feed answered: the back-off starts over.
  bool polled_well = false;

  bool stopped() const { return control->stopped(); }
  // A message found by a listing and not fetched yet keeps the mark below it.
  bool holds_mark() const { return !pending.empty(); }
  bool waiting(const std::string& id) const {
    return announced.contains(id) || set_aside.contains(id) || std::ranges::find(pending, id) != pending.end();
  }
};

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void emit_status(const Watch& w, const std::string& status, std::optional<std::string> message) {
  if (w.stopped()) return;
  try {
    accounts::Json payload = accounts::AccountStatusEvent{w.account.id, status, std::move(message)};
    spine::emit("account:status", payload);
  } catch (...) {
  }
}

// Counts the message as handled by this task; false when it was already.
bool remember(Watch& w, const std::string& id) {
  if (!w.announced.insert(id).second) return false;
  w.announced_order.push_back(id);
  if (w.announced_order.size() > kRememberedIds) {
    w.announced.erase(w.announced_order.front());
    w.announced_order.pop_front();
  }
  return true;
}

void announce(Watch& w, const accounts::NewMailEvent& e) {
  if (w.stopped() || !e.message_id || !remember(w, *e.message_id)) return;
  try {
    accounts::Json payload = e;
    spine::emit("mail:new", payload);
  } catch (...) {
  }
}

void set_last_polled(Watch& w, std::uint64_t ms) {
  w.account.last_polled_at = ms;
  if (!w.stopped()) (void)accounts::update_account_last_polled_at(w.h, w.account.id, ms);
}

void set_catchup_since(Watch& w, std::uint64_t ms) {
  w.account.catchup_since_ms = ms;
  if (!w.stopped()) (void)accounts::update_account_catchup_since_ms(w.h, w.account.id, ms);
}

void forget_token(const Watch& w) {
  w.h.state->gmail_tokens.with([&](auto& m) { m.erase(w.account.id); });
}

std::optional<std::string> stored_refresh_token(const Watch& w) {
  auto list = accounts::load_accounts(w.h);
  if (!list) return std::nullopt;
  for (const auto& a : *list)
    if (a.id == w.account.id && !a.password.empty()) return a.password;
  return std::nullopt;
}

bool worth_retrying(long status) { return status == 0 || status == 429 || status >= 500; }

// A busy or unreachable service gets a few more tries, further apart.
asio::awaitable<std::expected<MessageDetails, DetailsFailure>> fetch_with_retry(Watch& w, ApiClient api,
                                                                               const std::string& id) {
  milliseconds wait = w.t.message_retry_wait;
  for (int attempt = 1;; ++attempt) {
    auto got = co_await get_message_details(api, id);
    if (got || attempt >= w.t.message_attempts || !worth_retrying(got.error().status) || w.stopped()) co_return got;
    co_await w.control->sleep(wait);
    wait *= 2;
  }
}

// The profile's history id first, then the listing: mail that arrives
// between the two is in the feed, not lost.
asio::awaitable<std::expected<std::string, std::string>> fresh_history_id(Watch& w) {
  auto token = co_await get_valid_token(w.h, w.account);
  if (!token) co_return std::unexpected(token.error());
  auto profile = co_await get_profile(*token, w.session);
  if (!profile) {
    if (profile.error() == "AUTH_EXPIRED") forget_token(w);
    co_return std::unexpected(profile.error());
  }
  co_return profile->history_id;
}

enum class Taken { announced, left_out, failed, given_up };

bool left_inbox(const MessageDetails& d) {
  return d.label_ids && std::ranges::find(*d.label_ids, "INBOX") == d.label_ids->end();
}

// What one fetch of a message not handled yet comes to: announced; left out
// when it is gone or has no From (reported once); given up after failing in
// message_cycles passes over give_up_after, with one report; set aside
// quietly when it was given up before. One asked for by its id (`by_id`)
// that has left the inbox since is forgotten, and its failures say nothing
// of the account: the lane asks for it, not a listing.
Taken settle(Watch& w, const std::string& id, const std::expected<MessageDetails, DetailsFailure>& details,
             const char* mode, std::optional<std::uint64_t>& newest, bool by_id) {
  if (details && by_id && left_inbox(*details)) {
    w.record->forget(w.account.id, id);
    w.set_aside.erase(id);
    return Taken::left_out;
  }
  if (details) {
    if (!by_id) {
      w.message_failures = 0;
      w.failing_in_a_row.clear();
    }
    w.record->forget(w.account.id, id);
    w.set_aside.erase(id);
    if (details->from.empty()) {
      remember(w, id);
      imap::report_no_from(w.account.id, "gmail", {id});
      return Taken::left_out;
    }
    if (details->internal_date_ms && (!newest || *details->internal_date_ms > *newest)) newest = details->internal_date_ms;
    announce(w, history_message_event(w.account.id, id, *details));
    return Taken::announced;
  }
  if (details.error().status == 404) {  // deleted since it arrived: nothing to announce
    w.record->forget(w.account.id, id);
    w.set_aside.erase(id);
    return Taken::left_out;
  }
  // One given up before is known not to be read: it says nothing of the
  // account, which is connected while the rest is read.
  if (auto known = w.record->find(w.account.id, id); known && known->reported) {
    w.set_aside.insert(id);
    return Taken::given_up;
  }
  if (!by_id) {
    ++w.message_failures;
    ++w.fetch_failures;
    w.failing_in_a_row.insert(id);
    spine::write_stderr_line(
        fmt::format("[tandrel:gmail] get headers (#{}): {}", w.message_failures, details.error().text));
    if (w.message_failures >= 5 && w.failing_in_a_row.size() > 1) {
      emit_status(w, "error", "Failed to fetch messages: " + details.error().text);
      w.fetch_error_shown = true;
    }
  }
  const std::uint64_t now = now_ms();
  const auto f = w.record->note_failure(w.account.id, id, now, w.window_ms);
  if (!failing_mail::due_to_give_up(f, static_cast<std::uint32_t>(std::max(w.t.message_cycles, 0)),
                                    static_cast<std::uint64_t>(w.t.give_up_after.count()), now))
    return Taken::failed;
  const auto cycles = f.count;
  w.record->set_reported(w.account.id, id);
  w.set_aside.insert(id);
  const std::string report =
      fmt::format("Gave up on Gmail message {} after {} failed fetches: {}", id, cycles, details.error().text);
  spine::write_log_line(fmt::format("[tandrel:gmail] {} email={}", report, w.account.email));
  if (!w.stopped()) spine::emit_mail_poll(w.h, w.account.id, "gmail", mode, 0, report);
  return Taken::given_up;
}

// A message found by a listing or the feed, fetched with a few tries.
asio::awaitable<Taken> take_message(Watch& w, ApiClient api, const std::string& id, const char* mode,
                                    std::optional<std::uint64_t>& newest) {
  auto details = co_await fetch_with_retry(w, api, id);
  if (w.stopped()) co_return Taken::failed;
  co_return settle(w, id, details, mode, newest, false);
}

struct CatchUp {
  std::size_t announced = 0;
  std::optional<std::uint64_t> newest;  // internal date of the newest announced
  bool truncated = false;
};

// Lists the inbox since the time and takes every message this task has not
// handled; one that fails waits in `pending` for the next cycles. Given-up
// mail is not asked for here: the lane does that once the new mail is in.
asio::awaitable<std::expected<CatchUp, std::string>> catch_up(Watch& w, std::uint64_t since) {
  ApiClient api(w.h, w.account, w.session);
  auto listed = co_await list_messages(api, inbox_since_query(since), kMaxCatchupListed);
  if (!listed) co_return std::unexpected(listed.error());
  CatchUp out;
  out.truncated = listed->truncated;
  for (const auto& id : listed->ids) {
    if (w.waiting(id)) continue;
    auto taken = co_await take_message(w, api, id, "catchup", out.newest);
    if (w.stopped()) co_return out;
    if (taken == Taken::announced) ++out.announced;
    else if (taken == Taken::failed) w.pending.push_back(id);
  }
  co_return out;
}

// The catch-up's messages not fetched yet; those that fail again stay.
asio::awaitable<void> retry_pending(Watch& w, ApiClient api) {
  std::optional<std::uint64_t> newest;
  for (auto it = w.pending.begin(); it != w.pending.end() && !w.stopped();) {
    auto taken = co_await take_message(w, api, *it, "catchup", newest);
    if (w.stopped() || taken == Taken::failed) {
      ++it;
      continue;
    }
    it = w.pending.erase(it);
  }
}

asio::awaitable<void> ask_once(ApiClient api, std::string id,
                               std::optional<std::expected<MessageDetails, DetailsFailure>>* out) {
  *out = co_await get_message_details(std::move(api), std::move(id));
}

// Works through the lane until it is empty or the watcher stops; ends with
// one line for the pass, not one per message.
asio::awaitable<void> drain_lane(std::shared_ptr<Watch> w) {
  std::size_t asked = 0;
  std::vector<std::string> failing;
  std::size_t failing_count = 0;
  while (!w->stopped() && !w->lane.empty()) {
    std::vector<std::string> batch;
    for (; batch.size() < kLaneWidth && !w->lane.empty(); w->lane.pop_front()) batch.push_back(w->lane.front());
    std::vector<std::optional<std::expected<MessageDetails, DetailsFailure>>> got(batch.size());
    std::vector<asio::awaitable<void>> jobs;
    for (std::size_t i = 0; i < batch.size(); ++i) jobs.push_back(ask_once(ApiClient(w->h, w->account), batch[i], &got[i]));
    co_await rt::run_all(std::move(jobs), "gmail lane");
    for (std::size_t i = 0; i < batch.size(); ++i) {
      w->in_lane.erase(batch[i]);
      // Announced by the feed meanwhile, or stopped: nothing to settle.
      if (w->stopped() || !got[i] || w->announced.contains(batch[i])) continue;
      ++asked;
      std::optional<std::uint64_t> ignored;  // mail outside the window moves no mark
      const Taken taken = settle(*w, batch[i], *got[i], "history", ignored, true);
      if (taken == Taken::failed || taken == Taken::given_up) {
        if (++failing_count <= kIdsShown) failing.push_back(batch[i]);
      }
    }
  }
  w->lane_running = false;
  if (failing_count == 0 || w->stopped()) co_return;
  std::string shown;
  for (const auto& id : failing) shown += (shown.empty() ? "" : ",") + id;
  spine::write_stderr_line(fmt::format("[tandrel:gmail] failing messages asked for again: asked={} failing={} ids={}{}",
                                       asked, failing_count, shown, failing_count > failing.size() ? ",..." : ""));
}

// Queues the record's failing mail for the lane: what is still being counted
// every pass, what was given up too when `given_up_too`. The poll loop goes
// on meanwhile.
void to_lane(Watch& w, bool given_up_too) {
  for (const auto& [id, f] : w.record->of(w.account.id)) {
    if (f.reported && !given_up_too) continue;
    if (w.announced.contains(id) || w.in_lane.contains(id) || std::ranges::find(w.pending, id) != w.pending.end())
      continue;
    w.lane.push_back(id);
    w.in_lane.insert(id);
  }
  if (w.lane.empty() || w.lane_running) return;
  w.lane_running = true;
  rt::spawn_on(w.control->strand(), drain_lane(w.shared_from_this()), "gmail_lane");
}

// Within a run, given-up mail joins the lane at the slow interval.
void lane_pass(Watch& w) {
  const bool due = std::chrono::steady_clock::now() - w.given_up_tried >= w.t.given_up_retry;
  if (due) w.given_up_tried = std::chrono::steady_clock::now();
  to_lane(w, due);
}

asio::awaitable<std::expected<std::string, std::string>> resynchronise(Watch& w) {
  // Reaches a little before the mark: mail that came in while the mark was
  // being set must not fall between it and the new history id. What was
  // announced already is not announced again.
  const std::uint64_t mark = w.account.catchup_since_ms.value_or(w.account.last_polled_at.value_or(0));
  const std::uint64_t since = mark > w.t.catchup_mark_step_ms ? mark - w.t.catchup_mark_step_ms : 0;
  auto start = co_await fresh_history_id(w);
  if (!start) co_return start;
  auto caught = co_await catch_up(w, since);
  if (!caught) co_return std::unexpected(caught.error());
  set_last_polled(w, now_ms());
  // The mark waits below a message not fetched yet.
  const auto newest = caught->newest;
  if (!w.holds_mark() && newest && (!w.account.catchup_since_ms || *w.account.catchup_since_ms < *newest))
    set_catchup_since(w, *newest);
  co_return start;
}

// One poll run; it ends only with an error text.
asio::awaitable<std::string> poll_run(Watch& w) {
  auto start = co_await fresh_history_id(w);
  if (w.stopped()) co_return kStopped;
  if (!start) co_return start.error();
  const std::uint64_t now = now_ms();
  const std::uint64_t floor = now > w.t.lookback_floor_ms ? now - w.t.lookback_floor_ms : 0;
  auto mark = w.account.catchup_since_ms ? w.account.catchup_since_ms : w.account.last_polled_at;
  const std::uint64_t since = mark ? std::min(*mark, floor) : floor;
  w.window_ms = since;
  const std::uint64_t lookback = now > since ? now - since : 0;
  w.message_failures = 0;
  w.failing_in_a_row.clear();
  // Given-up mail waits for the lane, which tries each once more after the
  // catch-up.
  w.set_aside.clear();
  for (const auto& [id, f] : w.record->of(w.account.id))
    if (f.reported) w.set_aside.insert(id);
  w.given_up_tried = std::chrono::steady_clock::now();
  auto caught = co_await catch_up(w, since);
  if (!caught) co_return caught.error();
  if (w.stopped()) co_return kStopped;
  const auto newest = caught->newest;
  w.fetch_error_shown = false;
  emit_status(w, "connected", std::nullopt);
  const std::uint64_t polled = now_ms();
  set_last_polled(w, polled);
  // The mark waits below a message not fetched yet.
  if (!w.holds_mark()) {
    if (!w.account.catchup_since_ms) set_catchup_since(w, newest && *newest <= polled ? *newest : polled);
    else if (newest && *newest > *w.account.catchup_since_ms) set_catchup_since(w, *newest);
  }
  spine::write_stderr_line(fmt::format("[tandrel:catchup] provider=gmail email={} count={} lookback_ms={}{}",
                                       w.account.email, caught->announced, lookback,
                                       caught->truncated ? " truncated=true" : ""));
  if (!w.stopped())
    spine::emit("mail:catchup", nlohmann::json{{"accountId", w.account.id},
                                               {"error", nullptr},
                                               {"lookbackMs", lookback},
                                               {"newCount", caught->announced},
                                               {"provider", "gmail"}});
  to_lane(w, true);

  std::string history_id = *start;
  std::uint32_t history_failures = 0;
  std::uint32_t throttles = 0;
  ApiClient api(w.h, w.account, w.session);
  for (;;) {
    co_await w.control->sleep(w.t.poll_interval);
    if (w.stopped()) co_return kStopped;
    const std::uint64_t cycle_start = now_ms();
    const std::uint64_t failures_before = w.fetch_failures;
    Throttled throttled;
    auto feed = co_await get_history(api, history_id, &throttled);
    if (w.stopped()) co_return kStopped;
    if (!feed) {
      const std::string& e = feed.error();
      if (throttled.throttled) {
        // Asked to wait: the run goes on after the wait, without a new catch-up.
        ++throttles;
        milliseconds wait = w.t.history_retry_step * std::min<std::uint32_t>(throttles, 12);
        if (throttled.retry_after_seconds)
          wait = std::min<milliseconds>(milliseconds(std::min<std::uint64_t>(*throttled.retry_after_seconds, 86400) * 1000),
                                        w.t.max_backoff);
        co_await w.control->sleep(wait);
        continue;
      }
      if (e == "AUTH_EXPIRED") {
        // Refused even after a renewal: the next cycle starts from a new one.
        forget_token(w);
        continue;
      }
      if (e == "HISTORY_EXPIRED") {
        auto resumed = co_await resynchronise(w);
        if (!resumed) co_return resumed.error();
        history_id = *resumed;
        continue;
      }
      if (e.starts_with("History request:")) {
        ++history_failures;
        if (history_failures == 3) emit_status(w, "error", "Having trouble reaching Gmail");
        co_await w.control->sleep(w.t.history_retry_step * std::min<std::uint32_t>(history_failures, 12));
        continue;
      }
      co_return e;
    }
    if (history_failures != 0) emit_status(w, "connected", std::nullopt);
    history_failures = 0;
    throttles = 0;

    co_await retry_pending(w, api);
    if (w.stopped()) co_return kStopped;
    lane_pass(w);
    bool complete = true;
    std::optional<std::uint64_t> newest_in_feed;
    for (const auto& added : feed->added) {
      if (!added.in_inbox() || w.waiting(added.id)) continue;
      auto taken = co_await take_message(w, api, added.id, "history", newest_in_feed);
      if (w.stopped()) co_return kStopped;
      if (taken != Taken::failed) continue;
      // It waits aside; the same feed is read again next cycle, in order,
      // and goes on past it. What was announced is skipped.
      w.pending.push_back(added.id);
      complete = false;
      break;
    }
    if (!complete) continue;
    history_id = feed->history_id;
    w.polled_well = true;
    // A cycle that read all it tried ends the error a failing message showed.
    if (w.fetch_error_shown && w.fetch_failures == failures_before) {
      w.fetch_error_shown = false;
      emit_status(w, "connected", std::nullopt);
    }
    set_last_polled(w, now_ms());
    if (!w.holds_mark() &&
        (!w.account.catchup_since_ms || cycle_start >= *w.account.catchup_since_ms + w.t.catchup_mark_step_ms))
      set_catchup_since(w, cycle_start);
    if (!w.stopped()) spine::emit_mail_poll(w.h, w.account.id, "gmail", "history", 0, std::nullopt);
  }
}

asio::awaitable<void> supervise(std::shared_ptr<Watch> watch) {
  Watch& w = *watch;
  co_await failing_mail::read_on_local(w.record);
  milliseconds backoff = w.t.first_backoff;
  while (!w.stopped()) {
    w.polled_well = false;
    std::string e = co_await poll_run(w);
    if (w.stopped()) co_return;
    // A run that got through to the feed ends a streak of failures.
    if (w.polled_well) backoff = w.t.first_backoff;
    if (e == "AUTH_EXPIRED") {
      emit_status(w, "connecting", std::nullopt);
      co_await w.control->sleep(w.t.reconnect_wait);
    } else if (e == "REFRESH_EXPIRED") {
      // Google may have rotated the refresh token since this copy was made.
      if (auto stored = stored_refresh_token(w); stored && *stored != w.account.password) {
        w.account.password = *stored;
        continue;
      }
      spine::write_stderr_line(
          fmt::format("[tandrel:gmail] refresh token expired for {}. user must re-authorize", w.account.email));
      emit_status(w, "needs_reauth", "Re-authorization required");
      co_await w.control->sleep(w.t.reauth_wait);
      backoff = w.t.first_backoff;
    } else {
      spine::write_stderr_line(fmt::format("[tandrel:gmail] poll error for {}: {}", w.account.email, e));
      emit_status(w, "error", e);
      co_await w.control->sleep(backoff);
      backoff = std::min(backoff * 2, w.t.max_backoff);
    }
  }
}

}  // namespace

GmailWatchTimings gmail_watch_timings() {
  std::lock_guard lock(g_timings_mutex);
  return g_timings;
}

void set_gmail_watch_timings(GmailWatchTimings timings) {
  std::lock_guard lock(g_timings_mutex);
  g_timings = timings;
}

std::function<void()> watch_gmail_account(const spine::AppHandle& h, accounts::Account account) {
  auto strand = asio::make_strand(rt::runtime().executor());
  auto control = std::make_shared<Control>(strand);
  auto w = std::make_shared<Watch>();
  w->h = h;
  w->account = std::move(account);
  w->t = gmail_watch_timings();
  w->control = control;
  w->record = failing_mail::store_of(h);
  rt::spawn_on(strand, supervise(std::move(w)), "gmail_watch");
  return [control] { control->request_stop(); };
}

}  // namespace gmail
