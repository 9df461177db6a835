// The briefing schedules: schedules.json in the application-data directory,
// read whole by every operation (nothing is cached). A file that cannot be
// read is left alone by readers and set aside before a writer replaces it;
// when it cannot be set aside, the writer fails instead of overwriting it.
// Every operation holds FILE_LOCK from its first read to its last write; the
// writers rebuild the tray after releasing it.
#pragma once
#include "spine/app_handle.h"
#include "spine/stored_file.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace briefing_schedules {

using OrderedJson = nlohmann::ordered_json;

extern std::mutex FILE_LOCK;

struct BriefingSchedule {
  std::string id;
  std::string label;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  bool enabled = false;
  bool tray_status_enabled = false;
  bool desktop_notifications_enabled = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const BriefingSchedule&) const = default;
};
void to_json(OrderedJson& j, const BriefingSchedule& s);

struct SchedulesFile {
  std::uint32_t version = 1;
  std::vector<BriefingSchedule> schedules;
};

// The file's text as a SchedulesFile, or why not ("duplicate field `version`",
// "invalid type: …", ...). A schedule that does not read is left out, its
// reason in `dropped` ("schedule 1: missing field `createdAt`"). The version
// is not checked here.
std::expected<spine::ParsedFile<SchedulesFile>, std::string> parse_schedules(std::string_view text);
// Pretty-printed, two blanks a level, no line feed at the end.
std::expected<std::string, std::string> serialize_schedules(const SchedulesFile& file);

struct LoadOutcome {
  // Unreadable: the open or read failed even when tried again; the content
  // is not known to be damaged, so nothing may replace it.
  enum class Kind { Missing, Loaded, Failed, Unreadable };
  Kind kind = Kind::Missing;
  // Loaded; also the good schedules of a file whose damaged ones could not be set aside (Unreadable)
  SchedulesFile file;
  // Failed: "read failed: …", "parse failed: …" or "version mismatch: found <n> expected 1";
  // Unreadable: "read failed: …".
  std::string reason;
};
LoadOutcome load_schedules(const std::string& path);

// Unix milliseconds of the wall clock; 0 for a clock before 1970.
std::int64_t now_ms();

// Creates the data directory (0700, failures ignored) and joins the file
// name; "no app data dir" when the platform named none.
std::expected<std::string, std::string> schedules_path(const spine::AppHandle& app);

// Readers: a missing file gives no schedules, an unreadable one logs
// "load_corrupt" and gives none; the file is not touched. A damaged schedule
// alone is left out: the original goes to the set-aside copy and the file is
// rewritten with the others. No lock taken.
std::vector<BriefingSchedule> list_schedules_at(const std::string& path);
// Before a change: missing gives an empty file; an unreadable one is set
// aside as "<path>.bad-<ms>" and gives an empty file, or the error when it
// could not be moved.
std::expected<SchedulesFile, std::string> load_schedules_for_write(const std::string& path);
// Replaces the file atomically (owner-only from the start).
std::expected<void, std::string> save_schedules_to(const std::string& path, const SchedulesFile& file);
// Removes every schedule with `id`; true when the list got shorter.
bool delete_schedule_at_detailed(SchedulesFile& file, const std::string& id);

// File order; never fails. Both take the lock.
std::vector<BriefingSchedule> list_briefing_schedules(const spine::AppHandle& app);
std::vector<BriefingSchedule> schedules_for_tray(const spine::AppHandle& app);

struct NewSchedule {
  std::string id;
  std::string label;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  bool enabled = false;
  bool tray_status_enabled = false;
  bool desktop_notifications_enabled = false;
};
std::expected<BriefingSchedule, std::string> create_briefing_schedule(const spine::AppHandle& app,
                                                                      const NewSchedule& schedule);

struct ScheduleChanges {  // an absent field stays as it is
  std::string id;
  std::optional<std::string> label;
  std::optional<std::uint8_t> hour;
  std::optional<std::uint8_t> minute;
  std::optional<bool> enabled;
  std::optional<bool> tray_status_enabled;
  std::optional<bool> desktop_notifications_enabled;
};
std::expected<BriefingSchedule, std::string> update_briefing_schedule(const spine::AppHandle& app,
                                                                      const ScheduleChanges& changes);

// True when a schedule was removed; deleting the last one clears the stored
// briefing bodies (records and checkpoints stay).
std::expected<bool, std::string> delete_briefing_schedule(const spine::AppHandle& app, const std::string& id);

}  // namespace briefing_schedules
