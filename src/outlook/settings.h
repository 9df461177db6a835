// Where the Outlook provider's Microsoft endpoints are, the public client it
// signs in as, and how long each of its requests and waits may take.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace outlook {

struct OutlookSettings {
  std::string client_id;  // MICROSOFT_CLIENT_ID of the build
  // The identity platform's personal-account tenant.
  std::string authority = "https://login.microsoftonline.com/consumers";
  // Graph's base URL; every Graph request goes below graph_base + "/v1.0/me".
  std::string graph_base = "https://graph.microsoft.com";
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};           // token, profile and list requests
  std::chrono::milliseconds download_timeout{120'000};  // one raw message
  std::chrono::milliseconds redirect_wait{900'000};
  std::chrono::milliseconds redirect_read_wait{5'000};
  // Throttled downloads: attempts in all, and the longest Retry-After obeyed.
  unsigned download_attempts = 4;
  // Throttled Graph reads and writes other than downloads: attempts in all.
  unsigned request_attempts = 4;
  std::chrono::milliseconds max_retry_after{30'000};
  std::size_t downloads_in_flight = 4;  // per mailbox
};

OutlookSettings outlook_settings();
void set_outlook_settings(OutlookSettings settings);

std::string authorization_endpoint(const OutlookSettings& s);
std::string token_endpoint(const OutlookSettings& s);
// graph_base + "/v1.0/me"
std::string graph_root(const OutlookSettings& s);

// The Graph permissions and offline_access, in the order both the sign-in
// and the refresh ask for them.
std::string scope_list();

}  // namespace outlook
