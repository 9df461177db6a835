/*
 * Converts between Graph's JSON and the reply transport's values, as text work alone with no
 * request of its own.
 */
#include "outlook/reply_body.h"

#include "platform/util/url.h"

#include <nlohmann/json.hpp>

namespace outlook {

// The image bytes travel as base64 because JSON holds only text; dump() throws if a name or type
// is not valid UTF-8.
std::string logo_attachment_json(const provider::InlineImage& image) {
  return nlohmann::json{
      {"@odata.type", "#microsoft.graph.fileAttachment"},
      {"name", image.file_name},
      {"contentType", image.content_type},
      {"isInline", true},
      {"contentId", image.content_id},
      {"contentBytes", util::base64_encode(image.bytes)},
  }.dump();
}

std::expected<std::string, std::string> read_draft_id(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is returned as an
  // error text instead of a throw.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (!j.is_object()) return std::unexpected(std::string("expected a JSON object"));
  auto it = j.find("id");
  if (it == j.end()) return std::unexpected(std::string("missing field `id`"));
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `id`: expected a string"));
  return it->get<std::string>();
}

}  // namespace outlook
