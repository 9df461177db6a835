/*
 * Checks the store that keeps one JSON line per briefing checkpoint. Tests record through the
 * store or write lines straight to the file, then look at both the parsed result and the raw
 * lines. Queries filter by schedule, time range or local day, while summaries and compaction
 * change lines already written. Unreadable lines are reported beside the good ones instead of
 * failing the read.
 */
#include "store_fixture.h"

#include "briefings/checkpoints.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace briefing_checkpoints;
using briefings_test::lines_of;
using briefings_test::Store;

namespace {

// The period is the ten milliseconds up to at, so a small at gives a negative start: 5 yields -5
// to 5.
BriefingCheckpoint make(const std::string& id, const std::string& schedule, std::int64_t at,
                        std::optional<std::string> key = std::nullopt) {
  BriefingCheckpoint c;
  c.id = id;
  c.schedule_id = schedule;
  c.generated_at = at;
  c.period_start = at - 10;
  c.period_end = at;
  c.occurrence_key = std::move(key);
  return c;
}

std::vector<std::string> ids(const std::vector<BriefingCheckpoint>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

constexpr std::int64_t k2024_03_09_2330 = 1710027000000;  // 23:30 UTC

}  // namespace

TEST(BriefingCheckpoints, EmptyStoreAnswersEmptyAndCreatesNoFile) {
  Store s;
  EXPECT_TRUE(list_briefing_checkpoints(s.app, "s", std::nullopt).empty());
  EXPECT_FALSE(latest_briefing_checkpoint(s.app, "s"));
  EXPECT_TRUE(briefing_checkpoints_on_day(s.app, "2024-01-01", 0).empty());
  EXPECT_TRUE(briefing_run_days(s.app, 0, INT64_MAX, 0).empty());
  EXPECT_FALSE(earliest_briefing_checkpoint_ms(s.app));
  EXPECT_FALSE(latest_briefing_checkpoint_occurrence_key(s.app));
  // An unknown id answers false rather than an error, here even with no file at all.
  EXPECT_EQ(set_briefing_checkpoint_summary(s.app, "x", "y"), false);
  EXPECT_FALSE(std::filesystem::exists(s.checkpoints));
}

TEST(BriefingCheckpoints, LineFormAndReadingRules) {
  Store s;
  ASSERT_TRUE(record_briefing_checkpoint(s.app, make("a", "s", 5)));
  // Unset optional fields, such as the summary and the occurrence key, leave no key in the line.
  EXPECT_EQ(testing_support::read_file(s.checkpoints),
            R"({"id":"a","scheduleId":"s","generatedAt":5,"periodStart":-5,"periodEnd":5,)"
            R"("counts":{"newActions":0,"outstandingActions":0,"fyi":0,"filtered":0,"blocked":0},)"
            R"("newRecordIds":[],"carriedOverActionIds":[],"schemaVersion":1})"
            "\n");
  std::string counts = R"("counts":{"newActions":1,"outstandingActions":2,"fyi":3,"filtered":4,"blocked":5})";
  // Missing lists read as empty and the unknown field x is ignored, but missing counts make a line
  // unreadable, as does text that is not JSON. Reading goes on past both to the last line.
  s.write(s.checkpoints, {
                             R"({"id":"no-lists","scheduleId":"s","generatedAt":1,"periodStart":0,"periodEnd":1,)" + counts + R"(,"schemaVersion":1})",
                             R"({"id":"no-counts","scheduleId":"s","generatedAt":1,"periodStart":0,"periodEnd":1,"schemaVersion":1})",
                             "not json \xff",
                             R"({"id":"after","scheduleId":"s","generatedAt":2,"periodStart":0,"periodEnd":1,)" + counts + R"(,"schemaVersion":1,"x":1})",
                         });
  auto read = read_all_checkpoints(s.checkpoints);
  EXPECT_EQ(ids(read.checkpoints), (std::vector<std::string>{"no-lists", "after"}));
  EXPECT_TRUE(read.checkpoints[0].new_record_ids.empty());
  EXPECT_EQ(read.checkpoints[0].counts.blocked, 5u);
  EXPECT_EQ(read.unreadable.size(), 2u);
}

TEST(BriefingCheckpoints, CompactsPast2200ToTheLast2000) {
  Store s;
  for (int i = 0; i < 2'200; ++i) ASSERT_TRUE(record_briefing_checkpoint(s.app, make("c" + std::to_string(i), "s", i)));
  EXPECT_EQ(lines_of(s.checkpoints).size(), 2'200u);
  // 2,200 lines are still allowed. This append makes 2,201 and cuts the file to its last 2,000,
  // dropping c0 to c200.
  ASSERT_TRUE(record_briefing_checkpoint(s.app, make("c2200", "s", 0)));
  auto kept = read_all_checkpoints(s.checkpoints).checkpoints;
  ASSERT_EQ(kept.size(), 2'000u);
  EXPECT_EQ(kept.front().id, "c201");
  EXPECT_EQ(kept.back().id, "c2200");  // most recently appended, not newest by time
}

TEST(BriefingCheckpoints, CompactionSetsGarbageAside) {
  Store s;
  std::vector<std::string> lines;
  // Garbage at 0, 500, 1000, 1500 and 2000 joins 2,199 good lines, 2,204 in all. The next record
  // makes 2,205, of which 2,200 are readable, so the compaction shows that unreadable lines count
  // toward the limit.
  for (int i = 0; i < 2'199; ++i) {
    briefings::OrderedJson j = make("c" + std::to_string(i), "s", i);
    lines.push_back(j.dump());
    if (i % 500 == 0) lines.push_back("garbage " + std::to_string(i));
  }
  s.write(s.checkpoints, lines);
  ASSERT_TRUE(record_briefing_checkpoint(s.app, make("last", "s", 1)));
  auto kept = read_all_checkpoints(s.checkpoints).checkpoints;
  // The 2,000 kept are readable ones: 2,200 less the first 200 leaves c200 in front.
  ASSERT_EQ(kept.size(), 2'000u);
  EXPECT_EQ(kept.front().id, "c200");
  EXPECT_EQ(lines_of(s.checkpoints + ".damaged").size(), 5u);
}

TEST(BriefingCheckpoints, ListsAndLatest) {
  Store s;
  for (const auto& c : {make("a", "s", 10), make("b", "s", 30), make("x", "t", 50), make("c", "s", 30), make("d", "s", 20)})
    ASSERT_TRUE(record_briefing_checkpoint(s.app, c));
  using V = std::vector<std::string>;
  // Newest first, with equal times in file order: b and c at 30, then d at 20 and a at 10.
  EXPECT_EQ(ids(list_briefing_checkpoints(s.app, "s", std::nullopt)), (V{"b", "c", "d", "a"}));
  EXPECT_EQ(ids(list_briefing_checkpoints(s.app, "s", 2)), (V{"b", "c"}));
  EXPECT_EQ(ids(list_briefing_checkpoints(s.app, "s", 0)), V{});
  EXPECT_EQ(ids(list_briefing_checkpoints(s.app, "s", 99)).size(), 4u);
  // The tie goes the other way from the list, so the latest is not simply the list's first entry.
  EXPECT_EQ(latest_briefing_checkpoint(s.app, "s")->id, "c");  // equal times: the later line
  EXPECT_FALSE(latest_briefing_checkpoint(s.app, "S"));
  EXPECT_EQ(earliest_briefing_checkpoint_ms(s.app), 10);
}

TEST(BriefingCheckpoints, LocalDays) {
  struct Case {
    std::int64_t ms;
    std::int32_t tz;
    const char* day;
  };
  // The offset is minutes added to UTC: 23:30 plus 60 is 00:30 on the 10th. Times before 1970 must
  // round down, not toward zero: -86,400,001 ms is just over one day back and so falls two dates
  // before 1 January.
  const Case cases[] = {
      {k2024_03_09_2330, 60, "2024-03-10"},
      {k2024_03_09_2330, 0, "2024-03-09"},
      {k2024_03_09_2330 + 3'600'000, -60, "2024-03-09"},
      {0, 0, "1970-01-01"},
      {-1, 0, "1969-12-31"},
      {-86'400'001, 0, "1969-12-30"},
      {951782400000, 0, "2000-02-29"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_day(c.ms, c.tz), c.day) << c.ms << " " << c.tz;
}

TEST(BriefingCheckpoints, DayQueries) {
  Store s;
  std::int64_t t = k2024_03_09_2330;
  // At offset 0, a and b fall at 23:30 and 23:31 on the 9th and c at 01:30 on the 10th. Day
  // queries cross schedules, so b counts as well.
  for (const auto& c : {make("a", "s", t), make("b", "gone", t + 60'000), make("c", "s", t + 7'200'000)})
    ASSERT_TRUE(record_briefing_checkpoint(s.app, c));
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(briefing_checkpoints_on_day(s.app, "2024-03-09", 0)), (V{"b", "a"}));
  // The day has to be zero-padded; this spelling finds nothing but is no error.
  EXPECT_EQ(ids(briefing_checkpoints_on_day(s.app, "2024-3-9", 0)), V{});
  // The end is exclusive: c lies at t + 7,200,000, so an end one millisecond later takes it in and
  // an end right on it does not.
  EXPECT_EQ(briefing_run_days(s.app, t, t + 7'200'001, 0), (V{"2024-03-09", "2024-03-10"}));
  EXPECT_EQ(briefing_run_days(s.app, t, t + 7'200'000, 0), (V{"2024-03-09"}));
  // Offset 60 moves b and c to 00:31 and 02:30 on the 10th, and the shared day is listed once.
  EXPECT_EQ(briefing_run_days(s.app, t + 1, t + 7'200'001, 60), (V{"2024-03-10"}));
}

TEST(BriefingCheckpoints, SummaryAndOccurrenceKey) {
  Store s;
  // Two checkpoints share the id a. The summary goes to the first of them and the second stays as
  // it was.
  for (const auto& c : {make("a", "s", 1, "2024-05-01T07:30"), make("a", "s", 2), make("b", "t", 3, "2024-05-01T20:30")})
    ASSERT_TRUE(record_briefing_checkpoint(s.app, c));
  EXPECT_EQ(latest_briefing_checkpoint_occurrence_key(s.app), "2024-05-01T20:30");
  EXPECT_EQ(set_briefing_checkpoint_summary(s.app, "a", "Quiet day."), true);
  auto list = read_all_checkpoints(s.checkpoints).checkpoints;
  EXPECT_EQ(list[0].summary, "Quiet day.");
  EXPECT_FALSE(list[1].summary);
  EXPECT_EQ(set_briefing_checkpoint_summary(s.app, "zzz", "x"), false);
  EXPECT_EQ(lines_of(s.checkpoints)[1].find("summary"), std::string::npos);
}

// So is what kept the model from reading mail when it was made.
TEST(BriefingCheckpoints, AccountsOfTheBriefingAreKeptAsWritten) {
  Store s;
  auto kept = make("a", "s", 1);
  kept.briefed_accounts = std::vector<std::string>{"me@work.example"};
  kept.learning_accounts = std::vector<std::string>{"new@home.example", "other@home.example"};
  // An empty list is not the same as an unset one: it is written as [] and survives the round
  // trip, while checkpoint b gets no such key.
  kept.off_accounts = std::vector<std::string>{};
  kept.model_problem = "unreachable";
  ASSERT_TRUE(record_briefing_checkpoint(s.app, kept));
  ASSERT_TRUE(record_briefing_checkpoint(s.app, make("b", "s", 2)));
  EXPECT_NE(lines_of(s.checkpoints)[0].find(R"("briefedAccounts":["me@work.example"],"learningAccounts":["new@home.example","other@home.example"],"offAccounts":[])"),
            std::string::npos);
  EXPECT_NE(lines_of(s.checkpoints)[0].find(R"("modelProblem":"unreachable")"), std::string::npos);
  EXPECT_EQ(lines_of(s.checkpoints)[1].find("Accounts"), std::string::npos);
  EXPECT_EQ(lines_of(s.checkpoints)[1].find("modelProblem"), std::string::npos);
  // A summary written later keeps them.
  ASSERT_EQ(set_briefing_checkpoint_summary(s.app, "a", "Quiet."), true);
  auto list = read_all_checkpoints(s.checkpoints).checkpoints;
  ASSERT_EQ(list.size(), 2u);
  kept.summary = "Quiet.";
  // Comparing the whole object shows that rewriting the line for its summary lost no other
  // compared field.
  EXPECT_EQ(list[0], kept);
  EXPECT_FALSE(list[1].briefed_accounts || list[1].learning_accounts || list[1].off_accounts || list[1].model_problem);

  // The closing brace is left off so that each line can add its own last fields.
  std::string head = R"({"id":"x","scheduleId":"s","generatedAt":1,"periodStart":0,"periodEnd":1,"schemaVersion":1,)"
                     R"("counts":{"newActions":0,"outstandingActions":0,"fyi":0,"filtered":0,"blocked":0})";
  // A string in place of a list and a number in place of text make their lines unreadable, while
  // null reads as unset.
  s.write(s.checkpoints, {head + R"(,"learningAccounts":"new@home.example"})", head + R"(,"offAccounts":null,"modelProblem":null})",
                          head + R"(,"modelProblem":5})"});
  auto read = read_all_checkpoints(s.checkpoints);
  EXPECT_EQ(read.unreadable.size(), 2u);
  ASSERT_EQ(read.checkpoints.size(), 1u);
  EXPECT_FALSE(read.checkpoints[0].off_accounts);
  EXPECT_FALSE(read.checkpoints[0].model_problem);
}
