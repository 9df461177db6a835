// The interface's stores that change with every message (the processed
// marks, the activity list, the account counters, the replay backlog, the
// model usage totals, the settled messages and the messages waiting for a
// fresh decision), each a map from key
// to value kept as a journal in the data folder: one line per change
// (["key", value] sets, ["key"] removes), appended as it comes, so a message
// writes what changed and not the whole store. Once the dead lines outnumber
// the live ones the journal is rewritten whole with the live entries only,
// which keeps the file within a few times its live size.
#pragma once
#include "spine/app_handle.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace page_stores {

// The stores the interface may keep here; any other name is refused.
bool known_store(std::string_view name);
// "page_<name>.jsonl" in the data folder.
std::string store_file_name(std::string_view name);

struct StoreRead {
  bool present = false;  // false: no file yet (the interface may move its old copy in)
  // [key, value] pairs, oldest change first.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  std::string problem;  // what was set aside this time, "" when nothing was
};

// Read the stored way: damaged lines are set aside and the others kept; a
// failed read answers its error and the journal is left as it is.
std::expected<StoreRead, std::string> read_store(const spine::AppHandle& app, std::string_view name);

// `changes` is a list of ["key", value] and ["key"]; with `replace` the
// journal starts over with them (the move of an old copy, a cleared list).
// The store is read first when this run has not read it.
std::expected<void, std::string> write_store(const spine::AppHandle& app, std::string_view name,
                                             const nlohmann::ordered_json& changes, bool replace);

// More dead lines than this beyond the live ones start a rewrite.
inline constexpr std::size_t kSlackLines = 256;

// Forgets what this run knows of every journal (tests).
void forget_for_tests();

}  // namespace page_stores
