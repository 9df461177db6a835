// The cross-provider ends of the unread sweep and the Sent lookup, and the
// sender trash under the account's action lock. The IMAP path is built
// here; the Gmail and Outlook paths are hooks their providers fill, and an
// unfilled hook answers a failure, never a made-up success.
#pragma once
#include "accounts/records.h"
#include "app/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

// Absent: no sent message carries the Message-ID; else its recipients.
using SentRecipients = std::optional<std::vector<std::string>>;

template <class T>
using Task = asio::awaitable<std::expected<T, std::string>>;

// One HTTP mail provider ("gmail", "outlook").
struct CloudMailHooks {
  std::function<Task<std::string>(app::AppHandle, accounts::Account)> get_valid_token;
  std::function<Task<std::uint32_t>(accounts::Account, std::string token)> mark_unread_messages_read;
  std::function<Task<SentRecipients>(accounts::Account, std::string token, std::string rfc822_message_id)>
      message_exists_in_sent;
};

// The hooks of "gmail" or "outlook"; filled once at start-up.
CloudMailHooks& cloud_mail_hooks(std::string_view provider);

// Marks the unread mail of every enabled account read, one account after the
// other, with one "mail:sweep" per account swept and one "account:metric"
// (kind "mark_read") per message; the total of the accounts that succeeded.
// Fails only when the account list cannot be read.
Task<std::uint32_t> mark_unread_inboxes_as_read(app::AppHandle handle);

// Looks for the Message-ID in the account's Sent mail. For IMAP accounts
// the Sent mailbox name found is kept in AppState for the next lookup.
Task<SentRecipients> message_exists_in_sent(app::AppHandle handle, std::string account_id,
                                            std::string rfc822_message_id);

// imap::trash_inbox_messages_from_sender_sync on the blocking pool while
// holding the account's action lock, so it never overlaps a mail action.
Task<std::uint32_t> trash_inbox_messages_from_sender(app::AppState& state, accounts::Account account,
                                                     std::string sender);

}  // namespace mail
