// The shell's key-value store: one JSON object per file (settings.json,
// window-state.json), read whole when opened and written whole on save.
// Files are read within the stored-JSON limits; a file over them, or one that
// does not parse to an object, is damaged.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

class Store {
 public:
  // A missing (or blank) file opens as an empty store; a damaged one is an
  // error and is left as it is.
  static std::expected<Store, std::string> open(std::string path);

  // As open, but a damaged file (or a folder in its place) is moved aside and
  // the store opens empty; `set_aside` then says what happened, for the
  // caller to report. An error only when it cannot be read or moved.
  struct Recovered;
  static std::expected<Recovered, std::string> open_or_set_aside(std::string path);

  // nullptr when the key is missing.
  const nlohmann::ordered_json* get(std::string_view key) const;
  void set(const std::string& key, nlohmann::ordered_json value);
  std::expected<void, std::string> save() const;
  // One line, no indentation: a file whose values nest deeply does not grow
  // each time it is written back.
  std::expected<void, std::string> save_compact() const;

  const std::string& path() const { return path_; }

 private:
  Store(std::string path, nlohmann::ordered_json values) : path_(std::move(path)), values_(std::move(values)) {}

  std::string path_;
  nlohmann::ordered_json values_;
};

struct Store::Recovered {
  Store store;
  std::optional<std::string> set_aside;
  std::string reason;    // what was wrong, when set aside
  std::string moved_to;  // where it went, when set aside
};

}  // namespace kv
