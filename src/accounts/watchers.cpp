/*
 * Starts, replaces and stops account watchers, keeping one handle per account id in
 * `AppState::watchers`. The map is changed under its lock, but a handle's `stop` is called after
 * the lock is released. Stopping also empties the account's token caches, which is why a sign-in
 * stops old watchers before it seeds a token. The bulk functions work from the enabled accounts in
 * the stored list and answer how many watchers they started.
 */
#include "accounts/watchers.h"

#include "account_list/account_store.h"
#include "provider/provider.h"
#include "spine/events.h"

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

namespace accounts {

namespace {

// Incremented before use, so the first task gets 1.
std::atomic<std::uint64_t> g_generation{0};

// An answer without a stop counts as no watcher: no task, no map entry.
std::optional<spine::TaskHandle> spawn_watcher(const spine::AppHandle& h, const Account& account) {
  auto task = provider::for_kind(account.provider)->start_watcher(h, account);
  if (!task || !task->stop) return std::nullopt;
  return task;
}

std::vector<Account> enabled_accounts(const spine::AppHandle& h) {
  std::vector<Account> out;
  auto list = load_accounts(h);
  // A list that can't be loaded looks like one without enabled accounts: the bulk functions then
  // start and stop nothing and answer 0.
  if (!list) return out;
  for (auto& a : *list)
    if (a.enabled) out.push_back(std::move(a));
  return out;
}

// Answers whether a task was started.
bool start_watcher(const spine::AppHandle& h, const Account& account) {
  // Checked here because callers such as `finish_sign_in` pass the record on without testing it.
  if (!account.enabled) return false;
  auto task = spawn_watcher(h, account);
  if (!task) return false;
  task->generation = ++g_generation;
  std::optional<spine::TaskHandle> replaced;
  h.state->watchers.with([&](auto& map) {
    // `try_emplace` leaves an existing entry alone, so the old handle can be swapped out and
    // stopped below. The new task is already running by then, and the two may overlap briefly.
    auto [it, inserted] = map.try_emplace(account.id, *task);
    if (!inserted) replaced = std::exchange(it->second, *task);
  });
  // Outside the lock: a stop may take a moment.
  if (replaced && replaced->stop) replaced->stop();
  return true;
}

// An account whose provider has no watcher yet is not announced as connecting.
bool can_watch(const Account& account) { return provider::for_kind(account.provider)->has_watcher(); }

}  // namespace

void start_account_watcher(const spine::AppHandle& h, const Account& account) { (void)start_watcher(h, account); }

void stop_account_watcher(spine::AppState& state, const std::string& account_id) {
  std::optional<spine::TaskHandle> removed;
  state.watchers.with([&](auto& map) {
    if (auto it = map.find(account_id); it != map.end()) {
      // Moved out first, since the erase destroys the entry and `stop` is still to be called.
      removed = std::move(it->second);
      map.erase(it);
    }
  });
  if (removed && removed->stop) {
    removed->stop();
    // What the watcher announced is kept, off this thread.
    flush_catchup_marks_soon();
  }
  // Done even when no watcher was found. The provider isn't known here, so both caches are tried;
  // erasing an absent id does nothing.
  state.gmail_tokens.with([&](auto& map) { map.erase(account_id); });
  state.outlook_tokens.with([&](auto& map) { map.erase(account_id); });
}

std::size_t ensure_enabled_watchers(const spine::AppHandle& h) {
  std::size_t started = 0;
  for (const auto& account : enabled_accounts(h)) {
    bool running = h.state->watchers.with([&](auto& map) { return map.contains(account.id); });
    // Counts starts, not enabled accounts: of three, with one running and one whose provider
    // yields no task, the answer is 1.
    if (!running && start_watcher(h, account)) ++started;
  }
  return started;
}

std::size_t restart_enabled_watchers(const spine::AppHandle& h, RestartReason reason) {
  const char* why = reason == RestartReason::model_answers ? "Reconnecting to announce mail again now that the model answers"
                                                           : "Reconnecting after network restoration";
  auto list = enabled_accounts(h);
  // All are stopped before the first restart, which also clears their cached tokens.
  for (const auto& account : list) stop_account_watcher(*h.state, account.id);
  std::size_t restarted = 0;
  for (const auto& account : list) {
    if (!can_watch(account)) continue;
    try {
      Json payload = AccountStatusEvent{account.id, "connecting", why};
      // Sent before the start, so "connecting" doesn't follow a status from the new watcher. A
      // failing listener must not keep the remaining accounts from restarting.
      spine::emit("account:status", payload);
    } catch (...) {
    }
    if (start_watcher(h, account)) ++restarted;
  }
  return restarted;
}

Account finish_sign_in(const spine::AppHandle& h, const SignInRegistration& registration,
                       const std::function<void(const Account&)>& seed_token) {
  const Account& connected = registration.account;
  for (const auto& id : registration.replaced_ids) stop_account_watcher(*h.state, id);
  // Has to come after the stops, which would erase the token if the account's own id is among the
  // replaced ones, and before the start, so the watcher can find it.
  seed_token(connected);
  start_account_watcher(h, connected);
  Account reply = connected;
  reply.password.clear();
  try {
    // A failure here is swallowed: the watcher has been started, so the sign-in still answers with
    // the account.
    spine::emit("account:added", Json(reply));
  } catch (...) {
  }
  return reply;
}

}  // namespace accounts
