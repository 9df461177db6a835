// The cross-provider ends of the unread sweep and the Sent lookup, and the
// sender trash, each through the account's provider.
#pragma once
#include "account_list/records.h"
#include "provider/provider.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace mail {

using provider::SentRecipients;

template <class T>
using Task = asio::awaitable<std::expected<T, std::string>>;

// Marks the unread mail of every enabled account read, one account after the
// other, with one "mail:sweep" per account and one "account:metric" (kind
// "mark_read") per message; the total of the accounts that succeeded.
// Fails only when the account list cannot be read.
Task<std::uint32_t> mark_unread_inboxes_as_read(spine::AppHandle handle);

// Looks for the Message-ID in the account's Sent mail.
Task<SentRecipients> message_exists_in_sent(spine::AppHandle handle, std::string account_id,
                                            std::string rfc822_message_id);

// The whole body of one of the account's inbox messages.
Task<provider::MessageBody> fetch_message_body(spine::AppHandle handle, std::string account_id, provider::MessageRef ref);

// The account's inbox mail from exactly `sender` moved to the trash, all but
// what the user kept, never overlapping a mail action on the same account;
// the messages moved.
Task<std::vector<provider::TrashedMessage>> trash_inbox_messages_from_sender(spine::AppHandle handle, accounts::Account account,
                                                     std::string sender, provider::KeptMessages kept);

}  // namespace mail
