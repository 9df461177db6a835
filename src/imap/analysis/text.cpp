/*
 * Byte-level text helpers for mail data: UTF-8 checking and repair, trimming, comment removal,
 * case folding, searching, cutting, and strict base64 decoding. Input is raw bytes and may be
 * malformed. One scanner, valid_until, serves both validation and repair, and one whitespace test,
 * space_len, serves the trimming and space-removing functions. Functions that return a string_view
 * point into their argument, which must stay alive as long as the result is used. PhraseSet and
 * Finder hold state between calls: the first a table built once, the second its last search.
 */
#include "imap/analysis/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace imap::text {

namespace {

// Length of the well-formed UTF-8 sequence at i, 0 when it is not one.
inline __attribute__((always_inline)) std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // Bytes that cannot lead a sequence get length 0: stray continuation bytes, 0xC0 and 0xC1, and
  // everything from 0xF5 up.
  std::size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  // The size test comes before the later bytes are read, so a sequence cut off by the end of the
  // text is malformed, not an overrun.
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and values above U+10FFFF.
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
  if (c == 0xED && b(i + 1) >= 0xA0) return 0;
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;
  if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
  return len;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Index of the first byte at or after `i` that does not start a well-formed
// sequence; s.size() when there is none.
std::size_t valid_until(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    // ASCII runs 32 bytes a step, then 8.
    while (i + 32 <= s.size()) {
      std::uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      // A set top bit marks a non-ASCII byte, so one OR tests all 32. On a hit, the smaller steps
      // below move up to the exact byte.
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) != 0) break;
      i += 32;
    }
    // The wide loop may have consumed everything; without this exit s[i] below would read past the
    // end.
    if (i == s.size()) break;
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_seq_len(s, i);
    if (len == 0) return i;
    i += len;
  }
  return s.size();
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return valid_until(s, 0) == s.size(); }

std::size_t valid_utf8_prefix(std::string_view s) { return valid_until(s, 0); }

bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size(), i = 0;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t w[8];
    std::memcpy(w, p + i, 64);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & 0x8080808080808080ull) return false;
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

// Well-formed text is appended unchanged. Otherwise the output is sized for the worst case, filled
// through a raw pointer and shrunk at the end.
void append_lossy_utf8(std::string& out, std::string_view s) {
  if (valid_until(s, 0) == s.size()) {
    out.append(s);
    return;
  }
  const std::size_t base = out.size();
  out.resize(base + 3 * s.size());  // every byte at most one U+FFFD
  char* p = out.data() + base;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = valid_until(s, i);
    std::memcpy(p, s.data() + i, bad - i);
    p += bad - i;
    if (bad == s.size()) break;
    std::memcpy(p, "\xEF\xBF\xBD", 3);
    p += 3;
    // Only one byte is skipped per replacement, so a broken sequence can yield several: E2 82 41
    // becomes two U+FFFD followed by 'A'.
    i = bad + 1;
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  append_lossy_utf8(out, s);
  return out;
}

// Each Latin-1 byte equals its code point, so values from 0x80 up need two UTF-8 bytes: 0xE9
// becomes C3 A9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Byte length of the whitespace character at i, or 0 when there is none there. Besides the ASCII
// ones it knows U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000.
std::size_t space_len(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  // Reads beyond the end yield 0, which matches no continuation byte, so a truncated sequence is
  // not taken for a space.
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned char c = b(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c < 0x80) return 0;
  if (c == 0xC2) return (b(i + 1) == 0x85 || b(i + 1) == 0xA0) ? 2 : 0;
  if (c == 0xE1) return (b(i + 1) == 0x9A && b(i + 2) == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    unsigned c1 = b(i + 1), c2 = b(i + 2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;
    return 0;
  }
  if (c == 0xE3) return (b(i + 1) == 0x80 && b(i + 2) == 0x80) ? 3 : 0;
  return 0;
}

// Tries starts one to three bytes back and accepts one only if its space ends exactly at `end`.
std::size_t space_len_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_len(s, end - len) == len) return len;
  return 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0, n;
  while ((n = space_len(s, i)) > 0) i += n;
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size(), n;
  while ((n = space_len_before(s, end)) > 0) end -= n;
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_chars(std::string_view s, std::string_view set) {
  std::size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::string collapse_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = space_len(s, i)) {
      // A space is held back until a further non-space byte arrives, which drops leading and
      // trailing runs: " a \t b " becomes "a b".
      pending_space = !out.empty();
      i += n;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    // Copying one byte at a time keeps longer characters whole, because space_len returns 0 on
    // continuation bytes.
    out += s[i++];
  }
  return out;
}

std::string remove_spaces(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = space_len(s, i)) {
      i += n;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// Comments nest, and a parenthesis inside double quotes is ordinary text. `a@x (Ann (home))`
// leaves "a@x " and puts "Ann (home)" in first_comment. That string is appended to, not cleared,
// and may be null; later comments are dropped. An unclosed comment swallows the rest of the text.
std::string strip_comments_outside_quotes(std::string_view s, std::string* first_comment) {
  std::string out;
  out.reserve(s.size());
  bool quoted = false, in_first = false, first_seen = false;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (depth > 0) {
      // The backslash is dropped and the next character taken literally, so an escaped parenthesis
      // does not change the depth.
      if (c == '\\') {
        if (++i >= s.size()) break;
        c = s[i];
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        in_first = false;
        continue;
      }
      if (in_first && first_comment) *first_comment += c;
      continue;
    }
    if (quoted) {
      out += c;
      // Inside quotes both bytes of an escape are kept, and an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < s.size())
        out += s[++i];
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      out += c;
      quoted = true;
    } else if (c == '(') {
      depth = 1;
      in_first = !first_seen;
      first_seen = true;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Eight bytes a step: messages are large, and the build does not
  // vectorise the byte loop. Bit 7 of each byte says whether it is an
  // ASCII capital; shifted down it is the 0x20 that lowers it.
  char* p = out.data();
  const std::size_t n = out.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Clearing bit 7 first keeps the additions from carrying into the next byte. For 'A', 0x41 +
    // 0x3F is 0x80 and 0x41 + 0x25 is 0x66, so bit 7 differs and 0x20 is added; for '[', 0x5B,
    // both sums set it and they cancel. The ~w mask leaves non-ASCII bytes alone.
    const std::uint64_t low7 = w & 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t from_a = low7 + 0x3F3F3F3F3F3F3F3Full;   // bit 7 set from 'A' on
    const std::uint64_t past_z = low7 + 0x2525252525252525ull;   // bit 7 set past 'Z'
    const std::uint64_t capital = (from_a ^ past_z) & ~w & 0x8080808080808080ull;
    w |= capital >> 2;
    std::memcpy(p + i, &w, 8);
  }
  // As an unsigned byte, anything below 'A' wraps to a large value, so a single comparison covers
  // both ends of the range; true shifted by 5 is 32.
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] + ((static_cast<unsigned char>(p[i] - 'A') < 26) << 5));
  return out;
}

static char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::size_t find(std::string_view hay, std::string_view needle, std::size_t from) {
  // Checked first because the subtraction below would wrap around.
  if (from > hay.size()) return std::string_view::npos;
  const void* hit = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data()) : std::string_view::npos;
}

// The needle must already be lower case, since only the haystack is folded: searching for "From"
// would miss "from". Folding is ASCII only.
std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  const char first = needle[0];
  const char first_upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 32) : first;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (hay[i] != first && hay[i] != first_upper) continue;
    std::size_t k = 1;
    while (k < needle.size() && lower_char(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

std::string unicode_lower(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_lower(s);
  // ICU replaces malformed bytes with U+FFFD and lower-casing can change lengths, so offsets in
  // the result do not carry over to the input. The root locale keeps the outcome independent of
  // the machine's language settings.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Moves a cut back to the start of the character it falls in, while ceil_boundary moves it
// forward. In "aé", three bytes long, index 2 gives 1 here and 3 there.
std::size_t floor_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && is_continuation(s[i])) --i;
  return i;
}

std::size_t ceil_boundary(std::string_view s, std::size_t i) {
  while (i < s.size() && is_continuation(s[i])) ++i;
  return std::min(i, s.size());
}

// Counts code points, each being one byte plus the continuation bytes after it; a shorter text
// comes back whole.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && is_continuation(s[i])) ++i;
  }
  return s.substr(0, i);
}

// `from` must not be empty, or pos would never advance. Replacements are not searched again: "aa"
// to "a" turns "aaaa" into "aa".
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// Gives at least one line, and a final line feed adds an empty one: "a\n" yields "a" and "". A
// carriage return is stripped only before a line feed.
std::vector<std::string_view> split_lines(std::string_view s, bool strip_cr) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t lf = s.find('\n', pos);
    std::string_view line = s.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (strip_cr && lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return lines;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

struct Base64Table {
  signed char value[256];
  constexpr Base64Table() : value{} {
    // -1 marks bytes outside the alphabet, '=' included, so the decoder can spot them by sign.
    for (int i = 0; i < 256; ++i) value[i] = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr Base64Table kBase64;

}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view s, Padding padding) {
  std::size_t pad = 0;
  // Canonical padding needs a length divisible by four and sets aside up to two '='. Otherwise no
  // '=' is accepted, and a remainder of one is refused because six bits cannot fill a byte.
  if (padding == Padding::Canonical) {
    if (s.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  } else if (s.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string_view data = s.substr(0, s.size() - pad);
  std::string out(data.size() / 4 * 3 + 3, '\0');
  auto v = [&](std::size_t i) { return kBase64.value[static_cast<unsigned char>(data[i])]; };
  std::size_t o = 0, i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    int a = v(i), b = v(i + 1), c = v(i + 2), d = v(i + 3);
    // One -1 makes the whole OR negative, so a single test covers four characters.
    if ((a | b | c | d) < 0) return std::nullopt;
    // Four 6-bit values form 24 bits: "TWFu" is 19, 22, 5, 46, or 0x4D616E, which is "Man".
    unsigned n = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    out[o++] = static_cast<char>(n >> 16);
    out[o++] = static_cast<char>(n >> 8);
    out[o++] = static_cast<char>(n);
  }
  std::size_t rest = data.size() - i;
  // Two or three characters may remain, giving one or two bytes. "TQ==" decodes to "M", but "TR=="
  // is refused because R is 17 and its low four bits are not zero.
  if (rest >= 2) {
    int a = v(i), b = v(i + 1), c = rest == 3 ? v(i + 2) : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // Leftover bits must be zero, so that each text has one canonical decoding.
    if (rest == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0) return std::nullopt;
    unsigned n = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6);
    out[o++] = static_cast<char>(n >> 16);
    if (rest == 3) out[o++] = static_cast<char>(n >> 8);
  }
  out.resize(o);
  return out;
}

// Each phrase owns one bit of a 32-bit mask, hence the limit of 32, and is filed under its first
// four bytes, hence the minimum length. Phrases that share a bucket have their bits combined.
PhraseSet::PhraseSet(std::initializer_list<std::string_view> phrases) : phrases_(phrases) {
  if (phrases_.size() > 32) throw std::logic_error("a phrase set holds at most 32 phrases");
  for (std::size_t k = 0; k < phrases_.size(); ++k) {
    if (phrases_[k].size() < 4) throw std::logic_error("a phrase set's phrases are at least four bytes");
    std::uint32_t key;
    std::memcpy(&key, phrases_[k].data(), 4);
    masks_[bucket(key)] |= std::uint32_t{1} << k;
  }
}

std::size_t Finder::find(std::size_t from) {
  // The last answer is reused while it still holds: after a search from 0 that found 100, a call
  // from 40 returns 100 at once, but one from 101 searches again. A cached miss stays valid for
  // any later start; an earlier start needs a new search.
  if (searched_from_ != std::string_view::npos && from >= searched_from_ &&
      (found_ == std::string_view::npos || found_ >= from))
    return found_;
  searched_from_ = from;
  found_ = hay_.find(needle_, from);
  return found_;
}

}  // namespace imap::text
