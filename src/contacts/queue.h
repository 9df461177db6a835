// The contact sync queue and its single worker: commands put account
// addresses into the queue of AppState, one worker task takes them in order,
// syncs each account and reports every step with the contacts events. The
// queue lock is always taken before the scheduled list's.
#pragma once
#include "contacts/store.h"
#include "contacts/sync.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace contacts {

// The payload of "contacts:sync_completed" and "contacts:sync_canceled".
// Without a state (null) when the file could not be read: the page keeps the
// contacts it trusts, the failure goes out as the store's own report, and
// the page reads again once the file is readable.
struct SyncReport {
  std::optional<ContactsState> state;
  std::vector<AccountSyncResult> results;
};
void to_json(Json& j, const SyncReport& report);

// True when at least one address was added.
bool enqueue_emails(const spine::AppHandle& h, const std::vector<std::string>& emails);
// Takes a waiting address out of the queue and the scheduled list.
bool remove_from_pending(const spine::AppHandle& h, const std::string& email);
bool take_abandoned(const spine::AppHandle& h, const std::string& email);
void emit_queue_appended(const spine::AppHandle& h);
void ensure_worker_running(const spine::AppHandle& h);
asio::awaitable<void> run_sync_worker(spine::AppHandle h);

// The command bodies; they run on the contacts lane of the local pool.
std::expected<void, std::string> contacts_sync_all(const spine::AppHandle& h);
std::expected<void, std::string> contacts_enqueue_sync_account(const spine::AppHandle& h, const std::string& account_email);
std::expected<ContactsState, std::string> contacts_set_account_sync_enabled(const spine::AppHandle& h,
                                                                           const std::string& account_email,
                                                                           bool enabled);
void contacts_cancel_sync(const spine::AppHandle& h);

}  // namespace contacts
