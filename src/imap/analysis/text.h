// Text primitives of the message analysis: UTF-8 handling, Unicode white
// space, case mapping, strict Base64. Internal to the analysis library.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imap::text {

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);
void append_lossy_utf8(std::string& out, std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Length of the longest valid UTF-8 prefix.
std::size_t valid_utf8_prefix(std::string_view bytes);
bool is_ascii(std::string_view bytes);

// Every byte is the code point of the same value (ISO-8859-1).
std::string latin1_to_utf8(std::string_view bytes);

// Byte length of the Unicode white-space character at `i`, 0 when there is none.
std::size_t space_len(std::string_view s, std::size_t i);
// Byte length of the white-space character that ends just before `end`, 0 when none.
std::size_t space_len_before(std::string_view s, std::size_t end);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Removes every character of `set` (ASCII only) from both ends.
std::string_view trim_chars(std::string_view s, std::string_view set);

// The words of `s` (split at Unicode white space) joined by single spaces.
std::string collapse_spaces(std::string_view s);
std::string remove_spaces(std::string_view s);

// Parenthesised comments outside quoted strings removed (quotes kept); the
// text of the first comment, escapes resolved, goes to `first_comment`.
std::string strip_comments_outside_quotes(std::string_view s, std::string* first_comment = nullptr);

std::string ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);       // ASCII case-insensitive
bool istarts_with(std::string_view s, std::string_view prefix);
// Substring search (memmem: far faster than a first-byte scan for needles
// whose first byte is common, as in phrase lists over prose).
std::size_t find(std::string_view hay, std::string_view needle, std::size_t from = 0);
// ASCII case-insensitive substring search; `needle` must be lower case.
std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from = 0);
// Full Unicode lower-casing (locale-independent).
std::string unicode_lower(std::string_view s);

// Largest character boundary <= i, smallest >= i.
std::size_t floor_boundary(std::string_view s, std::size_t i);
std::size_t ceil_boundary(std::string_view s, std::size_t i);
// The first `n` Unicode scalar values of `s`.
std::string_view first_chars(std::string_view s, std::size_t n);

std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Lines split at LF; with `strip_cr` a CR right before the LF is dropped.
std::vector<std::string_view> split_lines(std::string_view s, bool strip_cr);

int hex_value(char c);

enum class Padding { Canonical, None };
// Standard alphabet, no white space, final bits zero.
std::optional<std::string> base64_decode_strict(std::string_view s, Padding padding);

// Remembers the last answer of a forward substring search so that repeated
// searches from increasing positions stay linear on hostile input.
class Finder {
 public:
  Finder(std::string_view hay, std::string_view needle) : hay_(hay), needle_(needle) {}
  std::size_t find(std::size_t from);

 private:
  std::string_view hay_, needle_;
  std::size_t searched_from_ = std::string_view::npos;
  std::size_t found_ = std::string_view::npos;
};

// A fixed list of phrases (each at least four bytes, at most 32 of them)
// found in one pass over a text: a phrase list over prose cost one memmem
// pass per phrase, each reading the whole text.
class PhraseSet {
 public:
  PhraseSet(std::initializer_list<std::string_view> phrases);
  const std::vector<std::string_view>& phrases() const { return phrases_; }
  // Calls hit(phrase index, position) for every occurrence in order of
  // position (one phrase at most starts at a position unless one phrase is
  // a prefix of another: then in list order); stops when hit returns false.
  template <class Hit>
  void each(std::string_view hay, Hit&& hit) const {
    if (hay.size() < 4) return;
    const char* d = hay.data();
    const std::size_t last = hay.size() - 4;
    for (std::size_t i = 0; i <= last; ++i) {
      std::uint32_t key;
      std::memcpy(&key, d + i, 4);
      std::uint32_t candidates = masks_[bucket(key)];
      while (candidates != 0) {
        const int k = __builtin_ctz(candidates);
        candidates &= candidates - 1;
        const std::string_view p = phrases_[static_cast<std::size_t>(k)];
        if (p.size() <= hay.size() - i && std::memcmp(d + i, p.data(), p.size()) == 0 &&
            !hit(static_cast<std::size_t>(k), i))
          return;
      }
    }
  }
  // Whether any phrase occurs.
  bool any(std::string_view hay) const {
    bool found = false;
    each(hay, [&](std::size_t, std::size_t) { return !(found = true); });
    return found;
  }

 private:
  static constexpr int kBucketBits = 12;
  static std::size_t bucket(std::uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kBucketBits); }
  std::vector<std::string_view> phrases_;
  std::array<std::uint32_t, std::size_t{1} << kBucketBits> masks_{};
};

}  // namespace imap::text
