// The parts of an Outlook reply the transport writes itself: the draft's
// inline logo as a Graph attachment and the id of a created draft.
#pragma once
#include "provider/provider.h"

#include <expected>
#include <string>
#include <string_view>

namespace outlook {

// The image as a Graph inline file attachment, as JSON text.
std::string logo_attachment_json(const provider::InlineImage& image);
// The draft id of a createReply answer, or the reader's reason.
std::expected<std::string, std::string> read_draft_id(std::string_view json_text);

}  // namespace outlook
