// Bulk changes on one iCloud account: the unread sweep (INBOX, the junk and
// the trash folder marked read) and the trash of one sender's INBOX mail.
// UIDs go out in ascending order, at most 500 to a command. Blocking; each
// call opens and drops its own connection; callers run them on the blocking
// pool and hold any lock themselves.
#pragma once
#include "imap/session.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace imap {

inline constexpr std::size_t kUidBatchSize = 500;

// Ascending, at most kUidBatchSize UIDs each, as comma-separated sets.
std::vector<std::string> uid_batches(std::vector<std::uint32_t> uids);

struct SweepFolders {
  std::optional<std::string> junk;
  std::optional<std::string> trash;
};
// The special-use mark first (\Junk, \Trash), then the usual names.
SweepFolders find_sweep_folders(const std::vector<imap_client::ListData>& mailboxes);

// The number of UIDs UNSEEN found in `mailbox`, every one marked \Seen; the
// connection stays open with that mailbox selected.
std::expected<std::uint32_t, std::string> mark_unseen_in_mailbox(Session& session, std::string_view mailbox);

// INBOX, then the junk and trash folders when found: the total found unread.
// Only the connection and INBOX can fail the whole sweep.
std::expected<std::uint32_t, std::string> mark_unseen_messages_read_sync(std::string_view email,
                                                                         std::string_view password);

// The bare address of a From value when it names exactly one mailbox, seen
// through display names, quoted strings, comments and encoded words.
std::optional<std::string> single_from_address(std::string_view from_value);

// The INBOX UIDs a sender trash moved, under INBOX's UIDVALIDITY.
struct TrashedUids {
  std::optional<std::uint32_t> uid_validity;
  std::vector<std::uint32_t> uids;
};

// (UIDVALIDITY, UID) of INBOX messages the user kept as they are.
using KeptUids = std::set<std::pair<std::uint32_t, std::uint32_t>>;

// Moves the INBOX messages whose From is exactly `sender` (ASCII case
// ignored) to the trash folder, all but the kept ones; those the server's
// COPYUID answers name as taken (without one, those asked for). The
// server's FROM search only narrows the candidates: it matches substrings.
// A kept UID under another UIDVALIDITY than INBOX has now can no longer be
// told apart from other mail: nothing is moved then.
std::expected<TrashedUids, std::string> trash_inbox_messages_from_sender_sync(std::string_view email,
                                                                                std::string_view password,
                                                                                std::string_view provider,
                                                                                std::string_view sender,
                                                                                const KeptUids& kept = {});

}  // namespace imap
