/*
 * Scans the accounts for subscription senders and returns one merged list, highest count first. A
 * few lanes work at the same time on shared state: each takes the next account index under the
 * mutex, scans it through its provider without the lock, and merges the finds under the lock
 * again. An account whose scan fails adds nothing and does not stop the others.
 */
#include "mail/subscription_scan.h"

#include "account_list/account_store.h"
#include "platform/runtime/run_all.h"
#include "platform/runtime/runtime.h"
#include "provider/provider.h"
#include "spine/events.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace mail {

namespace {

using accounts::SubscriptionCandidate;

// Shared by the lanes of one scan. The mutex guards next and merged; the other fields are set
// before the lanes start and only read afterwards.
struct ScanRun {
  spine::AppHandle h;
  std::vector<accounts::Account> accounts;
  std::uint32_t days = 0;
  std::mutex mutex;
  std::size_t next = 0;  // the next account to start, in list order
  std::vector<SubscriptionCandidate> merged;
};

asio::awaitable<std::vector<SubscriptionCandidate>> scan_one(ScanRun& run, std::size_t index) {
  const auto& account = run.accounts[index];
  spine::emit("scan:account", nlohmann::ordered_json{{"accountId", account.id},
                                                     {"email", account.email},
                                                     {"message", "Scanning subscriptions for " + account.email},
                                                     {"provider", account.provider},
                                                     {"status", "fetching"}});
  const double n = static_cast<double>(std::max<std::size_t>(run.accounts.size(), 1));
  provider::ProgressShare share{static_cast<double>(index) / n, 1.0 / n};
  std::vector<SubscriptionCandidate> found;
  // Exceptions stop here, so "done" still goes out and the lane can take its next account. An
  // error result likewise leaves found empty.
  try {
    auto p = provider::for_kind(account.provider);
    auto scan = p->scan_subscriptions(run.h, account, run.days, share);
    auto result = co_await std::move(scan);
    if (result) found = std::move(*result);
  } catch (...) {
    rt::report_panic("scan_subscriptions " + account.provider, std::current_exception());
  }
  spine::emit("scan:account", nlohmann::ordered_json{{"accountId", account.id}, {"status", "done"}});
  co_return found;
}

// One of the four lanes: takes the next account whenever its last one ended.
asio::awaitable<void> lane(std::shared_ptr<ScanRun> run) {
  for (;;) {
    std::size_t index;
    {
      // The lock is released before the co_await below, so other lanes can take accounts while
      // this one scans.
      std::lock_guard lock(run->mutex);
      if (run->next >= run->accounts.size()) co_return;
      index = run->next++;
    }
    auto found = co_await scan_one(*run, index);
    std::lock_guard lock(run->mutex);
    merge_subscription_candidates(run->merged, std::move(found));
  }
}

}  // namespace

// Joins by equal email: counts 3 and 5 with links {a, b} and {b, c} become 8 and {a, b, c}. Other
// fields keep the values of the first candidate, and duplicates within found are joined too.
void merge_subscription_candidates(std::vector<SubscriptionCandidate>& merged, std::vector<SubscriptionCandidate> found) {
  for (auto& candidate : found) {
    auto held = std::ranges::find(merged, candidate.email, &SubscriptionCandidate::email);
    if (held == merged.end()) {
      merged.push_back(std::move(candidate));
      continue;
    }
    held->count += candidate.count;
    for (auto& link : candidate.unsubscribe_links)
      if (std::ranges::find(held->unsubscribe_links, link) == held->unsubscribe_links.end())
        held->unsubscribe_links.push_back(std::move(link));
  }
}

asio::awaitable<std::vector<SubscriptionCandidate>> scan_all_subscriptions(spine::AppHandle h, std::uint32_t days) {
  auto run = std::make_shared<ScanRun>();
  run->h = h;
  run->days = std::min(days, kMaxScanDays);
  auto load = [h] { return accounts::load_accounts(h); };
  auto list = co_await rt::on_local(std::move(load));
  // An unreadable list leaves no accounts: no lane starts, and the answer is an empty list, not an
  // error.
  if (list) run->accounts = std::move(*list);
  spine::emit("scan:progress", nlohmann::json{{"fraction", 0.0}});
  std::vector<asio::awaitable<void>> lanes;
  for (std::size_t i = 0; i < std::min(kScanJobs, run->accounts.size()); ++i) lanes.push_back(lane(run));
  std::string name = "subscription scan";
  co_await rt::run_all(std::move(lanes), std::move(name));
  spine::emit("scan:progress", nlohmann::json{{"fraction", 1.0}});
  // The lanes have ended by now, so merged is taken without the lock.
  std::vector<SubscriptionCandidate> merged = std::move(run->merged);
  // Being stable, the sort leaves equal counts in merge order, which depends on which scans
  // finished first.
  std::ranges::stable_sort(merged, std::ranges::greater{}, &SubscriptionCandidate::count);
  co_return merged;
}

}  // namespace mail
