#include "briefings/record_store.h"

#include "briefings/bodies.h"
#include "briefings/jsonl_file.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <unordered_map>

namespace briefings {

std::mutex FILE_LOCK;

namespace {

std::atomic<std::size_t> g_rotate_trigger{kInitialRotateTrigger};

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

void migrate(BriefingRecord& r) {
  if (r.schema_version < kCurrentSchemaVersion) {
    if (r.needs_action.value_or(false))
      r.action_status = r.resolved_at ? BriefingActionStatus::Completed : BriefingActionStatus::Open;
    r.schema_version = kCurrentSchemaVersion;
  }
}

bool listed(const std::optional<std::vector<std::string>>& list, const std::string& value) {
  return !list || std::find(list->begin(), list->end(), value) != list->end();
}

void sort_newest_first(std::vector<BriefingRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.ts > b.ts; });
}

std::set<std::string> ids_of(const std::vector<BriefingRecord>& records) {
  std::set<std::string> ids;
  for (const auto& r : records) ids.insert(r.id);
  return ids;
}

}  // namespace

std::size_t rotate_trigger() { return g_rotate_trigger.load(); }
void set_rotate_trigger(std::size_t lines) { g_rotate_trigger.store(lines); }

std::expected<std::string, std::string> briefings_path(const spine::AppHandle& app) {
  if (app.data_dir.empty()) return std::unexpected("no app data dir");
  jsonl::ensure_private_dir(app.data_dir);
  return app.path("briefings.jsonl");
}

std::expected<RecordRead, std::string> try_read_all_records_unreconciled(const std::string& path) {
  auto lines = jsonl::read_lines(path);
  if (!lines) return std::unexpected(lines.error());
  RecordRead out;
  out.records.reserve(lines->lines.size());
  std::size_t reported = 0;
  for (std::size_t i = 0; i < lines->lines.size(); ++i) {
    const auto& line = lines->lines[i];
    auto doc = parse_line(line);
    std::expected<BriefingRecord, std::string> record =
        doc ? record_from_json(*doc) : std::unexpected(doc.error());
    if (record) {
      migrate(*record);
      out.records.push_back(std::move(*record));
      continue;
    }
    if (is_blank(line)) continue;
    out.unreadable.push_back(line);
    // A last line still without its line feed may be an append in progress.
    bool in_progress = lines->last_unterminated && i + 1 == lines->lines.size();
    if (!in_progress) ++reported;
  }
  jsonl::report_unreadable(path, reported);
  return out;
}

std::vector<BriefingRecord> read_all_records(const std::string& path) {
  auto read = try_read_all_records_unreconciled(path);
  if (!read) return {};
  return reconcile_last_write_wins(std::move(read->records));
}

std::vector<BriefingRecord> reconcile_last_write_wins(std::vector<BriefingRecord> records) {
  std::vector<BriefingRecord> out;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& r : records) {
    if (auto it = position.find(r.id); it != position.end()) {
      out[it->second] = std::move(r);
    } else {
      position.emplace(r.id, out.size());
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::expected<void, std::string> append_record_at(const std::string& path, const BriefingRecord& record) {
  OrderedJson j = record;
  auto line = serialize_compact(j);
  if (!line) return std::unexpected(line.error());
  return jsonl::append_line(path, *line);
}

std::expected<void, std::string> write_all_records_atomic_at(const std::string& path,
                                                             const std::vector<BriefingRecord>& records,
                                                             const std::vector<std::string>& damaged) {
  std::string content;
  for (const auto& r : records) {
    OrderedJson j = r;
    auto line = serialize_compact(j);
    if (!line) return std::unexpected(line.error());
    content += *line;
    content += '\n';
  }
  if (auto aside = jsonl::set_aside(path, damaged); !aside) return aside;
  return jsonl::rewrite(path, content);
}

void rotate_if_needed(const spine::AppHandle& app, const std::string& path) {
  auto count = jsonl::count_lines(path);
  if (!count || *count <= rotate_trigger()) return;
  auto read = try_read_all_records_unreconciled(path);
  if (!read) return;
  auto records = reconcile_last_write_wins(std::move(read->records));
  std::size_t closed = std::count_if(records.begin(), records.end(),
                                     [](const auto& r) { return !is_open_action(r, std::nullopt); });
  std::size_t to_drop = closed > kKeptClosedRecords ? closed - kKeptClosedRecords : 0;
  std::vector<BriefingRecord> kept;
  kept.reserve(records.size() - to_drop);
  for (auto& r : records) {
    if (to_drop > 0 && !is_open_action(r, std::nullopt)) {
      --to_drop;
      continue;
    }
    kept.push_back(std::move(r));
  }
  if (!write_all_records_atomic_at(path, kept, read->unreadable)) return;
  set_rotate_trigger(kept.size() + kRotateHeadroom);
  briefing_bodies::retain_bodies(app, ids_of(kept));
}

bool matches_query(const BriefingRecord& r, const RecordQuery& q) {
  return q.start <= r.ts && r.ts <= q.end && listed(q.account_ids, r.account_id) &&
         listed(q.dispositions, r.disposition) && (!q.needs_action_only || r.needs_action.value_or(false));
}

bool is_open_action(const BriefingRecord& r, const std::optional<std::vector<std::string>>& account_ids) {
  return r.action_status == BriefingActionStatus::Open && listed(account_ids, r.account_id);
}

std::expected<void, std::string> record_briefing_record(const spine::AppHandle& app, const BriefingRecord& record) {
  auto path = briefings_path(app);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(FILE_LOCK);
  if (auto r = append_record_at(*path, record); !r) return r;
  rotate_if_needed(app, *path);
  return {};
}

// The two lists read without the lock: an append in progress shows at worst a
// partial last line, which the reader skips; a rewrite is a rename.
std::vector<BriefingRecord> query_briefing_records(const spine::AppHandle& app, const RecordQuery& q) {
  auto path = briefings_path(app);
  if (!path) return {};
  auto records = read_all_records(*path);
  std::erase_if(records, [&](const auto& r) { return !matches_query(r, q); });
  sort_newest_first(records);
  return records;
}

std::vector<BriefingRecord> list_open_briefing_actions(const spine::AppHandle& app,
                                                       const std::optional<std::vector<std::string>>& account_ids) {
  auto path = briefings_path(app);
  if (!path) return {};
  auto records = read_all_records(*path);
  std::erase_if(records, [&](const auto& r) { return !is_open_action(r, account_ids); });
  sort_newest_first(records);
  return records;
}

std::vector<BriefingRecord> get_briefing_records_by_ids(const spine::AppHandle& app,
                                                        const std::vector<std::string>& ids) {
  auto path = briefings_path(app);
  if (!path) return {};
  std::lock_guard lock(FILE_LOCK);
  auto read = try_read_all_records_unreconciled(*path);
  if (!read) return {};
  std::unordered_map<std::string, BriefingRecord> by_id;
  for (auto& r : reconcile_last_write_wins(std::move(read->records))) {
    std::string id = r.id;
    by_id.emplace(std::move(id), std::move(r));
  }
  std::vector<BriefingRecord> out;
  for (const auto& id : ids) {
    auto node = by_id.extract(id);
    if (!node.empty()) out.push_back(std::move(node.mapped()));
  }
  return out;
}

std::expected<void, std::string> clear_briefing_records(const spine::AppHandle& app) {
  auto path = briefings_path(app);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(FILE_LOCK);
  auto written = write_all_records_atomic_at(*path, {});
  briefing_bodies::clear_all_briefing_local_data(app);
  return written;
}

void drop_records_for_account(const spine::AppHandle& app, const std::string& account_id) {
  auto path = briefings_path(app);
  if (!path) return;
  std::lock_guard lock(FILE_LOCK);
  auto read = try_read_all_records_unreconciled(*path);
  if (!read) return;
  auto records = reconcile_last_write_wins(std::move(read->records));
  std::erase_if(records, [&](const auto& r) { return r.account_id == account_id; });
  if (!write_all_records_atomic_at(*path, records, read->unreadable)) return;
  briefing_bodies::retain_bodies(app, ids_of(records));
}

}  // namespace briefings
