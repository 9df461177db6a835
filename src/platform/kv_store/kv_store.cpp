/*
 * Loads a whole JSON object file into memory, answers lookups and changes from that copy, and
 * touches the disk again only on a save. Both ways of opening go through read_values; its damaged
 * flag decides whether open_or_set_aside may move the file. Changes not followed by a save are
 * lost with the Store.
 */
#include "platform/kv_store/kv_store.h"

#include "platform/kv_store/file_io.h"
#include "platform/kv_store/stored_json.h"

#include <cerrno>
#include <cstring>

namespace kv {

namespace {

// Damage is in the file itself: the caller may set it aside. Other failures
// (no access, an I/O error) say nothing about its content.
struct OpenFailure {
  std::string text;
  bool damaged = false;
};

std::expected<nlohmann::ordered_json, OpenFailure> read_values(const std::string& path) {
  auto text = read_stored_bytes(path, kStoredJsonMaxBytes);
  if (text && !*text) return nlohmann::ordered_json::object();
  if (!text) {
    // EACCES, for one, leaves damaged false, so a file that merely cannot be read now stays where
    // it is.
    bool damaged = text.error() == EISDIR || text.error() == EFBIG;
    std::string why = text.error() == EFBIG ? "larger than " + std::to_string(kStoredJsonMaxBytes) + " bytes"
                                            : std::strerror(text.error());
    return std::unexpected(OpenFailure{"cannot read " + path + ": " + why, damaged});
  }
  // The parser rejects blank text, so it has to be caught before parsing.
  if ((*text)->find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::ordered_json::object();
  auto values = parse_stored_json(**text);
  if (!values) return std::unexpected(OpenFailure{path + " is not valid JSON: " + values.error(), true});
  if (!values->is_object()) return std::unexpected(OpenFailure{path + " does not hold a JSON object", true});
  return std::move(*values);
}

}  // namespace

std::expected<Store, std::string> Store::open(std::string path) {
  auto values = read_values(path);
  if (!values) return std::unexpected(values.error().text);
  return Store(std::move(path), std::move(*values));
}

std::expected<Store::Recovered, std::string> Store::open_or_set_aside(std::string path) {
  auto values = read_values(path);
  if (values) return Recovered{Store(std::move(path), std::move(*values)), std::nullopt};
  if (!values.error().damaged) return std::unexpected(values.error().text);
  auto moved = set_aside(path);
  if (!moved) return std::unexpected(values.error().text + "; it could not be moved aside: " + moved.error());
  std::string note = values.error().text + "; moved to " + *moved;
  // The store keeps the original path, so the next save writes a new file there.
  return Recovered{Store(std::move(path), nlohmann::ordered_json::object()), std::move(note), values.error().text,
                   *moved};
}

// The pointer refers into values_: a later set may move or replace what it points to.
const nlohmann::ordered_json* Store::get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &*it;
}

// An existing key keeps its place in the file order; a new one goes last.
void Store::set(const std::string& key, nlohmann::ordered_json value) { values_[key] = std::move(value); }

std::expected<void, std::string> Store::save() const {
  // Invalid UTF-8 in a string is written as U+FFFD; the default handler would throw.
  return replace_file(path_, values_.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::expected<void, std::string> Store::save_compact() const {
  return replace_file(path_, values_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace kv
