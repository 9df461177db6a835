// The line stores (the three of the briefings and the action log), their file
// damaged or its open failing (through the LD_PRELOAD shim): a read that fails
// once is tried again, one that keeps failing lists nothing and every change
// is refused with the file untouched, and a folder in the file's place is set
// aside once.
#include "store_fixture.h"

#include "action_log/action_log.h"
#include "briefings/bodies.h"
#include "briefings/checkpoints.h"
#include "briefings/record_store.h"
#include "spine/stored_file.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using briefings_test::Store;

using FailOpens = void (*)(const char*, int, int);

// One row per store. The tests below reach a store just through these members, so a further store
// needs a new row and no new test.
struct LineStore {
  const char* file;
  std::vector<std::string> good;  // two readable lines
  std::function<std::size_t(const spine::AppHandle&)> read;  // what the readers list now
  // Adds one entry with the id c, which neither good line uses.
  std::function<std::expected<void, std::string>(const spine::AppHandle&)> change;
  // In the error of a change refused while the file cannot be opened.
  const char* refusal = "could not be read";
};

// The schedule id has to match the "s" that the reader in line_stores asks for, or the line would
// be read but not listed.
std::string checkpoint_line(const char* id) {
  return std::string(R"({"id":")") + id +
         R"(","scheduleId":"s","generatedAt":5,"periodStart":1,"periodEnd":5,"counts":{"newActions":0,"outstandingActions":0,"fyi":0,"filtered":0,"blocked":0},"newRecordIds":[],"carriedOverActionIds":[],"schemaVersion":1})";
}

std::vector<LineStore> line_stores() {
  return {
      {"briefings.jsonl",
       {briefings_test::record_line("a", 1), briefings_test::record_line("b", 2)},
       [](const spine::AppHandle& h) { return briefings::query_briefing_records(h, {0, 10, {}, {}, false}).size(); },
       [](const spine::AppHandle& h) { return briefings::record_briefing_record(h, briefings_test::make_record("c", 3)); }},
      {"briefing_checkpoints.jsonl",
       {checkpoint_line("a"), checkpoint_line("b")},
       [](const spine::AppHandle& h) { return briefing_checkpoints::list_briefing_checkpoints(h, "s", std::nullopt).size(); },
       [](const spine::AppHandle& h) {
         briefing_checkpoints::BriefingCheckpoint c;
         c.id = "c";
         c.schedule_id = "s";
         return briefing_checkpoints::record_briefing_checkpoint(h, c);
       }},
      {"briefing_bodies.jsonl",
       {R"({"id":"a","ts":1,"text":"t","blocks":null,"schemaVersion":1})",
        R"({"id":"b","ts":2,"text":"t","blocks":null,"schemaVersion":1})"},
       [](const spine::AppHandle& h) {
         // Bodies are looked up by id, so this counts how many of a and b are found. The added c
         // is never counted, which is why the tests expect no increase for this store.
         return std::size_t{briefing_bodies::get_briefing_body(h, "a").has_value()} +
                briefing_bodies::get_briefing_body(h, "b").has_value();
       },
       [](const spine::AppHandle& h) { return briefing_bodies::record_briefing_body(h, "c", 3, "t", std::nullopt); }},
      // Its append never reads the log, so only the open's own failure refuses it.
      {"analytics.jsonl",
       {R"({"id":"a","ts":1,"accountId":"acc1","action":"archived"})",
        R"({"id":"b","ts":2,"accountId":"acc1","action":"moved"})"},
       [](const spine::AppHandle& h) { return std::size_t{analytics::lifetime_analytics_summary(h).total_count}; },
       [](const spine::AppHandle& h) {
         return analytics::record_analytics_event(h, {"c", 3, "acc1", "trashed", {}, {}, {}, {}, false});
       },
       "Input/output error"},
  };
}

// Matches by prefix, since the rest of the name is chosen when the file is set aside. Returning
// all matches lets a test tell one copy from several.
std::vector<fs::path> set_aside(const Store& s, const std::string& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(s.dir.path()))
    if (e.path().filename().string().starts_with(file + ".bad-")) out.push_back(e.path());
  return out;
}

// Controls the failing opens through a function that exists only if the shim was loaded with the
// program. Its arguments are a file name, how many opens to fail and the errno to give.
class StoredLines : public ::testing::TestWithParam<LineStore> {
 protected:
  // Looks the symbol up at run time so that the tests also link and start without the shim. The
  // pointer is then null and the tests that need it skip.
  void SetUp() override { fail_ = reinterpret_cast<FailOpens>(::dlsym(RTLD_DEFAULT, "tandrel_fail_opens")); }
  void TearDown() override {
    // Also runs after an ASSERT has left a test early, so the failing opens do not carry over into
    // the next test.
    if (fail_) fail_("", 0, 0);
  }
  FailOpens fail_ = nullptr;
};

TEST_P(StoredLines, AFailedOpenIsTriedAgainThenRefusesEveryChange) {
  if (!fail_) GTEST_SKIP() << "run without the failing-open shim in LD_PRELOAD";
  const auto& store = GetParam();
  struct Case {
    const char* name;
    int fail_opens;
    int err;
    bool readable;
  };
  // A single EMFILE is used up by the read, whose retry succeeds. 1,000 failures with EIO are
  // meant to outlast every retry of both the read and the change.
  for (const Case& c : {Case{"once", 1, EMFILE, true}, Case{"for good", 1000, EIO, false}}) {
    Store s;
    const std::string path = s.dir.file(store.file);
    s.write(path, store.good);
    const std::string before = testing_support::read_file(path);
    fail_((std::string("/") + store.file).c_str(), c.fail_opens, c.err);
    auto listed = store.read(s.app);
    auto changed = store.change(s.app);
    // Must come before the checks, because they open the same file themselves.
    fail_("", 0, 0);
    // A failed open says nothing about the content, so the file must not be treated as damaged and
    // moved away.
    EXPECT_TRUE(set_aside(s, store.file).empty()) << c.name;
    if (c.readable) {
      EXPECT_EQ(listed, 2u) << c.name;
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // result that holds no error.
      EXPECT_TRUE(changed) << c.name << ": " << changed.error();
      EXPECT_EQ(store.read(s.app), 2u + (std::string(store.file) == "briefing_bodies.jsonl" ? 0 : 1)) << c.name;
    } else {
      EXPECT_EQ(listed, 0u) << c.name;
      // ASSERT, because the next line calls error(), which needs a failed result.
      ASSERT_FALSE(changed) << c.name << ": a change wrote after a failed read";
      EXPECT_NE(changed.error().find(store.refusal), std::string::npos) << changed.error();
      EXPECT_EQ(testing_support::read_file(path), before) << c.name << ": the unread file was changed";
      EXPECT_EQ(store.read(s.app), 2u) << c.name << ": readable again once the open works";
    }
  }
}

TEST_P(StoredLines, AChangeWhoseOwnOpenIsRefusedOnceIsStillStored) {
  if (!fail_) GTEST_SKIP() << "run without the failing-open shim in LD_PRELOAD";
  const auto& store = GetParam();
  Store s;
  const std::string path = s.dir.file(store.file);
  s.write(path, store.good);
  // Reading before the failure is armed leaves the one refused open to the change, unlike the test
  // above, where the read takes it.
  ASSERT_EQ(store.read(s.app), 2u);
  fail_((std::string("/") + store.file).c_str(), 1, EMFILE);
  auto changed = store.change(s.app);
  fail_("", 0, 0);
  EXPECT_TRUE(changed) << changed.error();
  EXPECT_EQ(store.read(s.app), 2u + (std::string(store.file) == "briefing_bodies.jsonl" ? 0 : 1));
}

TEST_P(StoredLines, AFolderInTheFilesPlaceIsSetAsideOnce) {
  const auto& store = GetParam();
  Store s;
  const std::string path = s.dir.file(store.file);
  // The inner folder makes the directory non-empty, so the test can see that it is moved with its
  // contents and not deleted.
  fs::create_directories(path + "/inside");
  EXPECT_EQ(store.read(s.app), 0u);
  auto changed = store.change(s.app);
  EXPECT_TRUE(changed) << changed.error();
  auto aside = set_aside(s, store.file);
  // The read and the change both ran after the folder was put there, yet there must be one copy.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::is_directory(aside[0] / "inside"));
  // The change went through and left a regular file at the path where the folder had been.
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_P(StoredLines, OneDamagedLineCostsOnlyItself) {
  const auto& store = GetParam();
  Store s;
  const std::string path = s.dir.file(store.file);
  // The torn line, with bytes that are not valid UTF-8, stands between the good ones, so a reader
  // that stopped at damage would list one entry instead of two.
  s.write(path, {store.good[0], "{\"id\":\"x\",\xc3\x28 torn", store.good[1]});
  EXPECT_EQ(store.read(s.app), 2u);
  EXPECT_TRUE(store.change(s.app));
  EXPECT_TRUE(set_aside(s, store.file).empty()) << "the good lines stay in place";
}

// Skipped lines reach the page as a damaged record does in the JSON stores:
// once per file and reason, however often the file is read, and again when a
// file read clean meets damage anew.
TEST_P(StoredLines, SkippedLinesAreToldOncePerReason) {
  const auto& store = GetParam();
  // Guards reports, which the reporter fills and the checks below read.
  std::mutex mu;
  std::vector<spine::StoredFileReport> reports;
  spine::set_stored_file_reporter([&](const spine::StoredFileReport& r) {
    std::lock_guard lock(mu);
    if (r.file == store.file) reports.push_back(r);
  });
  // Clears the reporter on every way out, a failed ASSERT included. The reporter holds references
  // to mu and reports; as unset is declared after them it is destroyed first, so no call can reach
  // them once they are gone.
  struct Unset {
    ~Unset() { spine::set_stored_file_reporter(nullptr); }
  } unset;
  Store s;
  const std::string path = s.dir.file(store.file);
  struct Step {
    const char* name;
    std::vector<std::string> lines;
    std::size_t told;  // reports so far
  };
  const std::string garbage = "garbage, not a line of the store";
  // The count runs on over the steps. Garbage gives 1 and reading it again adds nothing. A JSON
  // object without its required keys is a new reason, so 2, while the garbage beside it is not
  // told again. The clean read adds nothing but forgets the reasons, so garbage counts anew and
  // makes 3.
  for (const Step& step : {
           Step{"garbage alone", {garbage, garbage}, 1},
           Step{"read again", {garbage, garbage}, 1},
           Step{"another reason", {store.good[0], R"({"id":"x"})", garbage}, 2},
           Step{"clean", {store.good[0], store.good[1]}, 2},
           Step{"damaged anew", {store.good[0], garbage}, 3},
       }) {
    s.write(path, step.lines);
    (void)store.read(s.app);
    // Taken after the read has returned: the reporter locks the same mutex, so holding it during
    // the read would deadlock.
    std::lock_guard lock(mu);
    ASSERT_EQ(reports.size(), step.told) << step.name;
  }
  EXPECT_EQ(reports[0].outcome, "record_set_aside");
  EXPECT_EQ(reports[0].copy, "");
  // Both garbage lines of the first step are counted in a single report.
  EXPECT_NE(reports[0].message.find(std::string(store.file) + " held 2 damaged lines"), std::string::npos)
      << reports[0].message;
  EXPECT_NE(reports[1].problem, reports[0].problem);
}

INSTANTIATE_TEST_SUITE_P(EveryLineStore, StoredLines, ::testing::ValuesIn(line_stores()), [](const auto& info) {
  std::string name = info.param.file;
  // Test names may hold only letters, digits and underscores, so briefings.jsonl becomes
  // briefings_jsonl.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

}  // namespace
