#include "send/icloud.h"

#include "platform/smtp/smtp.h"
#include "send/settings.h"

#include <fmt/format.h>

namespace send {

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
  return {};
}

}  // namespace send
