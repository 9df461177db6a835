/*
 * Forwards the search to send::find_sent_mailbox and returns its result unchanged.
 */
#include "imap/sent_discovery.h"

#include "send/sent_mailbox.h"

namespace imap {

std::expected<std::string, std::string> discover_sent_mailbox(Session& session) {
  return send::find_sent_mailbox(session);
}

}  // namespace imap
