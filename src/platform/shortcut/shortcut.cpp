/*
 * Turns shortcut text into a modifier mask and one key name, or an error that quotes the text. The
 * text is cut at each plus sign; a part is lower-cased, stripped of white space and looked up
 * first as a modifier, then as a key. Aliases fold into one spelling, so "esc" and "Escape" give
 * equal results. The first part that does not fit ends the parse.
 */
#include "platform/shortcut/shortcut.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace shortcut {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative char values.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint8_t> modifier_of(const std::string& word) {
  static const std::array<std::pair<std::string_view, std::uint8_t>, 12> table{{
      {"ctrl", kCtrl}, {"control", kCtrl}, {"cmdorctrl", kCtrl}, {"commandorcontrol", kCtrl},
      {"shift", kShift}, {"alt", kAlt}, {"option", kAlt},
      {"cmd", kSuper}, {"command", kSuper}, {"super", kSuper}, {"meta", kSuper}, {"win", kSuper},
  }};
  for (const auto& [name, bit] : table)
    if (word == name) return bit;
  return std::nullopt;
}

// Expects a lower-case word, since the 'f' test and the name table match exactly.
std::optional<std::string> key_of(const std::string& word) {
  if (word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0])))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(word[0]))));
  if (word.size() >= 2 && word.size() <= 3 && word[0] == 'f' &&
      std::all_of(word.begin() + 1, word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // At most two digits reach stoi, so it cannot overflow. "f05" becomes "F5"; "f0" and "f25"
    // fall through and end as unknown keys.
    int n = std::stoi(word.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 12> names{{
      {"space", "Space"}, {"enter", "Enter"}, {"return", "Enter"}, {"tab", "Tab"}, {"escape", "Escape"},
      {"esc", "Escape"}, {"backspace", "Backspace"}, {"delete", "Delete"}, {"home", "Home"}, {"end", "End"},
      {"pageup", "PageUp"}, {"pagedown", "PageDown"},
  }};
  for (const auto& [name, key] : names)
    if (word == name) return std::string(key);
  return std::nullopt;
}

}  // namespace

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  Shortcut out;
  bool have_key = false;
  std::size_t start = 0;
  // The bound includes size() so that a trailing plus is noticed: "Ctrl+" sets start to 5, the
  // length, and the next round finds an empty part. Empty text fails the same way.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    std::string word = lower(part);
    word.erase(std::remove_if(word.begin(), word.end(), [](unsigned char c) { return std::isspace(c); }), word.end());
    if (word.empty()) return std::unexpected("invalid shortcut \"" + std::string(text) + "\": empty part");
    if (have_key) return std::unexpected("invalid shortcut \"" + std::string(text) + "\": the key must come last");
    if (auto bit = modifier_of(word)) {
      // "Ctrl+Cmd+P" gives 2 | 8 = 10 with the key "P"; naming a modifier twice changes nothing.
      out.modifiers |= *bit;
    } else if (auto key = key_of(word)) {
      out.key = *key;
      have_key = true;
    } else {
      return std::unexpected("invalid shortcut \"" + std::string(text) + "\": unknown key \"" + std::string(part) + "\"");
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::unexpected("invalid shortcut \"" + std::string(text) + "\": no key");
  return out;
}

}  // namespace shortcut
