/*
 * Drives the briefing record store through real files in a private temporary directory. Most tests
 * write lines by hand or append records, call one or more store functions, then compare the
 * answers or the file text. They pin down how several lines of one id fold into one record, which
 * lines can be read, how queries filter and sort, and when the file is compacted. The last tests
 * append from several threads and from a child process that gets killed. Bodies, checkpoints and
 * set-aside damaged lines are checked where a change to the records must touch them or leave them
 * alone.
 */
#include "store_fixture.h"

#include "briefings/bodies.h"
#include "briefings/record_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace briefings;
using briefings_test::lines_of;
using briefings_test::make_record;
using briefings_test::record_line;
using briefings_test::Store;

namespace {

// Keeps the order of the list, so comparing the result checks the sort order as well as the
// selection.
std::vector<std::string> ids(const std::vector<BriefingRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

// One row of a query table. The name is printed on failure, and expected holds the ids in the
// order the answer must have.
struct QueryCase {
  const char* name;
  RecordQuery q;
  std::vector<std::string> expected;
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
void expect_answers(const spine::AppHandle& app, const std::vector<QueryCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(ids(query_briefing_records(app, c.q)), c.expected) << c.name;
}

}  // namespace

// Reading must leave no trace: after three queries on an empty directory the records file still
// does not exist.
TEST(BriefingRecordStore, EmptyStoreAnswersEmptyAndCreatesNoFile) {
  Store s;
  EXPECT_TRUE(query_briefing_records(s.app, {0, INT64_MAX}).empty());
  EXPECT_TRUE(list_open_briefing_actions(s.app, std::nullopt).empty());
  EXPECT_TRUE(get_briefing_records_by_ids(s.app, {"a"}).empty());
  EXPECT_FALSE(std::filesystem::exists(s.records));
  s.write(s.bodies, {R"({"id":"x","ts":1,"text":"t","schemaVersion":1})"});
  // Dropping an account rewrites both files even with no record to drop. The records file now
  // appears, empty, and the body of x goes because no record owns it.
  drop_records_for_account(s.app, "acc1");
  EXPECT_TRUE(std::filesystem::exists(s.records));
  EXPECT_EQ(testing_support::read_file(s.records), "");
  EXPECT_EQ(testing_support::read_file(s.bodies), "");
}

// Compares the raw text, so key order, spacing and the omission of unset optional fields are all
// part of the format. Of the optional keys, uid and actionStatus appear here because the test sets
// them.
TEST(BriefingRecordStore, WritesCompactLinesInKeyOrderWithoutAbsentKeys) {
  Store s;
  auto r = make_record("a", 5);
  r.uid = 7;
  r.action_status = BriefingActionStatus::Open;
  ASSERT_TRUE(record_briefing_record(s.app, r));
  EXPECT_EQ(testing_support::read_file(s.records),
            R"({"id":"a","ts":5,"accountId":"acc1","uid":7,"from":"a@b.c","subject":"s","disposition":"allowed",)"
            R"("unsubscribed":false,"analysisSource":"deterministic","actionStatus":"open","schemaVersion":2})"
            "\n");
  // The mask leaves just the read, write and execute bits to compare. They must come to 0600,
  // because the lines hold senders and subjects.
  EXPECT_EQ(std::filesystem::status(s.records).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(read_all_records(s.records), std::vector{r});
}

// Lines a, b, a fold into two records. The second a supplies the content (category y, ts 3), yet a
// stays in front of b because its first line came first.
TEST(BriefingRecordStore, LastWriteWinsAtThePlaceOfTheFirstLine) {
  Store s;
  s.write(s.records, {record_line("a", 1, R"(,"category":"x")"), record_line("b", 2),
                      record_line("a", 3, R"(,"category":"y")")});
  auto list = read_all_records(s.records);
  ASSERT_EQ(ids(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list[0].category, "y");
  EXPECT_EQ(list[0].ts, 3);
}

// Each case puts one line in front of a good line z. A readable line gives two records and an
// unreadable one gives one; z must come last both times, so a bad line cannot stop the reading.
TEST(BriefingRecordStore, LineReadingRules) {
  struct Case {
    const char* name;
    std::string line;
    bool readable;
  };
  // Leniency covers unknown keys, null optionals and a missing or null unsubscribed. A missing
  // required key, a wrong type, an unknown status or a repeated key costs the whole line. The uid
  // 4294967296 is 2^32, one more than 32 bits hold, and the bad byte sits under an unknown key, so
  // UTF-8 is checked even there.
  const Case cases[] = {
      {"missing from", R"({"id":"a","ts":1,"accountId":"x","subject":"s","disposition":"d","analysisSource":"s","schemaVersion":2})", false},
      {"missing unsubscribed reads false", R"({"id":"a","ts":1,"accountId":"x","from":"f","subject":"s","disposition":"d","analysisSource":"s","schemaVersion":2})", true},
      {"unknown key", record_line("a", 1, R"(,"later":[1,2])"), true},
      {"null optional", record_line("a", 1, R"(,"messageId":null)"), true},
      {"null unsubscribed reads false", R"({"id":"a","ts":1,"accountId":"x","from":"f","subject":"s","disposition":"d","unsubscribed":null,"analysisSource":"s","schemaVersion":2})", true},
      {"unsubscribed as text", R"({"id":"a","ts":1,"accountId":"x","from":"f","subject":"s","disposition":"d","unsubscribed":"no","analysisSource":"s","schemaVersion":2})", false},
      {"wrong type", R"({"id":"a","ts":"1","accountId":"x","from":"f","subject":"s","disposition":"d","analysisSource":"s","schemaVersion":2})", false},
      {"unknown status", record_line("a", 1, R"(,"actionStatus":"later")"), false},
      {"duplicate key", record_line("a", 1, R"(,"id":"b")"), false},
      {"trailing text", record_line("a", 1) + " x", false},
      {"uid out of range", record_line("a", 1, R"(,"uid":4294967296)"), false},
      {"not utf-8", record_line("a", 1, ",\"subject2\":\"\xff\""), false},
  };
  for (const auto& c : cases) {
    Store s;
    s.write(s.records, {c.line, record_line("z", 2)});
    auto read = try_read_all_records_unreconciled(s.records);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->records.size(), c.readable ? 2u : 1u) << c.name;
    EXPECT_EQ(read->records.back().id, "z") << c.name;
  }
}

// The damaged line holds bytes that are not valid UTF-8, and an empty line follows it, so two
// different kinds of non-record stand between a and c.
TEST(BriefingRecordStore, DamagedLineInTheMiddleHidesNothingElse) {
  Store s;
  s.write(s.records, {record_line("a", 1), "{\"id\":\"b\",\xc3\x28 garbage", "", record_line("c", 3)});
  auto read = try_read_all_records_unreconciled(s.records);
  ASSERT_TRUE(read);
  EXPECT_EQ(ids(read->records), (std::vector<std::string>{"a", "c"}));
  // One, not two: the empty line is passed over without being counted as unreadable.
  EXPECT_EQ(read->unreadable.size(), 1u);
  EXPECT_EQ(ids(query_briefing_records(s.app, {0, 10})), (std::vector<std::string>{"c", "a"}));
  // A rewrite sets the damaged line aside instead of losing it.
  drop_records_for_account(s.app, "other");
  // No record belongs to the account "other", yet the file is still rewritten: a and c stay, and
  // the damaged and empty lines leave it.
  EXPECT_EQ(lines_of(s.records).size(), 2u);
  EXPECT_EQ(lines_of(s.records + ".damaged"), (std::vector<std::string>{"{\"id\":\"b\",\xc3\x28 garbage"}));
}

// Version one records are raised to version two while being read. With needsAction true the status
// is worked out anew: Completed if resolvedAt is set, otherwise Open, whatever status was stored.
// Without it the stored status stands. A record of version 3 passes through unchanged.
TEST(BriefingRecordStore, MigratesVersionOneRecords) {
  struct Case {
    const char* name;
    std::string extra;
    std::uint32_t version;
    std::optional<BriefingActionStatus> status;
    std::uint32_t expected_version;
  };
  const Case cases[] = {
      {"needs action, resolved", R"(,"needsAction":true,"actionStatus":"dismissed","resolvedAt":9)", 1,
       BriefingActionStatus::Completed, 2},
      {"needs action, unresolved", R"(,"needsAction":true)", 1, BriefingActionStatus::Open, 2},
      {"no action", "", 1, std::nullopt, 2},
      {"needs no action keeps status", R"(,"needsAction":false,"actionStatus":"dismissed")", 1,
       BriefingActionStatus::Dismissed, 2},
      {"version 3 stays", R"(,"needsAction":true,"actionStatus":"dismissed","resolvedAt":9)", 3,
       BriefingActionStatus::Dismissed, 3},
  };
  for (const auto& c : cases) {
    Store s;
    std::string line = record_line("a", 1, c.extra);
    // 17 is the length of "schemaVersion":2 with its quotes, so the replacement swaps the whole
    // pair and leaves the closing brace alone.
    line.replace(line.find("\"schemaVersion\":2"), 17, "\"schemaVersion\":" + std::to_string(c.version));
    s.write(s.records, {line});
    auto list = read_all_records(s.records);
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].action_status, c.status) << c.name;
    EXPECT_EQ(list[0].schema_version, c.expected_version) << c.name;
  }
}

// Covers each filter on its own. A nullopt list means no filter, while an empty list matches
// nothing; callers must not swap the two.
TEST(BriefingRecordStore, QueriesByTimeAccountDispositionAndNeed) {
  Store s;
  s.write(s.records, {
                         record_line("a", 100, R"(,"needsAction":true)", "acc1"),
                         record_line("b", 200, "", "acc2"),
                         record_line("c", 100, R"(,"needsAction":false)", "acc2"),
                         record_line("d", 300, "", "acc1"),
                     });
  // Read back so that the second write can reuse the first three lines as they are and change d
  // alone.
  auto blocked = lines_of(s.records);
  // One record handled differently.
  auto line_d = record_line("d", 300, "", "acc1");
  // 9 is the length of "allowed" with its quotes. record_line has no parameter for the
  // disposition, so the text is patched.
  line_d.replace(line_d.find("\"allowed\""), 9, "\"blocked\"");
  s.write(s.records, {blocked[0], blocked[1], blocked[2], line_d});

  using V = std::vector<std::string>;
  // Records a and c share ts 100 and come out as a, c, which is their file order, although the
  // answer as a whole runs from newest to oldest. Both ends of the window count: 100 to 100 finds
  // them, 101 to 299 finds just b.
  expect_answers(s.app, {
      {"all, newest first, equal ts in file order", {0, 1000}, {"d", "b", "a", "c"}},
      {"bounds inclusive", {100, 100}, {"a", "c"}},
      {"window", {101, 299}, {"b"}},
      {"account", {0, 1000, V{"acc1"}}, {"d", "a"}},
      {"empty account list", {0, 1000, V{}}, {}},
      {"disposition", {0, 1000, std::nullopt, V{"blocked"}}, {"d"}},
      {"empty disposition list", {0, 1000, std::nullopt, V{}}, {}},
      {"needs action only", {0, 1000, std::nullopt, std::nullopt, true}, {"a"}},
  });
}

// The queries filter on what the last line of an id says, at the place of
// its first line, whatever order the changes came in.
TEST(BriefingRecordStore, TheLastLineOfAnIdDecidesEveryFilter) {
  Store s;
  // A version one line with no stored status. It has to come out as open, which ties the migration
  // to the filters tested below.
  std::string v1_open = record_line("m", 250, R"(,"needsAction":true)");
  v1_open.replace(v1_open.find("\"schemaVersion\":2"), 17, "\"schemaVersion\":1");
  s.write(s.records, {
                         record_line("a", 100, R"(,"actionStatus":"open")", "acc1"),
                         record_line("b", 200, "", "acc1"),
                         v1_open,
                         record_line("a", 500, R"(,"actionStatus":"completed")", "acc2"),
                         record_line("b", 200, R"(,"needsAction":true,"actionStatus":"open")", "acc1"),
                     });
  using V = std::vector<std::string>;
  // After folding, a is at ts 500 in acc2 and completed, b is at 200 and open, m is at 250 and
  // open. A filter applied to single lines would still find a at ts 100 in acc1, so the first and
  // third rows would list it wrongly.
  expect_answers(s.app, {
      {"moved out of the window", {0, 300}, {"m", "b"}},
      {"moved into the window", {400, 600}, {"a"}},
      {"moved to another account", {0, 1000, V{"acc1"}}, {"m", "b"}},
      {"needs action now", {0, 1000, std::nullopt, std::nullopt, true}, {"m", "b"}},
      {"account and need together", {0, 1000, V{"acc2"}, std::nullopt, true}, {}},
  });
  // A version-one record that needs action is open once raised.
  EXPECT_EQ(ids(list_open_briefing_actions(s.app, std::nullopt)), (V{"m", "b"}));
  EXPECT_EQ(ids(get_briefing_records_by_ids(s.app, {"a"})), V{"a"});
  EXPECT_EQ(get_briefing_records_by_ids(s.app, {"a"})[0].account_id, "acc2");
  // An update through the store must show in the next answers: b leaves the open list but stays in
  // the plain query, still at ts 200 and so last.
  ASSERT_TRUE(set_action_status(s.app, "b", BriefingActionStatus::Completed, 7));
  EXPECT_EQ(ids(list_open_briefing_actions(s.app, std::nullopt)), V{"m"});
  EXPECT_EQ(ids(query_briefing_records(s.app, {0, 1000})), (V{"a", "m", "b"}));
}

// Another writer (an older version, a restore) replaces the file: the next
// query answers from the new content.
TEST(BriefingRecordStore, AFileReplacedBehindTheStoreIsReadAgain) {
  Store s;
  s.write(s.records, {record_line("a", 1), record_line("b", 2)});
  // This query makes the store read the old content before the swap, so an answer remembered from
  // it would show up below.
  EXPECT_EQ(ids(query_briefing_records(s.app, {0, 10})), (std::vector<std::string>{"b", "a"}));
  std::string other = s.dir.file("other.jsonl");
  s.write(other, {record_line("c", 3)});
  // The rename puts a different file under the same path in one step, rather than changing the old
  // one in place.
  std::filesystem::rename(other, s.records);
  EXPECT_EQ(ids(query_briefing_records(s.app, {0, 10})), (std::vector<std::string>{"c"}));
  ASSERT_TRUE(record_briefing_record(s.app, make_record("d", 4)));
  EXPECT_EQ(ids(query_briefing_records(s.app, {0, 10})), (std::vector<std::string>{"d", "c"}));
  // Two lines, c and d, show that the append went to the replaced file and that nothing of the old
  // content was written back.
  EXPECT_EQ(lines_of(s.records).size(), 2u);
}

// The stored status decides here, not needsAction. Record a is listed although it needs no action,
// and b is left out because a version two record without a status is not raised to open.
TEST(BriefingRecordStore, OpenActionsFollowTheStatusOnly) {
  Store s;
  s.write(s.records, {
                         record_line("a", 1, R"(,"needsAction":false,"actionStatus":"open")", "acc1"),
                         record_line("b", 3, R"(,"needsAction":true)", "acc1"),
                         record_line("c", 2, R"(,"actionStatus":"open")", "acc2"),
                         record_line("d", 4, R"(,"actionStatus":"completed")", "acc1"),
                     });
  EXPECT_EQ(ids(list_open_briefing_actions(s.app, std::nullopt)), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(ids(list_open_briefing_actions(s.app, std::vector<std::string>{"acc2"})), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(list_open_briefing_actions(s.app, std::vector<std::string>{}).empty());
}

// Asking for b, a, b, zzz gives b, a: the order of the request counts rather than time, a repeated
// id is answered once and an unknown one is passed over.
TEST(BriefingRecordStore, RecordsByIdsFollowTheRequestedOrder) {
  Store s;
  s.write(s.records, {record_line("a", 1), record_line("b", 2)});
  EXPECT_EQ(ids(get_briefing_records_by_ids(s.app, {"b", "a", "b", "zzz"})), (std::vector<std::string>{"b", "a"}));
}

TEST(BriefingRecordStore, CompactsOnlyAboveTheTrigger) {
  Store s;
  std::vector<std::string> lines;
  // The ids run r0 to r2999 and start again, so 5,999 lines hold 3,000 distinct ids. The next
  // append makes exactly 6,000 lines, the last count that must not compact.
  for (int i = 0; i < 5'999; ++i) lines.push_back(record_line("r" + std::to_string(i % 3'000), i));
  s.write(s.records, lines);
  ASSERT_TRUE(record_briefing_record(s.app, make_record("r0", 9'000)));
  EXPECT_EQ(lines_of(s.records).size(), 6'000u) << "6,000 lines do not compact";
  EXPECT_EQ(rotate_trigger(), 6'000u);
  ASSERT_TRUE(record_briefing_record(s.app, make_record("r1", 9'001)));
  // 3,000 distinct ids, none open: nothing dropped, one line per id.
  EXPECT_EQ(lines_of(s.records).size(), 3'000u);
  // After a compaction the trigger is the number of lines kept plus 1,000, here 3,000 + 1,000.
  // Without that margin a file near the limit would be rewritten on append after append.
  EXPECT_EQ(rotate_trigger(), 4'000u);
  // r1 was appended last but still stands at index 1, since compaction writes the folded records
  // in the order of their first lines.
  EXPECT_EQ(read_all_records(s.records)[1].ts, 9'001);
  for (int i = 0; i < 1'000; ++i) ASSERT_TRUE(record_briefing_record(s.app, make_record("n" + std::to_string(i), i)));
  EXPECT_EQ(lines_of(s.records).size(), 4'000u);
  ASSERT_TRUE(record_briefing_record(s.app, make_record("n-last", 1)));
  EXPECT_EQ(lines_of(s.records).size(), 4'001u);
  EXPECT_EQ(rotate_trigger(), 5'001u);
}

TEST(BriefingRecordStore, CompactionKeepsOpenActionsAndTheNewestOthersAndTheirBodies) {
  Store s;
  std::vector<std::string> lines, bodies;
  // Every 70th record is open, which makes 100 open and 6,900 others. With 7,000 lines the file is
  // already past the initial trigger, so the single append below compacts it.
  for (int i = 0; i < 7'000; ++i) {
    std::string id = "r" + std::to_string(i);
    lines.push_back(record_line(id, i, i % 70 == 0 ? R"(,"actionStatus":"open")" : ""));
    bodies.push_back(R"({"id":")" + id + R"(","ts":1,"text":"t","schemaVersion":1})");
  }
  s.write(s.records, lines);
  s.write(s.bodies, bodies);
  ASSERT_TRUE(record_briefing_record(s.app, make_record("new", 7'000)));
  auto kept = read_all_records(s.records);
  // 100 open records plus the newest 5,000 of the 6,901 others, counting the one just appended.
  // Open actions do not use up places among the 5,000.
  ASSERT_EQ(kept.size(), 5'100u);
  EXPECT_EQ(rotate_trigger(), 6'100u);
  std::size_t open = 0;
  for (const auto& r : kept) open += r.action_status == BriefingActionStatus::Open;
  EXPECT_EQ(open, 100u);
  EXPECT_EQ(kept.front().id, "r0");           // open, kept whatever its age
  EXPECT_EQ(kept.back().id, "new");
  // The bodies of the records kept, within the body store's own cap (the
  // newest thousand, whose records are all among those kept).
  EXPECT_EQ(lines_of(s.bodies).size(), 1'000u);
  EXPECT_TRUE(briefing_bodies::get_briefing_body(s.app, "r6999"));
}

// The records file is emptied but stays, while the bodies file and the export folder are removed.
TEST(BriefingRecordStore, ClearEmptiesRecordsAndBodiesButKeepsCheckpoints) {
  Store s;
  s.write(s.records, {record_line("a", 1)});
  s.write(s.bodies, {R"({"id":"a"})"});
  s.write(s.checkpoints, {"{}"});
  std::filesystem::create_directory(s.dir.file("briefing_exports"));
  ASSERT_TRUE(clear_briefing_records(s.app));
  EXPECT_EQ(testing_support::read_file(s.records), "");
  EXPECT_FALSE(std::filesystem::exists(s.bodies));
  EXPECT_FALSE(std::filesystem::exists(s.dir.file("briefing_exports")));
  EXPECT_TRUE(std::filesystem::exists(s.checkpoints));
}

// The account's lines stand on both sides of the one to keep. For the body of b the rewrite also
// folds the two lines into the last one, with ts 2.
TEST(BriefingRecordStore, DropForAccountRemovesItsRecordsAndBodies) {
  Store s;
  s.write(s.records, {record_line("a", 1, "", "gone"), record_line("b", 2, "", "kept"), record_line("a", 3, "", "gone")});
  auto body = [](const char* id, int ts) {
    // Doubled braces are how fmt writes a literal brace in its format string.
    return fmt::format(R"({{"id":"{}","ts":{},"text":"t","blocks":null,"schemaVersion":1}})", id, ts);
  };
  s.write(s.bodies, {body("a", 1), body("b", 1), body("b", 2)});
  drop_records_for_account(s.app, "gone");
  EXPECT_EQ(ids(read_all_records(s.records)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(lines_of(s.bodies), (std::vector<std::string>{body("b", 2)}));
}

// The set-aside copy of damaged lines holds senders and subjects: it goes
// when the records go, and with an account the lines that name it.
TEST(BriefingRecordStore, SetAsideLinesGoWithTheirRecords) {
  // This line and the next are cut off after a comma, so they do not parse as JSON, yet they still
  // name their account in full.
  const std::string gone = R"({"id":"g","ts":1,"accountId":"gone","from":"x@y.example","subject":"s",)";
  const std::string kept = R"({"id":"k","ts":1,"accountId":"kept","from":"x@y.example","subject":"s",)";
  // Cut in the middle of a key, so it names no account. Removing an account must leave such a line
  // alone.
  const std::string torn = R"({"id":"t","ts":1,"acc)";
  struct Case {
    const char* name;
    std::vector<std::string> damaged;
    std::function<void(const spine::AppHandle&)> remove;
    std::optional<std::vector<std::string>> left;  // nullopt: no copy left
  };
  // When no line is left the copy itself is deleted rather than kept empty, as the first and third
  // cases show.
  const Case cases[] = {
      {"cleared", {gone, kept}, [](const auto& app) { ASSERT_TRUE(clear_briefing_records(app)); }, std::nullopt},
      {"an account removed", {gone, kept, torn, gone}, [](const auto& app) { drop_records_for_account(app, "gone"); },
       std::vector<std::string>{kept, torn}},
      {"its only account removed", {gone}, [](const auto& app) { drop_records_for_account(app, "gone"); }, std::nullopt},
      {"an account with none removed", {kept}, [](const auto& app) { drop_records_for_account(app, "gone"); },
       std::vector<std::string>{kept}},
  };
  for (const auto& c : cases) {
    Store s;
    // Both records are readable, so the rewrite sets nothing new aside and the copy holds just
    // what the test put there.
    s.write(s.records, {record_line("a", 1, "", "gone"), record_line("b", 2, "", "kept")});
    s.write(s.records + ".damaged", c.damaged);
    c.remove(s.app);
    if (!c.left) EXPECT_FALSE(std::filesystem::exists(s.records + ".damaged")) << c.name;
    else EXPECT_EQ(lines_of(s.records + ".damaged"), *c.left) << c.name;
  }
}

// The file ends inside the line of b, with no newline. If the append simply went on from there, c
// would be glued to the torn text and be lost with it.
TEST(BriefingRecordStore, AppendAfterACutShortLineStartsANewLine) {
  Store s;
  testing_support::write_file(s.records, record_line("a", 1) + "\n" + R"({"id":"b","ts":2,"acc)");
  ASSERT_TRUE(record_briefing_record(s.app, make_record("c", 3)));
  EXPECT_EQ(ids(read_all_records(s.records)), (std::vector<std::string>{"a", "c"}));
  // The line of a, the torn line and c: the append ends the torn line but does not remove it.
  EXPECT_EQ(lines_of(s.records).size(), 3u);
}

TEST(BriefingRecordStore, ConcurrentWritersLoseNoLine) {
  Store s;
  // Far below the 800 lines to come, so a compaction can fall between appends of different
  // threads. The next Store sets the trigger back.
  set_rotate_trigger(300);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(record_briefing_record(s.app, make_record(fmt::format("t{}-{}", t, i), i)));
        // No record has this account, so the drop removes nothing but still rewrites the file. An
        // append that slipped in between its read and its write would be lost.
        if (i % 50 == 0) drop_records_for_account(s.app, "nobody");
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads times 200 distinct ids. That is well under the 5,000 that compaction keeps, so a
  // smaller count means a lost line.
  EXPECT_EQ(read_all_records(s.records).size(), 800u);
}

// A child appends in a loop and reports each completed append through a
// pipe; it is killed at a random moment. Every reported record must read
// back, and the next append must stand on its own line.
TEST(BriefingRecordStore, KillDuringAppendLosesNoCompletedRecord) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 12; ++round) {
    Store s;
    // The child writes to fds[1] and the parent reads from fds[0]. The parent must close its own
    // copy of the write end, or its read loop would never reach the end of the data.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this block: it loops until it is killed or calls _exit, which skips
    // the exit handlers inherited from the parent's test run.
    if (child == 0) {
      ::close(fds[0]);
      auto r = make_record("", 0);
      r.subject = std::string(64 * 1024, 'x');  // a long write can be cut by the kill
      for (std::uint32_t i = 0;; ++i) {
        r.id = "k" + std::to_string(i);
        r.ts = i;
        if (!append_record_at(s.records, r)) ::_exit(1);
        // Sent after the append has returned, so a number in the pipe stands for a completed
        // record. Writes this small to a pipe are atomic, so the kill cannot leave half a number.
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(1);
      }
    }
    ::close(fds[1]);
    ::usleep(std::uniform_int_distribution<int>(1'000, 40'000)(rng));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // By now the child has been waited for and the pipe has no writer left. The loop reads what is
    // buffered and then stops at the end of the data.
    std::set<std::string> completed;
    std::uint32_t i = 0;
    while (::read(fds[0], &i, sizeof i) == sizeof i) completed.insert("k" + std::to_string(i));
    ::close(fds[0]);
    // The kill may have left a torn last line, and this append has to cope with it.
    ASSERT_TRUE(append_record_at(s.records, make_record("after", 1)));
    std::set<std::string> found;
    for (const auto& r : read_all_records(s.records)) found.insert(r.id);
    // Checks one direction only: a record may have been written in full just before the kill
    // without being reported, so found can hold more than completed.
    for (const auto& id : completed) ASSERT_TRUE(found.count(id)) << "round " << round << ": " << id;
    EXPECT_TRUE(found.count("after")) << "round " << round;
  }
}
