// The public-address policy for unsubscribe URLs: a link from outside mail is
// connected to only when it is http(s) on port 80 or 443 and every address
// its host stands for is public; callers then connect to exactly those
// addresses. Also the system look-up both the policy and the proxy use, and
// the form in which a URL may appear in a log line.
#pragma once
#include "platform/weburl/weburl.h"

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace unsubscribe {

struct CheckedUrl {
  weburl::Url url;
  std::string host;  // a domain in ASCII, or an address without brackets
  std::vector<asio::ip::address> addresses;  // resolver order, never empty, all public
  std::uint16_t port = 0;
};

// True when the address is not public: in a range of the table of
// special-purpose addresses not globally reachable, or an IPv6 form that
// carries such an IPv4 address.
bool is_blocked_unsubscribe_ip(const asio::ip::address& address);
// That table (JSON), as the browser's helper is handed it.
std::string_view non_public_address_table();

asio::awaitable<std::expected<CheckedUrl, std::string>> check_unsubscribe_url(std::string url);

// getaddrinfo for a TCP service, on the blocking pool; the error is the
// resolver's own text.
asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> resolve_host(std::string host,
                                                                                     std::uint16_t port);

// "#1a2b3c4d": a short hash of the text, keyed afresh each run, for a text
// that may hold a token anywhere (a model's reply), so two lines of one run
// about one text still match.
std::string fingerprint_for_log(std::string_view text);

// "https://host/...#1a2b3c4d": scheme and host, and a short hash in place of
// the rest, which usually carries a per-recipient token.
std::string url_for_log(std::string_view url);

// The text with every http or https link in it in the form above: for
// error texts and reasons, which may quote a link anywhere.
std::string links_for_log(std::string_view text);

}  // namespace unsubscribe
