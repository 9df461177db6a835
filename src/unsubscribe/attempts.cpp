#include "unsubscribe/attempts.h"

#include "platform/util/url.h"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

namespace unsubscribe {

void register_unsubscribe_attempt(const spine::AppHandle& app, const std::string& attempt_id, bool manual,
                                  CancelFlag cancel, Notifier notify, std::string group) {
  if (!app.state) return;
  spine::ActiveUnsubscribeAttempt entry{std::move(cancel), std::move(notify), manual, std::move(group)};
  app.state->unsubscribe_attempts.with([&](auto& map) { map[attempt_id] = std::move(entry); });
}

UnsubscribeAttemptGuard::~UnsubscribeAttemptGuard() {
  if (!app_.state) return;
  app_.state->unsubscribe_attempts.with([this](auto& map) { map.erase(id_); });
}

std::expected<std::vector<CancelHandle>, std::string> collect_unsubscribe_cancel_handles(
    const spine::AppHandle& app, bool manual, const std::optional<std::string>& group) {
  if (!app.state) return std::unexpected(std::string("Failed to access unsubscribe attempts"));
  return app.state->unsubscribe_attempts.with([manual, &group](auto& map) {
    std::vector<CancelHandle> out;
    for (const auto& [id, entry] : map)
      if (entry.manual == manual && (!group || entry.group == *group)) out.emplace_back(entry.cancel, entry.notify);
    return out;
  });
}

void signal_cancel(std::vector<CancelHandle> handles) {
  for (auto& [flag, notify] : handles) {
    flag->store(true, std::memory_order_seq_cst);
    notify->notify_waiters();
  }
}

std::expected<void, std::string> cancel_unsubscribe_attempts(const spine::AppHandle& app, bool manual,
                                                             const std::optional<std::string>& group) {
  auto handles = collect_unsubscribe_cancel_handles(app, manual, group);
  if (!handles) return std::unexpected(handles.error());
  signal_cancel(std::move(*handles));
  return {};
}

UnsubscribeAttempt begin_unsubscribe_attempt(const spine::AppHandle& app, bool manual, std::string group) {
  UnsubscribeAttempt a;
  a.id = util::uuid_v4();
  a.cancel = std::make_shared<std::atomic<bool>>(false);
  a.notify = std::make_shared<rt::Notify>();
  register_unsubscribe_attempt(app, a.id, manual, a.cancel, a.notify, std::move(group));
  a.guard = std::make_unique<UnsubscribeAttemptGuard>(app, a.id);
  return a;
}

namespace {

enum Outcome { kPermit, kWoken, kTimeout };

// Whichever of the three finishes first completes the wait; the others find
// it done and back off (a late permit is passed on to the next waiter).
struct Race {
  std::mutex mutex;
  bool done = false;
  std::function<void(int)> complete;
  std::atomic<rt::Notify::Id> armed{0};

  bool finish(int outcome) {
    std::function<void(int)> c;
    {
      std::lock_guard lock(mutex);
      if (done) return false;
      done = true;
      c = std::move(complete);
      complete = nullptr;
    }
    c(outcome);
    return true;
  }
};

}  // namespace

asio::awaitable<std::expected<rt::AsyncSemaphore::Permit, PermitRefusal>> wait_for_unsubscribe_permit(
    rt::AsyncSemaphore& gate, CancelFlag cancel, Notifier notify,
    std::optional<std::chrono::steady_clock::duration> limit) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // Everything the initiation uses is its own copy: once it has offered
  // itself to the gate (or armed the notifier), the wait may complete and
  // this frame go away on another thread before the initiation returns.
  auto initiation = [race, timer, gate = &gate, cancel, notify, limit, ex](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    race->complete = [shared, ex](int outcome) { asio::post(ex, [shared, outcome] { (*shared)(outcome); }); };
    // A wake-up takes the entry out of the notifier itself, so the id only
    // matters for the other two outcomes, which come after it is stored.
    race->armed = notify->arm([race] { race->finish(kWoken); });
    if (limit) {
      timer->expires_after(*limit);
      timer->async_wait([race](const asio::error_code& ec) {
        if (!ec) race->finish(kTimeout);
      });
    }
    // Read only after arming: a cancel in between still wakes this wait.
    if (cancel->load(std::memory_order_seq_cst)) {
      race->finish(kWoken);
      return;
    }
    gate->offer_when_free([race] { return race->finish(kPermit); });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(int)>(std::move(initiation), asio::use_awaitable);
  int outcome = co_await std::move(op);
  notify->disarm(race->armed.load());
  timer->cancel();
  if (outcome == kPermit) co_return gate.adopt();
  if (outcome == kWoken) {
    cancel->store(true, std::memory_order_seq_cst);
    co_return std::unexpected(PermitRefusal::Cancelled);
  }
  co_return std::unexpected(PermitRefusal::TimedOut);
}

}  // namespace unsubscribe
