#include "briefings/checkpoints.h"

#include "briefings/jsonl_file.h"

#include <fmt/format.h>

#include <algorithm>

namespace briefing_checkpoints {

using briefings::field::read;
using nlohmann::json;
namespace jsonl = briefings::jsonl;

std::mutex FILE_LOCK;

namespace {

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

std::expected<BriefingCheckpointCounts, std::string> counts_from_json(const json& j) {
  if (!j.is_object())
    return std::unexpected("invalid type: " + std::string(j.type_name()) + ", expected struct BriefingCheckpointCounts");
  BriefingCheckpointCounts c;
  const std::pair<const char*, std::uint32_t*> keys[] = {{"newActions", &c.new_actions},
                                                         {"outstandingActions", &c.outstanding_actions},
                                                         {"fyi", &c.fyi},
                                                         {"filtered", &c.filtered},
                                                         {"blocked", &c.blocked}};
  for (const auto& [key, slot] : keys) {
    if (!j.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!read(j.at(key), *slot)) return std::unexpected(briefings::field::invalid_type(key, j.at(key)));
  }
  return c;
}

void sort_newest_first(std::vector<BriefingCheckpoint>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.generated_at > b.generated_at; });
}

// Floor division, so times before 1970 fall on the day before.
std::int64_t floor_div(__int128 a, std::int64_t b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<std::int64_t>(q);
}

std::vector<BriefingCheckpoint> read_locked(const spine::AppHandle& app) {
  auto path = checkpoints_path(app);
  if (!path) return {};
  return read_all_checkpoints(*path).checkpoints;
}

}  // namespace

void to_json(OrderedJson& j, const BriefingCheckpoint& c) {
  j = OrderedJson::object();
  j["id"] = c.id;
  j["scheduleId"] = c.schedule_id;
  j["generatedAt"] = c.generated_at;
  j["periodStart"] = c.period_start;
  j["periodEnd"] = c.period_end;
  j["counts"] = OrderedJson{{"newActions", c.counts.new_actions},
                            {"outstandingActions", c.counts.outstanding_actions},
                            {"fyi", c.counts.fyi},
                            {"filtered", c.counts.filtered},
                            {"blocked", c.counts.blocked}};
  j["newRecordIds"] = c.new_record_ids;
  j["carriedOverActionIds"] = c.carried_over_action_ids;
  j["schemaVersion"] = c.schema_version;
  if (c.occurrence_key) j["occurrenceKey"] = *c.occurrence_key;
  if (c.summary) j["summary"] = *c.summary;
}

std::expected<BriefingCheckpoint, std::string> checkpoint_from_json(const json& j) {
  if (!j.is_object())
    return std::unexpected("invalid type: " + std::string(j.type_name()) + ", expected struct BriefingCheckpoint");
  BriefingCheckpoint c;
  bool has_id = false, has_schedule = false, has_generated = false, has_start = false, has_end = false,
       has_counts = false, has_version = false;
  for (const auto& [key, v] : j.items()) {
    bool ok = true;
    if (key == "id") ok = has_id = read(v, c.id);
    else if (key == "scheduleId") ok = has_schedule = read(v, c.schedule_id);
    else if (key == "generatedAt") ok = has_generated = read(v, c.generated_at);
    else if (key == "periodStart") ok = has_start = read(v, c.period_start);
    else if (key == "periodEnd") ok = has_end = read(v, c.period_end);
    else if (key == "counts") {
      auto counts = counts_from_json(v);
      if (!counts) return std::unexpected(counts.error());
      c.counts = *counts;
      has_counts = true;
    } else if (key == "newRecordIds") ok = read(v, c.new_record_ids);
    else if (key == "carriedOverActionIds") ok = read(v, c.carried_over_action_ids);
    else if (key == "schemaVersion") ok = has_version = read(v, c.schema_version);
    else if (key == "occurrenceKey" || key == "summary") {
      auto& slot = key == "occurrenceKey" ? c.occurrence_key : c.summary;
      if (!v.is_null()) {
        std::string text;
        ok = read(v, text);
        slot = std::move(text);
      }
    }
    if (!ok) return std::unexpected(briefings::field::invalid_type(key, v));
  }
  const std::pair<bool, const char*> required[] = {{has_id, "id"},           {has_schedule, "scheduleId"},
                                                   {has_generated, "generatedAt"}, {has_start, "periodStart"},
                                                   {has_end, "periodEnd"},   {has_counts, "counts"},
                                                   {has_version, "schemaVersion"}};
  for (const auto& [present, key] : required)
    if (!present) return std::unexpected(fmt::format("missing field `{}`", key));
  return c;
}

std::expected<std::string, std::string> checkpoints_path(const spine::AppHandle& app) {
  if (app.data_dir.empty()) return std::unexpected("no app data dir");
  jsonl::ensure_private_dir(app.data_dir);
  return app.path("briefing_checkpoints.jsonl");
}

CheckpointRead read_all_checkpoints(const std::string& path) {
  CheckpointRead out;
  auto lines = jsonl::read_lines(path);
  if (!lines) return out;
  std::size_t reported = 0;
  for (std::size_t i = 0; i < lines->lines.size(); ++i) {
    const auto& line = lines->lines[i];
    auto doc = briefings::parse_line(line);
    auto c = doc ? checkpoint_from_json(*doc) : std::unexpected(doc.error());
    if (c) {
      out.checkpoints.push_back(std::move(*c));
      continue;
    }
    if (is_blank(line)) continue;
    out.unreadable.push_back(line);
    if (!(lines->last_unterminated && i + 1 == lines->lines.size())) ++reported;
  }
  jsonl::report_unreadable(path, reported);
  return out;
}

std::expected<void, std::string> write_all_checkpoints_atomic_at(const std::string& path,
                                                                 const std::vector<BriefingCheckpoint>& checkpoints,
                                                                 const std::vector<std::string>& damaged) {
  std::string content;
  for (const auto& c : checkpoints) {
    OrderedJson j = c;
    auto line = briefings::serialize_compact(j);
    if (!line) return std::unexpected(line.error());
    content += *line;
    content += '\n';
  }
  if (auto aside = jsonl::set_aside(path, damaged); !aside) return aside;
  return jsonl::rewrite(path, content);
}

std::string local_day(std::int64_t ms, std::int32_t tz_offset_minutes) {
  std::int64_t z = floor_div(static_cast<__int128>(ms) + static_cast<__int128>(tz_offset_minutes) * 60'000,
                             86'400'000) + 719'468;
  // Civil date of a day count in the proleptic Gregorian calendar.
  std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  std::int64_t doe = z - era * 146'097;
  std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::vector<BriefingCheckpoint> list_checkpoints_at(const std::string& path, const std::string& schedule_id,
                                                    std::optional<std::uint64_t> limit) {
  auto list = read_all_checkpoints(path).checkpoints;
  std::erase_if(list, [&](const auto& c) { return c.schedule_id != schedule_id; });
  sort_newest_first(list);
  if (limit && *limit < list.size()) list.resize(*limit);
  return list;
}

std::vector<BriefingCheckpoint> checkpoints_on_day_in(const std::string& path, const std::string& day,
                                                      std::int32_t tz_offset_minutes) {
  auto list = read_all_checkpoints(path).checkpoints;
  std::erase_if(list, [&](const auto& c) { return local_day(c.generated_at, tz_offset_minutes) != day; });
  sort_newest_first(list);
  return list;
}

std::vector<std::string> days_with_runs_in(const std::string& path, std::int64_t start_ms, std::int64_t end_ms,
                                           std::int32_t tz_offset_minutes) {
  std::vector<std::string> days;
  for (const auto& c : read_all_checkpoints(path).checkpoints)
    if (start_ms <= c.generated_at && c.generated_at < end_ms)
      days.push_back(local_day(c.generated_at, tz_offset_minutes));
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days;
}

std::expected<void, std::string> record_briefing_checkpoint(const spine::AppHandle& app, const BriefingCheckpoint& c) {
  auto path = checkpoints_path(app);
  if (!path) return std::unexpected(path.error());
  OrderedJson j = c;
  auto line = briefings::serialize_compact(j);
  if (!line) return std::unexpected(line.error());
  std::lock_guard lock(FILE_LOCK);
  if (auto r = jsonl::append_line(*path, *line); !r) return r;
  auto count = jsonl::count_lines(*path);
  if (!count || *count <= kMaxLines) return {};
  auto read = read_all_checkpoints(*path);
  auto& kept = read.checkpoints;
  if (kept.size() > kKeptAfterCompaction)
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kKeptAfterCompaction));
  (void)write_all_checkpoints_atomic_at(*path, kept, read.unreadable);
  return {};
}

std::vector<BriefingCheckpoint> list_briefing_checkpoints(const spine::AppHandle& app, const std::string& schedule_id,
                                                          std::optional<std::uint64_t> limit) {
  auto path = checkpoints_path(app);
  if (!path) return {};
  std::lock_guard lock(FILE_LOCK);
  return list_checkpoints_at(*path, schedule_id, limit);
}

std::optional<BriefingCheckpoint> latest_briefing_checkpoint(const spine::AppHandle& app,
                                                             const std::string& schedule_id) {
  std::lock_guard lock(FILE_LOCK);
  std::optional<BriefingCheckpoint> best;
  for (auto& c : read_locked(app))
    if (c.schedule_id == schedule_id && (!best || c.generated_at >= best->generated_at)) best = std::move(c);
  return best;
}

std::vector<BriefingCheckpoint> briefing_checkpoints_on_day(const spine::AppHandle& app, const std::string& day,
                                                            std::int32_t tz_offset_minutes) {
  auto path = checkpoints_path(app);
  if (!path) return {};
  std::lock_guard lock(FILE_LOCK);
  return checkpoints_on_day_in(*path, day, tz_offset_minutes);
}

std::vector<std::string> briefing_run_days(const spine::AppHandle& app, std::int64_t start_ms, std::int64_t end_ms,
                                           std::int32_t tz_offset_minutes) {
  auto path = checkpoints_path(app);
  if (!path) return {};
  std::lock_guard lock(FILE_LOCK);
  return days_with_runs_in(*path, start_ms, end_ms, tz_offset_minutes);
}

std::optional<std::int64_t> earliest_briefing_checkpoint_ms(const spine::AppHandle& app) {
  std::lock_guard lock(FILE_LOCK);
  std::optional<std::int64_t> earliest;
  for (const auto& c : read_locked(app))
    if (!earliest || c.generated_at < *earliest) earliest = c.generated_at;
  return earliest;
}

std::expected<bool, std::string> set_briefing_checkpoint_summary(const spine::AppHandle& app, const std::string& id,
                                                                 const std::string& summary) {
  auto path = checkpoints_path(app);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(FILE_LOCK);
  auto read = read_all_checkpoints(*path);
  auto it = std::find_if(read.checkpoints.begin(), read.checkpoints.end(), [&](const auto& c) { return c.id == id; });
  if (it == read.checkpoints.end()) return false;
  it->summary = summary;
  if (auto w = write_all_checkpoints_atomic_at(*path, read.checkpoints, read.unreadable); !w)
    return std::unexpected(w.error());
  return true;
}

std::optional<std::string> latest_briefing_checkpoint_occurrence_key(const spine::AppHandle& app) {
  std::lock_guard lock(FILE_LOCK);
  std::optional<std::string> latest;
  for (auto& c : read_locked(app))
    if (c.occurrence_key && (!latest || *c.occurrence_key > *latest)) latest = std::move(c.occurrence_key);
  return latest;
}

}  // namespace briefing_checkpoints
