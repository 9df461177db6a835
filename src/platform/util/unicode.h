// UTF-8 code points and Unicode white space (the White_Space property), for
// checks that count characters rather than bytes. No I/O.
#pragma once
#include <cstddef>
#include <string_view>
#include <utility>

namespace util {

// The code point at byte i and its length; a byte that starts no valid
// sequence stands for itself, so nothing is lost or skipped.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view s, std::size_t i);

// The length of the valid UTF-8 sequence at byte i, or 0 where it is not
// one: overlong forms, surrogates and values above U+10FFFF are invalid.
std::size_t valid_sequence_at(std::string_view s, std::size_t i);

bool is_white_space(char32_t c);
bool has_white_space(std::string_view s);
std::string_view trim_white_space(std::string_view s);

// Unicode scalar values in s (an invalid byte counts as one).
std::size_t count_chars(std::string_view s);

}  // namespace util
