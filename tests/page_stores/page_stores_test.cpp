// The interface's per-message journals: what one run wrote the next reads
// back, a change appends a line and does not rewrite the store, the file
// stays within a few times its live size however long the churn goes on,
// and bad input is refused or set aside without losing the rest.
#include "page_stores/page_stores.h"

#include "platform/kv_store/stored_json.h"

#include "../app/temp_dir.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct PageStores : ::testing::Test {
  testing_support::TempDir dir;
  spine::AppState state;
  spine::AppHandle h{&state, nullptr, dir.path()};
  PageStores() { page_stores::forget_for_tests(); }
  ~PageStores() override { page_stores::forget_for_tests(); }

  std::string file(const char* name) const { return h.path(page_stores::store_file_name(name)); }
  // As the next start sees it.
  page_stores::StoreRead reread(const char* name) {
    page_stores::forget_for_tests();
    auto r = page_stores::read_store(h, name);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : page_stores::StoreRead{};
  }
  void write(const char* name, Json changes, bool replace = false) {
    auto r = page_stores::write_store(h, name, changes, replace);
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(PageStores, TheNextStartReadsBackEverySetRemoveAndReplaceInTheOrderOfTheLastChange) {
  EXPECT_FALSE(reread("activity").present);
  write("activity", Json::array({Json::array({"a", {{"n", 1}}}), Json::array({"b", 2}), Json::array({"c", 3})}));
  write("activity", Json::array({Json::array({"a", {{"n", 4}}}), Json::array({"b"})}));
  auto r = reread("activity");
  EXPECT_TRUE(r.present);
  EXPECT_EQ(r.entries, Json::parse(R"([["c",3],["a",{"n":4}]])"));
  EXPECT_EQ(r.problem, "");

  write("activity", Json::array({Json::array({"z", true})}), true);
  EXPECT_EQ(reread("activity").entries, Json::parse(R"([["z",true]])"));
  // An empty replace is a cleared store, not a missing one.
  write("activity", Json::array(), true);
  r = reread("activity");
  EXPECT_TRUE(r.present);
  EXPECT_TRUE(r.entries.empty());
  // Each store has a file of its own.
  EXPECT_FALSE(reread("backlog").present);
}

TEST_F(PageStores, ChurnAppendsSmallLinesAndTheFileStaysWithinAFewTimesItsLiveSize) {
  constexpr int kLive = 5'000;
  const auto key = [](int i) { return fmt::format("account-1 uid 77 {}", i); };
  for (int i = 0; i < kLive; ++i) write("processed", Json::array({Json::array({key(i), 1'700'000'000'000 + i})}));
  const auto live_size = fs::file_size(file("processed"));
  std::uintmax_t largest = 0;
  std::uintmax_t appended = 0;
  // Marks as they come once the store is full: one set, the oldest removed.
  for (int i = kLive; i < 6 * kLive; ++i) {
    const auto before = fs::file_size(file("processed"));
    write("processed", Json::array({Json::array({key(i), 1'700'000'000'000 + i}), Json::array({key(i - kLive)})}));
    const auto after = fs::file_size(file("processed"));
    if (after > before) appended = std::max(appended, after - before);
    largest = std::max(largest, after);
  }
  EXPECT_LT(appended, 200u);
  EXPECT_LT(largest, 3 * live_size);
  auto r = reread("processed");
  ASSERT_EQ(r.entries.size(), std::size_t(kLive));
  EXPECT_EQ(r.entries.front()[0], key(5 * kLive));
  EXPECT_EQ(r.entries.back()[0], key(6 * kLive - 1));
}

TEST_F(PageStores, ADamagedLineIsSetAsideAndTheOthersKept) {
  write("metrics", Json::array({Json::array({"a1", {{"allowed", 2}}}), Json::array({"a2", {{"allowed", 5}}})}));
  // A stop in the middle of an append, then one more line.
  std::ofstream(file("metrics"), std::ios::app) << "[\"a1\",{\"allo\n[\"a3\",1]\n";
  auto r = reread("metrics");
  EXPECT_EQ(r.entries, Json::parse(R"([["a1",{"allowed":2}],["a2",{"allowed":5}],["a3",1]])"));
  EXPECT_NE(r.problem, "");
  bool copy = false;
  for (const auto& e : fs::directory_iterator(dir.path())) copy |= e.path().filename().string().starts_with("page_metrics.jsonl.bad-");
  EXPECT_TRUE(copy);
  // Read again, the rewritten file has nothing left to set aside.
  EXPECT_EQ(reread("metrics").problem, "");
}

TEST_F(PageStores, AChangeThatWouldTakeTheJournalPastWhatAReadAcceptsIsRefusedAndTheRestKept) {
  const std::string body(1 << 20, 'b');  // a whole message body in each entry
  int kept = 0;
  std::string refused;
  for (int i = 0; i < 20 && refused.empty(); ++i) {
    auto r = page_stores::write_store(h, "backlog", Json::array({Json::array({fmt::format("item {}", i), body})}), false);
    if (r) ++kept;
    else refused = r.error();
  }
  EXPECT_NE(refused.find("The replay backlog"), std::string::npos) << refused;
  // Nor does the whole store go in at once.
  Json all = Json::array();
  for (int i = 0; i < 20; ++i) all.push_back(Json::array({fmt::format("item {}", i), body}));
  EXPECT_FALSE(page_stores::write_store(h, "backlog", all, true));
  EXPECT_LE(fs::file_size(file("backlog")), kv::kStoredJsonMaxBytes);
  auto r = reread("backlog");
  EXPECT_EQ(r.entries.size(), std::size_t(kept));
  EXPECT_EQ(r.problem, "") << "nothing set aside";
  // Removing entries makes room again.
  write("backlog", Json::array({Json::array({"item 0"}), Json::array({"item 1"})}));
  write("backlog", Json::array({Json::array({"small", 1})}));
  EXPECT_EQ(reread("backlog").entries.size(), std::size_t(kept - 1));
}

TEST_F(PageStores, TheFirstChangeOfAJournalWithNoFileYetIsCheckedAgainstWhatAReadAccepts) {
  const std::string body(kv::kStoredJsonMaxBytes + 1024, 'b');
  auto r = page_stores::write_store(h, "backlog", Json::array({Json::array({"item 0", body})}), false);
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_NE(r.error().find("The replay backlog"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(fs::exists(file("backlog")) && fs::file_size(file("backlog")) > kv::kStoredJsonMaxBytes);
  write("backlog", Json::array({Json::array({"small", 1})}));
  auto back = reread("backlog");
  EXPECT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.problem, "") << "nothing set aside";
}

TEST_F(PageStores, BadRequestsAreRefusedAndWriteNothing) {
  write("backlog", Json::array({Json::array({"x", 1})}));
  const auto before = fs::file_size(file("backlog"));
  struct Case {
    const char* name;
    Json changes;
  };
  for (const auto& c : std::vector<Case>{
           {"../accounts", Json::array({Json::array({"x", 1})})},
           {"backlog", Json::object()},
           {"backlog", Json::array({Json::array({"y", 2}), Json::array({5, 1})})},
           {"backlog", Json::array({Json::array({"y", 2}), Json::array({"z", 1, 2})})},
           {"backlog", Json::array({Json::array()})},
       }) {
    EXPECT_FALSE(page_stores::write_store(h, c.name, c.changes, false)) << c.changes.dump();
    EXPECT_FALSE(page_stores::write_store(h, c.name, c.changes, true)) << c.changes.dump();
  }
  EXPECT_FALSE(page_stores::read_store(h, "accounts"));
  EXPECT_EQ(fs::file_size(file("backlog")), before);
  EXPECT_FALSE(fs::exists(h.path("page_../accounts.jsonl")));
}

}  // namespace
