// The per-account mail-action locks kept in AppState, the blocking step that
// runs one IMAP mailbox action, and the sender clean-up's trash target.
// Actions on one iCloud account never overlap; different accounts never
// wait for each other.
#pragma once
#include "spine/app_state.h"
#include "imap/actions.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mail {

// The same lock for every call with the same id (compared exactly); created
// on first use, never removed. Waits only for the table's own mutex.
std::shared_ptr<rt::AsyncSemaphore> icloud_action_lock_for_account(spine::AppState& state, const std::string& account_id);

// imap::execute_action_sync on the blocking pool; its result unchanged.
asio::awaitable<std::expected<void, std::string>> run_action_blocking(imap::ActionRequest request);

// The iCloud path of the mail action: the step while holding the account's
// lock, which is released when the step returns, whatever its outcome.
asio::awaitable<std::expected<void, std::string>> run_icloud_action_locked(spine::AppState& state, std::string account_id,
                                                                           imap::ActionRequest request);

// The bare, lower-cased address whose inbox mail may be trashed, or nothing.
std::optional<std::string> trash_target_for(std::string_view sender);

}  // namespace mail
