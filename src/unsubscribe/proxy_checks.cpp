/*
 * Decides what a proxy request may do before anything is forwarded: whether its head carries the
 * run's credentials, which host and port it names, which header lines go on, and which addresses a
 * host may be reached at. The functions hold no state between calls; each answers from its
 * arguments and reports a refusal as false or an error text. Both request forms meet in
 * host_to_key: a CONNECT target arrives there through normalize_host_str, a parsed host directly.
 * The policy then takes a host and port and returns the endpoints that passed its check.
 */
#include "unsubscribe/proxy_checks.h"

#include "platform/util/url.h"
#include "unsubscribe/url_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace unsubscribe_proxy {

namespace {

// Length of the White_Space character that text starts (or ends) with, 0 if none.
std::size_t ws_prefix(std::string_view s) {
  if (s.empty()) return 0;
  // Unsigned, because a plain char may be signed and 0xC2 would then never compare equal.
  unsigned char c = s[0];
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // Reads past the end give 0, so a sequence cut short, such as E2 80 at the end of the text,
  // matches nothing.
  auto at = [&s](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// Tries the last one, two and three bytes and accepts a length only when the character fills it
// exactly. For a text ending in C2 A0, length 1 sees A0 alone and fails, and length 2 matches.
std::size_t ws_suffix(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (ws_prefix(s.substr(s.size() - len)) == len) return len;
  return 0;
}

bool has_unicode_ws(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (ws_prefix(s.substr(i)) > 0) return true;
  return false;
}

// Changes only A to Z, independent of locale; the bytes of multi-byte characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Cuts only at the pair, so a lone CR or LF stays inside its piece. The result has at least one
// piece, and "a\r\n\r\n" gives "a", "" and "". The pieces are views into s, which must outlive
// them.
std::vector<std::string_view> split_crlf(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find("\r\n", start);
    out.push_back(s.substr(start, at == s.npos ? s.npos : at - start));
    if (at == s.npos) break;
    start = at + 2;
  }
  return out;
}

// RFC 4648 Base64 with canonical padding only: no whitespace, no stray bits.
std::optional<std::string> strict_base64(std::string_view s) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        // Padding may stand only in the third and fourth place of the last group.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad) return std::nullopt;  // data after "="
      auto at = alphabet.find(c);
      if (at == alphabet.npos) return std::nullopt;
      v[k] = static_cast<int>(at);
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The bits that padding leaves over must be zero, so each value has one spelling. "TWE="
    // decodes to "Ma" because E is 4 and its low two bits are clear; "TWF=" is refused because F
    // is 5.
    if (pad == 2 && (v[1] & 0x0F)) return std::nullopt;
    if (pad == 1 && (v[2] & 0x03)) return std::nullopt;
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace

// Peels one character at a time from each end. The result is a view into the caller's text.
std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = ws_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = ws_suffix(s)) s.remove_suffix(n);
  return s;
}

// The first Proxy-Authorization line decides: if it is malformed or wrong, later ones are not
// tried. A head without one is refused.
bool proxy_authorization_ok(std::string_view head, std::string_view username, std::string_view password) {
  if (util::to_valid_utf8(head) != head) return false;
  for (auto piece : split_crlf(head)) {
    auto colon = piece.find(':');
    if (colon == piece.npos) continue;
    if (ascii_lower(trim_unicode(piece.substr(0, colon))) != "proxy-authorization") continue;
    auto value = trim_unicode(piece.substr(colon + 1));
    if (value.size() < 6 || !value.starts_with("Basic ")) return false;
    auto decoded = strict_base64(trim_unicode(value.substr(6)));
    if (!decoded) return false;
    std::string expected = std::string(username) + ":" + std::string(password);
    if (decoded->size() != expected.size()) return false;
    // Differences are gathered over the full length instead of stopping at the first, so the time
    // taken does not tell how many leading characters were right.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
      diff |= static_cast<unsigned char>((*decoded)[i] ^ expected[i]);
    return diff == 0;
  }
  return false;
}

std::string host_to_key(const weburl::Host& host) {
  switch (host.kind) {
    case weburl::Host::Kind::Ipv4: return weburl::serialize_ipv4(host.ipv4);
    case weburl::Host::Kind::Ipv6: return weburl::serialize_ipv6(host.ipv6);
    case weburl::Host::Kind::Domain: break;
  }
  // One trailing dot is dropped, so "example.com." and "example.com" share a key.
  std::string d = host.domain;
  if (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

std::expected<std::string, std::string> normalize_host_str(std::string_view host) {
  if (host.empty()) return std::unexpected(std::string("empty host"));
  auto parsed = weburl::parse_host(host);
  if (!parsed) return std::unexpected(fmt::format("invalid host: {}", parsed.error()));
  return host_to_key(*parsed);
}

// Splits "host:port" and returns the host as a key. The port is mandatory; no default is filled
// in.
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_connect_authority(std::string_view target) {
  if (target.empty() || has_unicode_ws(target) || target.find('/') != target.npos)
    return std::unexpected(std::string("malformed CONNECT target"));
  std::string_view host, port;
  if (target.front() == '[') {
    auto close = target.find(']');
    if (close == target.npos) return std::unexpected(std::string("unterminated IPv6 literal in CONNECT target"));
    if (close + 1 == target.size() || target[close + 1] != ':')
      return std::unexpected(std::string("CONNECT target missing port"));
    // The brackets stay on the host: "[::1]:443" has its closing bracket at index 4, giving
    // "[::1]" and, from index 6, "443".
    host = target.substr(0, close + 1);
    port = target.substr(close + 2);
  } else {
    auto colon = target.rfind(':');
    if (colon == target.npos) return std::unexpected(std::string("CONNECT target missing port"));
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  std::uint32_t value = 0;
  // At most five digits, so the sum below cannot exceed 99999 and the range check sees the true
  // value.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(std::string("CONNECT target has an invalid port"));
  for (char c : port) value = value * 10 + (c - '0');
  if (value > 65535) return std::unexpected(std::string("CONNECT target has an invalid port"));
  auto key = normalize_host_str(host);
  if (!key) return std::unexpected(key.error());
  return std::pair{std::move(*key), static_cast<std::uint16_t>(value)};
}

// True for "Host : a". A line with no colon, or starting with one, gives false, so callers must
// judge those themselves.
bool header_name_has_whitespace_before_colon(std::string_view line) {
  auto colon = line.find(':');
  if (colon == line.npos || colon == 0) return false;
  return ws_suffix(line.substr(0, colon)) > 0;
}

bool head_has_header_line_with_whitespace_before_colon(std::string_view head) {
  auto text = util::to_valid_utf8(head);
  auto pieces = split_crlf(text);
  // Starts at 1 to skip the request line, which is not a header.
  for (std::size_t i = 1; i < pieces.size(); ++i)
    if (!pieces[i].empty() && header_name_has_whitespace_before_colon(pieces[i])) return true;
  return false;
}

// Builds the head sent to the target server: a request line with only the path part, the accepted
// headers in their order, then freshly written Host, Content-Length and Connection lines.
std::expected<RewrittenHead, std::string> validate_and_rewrite_absolute_form_head(std::string_view head,
                                                                                  std::string_view method,
                                                                                  const weburl::Url& url) {
  // Must stay alive through the loop, since the pieces point into it.
  auto text = util::to_valid_utf8(head);
  auto pieces = split_crlf(text);
  std::string target = url.path_query_fragment();
  if (target.empty()) target = "/";
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  std::optional<std::size_t> length;
  bool chunked = false;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto piece = pieces[i];
    if (piece.empty()) continue;
    // A receiver that takes a lone LF as a line end would see a header that was never checked
    // here.
    if (piece.find_first_of("\r\n") != piece.npos) return std::unexpected(std::string("embedded CR/LF in header line"));
    auto colon = piece.find(':');
    if (colon == piece.npos) return std::unexpected(std::string("header line missing colon"));
    if (header_name_has_whitespace_before_colon(piece))
      return std::unexpected(std::string("whitespace between header name and colon"));
    auto name = ascii_lower(trim_unicode(piece.substr(0, colon)));
    auto value = trim_unicode(piece.substr(colon + 1));
    // Host and Connection are written anew below, and the proxy credentials must not reach the
    // target.
    if (name == "host" || name == "connection" || name == "proxy-connection" || name == "proxy-authorization") continue;
    if (name == "content-length") {
      std::string_view digits = value;
      // from_chars accepts no plus sign, so one is removed first. "5" followed by "+5" therefore
      // agrees, while "5" followed by "6" conflicts. Overflow and trailing characters, as in "5,
      // 5", are refused.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::unexpected(std::string("invalid Content-Length"));
      if (length && *length != n)
        return std::unexpected(fmt::format("conflicting Content-Length values ({} vs {})", *length, n));
      length = n;
      continue;
    }
    if (name == "transfer-encoding") {
      chunked = true;
      continue;
    }
    out.append(piece);
    out += "\r\n";
  }
  // Checked after the loop, so a malformed line anywhere in the head is reported first.
  if (chunked) return std::unexpected(std::string("Transfer-Encoding is not supported"));
  std::string host = url.host ? url.host->serialize() : std::string();
  if (url.port) host += ":" + std::to_string(*url.port);
  // Without a Content-Length the request is sent with 0, and the caller receives the same number
  // as the body length.
  out += fmt::format("Host: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", host, length.value_or(0));
  return RewrittenHead{std::move(out), length.value_or(0)};
}

// An address literal is judged without a look-up. The host is taken by value so that it lives in
// the coroutine across the wait.
asio::awaitable<PolicyAnswer> default_policy(std::string host, std::uint16_t port) {
  asio::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (unsubscribe::is_blocked_unsubscribe_ip(literal))
      co_return std::unexpected(fmt::format("address {} is not a public address", literal.to_string()));
    co_return std::vector<asio::ip::tcp::endpoint>{asio::ip::tcp::endpoint(literal, port)};
  }
  auto found = co_await unsubscribe::resolve_host(host, port);
  if (!found) co_return std::unexpected(fmt::format("could not resolve {}: {}", host, found.error()));
  if (found->empty()) co_return std::unexpected(fmt::format("{} did not resolve to any address", host));
  std::vector<asio::ip::tcp::endpoint> out;
  // One blocked address refuses the whole name, even when the others are public, so an answer
  // never mixes in a filtered list.
  for (const auto& address : *found) {
    if (unsubscribe::is_blocked_unsubscribe_ip(address))
      co_return std::unexpected(fmt::format("{} resolves to non-public address {}", host, address.to_string()));
    out.emplace_back(address, port);
  }
  co_return out;
}

}  // namespace unsubscribe_proxy
