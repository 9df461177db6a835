/*
 * Exercises the schedule store against a real schedules.json in a temporary folder, comparing the
 * returned values with the bytes on disk. Each fixture brings its own folder and counts tray
 * refreshes through a process-wide hook, so side effects can be checked along with results. The
 * later cases set out how a damaged file is treated: readers log the reason and leave it as it is,
 * while writers first move it aside and then go on from an empty list.
 */
#include "app/temp_dir.h"

#include "briefing_schedules/schedules.h"
#include "spine/log.h"
#include "spine/top_hooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using namespace briefing_schedules;
namespace fs = std::filesystem;

namespace {

// The folder is declared first because the handle and the file path are initialised from it, and
// members are built in declaration order.
struct Fixture {
  testing_support::TempDir dir;
  spine::AppHandle app{nullptr, nullptr, dir.path()};
  std::string file = dir.file("schedules.json");
  int refreshes = 0;
  Fixture() {
    // The log file is chosen once per process: one folder outlives the cases.
    static testing_support::TempDir log_dir;
    spine::init_log_file(log_dir.path());
    // The hook captures this, so it must not outlive the fixture.
    spine::top_hooks().refresh_tray = [this](const spine::AppHandle&) { ++refreshes; };
  }
  // Clears the shared hook. Two fixtures must not overlap in time, or the end of one would stop
  // the counting of the other; the loops below therefore create theirs inside the loop body.
  ~Fixture() { spine::top_hooks().refresh_tray = nullptr; }
  std::string log() const { return testing_support::read_file(*spine::log_file_path()); }
  // Directory order is unspecified, so callers compare the count, or read the path only when there
  // is exactly one.
  std::vector<std::string> set_aside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("schedules.json.bad-")) out.push_back(e.path().string());
    return out;
  }
};

// The tray flag differs from the other two, so mixing it up with either of them shows in the
// written file.
NewSchedule morning(const std::string& id = "m") { return {id, "Morning", 7, 30, true, false, true}; }

}  // namespace

TEST(BriefingSchedules, CreateWritesThePrettyFileOwnerOnly) {
  Fixture f;
  auto s = create_briefing_schedule(f.app, morning());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->created_at, s->updated_at);
  EXPECT_GT(s->created_at, 0);
  // The file is compared byte for byte: two-space indent, this key order, and no newline at the
  // end. Only the timestamps are filled in from the result, and both use created_at because a new
  // schedule has equal times.
  std::string expected = R"({
  "version": 1,
  "schedules": [
    {
      "id": "m",
      "label": "Morning",
      "hour": 7,
      "minute": 30,
      "enabled": true,
      "trayStatusEnabled": false,
      "desktopNotificationsEnabled": true,
      "createdAt": )" + std::to_string(s->created_at) + R"(,
      "updatedAt": )" + std::to_string(s->created_at) + R"(
    }
  ]
})";
  EXPECT_EQ(testing_support::read_file(f.file), expected);
  // Masking with perms::all drops the set-id and sticky bits, which leaves 0600 for the file and
  // 0700 for its folder.
  EXPECT_EQ(fs::status(f.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(f.dir.path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(list_briefing_schedules(f.app), std::vector{*s});
  EXPECT_EQ(f.refreshes, 1);
}

// A create that fails leaves the file byte for byte as it was. The hour is checked before the
// minute, so with both out of range only the hour is reported.
TEST(BriefingSchedules, CreateAndUpdateErrors) {
  struct Case {
    const char* name;
    NewSchedule create;
    std::string error;
  } cases[] = {
      {"hour 24", {"x", "", 24, 0, true, true, true}, "hour must be 0-23, got 24"},
      {"hour 24 and minute 60: only the hour", {"x", "", 24, 60, true, true, true}, "hour must be 0-23, got 24"},
      {"minute 60", {"x", "", 23, 60, true, true, true}, "minute must be 0-59, got 60"},
      {"a repeated id", morning(), "a schedule with id m already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(create_briefing_schedule(f.app, morning()));
    std::string before = testing_support::read_file(f.file);
    auto r = create_briefing_schedule(f.app, c.create);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(testing_support::read_file(f.file), before);
    // One refresh from the successful create plus one from the failed one.
    EXPECT_EQ(f.refreshes, 2) << "the tray is rebuilt after a failed create too";
  }
  Fixture f;
  EXPECT_FALSE(fs::exists(f.file));
  ASSERT_FALSE(create_briefing_schedule(f.app, {"x", "", 24, 0, true, true, true}));
  EXPECT_FALSE(fs::exists(f.file)) << "an invalid time never touches the file";
  // 23:59 is the upper edge of both ranges, and an empty label is accepted.
  EXPECT_TRUE(create_briefing_schedule(f.app, {"late", "", 23, 59, false, false, false}));

  // The time is checked before the id is looked up: an unknown id with hour 30 reports the hour.
  // The unknown id is reported only once the times given are valid or absent.
  EXPECT_EQ(update_briefing_schedule(f.app, {"nope", {}, 30, {}, {}, {}, {}}).error(), "hour must be 0-23, got 30");
  EXPECT_EQ(update_briefing_schedule(f.app, {"late", {}, {}, 61, {}, {}, {}}).error(), "minute must be 0-59, got 61");
  EXPECT_EQ(update_briefing_schedule(f.app, {"nope", {}, {}, {}, {}, {}, {}}).error(), "no schedule with id nope");
}

TEST(BriefingSchedules, UpdateReplacesOnlyThePresentFields) {
  Fixture f;
  auto created = create_briefing_schedule(f.app, morning());
  ASSERT_TRUE(created);
  // An update with no fields present still succeeds and renews updated_at.
  auto same = update_briefing_schedule(f.app, {"m", {}, {}, {}, {}, {}, {}});
  ASSERT_TRUE(same);
  auto expected = *created;
  // The new time is copied over because it cannot be predicted; the check after it allows
  // equality, since both calls may fall on the same clock reading.
  expected.updated_at = same->updated_at;
  EXPECT_EQ(*same, expected);
  EXPECT_GE(same->updated_at, created->updated_at);

  // An empty label and a false flag are present values, so they replace the old ones; only an
  // absent field keeps what was stored.
  auto changed = update_briefing_schedule(f.app, {"m", "", 20, 5, false, true, false});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->label, "");
  EXPECT_EQ(changed->hour, 20);
  EXPECT_EQ(changed->minute, 5);
  EXPECT_FALSE(changed->enabled);
  EXPECT_TRUE(changed->tray_status_enabled);
  EXPECT_FALSE(changed->desktop_notifications_enabled);
  EXPECT_EQ(changed->created_at, created->created_at);
  EXPECT_EQ(list_briefing_schedules(f.app), std::vector{*changed});
}

// Removing the last schedule also removes the briefing bodies and the exports folder, while
// briefings.jsonl and the checkpoints stay. As long as one schedule is left, the bodies are kept.
TEST(BriefingSchedules, DeleteTheLastClearsBodiesButKeepsRecordsAndCheckpoints) {
  Fixture f;
  ASSERT_TRUE(create_briefing_schedule(f.app, morning("a")));
  ASSERT_TRUE(create_briefing_schedule(f.app, morning("b")));
  for (const char* name : {"briefing_bodies.jsonl", "briefings.jsonl", "briefing_checkpoints.jsonl"})
    testing_support::write_file(f.dir.file(name), "{}\n");
  fs::create_directories(f.dir.file("briefing_exports"));

  std::string before = testing_support::read_file(f.file);
  auto mtime = fs::last_write_time(f.file);
  // An unknown id gives false, not an error, and the file is not written again. The modification
  // time is compared as well because a rewrite with equal content would pass the text check.
  EXPECT_EQ(delete_briefing_schedule(f.app, "zzz"), false);
  EXPECT_EQ(testing_support::read_file(f.file), before);
  EXPECT_EQ(fs::last_write_time(f.file), mtime) << "not rewritten";

  EXPECT_EQ(delete_briefing_schedule(f.app, "a"), true);
  EXPECT_TRUE(fs::exists(f.dir.file("briefing_bodies.jsonl"))) << "one schedule is left";
  EXPECT_EQ(delete_briefing_schedule(f.app, "b"), true);
  EXPECT_EQ(testing_support::read_file(f.file), "{\n  \"version\": 1,\n  \"schedules\": []\n}");
  EXPECT_FALSE(fs::exists(f.dir.file("briefing_bodies.jsonl")));
  EXPECT_FALSE(fs::exists(f.dir.file("briefing_exports")));
  EXPECT_TRUE(fs::exists(f.dir.file("briefings.jsonl")));
  EXPECT_TRUE(fs::exists(f.dir.file("briefing_checkpoints.jsonl")));
  // Two creates and three deletes: the delete that found nothing refreshes the tray too.
  EXPECT_EQ(f.refreshes, 2 + 3);
}

TEST(BriefingSchedules, ReadingRules) {
  // A readable schedule with two oddities: hour 30, which create would refuse, and an unknown key.
  // Loading accepts both, so the range check applies to new input and not to what is already
  // stored.
  const std::string one = R"({"id":"a","label":"L","hour":30,"minute":0,"enabled":true,"trayStatusEnabled":true,)"
                          R"("desktopNotificationsEnabled":false,"createdAt":1,"updatedAt":2,"extra":[1]})";
  // Faults are weighed by where they sit. One inside a single schedule, such as a missing or
  // repeated key, drops that schedule and keeps its neighbours. One at the top level, such as a
  // wrong version, a repeated or mistyped key, or broken text, fails the whole load with a reason.
  struct Case {
    const char* name;
    std::string text;
    std::size_t schedules;  // when readable
    std::string reason;     // when not
  } cases[] = {
      {"no version key reads as version 1", R"({"schedules":[)" + one + "]}", 1, ""},
      {"no schedules key", R"({"version":1})", 0, ""},
      {"a hand-written hour of 30 is kept", R"({"version":1,"schedules":[)" + one + "]}", 1, ""},
      {"version 2", R"({"version":2,"schedules":[]})", 0, "version mismatch: found 2 expected 1"},
      {"a schedule without createdAt is left out alone",
       R"({"schedules":[{"id":"b","label":"L","hour":1,"minute":0,"enabled":true,)"
       R"("trayStatusEnabled":true,"desktopNotificationsEnabled":false,"updatedAt":2},)" + one + "]}",
       1, ""},
      {"a schedule with a repeated key is left out alone",
       R"({"schedules":[)" + one + R"(,{"id":"b","id":"c"}]})", 1, ""},
      {"a schedule that is no object is left out alone", R"({"schedules":[5,)" + one + "]}", 1, ""},
      {"a repeated key", R"({"version":1,"version":1})", 0, "parse failed: duplicate field `version`"},
      {"a mistyped key", R"({"version":"1"})", 0, "parse failed: invalid type: string for field `version`"},
      {"not JSON", "{", 0, "parse failed: "},
      {"not UTF-8", "{\"schedules\":[], \"x\":\"\xff\"}", 0, "read failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testing_support::write_file(f.file, c.text);
    auto loaded = load_schedules(f.file);
    if (c.reason.empty()) {
      ASSERT_EQ(loaded.kind, LoadOutcome::Kind::Loaded) << loaded.reason;
      EXPECT_EQ(list_briefing_schedules(f.app).size(), c.schedules);
      continue;
    }
    ASSERT_EQ(loaded.kind, LoadOutcome::Kind::Failed);
    // Only the start is compared: for broken JSON or bad UTF-8 the table gives just the prefix,
    // and the detail that follows is left open.
    EXPECT_TRUE(loaded.reason.starts_with(c.reason)) << loaded.reason;
    EXPECT_TRUE(list_briefing_schedules(f.app).empty());
    EXPECT_NE(f.log().find("[tandrel:schedules] stage=load_corrupt reason=" + c.reason), std::string::npos) << f.log();
    EXPECT_EQ(testing_support::read_file(f.file), c.text) << "readers leave the file alone";
  }
  Fixture f;
  // A missing file is an outcome of its own and not a failure. Listing, a failed update and a
  // delete that finds nothing must all leave it missing.
  EXPECT_EQ(load_schedules(f.file).kind, LoadOutcome::Kind::Missing);
  EXPECT_TRUE(list_briefing_schedules(f.app).empty());
  EXPECT_FALSE(fs::exists(f.file));
  EXPECT_EQ(update_briefing_schedule(f.app, {"a", {}, {}, {}, {}, {}, {}}).error(), "no schedule with id a");
  EXPECT_EQ(delete_briefing_schedule(f.app, "a"), false);
  EXPECT_FALSE(fs::exists(f.file));
}

// The damaged content survives unchanged under a new name, and the new file holds only the
// schedule just created.
TEST(BriefingSchedules, AWriterSetsAnUnreadableFileAsideBeforeReplacingIt) {
  Fixture f;
  const std::string damaged = R"({"version":2,"schedules":[]})";
  testing_support::write_file(f.file, damaged);
  ASSERT_TRUE(create_briefing_schedule(f.app, morning()));
  auto aside = f.set_aside();
  ASSERT_EQ(aside.size(), 1u);
  // The suffix is digits only.
  EXPECT_TRUE(std::regex_match(fs::path(aside[0]).filename().string(), std::regex(R"(schedules\.json\.bad-\d+)")));
  EXPECT_EQ(testing_support::read_file(aside[0]), damaged);
  EXPECT_EQ(list_briefing_schedules(f.app).size(), 1u);
  EXPECT_NE(f.log().find("[tandrel:schedules] stage=quarantine reason=version mismatch: found 2 expected 1 to=" + aside[0]),
            std::string::npos);

  // After quarantine, an update of an id that only the damaged copy had is unknown.
  testing_support::write_file(f.file, "{garbage");
  // The update fails, yet the unreadable file has already been moved aside. With the first copy
  // that makes two, so the second must get a name of its own and not overwrite the first.
  EXPECT_EQ(update_briefing_schedule(f.app, {"m", {}, {}, {}, {}, {}, {}}).error(), "no schedule with id m");
  EXPECT_EQ(f.set_aside().size(), 2u);
}
