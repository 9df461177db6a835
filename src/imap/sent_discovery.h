// The Sent mailbox rule of the reply transport, reached from code that also
// sees the socket API: the rule's namespace and the POSIX send() cannot
// meet in one translation unit.
#pragma once
#include "imap/session.h"

#include <expected>
#include <string>

namespace imap {

// LIST "" "*" and the shared pick; any failure is the error text.
std::expected<std::string, std::string> discover_sent_mailbox(Session& session);

}  // namespace imap
