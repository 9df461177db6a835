/*
 * Sends authorised requests and turns whatever status arrives into an ApiReply. Each attempt in
 * send asks token for the access token, builds a fresh request and goes through the kept session
 * if there is one. A client built from a fixed token has no handle, which switches off both the
 * token lookup and the retry.
 */
#include "gmail/api.h"

#include "gmail/settings.h"
#include "gmail/tokens.h"
#include "platform/http/http.h"
#include "platform/util/url.h"

namespace gmail {

ApiClient::ApiClient(spine::AppHandle h, accounts::Account account, std::optional<http::Session> session)
    : handle_(h), account_(std::move(account)), session_(std::move(session)) {}

ApiClient::ApiClient(std::string access_token) : fixed_token_(std::move(access_token)) {}

asio::awaitable<std::expected<std::string, std::string>> ApiClient::token(bool renew) {
  if (!handle_) co_return fixed_token_;
  // The cached entry has to go first, or the lookup below could return the very token that was
  // just refused.
  if (renew) handle_->state->gmail_tokens.with([&](auto& map) { map.erase(account_.id); });
  co_return co_await get_valid_token(*handle_, account_);
}

asio::awaitable<std::expected<ApiReply, std::string>> ApiClient::send(
    std::string method, std::string path, std::vector<std::pair<std::string, std::string>> query,
    std::optional<std::string> json_body, std::string_view request_failure) {
  const auto s = gmail_settings();
  std::string url = s.api_base + path;
  // Pairs {a, 1} and {b, 2} give "?a=1&b=2"; with no pairs the path stays bare.
  for (std::size_t i = 0; i < query.size(); ++i)
    url += (i ? "&" : "?") + util::percent_encode(query[i].first) + "=" + util::percent_encode(query[i].second);
  // Runs at most twice. The request is rebuilt each time because sending moves it away.
  for (int attempt = 0;; ++attempt) {
    auto access = co_await token(attempt > 0);
    if (!access) co_return std::unexpected(access.error());
    http::Request r;
    r.method = method;
    r.url = url;
    r.headers.push_back({"Authorization", "Bearer " + *access, true});
    if (json_body) {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = *json_body;
    }
    r.connect_timeout = s.connect_timeout;
    r.timeout = s.timeout;
    std::expected<http::Response, http::Error> res;
    if (session_) res = co_await session_->send(std::move(r));
    else res = co_await http::send(std::move(r));
    if (!res) {
      if (res.error().status) co_return std::unexpected(res.error().message);
      co_return std::unexpected(std::string(request_failure) + res.error().message);
    }
    // Only the first 401 leads to a renewal; a second one is returned to the caller as a reply.
    if (res->status == 401 && handle_ && attempt == 0) continue;
    co_return ApiReply{res->status, std::move(res->body), res->retry_after_seconds()};
  }
}

bool is_api_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

}  // namespace gmail
