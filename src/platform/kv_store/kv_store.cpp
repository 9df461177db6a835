#include "platform/kv_store/kv_store.h"

#include "platform/kv_store/file_io.h"

#include <cerrno>
#include <cstring>

namespace kv {

std::expected<Store, std::string> Store::open(std::string path) {
  auto text = read_whole_file(path);
  if (!text) {
    if (text.error() == ENOENT) return Store(std::move(path), nlohmann::ordered_json::object());
    return std::unexpected("cannot read " + path + ": " + std::strerror(text.error()));
  }
  if (text->find_first_not_of(" \t\r\n") == std::string::npos)
    return Store(std::move(path), nlohmann::ordered_json::object());
  auto values = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (values.is_discarded()) return std::unexpected(path + " is not valid JSON");
  if (!values.is_object()) return std::unexpected(path + " does not hold a JSON object");
  return Store(std::move(path), std::move(values));
}

const nlohmann::ordered_json* Store::get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &*it;
}

void Store::set(const std::string& key, nlohmann::ordered_json value) { values_[key] = std::move(value); }

std::expected<void, std::string> Store::save() const {
  return replace_file(path_, values_.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace kv
