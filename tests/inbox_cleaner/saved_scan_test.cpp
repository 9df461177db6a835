// The saved scan through the command the interface calls: one private file
// in the data folder, replaced atomically, read back as absent, stored or
// damaged (set aside), and a failed read reported as an error.
#include "app/commands.h"
#include "inbox_cleaner/saved_scan.h"

#include "../app/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace {

namespace fs = std::filesystem;
using app::json;

const std::string kEnvelope = R"({"encoding":"gzip","payload":"H4sIAAAAAAAAA6tWKs7PTVWyUkrOzy1ITM7NTSxS0lHKS8xNBQBHvWvDGAAAAA=="})";

struct SavedScan : ::testing::Test {
  testing_support::TempDir dir;
  spine::AppState state;
  spine::AppHandle h{&state, nullptr, dir.path()};
  app::Dispatcher d;
  SavedScan() { app::register_inbox_cleaner_commands(d); }

  std::string file() const { return h.path(inbox_cleaner::kSavedScanFile); }

  app::CommandResult call(json args) {
    std::promise<app::CommandResult> answer;
    EXPECT_TRUE(d.dispatch(h, "inbox_cleaner_saved_scan", args, [&](const app::CommandResult& r) { answer.set_value(r); }));
    return answer.get_future().get();
  }
  json read() {
    auto r = call({{"op", "read"}});
    EXPECT_TRUE(r) << (r ? "" : r.error().dump());
    return r ? json::parse(r->dump()) : json();
  }
  void put(const std::string& bytes) { std::ofstream(file(), std::ios::binary) << bytes; }
  std::size_t files() const { return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()); }
};

TEST_F(SavedScan, SavesReadsBackAndRemovesOnePrivateFile) {
  EXPECT_EQ(read(), json({{"state", "absent"}}));
  ASSERT_TRUE(call({{"op", "save"}, {"text", kEnvelope}}));
  EXPECT_EQ(read(), json({{"state", "stored"}, {"text", kEnvelope}}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files(), 1u);  // no temporary file left beside it
  const std::string raw = R"({"encoding":"raw","payload":"{\"actions\":[]}"})";
  ASSERT_TRUE(call({{"op", "save"}, {"text", raw}}));
  EXPECT_EQ(read()["text"], raw);
  ASSERT_TRUE(call({{"op", "remove"}}));
  EXPECT_EQ(read(), json({{"state", "absent"}}));
  EXPECT_TRUE(call({{"op", "remove"}})) << "removing nothing is no failure";
}

TEST_F(SavedScan, RefusesToStoreAnythingButAnEnvelopeAndKeepsTheOldScan) {
  ASSERT_TRUE(call({{"op", "save"}, {"text", kEnvelope}}));
  for (const char* bad : {"not json", "[1,2]", R"({"encoding":"zip","payload":"x"})", R"({"encoding":"gzip"})",
                          R"({"encoding":"raw","payload":""})", R"({"encoding":"gzip","payload":7})"}) {
    auto r = call({{"op", "save"}, {"text", bad}});
    EXPECT_FALSE(r) << bad;
    EXPECT_EQ(read()["text"], kEnvelope) << bad;
  }
  EXPECT_FALSE(call({{"op", "save"}}));
  EXPECT_FALSE(call({{"op", "tidy"}}));
  EXPECT_FALSE(call({{"op", 3}}));
}

TEST_F(SavedScan, ADamagedFileIsSetAsideNotOverwrittenUnseen) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut short", kEnvelope.substr(0, 40)},
      {"another program's JSON", R"({"actions":[]})"},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    put(bytes);
    auto r = read();
    EXPECT_EQ(r["state"], "damaged") << name;
    const std::string aside = r.value("setAside", "");
    ASSERT_TRUE(fs::exists(aside)) << name;
    std::ifstream in(aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << name;
    EXPECT_FALSE(fs::exists(file())) << name;
    EXPECT_EQ(read(), json({{"state", "absent"}})) << name;
    fs::remove(aside);
  }
  fs::create_directory(file());
  EXPECT_EQ(read()["state"], "damaged") << "a folder in its place";
}

TEST_F(SavedScan, AFileThatCannotBeReadIsAnErrorNotAnAbsentScan) {
  // The data folder's place is taken by a file: the path cannot be opened.
  std::ofstream(dir.file("data")) << "x";
  spine::AppHandle broken{&state, nullptr, dir.file("data")};
  std::promise<app::CommandResult> answer;
  ASSERT_TRUE(d.dispatch(broken, "inbox_cleaner_saved_scan", json{{"op", "read"}}, [&](const app::CommandResult& r) { answer.set_value(r); }));
  auto r = answer.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<std::string>().find("Could not read the saved scan"), std::string::npos);
}

TEST_F(SavedScan, AnOlderRequestReachingTheDiskLastIsDropped) {
  const auto older = inbox_cleaner::next_ticket();
  const auto newer = inbox_cleaner::next_ticket();
  ASSERT_TRUE(inbox_cleaner::write_saved_scan(h, kEnvelope, newer));
  ASSERT_TRUE(inbox_cleaner::remove_saved_scan(h, older));
  EXPECT_EQ(read()["text"], kEnvelope);
  const auto later = inbox_cleaner::next_ticket();
  ASSERT_TRUE(inbox_cleaner::remove_saved_scan(h, later));
  ASSERT_TRUE(inbox_cleaner::write_saved_scan(h, kEnvelope, older));
  EXPECT_EQ(read(), json({{"state", "absent"}}));
}

}  // namespace
