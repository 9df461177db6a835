#include "briefings/bodies.h"

#include "briefings/jsonl_file.h"

#include <filesystem>
#include <unordered_map>

namespace briefing_bodies {

using nlohmann::json;

std::mutex FILE_LOCK;

namespace {

constexpr const char* kFile = "briefing_bodies.jsonl";

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

std::string bodies_path(const spine::AppHandle& app) {
  std::string dir = app_data_dir(app);
  return dir.empty() ? std::string() : dir + "/" + kFile;
}

std::vector<BriefingBody> read_reconciled(const std::string& path) {
  auto read = try_read_bodies_unreconciled(path);
  if (!read) return {};
  return reconcile_bodies(std::move(read->bodies));
}

}  // namespace

void to_json(briefings::OrderedJson& j, const BriefingBody& b) {
  j = briefings::OrderedJson::object();
  j["id"] = b.id;
  j["ts"] = b.ts;
  j["text"] = b.text;
  j["blocks"] = b.blocks ? briefings::OrderedJson(*b.blocks) : briefings::OrderedJson(nullptr);
  j["schemaVersion"] = b.schema_version;
}

std::expected<BriefingBody, std::string> body_from_json(const json& j) {
  namespace field = briefings::field;
  if (!j.is_object()) return std::unexpected("invalid type: " + std::string(j.type_name()) + ", expected struct BriefingBody");
  BriefingBody b;
  bool has_id = false, has_ts = false, has_text = false, has_version = false;
  for (const auto& [key, v] : j.items()) {
    bool ok = true;
    if (key == "id") ok = has_id = field::read(v, b.id);
    else if (key == "ts") ok = has_ts = field::read(v, b.ts);
    else if (key == "text") ok = has_text = field::read(v, b.text);
    else if (key == "schemaVersion") ok = has_version = field::read(v, b.schema_version);
    else if (key == "blocks") {
      std::string blocks;
      if (v.is_null()) b.blocks.reset();
      else if ((ok = field::read(v, blocks))) b.blocks = std::move(blocks);
    }
    if (!ok) return std::unexpected(field::invalid_type(key, v));
  }
  if (!has_id) return std::unexpected("missing field `id`");
  if (!has_ts) return std::unexpected("missing field `ts`");
  if (!has_text) return std::unexpected("missing field `text`");
  if (!has_version) return std::unexpected("missing field `schemaVersion`");
  return b;
}

std::string cut_to_chars(const std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a code point
    if (chars++ == max_chars) return text.substr(0, i);
  }
  return text;
}

std::string app_data_dir(const spine::AppHandle& app) {
  if (app.data_dir.empty()) return {};
  briefings::jsonl::ensure_private_dir(app.data_dir);
  return app.data_dir;
}

std::expected<BodyRead, std::string> try_read_bodies_unreconciled(const std::string& path) {
  auto lines = briefings::jsonl::read_lines(path);
  if (!lines) return std::unexpected(lines.error());
  BodyRead out;
  out.lines = lines->lines.size();
  std::size_t reported = 0;
  for (std::size_t i = 0; i < lines->lines.size(); ++i) {
    const auto& line = lines->lines[i];
    // Invalid UTF-8 fails the parse too: one torn line costs only itself.
    auto doc = briefings::parse_line(line);
    auto body = doc ? body_from_json(*doc) : std::unexpected(doc.error());
    if (body) {
      out.bodies.push_back(std::move(*body));
      continue;
    }
    if (is_blank(line)) continue;
    out.unreadable.push_back(line);
    if (!(lines->last_unterminated && i + 1 == lines->lines.size())) ++reported;
  }
  briefings::jsonl::report_unreadable(path, reported);
  return out;
}

std::vector<BriefingBody> reconcile_bodies(std::vector<BriefingBody> bodies) {
  std::vector<BriefingBody> out;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& b : bodies) {
    if (auto it = position.find(b.id); it != position.end()) {
      out[it->second] = std::move(b);
    } else {
      position.emplace(b.id, out.size());
      out.push_back(std::move(b));
    }
  }
  return out;
}

std::expected<void, std::string> write_all_bodies_atomic_at(const std::string& path,
                                                            const std::vector<BriefingBody>& bodies,
                                                            const std::vector<std::string>& damaged) {
  std::string content;
  for (const auto& b : bodies) {
    briefings::OrderedJson j = b;
    auto line = briefings::serialize_compact(j);
    if (!line) return std::unexpected(line.error());
    content += *line;
    content += '\n';
  }
  if (auto aside = briefings::jsonl::set_aside(path, damaged); !aside) return aside;
  return briefings::jsonl::rewrite(path, content);
}

std::expected<void, std::string> record_briefing_body(const spine::AppHandle& app, const std::string& id,
                                                      std::int64_t ts, const std::string& text,
                                                      const std::optional<std::string>& blocks) {
  std::string path = bodies_path(app);
  if (path.empty()) return std::unexpected("no app data dir");
  std::lock_guard lock(FILE_LOCK);
  BriefingBody body{id, ts, cut_to_chars(text, kMaxTextChars), std::nullopt, 1};
  if (blocks && blocks->size() <= kMaxBlocksBytes) body.blocks = *blocks;
  briefings::OrderedJson j = body;
  auto line = briefings::serialize_compact(j);
  if (!line) return std::unexpected(line.error());
  if (auto appended = briefings::jsonl::append_line(path, *line); !appended) return appended;

  auto read = try_read_bodies_unreconciled(path);
  if (!read) return {};
  auto bodies = reconcile_bodies(std::move(read->bodies));
  if (bodies.size() <= kMaxBodies && read->lines <= kMaxLines) return {};
  if (bodies.size() > kMaxBodies) bodies.erase(bodies.begin(), bodies.end() - kMaxBodies);
  return write_all_bodies_atomic_at(path, bodies, read->unreadable);
}

std::optional<BriefingBody> get_briefing_body(const spine::AppHandle& app, const std::string& id) {
  std::string path = bodies_path(app);
  if (path.empty()) return std::nullopt;
  std::lock_guard lock(FILE_LOCK);
  for (auto& b : read_reconciled(path))
    if (b.id == id) return std::move(b);
  return std::nullopt;
}

void retain_bodies(const spine::AppHandle& app, const std::set<std::string>& ids) {
  std::string path = bodies_path(app);
  if (path.empty()) return;
  std::lock_guard lock(FILE_LOCK);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  auto read = try_read_bodies_unreconciled(path);
  if (!read) return;
  auto bodies = reconcile_bodies(std::move(read->bodies));
  std::erase_if(bodies, [&](const BriefingBody& b) { return !ids.count(b.id); });
  (void)write_all_bodies_atomic_at(path, bodies, read->unreadable);
}

void clear_all_briefing_local_data(const spine::AppHandle& app) {
  std::string path = bodies_path(app);
  if (path.empty()) return;
  std::lock_guard lock(FILE_LOCK);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // Set-aside lines hold message text too.
  std::filesystem::remove(path + ".damaged", ec);
  purge_legacy_export_dir(app);
}

void purge_legacy_export_dir(const spine::AppHandle& app) {
  if (app.data_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(app.path("briefing_exports"), ec);
}

}  // namespace briefing_bodies
