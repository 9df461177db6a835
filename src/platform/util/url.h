// Small text utilities the core shares: URL parsing, percent-decoding,
// Base64 and random numbers. No I/O.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace util {

struct Url {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased; empty for "mailto:x" style URLs
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when an authority URL has none
  std::string query;
  std::string fragment;
  bool has_authority = false;

  // scheme "://" host [":" port]; empty when there is no authority.
  std::string origin() const;
  std::string to_string() const;
};

std::expected<Url, std::string> parse_url(std::string_view text);

// Decodes %XX into the exact bytes; anything else, "+" included, stays.
std::string percent_decode(std::string_view text);
// The same; byte sequences that are not valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);
std::string percent_encode(std::string_view text);

std::string base64_encode(std::string_view bytes);
// The same, added to the end of `out` (a buffer kept from piece to piece).
void base64_append(std::string& out, std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

std::uint64_t random_u64();
// A new version-4 UUID in lower case, hyphenated or as 32 bare digits.
std::string uuid_v4(bool hyphenated = true);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace util
