// The reply builder as the asynchronous code sees it: the namespace `send`
// of the builder cannot be seen where asio brings in POSIX send(), so these
// forward to it from a file that never includes asio.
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
  std::string html;  // the HTML part alone; its image is the inline logo
};

// The image every reply's HTML part shows, by its content id.
struct InlineLogo {
  std::string file_name;
  std::string content_id;
  std::string png;
};
InlineLogo inline_logo();

// From the account's address to the recipient, dated now; in_reply_to is
// already bracketed, or empty for none.
std::expected<BuiltReply, std::string> build_reply(std::string_view from, std::string_view to,
                                                   std::string_view body_text, std::string_view in_reply_to);

// The address in the last angle brackets, else the trimmed text.
std::string extract_email(std::string_view address);
// The received Message-ID bracketed, or empty when it is blank.
std::string in_reply_to_for(const std::optional<std::string>& original_message_id);

// The command's answer: {"success": true, "providerMessageId"} with the id
// left out when empty.
nlohmann::ordered_json sent_response(const std::string& provider_message_id);

// "[tandrel:send] stage={} account={} {}" in the diagnostic log.
void log_send(std::string_view stage, std::string_view account, std::string_view detail);

}  // namespace auto_reply
