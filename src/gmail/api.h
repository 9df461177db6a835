// The one way the Gmail provider sends a request to the Gmail REST API of
// the signed-in user: the Bearer header marked sensitive, the time-outs of
// the settings, and one renewal of the access token when Google answers 401
// (a token revoked or expired early would otherwise stay cached and fail
// every request until its announced lifetime ran out).
#pragma once
#include "account_list/records.h"
#include "platform/http/http.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gmail {

struct ApiReply {
  long status = 0;
  std::string body;
  std::optional<std::uint64_t> retry_after_seconds;
  bool ok() const { return status >= 200 && status <= 299; }
};

// Where the access token of the requests comes from.
class ApiClient {
 public:
  // The account's cached or renewed token (gmail::get_valid_token). With a
  // session, every request goes over its kept connection.
  ApiClient(spine::AppHandle h, accounts::Account account, std::optional<http::Session> session = std::nullopt);
  // A fixed token: a 401 is answered as it came.
  explicit ApiClient(std::string access_token);

  // path: below the user's base ("/messages/abc/modify"); query pairs are
  // percent-encoded here. Failures: the token operation's text unchanged;
  // request_failure + the transport error when nothing came back; the
  // transport's own text when the body could not be read. Any status
  // comes back as a reply.
  asio::awaitable<std::expected<ApiReply, std::string>> send(
      std::string method, std::string path, std::vector<std::pair<std::string, std::string>> query,
      std::optional<std::string> json_body, std::string_view request_failure);

 private:
  asio::awaitable<std::expected<std::string, std::string>> token(bool renew);
  std::optional<spine::AppHandle> handle_;
  accounts::Account account_;
  std::string fixed_token_;
  std::optional<http::Session> session_;
};

// Gmail message, thread and label ids are made of letters, digits, "_" and
// "-"; anything else is refused before it reaches a URL path.
bool is_api_id(std::string_view id);

}  // namespace gmail
