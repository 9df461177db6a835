// The one builder of automatic-reply messages: a multipart/alternative RFC
// 5322 message with a plain part and an HTML part carrying the inline logo.
// Pure text work: no network, no disk. Header values with CR, LF or NUL are
// refused, never written.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace send {

inline constexpr std::string_view logo_content_id = "tandrel-logo";
inline constexpr std::string_view logo_file_name = "tandrel.png";

struct MimeInput {
  std::string from;  // the account's address, written unchanged
  std::string to;    // the recipient, written unchanged
  std::string subject;
  std::string body;  // plain text
  std::optional<std::string> in_reply_to;  // already bracketed
  std::string message_id;                  // already bracketed
  std::string date;                        // RFC 5322 date
};

std::expected<std::string, std::string> build_mime(const MimeInput& input);
std::string html_body(std::string_view body);

// base64 text in lines of 76 joined by CR LF, no CR LF after the last.
std::string wrap76(std::string_view base64);
bool has_crlf_or_nul(std::string_view text);

std::string message_id_for(std::string_view sender);
std::string bracket_id(std::string_view id);
std::string rfc2822_date(std::uint64_t epoch_secs);
std::uint64_t now_epoch_secs();
std::string extract_email(std::string_view address);

}  // namespace send
