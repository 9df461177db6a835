// Gmail message lookup and label operations on one message or its thread:
// finding the message that carries an RFC 5322 Message-ID (a search hit is
// used only after its own Message-ID header was read back and compared),
// archive, trash, move to a label, add a label, mark read, and a label found
// or created by its exact name. Nothing is cached and nothing is undone;
// every reply outside 200-299 is a failure that names its status.
#pragma once
#include "imap/message_id.h"
#include "gmail/api.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gmail {

template <class T>
using Op = asio::awaitable<std::expected<T, std::string>>;

// The syntax check shared by the Gmail and Outlook look-ups.
using imap::validate_rfc822_message_id;
// rfc822msgid:"local@domain", or the validation's refusal.
std::expected<std::string, std::string> build_rfc822msgid_query(std::string_view id);
// Equal after trimming white space and one pair of angle brackets; letter
// case counts.
bool message_ids_match(std::string_view a, std::string_view b);
// ("threads", thread id) when asked for the thread and the thread id is a
// plain Gmail id, else ("messages", message id).
std::pair<std::string, std::string> gmail_target_resource(const std::string& message_id,
                                                          const std::optional<std::string>& thread_id,
                                                          bool apply_to_thread);

// "[tandrel:gmail] stage={} email={} {}" in the diagnostic log.
void log_gmail(std::string_view stage, const std::optional<std::string>& email, std::string_view detail);

// The Gmail id of the message, or nothing when the search found none.
Op<std::optional<std::string>> find_api_id_by_rfc822_message_id(ApiClient api, std::string rfc822_id);

Op<void> archive_message(ApiClient api, std::string message_id, std::optional<std::string> thread_id,
                         bool apply_to_thread);
Op<void> trash_message(ApiClient api, std::string message_id, std::optional<std::string> thread_id,
                       bool apply_to_thread);
Op<void> mark_message_read(ApiClient api, std::string message_id, std::optional<std::string> thread_id,
                           bool apply_to_thread);
// Adds the label (created when missing) and removes INBOX.
Op<void> move_to_label(ApiClient api, std::string message_id, std::optional<std::string> thread_id,
                       bool apply_to_thread, std::string label_name);
// Adds the label (created when missing); the message stays where it is.
Op<void> add_label(ApiClient api, std::string message_id, std::optional<std::string> thread_id, bool apply_to_thread,
                   std::string label_name);

// Succeeds only while the message still carries INBOX; a message filed
// elsewhere or deleted since it was seen answers provider::kMessageGone.
Op<void> require_in_inbox(ApiClient api, std::string message_id);

// The id of the label named exactly `name`, created when there is none.
Op<std::string> get_or_create_label(ApiClient api, std::string name);

}  // namespace gmail
