/*
 * Follows a schedule from its stored time to the row shown in the tray menu. Planning orders the
 * schedules by how recently each was due and decides on a submenu; building rows then adds the
 * posted statuses to that plan, so one plan can be reused with different statuses. The last case
 * runs the whole path with real state and a real file, and counts the refreshes that each change
 * sets off.
 */
#include "app/temp_dir.h"

#include "briefing_schedules/tray_plan.h"
#include "spine/top_hooks.h"

#include <gtest/gtest.h>

using namespace briefing_schedules;

namespace {

// Fields not named here keep their defaults. Hour and minute are narrowed to 8 bits, so pass
// values in clock range.
BriefingSchedule at(const std::string& id, const std::string& label, int hour, int minute, bool enabled = true) {
  BriefingSchedule s;
  s.id = id;
  s.label = label;
  s.hour = static_cast<std::uint8_t>(hour);
  s.minute = static_cast<std::uint8_t>(minute);
  s.enabled = enabled;
  return s;
}

// Seconds since midnight, the unit the planner expects for now: hm(7, 30) is 27000.
constexpr std::uint32_t hm(int h, int m) { return h * 3600 + m * 60; }

}  // namespace

// The word "Briefing" is added unless the label already has it in any case, so "Evening BRIEFING"
// stays as typed. Blanks around the label are trimmed, including the no-break and ideographic
// spaces, and a label of blanks alone becomes plain "Briefing". On the 12-hour clock, 0 shows as
// 12 AM and 12 as 12 PM, with minutes padded to two digits.
TEST(BriefingTrayPlan, Labels) {
  struct Case {
    const char* label;
    int hour, minute;
    const char* text;
  } cases[] = {
      {"Morning", 7, 30, "Morning Briefing (7:30 AM)"},
      {"Weekly briefing", 9, 0, "Weekly briefing (9:00 AM)"},
      {"Evening BRIEFING", 20, 30, "Evening BRIEFING (8:30 PM)"},
      {"   ", 12, 5, "Briefing (12:05 PM)"},
      {"", 0, 0, "Briefing (12:00 AM)"},
      {"\u00a0 Noon\u3000", 12, 0, "Noon Briefing (12:00 PM)"},
      {"Late", 23, 59, "Late Briefing (11:59 PM)"},
      {"Caf\u00e9", 1, 1, "Caf\u00e9 Briefing (1:01 AM)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_tray_briefing_label(c.label, c.hour, c.minute), c.text) << c.label;
}

// Rows go by time since the schedule was last due, wrapping over midnight. At 08:00, 07:30 is 1800
// seconds old and 20:30 is 41400, counted from yesterday evening, so Morning leads. At 21:00 the
// ages are 48600 for 07:30 and 1800 for 20:30, and Evening leads. Disabled schedules are placed
// like the others.
TEST(BriefingTrayPlan, OrderAndLayout) {
  struct Case {
    const char* name;
    std::vector<BriefingSchedule> schedules;
    std::uint32_t now;
    std::vector<BriefingTrayRow> rows;
    std::optional<std::vector<BriefingTrayRow>> more;
  } cases[] = {
      {"no schedules: the placeholder", {}, hm(8, 0), {{"briefing:", "Briefings\u2026"}}, std::nullopt},
      {"one disabled schedule still gets a row",
       {at("m", "Morning", 7, 30, false)}, hm(8, 0), {{"briefing:m", "Morning Briefing (7:30 AM)"}}, std::nullopt},
      {"at 08:00 the 07:30 row comes first",
       {at("e", "Evening", 20, 30), at("m", "Morning", 7, 30)}, hm(8, 0),
       {{"briefing:m", "Morning Briefing (7:30 AM)"}, {"briefing:e", "Evening Briefing (8:30 PM)"}}, std::nullopt},
      {"at 21:00 the 20:30 row comes first",
       {at("m", "Morning", 7, 30), at("e", "Evening", 20, 30)}, hm(21, 0),
       {{"briefing:e", "Evening Briefing (8:30 PM)"}, {"briefing:m", "Morning Briefing (7:30 AM)"}}, std::nullopt},
      {"a time of exactly now is age 0; equal times keep file order",
       {at("b", "B", 6, 0), at("n", "Now", 9, 0), at("a", "A", 6, 0)}, hm(9, 0),
       {{"briefing:n", "Now Briefing (9:00 AM)"}},
       std::vector<BriefingTrayRow>{{"briefing:b", "B Briefing (6:00 AM)"}, {"briefing:a", "A Briefing (6:00 AM)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_briefing_tray_menu(c.schedules, c.now);
    // One or two schedules are shown as plain rows. From three on, the newest stays at the top and
    // the rest move to the submenu in the same order.
    EXPECT_EQ(plan.submenu, c.schedules.size() >= 3);
    auto rows = build_briefing_tray_rows(plan, {});
    EXPECT_EQ(rows.rows, c.rows);
    EXPECT_EQ(rows.more, c.more);
  }
  auto placeholder = plan_briefing_tray_menu({}, 0);
  // The placeholder item carries no id, which is why its row id above is the bare "briefing:"
  // prefix.
  EXPECT_EQ(placeholder.first, (BriefingTrayItem{"Briefings\u2026", std::nullopt}));
}

TEST(BriefingTrayPlan, StatusSuffixes) {
  // At 08:00 Morning is the most recent, so rows[0] below is its row.
  auto plan = plan_briefing_tray_menu({at("m", "Morning", 7, 30), at("e", "Evening", 20, 30)}, hm(8, 0));
  // Blanks decide only whether there is a suffix at all. A status with any other text is kept as
  // posted, so " 2 new " leaves two spaces after the dot. Pairs for other ids, or for schedules
  // that no longer exist, have no effect on this row.
  struct Case {
    const char* name;
    TrayStatusPairs statuses;
    std::string morning;
  } cases[] = {
      {"a posted status", {{"m", "3 need attention"}}, "Morning Briefing (7:30 AM) \u00b7 3 need attention"},
      {"blanks only: no suffix", {{"m", "   "}}, "Morning Briefing (7:30 AM)"},
      {"kept as posted, untrimmed", {{"m", " 2 new "}}, "Morning Briefing (7:30 AM) \u00b7  2 new "},
      {"the first pair of an id wins", {{"m", "one"}, {"m", "two"}}, "Morning Briefing (7:30 AM) \u00b7 one"},
      {"another schedule's status", {{"e", "done"}, {"gone", "x"}}, "Morning Briefing (7:30 AM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_briefing_tray_rows(plan, c.statuses).rows[0].text, c.morning);
  }
  // An empty id in the pairs must not match the placeholder, whose own id is absent.
  auto none = build_briefing_tray_rows(plan_briefing_tray_menu({}, 0), {{"", "x"}});
  EXPECT_EQ(none.rows[0].text, "Briefings\u2026") << "the placeholder never has a status";
}

TEST(BriefingTrayStatus, SetClearAndRebuild) {
  testing_support::TempDir dir;
  spine::AppState state;
  spine::AppHandle app{&state, nullptr, dir.path()};
  int refreshes = 0;
  spine::top_hooks().refresh_tray = [&](const spine::AppHandle& h) {
    // The status lock is free again when the tray is rebuilt.
    EXPECT_TRUE(h.state->tray_briefing_status.mutex.try_lock());
    // Gives back the lock that try_lock just took; otherwise the next status change would wait on
    // it forever.
    h.state->tray_briefing_status.mutex.unlock();
    ++refreshes;
  };
  set_tray_briefing_status(app, "m", "first");
  // A second status for the same id replaces the first and keeps a single pair.
  set_tray_briefing_status(app, "m", "3 need attention");
  set_tray_briefing_status(app, "other", "x");
  EXPECT_EQ(tray_status_pairs(app), (TrayStatusPairs{{"m", "3 need attention"}, {"other", "x"}}));
  ASSERT_TRUE(create_briefing_schedule(app, {"m", "Morning", 7, 30, true, true, false}));
  // Joins the schedule read from the file with the status held in the state, so both must go
  // through the same handle.
  auto rows = briefing_tray_rows(app, hm(8, 0));
  EXPECT_EQ(rows.rows, (std::vector<BriefingTrayRow>{{"briefing:m", "Morning Briefing (7:30 AM) \u00b7 3 need attention"}}));
  clear_tray_briefing_status(app, "m");
  // Clearing an id that was never set changes no pair but still refreshes the tray.
  clear_tray_briefing_status(app, "never-set");
  EXPECT_EQ(tray_status_pairs(app), (TrayStatusPairs{{"other", "x"}}));
  EXPECT_EQ(briefing_tray_rows(app, hm(8, 0)).rows[0].text, "Morning Briefing (7:30 AM)");
  // Three sets, one create and two clears.
  EXPECT_EQ(refreshes, 3 + 1 + 2);
  // The hook refers to locals of this test, so it is removed before they go out of scope.
  spine::top_hooks().refresh_tray = nullptr;
}
