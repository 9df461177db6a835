/*
 * Scans raw text for size and nesting before any parsing, and trims parser errors for display.
 */
#include "platform/kv_store/stored_json.h"

namespace kv {

std::expected<void, std::string> check_stored_json_limits(std::string_view text) {
  if (text.size() > kStoredJsonMaxBytes)
    return std::unexpected("larger than " + std::to_string(kStoredJsonMaxBytes) + " bytes");
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // 256 open brackets pass; the 257th is refused.
      if (++depth > kStoredJsonMaxDepth)
        return std::unexpected("nested deeper than " + std::to_string(kStoredJsonMaxDepth) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 must not wrap the unsigned count; the parser reports it.
      --depth;
    }
  }
  return {};
}

std::string parse_error_text(const std::exception& e) {
  std::string text = e.what();
  if (auto cut = text.find("; last read:"); cut != std::string::npos) text.erase(cut);
  return text;
}

}  // namespace kv
