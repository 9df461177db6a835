#include "outlook/reply_body.h"

#include "platform/util/url.h"
#include "send/logo.h"
#include "send/mime.h"
#include "send/records.h"

#include <nlohmann/json.hpp>

namespace outlook {

std::string reply_html(std::string_view reply_text) { return send::html_body(reply_text); }

std::string logo_attachment_json() {
  return nlohmann::json{
      {"@odata.type", "#microsoft.graph.fileAttachment"},
      {"name", std::string(send::logo_file_name)},
      {"contentType", "image/png"},
      {"isInline", true},
      {"contentId", std::string(send::logo_content_id)},
      {"contentBytes", util::base64_encode(send::logo_png())},
  }.dump();
}

std::expected<std::string, std::string> read_draft_id(std::string_view json_text) {
  auto draft = send::read_draft(json_text);
  if (!draft) return std::unexpected(draft.error());
  return std::move(draft->id);
}

}  // namespace outlook
