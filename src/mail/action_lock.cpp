#include "mail/action_lock.h"

#include "platform/runtime/runtime.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace mail {

namespace {

// Whatever queued behind the lock's holder goes out with the next one: the
// interface decides on while its moves wait, so nothing it decides waits
// for another message's move to be answered.
constexpr std::size_t kMaxCombined = 64;

struct Queued {
  accounts::Account account;
  provider::MailActionRequest request;
  std::optional<std::expected<void, std::string>> outcome;
};

// The requests waiting for one account's lock, in the order they came.
struct ActionQueue {
  std::mutex mutex;
  std::deque<std::shared_ptr<Queued>> waiting;
};

// Keyed by the lock, which lives as long as the process.
std::shared_ptr<ActionQueue> queue_for(const rt::AsyncSemaphore* lock) {
  static std::mutex mutex;
  static auto* queues = new std::map<const rt::AsyncSemaphore*, std::shared_ptr<ActionQueue>>;
  std::lock_guard guard(mutex);
  auto& queue = (*queues)[lock];
  if (!queue) queue = std::make_shared<ActionQueue>();
  return queue;
}

bool combines_with(const Queued& a, const Queued& b) {
  const auto& x = a.request;
  const auto& y = b.request;
  return a.account == b.account && x.action == y.action && x.folder == y.folder && x.label == y.label &&
         x.apply_to_thread == y.apply_to_thread;
}

// Takes the caller's request out of the queue when its coroutine ends,
// however it ends: nobody carries out a request whose caller has gone.
struct Registration {
  std::shared_ptr<ActionQueue> queue;
  std::shared_ptr<Queued> entry;
  ~Registration() {
    std::lock_guard guard(queue->mutex);
    auto& w = queue->waiting;
    w.erase(std::remove(w.begin(), w.end(), entry), w.end());
  }
};

}  // namespace

std::shared_ptr<rt::AsyncSemaphore> icloud_action_lock_for_account(spine::AppState& state, const std::string& account_id) {
  return state.action_locks.with([&](auto& locks) {
    auto& lock = locks[account_id];
    if (!lock) lock = std::make_shared<rt::AsyncSemaphore>(1);
    return lock;
  });
}

asio::awaitable<std::expected<void, std::string>> run_combined_action(spine::AppHandle h, provider::MailProvider& p,
                                                                      accounts::Account account,
                                                                      provider::MailActionRequest request) {
  if (!p.combines_actions() || !p.serializes_actions()) {
    auto act = p.apply_action(h, account, std::move(request));
    auto locked = run_provider_action(*h.state, p, account.id, std::move(act));
    co_return co_await std::move(locked);
  }
  auto lock = icloud_action_lock_for_account(*h.state, account.id);
  Registration mine{queue_for(lock.get()), std::make_shared<Queued>(Queued{std::move(account), std::move(request), {}})};
  {
    std::lock_guard guard(mine.queue->mutex);
    mine.queue->waiting.push_back(mine.entry);
  }
  auto acquire = lock->acquire();
  auto permit = co_await std::move(acquire);

  std::vector<std::shared_ptr<Queued>> batch;
  {
    std::lock_guard guard(mine.queue->mutex);
    if (!mine.entry->outcome) {
      auto& w = mine.queue->waiting;
      auto first = std::find(w.begin(), w.end(), mine.entry);
      auto last = first;
      while (last != w.end() && static_cast<std::size_t>(last - first) < kMaxCombined &&
             combines_with(*mine.entry, **last))
        ++last;
      if (first == w.end()) batch.push_back(mine.entry);
      batch.insert(batch.end(), first, last);
      w.erase(first, last);
    }
  }
  // Carried out by an earlier holder of the lock.
  if (batch.empty()) co_return std::move(*mine.entry->outcome);

  std::vector<provider::MailActionRequest> requests;
  for (const auto& queued : batch) requests.push_back(queued->request);
  std::vector<std::expected<void, std::string>> outcomes;
  try {
    auto run = p.apply_actions(h, mine.entry->account, std::move(requests));
    outcomes = co_await std::move(run);
  } catch (const std::exception& e) {
    // The requests taken along have no caller of their own to throw to.
    outcomes.assign(batch.size(), std::unexpected(std::string("Mail action failed: ") + e.what()));
  } catch (...) {
    outcomes.assign(batch.size(), std::unexpected(std::string("Mail action failed")));
  }
  outcomes.resize(batch.size(), std::unexpected(std::string("Mail action failed: no outcome")));
  {
    std::lock_guard guard(mine.queue->mutex);
    for (std::size_t i = 1; i < batch.size(); ++i) batch[i]->outcome = std::move(outcomes[i]);
  }
  co_return std::move(outcomes.front());
}

}  // namespace mail
