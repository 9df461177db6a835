// The subscription scan across every stored account, enabled or not: each
// account's own provider scan, at most four at a time, with "scan:account"
// and "scan:progress" events; the candidates merged by grouping key, most
// frequent first. A failing account contributes nothing and fails nothing.
#pragma once
#include "account_list/records.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <vector>

namespace mail {

inline constexpr std::uint32_t kMaxScanDays = 90;
inline constexpr std::size_t kScanJobs = 4;

// Adds one account's candidates to the merged list: a new key is taken
// whole; a known one adds its count and the links not yet held.
void merge_subscription_candidates(std::vector<accounts::SubscriptionCandidate>& merged,
                                   std::vector<accounts::SubscriptionCandidate> found);

asio::awaitable<std::vector<accounts::SubscriptionCandidate>> scan_all_subscriptions(spine::AppHandle h,
                                                                                     std::uint32_t days);

}  // namespace mail
