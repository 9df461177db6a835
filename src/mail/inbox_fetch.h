// The recent inbox of every enabled account in one answer, three accounts at
// a time, with per-account and overall progress events, each account through
// its provider. Nothing is stored, except "needs_reauth" for an account whose
// refresh token was refused.
#pragma once
#include "account_list/records.h"
#include "provider/provider.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mail {

inline constexpr std::uint32_t kMaxFetchDays = 90;
inline constexpr std::size_t kParallelAccounts = 3;
inline constexpr std::size_t kDownloadChunk = 20;
inline constexpr std::uint32_t kMaxListed = 500;

template <class T>
using Await = asio::awaitable<std::expected<T, std::string>>;

using provider::ProgressShare;

// The records of one account, or the short error text; the detailed text
// goes out with the closing "inbox:fetch:account" event.
Await<std::vector<accounts::InboxMessage>> fetch_inbox_messages_for_account(accounts::Account account,
                                                                            spine::AppHandle handle,
                                                                            std::uint32_t days, ProgressShare share);

// The command: `account_ids` empty or absent means every enabled account.
// An account list that cannot be read is the command's error; a failed
// account is reported by its own "inbox:fetch:account" event.
Await<std::vector<accounts::InboxMessage>> fetch_inbox_messages(
    spine::AppHandle handle, std::uint32_t days, std::optional<std::vector<std::string>> account_ids);

}  // namespace mail
