// Charset labels and the decoding of bytes into UTF-8, one table for header
// words and body parts alike. Internal to the analysis library.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace imap {

// The encoding a label names (ASCII white space trimmed, ASCII case ignored),
// lower case as the web's encoding table names it; UTF-7 is the one addition.
// Absent for a label the table does not list.
std::optional<std::string_view> charset_encoding(std::string_view label);

// charset_encoding, except that the labels the web reads as nothing but ICU
// reads (ISO-2022-KR, HZ-GB-2312, ISO-2022-CN) name their own encoding.
std::optional<std::string_view> readable_encoding(std::string_view label);

// Whether ASCII bytes read as ASCII, so that raw header bytes can be read in it.
bool ascii_compatible_encoding(std::string_view encoding);

// Valid UTF-8 as it stands; each byte outside a valid sequence as windows-1252.
std::string utf8_or_windows_1252(std::string_view bytes);

// Charsets whose bytes mean something only after the escapes or shifts before
// them: two pieces of text in one are not one text when joined.
bool stateful_encoding(std::string_view encoding);

// `bytes` as UTF-8, read in `encoding` (a name charset_encoding gives);
// U+FFFD for what cannot be read. A byte order mark decides between UTF-8
// and UTF-16 when `bom` is set, as it does for a body.
std::string decode_in_encoding(std::string_view bytes, std::string_view encoding, bool bom = false);

// The encoding bytes without a usable label are read in.
std::string_view fallback_encoding(std::string_view bytes);

}  // namespace imap
