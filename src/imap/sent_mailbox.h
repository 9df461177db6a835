// Which mailbox of an iCloud account holds its sent mail, the rule of the
// Sent lookup and the reply transport: the first mailbox marked \Sent, else the first named
// "sent messages", "sent" or "sent items" (ASCII case ignored), in that order.
#pragma once
#include "imap/session.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace imap {

std::optional<std::string> pick_sent_mailbox(const std::vector<imap_client::ListData>& mailboxes);

// LIST "" "*" on the session, then pick_sent_mailbox. Errors: the LIST
// failure, or "Could not locate a Sent mailbox on this account".
std::expected<std::string, std::string> find_sent_mailbox(Session& session);

}  // namespace imap
