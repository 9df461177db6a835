/*
 * Tests the JSON key-value store and the file helpers beneath it. Most store tests follow one
 * path: open a file, set keys, save, then read the bytes back or open it again. Damaged input is
 * tried both ways: plain open reports it and leaves it in place, while open_or_set_aside renames
 * it and goes on with an empty store. The rest cover atomic replacement, limits on size and
 * nesting, private folder modes and the removal of leftover temporary files. Each test works in
 * temporary folders of its own.
 */
#include "platform/kv_store/kv_store.h"
#include "platform/kv_store/file_io.h"
#include "platform/kv_store/stored_json.h"

#include "../app/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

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
  // A missing key is a null pointer, so the later test asserts non-null before it reads the value.
  EXPECT_EQ(store->get("autostart_default_applied"), nullptr);
  store->set("autostart_default_applied", true);
  ASSERT_TRUE(store->save());
  // The exact text pins the format of save(): two spaces of indentation and no newline at the end.
  EXPECT_EQ(read_file(path), "{\n  \"autostart_default_applied\": true\n}");

  auto again = Store::open(path);
  ASSERT_TRUE(again);
  ASSERT_NE(again->get("autostart_default_applied"), nullptr);
  EXPECT_EQ(*again->get("autostart_default_applied"), true);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/com.example.app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// An existing key keeps its place when overwritten and a new one goes last: x stays second, width
// follows tray_hint_v2_shown. Parsing into ordered_json matters, as the plain json type would sort
// the keys and hide a change of order.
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

// A file of nested values written back again and again keeps its size: the
// compact form adds no indentation per level.
TEST(KvStore, CompactSavesNeverGrowTheFile) {
  TempDir dir;
  const std::string path = dir.file("window-state.json");
  std::string nested = "1";
  // Each round wraps the value in one more array: 1, then [1,{"k":0}], then [[1,{"k":0}],{"k":1}],
  // up to 60 levels.
  for (int i = 0; i < 60; ++i) nested = "[" + nested + ",{\"k\":" + std::to_string(i) + "}]";
  const std::string original = R"({"width":920,"deep":)" + nested + R"(,"text":"caf\u00e9"})";
  write_file(path, original);
  std::string first;
  for (int round = 0; round < 3; ++round) {
    auto store = Store::open(path);
    ASSERT_TRUE(store) << store.error();
    store->set("x", 10);
    ASSERT_TRUE(store->save_compact());
    // The first save may differ from the original, since it adds x and can respell the escaped
    // letter. From then on the bytes must stay the same.
    if (round == 0) first = read_file(path);
    EXPECT_EQ(read_file(path), first) << "round " << round;
  }
  EXPECT_EQ(first.find('\n'), std::string::npos);
  // The added ,"x":10 takes 7 bytes, which fits the 8 allowed.
  EXPECT_LE(first.size(), original.size() + 8);
  EXPECT_EQ(nlohmann::ordered_json::parse(first)["deep"], nlohmann::ordered_json::parse(nested));
}

// The error has to name the file, and its bytes must survive the failed open. Valid JSON that is
// not an object counts as damaged as well.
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

// Whitespace alone is not valid JSON, yet it is treated like a missing file rather than a damaged
// one.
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
  // This makes the rename fail for root as well, which a read-only folder would not do.
  std::filesystem::create_directory(target);  // rename onto a folder fails
  write_file(target + "/kept", "old");
  auto r = replace_file(target, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot replace"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(target + "/kept"), "old");
  // One entry, the target itself, means the temporary file was removed after the failure.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceFile, ModeIsSetAtCreation) {
  TempDir dir;
  // With no mask the mode bits show exactly what was asked for. Under a mask of 077 a file created
  // with 0666 would also end up as 0600, and the test would pass by accident.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(replace_file(dir.file("private.json"), "{}", 0600));
  ::umask(old_mask);
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("private.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The object is a level too, so the text is depth + 1 levels deep: nested(2) is {"k":[[]]}, three
// levels.
std::string nested(std::size_t depth) {
  return "{\"k\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(StoredJson, LimitsOnSizeAndNesting) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: within the limits
  };
  // With the limit at 256, nested(255) has exactly 256 levels and passes, while nested(256) has
  // 257 and fails. The string case ends in an escaped quote, which must not be taken for the end
  // of the string. In the size case the two quotes put the text 2 bytes over the limit.
  const Case cases[] = {
      {"at the nesting limit", nested(kStoredJsonMaxDepth - 1), nullptr},
      {"one level over", nested(kStoredJsonMaxDepth), "nested deeper than 256 levels"},
      {"100,000 deep", nested(100000), "nested deeper than 256 levels"},
      {"brackets inside strings do not count", "{\"k\":\"" + std::string(1000, '[') + "\\\"" + "\"}", nullptr},
      {"over the size limit", "\"" + std::string(kStoredJsonMaxBytes, 'x') + "\"", "larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_stored_json(c.text);
    if (!c.error) {
      EXPECT_TRUE(parsed) << parsed.error();
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
  // The JSON library's own messages repeat the text last read, so passing them on could put a
  // stored password into a log.
  auto bad = parse_stored_json(R"({"password":"hunter2)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find("hunter2"), std::string::npos) << "the input is never quoted: " << bad.error();
}

TEST(KvStore, DamagedFilesAreSetAsideAndTheStoreOpensEmpty) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  // 17 << 20 is 17825792 bytes, above the limit of 16777216. The folder case shows that setting
  // aside works for something that cannot be read as a file at all.
  const Case cases[] = {
      {"nested 100,000 deep", [](const std::string& p) { write_file(p, nested(100000)); }},
      {"over the size limit", [](const std::string& p) { write_file(p, "{\"a\":\"" + std::string(17 << 20, 'x') + "\"}"); }},
      {"a folder in its place", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"not JSON", [](const std::string& p) { write_file(p, "{\"width\": 9"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("window-state.json");
    c.make(path);
    // This comes before open_or_set_aside, which then still has to find the damaged file at its
    // path.
    EXPECT_FALSE(Store::open(path)) << "plain open leaves a damaged file alone";
    auto opened = Store::open_or_set_aside(path);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->set_aside);
    EXPECT_EQ(opened->store.get("a"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // A single entry shows that the damaged file was renamed, not copied, and that opening did not
    // create a new one.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("window-state.json.bad-", 0), 0u) << names[0];
    // The message has to give the new name, so that the user can find the old data.
    EXPECT_NE(opened->set_aside->find(names[0]), std::string::npos) << *opened->set_aside;
    // The store stays bound to the original path, which is free again, even where a folder stood
    // before.
    opened->store.set("x", 1);
    ASSERT_TRUE(opened->store.save());
    EXPECT_EQ(read_file(path), "{\n  \"x\": 1\n}");
  }
}

// The limit is inclusive: 5 bytes pass with a limit of 5 and fail with 4. The error is an errno
// value, not a text.
TEST(FileIo, ReadStopsAtTheLimit) {
  TempDir dir;
  write_file(dir.file("f"), "12345");
  EXPECT_EQ(read_whole_file(dir.file("f"), 5).value_or("?"), "12345");
  auto over = read_whole_file(dir.file("f"), 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), EFBIG);
}

TEST(FileIo, PrivateFoldersAreMadeWholeAndExistingOnesKept) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string leaf = dir.path() + "/.local/share/com.example.app";
  ASSERT_TRUE(make_private_dirs(leaf));
  // Each level that had to be created must be private, not just the last one.
  for (const std::string& p : {dir.path() + "/.local", dir.path() + "/.local/share", leaf}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  struct stat top{};
  ASSERT_EQ(::stat(dir.path().c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 0777, 0755u) << "a folder that existed is not ours to change";
  ::chmod(leaf.c_str(), 0755);
  // The leaf is the exception among existing folders: it is tightened to 0700 again, while the
  // parents above it keep their modes.
  ASSERT_TRUE(make_private_dirs(leaf));
  struct stat again{};
  ASSERT_EQ(::stat(leaf.c_str(), &again), 0);
  EXPECT_EQ(again.st_mode & 0777, 0700u);
  write_file(dir.file("file"), "");
  EXPECT_FALSE(make_private_dirs(dir.file("file")));
  EXPECT_FALSE(make_private_dirs("relative/path"));
}

// A stale name is a non-empty base, then .tmp- and exactly two numbers joined by a dash. The kept
// names each miss one part: no numbers, one number, three numbers, another suffix or an empty
// base.
TEST(FileIo, StaleTemporaryFilesAreRemovedAndNothingElse) {
  TempDir dir;
  const char* stale[] = {"accounts.json.tmp-4242-0", "window-state.json.tmp-1-17"};
  const char* kept[] = {"accounts.json", "accounts.json.tmp-", "notes.tmp-12", "x.tmp-1-2-3", "accounts.json.bad-17",
                        ".tmp-1-2"};
  for (const char* n : stale) write_file(dir.file(n), "secret");
  for (const char* n : kept) write_file(dir.file(n), "");
  // The name fits the pattern, but only files are removed, so the count stays at 2.
  std::filesystem::create_directory(dir.file("folder.tmp-1-2"));
  EXPECT_EQ(remove_stale_temp_files(dir.path()), 2u);
  for (const char* n : stale) EXPECT_FALSE(std::filesystem::exists(dir.file(n))) << n;
  for (const char* n : kept) EXPECT_TRUE(std::filesystem::exists(dir.file(n))) << n;
  EXPECT_TRUE(std::filesystem::exists(dir.file("folder.tmp-1-2")));
}

}  // namespace
}  // namespace kv
