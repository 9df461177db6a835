// Record keeping of the automatic-reply command: its result record, the
// readers of the Gmail send and Outlook draft answers, and its log line.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace send {

struct SendReplyResponse {
  bool success = false;
  std::optional<std::string> providerMessageId;
  std::optional<std::string> reason;
};

nlohmann::ordered_json to_json(const SendReplyResponse& response);

// Gmail message-send answer: a missing or null id is no id.
struct SendResp {
  std::optional<std::string> id;
};
std::expected<SendResp, std::string> read_send_resp(std::string_view json_text);

// Outlook draft-creation answer: the id is required.
struct Draft {
  std::string id;
};
std::expected<Draft, std::string> read_draft(std::string_view json_text);

// "[tandrel:send] stage={} account={} {}" to the diagnostic log.
void log_send(std::string_view stage, std::string_view account, std::string_view message);

}  // namespace send
