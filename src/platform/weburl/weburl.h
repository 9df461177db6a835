// URL parsing after the WHATWG URL Standard, as browsers do it, for the
// special schemes (http, https, ws, wss, ftp): the host parser with IDNA
// (UTS 46), the decimal/octal/hex IPv4 forms and IPv6, dot segments, the
// percent-encode sets, relative references against a base. Other schemes
// keep everything after "scheme:" as an opaque text: callers that connect
// only to http(s) need no more of them. No I/O.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace weburl {

struct Host {
  enum class Kind { Domain, Ipv4, Ipv6 };
  Kind kind = Kind::Domain;
  std::string domain;                   // ASCII, lower case
  std::uint32_t ipv4 = 0;               // host order
  std::array<std::uint16_t, 8> ipv6{};  // pieces, host order

  // As the URL writes it: a domain, dotted decimal, or "[" compressed "]".
  std::string serialize() const;
};

struct Url {
  std::string scheme;  // lower case
  std::string username, password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // absent when it equals the scheme's default
  std::vector<std::string> path;      // segments of a special URL
  std::string opaque;                 // everything after "scheme:" of another scheme
  std::optional<std::string> query, fragment;

  bool special() const;
  std::uint16_t port_or_default() const;
  std::string href() const;
  // From the start of the path to the end: path, query and fragment.
  std::string path_query_fragment() const;
};

// An absolute URL, or a reference resolved against base. The error is a
// short text such as "invalid IPv4 address" or "relative URL without a base".
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// The host parser of a special URL (percent-decoding, IDNA, IPv4, IPv6).
std::expected<Host, std::string> parse_host(std::string_view input);

std::optional<std::uint16_t> default_port(std::string_view scheme);
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);  // no brackets

}  // namespace weburl
