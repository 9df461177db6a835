// The action log file, its rotation, its queries and the account aliases.
#include "app/temp_dir.h"

#include "action_log/action_log.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using analytics::AnalyticsEvent;
using testing_support::read_file;
using testing_support::write_file;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;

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

struct Log : ::testing::Test {
  testing_support::TempDir dir;
  spine::AppHandle app{nullptr, nullptr, dir.path()};
  std::string log = dir.file("analytics.jsonl");
  std::string overflow = dir.file("analytics.1.jsonl");
  void SetUp() override { analytics::reset_for_tests(); }
  void TearDown() override { analytics::reset_for_tests(); }
  void append(const AnalyticsEvent& e) { ASSERT_TRUE(analytics::record_analytics_event(app, e)); }
  analytics::QueryResult query(std::int64_t start, std::int64_t end,
                               std::optional<std::vector<std::string>> accounts = std::nullopt,
                               std::optional<std::vector<std::string>> actions = std::nullopt) {
    auto r = analytics::query_analytics(app, start, end, accounts, actions);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : analytics::QueryResult{};
  }
};

TEST_F(Log, LinesCarryTheRequiredKeysFirstAndOptionalOnesOnlyWhenPresent) {
  auto full = ev("item1:archived", 1700000000123, "acc1");
  full.matched_rule_id = "r1";
  full.category = "newsletter";
  full.confidence = 87.5;
  full.activity_item_id = "item1";
  auto preview = ev("item2:moved", -5, "acc2", "moved");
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
  auto neg = analytics::parse_event_line(cases[3].line);
  EXPECT_EQ(neg->ts, 0);
  EXPECT_EQ(neg->confidence, 100.0);
}

TEST_F(Log, RotationMovesTheOldestLinesToTheOverflowWithoutLosingAny) {
  analytics::set_rotation_limits_for_tests(10, 6);
  write_file(overflow, "older\n");
  std::string text;
  for (int i = 0; i < 9; ++i) text += analytics::event_line(ev("e" + std::to_string(i), i)) + "\n";
  text += "\xff not text\n";  // a damaged line is moved like any other
  write_file(log, text.substr(0, text.size() - 1));  // last line cut short
  auto before = lines_of(log);
  ASSERT_EQ(before.size(), 10u);

  append(ev("e10", 10));  // 11 lines > 10
  auto kept = lines_of(log);
  auto moved = lines_of(overflow);
  ASSERT_EQ(kept.size(), 6u);
  ASSERT_EQ(moved.size(), 6u);
  EXPECT_EQ(moved[0], "older");
  std::vector<std::string> all(moved.begin() + 1, moved.end());
  all.insert(all.end(), kept.begin(), kept.end());
  before.push_back(analytics::event_line(ev("e10", 10)));
  EXPECT_EQ(all, before);
  struct stat st{};
  ASSERT_EQ(::stat(overflow.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int i = 11; i < 15; ++i) append(ev("e" + std::to_string(i), i));  // back to 10: no rotation
  EXPECT_EQ(lines_of(log).size(), 10u);
  EXPECT_EQ(lines_of(overflow).size(), 6u);
}

TEST_F(Log, LinesAddedBehindTheLogsBackAreCountedBeforeTheNextAppend) {
  analytics::set_rotation_limits_for_tests(10, 6);
  for (int i = 0; i < 5; ++i) append(ev("e" + std::to_string(i), i));
  std::string more;
  for (int i = 5; i < 10; ++i) more += analytics::event_line(ev("e" + std::to_string(i), i)) + "\n";
  write_file(log, read_file(log) + more);
  append(ev("e10", 10));
  EXPECT_EQ(lines_of(log).size(), 6u);
  EXPECT_EQ(lines_of(overflow).size(), 5u);

  // A log replaced by another file is counted afresh as well.
  write_file(log, analytics::event_line(ev("x", 1)) + "\n");
  std::filesystem::remove(overflow);
  append(ev("y", 2));
  EXPECT_EQ(lines_of(log).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(overflow));
}

void kill_self(const char* step) {
  if (std::string(step) == "overflow written") ::raise(SIGKILL);
}

TEST_F(Log, AKillDuringTheRotationLeavesEveryLineInTheLogOrTheOverflow) {
  analytics::set_rotation_limits_for_tests(10, 6);
  std::set<std::string> appended;
  for (int i = 0; i < 10; ++i) {
    append(ev("e" + std::to_string(i), i));
    appended.insert(analytics::event_line(ev("e" + std::to_string(i), i)));
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    analytics::set_rotation_hook_for_tests(kill_self);
    (void)analytics::record_analytics_event(app, ev("e10", 10));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  appended.insert(analytics::event_line(ev("e10", 10)));
  EXPECT_EQ(lines_of(log).size(), 11u);  // the log was not touched yet

  analytics::reset_for_tests();  // a fresh process
  analytics::set_rotation_limits_for_tests(10, 6);
  append(ev("e11", 11));
  appended.insert(analytics::event_line(ev("e11", 11)));
  auto kept = lines_of(log);
  EXPECT_EQ(kept.size(), 6u);
  std::set<std::string> found(kept.begin(), kept.end());
  for (const auto& l : lines_of(overflow)) found.insert(l);
  EXPECT_EQ(found, appended);
}

TEST_F(Log, CoefficientsMatchTheExactActionWord) {
  std::pair<const char*, std::uint32_t> cases[] = {{"moved", 12},        {"label", 6},        {"labeled", 6},
                                                   {"trashed", 10},      {"blocked", 5},      {"archived", 8},
                                                   {"quarantined", 20},  {"unsubscribed", 90}, {"Archived", 0},
                                                   {"allowed", 0},       {"error", 0},        {"", 0}};
  for (auto [action, sec] : cases) EXPECT_EQ(analytics::coefficient_sec(action), sec) << action;
}

TEST_F(Log, TheRangeLengthChoosesTheBucket) {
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
  ASSERT_EQ(r.series.size(), 25u);
  EXPECT_EQ(r.series.front().ts, start - 30 * 60'000);
  for (std::size_t i = 1; i < r.series.size(); ++i) EXPECT_EQ(r.series[i].ts - r.series[i - 1].ts, kHour);
  EXPECT_EQ(r.total_count, 0u);
  EXPECT_FALSE(r.earliest_ts);

  auto weeks = query(0, 20 * 7 * kDay);  // weeks begin on Thursdays 00:00 UTC, from 1970-01-01
  EXPECT_EQ(weeks.bucket, "week");
  EXPECT_EQ(weeks.series.size(), 21u);
  EXPECT_EQ(weeks.series.front().ts, 0);

  auto refused = analytics::query_analytics(app, INT64_MIN, INT64_MAX, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("range too long"), std::string::npos);
}

TEST_F(Log, QueriesCountActionsInRangeAndFiltersButNeverPreviews) {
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
  EXPECT_EQ(all.earliest_ts, kDay);
  ASSERT_EQ(all.per_action.size(), 4u);
  EXPECT_EQ(all.per_action[0].action, "moved");
  EXPECT_EQ(all.per_action[3].action, "allowed");
  EXPECT_EQ(all.per_action[3].count, 1u);
  EXPECT_EQ(all.per_action[3].total_sec, 0u);
  ASSERT_EQ(all.per_account.size(), 2u);
  EXPECT_EQ(all.per_account[0].account_id, "acc1");
  EXPECT_EQ(all.per_account[0].count, 3u);
  EXPECT_EQ(all.per_account[0].total_sec, 14u);
  std::uint64_t counted = 0;
  for (const auto& b : all.series)
    for (const auto& [action, n] : b.counts) counted += n;
  EXPECT_EQ(counted, 4u);
  EXPECT_EQ(all.series[1].counts.at("moved"), 1u);
  EXPECT_EQ(all.series[1].counts.at("allowed"), 1u);
  EXPECT_EQ(all.series[1].time_saved_sec, 12u);
  EXPECT_EQ(all.series.back().counts.at("label"), 1u);

  auto acc2 = query(start, end, std::vector<std::string>{"acc2"});
  EXPECT_EQ(acc2.total_count, 1u);
  auto none = query(start, end, std::vector<std::string>{});
  EXPECT_EQ(none.total_count, 0u);
  EXPECT_EQ(none.series.size(), all.series.size());
  EXPECT_EQ(none.earliest_ts, kDay);
  auto archived = query(start, end, std::nullopt, std::vector<std::string>{"archived", "unsubscribed"});
  EXPECT_EQ(archived.total_count, 1u);
  EXPECT_EQ(archived.total_sec, 8u);

  auto life = analytics::lifetime_analytics_summary(app);
  EXPECT_EQ(life.total_count, 7u);
  EXPECT_EQ(life.total_sec, 10u + 8 + 12 + 0 + 6 + 12 + 20);
  EXPECT_EQ(life.member_since_ms, kDay);
  auto json = analytics::to_json(life).dump();
  EXPECT_EQ(json, R"({"totalCount":7,"totalSec":68,"memberSinceMs":86400000})");
}

TEST_F(Log, ClearingEmptiesTheLogDropsTheOverflowAndKeepsTheAliases) {
  append(ev("a", 1));
  write_file(overflow, "x\n");
  analytics::record_account_aliases(app, {{"acc1", "a@b.c"}});
  ASSERT_TRUE(analytics::clear_analytics(app));
  EXPECT_EQ(read_file(log), "");
  EXPECT_FALSE(std::filesystem::exists(overflow));
  EXPECT_EQ(analytics::lifetime_analytics_summary(app).total_count, 0u);
  EXPECT_FALSE(analytics::lifetime_analytics_summary(app).member_since_ms);
  EXPECT_EQ(analytics::load_account_aliases(app)->size(), 1u);
  append(ev("b", 2));
  EXPECT_EQ(lines_of(log).size(), 1u);
}

TEST_F(Log, NoDataDirectoryIsAnError) {
  spine::AppHandle none{nullptr, nullptr, ""};
  auto r = analytics::record_analytics_event(none, ev("a", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no app data dir");
  EXPECT_TRUE(analytics::read_all_events(none).empty());
}

TEST_F(Log, AliasesKeepTheFirstAddressOfAnIdAndWriteOnlyWhenSomethingIsNew) {
  std::string file = dir.file("account_aliases.json");
  write_file(file, "{not json");
  EXPECT_TRUE(analytics::load_account_aliases(app)->empty());
  analytics::record_account_aliases(app, {{"acc1", "a@b.c"}, {"", "x@y.z"}, {"acc2", ""}});
  EXPECT_EQ(read_file(file), "{\n  \"acc1\": \"a@b.c\"\n}");
  struct stat first{};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);

  analytics::record_account_aliases(app, {{"acc1", "new@b.c"}, {"acc3", ""}});
  struct stat second{};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);  // not rewritten

  analytics::record_account_aliases(app, {{"acc1", "new@b.c"}, {"acc2", "c@d.e"}});
  EXPECT_EQ(*analytics::load_account_aliases(app),
            (analytics::AliasMap{{"acc1", "a@b.c"}, {"acc2", "c@d.e"}}));
}

}  // namespace
