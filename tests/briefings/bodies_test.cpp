/*
 * Exercises the store that keeps briefing texts as JSON lines, with a fresh Store for each test or
 * table row that needs one. A capture appends a line, a lookup answers from an index that follows
 * the file, and a later capture of an id wins over an earlier one. Compaction rewrites the file
 * once it has too many lines, and tests wait for it before counting. Size caps, damaged lines,
 * clearing, file mode and unusable paths are covered as well.
 */
#include "store_fixture.h"

#include "briefings/bodies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using namespace briefing_bodies;
using briefings_test::lines_of;
using briefings_test::Store;

namespace {

// Counts units, not bytes: 20,000 copies of a two-byte character make 40,000 bytes, which lets the
// cap test tell characters from bytes.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Matches the line the store writes for ts 1 and no blocks, so whole lines can be compared after a
// rewrite. The text goes in unescaped and must hold nothing that JSON would escape.
std::string body_line(const std::string& id, const std::string& text) {
  return R"({"id":")" + id + R"(","ts":1,"text":")" + text + R"(","blocks":null,"schemaVersion":1})";
}

// Tests for equality, so a missing owner bit fails just as an extra group, other or execute bit
// does.
bool private_file(const std::string& path) {
  return (std::filesystem::status(path).permissions() & std::filesystem::perms::all) ==
         (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

TEST(BriefingBodies, WritesCompactLinesWithNullBlocksAndOwnerOnlyMode) {
  Store s;
  ASSERT_TRUE(record_briefing_body(s.app, "r1", 42, "Hello \u00e9", std::nullopt));
  // Comparing raw bytes pins the key order, the accented letter as plain UTF-8 rather than an
  // escape, and the closing newline.
  EXPECT_EQ(testing_support::read_file(s.bodies),
            R"({"id":"r1","ts":42,"text":"Hello )" "\u00e9" R"(","blocks":null,"schemaVersion":1})" "\n");
  EXPECT_TRUE(private_file(s.bodies));
  auto got = get_briefing_body(s.app, "r1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ts, 42);
  EXPECT_FALSE(got->blocks);
  EXPECT_FALSE(get_briefing_body(s.app, "unknown"));
}

TEST(BriefingBodies, TextAndBlocksCaps) {
  // The caps differ in unit and effect. Text is cut after 20,000 characters, so 20,001 three-byte
  // characters (60,003 bytes) are stored as 60,000 bytes with none split. Blocks are measured in
  // bytes and dropped whole when over, while the text is still stored.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> blocks;
    std::size_t stored_text_bytes;
    bool blocks_kept;
  } cases[] = {
      {"20,000 multi-byte characters stay whole", repeat("\u00e9", 20000), std::nullopt, 40000, false},
      {"20,001 multi-byte characters lose the last", repeat("\u20ac", 20001), std::nullopt, 60000, false},
      {"blocks of exactly 200,000 bytes are kept", "t", std::string(200000, 'b'), 1, true},
      {"blocks of 200,001 bytes are dropped", "t", std::string(200001, 'b'), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    ASSERT_TRUE(record_briefing_body(s.app, "id", 1, c.text, c.blocks));
    auto got = get_briefing_body(s.app, "id");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text.size(), c.stored_text_bytes);
    EXPECT_EQ(got->text, c.text.substr(0, c.stored_text_bytes));
    EXPECT_EQ(got->blocks.has_value(), c.blocks_kept);
  }
}

TEST(BriefingBodies, LastCaptureWinsAtTheFirstPlace) {
  Store s;
  ASSERT_TRUE(record_briefing_body(s.app, "a", 1, "first", std::nullopt));
  ASSERT_TRUE(record_briefing_body(s.app, "b", 2, "other", std::nullopt));
  ASSERT_TRUE(record_briefing_body(s.app, "a", 3, "second", std::string("[]")));
  // Captures only append here, so both lines for a remain and the reader has to choose between
  // them.
  EXPECT_EQ(lines_of(s.bodies).size(), 3u);
  EXPECT_EQ(get_briefing_body(s.app, "a")->text, "second");
  auto read = try_read_bodies_unreconciled(s.bodies);
  ASSERT_TRUE(read);
  auto bodies = reconcile_bodies(read->bodies);
  // Three lines fold into two bodies: a stays ahead of b, where it first appeared, but carries the
  // content of its last line.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].id, "a");
  EXPECT_EQ(bodies[0].blocks, std::optional<std::string>("[]"));
}

TEST(BriefingBodies, KeepsTheThousandLatestFirstSeenIds) {
  Store s;
  std::string text;
  // "early" first appears before everything else and is captured again last:
  // it keeps its early place and is the first to go.
  text += body_line("early", "x") + "\n";
  // With both early lines this makes 1,001 lines but 1,000 different ids, exactly the cap.
  // Capturing new adds one id too many.
  for (int i = 0; i < 999; ++i) text += body_line("id" + std::to_string(i), "x") + "\n";
  text += body_line("early", "again") + "\n";
  testing_support::write_file(s.bodies, text);
  ASSERT_TRUE(record_briefing_body(s.app, "new", 5, "n", std::nullopt));
  // The capture answers with the cap applied; the file is only appended to.
  EXPECT_FALSE(get_briefing_body(s.app, "early"));
  EXPECT_TRUE(get_briefing_body(s.app, "id0"));
  EXPECT_TRUE(get_briefing_body(s.app, "new"));
  wait_for_compaction();
  EXPECT_EQ(lines_of(s.bodies).size(), 1002u) << "no compaction below twice the cap";
  // Past twice the cap one compaction keeps the thousand latest.
  for (int i = 0; i < 999; ++i) ASSERT_TRUE(record_briefing_body(s.app, "more" + std::to_string(i), 6, "m", std::nullopt));
  // The 999 captures bring 1,002 lines to 2,001, so the last one passes twice the cap. What stays
  // is new plus more0 to more998, exactly 1,000 ids.
  wait_for_compaction();
  auto lines = lines_of(s.bodies);
  EXPECT_EQ(lines.size(), 1000u);
  EXPECT_FALSE(get_briefing_body(s.app, "id0"));
  EXPECT_TRUE(get_briefing_body(s.app, "new"));
  EXPECT_TRUE(get_briefing_body(s.app, "more998"));
  EXPECT_TRUE(private_file(s.bodies));
}

// A file past the cap (the compaction had not run before a restart) is read
// with the cap applied: the bodies it dropped are not served again.
TEST(BriefingBodies, TheCapHoldsFromTheFirstRead) {
  Store s;
  std::string text;
  // The bound is inclusive: id0 to id1000 are 1,001 ids, one over the cap, so id0 falls out.
  for (int i = 0; i <= 1000; ++i) text += body_line("id" + std::to_string(i), "x") + "\n";
  testing_support::write_file(s.bodies, text);
  EXPECT_FALSE(get_briefing_body(s.app, "id0"));
  EXPECT_TRUE(get_briefing_body(s.app, "id1"));
  EXPECT_TRUE(get_briefing_body(s.app, "id1000"));
}

TEST(BriefingBodies, RepeatedCapturesOfFewIdsDoNotGrowTheFileWithoutBound) {
  Store s;
  std::string text;
  // Fills the file to its line limit with three ids, so one more capture goes over. The limit
  // counts lines, not different ids; otherwise three ids would never cause a rewrite.
  for (std::size_t i = 0; i < kMaxLines; ++i) text += body_line("id" + std::to_string(i % 3), "old") + "\n";
  testing_support::write_file(s.bodies, text);
  ASSERT_TRUE(record_briefing_body(s.app, "id1", 7, "new", std::nullopt));
  wait_for_compaction();
  EXPECT_EQ(lines_of(s.bodies), (std::vector<std::string>{body_line("id0", "old"),
                                                          R"({"id":"id1","ts":7,"text":"new","blocks":null,"schemaVersion":1})",
                                                          body_line("id2", "old")}));
}

// The index in memory follows the file: lines written behind the store's back
// (another copy of the program, a restored backup) are read before answering.
TEST(BriefingBodies, AFileChangedBehindTheStoresBackIsReadAgain) {
  Store s;
  ASSERT_TRUE(record_briefing_body(s.app, "a", 1, "one", std::nullopt));
  ASSERT_EQ(get_briefing_body(s.app, "a")->text, "one");
  struct Case {
    const char* name;
    std::string file;
    const char* id;
    std::optional<std::string> text;
  } cases[] = {
      {"a line appended", body_line("a", "one") + "\n" + body_line("b", "two") + "\n", "b", "two"},
      {"replaced by a shorter file", body_line("c", "3") + "\n", "a", std::nullopt},
      {"a last line cut short", body_line("c", "3") + "\n" + body_line("d", "4"), "d", "4"},
  };
  // The cases share one store, so each file replaces the one the index last followed. The last
  // file ends without a newline, yet its final line still counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(s.bodies, c.file);
    auto got = get_briefing_body(s.app, c.id);
    EXPECT_EQ(got ? std::optional<std::string>(got->text) : std::nullopt, c.text);
  }
  // A capture after the cut-short line stands on its own line and is found.
  ASSERT_TRUE(record_briefing_body(s.app, "e", 5, "five", std::nullopt));
  EXPECT_EQ(get_briefing_body(s.app, "d")->text, "4");
  EXPECT_EQ(get_briefing_body(s.app, "e")->text, "five");
  // Three lines, c, d and e: appended without a newline first, e would have run on from d and
  // spoiled both.
  EXPECT_EQ(lines_of(s.bodies).size(), 3u);
}

TEST(BriefingBodies, DamagedLinesCostOnlyThemselvesAndAreSetAsideOnRewrite) {
  Store s;
  testing_support::write_file(s.bodies, body_line("a", "one") + "\n\ngarbage{\n" + R"({"id":"bad","text":")" +
                                            std::string("\xff\xfe") + R"("})" "\n" + body_line("b", "two") + "\n");
  EXPECT_EQ(get_briefing_body(s.app, "b")->text, "two");
  // A line that is not valid UTF-8 hides nothing after it.
  ASSERT_TRUE(record_briefing_body(s.app, "c", 1, "three", std::nullopt));
  EXPECT_TRUE(get_briefing_body(s.app, "c"));
  // Retaining rewrites the file: b is readable but not listed and vanishes, while unreadable lines
  // move to the .damaged file.
  retain_bodies(s.app, {"a", "c"});
  EXPECT_EQ(lines_of(s.bodies), (std::vector<std::string>{body_line("a", "one"),
                                                          R"({"id":"c","ts":1,"text":"three","blocks":null,"schemaVersion":1})"}));
  auto aside = lines_of(s.bodies + ".damaged");
  // Two, not three: the blank line is skipped and not kept as damage.
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(aside[0], "garbage{");
}

TEST(BriefingBodies, RetainAndClear) {
  Store s;
  retain_bodies(s.app, {});
  EXPECT_FALSE(std::filesystem::exists(s.bodies)) << "a missing file stays missing";
  ASSERT_TRUE(record_briefing_body(s.app, "a", 1, "x", std::nullopt));
  // An empty list keeps no body, yet the file stays with zero bytes; clear_all_briefing_local_data
  // further down deletes it.
  retain_bodies(s.app, {});
  EXPECT_TRUE(std::filesystem::exists(s.bodies));
  EXPECT_EQ(testing_support::read_file(s.bodies), "");

  ASSERT_TRUE(record_briefing_body(s.app, "a", 1, "x", std::nullopt));
  std::filesystem::create_directories(s.dir.file("briefing_exports/old"));
  testing_support::write_file(s.dir.file("briefing_exports/old/x.md"), "x");
  testing_support::write_file(s.bodies + ".damaged", "garbage\n");
  clear_all_briefing_local_data(s.app);
  EXPECT_FALSE(std::filesystem::exists(s.bodies));
  EXPECT_FALSE(std::filesystem::exists(s.bodies + ".damaged"));
  EXPECT_FALSE(std::filesystem::exists(s.dir.file("briefing_exports")));
  EXPECT_FALSE(get_briefing_body(s.app, "a"));
  clear_all_briefing_local_data(s.app);  // nothing left: no error

  std::filesystem::create_directories(s.dir.file("briefing_exports"));
  purge_legacy_export_dir(s.app);
  EXPECT_FALSE(std::filesystem::exists(s.dir.file("briefing_exports")));
}

TEST(BriefingBodies, AnUnwritableFileGivesTheSystemErrorText) {
  Store s;
  testing_support::write_file(s.dir.file("plain"), "");
  // Opening through the link fails because plain is a file used as a folder. That holds whatever
  // rights the user has, unlike a removed write permission.
  std::filesystem::create_symlink(s.dir.file("plain") + "/bodies", s.bodies);  // no folder to hold it
  auto r = record_briefing_body(s.app, "a", 1, "x", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
}

TEST(BriefingBodies, AFolderInTheFilesPlaceIsSetAsideOnce) {
  Store s;
  std::filesystem::create_directories(s.bodies + "/inside");
  ASSERT_TRUE(record_briefing_body(s.app, "a", 1, "x", std::nullopt));
  EXPECT_EQ(get_briefing_body(s.app, "a")->text, "x");
  std::size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(s.dir.path()))
    if (e.path().filename().string().starts_with("briefing_bodies.jsonl.bad-")) {
      ++aside;
      EXPECT_TRUE(std::filesystem::is_directory(e.path() / "inside"));
    }
  // One renamed folder after a capture and a lookup: the new file in its place is not set aside in
  // turn.
  EXPECT_EQ(aside, 1u);
}
