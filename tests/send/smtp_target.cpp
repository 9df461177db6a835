/*
 * Sets the process's SMTP host and port; reset puts default-constructed settings back.
 */
#include "smtp_target.h"

#include "imap/reply_transport.h"

namespace smtp_target {

void point_at(const std::string& host, std::uint16_t port) { imap::set_smtp_settings({host, port}); }

void reset() { imap::set_smtp_settings({}); }

}  // namespace smtp_target
