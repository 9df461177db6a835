/*
 * Sends one reply in two stages over separate connections: SMTP delivery first, then an IMAP
 * APPEND of the same message text. Both log in with the same email and password. Errors up to and
 * including delivery go back to the caller, while those of the copy end in the log. The SMTP host
 * and port sit in a mutex-guarded global that each send copies once.
 */
#include "imap/reply_transport.h"

#include "imap/sent_mailbox.h"
#include "imap/session.h"
#include "platform/smtp/smtp.h"
#include "spine/log.h"

#include <fmt/format.h>

#include <mutex>

namespace imap {

namespace {

std::mutex smtp_settings_mutex;
SmtpSettings current_smtp;

constexpr std::string_view fallback_sent_mailbox = "Sent Messages";

// The copy among the user's sent mail; its outcome is only ever logged.
std::optional<std::string> append_sent_copy(std::string_view email, std::string_view password,
                                            std::string_view message) {
  // The return value reads the other way round from the std::expected functions: text means
  // failure, nullopt means the copy was stored.
  auto conn = connect_sync_inner(email, password);
  if (!conn) return conn.error();
  conn->socket.close();
  Session& session = conn->session;

  // A failed LIST lands on the fallback name too, so the APPEND is still tried and its own error
  // decides.
  std::string name = find_sent_mailbox(session).value_or(std::string(fallback_sent_mailbox));
  auto mailbox = imap_mailbox(name);
  if (!mailbox) return mailbox.error();

  // Stored as already read, so the user's own reply does not show up as unread mail.
  static const std::string seen[] = {"\\Seen"};
  auto appended = run_imap("APPEND", session, [&](Session& s) -> std::expected<void, std::string> {
    auto r = s.append(*mailbox, message, seen);
    if (!r) return std::unexpected("APPEND to Sent failed: " + r.error().message);
    return {};
  });
  // Runs after a failed APPEND as well. Its result is dropped, so a bad LOGOUT cannot hide a
  // stored copy.
  run_imap("LOGOUT", session, [](Session& s) -> std::expected<void, std::string> {
    if (auto r = s.logout(); !r) return std::unexpected(r.error().message);
    return {};
  });
  if (!appended) return appended.error();
  return std::nullopt;
}

}  // namespace

SmtpSettings smtp_settings() {
  std::lock_guard lock(smtp_settings_mutex);
  return current_smtp;
}

void set_smtp_settings(SmtpSettings settings) {
  std::lock_guard lock(smtp_settings_mutex);
  current_smtp = std::move(settings);
}

std::expected<void, std::string> send_reply_blocking(std::string_view email, std::string_view password,
                                                      std::string_view message, std::string_view from,
                                                     std::string_view to) {
  // Both addresses and the envelope are checked before a connection is opened. The envelope
  // recipient comes from `to`, not from the headers inside the message.
  auto sender = smtp::parse_address(from);
  if (!sender) return std::unexpected(fmt::format("Invalid from address '{}': {}", from, sender.error()));
  auto recipient = smtp::parse_address(to);
  if (!recipient) return std::unexpected(fmt::format("Invalid recipient address '{}': {}", to, recipient.error()));
  auto envelope = smtp::make_envelope(std::move(*sender), {std::move(*recipient)});
  if (!envelope) return std::unexpected(fmt::format("Build envelope: {}", envelope.error()));

  // A private copy: a concurrent set_smtp_settings affects later sends and cannot mix one host
  // with another port.
  const SmtpSettings settings = smtp_settings();
  auto relay = smtp::Relay::starttls({.host = settings.host, .port = settings.port});
  if (!relay) return std::unexpected(fmt::format("SMTP relay setup: {}", relay.error()));
  if (auto sent = relay->send(*envelope, message, {std::string(email), std::string(password)}); !sent)
    return std::unexpected(fmt::format("SMTP send: {}", sent.error()));

  // Delivered: from here on nothing can turn the result into a failure.
  std::optional<std::string> failure;
  // connect_sync_inner does not run under run_imap, so an exception can reach this point. Letting
  // it out would report a delivered reply as failed and invite a second send.
  try {
    failure = append_sent_copy(email, password, message);
  } catch (...) {
    failure = panic_payload_to_string(std::current_exception());
  }
  if (failure) spine::write_log_line("[tandrel:send] icloud Sent append failed: " + *failure);
  return {};
}

}  // namespace imap
