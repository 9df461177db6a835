// The mailing lists and bulk senders in an iCloud account's recent inbox
// mail, one candidate per sender group, most frequent first. The grouping is
// the one every provider's scan uses.
#pragma once
#include "account_list/records.h"
#include "spine/app_handle.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace imap {

// Messages with an unsubscribe link or a subscription score of at least 50,
// keyed by List-Id, else List-Post address, else a To address other than
// the owner's, else the sender; in the order given, samples from the first
// message of each group; sorted by count, highest first.
std::vector<accounts::SubscriptionCandidate> group_subscription_candidates(
    const std::vector<accounts::InboxMessage>& messages, std::string_view account_email);

// At most the last min(days, 90) days and the newest 500 messages. Emits
// "scan:progress" {"fraction"} from progress_base to progress_base + span.
// Blocking.
std::expected<std::vector<accounts::SubscriptionCandidate>, std::string> scan_subscriptions_sync(
    std::string_view email, std::string_view password, std::string_view provider, double progress_base,
    double progress_span, std::uint32_t days, const spine::AppHandle* handle);

}  // namespace imap
