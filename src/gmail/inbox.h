// Gmail inbox listing and raw-message fetch: the inbox of the last N days or
// since a time, as the InboxMessage records every provider yields. Every
// reply outside 200-299 is an error (never "no mail"); a listing follows
// its pages up to a cap and says when it stopped there.
#pragma once
#include "account_list/records.h"
#include "gmail/api.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gmail {

// Listing cap of the catch-up and the resynchronisation.
inline constexpr std::size_t kMaxCatchupListed = 2000;

// internalDate: digits with an optional "+", white space around them
// ignored; anything else is no date.
std::optional<std::uint64_t> parse_internal_date(std::string_view text);

// One raw-message reply as a record, or nothing: no raw, or undecodable.
// Callers leave out a record without From. with_internal_date fills
// internal_date_ms.
std::optional<accounts::InboxMessage> record_from_raw_reply(const std::string& account_id, const std::string& gmail_id,
                                                            const std::string& reply_body, bool with_internal_date);

struct Listing {
  std::vector<std::string> ids;
  bool truncated = false;  // the cap was reached with pages left
};

// GET /messages with the query, 500 ids a page, pages followed until none is
// left or `cap` ids are listed. "Messages list: {}", "Messages list {}: {}"
// (status, body) or "Parse messages list: {}: {}".
asio::awaitable<std::expected<Listing, std::string>> list_messages(ApiClient api, std::string query, std::size_t cap);

// The raw-message reply body of a 2xx answer; provider::kMessageGone for a
// 404, "Message request: {}" or "Message {}: {}" (status, body).
asio::awaitable<std::expected<std::string, std::string>> fetch_raw(ApiClient api, std::string id);

// "in:inbox newer_than:{days}d" with days up to 90.
std::string inbox_query(std::uint32_t days);
// "in:inbox after:{since_ms / 1000}".
std::string inbox_since_query(std::uint64_t since_ms);

}  // namespace gmail
