// The Gmail history feed and the raw fetch of one new message, and the two
// rules that turn a Gmail message into the "mail:new" payload. The feed is
// read to its last page: the caller moves its start history id only after
// every page was processed, so nothing added in between is skipped.
#pragma once
#include "account_list/records.h"
#include "gmail/api.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace gmail {

struct AddedMessage {
  std::string id;
  std::optional<std::vector<std::string>> label_ids;
  // Absent labels count as inbox mail: the feed was asked for INBOX only.
  bool in_inbox() const;
};

struct HistoryFeed {
  std::vector<AddedMessage> added;  // every page, in feed order
  std::string history_id;           // of the last page
};

// "AUTH_EXPIRED" (401 after a renewal), "HISTORY_EXPIRED" (404),
// "History request: {}", "History {}: {}" (status, body), "Parse history:
// {}: {}". A 429 sets `throttled`, with the Retry-After seconds when given.
struct Throttled {
  bool throttled = false;
  std::optional<std::uint64_t> retry_after_seconds;
};
asio::awaitable<std::expected<HistoryFeed, std::string>> get_history(ApiClient api, std::string start_history_id,
                                                                     Throttled* throttled = nullptr);

struct MessageDetails {
  std::optional<std::uint64_t> internal_date_ms;
  std::string from;
  std::optional<std::string> sender;
  std::string subject;
  std::string to;
  std::optional<std::string> cc;
  std::optional<std::string> thread_id;
  std::optional<std::vector<std::string>> label_ids;  // absent when the reply names none
  std::string raw;   // the decoded bytes
  std::string text;  // the same as UTF-8, invalid sequences replaced
};

// A failed fetch carries its status (0 when nothing came back), so the
// caller can tell a message that is gone from a service that is busy.
struct DetailsFailure {
  std::string text;
  long status = 0;
};

asio::awaitable<std::expected<MessageDetails, DetailsFailure>> get_message_details(ApiClient api, std::string id);
// The body parsing of get_message_details: "Parse message: {}: {}",
// "Decode raw message: {}".
std::expected<MessageDetails, std::string> parse_message_details(const std::string& body);

accounts::NewMailEvent history_message_event(const std::string& account_id, const std::string& gmail_id,
                                             const MessageDetails& details);
accounts::NewMailEvent listed_message_event(const accounts::InboxMessage& m);

}  // namespace gmail
