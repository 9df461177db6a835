#include "outlook/watcher.h"

#include "account_list/account_store.h"
#include "failing_mail/failing_mail.h"
#include "imap/fetch.h"
#include "outlook/graph.h"
#include "outlook/tokens.h"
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
#include <limits>
#include <map>
#include <mutex>
#include <set>

namespace outlook {

namespace {

using std::chrono::milliseconds;
using Strand = asio::strand<asio::io_context::executor_type>;

const std::string kStopped = "\x01stopped";
const std::string kAuthExpired = "AUTH_EXPIRED";
const std::string kRefreshExpired = "REFRESH_EXPIRED";

std::mutex g_timings_mutex;
WatchTimings g_timings;

// Failing mail asked for by its id goes this many messages at a time.
constexpr std::size_t kLaneWidth = 4;

class Control final : public WatchControl, public std::enable_shared_from_this<Control> {
 public:
  explicit Control(Strand strand) : strand_(strand), timer_(strand) {}
  void request_stop() override {
    stopped_ = true;
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->timer_.cancel(); });
  }
  bool stop_requested() const override { return stopped_.load(); }
  // Ends early on a stop; runs on the strand like the cancel.
  asio::awaitable<void> sleep(milliseconds delay) {
    if (stopped_) co_return;
    timer_.expires_after(delay);
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer_.async_wait(token);
  }
  Strand strand() const { return strand_; }

 private:
  Strand strand_;
  asio::steady_timer timer_;
  std::atomic<bool> stopped_{false};
};

std::uint64_t now_ms() { return spine::unix_ms_now(); }

std::string optional_debug(std::optional<std::uint64_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Everything the task keeps across restarts of its poll loop.
struct Watch : std::enable_shared_from_this<Watch> {
  spine::AppHandle handle;
  accounts::Account account;
  WatchTimings timings;
  std::shared_ptr<Control> control;
  // Announced messages by Graph id, with their received time (0: unknown),
  // so that the overlap of consecutive listings announces nothing twice.
  std::map<std::string, std::uint64_t> announced;
  // The account's failing downloads by Graph id and those given up and
  // reported, counted across poll loops, watchers and program restarts.
  std::shared_ptr<failing_mail::Store> record;
  // The start of the window the poll loop's catch-up listed.
  std::uint64_t window_ms = 0;
  // Given up, now or before: left out of this connection's listings. The
  // lane asks for each once more after each connection's catch-up and at a
  // slow interval within it.
  std::set<std::string> set_aside;
  std::chrono::steady_clock::time_point given_up_tried{};
  // The record's failing mail asked for by its own id, off the poll loop:
  // one attempt each per pass, kLaneWidth at a time.
  std::deque<std::string> lane;
  std::set<std::string> in_lane;
  bool lane_running = false;
  unsigned failed_polls = 0;
  unsigned refused_tokens = 0;
  // Set once a run's catch-up listing came through: the back-off starts over.
  bool polled_well = false;

  bool stopped() const { return control->stop_requested(); }
  void trace(std::string_view stage, std::string_view detail) const { log(stage, account.email, detail); }
};

void emit_status(const Watch& w, const std::string& status, std::optional<std::string> message) {
  if (w.stopped()) return;
  try {
    accounts::Json payload = accounts::AccountStatusEvent{w.account.id, status, std::move(message)};
    spine::emit("account:status", payload);
  } catch (...) {
  }
}

void emit_new_mail(const Watch& w, const accounts::InboxMessage& m) {
  // The lane and a listing may both have come upon it.
  if (w.stopped() || w.announced.contains(*m.message_id)) return;
  try {
    accounts::Json payload = imap::to_new_mail_event(m, std::nullopt);
    spine::emit("mail:new", payload);
  } catch (...) {
  }
}

asio::awaitable<void> store_last_polled_at(Watch& w, std::uint64_t ms) {
  w.account.last_polled_at = ms;
  auto job = [h = w.handle, id = w.account.id, ms, control = w.control] {
    if (!control->stop_requested()) (void)accounts::update_account_last_polled_at(h, id, ms);
  };
  co_await rt::on_local(std::move(job));
}

asio::awaitable<void> store_mark(Watch& w, std::uint64_t ms) {
  if (w.account.catchup_since_ms == ms) co_return;
  w.account.catchup_since_ms = ms;
  auto job = [h = w.handle, id = w.account.id, ms, control = w.control] {
    if (!control->stop_requested()) (void)accounts::update_account_catchup_since_ms(h, id, ms);
  };
  co_await rt::on_local(std::move(job));
}

std::optional<std::uint64_t> received_ms(const MessageRef& ref) {
  if (!ref.received_date_time) return std::nullopt;
  return odata_datetime_to_ms(*ref.received_date_time);
}

bool wanted(const Watch& w, const MessageRef& ref) {
  return !w.announced.contains(ref.id) && !w.set_aside.contains(ref.id);
}

struct Settled {
  std::uint64_t mark = 0;
  std::optional<std::string> given_up;  // the report of what this listing gave up
};

// Records what a listing gave and answers the next mark: the newest received
// time handled, never past a message still waiting for its download. Mail
// asked for by its own id (`by_id`) neither moves nor holds the mark.
Settled settle(Watch& w, const SinceResult& r, std::uint64_t mark, bool by_id = false) {
  std::optional<std::uint64_t> hold;
  std::set<std::string> failed;
  std::vector<std::string> reports;
  const std::uint64_t now = now_ms();
  for (std::size_t i = 0; i < r.failed.size(); ++i) {
    const auto& ref = r.failed[i];
    failed.insert(ref.id);
    auto known = w.record->find(w.account.id, ref.id);
    if (known && known->reported) {
      w.set_aside.insert(ref.id);
      continue;
    }
    // A refused token spoils downloads without saying anything of the message.
    if (!r.token_refused) known = w.record->note_failure(w.account.id, ref.id, now, w.window_ms);
    const unsigned n = known ? known->count : 0;
    if (known && failing_mail::due_to_give_up(*known, w.timings.download_attempts,
                                              static_cast<std::uint64_t>(w.timings.give_up_after.count()), now)) {
      w.set_aside.insert(ref.id);
      w.record->set_reported(w.account.id, ref.id);
      w.trace("download.give_up", fmt::format("graph_id={} attempts={}", spine::quote_for_log(ref.id), n));
      const std::string reason = i < r.failure_reasons.size() ? r.failure_reasons[i] : "";
      reports.push_back(fmt::format("Gave up on Outlook message {} after {} failed downloads: {}", ref.id, n, reason));
      continue;
    }
    if (auto at = received_ms(ref); at && !by_id) hold = std::min(hold.value_or(*at), *at);
  }
  for (const auto& a : r.arrivals) {
    w.announced[*a.message.message_id] = a.message.internal_date_ms.value_or(0);
    w.record->forget(w.account.id, *a.message.message_id);
  }
  // Handled for good: nothing of them is asked for again.
  for (const auto* ids : {&r.gone, &r.no_from})
    for (const auto& id : *ids) {
      w.record->forget(w.account.id, id);
      w.set_aside.erase(id);
    }
  for (const auto& ref : r.listed) {
    if (failed.contains(ref.id) && !w.set_aside.contains(ref.id)) continue;
    if (auto at = received_ms(ref); at && !by_id) mark = std::max(mark, *at);
    // Downloaded without a usable sender: handled, never asked for again.
    // One set aside was not downloaded: the next connection tries it.
    if (!failed.contains(ref.id) && !w.set_aside.contains(ref.id))
      w.announced.try_emplace(ref.id, received_ms(ref).value_or(0));
  }
  if (hold) mark = std::min(mark, *hold);
  // Forget what has fallen below every future listing, a catch-up after a
  // restart of the poll loop included.
  const std::uint64_t reach = w.timings.lookback_ms + 2 * w.timings.overlap_ms;
  const std::uint64_t low = std::min(mark, now_ms());
  const std::uint64_t floor = low > reach ? low - reach : 0;
  std::erase_if(w.announced, [&](const auto& e) { return e.second != 0 && e.second < floor; });
  Settled out{mark, std::nullopt};
  if (!reports.empty()) {
    std::string text;
    for (const auto& line : reports) text += (text.empty() ? "" : "; ") + line;
    spine::write_log_line(fmt::format("[tandrel:outlook] {} email={}", text, w.account.email));
    out.given_up = std::move(text);
  }
  return out;
}

asio::awaitable<std::expected<SinceResult, std::string>> list_and_download(Watch& w, const std::string& token,
                                                                           std::uint64_t since) {
  std::function<bool(const MessageRef&)> filter = [&w](const MessageRef& ref) { return wanted(w, ref); };
  auto result = co_await fetch_inbox_messages_since(token, w.account.id, since, std::move(filter));
  if (w.stopped()) co_return std::unexpected(kStopped);
  co_return result;
}

asio::awaitable<void> ask_one(std::string token, std::string account_id, std::string id,
                              std::shared_ptr<Control> control, SinceResult* out) {
  std::function<bool()> stop = [control] { return control->stop_requested(); };
  std::vector<std::string> ids{std::move(id)};
  *out = co_await fetch_messages_by_id(std::move(token), std::move(account_id), std::move(ids), std::move(stop));
}

// Works through the lane until it is empty or the watcher stops. One that
// downloads is announced; one whose id names nothing any more has left the
// inbox and is forgotten; what still fails is counted as before.
asio::awaitable<void> drain_lane(std::shared_ptr<Watch> w) {
  while (!w->stopped() && !w->lane.empty()) {
    auto token = co_await get_valid_token(w->handle, w->account);
    if (w->stopped() || !token) break;
    std::vector<std::string> batch;
    for (; batch.size() < kLaneWidth && !w->lane.empty(); w->lane.pop_front()) batch.push_back(w->lane.front());
    std::vector<SinceResult> got(batch.size());
    std::vector<asio::awaitable<void>> jobs;
    for (std::size_t i = 0; i < batch.size(); ++i)
      jobs.push_back(ask_one(*token, w->account.id, batch[i], w->control, &got[i]));
    co_await rt::run_all(std::move(jobs), "outlook lane");
    for (const auto& id : batch) w->in_lane.erase(id);
    if (w->stopped()) break;
    SinceResult r;
    for (auto& one : got) {
      for (auto& a : one.arrivals) {
        if (w->announced.contains(*a.message.message_id)) continue;
        w->trace("download.by_id_read", fmt::format("graph_id={}", spine::quote_for_log(*a.message.message_id)));
        emit_new_mail(*w, a.message);
        w->set_aside.erase(*a.message.message_id);
        r.arrivals.push_back(std::move(a));
      }
      for (std::size_t i = 0; i < one.failed.size(); ++i) {
        r.failed.push_back(std::move(one.failed[i]));
        r.failure_reasons.push_back(i < one.failure_reasons.size() ? std::move(one.failure_reasons[i]) : "");
      }
      for (auto& ref : one.listed) r.listed.push_back(std::move(ref));
      r.gone.insert(r.gone.end(), one.gone.begin(), one.gone.end());
      r.no_from.insert(r.no_from.end(), one.no_from.begin(), one.no_from.end());
      r.token_refused = r.token_refused || one.token_refused;
    }
    if (r.token_refused) forget_token(*w->handle.state, w->account.id);
    const Settled settled = settle(*w, r, w->account.catchup_since_ms.value_or(0), true);
    if (settled.given_up && !w->stopped())
      spine::emit_mail_poll(w->handle, w->account.id, "outlook", "poll", r.arrivals.size(), settled.given_up);
  }
  w->lane_running = false;
}

// Queues the account's failing mail that `listing` did not just try, each to
// be asked for by its own id, so that no window has to reach back to it: what
// is still failing at every call, what was given up only at the slow
// interval (or always, with `all`). The poll loop goes on meanwhile.
void to_lane(Watch& w, const SinceResult& listing, bool all) {
  std::set<std::string> listed;
  for (const auto& ref : listing.failed) listed.insert(ref.id);
  const bool slow_due = all || std::chrono::steady_clock::now() - w.given_up_tried >= w.timings.given_up_retry;
  if (slow_due) w.given_up_tried = std::chrono::steady_clock::now();
  for (const auto& [id, f] : w.record->of(w.account.id)) {
    if (w.announced.contains(id) || listed.contains(id) || w.in_lane.contains(id) || (!slow_due && f.reported))
      continue;
    w.lane.push_back(id);
    w.in_lane.insert(id);
  }
  if (w.lane.empty() || w.lane_running) return;
  w.lane_running = true;
  rt::spawn_on(w.control->strand(), drain_lane(w.shared_from_this()), "outlook_lane");
}

asio::awaitable<std::string> poll_loop(Watch& w) {
  auto token = co_await get_valid_token(w.handle, w.account);
  if (w.stopped()) co_return kStopped;
  if (!token) co_return token.error();

  const std::uint64_t now = now_ms();
  const std::uint64_t window = now > w.timings.lookback_ms ? now - w.timings.lookback_ms : 0;
  std::optional<std::uint64_t> mark = w.account.catchup_since_ms ? w.account.catchup_since_ms : w.account.last_polled_at;
  std::uint64_t since = window;
  if (mark) since = std::min(*mark > w.timings.overlap_ms ? *mark - w.timings.overlap_ms : 0, window);
  w.window_ms = since;
  w.given_up_tried = std::chrono::steady_clock::now();
  const std::uint64_t lookback = now - since;
  w.trace("watch.catchup.start", fmt::format("since={} catchup_since_ms={} lookback_ms={}", since,
                                             optional_debug(w.account.catchup_since_ms), optional_debug(lookback)));
  // Given-up mail waits for the lane, which tries each once more after the
  // catch-up.
  w.set_aside.clear();
  for (const auto& [id, f] : w.record->of(w.account.id))
    if (f.reported) w.set_aside.insert(id);
  auto caught = co_await list_and_download(w, *token, since);
  if (!caught) {
    if (caught.error() == kAuthExpired) forget_token(*w.handle.state, w.account.id);
    co_return caught.error();
  }
  for (const auto& a : caught->arrivals) emit_new_mail(w, a.message);
  if (caught->token_refused) forget_token(*w.handle.state, w.account.id);
  const Settled settled = settle(w, *caught, w.account.catchup_since_ms.value_or(since));
  const std::uint64_t next_mark = settled.mark;
  if (settled.given_up && !w.stopped())
    spine::emit_mail_poll(w.handle, w.account.id, "outlook", "catchup", caught->arrivals.size(), settled.given_up);
  w.polled_well = true;
  emit_status(w, "connected", std::nullopt);
  co_await store_last_polled_at(w, now_ms());
  co_await store_mark(w, next_mark);
  if (w.stopped()) co_return kStopped;
  const std::size_t count = caught->arrivals.size();
  w.trace("watch.catchup.done", fmt::format("count={} lookback_ms={}", count, optional_debug(lookback)));
  spine::write_stderr_line(fmt::format("[tandrel:catchup] provider=outlook email={} count={} lookback_ms={}",
                                       w.account.email, count, optional_debug(lookback)));
  try {
    spine::emit("mail:catchup", nlohmann::json{{"accountId", w.account.id},
                                              {"error", nullptr},
                                              {"lookbackMs", lookback},
                                              {"newCount", count},
                                              {"provider", "outlook"}});
  } catch (...) {
  }
  to_lane(w, *caught, true);

  while (true) {
    co_await w.control->sleep(w.timings.poll_interval);
    if (w.stopped()) co_return kStopped;
    auto polled_token = co_await get_valid_token(w.handle, w.account);
    if (w.stopped()) co_return kStopped;
    if (!polled_token) co_return polled_token.error();

    const std::uint64_t current = *w.account.catchup_since_ms;
    const std::uint64_t poll_since = current > w.timings.overlap_ms ? current - w.timings.overlap_ms : 0;
    auto polled = co_await list_and_download(w, *polled_token, poll_since);
    std::optional<std::string> failure;
    if (!polled) failure = polled.error();
    if (failure == kStopped) co_return kStopped;

    if (!failure) {
      if (w.failed_polls > 0 || w.refused_tokens >= 3) emit_status(w, "connected", std::nullopt);
      w.failed_polls = 0;
      w.refused_tokens = 0;
      for (const auto& a : polled->arrivals) {
        w.trace("new_msg", fmt::format("message_id={}", a.rfc822_message_id.value_or("-")));
        emit_new_mail(w, a.message);
      }
      if (polled->token_refused) forget_token(*w.handle.state, w.account.id);
      const Settled settled = settle(w, *polled, current);
      if (!w.stopped())
        spine::emit_mail_poll(w.handle, w.account.id, "outlook", "poll", polled->arrivals.size(), settled.given_up);
      co_await store_last_polled_at(w, now_ms());
      co_await store_mark(w, settled.mark);
      if (w.stopped()) co_return kStopped;
      to_lane(w, *polled, false);
      continue;
    }

    if (*failure == kAuthExpired) {
      // One fresh token at once; a token Graph keeps refusing is reported
      // and waited on like any other failure.
      forget_token(*w.handle.state, w.account.id);
      ++w.refused_tokens;
      if (w.refused_tokens < 3) continue;
      if (w.refused_tokens == 3) emit_status(w, "error", "Outlook keeps refusing the access token");
      const auto wait = std::min(w.timings.failure_step * (w.refused_tokens - 2), w.timings.max_failure_wait);
      co_await w.control->sleep(wait);
      continue;
    }

    const unsigned n = ++w.failed_polls;
    if (n == 1 || n % 5 == 0)
      spine::write_stderr_line(fmt::format("[tandrel:outlook] poll error for {} (#{}): {}", w.account.email, n, *failure));
    if (n == 3) emit_status(w, "error", "Having trouble reaching Outlook");
    co_await w.control->sleep(std::min(w.timings.failure_step * n, w.timings.max_failure_wait));
  }
}

asio::awaitable<void> supervise(std::shared_ptr<Watch> w) {
  w->trace("watcher.start", "");
  co_await failing_mail::read_on_local(w->record);
  milliseconds backoff = w->timings.first_backoff;
  while (!w->stopped()) {
    w->polled_well = false;
    const std::string error = co_await poll_loop(*w);
    if (w->stopped() || error == kStopped) co_return;
    if (w->polled_well) backoff = w->timings.first_backoff;
    if (error == kAuthExpired) {
      w->trace("watcher.auth_expired", "access token rejected; refreshing and retrying");
      emit_status(*w, "connecting", std::nullopt);
      co_await w->control->sleep(w->timings.auth_retry_wait);
      continue;
    }
    if (error == kRefreshExpired) {
      w->trace("watcher.reauth_required", "refresh token expired; watcher idle for 1h until re-authorized");
      spine::write_stderr_line(
          fmt::format("[tandrel:outlook] refresh token expired for {}. user must re-authorize", w->account.email));
      emit_status(*w, "needs_reauth", "Re-authorization required");
      co_await w->control->sleep(w->timings.reauth_idle);
      backoff = w->timings.first_backoff;
      continue;
    }
    w->trace("watcher.poll_error", error);
    spine::write_stderr_line(fmt::format("[tandrel:outlook] poll error for {}: {}", w->account.email, error));
    emit_status(*w, "error", error);
    co_await w->control->sleep(backoff);
    backoff = std::min(backoff * 2, w->timings.max_backoff);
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

std::shared_ptr<WatchControl> watch_outlook_account(const spine::AppHandle& h, accounts::Account account) {
  auto control = std::make_shared<Control>(asio::make_strand(rt::runtime().executor()));
  auto w = std::make_shared<Watch>();
  w->handle = h;
  w->account = std::move(account);
  w->timings = watch_timings();
  w->control = control;
  w->record = failing_mail::store_of(h);
  rt::spawn_on(control->strand(), supervise(w), "outlook::watch_outlook_account");
  return control;
}

}  // namespace outlook
