/*
 * Scans an account's recent mail for bulk senders. scan_subscriptions lists the matching ids,
 * fetches and parses them batch by batch, keeps the messages that have a sender and an unsubscribe
 * link, sorts them by date and normalises their list ids before the shared imap grouping makes the
 * candidates. Only a failed listing ends the scan with an error.
 */
#include "gmail/subscription_scan.h"

#include "gmail/inbox.h"
#include "imap/subscription_scan.h"
#include "platform/runtime/run_all.h"
#include "spine/events.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace gmail {

namespace {

constexpr std::size_t kScanListed = 500;
constexpr std::size_t kScanBatch = 20;

}  // namespace

std::string scan_query(std::uint32_t days) { return fmt::format("newer_than:{}d", std::min(days, 90u)); }

asio::awaitable<std::expected<std::vector<accounts::SubscriptionCandidate>, std::string>> scan_subscriptions(
    ApiClient api, std::string account_email, std::uint32_t days, double base, double span) {
  auto listed = co_await list_messages(api, scan_query(days), kScanListed);
  if (!listed) co_return std::unexpected(listed.error());
  const auto& ids = listed->ids;
  std::vector<accounts::InboxMessage> bulk;
  const std::size_t n = ids.size();
  for (std::size_t start = 0, k = 0; start < n; start += kScanBatch, ++k) {
    const std::size_t end = std::min(n, start + kScanBatch);
    // Sized once up front, because each job holds a pointer to its slot.
    std::vector<std::optional<accounts::InboxMessage>> slots(end - start);
    std::vector<asio::awaitable<void>> jobs;
    for (std::size_t i = start; i < end; ++i) {
      // The lambda captures nothing: what it needs comes as parameters, kept in the coroutine's
      // own frame, since the lambda object is gone before the jobs are run.
      auto job = [](ApiClient api, std::string id, std::optional<accounts::InboxMessage>* out) -> asio::awaitable<void> {
        auto body = co_await fetch_raw(std::move(api), id);
        // A message that cannot be fetched or read is left out of the scan.
        if (body) *out = record_from_raw_reply("", id, *body, true);
      };
      jobs.push_back(job(api, ids[i], &slots[i - start]));
    }
    co_await rt::run_all(std::move(jobs), "gmail subscription scan");
    for (auto& s : slots)
      if (s && !s->from.empty() && !s->unsubscribe_links.empty()) bulk.push_back(std::move(*s));
    // With 45 ids the fractions are 20/45, 40/45 and, capped by min, 45/45; an empty listing emits
    // none.
    const double done = static_cast<double>(std::min((k + 1) * kScanBatch, n)) / static_cast<double>(std::max<std::size_t>(n, 1));
    spine::emit("scan:progress", nlohmann::json{{"fraction", base + span * done}});
  }
  // Oldest first, as the other providers meet them, so that every provider
  // takes its samples from the same message of a group.
  std::ranges::stable_sort(bulk, {}, [](const accounts::InboxMessage& m) { return m.internal_date_ms.value_or(0); });
  for (auto& m : bulk)
    if (m.list_id) {
      std::string key = *m.list_id;
      auto first = key.find_first_not_of(" \t\r\n");
      // A List-Id of blanks only becomes an empty string, not an absent one.
      key = first == std::string::npos ? std::string() : key.substr(first, key.find_last_not_of(" \t\r\n") - first + 1);
      for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      m.list_id = std::move(key);
    }
  co_return imap::group_subscription_candidates(bulk, account_email);
}

}  // namespace gmail
