// The write side of the Graph client and the look-ups it needs: moves,
// folders found or created by exact name, Message-ID resolution, archive,
// categories, mark read, the Sent look-up, the unread sweep, the unread
// count and the sender trash. Every answer outside 200-299 is an error that
// names its status; throttled requests wait for their Retry-After. A
// listing follows "@odata.nextLink" only below the Graph root's scheme, host
// and port, so the token never leaves the service. Counts are of messages
// actually changed.
#pragma once
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace outlook {

template <class T>
using Op = asio::awaitable<std::expected<T, std::string>>;

// An OData string literal: between single quotes, each quote doubled.
std::string odata_quote(std::string_view text);
// The address a listing's next page may be fetched from with the bearer:
// the link as parsed, or why it is refused.
std::expected<std::string, std::string> checked_next_link(std::string_view link);

Op<void> move_message(std::string token, std::string id, std::string destination);
// The id of the top-level folder whose display name is exactly `name`,
// created when there is none.
Op<std::string> get_or_create_folder(std::string token, std::string name);
// The same folder's id, or nothing: none is created.
Op<std::optional<std::string>> find_folder(std::string token, std::string name);
// How many messages with this Message-ID the folder (a well-known name or
// a folder id) holds, or without one the whole mailbox; 2 stands for more.
Op<std::uint32_t> messages_with_message_id(std::string token, std::optional<std::string> folder, std::string message_id);
// The Graph id of the message with this Message-ID (with or without angle
// brackets), or nothing when none has it.
Op<std::optional<std::string>> find_api_id_by_internet_message_id(std::string token, std::string message_id);
// To the well-known archive; when Graph refuses it, to the folder "Archive".
Op<void> archive_message(std::string token, std::string id);
Op<void> move_to_folder(std::string token, std::string id, std::string folder_name);
Op<void> add_category(std::string token, std::string id, std::string category);
Op<void> mark_message_read(std::string token, std::string id);

// Absent: no Sent message has the Message-ID; else its To then Cc
// addresses, lower-cased.
Op<std::optional<std::vector<std::string>>> message_exists_in_sent(std::string token, std::string message_id);
// Inbox, Junk Email and Deleted Items: every page listed first, then each
// message marked read; the number marked. A message that could not be
// marked makes the whole an error that says how many were.
Op<std::uint32_t> mark_unread_messages_read(std::string token);
Op<std::uint32_t> inbox_unread_count(std::string token);
// The Inbox mail whose From address is exactly the one valid address
// `sender` (letter case ignored) moved to Deleted Items, all but the `kept`
// ids; the ids moved.
Op<std::vector<std::string>> trash_inbox_messages_from_sender(std::string token, std::string sender,
                                                              std::set<std::string> kept = {});

}  // namespace outlook
