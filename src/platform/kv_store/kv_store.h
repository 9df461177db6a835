// The shell's key-value store: one JSON object per file (settings.json,
// window-state.json), read whole when opened and written whole on save.
// A file that exists but is damaged is reported and left as it is.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace kv {

class Store {
 public:
  // A missing (or blank) file opens as an empty store.
  static std::expected<Store, std::string> open(std::string path);

  // nullptr when the key is missing.
  const nlohmann::ordered_json* get(std::string_view key) const;
  void set(const std::string& key, nlohmann::ordered_json value);
  std::expected<void, std::string> save() const;

  const std::string& path() const { return path_; }

 private:
  Store(std::string path, nlohmann::ordered_json values) : path_(std::move(path)), values_(std::move(values)) {}

  std::string path_;
  nlohmann::ordered_json values_;
};

}  // namespace kv
