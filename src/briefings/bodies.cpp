#include "briefings/bodies.h"

#include "briefings/jsonl_file.h"
#include "briefings/records.h"

#include <filesystem>
#include <map>
#include <vector>

namespace briefing_bodies {

std::mutex FILE_LOCK;

void retain_bodies(const spine::AppHandle& app, const std::set<std::string>& ids) {
  if (app.data_dir.empty()) return;
  std::lock_guard lock(FILE_LOCK);
  const std::string path = app.path("briefing_bodies.jsonl");
  if (!std::filesystem::exists(path)) return;
  auto read = briefings::jsonl::read_lines(path);
  if (!read) return;
  std::vector<std::string> kept;  // the winning line of each id, at its first place
  std::map<std::string, std::size_t> position;
  std::vector<std::string> damaged;
  for (const auto& line : read->lines) {
    auto doc = briefings::parse_line(line);
    if (!doc || !doc->is_object() || !doc->contains("id") || !doc->at("id").is_string()) {
      if (line.find_first_not_of(" \t\r") != std::string::npos) damaged.push_back(line);
      continue;
    }
    auto id = doc->at("id").get<std::string>();
    if (auto it = position.find(id); it != position.end()) {
      kept[it->second] = line;
    } else {
      position.emplace(id, kept.size());
      kept.push_back(line);
    }
  }
  std::string content;
  for (const auto& [id, at] : position)
    if (!ids.count(id)) kept[at].clear();
  for (const auto& line : kept)
    if (!line.empty()) content += line + "\n";
  if (!briefings::jsonl::set_aside(path, damaged)) return;
  (void)briefings::jsonl::rewrite(path, content);
}

void clear_all_briefing_local_data(const spine::AppHandle& app) {
  if (app.data_dir.empty()) return;
  std::lock_guard lock(FILE_LOCK);
  std::error_code ec;
  std::filesystem::remove(app.path("briefing_bodies.jsonl"), ec);
  std::filesystem::remove_all(app.path("briefing_exports"), ec);
}

}  // namespace briefing_bodies
