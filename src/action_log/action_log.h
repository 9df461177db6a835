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
  // The message the event is about, as its account names it. A later event
  // of the same message takes the earlier one's place in every count, as its
  // record does in the activity list: one message, one outcome counted.
  std::optional<std::string> message_key;
};

// The key of an unsubscribe of a whole subscription: the record's, its
// messages each logged on a line of their own. It counts as an unsubscribe
// and its time saved, never as one more email beside them.
inline constexpr std::string_view kRecordKeyPrefix = "record ";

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
// the rotation trigger a rotation starts on a thread of its own (the append
// does not wait for it): the oldest lines move to analytics.1.jsonl and the
// newest `keep` lines stay, written through a temporary file and a rename.
std::expected<void, std::string> record_analytics_event(const spine::AppHandle& app, const AnalyticsEvent& event);
// Waits for a rotation in progress to end (tests, benches, shutdown).
void wait_for_rotation();

// Every readable event, oldest first; damaged lines are skipped. A log that
// cannot be read (reported to the page) lists none.
std::vector<AnalyticsEvent> read_all_events(const spine::AppHandle& app);
// The same, one at a time without keeping them: `visit` may be handed the
// same object again with the next line's values. Read the stored way: a
// failed open or read is tried again, then answers the error with the log
// left as it is.
std::expected<void, std::string> for_each_event(const spine::AppHandle& app,
                                               const std::function<void(const AnalyticsEvent&)>& visit);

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
  std::uint64_t emails = 0;  // of `count`, the events of one message
};
struct PerAccountRow {
  std::string account_id;
  std::uint64_t count = 0;
  std::uint64_t total_sec = 0;
};
struct QueryResult {
  std::uint64_t total_count = 0;  // emails: a subscription's record is none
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

// The offset from UTC of the user's zone (minutes east) in force from `from`
// (ms) on; the first entry's offset also holds before it.
struct UtcOffset {
  std::int64_t from = 0;
  std::int32_t minutes = 0;
};
// Ascending by `from`; empty means UTC.
using ZoneOffsets = std::vector<UtcOffset>;
inline constexpr std::size_t kMaxZoneOffsets = 10'000;
inline constexpr std::int32_t kMaxOffsetMinutes = 18 * 60;
// Why a table cannot be used, if it cannot.
std::optional<std::string> zone_offsets_problem(const ZoneOffsets& zone);

// Previews are left out of every count and sum, and so is an event a later
// one of the same message (`message_key`) took the place of. Buckets are cut in the
// user's zone: hours at the local hour marks, days at local midnight (a
// daylight-saving day lasts 23 or 25 hours), weeks at the local midnight
// that begins each seven-day period counted from 1970-01-01. A range so long
// that its series would exceed kMaxSeriesBuckets is refused. Answered from
// an index of the log kept in memory (checked against the file's identity),
// so a query does not read the file again.
inline constexpr std::size_t kMaxSeriesBuckets = 200'000;
std::expected<QueryResult, std::string> query_analytics(const spine::AppHandle& app, std::int64_t start,
                                                        std::int64_t end,
                                                        const std::optional<std::vector<std::string>>& account_ids,
                                                        const std::optional<std::vector<std::string>>& actions,
                                                        const ZoneOffsets& zone = {});
LifetimeSummary lifetime_analytics_summary(const spine::AppHandle& app);

// The start of the bucket of `width` ms (an hour, a day or a week) that
// holds `ts` in the zone.
std::int64_t bucket_start(std::int64_t ts, std::int64_t width, const ZoneOffsets& zone);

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
// Called between the rotation's steps ("log read", before the log's lock is
// taken; "overflow written", "log replaced").
void set_rotation_hook_for_tests(void (*hook)(const char* step));
// Forgets the kept line count (as a fresh process would).
void reset_for_tests();

}  // namespace analytics
