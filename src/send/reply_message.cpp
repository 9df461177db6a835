#include "send/reply_message.h"

#include "platform/util/url.h"
#include "send/icloud.h"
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
  return BuiltReply{std::move(in.message_id), std::move(*raw)};
}

std::string extract_email(std::string_view address) { return send::extract_email(address); }

std::string in_reply_to_for(const std::optional<std::string>& original) {
  if (!original) return {};
  std::string id = send::bracket_id(*original);
  return id.size() < 3 ? std::string() : id;
}

std::string base64url_unpadded(std::string_view bytes) {
  std::string out = util::base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::expected<void, std::string> send_icloud_reply(std::string_view login, std::string_view password,
                                                   std::string_view raw, std::string_view envelope_sender,
                                                   std::string_view recipient) {
  return send::send_icloud_blocking(login, password, raw, envelope_sender, recipient);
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
