// Mailbox actions on one message of an iCloud INBOX: archive, trash, move,
// quarantine, label, and mark read with any of them. A UID is trusted only
// under the UIDVALIDITY it was seen with; otherwise the message is found
// again by its Message-ID, and an ambiguous match is refused. A plain
// EXPUNGE is never sent while other messages are flagged \Deleted.
// A move whose message has left INBOX while its destination holds the
// Message-ID is done (a run stopped after the server took it sends it again).
// Blocking; callers run it on the blocking pool under the account's lock.
// Each account keeps one logged-in session for its actions: a new TLS
// login costs far more than the action itself.
#pragma once
#include "imap/session.h"
#include "provider/provider.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace imap {

// The action with the account's credentials.
struct ActionRequest : provider::MailActionRequest {
  // Keys the account's kept session; empty: a session for this action alone.
  std::string account_id;
  std::string email;
  std::string password;
  std::string provider;  // chooses the trash folder; written in log lines
};

// Runs on the account's kept session when it was opened to the same server
// with the same credentials, was last used less than 5 minutes ago and still
// answers a NOOP within 5 s; otherwise on a new one, kept afterwards unless a
// failure left it unusable. Two calls for one
// account must not overlap (the caller's lock): each would open its own.
std::expected<void, std::string> execute_action_sync(const ActionRequest& request);

// Several actions of one account, each answered as execute_action_sync
// would answer it alone. Those that move messages with trusted UIDs to one
// folder go out as one UID MOVE; a message the server's COPYUID answer
// does not name as moved is then carried out on its own.
std::vector<std::expected<void, std::string>> execute_actions_sync(const std::vector<ActionRequest>& requests);

// Whether `uid` lies in a UID set as a COPYUID answer writes it ("4:6,9").
bool in_uid_set(std::string_view set, std::uint32_t uid);
// The source UID set of a UID COPY or UID MOVE answer's COPYUID ("COPYUID
// <validity> <from> <to>"), tagged or untagged; none when the server sent none.
std::optional<std::string> copyuid_sources(const imap_client::CommandResult& result);

// The account was removed: closes and forgets its kept session, if any,
// and a session an action of it holds now is closed when the action ends.
void drop_action_session(const std::string& account_id);

// "\"<id>\"" for a Message-ID given with or without (any number of) angle
// brackets, or why it cannot be searched.
std::expected<std::string, std::string> imap_quoted_message_id(std::string_view raw);

// (seq, uid) when exactly one INBOX message carries the Message-ID, (0, none)
// when none does or the search fails; several: the refusal text.
std::expected<std::pair<std::uint32_t, std::optional<std::uint32_t>>, std::string> search_by_message_id_and_resolve(
    Session& session, std::string_view email, std::uint32_t seq, std::string_view quoted_message_id);

}  // namespace imap
