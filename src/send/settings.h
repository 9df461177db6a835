// Values of the reply path that name outside hosts or the product's own
// domains. Release builds use the defaults; tests point the SMTP server at a
// local peer.
#pragma once
#include <cstdint>
#include <string>

namespace send {

struct SendSettings {
  // The product's web page, linked from every reply's footer.
  std::string product_web_page = "https://tandrel.invalid";
  // Message-ID domain for a sender address without "@".
  std::string fallback_message_id_domain = "tandrel.invalid";
};

SendSettings send_settings();
void set_send_settings(SendSettings settings);

}  // namespace send
