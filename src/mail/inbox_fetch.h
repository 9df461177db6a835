// The recent inbox of every enabled account in one answer, three accounts at
// a time, with per-account and overall progress events. Gmail and Outlook go
// through the services their providers install; iCloud through the IMAP
// fetch on the blocking pool. Nothing is stored, except "needs_reauth" for an
// account whose refresh token was refused.
#pragma once
#include "accounts/records.h"
#include "app/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mail {

inline constexpr std::uint32_t kMaxFetchDays = 90;
inline constexpr std::size_t kParallelAccounts = 3;
inline constexpr std::size_t kDownloadChunk = 20;
inline constexpr std::uint32_t kMaxListed = 500;

// One entry of an Outlook inbox listing.
struct OutlookListEntry {
  std::string id;
  bool is_read = false;
  std::optional<std::string> received_date_time;
};

template <class T>
using Await = asio::awaitable<std::expected<T, std::string>>;

// What the fetch needs of the Gmail and Outlook providers; each provider
// fills its half when it is built. An empty function means "not available".
struct ProviderFetchServices {
  std::function<Await<std::string>(const app::AppHandle&, const accounts::Account&)> gmail_get_valid_token;
  // Message ids of the first page of the listing for `query`.
  std::function<Await<std::vector<std::string>>(const std::string& token, const std::string& query,
                                                std::uint32_t max_results)>
      gmail_list_inbox;
  // The raw-message reply body ({"raw", "threadId", "labelIds"}) of one id.
  std::function<Await<std::string>(const std::string& token, const std::string& id)> gmail_fetch_raw;

  std::function<Await<std::string>(const app::AppHandle&, const accounts::Account&)> outlook_get_valid_token;
  std::function<Await<std::vector<OutlookListEntry>>(const std::string& token, const std::string& filter,
                                                     std::uint32_t page_size)>
      outlook_list_inbox;
  std::function<Await<std::string>(const std::string& token, const std::string& id)> outlook_fetch_raw;
  std::function<std::optional<accounts::InboxMessage>(const std::string& raw, const OutlookListEntry& entry,
                                                      const std::string& account_id)>
      outlook_parse_raw;
  std::function<std::string(std::uint64_t ms)> outlook_ms_to_odata_datetime;
};
ProviderFetchServices& provider_fetch_services();

// The Gmail record rule: one raw-message reply becomes a record, or nothing.
std::optional<accounts::InboxMessage> gmail_record_from_raw_reply(const std::string& account_id,
                                                                  const std::string& gmail_id,
                                                                  const std::string& reply_body);

struct ProgressShare {
  double base = 0;
  double span = 1;
};

// The records of one account, or the short error text; the detailed text
// goes out with the closing "inbox:fetch:account" event.
Await<std::vector<accounts::InboxMessage>> fetch_inbox_messages_for_account(accounts::Account account,
                                                                            app::AppHandle handle,
                                                                            std::uint32_t days, ProgressShare share);

// The command: `account_ids` empty or absent means every enabled account.
asio::awaitable<std::vector<accounts::InboxMessage>> fetch_inbox_messages(
    app::AppHandle handle, std::uint32_t days, std::optional<std::vector<std::string>> account_ids);

}  // namespace mail
