#include "send/records.h"

#include "spine/log.h"

#include <fmt/format.h>

namespace send {

nlohmann::ordered_json to_json(const SendReplyResponse& r) {
  nlohmann::ordered_json j;
  j["success"] = r.success;
  if (r.providerMessageId) j["providerMessageId"] = *r.providerMessageId;
  if (r.reason) j["reason"] = *r.reason;
  return j;
}

namespace {

std::expected<nlohmann::json, std::string> parse_object(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (!j.is_object()) return std::unexpected(std::string("expected a JSON object"));
  return j;
}

}  // namespace

std::expected<SendResp, std::string> read_send_resp(std::string_view text) {
  auto j = parse_object(text);
  if (!j) return std::unexpected(j.error());
  SendResp out;
  auto it = j->find("id");
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `id`: expected a string"));
  out.id = it->get<std::string>();
  return out;
}

std::expected<Draft, std::string> read_draft(std::string_view text) {
  auto j = parse_object(text);
  if (!j) return std::unexpected(j.error());
  auto it = j->find("id");
  if (it == j->end()) return std::unexpected(std::string("missing field `id`"));
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `id`: expected a string"));
  return Draft{it->get<std::string>()};
}

void log_send(std::string_view stage, std::string_view account, std::string_view message) {
  spine::write_log_line(fmt::format("[tandrel:send] stage={} account={} {}", stage, account, message));
}

}  // namespace send
