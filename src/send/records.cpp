/*
 * Shapes the outcome of a reply as JSON and its stages as log lines.
 */
#include "send/records.h"

#include "spine/log.h"

#include <fmt/format.h>

namespace send {

nlohmann::ordered_json to_json(const SendReplyResponse& r) {
  nlohmann::ordered_json j;
  j["success"] = r.success;
  // Unset fields are left out entirely instead of being written as null.
  if (r.providerMessageId) j["providerMessageId"] = *r.providerMessageId;
  if (r.reason) j["reason"] = *r.reason;
  return j;
}

void log_send(std::string_view stage, std::string_view account, std::string_view message) {
  spine::write_log_line(fmt::format("[tandrel:send] stage={} account={} {}", stage, account, message));
}

}  // namespace send
