// Adding, checking, changing and removing mailbox accounts. An iCloud account
// is connected here after a login test; the others only start their
// provider's sign-in. Every change that reports success has reached the
// account file; removal cleans every store through its owner.
#pragma once
#include "account_list/records.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace accounts {

// The clean-ups of other stores when an account is removed; each owner
// fills its own when it is built. An empty function is skipped.
struct RemovalCleanups {
  // The contact list drops the sources of one account (load, change, save).
  std::function<void(const spine::AppHandle&, const std::string& provider, const std::string& email)>
      contacts_drop_source_for_account;
  std::function<std::expected<void, std::string>(const spine::AppHandle&, const std::string& account_id)>
      briefings_drop_records_for_account;
  // The longest wait for the provider's revoke of a removed account.
  std::chrono::milliseconds revoke_timeout{10'000};
};
RemovalCleanups& removal_cleanups();

struct AccountPreferenceChanges {
  std::optional<bool> enabled{};
  std::optional<bool> auto_unsubscribe_enabled{};  // absent clears the stored choice
  std::optional<std::string> mode{};
  std::optional<bool> auto_reply_enabled{};
  std::optional<std::vector<std::string>> auto_reply_categories{};
  std::optional<std::string> auto_reply_template{};
};

// Every function answers the error text the interface shows. A new account
// is saved with `mode` when one is given ("learning" or "live"), so a
// learning account's first catch-up already only previews; a reconnected
// one keeps the mode it had.
asio::awaitable<std::expected<Account, std::string>> connect_icloud_account(spine::AppHandle h, std::string email,
                                                                           std::string password,
                                                                           std::optional<std::string> mode = std::nullopt);
// kind: "gmail" or "outlook".
std::expected<void, std::string> connect_provider_account(const spine::AppHandle& h, const std::string& kind,
                                                          std::optional<std::string> mode = std::nullopt);
asio::awaitable<std::expected<void, std::string>> remove_account(spine::AppHandle h, std::string id);
asio::awaitable<std::expected<std::uint64_t, std::string>> check_account(spine::AppHandle h, std::string account_id);
// Runs on the GUI thread.
std::expected<Account, std::string> update_account_preferences(const spine::AppHandle& h, const std::string& id,
                                                               const AccountPreferenceChanges& changes);

// 'Invalid account mode: "Live" (must be "learning" or "live")'
std::string invalid_mode_message(const std::string& mode);

}  // namespace accounts
