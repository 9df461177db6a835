// Adding, checking, changing and removing mailbox accounts. An iCloud account
// is connected here after a login test; Gmail and Outlook only start their
// provider's sign-in. Every change that reports success has reached the
// account file; removal cleans every store through its owner.
#pragma once
#include "accounts/records.h"
#include "app/app_handle.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace accounts {

// The provider and store services the commands call; each owner fills its
// own when it is built. An empty function means "not available yet".
struct AccountServices {
  // Sign-in flows: run detached, they announce the new account themselves.
  std::function<asio::awaitable<void>(app::AppHandle)> gmail_start_oauth_flow;
  std::function<asio::awaitable<void>(app::AppHandle)> outlook_start_oauth_flow;
  // The unread count of the inbox, token handling included.
  std::function<asio::awaitable<std::expected<std::uint64_t, std::string>>(app::AppHandle, Account)>
      gmail_inbox_unread_count;
  std::function<asio::awaitable<std::expected<std::uint64_t, std::string>>(app::AppHandle, Account)>
      outlook_inbox_unread_count;
  // Withdraws a Google authorization; a refusal with status 400 counts as done.
  std::function<asio::awaitable<std::expected<void, std::string>>(app::AppHandle, std::string refresh_token)>
      gmail_revoke_token;
  // The contact list drops the sources of one account (load, change, save).
  std::function<void(const app::AppHandle&, const std::string& provider, const std::string& email)>
      contacts_drop_source_for_account;
  std::function<std::expected<void, std::string>(const app::AppHandle&, const std::string& account_id)>
      briefings_drop_records_for_account;
  std::chrono::milliseconds revoke_timeout{10'000};
};
AccountServices& account_services();

struct AccountPreferenceChanges {
  std::optional<bool> enabled{};
  std::optional<bool> auto_unsubscribe_enabled{};  // absent clears the stored choice
  std::optional<std::string> mode{};
  std::optional<bool> auto_reply_enabled{};
  std::optional<std::vector<std::string>> auto_reply_categories{};
  std::optional<std::string> auto_reply_template{};
};

// Every function answers the error text the interface shows.
asio::awaitable<std::expected<Account, std::string>> connect_icloud_account(app::AppHandle h, std::string email,
                                                                           std::string password);
std::expected<void, std::string> connect_provider_account(const app::AppHandle& h, const std::string& provider);
asio::awaitable<std::expected<void, std::string>> remove_account(app::AppHandle h, std::string id);
asio::awaitable<std::expected<std::uint64_t, std::string>> check_account(app::AppHandle h, std::string account_id);
// Runs on the GUI thread.
std::expected<Account, std::string> update_account_preferences(const app::AppHandle& h, const std::string& id,
                                                               const AccountPreferenceChanges& changes);

// 'Invalid account mode: "Live" (must be "learning" or "live")'
std::string invalid_mode_message(const std::string& mode);

}  // namespace accounts
