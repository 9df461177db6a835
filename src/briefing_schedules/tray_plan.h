// The tray's briefing rows: one per schedule, enabled or not, the most
// recently passed time first, each labelled with its 12-hour time and the
// status text the interface posted for it. The status entries live in the
// shared state only (never on disk) under their own lock, which is never
// held together with the schedules lock.
#pragma once
#include "briefing_schedules/schedules.h"
#include "spine/app_handle.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace briefing_schedules {

struct BriefingTrayItem {
  std::string text;
  std::optional<std::string> schedule_id;  // none: the placeholder

  bool operator==(const BriefingTrayItem&) const = default;
};

struct BriefingTrayPlan {
  BriefingTrayItem first;
  std::vector<BriefingTrayItem> others;
  bool submenu = false;  // three or more items in all
};

struct BriefingTrayRow {
  std::string id;  // "briefing:" + schedule id; "briefing:" alone for the placeholder
  std::string text;

  bool operator==(const BriefingTrayRow&) const = default;
};

struct BriefingTrayRows {
  std::vector<BriefingTrayRow> rows;                 // the top level of the menu
  std::optional<std::vector<BriefingTrayRow>> more;  // the "Recent Briefings" submenu
};

using TrayStatusPairs = std::vector<std::pair<std::string, std::string>>;  // schedule id, text

// "Morning Briefing (7:30 AM)", "Weekly briefing (9:00 AM)", "Briefing (12:05 PM)".
std::string format_tray_briefing_label(std::string_view label, std::uint8_t hour, std::uint8_t minute);
// `now_seconds`: the local time of day, 0 to 86,399.
BriefingTrayPlan plan_briefing_tray_menu(const std::vector<BriefingSchedule>& schedules, std::uint32_t now_seconds);
BriefingTrayRows build_briefing_tray_rows(const BriefingTrayPlan& plan, const TrayStatusPairs& statuses);

// The status of one schedule's row becomes `text` (stored as given); the
// tray is rebuilt after the lock is released.
void set_tray_briefing_status(const spine::AppHandle& app, const std::string& schedule_id, const std::string& text);
void clear_tray_briefing_status(const spine::AppHandle& app, const std::string& schedule_id);
void remove_tray_briefing_entry(std::vector<spine::TrayBriefingStatusEntry>& entries, const std::string& schedule_id);
// A copy of the posted statuses, taken under their lock.
TrayStatusPairs tray_status_pairs(const spine::AppHandle& app);

// The rows of one tray rebuild: statuses, then schedules, then the plan.
BriefingTrayRows briefing_tray_rows(const spine::AppHandle& app, std::uint32_t now_seconds);

}  // namespace briefing_schedules
