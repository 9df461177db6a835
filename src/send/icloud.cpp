/*
 * Sends one finished message over SMTP and then files a copy over IMAP with the same login. Both
 * addresses are parsed and the envelope is built before the relay is set up, so a malformed
 * address ends the call without a send. The copy step reports its failure as text, which goes to
 * the log while the caller still gets success.
 */
#include "send/icloud.h"

#include "spine/log.h"
#include "imap/session.h"
#include "platform/smtp/smtp.h"
#include "imap/sent_mailbox.h"
#include "send/settings.h"

#include <fmt/format.h>

namespace send {

namespace {

constexpr std::string_view fallback_sent_mailbox = "Sent Messages";

// The copy among the user's sent mail; its outcome is only ever logged.
std::optional<std::string> append_sent_copy(std::string_view email, std::string_view password,
                                            std::string_view message) {
  auto conn = imap::connect_sync_inner(email, password);
  if (!conn) return conn.error();
  conn->socket.close();
  imap::Session& session = conn->session;

  // When the lookup names no mailbox the fixed name is tried; if the server refuses it, the APPEND
  // error comes back as the failure text.
  std::string name = imap::find_sent_mailbox(session).value_or(std::string(fallback_sent_mailbox));
  auto mailbox = imap::imap_mailbox(name);
  if (!mailbox) return mailbox.error();

  static const std::string seen[] = {"\\Seen"};
  auto appended = imap::run_imap("APPEND", session, [&](imap::Session& s) -> std::expected<void, std::string> {
    auto r = s.append(*mailbox, message, seen);
    if (!r) return std::unexpected("APPEND to Sent failed: " + r.error().message);
    return {};
  });
  // Logging out comes before the APPEND result is examined, so it is tried either way; an error
  // from LOGOUT is dropped because the copy is by then already stored or already failed.
  imap::run_imap("LOGOUT", session, [](imap::Session& s) -> std::expected<void, std::string> {
    if (auto r = s.logout(); !r) return std::unexpected(r.error().message);
    return {};
  });
  if (!appended) return appended.error();
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> send_icloud_blocking(std::string_view email, std::string_view password,
                                                      std::string_view message, std::string_view from,
                                                      std::string_view to) {
  auto sender = smtp::parse_address(from);
  if (!sender) return std::unexpected(fmt::format("Invalid from address '{}': {}", from, sender.error()));
  auto recipient = smtp::parse_address(to);
  if (!recipient) return std::unexpected(fmt::format("Invalid recipient address '{}': {}", to, recipient.error()));
  auto envelope = smtp::make_envelope(std::move(*sender), {std::move(*recipient)});
  if (!envelope) return std::unexpected(fmt::format("Build envelope: {}", envelope.error()));

  const SendSettings settings = send_settings();
  auto relay = smtp::Relay::starttls({.host = settings.smtp_host, .port = settings.smtp_port});
  if (!relay) return std::unexpected(fmt::format("SMTP relay setup: {}", relay.error()));
  if (auto sent = relay->send(*envelope, message, {std::string(email), std::string(password)}); !sent)
    return std::unexpected(fmt::format("SMTP send: {}", sent.error()));

  // Delivered: from here on nothing can turn the result into a failure.
  std::optional<std::string> failure;
  // An exception from the copy must not leave this function: the message is already out, and a
  // caller that saw a failure could send it a second time.
  try {
    failure = append_sent_copy(email, password, message);
  } catch (...) {
    failure = imap::panic_payload_to_string(std::current_exception());
  }
  if (failure) spine::write_log_line("[tandrel:send] icloud Sent append failed: " + *failure);
  return {};
}

}  // namespace send
