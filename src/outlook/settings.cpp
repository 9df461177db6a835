/*
 * Keeps one process-wide settings value behind a mutex and derives the sign-in and Graph addresses
 * from whatever copy the caller passes in.
 */
#include "outlook/settings.h"

#include <fmt/format.h>

#include <mutex>

namespace outlook {

namespace {

std::mutex settings_mutex;

OutlookSettings& current() {
  static OutlookSettings s = [] {
    OutlookSettings built;
    built.client_id = TANDREL_MICROSOFT_CLIENT_ID;
    return built;
  }();
  return s;
}

}  // namespace

// Returns a copy, so a request that has taken its settings is not changed by a later
// set_outlook_settings.
OutlookSettings outlook_settings() {
  std::lock_guard lock(settings_mutex);
  return current();
}

// Replaces the whole value, client_id included; to change one field, start from
// outlook_settings().
void set_outlook_settings(OutlookSettings settings) {
  std::lock_guard lock(settings_mutex);
  current() = std::move(settings);
}

std::string authorization_endpoint(const OutlookSettings& s) { return s.authority + "/oauth2/v2.0/authorize"; }
std::string token_endpoint(const OutlookSettings& s) { return s.authority + "/oauth2/v2.0/token"; }
std::string graph_root(const OutlookSettings& s) { return s.graph_base + "/v1.0/me"; }

// The permissions name the public Graph host even when graph_base is set to another.
std::string scope_list() {
  constexpr std::string_view kGraph = "https://graph.microsoft.com";
  return fmt::format("{0}/User.Read {0}/Mail.ReadWrite {0}/Mail.Send {0}/Contacts.Read offline_access", kGraph);
}

}  // namespace outlook
