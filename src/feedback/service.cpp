// The exchange with the feedback service: the configured address, the
// one-time token, the capped answers and the two attempts of a submission.
#include "feedback/feedback.h"

#include "platform/util/unicode.h"
#include "platform/util/url.h"

#include <algorithm>
#include <memory>

namespace feedback {

namespace {

constexpr std::string_view kFeedbackPath = "/api/feedback";
constexpr std::string_view kTokenPath = "/api/feedback-token";

FeedbackApiError not_configured() { return command_error("configuration_error", "Feedback is not configured correctly.", false); }
FeedbackApiError not_sent() { return command_error("network_error", "Feedback could not be sent.", true); }
FeedbackApiError unreachable() { return command_error("network_error", "The feedback service could not be reached.", true); }
FeedbackApiError unreadable() { return command_error("network_error", "The feedback service response could not be read.", true); }
FeedbackApiError invalid_response() {
  return command_error("invalid_response", "The feedback service returned an invalid response.", true);
}
FeedbackApiError submission_failed(bool retryable) {
  return command_error("submission_failed", "Feedback could not be sent. Please try again.", retryable);
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }
bool is_5xx(long status) { return status >= 500 && status <= 599; }

// A Content-Length that is a plain number above the cap; anything else is
// left to the read itself.
bool declared_above(std::string_view value, std::size_t cap) {
  value = util::trim_white_space(value);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return false;
  while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
  // Counted after the leading zeros are gone, so the number of digits tells the size. Nineteen
  // digits fit in 64 bits, so stoull cannot overflow below. "00016385" has become 16385, one above
  // a cap of 16384, and answers true; 16384 itself does not.
  if (value.size() > 19) return true;
  return std::stoull(std::string(value)) > cap;
}

// No line break, NUL or other control byte but tab: fit for a header line.
bool free_of_controls(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // As unsigned values, bytes from 0x80 up, as in UTF-8 text, pass; as signed ones they would be
    // negative and be taken for controls.
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

std::optional<nlohmann::json> parse_object(const std::string& body) {
  // The third argument turns exceptions off, so malformed text comes back as a discarded value. An
  // array or a bare string is valid JSON but is refused as well.
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

struct Envelope {
  std::optional<std::string> id;
  std::optional<FeedbackApiError> error;
};

// An absent or null member leaves its field unset, while one of the wrong type voids the whole
// envelope, as does an `error` lacking any of its three members. `{}` is therefore a valid
// envelope with neither field, which submit_feedback judges together with the status.
std::optional<Envelope> parse_envelope(const std::string& body) {
  auto v = parse_object(body);
  if (!v) return std::nullopt;
  Envelope e;
  if (auto it = v->find("id"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    e.id = it->get<std::string>();
  }
  if (auto it = v->find("error"); it != v->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    auto code = it->find("code"), message = it->find("message"), retryable = it->find("retryable");
    if (code == it->end() || !code->is_string() || message == it->end() || !message->is_string() ||
        retryable == it->end() || !retryable->is_boolean())
      return std::nullopt;
    e.error = command_error(code->get<std::string>(), message->get<std::string>(), retryable->get<bool>());
  }
  return e;
}

}  // namespace

std::expected<std::string, FeedbackApiError> validated_feedback_api_url() {
  std::string text = feedback_settings().url;
  // A query or fragment, even an empty one, makes it another address.
  if (text.find_first_of("?#") != std::string::npos || !free_of_controls(text) || util::has_white_space(text))
    return std::unexpected(not_configured());
  auto url = util::parse_url(text);
  // The path must match exactly, so a trailing slash is refused; token_url relies on this ending.
  // What is returned is the configured text, not one rebuilt from the parsed parts.
  if (!url || !url->has_authority || url->scheme != "https" || url->host.empty() ||
      url->path != kFeedbackPath)
    return std::unexpected(not_configured());
  return text;
}

std::expected<std::string, FeedbackApiError> token_url(std::string_view feedback_url) {
  // Checked before the cut, since on a shorter address the subtraction below would wrap. An ending
  // of `/api/feedback` becomes `/api/feedback-token`, and the part in front stays unchanged.
  if (!feedback_url.ends_with(kFeedbackPath)) return std::unexpected(not_configured());
  std::string out(feedback_url.substr(0, feedback_url.size() - kFeedbackPath.size()));
  out += kTokenPath;
  return out;
}

std::expected<Client, FeedbackApiError> build_client() {
  auto timeout = feedback_settings().request_timeout;
  // Zero or less is refused, so a Client made here carries a real limit; exchange applies it both
  // to connecting and to the request.
  if (timeout.count() <= 0) return std::unexpected(not_sent());
  return Client{timeout};
}

asio::awaitable<Exchange> exchange(const Client& client, http::Request request, bool only_2xx) {
  struct Seen {
    long status = 0;
    bool declared_too_large = false;
    bool refused_status = false;
  };
  // Carries what on_head saw past the end of the request. It is shared because the request, and
  // the callback in it, is moved into http::send.
  auto seen = std::make_shared<Seen>();
  request.connect_timeout = client.timeout;
  request.timeout = client.timeout;
  request.follow_redirects = false;
  // The cap counts the bytes as they arrive.
  request.accept_compressed = false;
  request.max_body_bytes = kMaxResponseBytes;
  request.on_head = [seen, only_2xx](const http::Response& head) {
    seen->status = head.status;
    // Tested before the length, so a refused status with an oversized body is reported as a
    // refused status.
    if (only_2xx && !is_2xx(head.status)) {
      seen->refused_status = true;
      return false;
    }
    if (auto length = head.header("content-length"); length && declared_above(*length, kMaxResponseBytes)) {
      seen->declared_too_large = true;
      return false;
    }
    return true;
  };
  // A fresh connection for every request: libcurl silently sends a request
  // again when a kept connection dies under it, and a submission must never
  // go out more often than the attempts say.
  auto result = co_await http::send(std::move(request));
  Exchange ex;
  if (result) {
    ex.outcome = Exchange::Outcome::Answered;
    ex.status = result->status;
    ex.body = std::move(result->body);
    co_return ex;
  }
  const http::Error& e = result.error();
  // The status on_head saw comes first, then the one the error carries; 0 means that no status is
  // known.
  ex.status = seen->status ? seen->status : e.status.value_or(0);
  // Stops made by on_head are sorted out first, because they arrive as errors too and would
  // otherwise pass for a broken body. After them a known status separates the rest: a 200 whose
  // connection then drops is Answered with read_failed, while a connection that gave no status is
  // Unreachable.
  if (seen->refused_status || seen->declared_too_large) {
    ex.outcome = Exchange::Outcome::Answered;
    ex.refused_status = seen->refused_status;
    ex.declared_too_large = seen->declared_too_large;
  } else if (e.kind == http::ErrorKind::BodyTooLarge) {
    ex.outcome = Exchange::Outcome::Answered;
    ex.read_too_large = true;
  } else if (e.kind == http::ErrorKind::InvalidRequest) {
    ex.outcome = Exchange::Outcome::NotSent;
  } else if (ex.status != 0) {
    ex.outcome = Exchange::Outcome::Answered;
    ex.read_failed = true;
  } else {
    ex.outcome = Exchange::Outcome::Unreachable;
  }
  co_return ex;
}

std::expected<std::string, FeedbackApiError> response_bytes_capped(const Exchange& response) {
  // A body over the cap counts as an invalid response. One that broke off, or was left unread
  // because of its status, counts as unreadable.
  if (response.declared_too_large || response.read_too_large) return std::unexpected(invalid_response());
  if (response.read_failed || response.refused_status) return std::unexpected(unreadable());
  return response.body;
}

asio::awaitable<std::expected<std::string, FeedbackApiError>> fetch_token(const Client& client, std::string url) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  auto answer = co_await exchange(client, std::move(request), true);
  if (answer.outcome == Exchange::Outcome::NotSent) co_return std::unexpected(not_sent());
  if (answer.outcome == Exchange::Outcome::Unreachable) co_return std::unexpected(unreachable());
  // Must come before response_bytes_capped: a 503 arrives with refused_status set and no body, and
  // would be reported there as unreadable instead of as a service that is unavailable.
  if (!is_2xx(answer.status))
    co_return std::unexpected(command_error("service_unavailable", "Feedback is temporarily unavailable. Please try again.", true));
  auto body = response_bytes_capped(answer);
  if (!body) co_return std::unexpected(body.error());
  auto v = parse_object(*body);
  if (!v) co_return std::unexpected(invalid_response());
  auto token = v->find("token");
  if (token == v->end() || !token->is_string()) co_return std::unexpected(invalid_response());
  std::string text = token->get<std::string>();
  // Sent exactly as received, so it must fit a header line as it is.
  if (util::trim_white_space(text).empty() || text.size() > kMaxTokenBytes || !free_of_controls(text))
    co_return std::unexpected(invalid_response());
  co_return text;
}

asio::awaitable<std::expected<FeedbackSubmitSuccess, FeedbackApiError>> submit_feedback(FeedbackSubmission submission,
                                                                                      std::string idempotency_key) {
  // Whatever can be refused locally is settled before the first request: the content, the key,
  // both addresses, the time-out and the size. After that each attempt fetches a token and posts
  // with it.
  if (auto valid = validate_submission(submission); !valid) co_return std::unexpected(valid.error());
  if (!is_uuid_v4(idempotency_key))
    co_return std::unexpected(command_error("validation_error", "Feedback request identifier is invalid.", false));
  auto url = validated_feedback_api_url();
  if (!url) co_return std::unexpected(url.error());
  auto token_at = token_url(*url);
  if (!token_at) co_return std::unexpected(token_at.error());
  auto client = build_client();
  if (!client) co_return std::unexpected(client.error());
  std::string body;
  try {
    // dump throws on text that is not valid UTF-8; the catch turns that into a validation error,
    // so no exception leaves the coroutine for it.
    body = api_request(submission).dump();
  } catch (const nlohmann::json::exception&) {
    co_return std::unexpected(command_error("validation_error", "Feedback could not be prepared.", false));
  }
  // Measured on the serialized text, where escapes count: a quotation mark in the message takes
  // two bytes. Exactly 16384 bytes still pass.
  if (body.size() > kMaxRequestBytes)
    co_return std::unexpected(command_error("validation_error", "Feedback is too large to send.", false));

  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    bool last = attempt == kMaxAttempts;
    // Fetched anew for each attempt, as the token is good for one use. A failure here ends the
    // submission at once, even on the first attempt.
    auto token = co_await fetch_token(*client, *token_at);
    if (!token) co_return std::unexpected(token.error());
    http::Request post;
    post.method = "POST";
    post.url = *url;
    // Copied, not moved, because a second attempt needs it again. Both attempts carry the same
    // Idempotency-Key, by which the service can tell a repeat from a new submission.
    post.body = body;
    post.headers = {{"X-Tandrel-Feedback-Token", *token, true},
                    {"Idempotency-Key", idempotency_key, false},
                    {"Content-Type", "application/json", false}};
    auto answer = co_await exchange(*client, std::move(post), false);
    if (answer.outcome == Exchange::Outcome::NotSent) co_return std::unexpected(not_sent());
    // Silence does not show whether the submission arrived, so it is tried once more. NotSent
    // above ends the call instead, since the request could not be made at all.
    if (answer.outcome == Exchange::Outcome::Unreachable) {
      if (!last) continue;
      co_return std::unexpected(unreachable());
    }
    auto bytes = response_bytes_capped(answer);
    if (!bytes) co_return std::unexpected(bytes.error());
    auto envelope = parse_envelope(*bytes);
    if (!envelope) co_return std::unexpected(invalid_response());
    // Success needs one of these two statuses and a non-empty id, as the id is the receipt handed
    // to the caller.
    if (answer.status == 200 || answer.status == 201) {
      if (envelope->id && !envelope->id->empty()) co_return FeedbackSubmitSuccess{*envelope->id};
      co_return std::unexpected(invalid_response());
    }
    // A 503 envelope on the first attempt leads to the second; on the second it yields the
    // service's own error, or a retryable failure if it has none. A 400 envelope is final at once,
    // and without an error of its own becomes a failure that is not retryable.
    if (is_5xx(answer.status) && !last) continue;
    if (envelope->error) co_return std::unexpected(*envelope->error);
    co_return std::unexpected(submission_failed(is_5xx(answer.status)));
  }
  co_return std::unexpected(submission_failed(true));
}

}  // namespace feedback
