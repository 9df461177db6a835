// ASCII case helpers for protocol words (IMAP atoms are case-insensitive).
#pragma once
#include <algorithm>
#include <string>
#include <string_view>

namespace imap_client::ascii {

// Range arithmetic instead of toupper, so the locale has no say and bytes above 127 pass
// unchanged.
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = upper(c);
  return out;
}

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// The lengths come first, which also keeps std::equal from reading past the end of b.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

}  // namespace imap_client::ascii
