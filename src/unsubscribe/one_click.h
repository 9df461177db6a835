// The RFC 8058 one-click unsubscribe POST. Every hop of a redirect goes
// through the address policy again and is sent by a client pinned to the
// checked addresses; no proxy setting of the environment is honoured (a
// proxy would resolve the host itself and bypass the check).
#pragma once
#include "platform/http/http.h"
#include "unsubscribe/url_policy.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace unsubscribe {

// One request to one checked URL: redirects off, the host pinned to the
// checked addresses and port, the connected address vetted again at connect
// time, one total time limit, no header of the program's own.
class SingleHopClient {
 public:
  explicit SingleHopClient(http::Request base) : base_(std::move(base)) {}
  asio::awaitable<std::expected<http::Response, http::Error>> post(std::string content_type, std::string body) const;

 private:
  http::Request base_;
};

std::expected<SingleHopClient, std::string> unsubscribe_single_hop_client(const CheckedUrl& checked,
                                                                          std::chrono::milliseconds limit);

asio::awaitable<std::expected<void, std::string>> try_one_click_unsubscribe(std::string url);

// "404 Not Found"; "<unknown status code>" stands in for a missing phrase.
std::string status_words(long status);

}  // namespace unsubscribe
