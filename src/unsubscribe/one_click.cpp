/*
 * Sends the unsubscribe POST and follows redirects itself, one checked hop at a time. For each hop
 * try_one_click_unsubscribe has the URL checked, builds a client from the result, posts, and reads
 * the status: 2xx is success, 3xx supplies the next URL, anything else is an error. A client must
 * not be reused for another hop, because the host, port and addresses of its CheckedUrl are built
 * into its request.
 */
#include "unsubscribe/one_click.h"

#include "spine/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace unsubscribe {

namespace {

// Counts redirects, not requests: hops 0 to 5 allow six POSTs, and a redirect in answer to the
// sixth ends in the limit error.
constexpr int kMaxHop = 5;
// Applies to each hop anew, so six slow hops can take 48 seconds in all, not counting the address
// checks.
constexpr std::chrono::seconds kHopLimit{8};

// The brackets keep the colons of an IPv6 address apart from those that separate host, port and
// address in a resolve entry.
std::string bracketed(const asio::ip::address& a) { return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string(); }

// Lets through tabs and printable ASCII, 0x20 to 0x7E; an empty value passes too.
bool usable_location(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

}  // namespace

std::string status_words(long status) {
  auto phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::expected<SingleHopClient, std::string> unsubscribe_single_hop_client(const CheckedUrl& checked,
                                                                          std::chrono::milliseconds limit) {
  // Without an address there is nothing to pin the host to, so no client is built at all.
  if (checked.addresses.empty() || checked.host.empty())
    return std::unexpected(std::string("Build HTTP client: no checked address"));
  http::Request r;
  r.url = checked.url.href();
  r.connect_timeout = limit;
  r.timeout = limit;
  r.accept_compressed = false;
  r.max_body_bytes = 1024 * 1024;
  r.on_body = [](std::string_view) { return true; };  // the body is never used
  // A host given as an IP literal needs no lookup, so only domain names get an entry. For port 443
  // with an IPv4 address A and an IPv6 address B it reads host:443:A,[B].
  if (checked.url.host->kind == weburl::Host::Kind::Domain) {
    std::string entry = fmt::format("{}:{}:", checked.host, checked.port);
    for (std::size_t i = 0; i < checked.addresses.size(); ++i)
      entry += (i ? "," : "") + bracketed(checked.addresses[i]);
    // Pushed as a copy, since the erase below edits entry in place: in "example.:443:" the host
    // has 8 characters, so index 7, the dot, is removed.
    r.resolve.push_back(entry);
    // libcurl may look the name up without its final dot: pin that form too.
    if (checked.host.ends_with('.')) r.resolve.push_back(entry.erase(checked.host.size() - 1, 1));
  }
  // The callback outlives checked, so it owns the address list and a copy of the port; copies of
  // the request share the one list.
  auto allowed = std::make_shared<std::vector<asio::ip::address>>(checked.addresses);
  std::uint16_t port = checked.port;
  r.allow_peer = [allowed, port](std::string_view ip, std::uint16_t peer_port) {
    asio::error_code ec;
    auto address = asio::ip::make_address(std::string(ip), ec);
    if (ec || peer_port != port || is_blocked_unsubscribe_ip(address)) return false;
    // An IPv4 peer may be reported in IPv6-mapped form, which would not compare equal to the plain
    // IPv4 address in the list, so it is unwrapped first.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return std::find(allowed->begin(), allowed->end(), address) != allowed->end();
  };
  return SingleHopClient(std::move(r));
}

asio::awaitable<std::expected<http::Response, http::Error>> SingleHopClient::post(std::string content_type,
                                                                                 std::string body) const {
  // Works on a copy, so base_ stays as built and each post starts without the headers or body of
  // an earlier one.
  http::Request r = base_;
  r.method = "POST";
  r.headers.push_back({"Content-Type", std::move(content_type)});
  r.body = std::move(body);
  auto result = co_await http::send(std::move(r));
  co_return result;
}

asio::awaitable<std::expected<void, std::string>> try_one_click_unsubscribe(std::string url) {
  spine::write_log_line(fmt::format("[tandrel:unsubscribe] stage=one_click_start url={}", url_for_log(url)));
  auto start = std::chrono::steady_clock::now();
  // Measured from the start of the first hop, so elapsed_ms covers all hops so far, address checks
  // included.
  auto elapsed = [start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  std::string current = std::move(url);
  for (int hop = 0; hop <= kMaxHop; ++hop) {
    auto checked = co_await check_unsubscribe_url(current);
    if (!checked) {
      spine::write_log_line(
          fmt::format("[tandrel:unsubscribe] stage=one_click_blocked hop={} reason={}", hop, checked.error()));
      co_return std::unexpected(checked.error());
    }
    auto client = unsubscribe_single_hop_client(*checked, kHopLimit);
    if (!client) co_return std::unexpected(client.error());
    auto answer = co_await client->post("application/x-www-form-urlencoded", "List-Unsubscribe=One-Click");
    if (!answer) {
      spine::write_log_line(fmt::format("[tandrel:unsubscribe] stage=one_click_send_error hop={} elapsed_ms={} err={}",
                                        hop, elapsed(), answer.error().message));
      co_return std::unexpected(fmt::format("One-click POST failed: {}", answer.error().message));
    }
    long status = answer->status;
    // All 3xx statuses are treated alike, and the next hop is again a POST with the same body,
    // where a browser may switch to GET after a 301, 302 or 303. One without a usable Location,
    // such as a plain 304, is an error.
    if (status >= 300 && status <= 399) {
      auto location = answer->header("location");
      if (!location || !usable_location(*location))
        co_return std::unexpected(fmt::format("One-click POST returned HTTP {} with no Location", status_words(status)));
      // A relative Location is resolved against the URL of this hop, not the one the caller passed
      // in.
      auto next = weburl::parse(*location, &checked->url);
      if (!next)
        co_return std::unexpected(fmt::format("One-click redirect Location is not a valid URL: {}", next.error()));
      spine::write_log_line(
          fmt::format("[tandrel:unsubscribe] stage=one_click_redirect hop={} status={}", hop, status_words(status)));
      current = next->href();
      continue;
    }
    if (status >= 200 && status <= 299) {
      spine::write_log_line(fmt::format("[tandrel:unsubscribe] stage=one_click_ok status={} elapsed_ms={} url={}",
                                        status_words(status), elapsed(), url_for_log(current)));
      co_return std::expected<void, std::string>{};
    }
    // Any other status, 4xx and 5xx included, is final: there is no retry.
    spine::write_log_line(fmt::format("[tandrel:unsubscribe] stage=one_click_http_error status={} elapsed_ms={} url={}",
                                      status_words(status), elapsed(), url_for_log(current)));
    co_return std::unexpected(fmt::format("One-click POST returned HTTP {}", status_words(status)));
  }
  // Reached only when hop 5 was answered with a redirect too; every other outcome returns inside
  // the loop.
  spine::write_log_line("[tandrel:unsubscribe] stage=one_click_too_many_redirects");
  co_return std::unexpected(std::string("One-click unsubscribe exceeded the redirect limit"));
}

}  // namespace unsubscribe
