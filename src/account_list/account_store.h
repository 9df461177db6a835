// The account list, accounts.json in the application-data directory: the only
// way any subsystem reads or writes it. Secrets live in the secret store and
// never reach the file; only a password that an older file already held stays
// there until the store has confirmed it holds it. Every read, change and
// write runs under one process-wide lock, during which no keyring call is
// waited for; the file is replaced atomically; a file that cannot be parsed is
// set aside, and one that cannot be read is reported and left in place.
#pragma once
#include "account_list/records.h"
#include "account_list/secrets.h"
#include "spine/app_handle.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace accounts {

// "no app data dir" when the handle names no application-data directory.
std::expected<std::string, std::string> accounts_path(const spine::AppHandle& app);

// Off the GUI thread and outside the list lock the list carries every secret
// the store holds. Elsewhere the store is not waited for: only secrets already
// in memory are filled in, and loading the cache or moving passwords out of
// the file is queued, so code that needs secrets loads off that thread.
std::expected<std::vector<Account>, std::string> load_accounts(const spine::AppHandle& app);
// The list with every password blank (the reply of the command "get_accounts").
std::expected<std::vector<Account>, std::string> get_accounts(const spine::AppHandle& app);
// Writes the file, hands the secrets to the secret store (queued: they are in
// memory at once), records the account aliases.
std::expected<void, std::string> save_accounts(const spine::AppHandle& app, const std::vector<Account>& list);
// The file only.
std::expected<void, std::string> write_accounts_file(const spine::AppHandle& app, const std::vector<Account>& list);

// Holds the account list for a whole load-change-save cycle. Reentrant, so
// load_accounts and save_accounts may be called while it is held; keyring
// calls made meanwhile on this thread are queued, never waited for.
class AccountListLock {
 public:
  AccountListLock();
  AccountListLock(const AccountListLock&) = delete;
  AccountListLock& operator=(const AccountListLock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  KeyringCallsDeferred deferred_;
};
AccountListLock lock_account_list();
// One cycle under the lock: change answers whether it changed the list, and
// only then is it saved. Answers whether it saved.
std::expected<bool, std::string> update_accounts(const spine::AppHandle& app,
                                                 const std::function<bool(std::vector<Account>&)>& change);

std::expected<void, std::string> update_account_status(const spine::AppHandle& app, const std::string& id,
                                                       const std::string& status);
// The catch-up marks. A mark moved forward is seen at once by every load
// but reaches the file at most once per kMarkWriteInterval, and at a flush;
// one set for the first time or moved back is written at once.
inline constexpr std::chrono::milliseconds kMarkWriteInterval{5000};
std::expected<void, std::string> update_account_last_polled_at(const spine::AppHandle& app, const std::string& id,
                                                               std::uint64_t ms);
std::expected<void, std::string> update_account_catchup_since_ms(const spine::AppHandle& app, const std::string& id,
                                                                 std::uint64_t ms);
// Writes the marks that wait, now (blocking: never on the GUI thread but at
// quit), or soon on the runtime's file pool.
void flush_catchup_marks();
void flush_catchup_marks_soon();

// The collision message, or nothing. A list that cannot be loaded answers
// the load's error, which ends the connecting flow as well.
std::optional<std::string> check_provider_collision(const spine::AppHandle& app, const std::string& email,
                                                    const std::string& provider);
void carry_over_existing_account(Account& account, const std::vector<Account>& existing);
void upsert_account_preserving_order(std::vector<Account>& list, const Account& account);

// What a browser sign-in registered, in one cycle of the account list: the
// account (carried over when its address was listed for its provider) and
// the ids of every listed account of that address in any letter case,
// whose watchers and tokens the caller retires. The list is saved before
// anything else changes, so a failed save leaves the program as it was.
struct SignInRegistration {
  Account account;
  std::vector<std::string> replaced_ids;
  bool carried_over = false;
};
std::expected<SignInRegistration, std::string> register_signed_in_account(const spine::AppHandle& app,
                                                                         Account account);
// Stores a refresh token the provider rotated as the account's secret;
// answers whether anything changed.
std::expected<bool, std::string> store_rotated_refresh_token(const spine::AppHandle& app, const std::string& id,
                                                             const std::string& refresh_token);

// The start-up sweep of account secrets, after `list` was loaded (a damaged
// record is set aside by then): removes the secrets of ids the list does not
// name, only when it was read whole from its own file and no set-aside copy
// of it exists, so that a restored copy still logs in. Without the file, or
// beside a set-aside copy, nothing is removed (an account the user removes
// loses its secret at once, not here).
void delete_secrets_of_unnamed_accounts(const spine::AppHandle& app, const std::vector<Account>& list);

// Filled by the analytics subsystem; save_accounts hands it the (id, email)
// pairs of the list after every write, and ignores what happens there.
using AccountAliasRecorder = std::function<void(const spine::AppHandle&,
                                                const std::vector<std::pair<std::string, std::string>>&)>;
void set_account_alias_recorder(AccountAliasRecorder recorder);

// A kill as far as the marks go: those waiting are lost (tests).
void discard_pending_marks_for_tests();
void set_mark_write_interval_for_tests(std::chrono::milliseconds interval);
// How many times the file was replaced in this process (tests).
std::size_t account_file_replacements_for_tests();
// Back to the state of a fresh process (tests).
void reset_account_store_for_tests();

}  // namespace accounts
