// The per-account mail-action locks kept in AppState, taken here by the
// cross-provider callers around the provider's call. Actions of one account
// whose provider asks for it never overlap; different accounts never wait
// for each other.
#pragma once
#include "provider/provider.h"
#include "spine/app_state.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace mail {

// The same lock for every call with the same id (compared exactly); created
// on first use, never removed. Waits only for the table's own mutex.
std::shared_ptr<rt::AsyncSemaphore> icloud_action_lock_for_account(spine::AppState& state, const std::string& account_id);

// Runs `call` holding the account's lock, released when it returns whatever
// its outcome.
template <class T>
asio::awaitable<T> run_under_action_lock(spine::AppState& state, std::string account_id, asio::awaitable<T> call) {
  auto lock = icloud_action_lock_for_account(state, account_id);
  auto acquire = lock->acquire();
  auto permit = co_await std::move(acquire);
  co_return co_await std::move(call);
}

// The provider's mail action or sender trash, under the account's lock where
// the provider's actions must not overlap.
template <class T>
asio::awaitable<T> run_provider_action(spine::AppState& state, const provider::MailProvider& p,
                                       std::string account_id, asio::awaitable<T> call) {
  if (!p.serializes_actions()) co_return co_await std::move(call);
  // Named before the co_await: GCC 12 mishandles temporaries inside one.
  auto locked = run_under_action_lock(state, std::move(account_id), std::move(call));
  co_return co_await std::move(locked);
}

// The provider's mail action under the account's lock, as
// run_provider_action runs it. Where the provider combines actions, the
// holder of the lock takes along the requests queued right behind its own
// that combine with it (same account record, action and targets): one
// provider call carries them all, and each waiting caller then finds its
// own outcome when its turn comes. A caller that goes away before its turn
// takes its request out of the queue.
asio::awaitable<std::expected<void, std::string>> run_combined_action(spine::AppHandle h, provider::MailProvider& p,
                                                                      accounts::Account account,
                                                                      provider::MailActionRequest request);

}  // namespace mail
