// The mailing lists and bulk senders in an Outlook account's recent inbox:
// the newest 500 messages received within `days`, downloaded 20 at a time,
// those with an unsubscribe link grouped by the grouping every provider's
// scan uses, most frequent first. Progress goes out as "scan:progress".
#pragma once
#include "account_list/records.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace outlook {

// start and span: the account's part of the whole scan's progress.
asio::awaitable<std::expected<std::vector<accounts::SubscriptionCandidate>, std::string>> scan_subscriptions(
    spine::AppHandle h, std::string access_token, std::string account_id, std::string email, std::uint32_t days,
    double start, double span);

}  // namespace outlook
