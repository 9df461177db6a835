// The local action log: one JSON line per action the assistant carried out or,
// in learning mode, only previewed (`previewed`), in analytics.jsonl of the
// application-data directory; its queries, which never count a preview as an
// action done, and the map from account id to address that keeps removed
// accounts nameable. Nothing here leaves the machine.
#pragma once
#include "spine/app_handle.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace analytics {

struct AnalyticsEvent {
  std::string id;
  std::int64_t ts = 0;
  std::string account_id;
  std::string action;
  std::optional<std::string> matched_rule_id;
  std::optional<std::string> category;
  std::optional<double> confidence;
  std::optional<std::string> activity_item_id;
  // A learning-mode decision that was recorded but not applied.
  bool previewed = false;
};

// The compact line (no line feed); absent optional keys are left out.
std::string event_line(const AnalyticsEvent& event);
// The event of one line, or why the line is not one.
std::expected<AnalyticsEvent, std::string> parse_event_line(std::string_view line);

// Serialises appends, the rotation and clearing.
extern std::mutex FILE_LOCK;
// Serialises the load-merge-write of the alias file.
extern std::mutex ALIAS_LOCK;

// "no app data dir" when the handle names none; the first and last create
// the directory (0700).
std::expected<std::string, std::string> analytics_path(const spine::AppHandle& app);
std::expected<std::string, std::string> rotated_path(const spine::AppHandle& app);
std::expected<std::string, std::string> account_aliases_path(const spine::AppHandle& app);

// Appends one line. The line count is kept in memory (recounted only when the
// file changed behind our back), so an append does not read the log; past
// the rotation trigger the oldest lines move to analytics.1.jsonl and the
// newest `keep` lines stay, written through a temporary file and a rename.
std::expected<void, std::string> record_analytics_event(const spine::AppHandle& app, const AnalyticsEvent& event);

// Every readable event, oldest first; damaged lines are skipped.
std::vector<AnalyticsEvent> read_all_events(const spine::AppHandle& app);
// The same, one at a time without keeping them: `visit` may be handed the
// same object again with the next line's values.
void for_each_event(const spine::AppHandle& app, const std::function<void(const AnalyticsEvent&)>& visit);

std::uint32_t coefficient_sec(std::string_view action);

struct BucketEntry {
  std::int64_t ts = 0;
  std::map<std::string, std::uint64_t> counts;
  std::uint64_t time_saved_sec = 0;
};
struct PerActionRow {
  std::string action;
  std::uint64_t count = 0;
  std::uint64_t total_sec = 0;
};
struct PerAccountRow {
  std::string account_id;
  std::uint64_t count = 0;
  std::uint64_t total_sec = 0;
};
struct QueryResult {
  std::uint64_t total_count = 0;
  std::uint64_t total_sec = 0;
  std::string bucket;  // "hour", "day" or "week"
  std::vector<BucketEntry> series;
  std::vector<PerActionRow> per_action;
  std::vector<PerAccountRow> per_account;
  std::optional<std::int64_t> earliest_ts;  // of every event, previews included
};
struct LifetimeSummary {
  std::uint64_t total_count = 0;
  std::uint64_t total_sec = 0;
  std::optional<std::int64_t> member_since_ms;
};

// Previews are left out of every count and sum. A range so long that its
// series would exceed kMaxSeriesBuckets is refused.
inline constexpr std::size_t kMaxSeriesBuckets = 200'000;
std::expected<QueryResult, std::string> query_analytics(const spine::AppHandle& app, std::int64_t start,
                                                        std::int64_t end,
                                                        const std::optional<std::vector<std::string>>& account_ids,
                                                        const std::optional<std::vector<std::string>>& actions);
LifetimeSummary lifetime_analytics_summary(const spine::AppHandle& app);

// Empties the log and deletes the overflow file; the aliases stay.
std::expected<void, std::string> clear_analytics(const spine::AppHandle& app);

using AliasMap = std::map<std::string, std::string>;
// A missing file gives an empty map; a damaged one is set aside and gives the
// entries that could be read; a failed read is an error.
std::expected<AliasMap, std::string> load_account_aliases(const spine::AppHandle& app);
// Adds the pairs whose id is new (the first address of an id stays); writes
// only when something was added.
void record_account_aliases(const spine::AppHandle& app, const std::vector<std::pair<std::string, std::string>>& pairs);

nlohmann::ordered_json to_json(const QueryResult& r);
nlohmann::ordered_json to_json(const LifetimeSummary& s);

// Rotation limits: past `trigger` lines the log keeps its newest `keep`.
inline constexpr std::size_t kRotateTrigger = 1'050'000;
inline constexpr std::size_t kRotateKeep = 1'000'000;
void set_rotation_limits_for_tests(std::size_t trigger, std::size_t keep);
// Called between the rotation's steps ("overflow written", "log replaced").
void set_rotation_hook_for_tests(void (*hook)(const char* step));
// Forgets the kept line count (as a fresh process would).
void reset_for_tests();

}  // namespace analytics
