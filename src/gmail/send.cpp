/*
 * Sends one finished mail message through Gmail's messages.send and returns the id Gmail gives it.
 * send_gmail has send_body encode the message into the JSON request, posts it through the
 * ApiClient, then passes a successful reply to read_send_id. A failed request, a refused status
 * and an unreadable answer each come back as a different error text.
 */
#include "gmail/send.h"

#include "platform/http/http.h"
#include "platform/util/url.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace gmail {

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// RFC 4648 section 5 alphabet, no "=" padding, as messages.send takes raw.
std::string base64url_unpadded(std::string_view bytes) {
  // The bytes fb ff encode as +/8= and leave as -_8 once the padding is stripped and the two
  // characters are swapped.
  std::string out = util::base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_send_id(std::string_view body) {
  // With exceptions turned off, bad JSON yields a discarded value, which has to be tested before
  // any other use.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (!j.is_object()) return std::unexpected(std::string("expected a JSON object"));
  auto it = j.find("id");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `id`: expected a string"));
  return it->get<std::string>();
}

std::string send_body(std::string_view raw_message, const std::optional<std::string>& thread_id) {
  nlohmann::ordered_json body{{"raw", base64url_unpadded(raw_message)}};
  if (thread_id && !blank(*thread_id)) body["threadId"] = *thread_id;
  return body.dump();
}

asio::awaitable<std::expected<std::string, std::string>> send_gmail(ApiClient api, std::string raw_message,
                                                                   std::optional<std::string> thread_id) {
  std::string body = send_body(raw_message, thread_id);
  std::vector<std::pair<std::string, std::string>> no_query;
  auto reply = co_await api.send("POST", "/messages/send", std::move(no_query), std::move(body), "Gmail send request: ");
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->ok())
    co_return std::unexpected(fmt::format("Gmail send {}: {}", http::status_text(reply->status), reply->body));
  auto id = read_send_id(reply->body);
  // ok() has passed by here, so this error concerns the answer's text, not a refused send.
  if (!id) co_return std::unexpected(fmt::format("Gmail send parse: {}: {}", id.error(), reply->body));
  co_return std::move(*id);
}

}  // namespace gmail
