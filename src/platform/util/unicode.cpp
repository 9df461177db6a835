/*
 * Decodes UTF-8 by hand and builds white-space tests, trimming and counting on top of that.
 * decode_utf8_at always reports a length of at least one byte, which is what makes the loops here
 * end. valid_sequence_at is the stricter check and stands apart from the other functions here.
 */
#include "platform/util/unicode.h"

namespace util {

std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 1 || len == 0 || i + len > s.size()) return {b, 1};
  // Keeps the payload bits of the lead byte. For C3 A9 that is 3, and (3 << 6) | 0x29 then gives
  // 0xE9.
  char32_t cp = b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3f);
  }
  return {cp, len};
}

std::size_t valid_sequence_at(std::string_view s, std::size_t i) {
  unsigned char c = s[i];
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
  if (len == 1) return 1;
  unsigned cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  // The smallest code point allowed for each length, indexed by length, to catch overlong forms:
  // C0 80 decodes to 0, which is below 0x80, and is refused.
  static const unsigned min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
  bool ok = cp >= min_cp[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  return ok ? len : 0;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_utf8_at(s, i);
    if (is_white_space(cp)) return true;
    i += len;
  }
  return false;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [cp, len] = decode_utf8_at(s, start);
    if (!is_white_space(cp)) break;
    start += len;
  }
  // last_kept moves only past a character that is not white space, so inner spaces survive: "a b "
  // keeps three bytes. Text of nothing but white space gives an empty view.
  std::size_t end = start, last_kept = start;
  while (end < s.size()) {
    auto [cp, len] = decode_utf8_at(s, end);
    end += len;
    if (!is_white_space(cp)) last_kept = end;
  }
  return s.substr(start, last_kept - start);
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode_utf8_at(s, i).second;
  return n;
}

}  // namespace util
