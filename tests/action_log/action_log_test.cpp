// The action log file, its rotation, its queries and the account aliases.
#include "app/temp_dir.h"

#include "action_log/action_log.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using analytics::AnalyticsEvent;
using testing_support::read_file;
using testing_support::write_file;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;

// A last line without a newline still counts, and a closing newline adds no empty line, so the
// size is the number of lines as a reader sees them.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

AnalyticsEvent ev(std::string id, std::int64_t ts, std::string account = "acc1", std::string action = "archived") {
  AnalyticsEvent e;
  e.id = std::move(id);
  e.ts = ts;
  e.account_id = std::move(account);
  e.action = std::move(action);
  return e;
}

// The data directory is declared first because the handle and both paths are built from it. The
// action log keeps state for the whole process, so it is reset on both sides of a test.
struct Log : ::testing::Test {
  testing_support::TempDir dir;
  spine::AppHandle app{nullptr, nullptr, dir.path()};
  std::string log = dir.file("analytics.jsonl");
  std::string overflow = dir.file("analytics.1.jsonl");
  void SetUp() override { analytics::reset_for_tests(); }
  void TearDown() override { analytics::reset_for_tests(); }
  // An ASSERT in a helper leaves only the helper; the test is marked failed but carries on with
  // the next statement.
  void append(const AnalyticsEvent& e) { ASSERT_TRUE(analytics::record_analytics_event(app, e)); }
  analytics::QueryResult query(std::int64_t start, std::int64_t end,
                               std::optional<std::vector<std::string>> accounts = std::nullopt,
                               std::optional<std::vector<std::string>> actions = std::nullopt) {
    auto r = analytics::query_analytics(app, start, end, accounts, actions);
    EXPECT_TRUE(r) << r.error();
    // Gives an empty result on failure, so a caller can look at its fields after the failure has
    // been recorded.
    return r ? *r : analytics::QueryResult{};
  }
  // A fresh log of `events`, checked as appended and as a fresh process reads it.
  void each_reading(const std::vector<AnalyticsEvent>& events, const std::function<void(const char*)>& check) {
    // The state is dropped before the file, so nothing remembered about the old log is carried
    // into the new one.
    analytics::reset_for_tests();
    std::filesystem::remove(log);
    for (const auto& e : events) append(e);
    check("as appended");
    // Discards the index built while appending, so the second check has to read the lines back
    // from the file.
    analytics::reset_for_tests();
    check("read again");
  }
};

TEST_F(Log, LinesCarryTheRequiredKeysFirstAndOptionalOnesOnlyWhenPresent) {
  auto full = ev("item1:archived", 1700000000123, "acc1");
  full.matched_rule_id = "r1";
  full.category = "newsletter";
  full.confidence = 87.5;
  full.activity_item_id = "item1";
  auto preview = ev("item2:moved", -5, "acc2", "moved");
  // The preview flag appears as a key only when it is true; the two other events have no previewed
  // key in their lines.
  preview.previewed = true;
  append(ev("a:label", 7, "acc1", "label"));
  append(full);
  append(preview);
  EXPECT_EQ(lines_of(log), (std::vector<std::string>{
                               R"({"id":"a:label","ts":7,"accountId":"acc1","action":"label"})",
                               R"({"id":"item1:archived","ts":1700000000123,"accountId":"acc1","action":"archived",)"
                               R"("matchedRuleId":"r1","category":"newsletter","confidence":87.5,"activityItemId":"item1"})",
                               R"({"id":"item2:moved","ts":-5,"accountId":"acc2","action":"moved","previewed":true})"}));
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Only the owner may read or write the log, since it tells about the user's mail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = analytics::read_all_events(app);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].confidence, 87.5);
  EXPECT_EQ(back[1].activity_item_id, "item1");
  EXPECT_TRUE(back[2].previewed);
  EXPECT_EQ(back[2].ts, -5);
}

TEST_F(Log, ReadingSkipsEveryDamagedLineAndGoesOn) {
  struct Case {
    const char* line;
    bool readable;
  } cases[] = {
      {R"({"id":"ok","ts":1,"accountId":"a","action":"moved","category":null,"confidence":null,"x":1})", true},
      {R"(  {"id":"ws","ts":2,"accountId":"a","action":"moved"}  )", true},
      {R"({"id":"noTs","accountId":"a","action":"moved"})", false},
      {R"({"id":"floatTs","ts":1.5,"accountId":"a","action":"moved"})", false},
      {R"({"id":"badConf","ts":3,"accountId":"a","action":"moved","confidence":"high"})", false},
      {R"({"id":"two","ts":3,"accountId":"a","action":"moved"} {})", false},
      {"{\"id\":\"\xff\xfe\",\"ts\":4,\"accountId\":\"a\",\"action\":\"moved\"}", false},
      {"[1,2]", false},
      {"", false},
      {R"({"id":"last","ts":5,"accountId":"a","action":"moved"})", true},
  };
  // The cases become one file in their order, with good lines first and last, so a reader that
  // stopped at a bad line would miss the id last.
  std::string text;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    text += std::string(c.line) + "\n";
    if (c.readable) want.push_back(c.line);
  }
  write_file(log, text);
  auto events = analytics::read_all_events(app);
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id);
  // The line of bytes that are not UTF-8 hides nothing after it.
  EXPECT_EQ(ids, (std::vector<std::string>{"ok", "ws", "last"}));
}

TEST_F(Log, EveryFormOfALineReadsAsOneJsonParserWouldReadIt) {
  // A repeated key takes its last value. ts must be an integer that fits 64 bits, so 1e3, 01 and
  // 99999999999999999999 are refused, while confidence is a real number and may be 1e2. An
  // unescaped tab and malformed UTF-8 refuse the line.
  struct Case {
    std::string line;
    std::optional<std::string> id;  // nullopt: not an event
  } cases[] = {
      {R"({"id":"a\"b\u00e9","ts":1,"accountId":"x","action":"moved"})", "a\"b\xc3\xa9"},
      {R"({"id":"nested","ts":1,"accountId":"x","action":"moved","extra":{"y":[1,2]}})", "nested"},
      {R"({"id":"dup","ts":1,"accountId":"x","action":"moved","id":"last"})", "last"},
      {R"({"id":"neg","ts":-0,"accountId":"x","action":"moved","confidence":1e2,"previewed":null})", "neg"},
      {"{\"id\":\"caf\xc3\xa9\",\"ts\":1,\"accountId\":\"x\",\"action\":\"moved\"}", "caf\xc3\xa9"},
      {R"({"id":"big","ts":99999999999999999999,"accountId":"x","action":"moved"})", std::nullopt},
      {R"({"id":"exp","ts":1e3,"accountId":"x","action":"moved"})", std::nullopt},
      {R"({"id":"lead","ts":01,"accountId":"x","action":"moved"})", std::nullopt},
      {R"({"id":"pv","ts":1,"accountId":"x","action":"moved","previewed":"yes"})", std::nullopt},
      {R"({"id":"open","ts":1,"accountId":"x","action":"moved")", std::nullopt},
      {R"({"id":"comma","ts":1,"accountId":"x","action":"moved",})", std::nullopt},
      {"{\"id\":\"surrogate\xed\xa0\x80\",\"ts\":1,\"accountId\":\"x\",\"action\":\"moved\"}", std::nullopt},
      {"{\"id\":\"overlong\xc0\xaf\",\"ts\":1,\"accountId\":\"x\",\"action\":\"moved\"}", std::nullopt},
      {"{\"id\":\"tab\there\",\"ts\":1,\"accountId\":\"x\",\"action\":\"moved\"}", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = analytics::parse_event_line(c.line);
    if (c.id) {
      ASSERT_TRUE(e) << c.line << ": " << e.error();
      EXPECT_EQ(e->id, *c.id);
    } else {
      EXPECT_FALSE(e) << c.line;
    }
  }
  // Index 3 is the case named neg; a case inserted before it would shift this. Its ts of -0 reads
  // as 0 and 1e2 reads as 100.
  auto neg = analytics::parse_event_line(cases[3].line);
  EXPECT_EQ(neg->ts, 0);
  EXPECT_EQ(neg->confidence, 100.0);
}

TEST_F(Log, RotationMovesTheOldestLinesToTheOverflowWithoutLosingAny) {
  // More than 10 lines start a rotation, which leaves the newest 6 in the log.
  analytics::set_rotation_limits_for_tests(10, 6);
  write_file(overflow, "older\n");
  std::string text;
  // Nine events and the damaged line make exactly 10, which is still within the limit.
  for (int i = 0; i < 9; ++i) text += analytics::event_line(ev("e" + std::to_string(i), i)) + "\n";
  text += "\xff not text\n";  // a damaged line is moved like any other
  // Without its final newline the damaged line would run into the next event, so the append has to
  // end it first. The comparison with before further down depends on that.
  write_file(log, text.substr(0, text.size() - 1));  // last line cut short
  auto before = lines_of(log);
  ASSERT_EQ(before.size(), 10u);

  append(ev("e10", 10));  // 11 lines > 10
  // The rotation may still be running when the append returns, so the files are compared only
  // after waiting.
  analytics::wait_for_rotation();
  auto kept = lines_of(log);
  auto moved = lines_of(overflow);
  ASSERT_EQ(kept.size(), 6u);
  ASSERT_EQ(moved.size(), 6u);
  EXPECT_EQ(moved[0], "older");
  // Leaves out the line that was there before and joins the rest with the kept ones. Comparing
  // sequences, not sets, also proves that the order was preserved and nothing was doubled.
  std::vector<std::string> all(moved.begin() + 1, moved.end());
  all.insert(all.end(), kept.begin(), kept.end());
  before.push_back(analytics::event_line(ev("e10", 10)));
  EXPECT_EQ(all, before);
  struct stat st{};
  ASSERT_EQ(::stat(overflow.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Four appends bring the log from 6 to 10 lines, which is not above the limit, so the overflow
  // keeps its size.
  for (int i = 11; i < 15; ++i) append(ev("e" + std::to_string(i), i));  // back to 10: no rotation
  EXPECT_EQ(lines_of(log).size(), 10u);
  EXPECT_EQ(lines_of(overflow).size(), 6u);
}

TEST_F(Log, LinesAddedBehindTheLogsBackAreCountedBeforeTheNextAppend) {
  analytics::set_rotation_limits_for_tests(10, 6);
  for (int i = 0; i < 5; ++i) append(ev("e" + std::to_string(i), i));
  std::string more;
  for (int i = 5; i < 10; ++i) more += analytics::event_line(ev("e" + std::to_string(i), i)) + "\n";
  // Five more lines reach the file without the log's knowledge. Counting only its own appends it
  // would reach 6 and not rotate; counting the file it reaches 11 with the next one.
  write_file(log, read_file(log) + more);
  append(ev("e10", 10));
  analytics::wait_for_rotation();
  EXPECT_EQ(lines_of(log).size(), 6u);
  EXPECT_EQ(lines_of(overflow).size(), 5u);

  // A log replaced by another file is counted afresh as well.
  write_file(log, analytics::event_line(ev("x", 1)) + "\n");
  // Removed so that the last check can tell whether a new overflow is made. The log now has one
  // line plus the appended one, far below the limit.
  std::filesystem::remove(overflow);
  append(ev("y", 2));
  EXPECT_EQ(lines_of(log).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(overflow));
}

// SIGKILL cannot be caught, so no destructor or handler tidies up. The chosen step lies after the
// moved lines reached the overflow and before the log is replaced.
void kill_self(const char* step) {
  if (std::string(step) == "overflow written") ::raise(SIGKILL);
}

TEST_F(Log, AKillDuringTheRotationLeavesEveryLineInTheLogOrTheOverflow) {
  analytics::set_rotation_limits_for_tests(10, 6);
  // A set, because lines already in the overflow when the kill came may be moved there again. The
  // test asks that no line is lost, not that none appears twice.
  std::set<std::string> appended;
  for (int i = 0; i < 10; ++i) {
    append(ev("e" + std::to_string(i), i));
    appended.insert(analytics::event_line(ev("e" + std::to_string(i), i)));
  }
  // The child inherits the ten counted lines, so its single append is the one that starts a
  // rotation. The parent keeps its own state and has no hook.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    analytics::set_rotation_hook_for_tests(kill_self);
    (void)analytics::record_analytics_event(app, ev("e10", 10));
    analytics::wait_for_rotation();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the hook not fired, the child would have left by _exit(0) and this check would fail, so
  // the test cannot pass without a kill.
  ASSERT_TRUE(WIFSIGNALED(status));
  appended.insert(analytics::event_line(ev("e10", 10)));
  EXPECT_EQ(lines_of(log).size(), 11u);  // the log was not touched yet

  analytics::reset_for_tests();  // a fresh process
  analytics::set_rotation_limits_for_tests(10, 6);
  // The log had 11 lines left, so this is the twelfth. The rotation starts over and again leaves
  // 6.
  append(ev("e11", 11));
  analytics::wait_for_rotation();
  appended.insert(analytics::event_line(ev("e11", 11)));
  auto kept = lines_of(log);
  EXPECT_EQ(kept.size(), 6u);
  std::set<std::string> found(kept.begin(), kept.end());
  for (const auto& l : lines_of(overflow)) found.insert(l);
  EXPECT_EQ(found, appended);
}

// The hook is a plain function that receives only the step name, so the test passes its handle
// through this global, which must be set before the rotation starts.
const spine::AppHandle* g_rotating_app = nullptr;
void append_while_rotating(const char* step) {
  // At this step the rotation has read the log and not yet replaced it, so the two events below
  // are not in the text it read.
  if (std::string(step) != "log read") return;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(analytics::record_analytics_event(*g_rotating_app, ev("during" + std::to_string(i), 100 + i)));
}

// The rotation reads and writes the log without holding appends back; what
// is appended meanwhile is carried into the new log, and the queries answer
// as a fresh read of the files would.
TEST_F(Log, AppendsDuringARotationAreKeptAndTheQueriesFollowIt) {
  analytics::set_rotation_limits_for_tests(10, 6);
  std::set<std::string> appended;
  // Lists e0 to e10 at once, although e10 is appended later, under the hook.
  for (int i = 0; i < 11; ++i) appended.insert(analytics::event_line(ev("e" + std::to_string(i), i)));
  for (int i = 0; i < 10; ++i) append(ev("e" + std::to_string(i), i));
  // Asking once builds the index before the rotation, so the later queries test an index that had
  // to follow it and not one built afterwards.
  auto before = query(0, 1000);
  EXPECT_EQ(before.total_count, 10u);
  g_rotating_app = &app;
  analytics::set_rotation_hook_for_tests(append_while_rotating);
  // The eleventh line starts the rotation, and the hook adds two more while it runs.
  append(ev("e10", 10));
  analytics::wait_for_rotation();
  analytics::set_rotation_hook_for_tests(nullptr);
  for (int i = 0; i < 2; ++i) appended.insert(analytics::event_line(ev("during" + std::to_string(i), 100 + i)));

  auto kept = lines_of(log);
  // Six kept by the rotation and the two appended during it; the rotation keeps them beyond its
  // own number instead of dropping or moving them.
  EXPECT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept.back(), analytics::event_line(ev("during1", 101)));
  std::set<std::string> found(kept.begin(), kept.end());
  for (const auto& l : lines_of(overflow)) found.insert(l);
  EXPECT_EQ(found, appended);

  // The answers are taken from the index first, then the state is reset and the same questions go
  // to the files. Equal JSON texts mean that both ways agree in each field written out.
  auto indexed = analytics::to_json(query(0, 1000)).dump();
  auto life = analytics::to_json(analytics::lifetime_analytics_summary(app)).dump();
  analytics::reset_for_tests();  // a fresh process reads the files
  EXPECT_EQ(analytics::to_json(query(0, 1000)).dump(), indexed);
  EXPECT_EQ(analytics::to_json(analytics::lifetime_analytics_summary(app)).dump(), life);
  EXPECT_EQ(query(0, 1000).total_count, 8u);
  // e0 to e4 went to the overflow, which the queries do not count, so e5 with its ts of 5 is now
  // the earliest.
  EXPECT_EQ(query(0, 1000).earliest_ts, 5);
}

// The index kept while appending answers exactly as a fresh read: events out
// of order, a damaged line, lines written behind the log's back.
TEST_F(Log, TheIndexAnswersAsAFreshReadOfTheLog) {
  append(ev("a", 5 * kHour, "acc1", "archived"));
  append(ev("b", 2 * kHour, "acc2", "moved"));
  auto p = ev("p", kHour, "acc1", "trashed");
  p.previewed = true;
  append(p);
  // Goes straight into the file between two appends, so the index has to pick up c and skip the
  // broken line when d is appended.
  write_file(log, read_file(log) + "{broken\n" + analytics::event_line(ev("c", 3 * kHour, "acc1", "label")) + "\n");
  append(ev("d", 4 * kHour + 1, "acc3", "unsubscribed"));
  // The second range ends at four hours exactly, so event d, one millisecond later, falls outside
  // it.
  struct Case {
    std::int64_t start, end;
    std::optional<std::vector<std::string>> accounts, actions;
  } cases[] = {
      {0, 6 * kHour, std::nullopt, std::nullopt},
      {2 * kHour, 4 * kHour, std::nullopt, std::nullopt},
      {0, 6 * kHour, std::vector<std::string>{"acc1"}, std::nullopt},
      {0, 100 * kDay, std::nullopt, std::vector<std::string>{"moved", "label"}},
  };
  std::vector<std::string> indexed;
  for (const auto& c : cases) indexed.push_back(analytics::to_json(query(c.start, c.end, c.accounts, c.actions)).dump());
  auto life = analytics::to_json(analytics::lifetime_analytics_summary(app)).dump();
  // Archived 8, moved 12, label 6 and unsubscribed 90 make 116 for four events. The preview adds
  // nothing to the totals, yet its time of one hour is the earliest and sets memberSinceMs.
  EXPECT_EQ(life, R"({"totalCount":4,"totalSec":116,"memberSinceMs":3600000})");
  analytics::reset_for_tests();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(analytics::to_json(query(c.start, c.end, c.accounts, c.actions)).dump(), indexed[i]) << i;
  }
  EXPECT_EQ(analytics::to_json(analytics::lifetime_analytics_summary(app)).dump(), life);
}

// timegm reads the fields as UTC whatever zone the machine is set to, unlike mktime. tm counts
// years from 1900 and months from 0, hence the two subtractions; the result is in milliseconds.
std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0) {
  struct tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return static_cast<std::int64_t>(::timegm(&t)) * 1000;
}

// Day buckets begin at the user's local midnight, wherever and whenever that
// falls; the page sends the zone's offsets over the range.
TEST_F(Log, DayBucketsAreCutAtLocalMidnightInTheUsersZone) {
  using analytics::ZoneOffsets;
  // Los Angeles: daylight time from 2026-03-08 02:00 local, back on 2026-11-01.
  ZoneOffsets los_angeles = {{0, -480}, {utc(2026, 3, 8, 10), -420}, {utc(2026, 11, 1, 9), -480}};
  // Each pair gives the moment from which an offset holds and the offset in minutes east of UTC.
  // Here 330 means 5 h 30 min, so local midnight falls at 18:30 UTC on the day before.
  ZoneOffsets kolkata = {{0, 330}};
  // Adelaide: half an hour off the hour, summer time ends 2026-04-05 03:00 local.
  ZoneOffsets adelaide = {{0, 630}, {utc(2026, 4, 4, 16, 30), 570}};
  // Santiago: on 2026-09-06 the clocks skip from 00:00 to 01:00, so that day
  // has no midnight and begins at 01:00.
  ZoneOffsets santiago = {{0, -240}, {utc(2026, 9, 6, 4), -180}};
  // The ends are inclusive, so they are written as the next local midnight minus one millisecond;
  // without the -1 one more bucket would appear. In the Santiago case the event at 03:59 UTC is
  // 23:59 local on the 5th and belongs to bucket 0.
  struct Case {
    const char* name;
    ZoneOffsets zone;
    std::int64_t start, end;
    std::vector<std::int64_t> starts;  // of every bucket
    std::int64_t event;                // lands in the bucket `at`
    std::size_t at;
  } cases[] = {
      {"Los Angeles, a 23-hour day", los_angeles, utc(2026, 3, 6, 8), utc(2026, 3, 10, 7) - 1,
       {utc(2026, 3, 6, 8), utc(2026, 3, 7, 8), utc(2026, 3, 8, 8), utc(2026, 3, 9, 7)},
       utc(2026, 3, 8, 7, 30), 1},  // 23:30 on the 7th, local
      {"Los Angeles, a 25-hour day", los_angeles, utc(2026, 10, 31, 7), utc(2026, 11, 3, 8) - 1,
       {utc(2026, 10, 31, 7), utc(2026, 11, 1, 7), utc(2026, 11, 2, 8)}, utc(2026, 11, 2, 7, 30), 1},
      {"Kolkata, half an hour off", kolkata, utc(2026, 6, 9, 18, 30), utc(2026, 6, 12, 18, 30) - 1,
       {utc(2026, 6, 9, 18, 30), utc(2026, 6, 10, 18, 30), utc(2026, 6, 11, 18, 30)}, utc(2026, 6, 10, 18, 45), 1},
      {"Adelaide, out of summer time", adelaide, utc(2026, 4, 3, 13, 30), utc(2026, 4, 6, 14, 30) - 1,
       {utc(2026, 4, 3, 13, 30), utc(2026, 4, 4, 13, 30), utc(2026, 4, 5, 14, 30)}, utc(2026, 4, 5, 14), 1},
      {"Santiago, a day without midnight", santiago, utc(2026, 9, 5, 4), utc(2026, 9, 8, 3) - 1,
       {utc(2026, 9, 5, 4), utc(2026, 9, 6, 4), utc(2026, 9, 7, 3)}, utc(2026, 9, 6, 3, 59), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one log, so each starts by emptying it; otherwise the total of 1 would not
    // hold from the second case on.
    analytics::clear_analytics(app);
    append(ev("x", c.event));
    // Calls the query directly because the query() helper has no parameter for a zone.
    auto r = analytics::query_analytics(app, c.start, c.end, std::nullopt, std::nullopt, c.zone);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bucket, "day");
    std::vector<std::int64_t> starts;
    for (const auto& b : r->series) starts.push_back(b.ts);
    // The distances between the starts vary with the clock changes: 23 hours from 8 to 9 March in
    // Los Angeles, 25 hours from 1 to 2 November. Fixed steps of 24 hours would miss these
    // midnights.
    EXPECT_EQ(starts, c.starts);
    ASSERT_LT(c.at, r->series.size());
    EXPECT_EQ(r->series[c.at].counts.at("archived"), 1u);
    EXPECT_EQ(r->total_count, 1u);
  }
}

TEST_F(Log, HourAndWeekBucketsFollowTheZoneToo) {
  analytics::ZoneOffsets kolkata = {{0, 330}};
  std::int64_t midnight = utc(2026, 6, 9, 18, 30);  // local
  auto hours = analytics::query_analytics(app, midnight, midnight + kDay - 1, std::nullopt, std::nullopt, kolkata);
  ASSERT_TRUE(hours);
  EXPECT_EQ(hours->bucket, "hour");
  ASSERT_EQ(hours->series.size(), 24u);
  // With the zone given, the first hour starts at 18:30 UTC and 24 buckets fill the day. Cut at
  // UTC hours the same day touches 25, as a later test shows.
  EXPECT_EQ(hours->series.front().ts, midnight);
  // Los Angeles on the day daylight time begins: 23 local hours.
  analytics::ZoneOffsets los_angeles = {{0, -480}, {utc(2026, 3, 8, 10), -420}};
  auto short_day =
      analytics::query_analytics(app, utc(2026, 3, 8, 8), utc(2026, 3, 9, 7) - 1, std::nullopt, std::nullopt, los_angeles);
  ASSERT_TRUE(short_day);
  EXPECT_EQ(short_day->series.size(), 23u);
  // Weeks begin at local midnight, seven days apart counted from 1970-01-01 (a Thursday).
  EXPECT_EQ(analytics::bucket_start(utc(2026, 6, 20, 12), 7 * kDay, kolkata), utc(2026, 6, 17, 18, 30));
  // Without offsets the cut is made in UTC: noon on 20 June 2026 belongs to the week from Thursday
  // 18 June. In Kolkata that same Thursday begins at 18:30 UTC on the 17th.
  EXPECT_EQ(analytics::bucket_start(utc(2026, 6, 20, 12), 7 * kDay, {}), utc(2026, 6, 18));

  // The second moment, 5, lies before the first, 10, so the list cannot be walked in order and the
  // query is refused instead of giving odd buckets.
  analytics::ZoneOffsets unordered = {{10, 60}, {5, 120}};
  auto refused = analytics::query_analytics(app, 0, kDay, std::nullopt, std::nullopt, unordered);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("ascending"), std::string::npos);
  // Nineteen hours from UTC is beyond the offsets accepted, so this is refused as well.
  analytics::ZoneOffsets far = {{0, 19 * 60}};
  EXPECT_FALSE(analytics::query_analytics(app, 0, kDay, std::nullopt, std::nullopt, far));
}

// The match is by exact word: Archived with a capital gives 0 where archived gives 8. An unknown
// action also gives 0 and is not an error.
TEST_F(Log, CoefficientsMatchTheExactActionWord) {
  std::pair<const char*, std::uint32_t> cases[] = {{"moved", 12},        {"label", 6},        {"labeled", 6},
                                                   {"trashed", 10},      {"blocked", 5},      {"archived", 8},
                                                   {"quarantined", 20},  {"unsubscribed", 90}, {"Archived", 0},
                                                   {"allowed", 0},       {"error", 0},        {"", 0}};
  for (auto [action, sec] : cases) EXPECT_EQ(analytics::coefficient_sec(action), sec) << action;
}

TEST_F(Log, TheRangeLengthChoosesTheBucket) {
  // Both limits are inclusive. 172'800'000 ms is 48 hours and still uses hours, one millisecond
  // more uses days; 7'776'000'000 ms is 90 days and still uses days. An empty or reversed range
  // falls to hours.
  std::pair<std::int64_t, const char*> cases[] = {{0, "hour"},
                                                  {-5, "hour"},
                                                  {172'800'000, "hour"},
                                                  {172'800'001, "day"},
                                                  {7'776'000'000, "day"},
                                                  {7'776'000'001, "week"}};
  for (auto [end, bucket] : cases) EXPECT_EQ(query(0, end).bucket, bucket) << end;
}

TEST_F(Log, SeriesIsGapFilledFromTheBucketHoldingTheStart) {
  // 00:00 local time in a zone 5 h 30 min east of UTC.
  std::int64_t start = 20'000 * kDay - (5 * 60 + 30) * 60'000;
  auto r = query(start, start + kDay - 1);
  ASSERT_EQ(r.bucket, "hour");
  // The range starts at 18:30 UTC, but its first bucket starts at 18:00 and its last at 18:00 a
  // day later. Twenty-four hours off the hour therefore touch 25 buckets, all present although
  // nothing was logged.
  ASSERT_EQ(r.series.size(), 25u);
  EXPECT_EQ(r.series.front().ts, start - 30 * 60'000);
  for (std::size_t i = 1; i < r.series.size(); ++i) EXPECT_EQ(r.series[i].ts - r.series[i - 1].ts, kHour);
  EXPECT_EQ(r.total_count, 0u);
  EXPECT_FALSE(r.earliest_ts);

  auto weeks = query(0, 20 * 7 * kDay);  // weeks begin on Thursdays 00:00 UTC, from 1970-01-01
  EXPECT_EQ(weeks.bucket, "week");
  // The end lies exactly on the start of the week after the twentieth and is inclusive, so that
  // week gets a bucket too.
  EXPECT_EQ(weeks.series.size(), 21u);
  EXPECT_EQ(weeks.series.front().ts, 0);

  // The distance between these ends does not even fit a signed 64-bit number, so the length check
  // must refuse it without relying on a plain subtraction, and before buckets are laid out.
  auto refused = analytics::query_analytics(app, INT64_MIN, INT64_MAX, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("range too long"), std::string::npos);
}

TEST_F(Log, QueriesCountActionsInRangeAndFiltersButNeverPreviews) {
  // Two days exactly, so the buckets are hours. The events sit on both edges and one millisecond
  // outside them.
  std::int64_t start = 10 * kDay, end = 12 * kDay;
  auto preview = ev("p:unsubscribed", start + 5, "acc1", "unsubscribed");
  preview.previewed = true;
  append(ev("old:trashed", kDay, "acc3", "trashed"));  // before the range
  append(ev("a:archived", start, "acc1", "archived"));
  append(ev("b:moved", start + kHour, "acc2", "moved"));
  append(ev("c:allowed", start + kHour + 1, "acc1", "allowed"));
  append(ev("d:label", end, "acc1", "label"));
  append(ev("e:moved", end + 1, "acc1", "moved"));  // one ms after the end
  append(ev("f:quarantined", start - 1, "acc2", "quarantined"));
  append(preview);

  auto all = query(start, end);
  EXPECT_EQ(all.bucket, "hour");
  EXPECT_EQ(all.total_count, 4u);
  EXPECT_EQ(all.total_sec, 8u + 12 + 0 + 6);
  // The earliest time looks at the whole log and not at the range, so the page can tell how far
  // back data reaches.
  EXPECT_EQ(all.earliest_ts, kDay);
  ASSERT_EQ(all.per_action.size(), 4u);
  // Each action occurs once, and the 12 seconds of moved come first while allowed, worth 0, comes
  // last. An action that saves no time still gets its row.
  EXPECT_EQ(all.per_action[0].action, "moved");
  EXPECT_EQ(all.per_action[3].action, "allowed");
  EXPECT_EQ(all.per_action[3].count, 1u);
  EXPECT_EQ(all.per_action[3].total_sec, 0u);
  ASSERT_EQ(all.per_account.size(), 2u);
  EXPECT_EQ(all.per_account[0].account_id, "acc1");
  // a, c and d belong to acc1 and save 8, 0 and 6 seconds, which gives 14.
  EXPECT_EQ(all.per_account[0].count, 3u);
  EXPECT_EQ(all.per_account[0].total_sec, 14u);
  // Summing the buckets must give the total again, so no event is lost between buckets or counted
  // in two.
  std::uint64_t counted = 0;
  for (const auto& b : all.series)
    for (const auto& [action, n] : b.counts) counted += n;
  EXPECT_EQ(counted, 4u);
  EXPECT_EQ(all.series[1].counts.at("moved"), 1u);
  EXPECT_EQ(all.series[1].counts.at("allowed"), 1u);
  EXPECT_EQ(all.series[1].time_saved_sec, 12u);
  // Event d lies on the end itself, so it has to land in the last bucket.
  EXPECT_EQ(all.series.back().counts.at("label"), 1u);

  auto acc2 = query(start, end, std::vector<std::string>{"acc2"});
  EXPECT_EQ(acc2.total_count, 1u);
  // An empty list of accounts matches nothing, whereas no list at all means no filter. The buckets
  // are laid out all the same, and earliest_ts ignores the filter.
  auto none = query(start, end, std::vector<std::string>{});
  EXPECT_EQ(none.total_count, 0u);
  EXPECT_EQ(none.series.size(), all.series.size());
  EXPECT_EQ(none.earliest_ts, kDay);
  auto archived = query(start, end, std::nullopt, std::vector<std::string>{"archived", "unsubscribed"});
  // The filter names unsubscribed as well, but the only such event is the preview, so just the
  // archived one counts.
  EXPECT_EQ(archived.total_count, 1u);
  EXPECT_EQ(archived.total_sec, 8u);

  auto life = analytics::lifetime_analytics_summary(app);
  // Eight lines were appended and all but the preview count, including those outside the range
  // used above.
  EXPECT_EQ(life.total_count, 7u);
  EXPECT_EQ(life.total_sec, 10u + 8 + 12 + 0 + 6 + 12 + 20);
  EXPECT_EQ(life.member_since_ms, kDay);
  auto json = analytics::to_json(life).dump();
  EXPECT_EQ(json, R"({"totalCount":7,"totalSec":68,"memberSinceMs":86400000})");
}

// One message, one outcome counted, as in the activity list: a retry that
// worked after an error, an error of an unsubscribe's follow-up. A preview
// never takes an action's place; events with no message key each count.
TEST_F(Log, ALaterEventOfTheSameMessageCountsInPlaceOfTheEarlierOne) {
  // Sets the message key, which ties events to one message; ids differ or share a beginning
  // without any effect on the counting.
  auto of = [](std::string id, std::int64_t ts, std::string action, std::optional<std::string> message, bool preview = false) {
    auto e = ev(std::move(id), ts, "acc1", std::move(action));
    e.message_key = std::move(message);
    e.previewed = preview;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<AnalyticsEvent> events;
    std::map<std::string, std::uint64_t> per_action;
  } cases[] = {
      {"an error, then the retry worked",
       {of("a:error", 1, "error", "acc1 uid 9 100"), of("a:archived", 2, "archived", "acc1 uid 9 100")},
       {{"archived", 1}}},
      {"unsubscribed, then its follow-up failed",
       {of("c-unsubscribed", 1, "unsubscribed", "acc1 uid 9 100"), of("c-error", 2, "error", "acc1 uid 9 100")},
       {{"error", 1}}},
      {"a preview after the action",
       {of("a:archived", 1, "archived", "acc1 mid m1"), of("b:trashed", 2, "trashed", "acc1 mid m1", true)},
       {{"archived", 1}}},
      {"a preview before the action",
       {of("a:archived", 1, "archived", "acc1 mid m1", true), of("a:trashed", 2, "trashed", "acc1 mid m1")},
       {{"trashed", 1}}},
      {"two messages", {of("a:error", 1, "error", "acc1 uid 9 100"), of("b:error", 2, "error", "acc1 uid 9 101")}, {{"error", 2}}},
      {"no message key", {of("a:error", 1, "error", std::nullopt), of("b:error", 2, "error", std::nullopt)}, {{"error", 2}}},
      {"three of one message, the last an error",
       {of("a:allowed", 1, "allowed", "k"), of("b:archived", 2, "archived", "k"), of("c:error", 3, "error", "k")},
       {{"error", 1}}},
  };
  for (const auto& c : cases) {
    // Runs the checks twice, because the replacement is worked out once while appending and once
    // while reading the file, and the two must agree.
    each_reading(c.events, [&](const char* when) {
      auto r = query(0, 10);
      std::map<std::string, std::uint64_t> per_action;
      std::uint64_t sum = 0;
      for (const auto& row : r.per_action) {
        per_action[row.action] = row.count;
        sum += row.count;
      }
      EXPECT_EQ(per_action, c.per_action) << c.name << " " << when;
      // The total has to shrink along with the rows: an event that lost its place must leave the
      // sum too, here and in the lifetime figures.
      EXPECT_EQ(r.total_count, sum) << c.name << " " << when;
      EXPECT_EQ(analytics::lifetime_analytics_summary(app).total_count, sum) << c.name << " " << when;
    });
  }
  // The key is part of the written line, since a fresh process could not otherwise tell which
  // events belong to the same message.
  EXPECT_EQ(analytics::event_line(of("a:error", 1, "error", "acc1 uid 9 100")),
            R"({"id":"a:error","ts":1,"accountId":"acc1","action":"error","messageKey":"acc1 uid 9 100"})");
}

// An unsubscribe of a subscription is logged under its record, each message
// its clean-up trashed on a line of its own: one unsubscribe, and as many
// emails handled as messages, whether it is read from memory or the file.
TEST_F(Log, ASubscriptionsRecordIsAnUnsubscribeAndNoEmailOfItsOwn) {
  // The key decides how an event counts: one starting with "record" stands for a subscription, the
  // others for single messages.
  auto of = [](std::string id, std::int64_t ts, std::string account, std::string action, std::string message) {
    auto e = ev(std::move(id), ts, std::move(account), std::move(action));
    e.message_key = std::move(message);
    return e;
  };
  // The expected seconds are the sum over what remains: 90 for an unsubscribe and 10 for each
  // trashed message, so the first case gives 110. The failed record is replaced by its retry
  // because both have the key record r.
  struct Case {
    const char* name;
    std::vector<AnalyticsEvent> events;
    std::uint64_t emails, unsubscribes, sec;
  } cases[] = {
      {"a record and the two messages it trashed",
       {of("r:unsubscribed", 1, "acc1", "unsubscribed", "record r"), of("m1:trashed", 1, "acc1", "trashed", "acc1 uid 9 1"),
        of("m2:trashed", 1, "acc1", "trashed", "acc1 uid 9 2")},
       2, 1, 90 + 10 + 10},
      {"a record that trashed nothing", {of("r:unsubscribed", 1, "acc1", "unsubscribed", "record r")}, 0, 1, 90},
      {"a failed record, then its retry worked",
       {of("r:error", 1, "acc1", "error", "record r"), of("r:unsubscribed", 2, "acc1", "unsubscribed", "record r"),
        of("m1:trashed", 2, "acc1", "trashed", "acc1 uid 9 1")},
       1, 1, 90 + 10},
      {"live mail unsubscribed beside a record",
       {of("r:unsubscribed", 1, "acc1", "unsubscribed", "record r"), of("l:unsubscribed", 2, "acc1", "unsubscribed", "acc1 uid 9 7")},
       1, 2, 180},
  };
  for (const auto& c : cases) {
    each_reading(c.events, [&](const char* when) {
      auto r = query(0, 10);
      EXPECT_EQ(r.total_count, c.emails) << c.name << " " << when;
      EXPECT_EQ(r.total_sec, c.sec) << c.name << " " << when;
      // A row keeps two numbers: count is how often the action happened, emails how many messages
      // it handled. For a record's unsubscribe the first grows and the second does not.
      std::uint64_t unsubscribes = 0, emails = 0;
      for (const auto& row : r.per_action) {
        if (row.action == "unsubscribed") unsubscribes = row.count;
        emails += row.emails;
      }
      EXPECT_EQ(unsubscribes, c.unsubscribes) << c.name << " " << when;
      EXPECT_EQ(emails, c.emails) << c.name << " " << when;
      ASSERT_EQ(r.per_account.size(), 1u) << c.name << " " << when;
      // The account row follows the emails and not the number of events, yet its seconds include
      // the record's unsubscribe.
      EXPECT_EQ(r.per_account[0].count, c.emails) << c.name << " " << when;
      EXPECT_EQ(r.per_account[0].total_sec, c.sec) << c.name << " " << when;
      const auto life = analytics::lifetime_analytics_summary(app);
      EXPECT_EQ(life.total_count, c.emails) << c.name << " " << when;
      EXPECT_EQ(life.total_sec, c.sec) << c.name << " " << when;
    });
  }
}

// A rotation keeps an event's place taken by a later one it kept.
TEST_F(Log, AMessagesLaterEventStillCountsAloneAfterARotation) {
  analytics::set_rotation_limits_for_tests(10, 6);
  // Seven events and the four below make 11 lines, so the last append starts the rotation. It
  // moves e0 to e4 and leaves e5, e6 and all four of the one message.
  for (int i = 0; i < 7; ++i) {
    auto e = ev("e" + std::to_string(i), i, "acc1", "archived");
    e.message_key = "other" + std::to_string(i);
    append(e);
  }
  for (int i = 0; i < 4; ++i) {
    // The first three are allowed and the last is an error, so the expected single error also
    // shows that the latest event won.
    auto e = ev("m" + std::to_string(i), 10 + i, "acc1", i == 3 ? "error" : "allowed");
    e.message_key = "one message";
    append(e);
  }
  analytics::wait_for_rotation();
  auto r = query(0, 100);
  EXPECT_EQ(r.total_count, 3u);  // two of the others, and the message once
  std::map<std::string, std::uint64_t> per_action;
  for (const auto& row : r.per_action) per_action[row.action] = row.count;
  EXPECT_EQ(per_action, (std::map<std::string, std::uint64_t>{{"archived", 2}, {"error", 1}}));
  auto indexed = analytics::to_json(r).dump();
  // A reset forces a fresh read of the rotated file, which must give the same text as the index
  // that went through the rotation.
  analytics::reset_for_tests();
  EXPECT_EQ(analytics::to_json(query(0, 100)).dump(), indexed);
}

// What is appended after a rotation finds each message's latest event where
// the rotation left it: the message whose latest stayed, and one whose only
// event left the log.
TEST_F(Log, EventsAfterARotationTakeThePlaceOfTheLatestThatStayed) {
  analytics::set_rotation_limits_for_tests(10, 6);
  auto of = [](std::string id, std::int64_t ts, std::string action, std::string message) {
    auto e = ev(std::move(id), ts, "acc1", std::move(action));
    e.message_key = std::move(message);
    return e;
  };
  (void)query(0, 100);  // the index is kept from the first append on
  for (int i = 0; i < 7; ++i) append(of("e" + std::to_string(i), i, "archived", "other" + std::to_string(i)));
  // The same 11 lines as in the test before: after the rotation e5, e6 and m0 to m3 are left.
  for (int i = 0; i < 4; ++i) append(of("m" + std::to_string(i), 10 + i, i == 3 ? "error" : "allowed", "one message"));
  analytics::wait_for_rotation();
  // m3 stayed in the log at a new position, and the index has to find it there in order to take
  // its error out and count moved instead.
  append(of("m4", 20, "moved", "one message"));
  // e0 went to the overflow, so there is nothing left to replace. An index still pointing at its
  // old place would take some other event out of the count.
  append(of("e0-again", 21, "trashed", "other0"));
  auto r = query(0, 100);
  std::map<std::string, std::uint64_t> per_action;
  for (const auto& row : r.per_action) per_action[row.action] = row.count;
  EXPECT_EQ(per_action, (std::map<std::string, std::uint64_t>{{"archived", 2}, {"moved", 1}, {"trashed", 1}}));
  // e5, e6, the one message and the returned message make four. Only 8 lines are in the log, so no
  // second rotation interferes.
  EXPECT_EQ(analytics::lifetime_analytics_summary(app).total_count, 4u);
  auto indexed = analytics::to_json(r).dump();
  analytics::reset_for_tests();
  EXPECT_EQ(analytics::to_json(query(0, 100)).dump(), indexed);
}

TEST_F(Log, ClearingEmptiesTheLogDropsTheOverflowAndKeepsTheAliases) {
  append(ev("a", 1));
  // Written by hand, since one append is far from causing a rotation, and clearing has to remove
  // an overflow wherever it came from.
  write_file(overflow, "x\n");
  analytics::record_account_aliases(app, {{"acc1", "a@b.c"}});
  ASSERT_TRUE(analytics::clear_analytics(app));
  EXPECT_EQ(read_file(log), "");
  EXPECT_FALSE(std::filesystem::exists(overflow));
  EXPECT_EQ(analytics::lifetime_analytics_summary(app).total_count, 0u);
  // With no events there is no first moment, so the value is unset and not 0.
  EXPECT_FALSE(analytics::lifetime_analytics_summary(app).member_since_ms);
  EXPECT_EQ(analytics::load_account_aliases(app)->size(), 1u);
  // The log must be usable straight after clearing, with its line count begun anew.
  append(ev("b", 2));
  EXPECT_EQ(lines_of(log).size(), 1u);
}

TEST_F(Log, NoDataDirectoryIsAnError) {
  spine::AppHandle none{nullptr, nullptr, ""};
  auto r = analytics::record_analytics_event(none, ev("a", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no app data dir");
  // Writing reports the missing directory as an error, while reading just finds no events.
  EXPECT_TRUE(analytics::read_all_events(none).empty());
}

TEST_F(Log, AliasesKeepTheFirstAddressOfAnIdAndWriteOnlyWhenSomethingIsNew) {
  std::string file = dir.file("account_aliases.json");
  write_file(file, "{not json");
  // A damaged file counts as holding no aliases and does not stop later recording, which replaces
  // it by a proper one.
  EXPECT_TRUE(analytics::load_account_aliases(app)->empty());
  // A pair lacking either the id or the address is skipped, so only acc1 is written.
  analytics::record_account_aliases(app, {{"acc1", "a@b.c"}, {"", "x@y.z"}, {"acc2", ""}});
  EXPECT_EQ(read_file(file), "{\n  \"acc1\": \"a@b.c\"\n}");
  struct stat first{};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);

  // Brings nothing to record: acc1 already has an address, which stands, and acc3 comes without
  // one.
  analytics::record_account_aliases(app, {{"acc1", "new@b.c"}, {"acc3", ""}});
  struct stat second{};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  // Replacing the file by a new one would show as another inode.
  EXPECT_EQ(second.st_ino, first.st_ino);  // not rewritten

  // acc2 was skipped earlier for its empty address, and that leaves no mark, so it can be recorded
  // now. acc1 still keeps its first address.
  analytics::record_account_aliases(app, {{"acc1", "new@b.c"}, {"acc2", "c@d.e"}});
  EXPECT_EQ(*analytics::load_account_aliases(app),
            (analytics::AliasMap{{"acc1", "a@b.c"}, {"acc2", "c@d.e"}}));
}

}  // namespace
