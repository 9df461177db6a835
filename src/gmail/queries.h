// Gmail operations on whole groups of messages found by a search: the unread
// sweep of inbox, spam and trash, the Sent lookup by Message-ID, the unread
// inbox estimate and the trash of one sender's inbox mail. Every reply
// outside 200-299 is a failure that names its status, never a count of 0.
#pragma once
#include "gmail/api.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace gmail {

inline constexpr std::size_t kMarkReadChunk = 100;
inline constexpr std::size_t kTrashChunk = 1000;

// The number of messages marked read; chunks sent before a failure stay
// applied.
asio::awaitable<std::expected<std::uint32_t, std::string>> mark_unread_messages_read(ApiClient api);

// Nothing when no sent message carries the Message-ID, else the To and Cc
// addresses of the first hit, lower-cased, once each.
asio::awaitable<std::expected<std::optional<std::vector<std::string>>, std::string>> message_exists_in_sent(
    ApiClient api, std::string rfc822_message_id);

// Gmail's estimate of the unread inbox messages.
asio::awaitable<std::expected<std::uint32_t, std::string>> inbox_unread_count(ApiClient api);

// Moves to the trash the inbox messages whose From names exactly `sender`
// (ASCII case ignored), read back from each search hit: the search alone
// also matches parts of addresses and display names.
// Those whose ids are `kept` stay. The ids of the messages moved.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> trash_inbox_messages_from_sender(
    ApiClient api, std::string sender, std::set<std::string> kept = {});

// The sender as the trash accepts it: double quotes removed, trimmed, one
// ASCII address with a local part and a domain.
std::expected<std::string, std::string> checked_sender(std::string_view raw);

}  // namespace gmail
