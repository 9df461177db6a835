/*
 * Turns the schedules and the status texts posted for them into tray menu rows. A rebuild through
 * briefing_tray_rows copies the statuses, fetches the schedules, orders them into a plan of
 * labelled items, and then joins items to statuses by schedule id. Planning and row building use
 * their arguments alone, so the time of day is passed in. Posting or clearing a status edits the
 * entries in the shared state first and calls the refresh hook afterwards.
 */
#include "briefing_schedules/tray_plan.h"

#include "spine/top_hooks.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace briefing_schedules {

namespace {

constexpr std::uint32_t kDay = 86'400;

// Unicode white space as UTF-8: the ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t space_at(std::string_view s, std::size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

bool is_lead(unsigned char c) { return (c & 0xC0) != 0x80; }

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back to the first byte of the last code point, since white space can be several bytes
    // long: for a trailing C2 A0 it goes from A0 to C2, and both bytes go at once.
    std::size_t start = end - 1;
    while (start > begin && !is_lead(s[start])) --start;
    if (space_at(s, start) != end - start) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool ends_with_briefing(std::string_view s) {
  constexpr std::string_view word = "briefing";
  if (s.size() < word.size()) return false;
  auto tail = s.substr(s.size() - word.size());
  // Compares bytes with no word boundary, so "Debriefing" matches as well. The cast is needed
  // because tolower is undefined for negative char values.
  return std::equal(tail.begin(), tail.end(), word.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

BriefingTrayRow row_of(const BriefingTrayItem& item, const TrayStatusPairs& statuses) {
  BriefingTrayRow row{"briefing:" + item.schedule_id.value_or(""), item.text};
  // The placeholder has no schedule, so no status is looked up for it.
  if (!item.schedule_id) return row;
  auto it = std::find_if(statuses.begin(), statuses.end(), [&](const auto& p) { return p.first == *item.schedule_id; });
  // The trim only decides whether the status is blank; the text is appended untrimmed.
  if (it != statuses.end() && !trim_unicode(it->second).empty()) row.text += " \u00b7 " + it->second;
  return row;
}

void refresh_tray(const spine::AppHandle& app) {
  if (const auto& refresh = spine::top_hooks().refresh_tray) refresh(app);
}

}  // namespace

std::string format_tray_briefing_label(std::string_view label, std::uint8_t hour, std::uint8_t minute) {
  // Hour 0 gives 12 AM, 12 gives 12 PM and 13 gives 1 PM.
  unsigned h = hour % 12 == 0 ? 12 : hour % 12;
  std::string time = fmt::format("{}:{:02} {}", h, minute, hour < 12 ? "AM" : "PM");
  auto trimmed = trim_unicode(label);
  if (trimmed.empty()) return "Briefing (" + time + ")";
  // A lower-cased non-ASCII letter never turns into ASCII "briefing".
  if (ends_with_briefing(trimmed)) return fmt::format("{} ({})", trimmed, time);
  return fmt::format("{} Briefing ({})", trimmed, time);
}

BriefingTrayPlan plan_briefing_tray_menu(const std::vector<BriefingSchedule>& schedules, std::uint32_t now_seconds) {
  if (schedules.empty()) return {{"Briefings\u2026", std::nullopt}, {}, false};
  // Seconds since the schedule's time last came round. At 8:00 (28,800), 7:30 (27,000) has age
  // 1,800, while 9:00 (32,400) wraps to yesterday's and has age 82,800, so 7:30 sorts first. A
  // time equal to now has age 0.
  auto age = [&](const BriefingSchedule& s) {
    std::uint32_t at = s.hour * 3600u + s.minute * 60u;
    // Hand-written hours above 23 still order without wrapping below zero.
    return (now_seconds % kDay + kDay - at % kDay) % kDay;
  };
  std::vector<const BriefingSchedule*> sorted;
  for (const auto& s : schedules) sorted.push_back(&s);
  // Stable, so schedules with the same time keep their file order.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const auto* a, const auto* b) { return age(*a) < age(*b); });
  BriefingTrayPlan plan;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    BriefingTrayItem item{format_tray_briefing_label(sorted[i]->label, sorted[i]->hour, sorted[i]->minute), sorted[i]->id};
    if (i == 0) plan.first = std::move(item);
    else plan.others.push_back(std::move(item));
  }
  plan.submenu = sorted.size() >= 3;
  return plan;
}

BriefingTrayRows build_briefing_tray_rows(const BriefingTrayPlan& plan, const TrayStatusPairs& statuses) {
  BriefingTrayRows out;
  out.rows.push_back(row_of(plan.first, statuses));
  std::vector<BriefingTrayRow> others;
  for (const auto& item : plan.others) others.push_back(row_of(item, statuses));
  // With a submenu only the first item stays at the top level; otherwise `more` stays unset and
  // the others follow it there.
  if (plan.submenu) out.more = std::move(others);
  else out.rows.insert(out.rows.end(), others.begin(), others.end());
  return out;
}

void set_tray_briefing_status(const spine::AppHandle& app, const std::string& schedule_id, const std::string& text) {
  if (app.state) {
    app.state->tray_briefing_status.with([&](auto& entries) {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.schedule_id == schedule_id; });
      if (it != entries.end()) it->text = text;
      else entries.push_back({schedule_id, text});
    });
  }
  // Runs after the entries are released, because a rebuild reads them again through
  // tray_status_pairs. It runs even when there is no state to store the text in.
  refresh_tray(app);
}

void remove_tray_briefing_entry(std::vector<spine::TrayBriefingStatusEntry>& entries, const std::string& schedule_id) {
  // Takes no lock and refreshes nothing; the caller must already have access to the entries, as
  // clear_tray_briefing_status does inside `with`.
  std::erase_if(entries, [&](const auto& e) { return e.schedule_id == schedule_id; });
}

void clear_tray_briefing_status(const spine::AppHandle& app, const std::string& schedule_id) {
  if (app.state) app.state->tray_briefing_status.with([&](auto& entries) { remove_tray_briefing_entry(entries, schedule_id); });
  refresh_tray(app);
}

TrayStatusPairs tray_status_pairs(const spine::AppHandle& app) {
  TrayStatusPairs out;
  if (!app.state) return out;
  app.state->tray_briefing_status.with([&](const auto& entries) {
    for (const auto& e : entries) out.emplace_back(e.schedule_id, e.text);
  });
  return out;
}

BriefingTrayRows briefing_tray_rows(const spine::AppHandle& app, std::uint32_t now_seconds) {
  // Copied before the schedules are fetched, so the two locks are never nested. A status whose
  // schedule is gone by then matches no item and is not shown.
  auto statuses = tray_status_pairs(app);
  auto plan = plan_briefing_tray_menu(schedules_for_tray(app), now_seconds);
  return build_briefing_tray_rows(plan, statuses);
}

}  // namespace briefing_schedules
