#include "action_log/action_log.h"

#include "platform/kv_store/file_io.h"
#include "spine/log.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace analytics {

AliasMap load_account_aliases(const spine::AppHandle& app) {
  AliasMap out;
  auto path = account_aliases_path(app);
  if (!path) return out;
  auto text = kv::read_whole_file(*path, 16 << 20);
  if (!text) return out;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return out;
  for (const auto& [id, email] : doc.items()) {
    if (!email.is_string()) return {};
    out.emplace(id, email.get<std::string>());
  }
  return out;
}

void record_account_aliases(const spine::AppHandle& app,
                            const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto path = account_aliases_path(app);
  if (!path) return;
  std::lock_guard lock(ALIAS_LOCK);
  auto map = load_account_aliases(app);
  bool changed = false;
  for (const auto& [id, email] : pairs) {
    if (id.empty() || email.empty()) continue;
    changed |= map.emplace(id, email).second;
  }
  if (!changed) return;
  // Through a temporary file and a rename: a write cut short must not lose
  // the addresses of removed accounts, which nothing else remembers.
  auto text = nlohmann::json(map).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto r = kv::replace_file(*path, text, 0600); !r)
    spine::write_log_line(fmt::format("account_aliases.json not written: {}", r.error()));
  ::chmod(path->c_str(), 0600);
}

}  // namespace analytics
