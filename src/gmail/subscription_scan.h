// The mailing lists and bulk senders of a Gmail account's recent mail (any
// mailbox, newest 500), grouped as every provider's scan groups them.
#pragma once
#include "account_list/records.h"
#include "gmail/api.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace gmail {

// "newer_than:{min(days, 90)}d".
std::string scan_query(std::uint32_t days);

// Only messages with an unsubscribe link count; a group's samples come from
// its oldest message and its List-Id is trimmed and lower-cased. Emits "scan:progress"
// {"fraction"} after each batch of 20, from base to base + span.
asio::awaitable<std::expected<std::vector<accounts::SubscriptionCandidate>, std::string>> scan_subscriptions(
    ApiClient api, std::string account_email, std::uint32_t days, double progress_base, double progress_span);

}  // namespace gmail
