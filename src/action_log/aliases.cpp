/*
 * Keeps the map from account id to address in a JSON file, so that an id in the log can still be
 * named. Reading goes through parse_aliases, which keeps the usable entries and lists the others.
 * Recording loads the map, merges in unknown ids and replaces the file, all under ALIAS_LOCK.
 * Loading takes no lock itself, because recording calls it with that non-recursive mutex already
 * held.
 */
#include "action_log/action_log.h"

#include "platform/kv_store/file_io.h"
#include "platform/kv_store/stored_json.h"
#include "spine/log.h"
#include "spine/stored_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace analytics {

namespace {

constexpr spine::StoredFileSpec kAliasesFile{.tag = "aliases", .what = "The account aliases", .max_bytes = 16 << 20};

// Invalid UTF-8 in an address is written as the replacement character; the default handler would
// make dump throw.
std::string write_aliases(const AliasMap& map) {
  return nlohmann::json(map).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An entry whose address is not text is left out; anything but an object of
// entries is damage.
std::expected<spine::ParsedFile<AliasMap>, std::string> parse_aliases(std::string_view text) {
  auto doc = kv::parse_stored_json<nlohmann::json>(text);
  if (!doc) return std::unexpected("not valid JSON: " + doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("not a JSON object"));
  spine::ParsedFile<AliasMap> out;
  for (const auto& [id, email] : doc->items()) {
    if (!email.is_string()) {
      out.dropped.push_back(fmt::format("the address of {} is {}, not text", spine::quote_for_log(id), email.type_name()));
      continue;
    }
    out.value.emplace(id, email.get<std::string>());
  }
  // Set only when an entry was dropped, so a whole file carries no replacement text.
  if (!out.dropped.empty()) out.rewritten = write_aliases(out.value);
  return out;
}

}  // namespace

std::expected<AliasMap, std::string> load_account_aliases(const spine::AppHandle& app) {
  auto path = account_aliases_path(app);
  if (!path) return AliasMap{};
  auto read = spine::read_stored_file<AliasMap>(*path, kAliasesFile, parse_aliases);
  if (!read) return std::unexpected(read.error());
  return std::move(read->value);
}

void record_account_aliases(const spine::AppHandle& app,
                            const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto path = account_aliases_path(app);
  if (!path) return;
  std::lock_guard lock(ALIAS_LOCK);
  auto map = load_account_aliases(app);
  // Writing over a file that could not be read would lose the addresses of
  // removed accounts, which nothing else remembers.
  if (!map) return;
  bool changed = false;
  for (const auto& [id, email] : pairs) {
    if (id.empty() || email.empty()) continue;
    // With a→x stored, the pairs (a, y) and (b, z) leave a at x, add b and set `changed`.
    changed |= map->emplace(id, email).second;
  }
  if (!changed) return;
  if (auto r = kv::replace_file(*path, write_aliases(*map), 0600); !r)
    spine::write_log_line(fmt::format("account_aliases.json not written: {}", r.error()));
  ::chmod(path->c_str(), 0600);
}

}  // namespace analytics
