/*
 * Parses and rebuilds URLs, converts text between raw bytes, valid UTF-8, percent encoding and
 * Base64, and makes random numbers and UUIDs. parse_url cuts the text into parts, and Url::origin
 * and Url::to_string put them together again. Malformed URLs and Base64 are reported through
 * std::expected, broken percent escapes are kept as they stand, and a failing random source
 * throws.
 */
#include "platform/util/url.h"
#include "platform/util/unicode.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <stdexcept>

namespace util {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Url::origin() const {
  if (!has_authority) return {};
  std::string o = scheme + "://" + host;
  if (port) o += ":" + std::to_string(*port);
  return o;
}

std::string Url::to_string() const {
  std::string s = has_authority ? origin() : scheme + ":";
  s += path;
  if (!query.empty()) s += "?" + query;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  Url url;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected("relative URL without a base");
  std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      }))
    return std::unexpected("invalid scheme");
  url.scheme = lower(scheme);
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut off before the query is looked for, because a '?' after '#' belongs to the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    // After these branches authority holds just what follows the host: nothing, or text starting
    // with ':'. Brackets are handled first, since the colons inside them do not introduce a port.
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::unexpected("invalid IPv6 host");
      host = authority.substr(0, close + 1);
      authority = authority.substr(close + 1);
      if (!authority.empty() && authority[0] != ':') return std::unexpected("invalid port");
    } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      authority = authority.substr(pc);
    } else {
      authority = {};
    }
    // A lone ':' passes as no port. The limit of five digits keeps std::stoul from overflowing,
    // and the check against 65535 keeps the cast from cutting off bits.
    if (authority.size() > 1) {
      std::string_view digits = authority.substr(1);
      if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }) ||
          digits.size() > 5)
        return std::unexpected("invalid port");
      unsigned long p = std::stoul(std::string(digits));
      if (p > 65535) return std::unexpected("invalid port");
      url.port = static_cast<std::uint16_t>(p);
    }
    for (unsigned char c : host)
      if (c <= ' ' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' || c == '|' || c == '%')
        return std::unexpected("invalid host");
    url.host = lower(host);
    if (url.host.empty() && (url.scheme == "http" || url.scheme == "https")) return std::unexpected("empty host");
  } else {
    url.path = rest;
  }
  return url;
}

// Valid input comes back unchanged, which parse_address relies on when it compares the two. Bad
// bytes are replaced one at a time: a cut-off E2 82 gives two replacement characters, not one.
std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::string replacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t len = valid_sequence_at(s, i)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += replacement;
      ++i;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  // A '%' without two hex digits after it is copied as it is, so "%4" and "%zz" stay. The output
  // is not scanned again: "%2541" gives "%41".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexval(text[i + 1]), lo = hexval(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return bytes;
}

std::string percent_decode_lossy(std::string_view text) { return to_valid_utf8(percent_decode(text)); }

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so a character of several bytes gives several escapes: C3 A9 becomes "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void base64_append(std::string& out, std::string_view bytes) {
  const auto at = out.size();
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 = 2 groups,
  // so 8 characters. EVP_EncodeBlock also writes a zero byte after them, which falls on the
  // string's own terminator.
  out.resize_and_overwrite(at + 4 * ((bytes.size() + 2) / 3), [&](char* p, std::size_t) {
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(p + at),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    return at + static_cast<std::size_t>(n);
  });
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  if (clean.size() % 4 != 0) return std::unexpected("invalid Base64 length");
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::unexpected("invalid Base64");
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off here: "QQ==" gives n = 3
  // and pad = 2, which leaves one byte.
  std::size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  // Throws so that no caller can go on with a value that is not random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    throw std::runtime_error("system random source failed");
  return v;
}

std::string uuid_v4(bool hyphenated) {
  std::array<unsigned char, 16> b{};
  for (int half = 0; half < 2; ++half) {
    std::uint64_t r = util::random_u64();
    for (int i = 0; i < 8; ++i) b[half * 8 + i] = static_cast<unsigned char>(r >> (8 * i));
  }
  // These two lines set the version (4) and variant bits that mark a random UUID: AB in byte 6
  // becomes 4B, and FF in byte 8 becomes BF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes split the 32 digits into groups of 8, 4, 4, 4 and 12.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace util
