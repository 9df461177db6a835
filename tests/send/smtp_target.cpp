#include "smtp_target.h"

#include "send/settings.h"

namespace smtp_target {

void point_at(const std::string& host, std::uint16_t port) {
  auto s = send::send_settings();
  s.smtp_host = host;
  s.smtp_port = port;
  send::set_send_settings(s);
}

void reset() { send::set_send_settings({}); }

}  // namespace smtp_target
