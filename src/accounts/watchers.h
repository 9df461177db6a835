// The watcher supervisor: the only place that starts and stops the
// background watcher of an existing account. Each watcher is a cancellable
// task on the runtime, kept in AppState::watchers under the account id.
#pragma once
#include "accounts/records.h"
#include "spine/app_handle.h"

#include <cstddef>
#include <string>

namespace accounts {

void start_account_watcher(const spine::AppHandle& h, const Account& account);
void stop_account_watcher(spine::AppState& state, const std::string& account_id);
std::size_t ensure_enabled_watchers(const spine::AppHandle& h);
std::size_t restart_enabled_watchers(const spine::AppHandle& h);

}  // namespace accounts
