// The one way a stored JSON file is parsed: with a size and a nesting limit,
// checked before the parser builds anything. Every later walk of a value
// (copy, dump, comparison) recurses once per level, so a file nested deeper
// than the limit would take the stack down; such a file counts as damaged.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::size_t kStoredJsonMaxBytes = std::size_t{16} << 20;
inline constexpr std::size_t kStoredJsonMaxDepth = 256;

// An error text when `text` is longer or nested deeper than the limits.
std::expected<void, std::string> check_stored_json_limits(std::string_view text);

// The parser's error text without the input it quotes (which may be a secret).
std::string parse_error_text(const std::exception& e);

template <class Json = nlohmann::ordered_json>
std::expected<Json, std::string> parse_stored_json(std::string_view text,
                                                   typename Json::parser_callback_t callback = nullptr) {
  if (auto ok = check_stored_json_limits(text); !ok) return std::unexpected(ok.error());
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const std::exception& e) {
    return std::unexpected(parse_error_text(e));
  }
}

}  // namespace kv
