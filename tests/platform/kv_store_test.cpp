#include "platform/kv_store/kv_store.h"
#include "platform/kv_store/file_io.h"

#include "../app/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace kv {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(KvStore, MissingFileOpensEmptyAndSaveCreatesFoldersAndFile) {
  TempDir dir;
  const std::string path = dir.path() + "/com.example.app/settings.json";
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->get("autostart_default_applied"), nullptr);
  store->set("autostart_default_applied", true);
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_file(path), "{\n  \"autostart_default_applied\": true\n}");

  auto again = Store::open(path);
  ASSERT_TRUE(again);
  ASSERT_NE(again->get("autostart_default_applied"), nullptr);
  EXPECT_EQ(*again->get("autostart_default_applied"), true);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/com.example.app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(KvStore, KeepsOtherKeysAndTheirOrder) {
  TempDir dir;
  const std::string path = dir.file("window-state.json");
  write_file(path, R"({"y":-20,"x":5,"tray_hint_v2_shown":true})");
  auto store = Store::open(path);
  ASSERT_TRUE(store);
  store->set("x", -3000);
  store->set("width", 920u);
  ASSERT_TRUE(store->save());
  auto back = nlohmann::ordered_json::parse(read_file(path));
  EXPECT_EQ(back.dump(), R"({"y":-20,"x":-3000,"tray_hint_v2_shown":true,"width":920})");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "window-state.json") << "no temporary file is left behind";
}

TEST(KvStore, DamagedFileIsReportedAndLeftAlone) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"truncated", R"({"width": 9)"},
      {"not an object", "[1,2]"},
      {"a bare value", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("settings.json");
    write_file(path, c.text);
    auto store = Store::open(path);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find(path), std::string::npos);
    EXPECT_EQ(read_file(path), c.text);
  }
  EXPECT_FALSE(Store::open(dir.path()));  // a folder where the file should be
}

TEST(KvStore, BlankFileOpensEmpty) {
  TempDir dir;
  write_file(dir.file("settings.json"), " \n");
  auto store = Store::open(dir.file("settings.json"));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get("x"), nullptr);
}

TEST(ReplaceFile, FailedRenameLeavesTheTargetAndNoTemporary) {
  TempDir dir;
  const std::string target = dir.file("state.json");
  std::filesystem::create_directory(target);  // rename onto a folder fails
  write_file(target + "/kept", "old");
  auto r = replace_file(target, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot replace"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(target + "/kept"), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceFile, ModeIsSetAtCreation) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(replace_file(dir.file("private.json"), "{}", 0600));
  ::umask(old_mask);
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("private.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kv
