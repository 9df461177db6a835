// What the reply transport takes from the reply builder, behind a header of
// its own: the builder's namespace "send" cannot share a translation unit
// with asio, which brings in the socket function of that name.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace outlook {

// The reply's HTML, whose image refers to the inline logo.
std::string reply_html(std::string_view reply_text);
// The logo as a Graph inline file attachment, as JSON text.
std::string logo_attachment_json();
// The draft id of a createReply answer, or the reader's reason.
std::expected<std::string, std::string> read_draft_id(std::string_view json_text);

}  // namespace outlook
