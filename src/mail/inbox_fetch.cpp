/*
 * Reads the recent mail of several accounts side by side and joins it into one list, with progress
 * sent out as events. The outer call loads the account list, keeps the enabled and wanted
 * accounts, and starts a fixed number of workers that share one atomic index and fill one result
 * slot per account. The provider decides the path of each account: a listing followed by downloads
 * in chunks, or one whole fetch. Either path closes with an "ok" or "error" account event and
 * hands errors back as text, which the worker writes to stderr before it goes on.
 */
#include "mail/inbox_fetch.h"

#include "account_list/account_store.h"
#include "spine/events.h"
#include "platform/runtime/run_all.h"
#include "platform/runtime/runtime.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

namespace mail {

using accounts::Account;
using accounts::InboxMessage;

namespace {

void stderr_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// `asked`: how many messages the fetch asked for, where known; some of them
// may be neither read nor unreadable (left out: no sender, gone meanwhile).
void emit_account_event(const Account& a, const std::string& status, std::size_t count,
                        const std::optional<std::string>& error, std::size_t unreadable = 0,
                        const std::vector<InboxMessage>* read = nullptr, std::size_t asked = 0) {
  nlohmann::json payload{{"accountId", a.id}, {"count", count}, {"email", a.email}, {"provider", a.provider},
                         {"status", status}};
  if (error) payload["error"] = *error;
  // An account that was read also says how many messages it could not read
  // and left out: the screen that asked must not take a shortfall for the
  // whole inbox.
  if (status == "ok") payload["unreadable"] = unreadable;
  // Only the newest messages are listed: one that reached the bound says so,
  // and how far back what was read goes, so no screen claims the whole window.
  if (status == "ok" && std::max(asked, count + unreadable) >= kMaxListed) {
    // With 500 asked, 480 read and 5 unreadable, max(500, 485) still meets the bound, although
    // fewer records came back.
    payload["capped"] = kMaxListed;
    // Messages without a date are passed over; when none has one, "oldestMs" is left out.
    std::optional<std::uint64_t> oldest;
    if (read)
      for (const auto& m : *read)
        if (m.internal_date_ms && (!oldest || *m.internal_date_ms < *oldest)) oldest = m.internal_date_ms;
    if (oldest) payload["oldestMs"] = *oldest;
  }
  spine::emit("inbox:fetch:account", payload);
}

void emit_fraction(double f) { spine::emit("inbox:fetch:progress", nlohmann::json{{"fraction", f}}); }

// The token step of a provider that fetches by listing.
Await<std::string> token_step(const spine::AppHandle& h, const Account& a, provider::MailProvider& p) {
  // A failure goes out here in full, to stderr and in the account event. The caller gets the short
  // text and must not send a second error event.
  auto token = co_await p.get_valid_token(h, a);
  if (token) co_return *token;
  stderr_line(fmt::format("[tandrel:{}] get_valid_token failed for {} ({}): {}", p.kind(), a.email, a.id,
                          token.error()));
  // Only this exact error text changes the account's status; other failures leave it as it was.
  if (token.error() == "REFRESH_EXPIRED") {
    (void)accounts::update_account_status(h, a.id, "needs_reauth");
    spine::emit("account:status", accounts::Json(accounts::AccountStatusEvent{a.id, "needs_reauth",
                                                                              "Re-authorization required"}));
  }
  emit_account_event(a, "error", 0, token.error());
  co_return std::unexpected(p.kind() + " token unavailable");
}

// Downloads in chunks of 20, all of a chunk at once; `download` answers
// the record of an item, nothing to leave it out, or why it could not be
// read.
template <class Item, class Download>
asio::awaitable<provider::FetchedInbox> download_in_chunks(const std::vector<Item>& items, ProgressShare share,
                                                           const Download& download) {
  provider::FetchedInbox out;
  // 45 items make chunks 0-19, 20-39 and 40-44. With no items the loop does not run, so nothing is
  // divided by n = 0.
  const std::size_t n = items.size();
  for (std::size_t start = 0, k = 0; start < n; start += kDownloadChunk, ++k) {
    const std::size_t end = std::min(n, start + kDownloadChunk);
    // One slot per item keeps the records in listing order, whichever download ends first. The
    // vector has its full size before the jobs take pointers into it and must not grow while they
    // run.
    std::vector<provider::ListedFetch> slots(end - start);
    std::vector<asio::awaitable<void>> jobs;
    for (std::size_t i = start; i < end; ++i) {
      auto* slot = &slots[i - start];
      const Item* item = &items[i];
      // The lambda captures nothing on purpose: captures would live in the lambda object, which is
      // gone after this loop pass, while parameters are kept in the coroutine frame.
      auto job = [](const Download& d, const Item* it, provider::ListedFetch* out) -> asio::awaitable<void> {
        *out = co_await d(*it);
      };
      jobs.push_back(job(download, item, slot));
    }
    co_await rt::run_all(std::move(jobs), "inbox fetch download");
    for (auto& s : slots) {
      // An empty answer is counted nowhere, so records and unreadable together can be fewer than
      // the items listed.
      if (!s) ++out.unreadable;
      else if (*s) out.records.push_back(std::move(**s));
    }
    // With base 0.5, span 0.5 and 45 items the steps are 0.72, 0.94 and 1.0; the min keeps the
    // short last chunk from overshooting the share.
    emit_fraction(share.base + share.span * static_cast<double>(std::min((k + 1) * kDownloadChunk, n)) /
                                   static_cast<double>(n));
  }
  co_return out;
}

// Token, listing, then the listed messages downloaded; a failed listing
// closes the account with its error.
Await<std::vector<InboxMessage>> listing_branch(provider::MailProvider& p, const Account& a,
                                                const spine::AppHandle& h, std::uint32_t days, ProgressShare share) {
  auto token = co_await token_step(h, a, p);
  if (!token) co_return std::unexpected(token.error());
  // The days are limited here as well, because the single-account entry passes them on unchanged.
  auto listed = co_await p.list_inbox(*token, std::min(days, kMaxFetchDays), kMaxListed);
  if (!listed) {
    emit_account_event(a, "error", 0, listed.error());
    co_return std::unexpected(p.kind() + " fetch failed");
  }
  // The provider is held by reference and must outlive the downloads; the token and the id are
  // copies owned by the closure.
  auto download = [&p, tok = *token, account_id = a.id](const provider::ListedMessage& entry) {
    return p.fetch_listed(tok, entry, account_id);
  };
  auto fetched = co_await download_in_chunks(*listed, share, download);
  // The listing size goes along as `asked`, so a full listing is still reported as capped when
  // some entries gave no record.
  emit_account_event(a, "ok", fetched.records.size(), std::nullopt, fetched.unreadable, &fetched.records,
                     listed->size());
  co_return std::move(fetched.records);
}

Await<std::vector<InboxMessage>> whole_branch(provider::MailProvider& p, const Account& a, const spine::AppHandle& h,
                                              std::uint32_t days, ProgressShare share) {
  auto result = co_await p.fetch_inbox(h, a, days, share);
  // The error carries two texts: the detail goes into the event, the summary back to the caller.
  if (!result) {
    emit_account_event(a, "error", 0, result.error().detail);
    co_return std::unexpected(result.error().summary);
  }
  emit_account_event(a, "ok", result->records.size(), std::nullopt, result->unreadable, &result->records,
                     result->asked);
  co_return std::move(result->records);
}

}  // namespace

Await<std::vector<InboxMessage>> fetch_inbox_messages_for_account(Account account, spine::AppHandle handle,
                                                                  std::uint32_t days, ProgressShare share) {
  emit_account_event(account, "fetching", 0, std::nullopt);
  auto p = provider::for_kind(account.provider);
  // The branches take the provider, account and handle by reference, so they are awaited here,
  // where this coroutine's frame keeps all three in place until the branch ends.
  if (p->fetches_by_listing()) co_return co_await listing_branch(*p, account, handle, days, share);
  co_return co_await whole_branch(*p, account, handle, days, share);
}

Await<std::vector<InboxMessage>> fetch_inbox_messages(spine::AppHandle handle, std::uint32_t days,
                                                      std::optional<std::vector<std::string>> account_ids) {
  days = std::min(days, kMaxFetchDays);
  std::optional<std::set<std::string>> wanted;
  if (account_ids && !account_ids->empty()) wanted.emplace(account_ids->begin(), account_ids->end());

  std::vector<Account> taken;
  auto list_job = [handle] { return accounts::load_accounts(handle); };
  auto list = co_await rt::on_local(std::move(list_job));
  if (!list) {
    stderr_line(fmt::format("[tandrel:fetch] account list unreadable: {}", list.error()));
    co_return std::unexpected("Could not read the account list: " + list.error());
  }
  for (auto& a : *list)
    if (a.enabled && (!wanted || wanted->count(a.id))) taken.push_back(std::move(a));
  const double total = static_cast<double>(std::max<std::size_t>(taken.size(), 1));

  emit_fraction(0.0);
  std::vector<std::vector<InboxMessage>> slots(taken.size());
  // Each increment hands an index to exactly one worker, so no two workers write the same slot and
  // the slots need no lock.
  std::atomic<std::size_t> next{0};
  auto worker = [](std::atomic<std::size_t>& next, std::vector<Account>& taken,
                   std::vector<std::vector<InboxMessage>>& slots, const spine::AppHandle& handle, std::uint32_t days,
                   double total) -> asio::awaitable<void> {
    // A worker takes the next account as soon as its last one ended. With one account, one worker
    // gets index 0 and the others stop at once.
    for (std::size_t i = next++; i < taken.size(); i = next++) {
      // Accounts get equal parts of the progress: of four, the third (i = 2) has base 0.5 and span
      // 0.25.
      ProgressShare share{static_cast<double>(i) / total, 1.0 / total};
      auto fetched = co_await fetch_inbox_messages_for_account(taken[i], handle, days, share);
      // A failed account leaves its slot empty, and the command still succeeds with the messages
      // of the others.
      if (fetched) slots[i] = std::move(*fetched);
      else stderr_line(fmt::format("[tandrel:fetch] account_index={} fetch error: {}", i, fetched.error()));
    }
  };
  std::vector<asio::awaitable<void>> workers;
  for (std::size_t w = 0; w < kParallelAccounts; ++w) workers.push_back(worker(next, taken, slots, handle, days, total));
  // The workers hold references to next, taken and slots, so these locals must stay untouched
  // until all workers have ended.
  co_await rt::run_all(std::move(workers), "inbox fetch");
  emit_fraction(1.0);

  // Joined in account order, not in order of completion; the messages are not sorted by date
  // across accounts.
  std::vector<InboxMessage> out;
  std::size_t total_records = 0;
  for (const auto& s : slots) total_records += s.size();
  out.reserve(total_records);
  for (auto& s : slots)
    for (auto& m : s) out.push_back(std::move(m));
  co_return out;
}

}  // namespace mail
