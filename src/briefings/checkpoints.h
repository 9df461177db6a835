// The briefing checkpoint store: briefing_checkpoints.jsonl, one generated
// briefing run per line, appended and compacted to its newest 2,000 lines
// once it passes 2,200. Every command holds FILE_LOCK for all its file work.
#pragma once
#include "briefings/records.h"
#include "spine/app_handle.h"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace briefing_checkpoints {

using briefings::OrderedJson;

extern std::mutex FILE_LOCK;

inline constexpr std::size_t kMaxLines = 2'200;
inline constexpr std::size_t kKeptAfterCompaction = 2'000;

struct BriefingCheckpointCounts {
  std::uint32_t new_actions = 0;
  std::uint32_t outstanding_actions = 0;
  std::uint32_t fyi = 0;
  std::uint32_t filtered = 0;
  std::uint32_t blocked = 0;
  bool operator==(const BriefingCheckpointCounts&) const = default;
};

struct BriefingCheckpoint {
  std::string id;
  std::string schedule_id;
  std::int64_t generated_at = 0;
  std::int64_t period_start = 0;
  std::int64_t period_end = 0;
  BriefingCheckpointCounts counts;
  std::vector<std::string> new_record_ids;
  std::vector<std::string> carried_over_action_ids;
  std::uint32_t schema_version = 1;
  std::optional<std::string> occurrence_key;
  std::optional<std::string> summary;
  // What kept the model from reading mail when the briefing was made (the
  // interface's word for it: "unreachable", "invalid_key", ...); absent
  // while the model answered.
  std::optional<std::string> model_problem;
  // The accounts as they stood when the briefing was made: the ones it
  // covered, and the ones it left out (Learning Mode, turned off). Absent
  // from briefings made before they were kept.
  std::optional<std::vector<std::string>> briefed_accounts;
  std::optional<std::vector<std::string>> learning_accounts;
  std::optional<std::vector<std::string>> off_accounts;
  bool operator==(const BriefingCheckpoint&) const = default;
};

void to_json(OrderedJson& j, const BriefingCheckpoint& c);
std::expected<BriefingCheckpoint, std::string> checkpoint_from_json(const nlohmann::json& j);

std::expected<std::string, std::string> checkpoints_path(const spine::AppHandle& app);

struct CheckpointRead {
  std::vector<BriefingCheckpoint> checkpoints;
  std::vector<std::string> unreadable;
};
// A missing or unopenable file reads as empty; damaged lines are skipped and
// collected, and never hide the lines after them.
CheckpointRead read_all_checkpoints(const std::string& path);
std::expected<void, std::string> write_all_checkpoints_atomic_at(const std::string& path,
                                                                 const std::vector<BriefingCheckpoint>& checkpoints,
                                                                 const std::vector<std::string>& damaged = {});

// The local day YYYY-MM-DD of a time, `tz_offset_minutes` east of UTC.
std::string local_day(std::int64_t ms, std::int32_t tz_offset_minutes);

std::vector<BriefingCheckpoint> list_checkpoints_at(const std::string& path, const std::string& schedule_id,
                                                    std::optional<std::uint64_t> limit);
std::vector<BriefingCheckpoint> checkpoints_on_day_in(const std::string& path, const std::string& day,
                                                      std::int32_t tz_offset_minutes);
std::vector<std::string> days_with_runs_in(const std::string& path, std::int64_t start_ms, std::int64_t end_ms,
                                           std::int32_t tz_offset_minutes);

// Commands.
std::expected<void, std::string> record_briefing_checkpoint(const spine::AppHandle& app, const BriefingCheckpoint& c);
std::vector<BriefingCheckpoint> list_briefing_checkpoints(const spine::AppHandle& app, const std::string& schedule_id,
                                                          std::optional<std::uint64_t> limit);
std::optional<BriefingCheckpoint> latest_briefing_checkpoint(const spine::AppHandle& app,
                                                             const std::string& schedule_id);
std::vector<BriefingCheckpoint> briefing_checkpoints_on_day(const spine::AppHandle& app, const std::string& day,
                                                            std::int32_t tz_offset_minutes);
std::vector<std::string> briefing_run_days(const spine::AppHandle& app, std::int64_t start_ms, std::int64_t end_ms,
                                           std::int32_t tz_offset_minutes);
std::optional<std::int64_t> earliest_briefing_checkpoint_ms(const spine::AppHandle& app);
std::expected<bool, std::string> set_briefing_checkpoint_summary(const spine::AppHandle& app, const std::string& id,
                                                                 const std::string& summary);
std::optional<std::string> latest_briefing_checkpoint_occurrence_key(const spine::AppHandle& app);

}  // namespace briefing_checkpoints
