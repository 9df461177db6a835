// The watcher supervisor: the only place that starts and stops the
// background watcher of an existing account. Each watcher is a cancellable
// task on the runtime, kept in AppState::watchers under the account id.
#pragma once
#include "account_list/account_store.h"
#include "account_list/records.h"
#include "spine/app_handle.h"

#include <cstddef>
#include <functional>
#include <string>

namespace accounts {

void start_account_watcher(const spine::AppHandle& h, const Account& account);
void stop_account_watcher(spine::AppState& state, const std::string& account_id);
std::size_t ensure_enabled_watchers(const spine::AppHandle& h);
// Why every enabled watcher starts over: said in each account's
// "connecting" status.
enum class RestartReason { network, model_answers };
std::size_t restart_enabled_watchers(const spine::AppHandle& h, RestartReason reason = RestartReason::network);

// The end of a browser sign-in after its registration was saved: the old
// watchers of the address stop (so none keeps running with a refresh token
// that was replaced), seed_token caches the first access token, the
// account's watcher starts and "account:added" goes out. Answers the account
// with its password blanked.
Account finish_sign_in(const spine::AppHandle& h, const SignInRegistration& registration,
                       const std::function<void(const Account&)>& seed_token);

}  // namespace accounts
