/*
 * Keeps one process-wide GmailSettings behind a mutex, starting from the build's client values,
 * and uses it to blank those values out of text.
 */
#include "gmail/settings.h"

#include <mutex>

namespace gmail {

namespace {

std::mutex settings_mutex;

// Call only with settings_mutex held: the reference is to the shared object itself.
GmailSettings& current() {
  static GmailSettings s = [] {
    GmailSettings built;
    built.client_id = TANDREL_GOOGLE_CLIENT_ID;
    built.client_secret = TANDREL_GOOGLE_CLIENT_SECRET;
    return built;
  }();
  return s;
}

void replace_all(std::string& text, const std::string& what, std::string_view with) {
  // An empty needle matches at every position, so the loop would never end.
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

GmailSettings gmail_settings() {
  std::lock_guard lock(settings_mutex);
  return current();
}

void set_gmail_settings(GmailSettings settings) {
  std::lock_guard lock(settings_mutex);
  current() = std::move(settings);
}

std::string redact_client(std::string text) {
  auto s = gmail_settings();
  // The secret goes first, so that replacing an id contained in it cannot break the match.
  replace_all(text, s.client_secret, "[client secret]");
  replace_all(text, s.client_id, "[client id]");
  return text;
}

}  // namespace gmail
