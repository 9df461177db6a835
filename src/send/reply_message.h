// The reply builder and the iCloud transport as the asynchronous code sees
// them: the namespace `send` of the builder cannot be seen where asio brings
// in POSIX send(), so these forward to it from a file that never includes
// asio.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auto_reply {

inline constexpr std::string_view kReplySubject = "Re: your message";

struct BuiltReply {
  std::string message_id;  // bracketed, new for this reply
  std::string raw;
};

// From the account's address to the recipient, dated now; in_reply_to is
// already bracketed, or empty for none.
std::expected<BuiltReply, std::string> build_reply(std::string_view from, std::string_view to,
                                                   std::string_view body_text, std::string_view in_reply_to);

// The address in the last angle brackets, else the trimmed text.
std::string extract_email(std::string_view address);
// The received Message-ID bracketed, or empty when it is blank.
std::string in_reply_to_for(const std::optional<std::string>& original_message_id);

// RFC 4648 section 5 alphabet, no "=" padding.
std::string base64url_unpadded(std::string_view bytes);

// Blocking: SMTP submission, then the copy into Sent.
std::expected<void, std::string> send_icloud_reply(std::string_view login, std::string_view password,
                                                   std::string_view raw, std::string_view envelope_sender,
                                                   std::string_view recipient);

// The command's answer: {"success": true, "providerMessageId"} with the id
// left out when empty.
nlohmann::ordered_json sent_response(const std::string& provider_message_id);

// "[tandrel:send] stage={} account={} {}" in the diagnostic log.
void log_send(std::string_view stage, std::string_view account, std::string_view detail);

}  // namespace auto_reply
