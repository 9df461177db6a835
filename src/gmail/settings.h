// Where the Gmail provider's Google endpoints are, the OAuth client it signs
// in as, and how long each of its requests and waits may take. The client
// secret goes only into token-endpoint request bodies: never into a log
// line, an error text or a file.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace gmail {

struct GmailSettings {
  std::string client_id;      // GOOGLE_CLIENT_ID of the build
  std::string client_secret;  // GOOGLE_CLIENT_SECRET of the build
  std::string authorization_endpoint = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string token_endpoint = "https://oauth2.googleapis.com/token";
  std::string revoke_endpoint = "https://oauth2.googleapis.com/revoke";
  std::string api_base = "https://gmail.googleapis.com/gmail/v1/users/me";
  std::string people_base = "https://people.googleapis.com";
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // each token, profile and revoke request
  std::chrono::milliseconds redirect_wait{900'000};
  std::chrono::milliseconds redirect_read_wait{5'000};
};

GmailSettings gmail_settings();
void set_gmail_settings(GmailSettings settings);

// The text with the client id and secret replaced, for anything that may
// reach a log line or the interface.
std::string redact_client(std::string text);

inline constexpr std::string_view kScopeModify = "https://www.googleapis.com/auth/gmail.modify";
inline constexpr std::string_view kScopeSend = "https://www.googleapis.com/auth/gmail.send";
inline constexpr std::string_view kScopeContacts = "https://www.googleapis.com/auth/contacts.readonly";

}  // namespace gmail
