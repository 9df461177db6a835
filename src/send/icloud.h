// The iCloud reply transport: SMTP submission with STARTTLS and the account's
// app-specific password, then a best-effort copy into the account's Sent
// mailbox over IMAP. Delivery alone decides the result. Blocking: run it on
// the blocking pool.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace send {

std::expected<void, std::string> send_icloud_blocking(std::string_view email, std::string_view password,
                                                      std::string_view message, std::string_view from,
                                                      std::string_view to);

}  // namespace send
