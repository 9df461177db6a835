// One account's contact sync: the provider's reader fetches the address
// book, the result is merged into contacts.json under the store's lock, and
// the account's contact-sync fields record the outcome. A success is
// stamped only once the merged store is saved.
#pragma once
#include "account_list/records.h"
#include "contacts/store.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace contacts {

using AccountSyncResult = spine::AccountSyncResult;

// {accountEmail, provider, fetched, error}, error null on success.
Json result_json(const AccountSyncResult& r);

// "contacts:sync_account_progress".
void emit_account_progress(const spine::AppHandle& h, const std::string& email, const std::string& provider,
                           std::uint64_t fetched, std::optional<std::uint64_t> total, std::uint64_t valid);
// A cancel is requested or the address is abandoned (the mark stays).
bool should_abort_account_sync(const spine::AppHandle& h, const std::string& email);

// The account-field writers: each rewrites the account list and announces
// the account with "account:updated". The sync state is saved whenever the
// account exists; the scope and the error clearing only when they change.
void update_account_sync_state(const spine::AppHandle& h, const std::string& account_id, bool success,
                               const std::optional<std::string>& error = std::nullopt);
void update_account_scope(const spine::AppHandle& h, const std::string& account_id, bool granted);
void clear_account_sync_error(const spine::AppHandle& h, const std::string& account_id);

// The read of one account: the result as far as the read goes, and on
// success the fetched address book to merge. A failure is already recorded
// in the account's fields; a success is not yet stamped.
struct AccountSync {
  AccountSyncResult result;
  std::vector<RawContact> contacts;
  bool read_ok() const { return !result.error.has_value(); }
};
asio::awaitable<AccountSync> sync_account_inner(spine::AppHandle h, accounts::Account account);

// What became of a successful read at save time.
enum class MergeOutcome { Saved, Discarded };

// Under the store's lock: unless keep() answers false (it runs under the
// lock, so a concurrent switch-off or removal is seen), loads the store,
// merges the account's contacts and saves; then stamps the account. A failed
// load or save becomes the result's error and the account's last error.
std::expected<MergeOutcome, std::string> merge_and_save(const spine::AppHandle& h, const accounts::Account& account,
                                                        AccountSync& sync, const std::function<bool()>& keep);

// Whether an account with this id is still in the account list.
bool account_still_listed(const spine::AppHandle& h, const std::string& account_id);

// The command contacts_sync_account: one account outside the queue.
asio::awaitable<std::expected<AccountSyncResult, std::string>> contacts_sync_account(spine::AppHandle h,
                                                                                     std::string account_email);

}  // namespace contacts
