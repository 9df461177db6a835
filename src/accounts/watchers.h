// The watcher supervisor: the only place that starts and stops the
// background watcher of an existing account. Each watcher is a cancellable
// task on the runtime, kept in AppState::watchers under the account id.
#pragma once
#include "accounts/records.h"
#include "app/app_handle.h"

#include <cstddef>
#include <functional>
#include <string>

namespace accounts {

void start_account_watcher(const app::AppHandle& h, const Account& account);
void stop_account_watcher(app::AppState& state, const std::string& account_id);
std::size_t ensure_enabled_watchers(const app::AppHandle& h);
std::size_t restart_enabled_watchers(const app::AppHandle& h);

// Fills app::watcher_hooks() with ensure_enabled_watchers and
// restart_enabled_watchers.
void install_watcher_hooks();

// The Gmail and Outlook watchers, filled in by those providers at start-up,
// before any watcher starts. Until then, or when one answers a handle
// without a stop, an account of theirs gets no task and no map entry.
struct ProviderWatchers {
  std::function<app::TaskHandle(const app::AppHandle&, const Account&)> gmail;
  std::function<app::TaskHandle(const app::AppHandle&, const Account&)> outlook;
};
ProviderWatchers& provider_watchers();

}  // namespace accounts
