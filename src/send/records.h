// Record keeping of the automatic-reply command: its result record and its
// log line.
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

// "[tandrel:send] stage={} account={} {}" to the diagnostic log.
void log_send(std::string_view stage, std::string_view account, std::string_view message);

}  // namespace send
