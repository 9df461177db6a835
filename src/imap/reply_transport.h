// The iCloud reply transport: SMTP submission with STARTTLS and the account's
// app-specific password, then a best-effort copy into the account's Sent
// mailbox over IMAP. Delivery alone decides the result. Blocking: run it on
// the blocking pool.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace imap {

// The iCloud submission server. Release builds keep the defaults; tests
// point it at a local peer.
struct SmtpSettings {
  std::string host = "smtp.mail.me.com";
  std::uint16_t port = 587;
};

SmtpSettings smtp_settings();
void set_smtp_settings(SmtpSettings settings);

// message is the whole built RFC 5322 reply; from and to are bare addresses.
std::expected<void, std::string> send_reply_blocking(std::string_view email, std::string_view password,
                                                     std::string_view message, std::string_view from,
                                                     std::string_view to);

}  // namespace imap
