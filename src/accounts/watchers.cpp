#include "accounts/watchers.h"

#include "accounts/account_store.h"
#include "app/emitters.h"
#include "app/events.h"
#include "imap/watcher.h"

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

namespace accounts {

namespace {

std::atomic<std::uint64_t> g_generation{0};

std::optional<app::TaskHandle> spawn_watcher(const app::AppHandle& h, const Account& account) {
  auto from_hook = [&](const auto& hook) -> std::optional<app::TaskHandle> {
    if (!hook) return std::nullopt;
    app::TaskHandle task = hook(h, account);
    if (!task.stop) return std::nullopt;
    return task;
  };
  if (account.provider == "gmail") return from_hook(provider_watchers().gmail);
  if (account.provider == "outlook") return from_hook(provider_watchers().outlook);
  auto stop = imap::watch_account(h, account, account.password);
  return app::TaskHandle{[stop] { stop->request_stop(); }, 0};
}

std::vector<Account> enabled_accounts(const app::AppHandle& h) {
  std::vector<Account> out;
  auto list = load_accounts(h);
  if (!list) return out;
  for (auto& a : *list)
    if (a.enabled) out.push_back(std::move(a));
  return out;
}

// Answers whether a task was started.
bool start_watcher(const app::AppHandle& h, const Account& account) {
  if (!account.enabled) return false;
  auto task = spawn_watcher(h, account);
  if (!task) return false;
  task->generation = ++g_generation;
  std::optional<app::TaskHandle> replaced;
  h.state->watchers.with([&](auto& map) {
    auto [it, inserted] = map.try_emplace(account.id, *task);
    if (!inserted) replaced = std::exchange(it->second, *task);
  });
  // Outside the lock: a stop may take a moment.
  if (replaced && replaced->stop) replaced->stop();
  return true;
}

// A Gmail or Outlook account has no watcher until its provider fills the hook.
bool can_watch(const Account& account) {
  if (account.provider == "gmail") return static_cast<bool>(provider_watchers().gmail);
  if (account.provider == "outlook") return static_cast<bool>(provider_watchers().outlook);
  return true;
}

}  // namespace

ProviderWatchers& provider_watchers() {
  static ProviderWatchers watchers;
  return watchers;
}

void start_account_watcher(const app::AppHandle& h, const Account& account) { (void)start_watcher(h, account); }

void stop_account_watcher(app::AppState& state, const std::string& account_id) {
  std::optional<app::TaskHandle> removed;
  state.watchers.with([&](auto& map) {
    if (auto it = map.find(account_id); it != map.end()) {
      removed = std::move(it->second);
      map.erase(it);
    }
  });
  if (removed && removed->stop) removed->stop();
  state.gmail_tokens.with([&](auto& map) { map.erase(account_id); });
  state.outlook_tokens.with([&](auto& map) { map.erase(account_id); });
}

std::size_t ensure_enabled_watchers(const app::AppHandle& h) {
  std::size_t started = 0;
  for (const auto& account : enabled_accounts(h)) {
    bool running = h.state->watchers.with([&](auto& map) { return map.contains(account.id); });
    if (!running && start_watcher(h, account)) ++started;
  }
  return started;
}

std::size_t restart_enabled_watchers(const app::AppHandle& h) {
  auto list = enabled_accounts(h);
  for (const auto& account : list) stop_account_watcher(*h.state, account.id);
  std::size_t restarted = 0;
  for (const auto& account : list) {
    if (!can_watch(account)) continue;
    try {
      Json payload = AccountStatusEvent{account.id, "connecting", "Reconnecting after network restoration"};
      app::emit("account:status", payload);
    } catch (...) {
    }
    if (start_watcher(h, account)) ++restarted;
  }
  return restarted;
}

void install_watcher_hooks() {
  auto& hooks = app::watcher_hooks();
  hooks.ensure_enabled_watchers = [](const app::AppHandle& h) { return ensure_enabled_watchers(h); };
  hooks.restart_enabled_watchers = [](const app::AppHandle& h) { return restart_enabled_watchers(h); };
}

}  // namespace accounts
