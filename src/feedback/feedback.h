// feedback: the core's half of in-app feedback. One submission is checked
// again, a one-time token is fetched from the product's feedback service and
// the submission is posted with it, at most twice; the answer is the
// service's receipt id or a FeedbackApiError whose message the form shows as
// it stands. Nothing is written to disk and nothing of a submission is logged.
#pragma once
#include "platform/http/http.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace feedback {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxRequestBytes = 16'384;
inline constexpr std::size_t kMaxResponseBytes = 16'384;
inline constexpr std::size_t kMaxTokenBytes = 2'048;
inline constexpr int kMaxAttempts = 2;

struct FeedbackDiagnostics {
  std::uint8_t schema_version = 0;
  std::string app_version;
  std::string platform;
  std::vector<std::string> email_providers;
  std::vector<std::string> ai_providers;
};

struct FeedbackSubmission {
  std::string category;
  std::string message;
  bool allow_contact = false;
  std::optional<std::string> contact_email;
  bool diagnostics_consent = false;
  std::optional<FeedbackDiagnostics> diagnostics;
};

struct FeedbackApiError {
  std::string code;
  std::string message;
  bool retryable = false;
  bool operator==(const FeedbackApiError&) const = default;
};

struct FeedbackSubmitSuccess {
  std::string id;
};

void to_json(Json& j, const FeedbackDiagnostics& d);
void to_json(Json& j, const FeedbackApiError& e);
void to_json(Json& j, const FeedbackSubmitSuccess& s);

// The `submission` argument as the command receives it: every required key
// present with its type, no unknown key (here or in `diagnostics`). The error
// is the reason text the dispatcher's invalid-argument error carries.
std::expected<FeedbackSubmission, std::string> submission_from_json(const nlohmann::json& v);

// Where the service is and how long one request may take. The address is a
// setting of the build; tests replace both.
struct FeedbackSettings {
  std::string url;  // "https://<site>/api/feedback"
  std::chrono::milliseconds request_timeout{20'000};
};
FeedbackSettings feedback_settings();
void set_feedback_settings(FeedbackSettings settings);

FeedbackApiError command_error(std::string code, std::string message, bool retryable);

std::expected<void, FeedbackApiError> validate_submission(const FeedbackSubmission& submission);
bool all_unique_and_allowed(const std::vector<std::string>& list, const std::array<std::string_view, 4>& allowed);
// Hyphenated, 32 plain digits, braced or "urn:uuid:", with version nibble 4.
bool is_uuid_v4(std::string_view text);

std::expected<std::string, FeedbackApiError> validated_feedback_api_url();
std::expected<std::string, FeedbackApiError> token_url(std::string_view feedback_url);

// The body of the submission request, in its fixed key order.
Json api_request(const FeedbackSubmission& submission);

// One client for one submission: redirects are never followed, and each
// request has the settings' time-out.
struct Client {
  std::chrono::milliseconds timeout{20'000};
};
std::expected<Client, FeedbackApiError> build_client();

// One request's answer as far as it was read, the body under the cap.
struct Exchange {
  enum class Outcome {
    NotSent,      // the client could not make the request at all
    Unreachable,  // no answer: connection, TLS or time-out before the status
    Answered,     // a status line came; the body phase below says the rest
  };
  Outcome outcome = Outcome::Unreachable;
  long status = 0;
  bool declared_too_large = false;  // Content-Length above the cap
  bool read_too_large = false;      // the bytes read passed the cap
  bool read_failed = false;         // the body broke off
  bool refused_status = false;      // the status alone ended it, no body read
  std::string body;
};

// Sends one request, reading at most kMaxResponseBytes of its body; with
// only_2xx the body of any other status is not read at all.
asio::awaitable<Exchange> exchange(const Client& client, http::Request request, bool only_2xx);

std::expected<std::string, FeedbackApiError> response_bytes_capped(const Exchange& response);
asio::awaitable<std::expected<std::string, FeedbackApiError>> fetch_token(const Client& client, std::string token_url);

// The command body: the receipt id, or the error to answer.
asio::awaitable<std::expected<FeedbackSubmitSuccess, FeedbackApiError>> submit_feedback(FeedbackSubmission submission,
                                                                                      std::string idempotency_key);

}  // namespace feedback
