/*
 * Joins the message builder to the reply command: it fills the header values, has the message
 * built and returns the id, the raw text and the HTML together. in_reply_to_for gives an empty
 * string when there is no original id, and build_reply reads an empty string as none, so no
 * threading headers are written.
 */
#include "send/reply_message.h"

#include "platform/util/url.h"
#include "send/logo.h"
#include "send/mime.h"
#include "send/records.h"

namespace auto_reply {

std::expected<BuiltReply, std::string> build_reply(std::string_view from, std::string_view to,
                                                   std::string_view body_text, std::string_view in_reply_to) {
  send::MimeInput in;
  in.from = std::string(from);
  in.to = std::string(to);
  in.subject = std::string(kReplySubject);
  in.body = std::string(body_text);
  if (!in_reply_to.empty()) in.in_reply_to = std::string(in_reply_to);
  in.message_id = send::message_id_for(from);
  in.date = send::rfc2822_date(send::now_epoch_secs());
  auto raw = send::build_mime(in);
  if (!raw) return std::unexpected(raw.error());
  // The id is moved out only now, because build_mime had to write it into the message first.
  return BuiltReply{std::move(in.message_id), std::move(*raw), send::html_body(body_text)};
}

InlineLogo inline_logo() {
  return InlineLogo{std::string(send::logo_file_name), std::string(send::logo_content_id), std::string(send::logo_png())};
}

std::string extract_email(std::string_view address) { return send::extract_email(address); }

std::string in_reply_to_for(const std::optional<std::string>& original) {
  if (!original) return {};
  std::string id = send::bracket_id(*original);
  // An empty or blank id comes back as "<>", two characters, and counts as none; "<a>" has three
  // and is kept.
  return id.size() < 3 ? std::string() : id;
}

nlohmann::ordered_json sent_response(const std::string& provider_message_id) {
  send::SendReplyResponse r;
  r.success = true;
  if (!provider_message_id.empty()) r.providerMessageId = provider_message_id;
  return send::to_json(r);
}

void log_send(std::string_view stage, std::string_view account, std::string_view detail) {
  send::log_send(stage, account, detail);
}

}  // namespace auto_reply
