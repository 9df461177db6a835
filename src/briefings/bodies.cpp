#include "briefings/bodies.h"

#include "briefings/jsonl_file.h"
#include "platform/kv_store/file_io.h"
#include "platform/runtime/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>

namespace briefing_bodies {

using nlohmann::json;

std::mutex FILE_LOCK;

namespace {

constexpr const char* kFile = "briefing_bodies.jsonl";
constexpr spine::StoredFileSpec kSpec{
    .tag = "briefing-bodies", .what = "The stored message bodies", .max_bytes = briefings::jsonl::kMaxStoreFileBytes};

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

std::string bodies_path(const spine::AppHandle& app) {
  std::string dir = app_data_dir(app);
  return dir.empty() ? std::string() : dir + "/" + kFile;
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
  auto lines = briefings::jsonl::read_lines(path, kSpec);
  if (!lines) return std::unexpected(lines.error());
  BodyRead out;
  out.lines = lines->lines.size();
  briefings::jsonl::Skipped reported;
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
    if (!(lines->last_unterminated && i + 1 == lines->lines.size())) reported.add(body.error());
  }
  briefings::jsonl::report_unreadable(path, kSpec, reported);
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

namespace {

using briefings::jsonl::ReadFd;
using briefings::jsonl::Span;
using briefings::jsonl::read_span;
using briefings::jsonl::stat_of;

struct Slot {
  std::string id;
  Span line;  // the id's last line
};

// What the file holds, as the readers see it: ids in first-seen order (a
// dropped id leaves an empty slot), each with its winning line. Valid while
// the file has the identity it was taken with.
struct BodyIndex : briefings::jsonl::IndexedFile {
  std::vector<std::optional<Slot>> order;
  std::size_t first_alive = 0;
  std::unordered_map<std::string, std::size_t> position;
  std::size_t alive = 0;
  // The file holds lines the index has dropped (the cap, repeats).
  bool compaction_due = false;

  void add(const std::string& id, Span line) {
    if (auto it = position.find(id); it != position.end()) {
      order[it->second]->line = line;
      return;
    }
    position.emplace(id, order.size());
    order.push_back(Slot{id, line});
    ++alive;
  }
  void drop(std::size_t at) {
    if (!order[at]) return;
    position.erase(order[at]->id);
    order[at].reset();
    --alive;
  }
  // Keeps the kMaxBodies latest first-seen ids; true when one was dropped.
  bool trim() {
    bool dropped = false;
    while (alive > kMaxBodies && first_alive < order.size()) {
      dropped |= order[first_alive].has_value();
      drop(first_alive++);
    }
    return dropped;
  }
};

BodyIndex g_index;  // under FILE_LOCK
bool g_compaction_waiting = false;  // under FILE_LOCK
std::string g_compaction_path;      // under FILE_LOCK

std::expected<BriefingBody, std::string> body_of_line(std::string_view line) {
  // Invalid UTF-8 fails the parse too: one torn line costs only itself.
  auto doc = briefings::parse_line(line);
  if (!doc) return std::unexpected(doc.error());
  return body_from_json(*doc);
}

// The store's one read of its file: every line, in order, into the index.
// A missing file reads as empty; a failed read gives its text.
std::expected<BodyIndex, std::string> read_body_index(const std::string& path) {
  auto index = briefings::jsonl::read_index<BodyIndex>(
      path, kSpec, body_of_line, [](BodyIndex& index, BriefingBody b, Span line) { index.add(b.id, line); });
  // The cap holds from the first read: bodies it dropped before a restart
  // are not served again while the file still holds them.
  if (index && index->trim()) index->compaction_due = true;
  return index;
}

// Under FILE_LOCK: the index of the file as it is now.
std::expected<void, std::string> ensure_index(const std::string& path) {
  return briefings::jsonl::refresh_index(g_index, path, read_body_index);
}

// Under FILE_LOCK: rewrites the file with what the index holds, damaged
// lines set aside first. On failure the file stays and the index is read
// from it again at the next use.
void compact_locked(const std::string& path) {
  if (!stat_of(path)) return;
  if (!ensure_index(path)) return;
  ReadFd fd(path);
  if (fd.get() < 0) {
    g_index = {};
    return;
  }
  std::string content;
  std::vector<std::optional<Slot>> order;
  order.reserve(g_index.alive);
  for (std::size_t i = g_index.first_alive; i < g_index.order.size(); ++i) {
    if (!g_index.order[i]) continue;
    auto line = read_span(fd.get(), g_index.order[i]->line);
    if (!line) {
      g_index = {};
      return;
    }
    order.push_back(Slot{g_index.order[i]->id, Span{content.size(), line->size()}});
    content += *line;
    content += '\n';
  }
  auto damaged = briefings::jsonl::read_spans(path, g_index.unreadable);
  if (!damaged || !briefings::jsonl::set_aside(path, *damaged) || !briefings::jsonl::rewrite(path, content)) {
    g_index = {};
    return;
  }
  BodyIndex fresh;
  fresh.valid = true;
  fresh.path = path;
  for (auto& slot : order) fresh.add(slot->id, slot->line);
  fresh.lines = fresh.alive;
  fresh.identity = briefings::jsonl::identity_of(path);
  g_index = std::move(fresh);
}

// Under FILE_LOCK: one compaction on the local pool, however many captures
// ask for it before it runs.
void schedule_compaction(const std::string& path) {
  g_index.compaction_due = true;
  if (g_compaction_waiting && g_compaction_path == path) return;
  g_compaction_waiting = true;
  g_compaction_path = path;
  asio::post(rt::runtime().local(), [] {
    std::lock_guard lock(FILE_LOCK);
    if (!g_compaction_waiting) return;
    g_compaction_waiting = false;
    compact_locked(g_compaction_path);
  });
}

}  // namespace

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
  // Without the index of what the file holds, an append could not be
  // counted against the cap: a file that cannot be read gets nothing.
  if (auto indexed = ensure_index(path); !indexed) return indexed;
  auto span = briefings::jsonl::append_line_at(path, *line);
  if (!span) {
    g_index = {};
    return std::unexpected(span.error());
  }
  g_index.add(id, *span);
  g_index.appended();
  // The cap holds for every answer at once; the file is rewritten only when
  // it has grown to twice the cap, so one compaction serves a thousand captures.
  g_index.trim();
  if (g_index.lines > kMaxLines) schedule_compaction(path);
  return {};
}

std::optional<BriefingBody> get_briefing_body(const spine::AppHandle& app, const std::string& id) {
  std::string path = bodies_path(app);
  if (path.empty()) return std::nullopt;
  std::lock_guard lock(FILE_LOCK);
  if (!ensure_index(path)) return std::nullopt;
  auto it = g_index.position.find(id);
  if (it == g_index.position.end()) return std::nullopt;
  const Slot* slot = &*g_index.order[it->second];
  auto bodies = briefings::jsonl::load_lines(g_index, path, std::vector<const Slot*>{slot}, body_of_line);
  if (!bodies) return std::nullopt;
  return std::move(bodies->front());
}

void retain_bodies(const spine::AppHandle& app, const std::set<std::string>& ids) {
  std::string path = bodies_path(app);
  if (path.empty()) return;
  std::lock_guard lock(FILE_LOCK);
  if (!stat_of(path)) return;
  if (!ensure_index(path)) return;
  for (std::size_t i = g_index.first_alive; i < g_index.order.size(); ++i)
    if (g_index.order[i] && !ids.count(g_index.order[i]->id)) g_index.drop(i);
  compact_locked(path);
}

void wait_for_compaction() {
  std::lock_guard lock(FILE_LOCK);
  if (!g_compaction_waiting) return;
  g_compaction_waiting = false;
  compact_locked(g_compaction_path);
}

void clear_all_briefing_local_data(const spine::AppHandle& app) {
  std::string path = bodies_path(app);
  if (path.empty()) return;
  std::lock_guard lock(FILE_LOCK);
  g_index = {};
  g_compaction_waiting = false;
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
