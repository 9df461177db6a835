/*
 * Lists the ids of recent inbox messages, then downloads them batch by batch and parses each batch
 * before the next starts, so only one batch of raw messages is held at a time. Messages with
 * unsubscribe links are collected across the batches and grouped once at the end. A failed listing
 * fails the scan, while a failed download or parse only leaves that message out.
 */
#include "outlook/subscription_scan.h"

#include "imap/analysis.h"
#include "imap/subscription_scan.h"
#include "outlook/graph.h"
#include "platform/oauth_loopback/oauth_loopback.h"
#include "platform/runtime/run_all.h"
#include "spine/events.h"

#include <algorithm>

namespace outlook {

asio::awaitable<std::expected<std::vector<accounts::SubscriptionCandidate>, std::string>> scan_subscriptions(
    spine::AppHandle h, std::string access_token, std::string account_id, std::string email, std::uint32_t days,
    double start, double span) {
  const std::int64_t now = std::max<std::int64_t>(0, oauth::wall_clock_ms());
  // Widened before multiplying: 30 days are 2,592,000,000 ms, more than a signed 32-bit number
  // holds.
  const std::int64_t back = static_cast<std::int64_t>(days) * 86'400'000;
  const std::uint64_t cutoff = now > back ? static_cast<std::uint64_t>(now - back) : 0;
  auto page = co_await list_inbox_message_ids(access_token, kListTop, received_after_filter(cutoff));
  if (!page) co_return std::unexpected(page.error());
  const auto& listed = page->refs;
  std::vector<accounts::InboxMessage> kept;
  if (listed.empty()) co_return std::vector<accounts::SubscriptionCandidate>{};

  const std::size_t total = listed.size();
  for (std::size_t first = 0, chunk = 0; first < total; first += kDownloadBatch, ++chunk) {
    const std::size_t end = std::min(total, first + kDownloadBatch);
    std::vector<std::optional<std::string>> raws(end - first);
    std::vector<asio::awaitable<void>> jobs;
    for (std::size_t i = first; i < end; ++i) {
      // Everything is a parameter, not a capture: the coroutine frame keeps its own parameters,
      // while captures would die with the lambda at the end of this iteration.
      auto job = [](std::string token, std::string account, std::string id,
                    std::optional<std::string>* slot) -> asio::awaitable<void> {
        auto raw = co_await download_message(std::move(token), std::move(account), std::move(id));
        if (raw) *slot = std::move(*raw);
      };
      jobs.push_back(job(access_token, account_id, listed[i].id, &raws[i - first]));
    }
    std::string name = "outlook scan download";
    // The jobs write through pointers into raws, so all must have ended before the slots are read
    // or raws goes away.
    co_await rt::run_all(std::move(jobs), std::move(name));
    for (std::size_t i = first; i < end; ++i) {
      auto& raw = raws[i - first];
      if (!raw) continue;
      auto m = parse_raw_to_inbox_message(*raw, listed[i].id, listed[i].is_read, std::nullopt, account_id);
      if (!m || m->unsubscribe_links.empty()) continue;
      auto list_post = imap::decode_header(*raw, "list-post");
      if (!list_post.empty()) m->list_post = std::move(list_post);
      kept.push_back(std::move(*m));
    }
    // Capped at the total for a short last batch: 45 messages in batches of 20 report 20, 40, then
    // 45.
    const double done = static_cast<double>(std::min((chunk + 1) * kDownloadBatch, total));
    spine::emit("scan:progress", nlohmann::json{{"fraction", start + span * done / static_cast<double>(total)}});
  }
  co_return imap::group_subscription_candidates(kept, email);
}

}  // namespace outlook
