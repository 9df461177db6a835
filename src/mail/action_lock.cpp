#include "mail/action_lock.h"

#include "platform/runtime/runtime.h"

namespace mail {

std::shared_ptr<rt::AsyncSemaphore> icloud_action_lock_for_account(spine::AppState& state, const std::string& account_id) {
  return state.action_locks.with([&](auto& locks) {
    auto& lock = locks[account_id];
    if (!lock) lock = std::make_shared<rt::AsyncSemaphore>(1);
    return lock;
  });
}

}  // namespace mail
