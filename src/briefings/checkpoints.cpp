/*
 * Stores briefing runs as JSON lines and answers questions about them from g_index, an in-memory
 * list of what each readable line holds and where it lies. A command gets the path, takes
 * FILE_LOCK and calls ensure_index, then picks entries by their indexed fields and reads whole
 * lines just for the checkpoints it needs. Recording a run appends a line and adds it to the
 * index; a changed summary or a compaction goes through rewrite_locked, which replaces both file
 * and index. Entry pointers and byte spans hold only until the index changes, so they must not
 * outlive the lock.
 */
#include "briefings/checkpoints.h"

#include "briefings/jsonl_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace briefing_checkpoints {

using briefings::field::read;
using nlohmann::json;
namespace jsonl = briefings::jsonl;

// Guards g_index as well as the file. It is not recursive: the _at and _in functions that list
// checkpoints or days lock it themselves, so their callers must not hold it.
std::mutex FILE_LOCK;

namespace {

using jsonl::Span;

constexpr spine::StoredFileSpec kSpec{
    .tag = "briefing-checkpoints", .what = "The briefing checkpoints", .max_bytes = jsonl::kMaxStoreFileBytes};

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// All five counts are required; the first one missing or unreadable fails the whole object.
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

// Floor division, so times before 1970 fall on the day before.
std::int64_t floor_div(__int128 a, std::int64_t b) {
  // Division in C++ rounds toward zero, so a quotient with a remainder and unlike signs is one too
  // high: -1 ms over 86,400,000 gives 0 with remainder -1, and becomes day -1.
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<std::int64_t>(q);
}

// The one table of account keys for both to_json and the parser, so the two cannot drift apart.
// The pointers lead into c and last no longer than it does.
template <class Checkpoint>
auto account_lists(Checkpoint& c) {
  return std::array{std::pair{"briefedAccounts", &c.briefed_accounts}, std::pair{"learningAccounts", &c.learning_accounts},
                    std::pair{"offAccounts", &c.off_accounts}};
}

std::optional<std::vector<std::string>>* account_list(BriefingCheckpoint& c, std::string_view key) {
  for (const auto& [name, list] : account_lists(c))
    if (key == name) return list;
  return nullptr;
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
  // Absent optional fields are left out rather than written as null; checkpoint_from_json reads
  // both forms as absent.
  if (c.occurrence_key) j["occurrenceKey"] = *c.occurrence_key;
  if (c.summary) j["summary"] = *c.summary;
  if (c.model_problem) j["modelProblem"] = *c.model_problem;
  // A list that is present but empty is still written, as [], which keeps it apart from one that
  // was not recorded.
  for (const auto& [key, list] : account_lists(c))
    if (*list) j[key] = **list;
}

// Goes through the keys that are there and notes which required ones were read. An unknown key
// leaves ok true and is ignored, so it is not kept when the line is later rewritten from the
// parsed checkpoint.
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
    else if (auto* list = account_list(c, key)) {
      if (!v.is_null()) ok = read(v, list->emplace());
    } else if (key == "occurrenceKey" || key == "summary" || key == "modelProblem") {
      auto& slot = key == "occurrenceKey" ? c.occurrence_key : key == "summary" ? c.summary : c.model_problem;
      if (!v.is_null()) {
        std::string text;
        ok = read(v, text);
        slot = std::move(text);
      }
    }
    if (!ok) return std::unexpected(briefings::field::invalid_type(key, v));
  }
  // newRecordIds and carriedOverActionIds are not in this list: a line without them parses with
  // both empty. schemaVersion is required although the struct has a default.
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
  auto lines = jsonl::read_lines(path, kSpec);
  if (!lines) return out;
  jsonl::Skipped reported;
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
    // A last line with no newline may be an append that was cut short. It is collected like other
    // damage, but left out of the report.
    if (!(lines->last_unterminated && i + 1 == lines->lines.size())) reported.add(c.error());
  }
  jsonl::report_unreadable(path, kSpec, reported);
  return out;
}

std::expected<void, std::string> write_all_checkpoints_atomic_at(const std::string& path,
                                                                 const std::vector<BriefingCheckpoint>& checkpoints,
                                                                 const std::vector<std::string>& damaged) {
  // The whole content is built before anything is written, so a checkpoint that cannot be
  // serialized leaves both files untouched.
  std::string content;
  for (const auto& c : checkpoints) {
    OrderedJson j = c;
    auto line = briefings::serialize_compact(j);
    if (!line) return std::unexpected(line.error());
    content += *line;
    content += '\n';
  }
  // Damaged lines must be stored first: the rewrite drops them from the main file, so a failure
  // here stops before it.
  if (auto aside = jsonl::set_aside(path, damaged); !aside) return aside;
  return jsonl::rewrite(path, content);
}

std::string local_day(std::int64_t ms, std::int32_t tz_offset_minutes) {
  // Adding 719,468 moves day 0 from 1970-01-01 to 0000-03-01, so that years begin in March and a
  // leap day comes last. The sum is taken in 128 bits because ms plus the offset could overflow
  // 64. Example: 1,700,000,000,000 ms at +120 minutes is day 19,676, so z is 739,144.
  std::int64_t z = floor_div(static_cast<__int128>(ms) + static_cast<__int128>(tz_offset_minutes) * 60'000,
                             86'400'000) + 719'468;
  // Civil date of a day count in the proleptic Gregorian calendar.
  std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  // The day within its 400-year era, 0 to 146,096. In the example era is 5 and doe is 739,144 -
  // 730,485 = 8,659.
  std::int64_t doe = z - era * 146'097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era:
  // (8,659 - 5 + 0 - 0) / 365 = 23, hence y = 2023.
  std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month counted from March as 0. Month lengths from March on repeat 31, 30, 31, 30, 31,
  // which is 153 days per five months. In the example doy is 259, so mp is 1,297 / 153 = 8,
  // November, and d is 259 - 245 + 1 = 15.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year. The example is in November and stays 2023-11-15.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

namespace {

std::expected<BriefingCheckpoint, std::string> checkpoint_of_line(std::string_view line) {
  auto doc = briefings::parse_line(line);
  if (!doc) return std::unexpected(doc.error());
  return checkpoint_from_json(*doc);
}

// What the commands look at without reading the line, for every readable line.
struct Entry {
  std::string id;
  std::uint32_t schedule = 0;  // into CheckpointIndex::schedules
  std::int64_t generated_at = 0;
  std::optional<std::string> occurrence_key;
  Span line;
};

// Every readable line of the file in file order (repeats kept, as the
// readers list them). Valid while the file has the identity it was taken with.
struct CheckpointIndex : jsonl::IndexedFile {
  std::vector<Entry> order;
  std::vector<std::string> schedules;
  std::unordered_map<std::string, std::uint32_t> schedule_ids;

  void add(const BriefingCheckpoint& c, Span line) {
    // The next free number is offered, and try_emplace keeps the old one if the id is known: ids
    // a, b, a get 0, 1 and 0, and only the first two are pushed.
    auto [it, added] = schedule_ids.try_emplace(c.schedule_id, static_cast<std::uint32_t>(schedules.size()));
    if (added) schedules.push_back(c.schedule_id);
    order.push_back(Entry{c.id, it->second, c.generated_at, c.occurrence_key, line});
  }
  bool is_schedule(const Entry& e, const std::string& schedule_id) const { return schedules[e.schedule] == schedule_id; }
};

CheckpointIndex g_index;  // under FILE_LOCK

std::expected<CheckpointIndex, std::string> read_checkpoint_index(const std::string& path) {
  return jsonl::read_index<CheckpointIndex>(
      path, kSpec, checkpoint_of_line, [](CheckpointIndex& index, BriefingCheckpoint c, Span line) { index.add(c, line); });
}

// Under FILE_LOCK: the index of the file as it is now.
std::expected<void, std::string> ensure_index(const std::string& path) {
  return jsonl::refresh_index(g_index, path, read_checkpoint_index);
}

// Under FILE_LOCK: the checkpoints of `entries`, read from their lines.
std::expected<std::vector<BriefingCheckpoint>, std::string> load_entries(const std::string& path,
                                                                         const std::vector<const Entry*>& entries) {
  return jsonl::load_lines(g_index, path, entries, checkpoint_of_line);
}

// The stable sort keeps file order for equal times: times 5, 9, 5 come out as the second line,
// then the first, then the third.
std::vector<const Entry*> newest_first(std::vector<const Entry*> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Entry* a, const Entry* b) { return a->generated_at > b->generated_at; });
  return list;
}

// Under FILE_LOCK: the entries `keep` accepts, newest first, at most `limit`.
std::vector<BriefingCheckpoint> select_newest_first(const std::string& path, const std::function<bool(const Entry&)>& keep,
                                                    std::optional<std::uint64_t> limit = std::nullopt) {
  if (!ensure_index(path)) return {};
  std::vector<const Entry*> chosen;
  for (const auto& e : g_index.order)
    if (keep(e)) chosen.push_back(&e);
  chosen = newest_first(std::move(chosen));
  // Cut before loading, so lines past the limit are not read. A limit of 0 gives an empty list.
  if (limit && *limit < chosen.size()) chosen.resize(*limit);
  auto list = load_entries(path, chosen);
  return list ? std::move(*list) : std::vector<BriefingCheckpoint>{};
}

// Under FILE_LOCK: replaces the file with `checkpoints`, the unreadable lines
// set aside first, and indexes the new file.
std::expected<void, std::string> rewrite_locked(const std::string& path,
                                                const std::vector<BriefingCheckpoint>& checkpoints) {
  // The unreadable lines are known only by their place in the old file, so they must be copied out
  // before it is replaced.
  auto unreadable = jsonl::read_spans(path, g_index.unreadable);
  if (!unreadable) {
    g_index = {};
    return std::unexpected(unreadable.error());
  }
  // Built beside g_index, which stays in use until the new file is in place; a return between here
  // and the rewrite leaves the old file and its index matching.
  CheckpointIndex fresh;
  fresh.path = path;
  std::string content;
  for (const auto& c : checkpoints) {
    OrderedJson j = c;
    auto line = briefings::serialize_compact(j);
    if (!line) return std::unexpected(line.error());
    // content.size() is taken before the line is added, so it is the line's offset. Lines of 120
    // and 80 bytes get the spans {0, 120} and {121, 80}, with the newline between them.
    fresh.add(c, Span{content.size(), line->size()});
    content += *line;
    content += '\n';
  }
  if (auto aside = jsonl::set_aside(path, *unreadable); !aside) return aside;
  if (auto written = jsonl::rewrite(path, content); !written) {
    // After a failed rewrite the old spans are in doubt, so the index is dropped rather than
    // trusted.
    g_index = {};
    return written;
  }
  fresh.lines = checkpoints.size();
  fresh.identity = jsonl::identity_of(path);
  fresh.valid = true;
  g_index = std::move(fresh);
  return {};
}

}  // namespace

std::vector<BriefingCheckpoint> list_checkpoints_at(const std::string& path, const std::string& schedule_id,
                                                    std::optional<std::uint64_t> limit) {
  std::lock_guard lock(FILE_LOCK);
  return select_newest_first(path, [&](const Entry& e) { return g_index.is_schedule(e, schedule_id); }, limit);
}

std::vector<BriefingCheckpoint> checkpoints_on_day_in(const std::string& path, const std::string& day,
                                                      std::int32_t tz_offset_minutes) {
  std::lock_guard lock(FILE_LOCK);
  return select_newest_first(path, [&](const Entry& e) { return local_day(e.generated_at, tz_offset_minutes) == day; });
}

std::vector<std::string> days_with_runs_in(const std::string& path, std::int64_t start_ms, std::int64_t end_ms,
                                           std::int32_t tz_offset_minutes) {
  std::lock_guard lock(FILE_LOCK);
  std::vector<std::string> days;
  if (!ensure_index(path)) return days;
  for (const auto& e : g_index.order)
    if (start_ms <= e.generated_at && e.generated_at < end_ms) days.push_back(local_day(e.generated_at, tz_offset_minutes));
  // Several runs can share a day, and unique drops only equal neighbours, hence the sort first.
  // YYYY-MM-DD sorts as text in date order.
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
  // The count that starts a compaction comes from the index: a file that
  // cannot be read gets nothing appended.
  if (auto indexed = ensure_index(*path); !indexed) return indexed;
  auto span = jsonl::append_line_at(*path, *line);
  if (!span) {
    g_index = {};
    return std::unexpected(span.error());
  }
  g_index.add(c, *span);
  g_index.appended();
  // With all lines readable, the 2,201st line starts a compaction down to 2,000, and the next one
  // comes 201 appends later.
  if (g_index.lines <= kMaxLines) return {};
  std::vector<const Entry*> kept;
  // Keeps the end of the file, by place and not by generated_at: with 2,201 entries it starts at
  // 201. The comparison also stops the unsigned subtraction from wrapping when fewer entries are
  // readable.
  std::size_t from = g_index.order.size() > kKeptAfterCompaction ? g_index.order.size() - kKeptAfterCompaction : 0;
  for (std::size_t i = from; i < g_index.order.size(); ++i) kept.push_back(&g_index.order[i]);
  // The new line is already in the file, so a failed compaction is not returned as a failed
  // record. kept must not be used after this, because the rewrite replaces the entries it points
  // to.
  if (auto list = load_entries(*path, kept)) (void)rewrite_locked(*path, *list);
  return {};
}

std::vector<BriefingCheckpoint> list_briefing_checkpoints(const spine::AppHandle& app, const std::string& schedule_id,
                                                          std::optional<std::uint64_t> limit) {
  auto path = checkpoints_path(app);
  if (!path) return {};
  return list_checkpoints_at(*path, schedule_id, limit);
}

std::optional<BriefingCheckpoint> latest_briefing_checkpoint(const spine::AppHandle& app,
                                                             const std::string& schedule_id) {
  auto path = checkpoints_path(app);
  if (!path) return std::nullopt;
  std::lock_guard lock(FILE_LOCK);
  if (!ensure_index(*path)) return std::nullopt;
  const Entry* best = nullptr;
  // On equal times the later line wins through >=, whereas the lists from newest_first keep the
  // earlier line in front.
  for (const auto& e : g_index.order)
    if (g_index.is_schedule(e, schedule_id) && (!best || e.generated_at >= best->generated_at)) best = &e;
  if (!best) return std::nullopt;
  auto list = load_entries(*path, {best});
  if (!list) return std::nullopt;
  return std::move(list->front());
}

std::vector<BriefingCheckpoint> briefing_checkpoints_on_day(const spine::AppHandle& app, const std::string& day,
                                                            std::int32_t tz_offset_minutes) {
  auto path = checkpoints_path(app);
  if (!path) return {};
  return checkpoints_on_day_in(*path, day, tz_offset_minutes);
}

std::vector<std::string> briefing_run_days(const spine::AppHandle& app, std::int64_t start_ms, std::int64_t end_ms,
                                           std::int32_t tz_offset_minutes) {
  auto path = checkpoints_path(app);
  if (!path) return {};
  return days_with_runs_in(*path, start_ms, end_ms, tz_offset_minutes);
}

std::optional<std::int64_t> earliest_briefing_checkpoint_ms(const spine::AppHandle& app) {
  auto path = checkpoints_path(app);
  if (!path) return std::nullopt;
  std::lock_guard lock(FILE_LOCK);
  std::optional<std::int64_t> earliest;
  if (!ensure_index(*path)) return earliest;
  for (const auto& e : g_index.order)
    if (!earliest || e.generated_at < *earliest) earliest = e.generated_at;
  return earliest;
}

// Gives false when no readable line has the id, and an error when the file could not be read or
// rewritten. Of repeated ids, only the first line is changed.
std::expected<bool, std::string> set_briefing_checkpoint_summary(const spine::AppHandle& app, const std::string& id,
                                                                 const std::string& summary) {
  auto path = checkpoints_path(app);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(FILE_LOCK);
  if (auto indexed = ensure_index(*path); !indexed) return std::unexpected(indexed.error());
  auto it = std::find_if(g_index.order.begin(), g_index.order.end(), [&](const auto& e) { return e.id == id; });
  if (it == g_index.order.end()) return false;
  std::size_t at = static_cast<std::size_t>(it - g_index.order.begin());
  std::vector<const Entry*> all;
  all.reserve(g_index.order.size());
  // All entries are loaded because the rewrite replaces the file with exactly this list, and one
  // left out would be lost. The position found above is used on the loaded list, so both must have
  // the same order.
  for (const auto& e : g_index.order) all.push_back(&e);
  auto list = load_entries(*path, all);
  if (!list) return std::unexpected(list.error());
  (*list)[at].summary = summary;
  if (auto w = rewrite_locked(*path, *list); !w) return std::unexpected(w.error());
  return true;
}

std::optional<std::string> latest_briefing_checkpoint_occurrence_key(const spine::AppHandle& app) {
  auto path = checkpoints_path(app);
  if (!path) return std::nullopt;
  std::lock_guard lock(FILE_LOCK);
  std::optional<std::string> latest;
  if (!ensure_index(*path)) return latest;
  // Compares the keys as text, not by generated_at, so "9" ranks above "10". Entries without a key
  // are passed over.
  for (const auto& e : g_index.order)
    if (e.occurrence_key && (!latest || *e.occurrence_key > *latest)) latest = e.occurrence_key;
  return latest;
}

}  // namespace briefing_checkpoints
