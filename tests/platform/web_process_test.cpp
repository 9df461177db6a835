// The web-process module against the engine's own allocator: loaded into
// this process (which has the engine linked, as the web process has), it
// must find the allocator's delay, still at the engine's value, and change
// it only then. A failure here after an engine update means the module no
// longer applies and should be looked at again.
#include "platform/web_process/web_process.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using Init = void (*)(void*, const GVariant*);

std::int64_t* engine_delay() { return static_cast<std::int64_t*>(dlsym(RTLD_DEFAULT, "pas_scavenger_max_epoch_delta")); }

TEST(WebProcessModule, ChangesTheEnginesDelayOnlyFromItsOwnValue) {
  const std::string engine = std::to_string(jsc_get_major_version()) + "." + std::to_string(jsc_get_minor_version());
  std::int64_t* delay = engine_delay();
  ASSERT_NE(delay, nullptr) << "engine " << engine << " has no allocator delay to tune";
  ASSERT_EQ(*delay, web_process::kEngineKeepFreeMemoryNs) << "engine " << engine << " starts from another delay";

  void* module = dlopen(TANDREL_BINARY_DIR "/web-process/libtandrel-web-process.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto init = reinterpret_cast<Init>(dlsym(module, "webkit_web_extension_initialize_with_user_data"));
  ASSERT_NE(init, nullptr);

  struct Case {
    const char* what;
    GVariant* data;
    std::int64_t before, after;
  };
  const Case cases[] = {
      {"no data", nullptr, web_process::kEngineKeepFreeMemoryNs, web_process::kEngineKeepFreeMemoryNs},
      {"data of another type", g_variant_new_string("3000000000"), web_process::kEngineKeepFreeMemoryNs,
       web_process::kEngineKeepFreeMemoryNs},
      {"no delay", g_variant_new_int64(0), web_process::kEngineKeepFreeMemoryNs, web_process::kEngineKeepFreeMemoryNs},
      {"the program's delay", g_variant_new_int64(web_process::kKeepFreeMemoryNs), web_process::kEngineKeepFreeMemoryNs,
       web_process::kKeepFreeMemoryNs},
      // Someone else's value (a later engine's default, a user's tuning) stays.
      {"a value already changed", g_variant_new_int64(7), 1'000'000'000, 1'000'000'000},
  };
  for (const auto& c : cases) {
    *delay = c.before;
    if (c.data) g_variant_ref_sink(c.data);
    init(nullptr, c.data);
    EXPECT_EQ(*delay, c.after) << c.what;
    if (c.data) g_variant_unref(c.data);
  }
  *delay = web_process::kEngineKeepFreeMemoryNs;
  dlclose(module);
}

// The web view loads whatever libraries the folder holds: one that someone
// else can write to, or made, is not used.
TEST(WebProcessModule, FolderIsUsedOnlyWhereOnlyTheUserOrRootCanWrite) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "web-process";
  fs::remove_all(dir);
  struct Case {
    const char* what;
    bool directory;
    mode_t mode;
    uid_t owner;
    bool used;
  };
  const uid_t me = geteuid();
  const Case cases[] = {
      {"the user's, 0755", true, 0755, me, true},
      {"the user's, 0700", true, 0700, me, true},
      {"root's, 0755", true, 0755, 0, true},
      {"writable by the group", true, 0775, me, false},
      {"writable by anyone", true, 0777, me, false},
      {"writable by anyone, sticky", true, 01777, me, false},
      {"another user's", true, 0755, me == 0 ? 65534 : me + 1, false},
      {"a file", false, 0644, me, false},
  };
  EXPECT_EQ(web_process::module_directory(), "") << "no folder";
  for (const auto& c : cases) {
    if (c.directory) fs::create_directory(dir);
    else std::ofstream(dir) << "x";
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0) << c.what;
    // Only root can give the folder away; others skip that case.
    if (c.owner != me && ::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
      fs::remove_all(dir);
      continue;
    }
    EXPECT_EQ(web_process::module_directory(), c.used ? dir.string() : "") << c.what;
    fs::remove_all(dir);
  }
}

}  // namespace
