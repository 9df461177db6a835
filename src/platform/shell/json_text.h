// An answer already written as JSON text: carried through the channel as a
// binary JSON value of its own subtype and handed to the page as it is,
// never dumped again (a scan's fetch answer is tens of megabytes, too much
// to build as a tree first).
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace shell {

inline constexpr std::uint64_t kJsonTextSubtype = 0x4a534f4e;

inline nlohmann::ordered_json json_text_answer(std::vector<std::uint8_t> text) {
  return nlohmann::ordered_json::binary(std::move(text), kJsonTextSubtype);
}

inline bool is_json_text(const nlohmann::ordered_json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kJsonTextSubtype;
}

}  // namespace shell
