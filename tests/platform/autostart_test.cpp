/*
 * Tests the XDG autostart entry: how the program path is written into its Exec line, how enabling
 * and disabling change the file, and where that file is placed. The fixture points XDG_CONFIG_HOME
 * at a temporary folder, so the user's real autostart entries are not touched. The environment is
 * shared by the whole process, so tests that change HOME save its value first.
 */
#include "platform/autostart/autostart.h"

#include "../app/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace autostart {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class XdgAutostartTest : public ::testing::Test {
 protected:
  // APPIMAGE is cleared because a value inherited from the caller would replace the test binary as
  // the default program.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    ::unsetenv("APPIMAGE");
  }
  std::string entry() const { return config.path() + "/autostart/Tandrel.desktop"; }
  TempDir config;
};

// Two layers of escaping meet here. Quoting puts a backslash before a dollar sign, backtick,
// double quote or backslash, then the key file doubles each backslash: one backslash in the path
// becomes two, then four. A percent sign is doubled but needs no quotes by itself, and a newline
// becomes the key file's \n.
TEST(ExecArgument, QuotingTable) {
  struct Case {
    const char* path;
    const char* exec;  // the value as it stands in the file, after key-file escaping
  };
  const Case cases[] = {
      {"/usr/bin/tandrel", "/usr/bin/tandrel"},
      {"/opt/My Apps/tandrel", R"("/opt/My Apps/tandrel")"},
      {"/home/o'neil/tandrel", R"("/home/o'neil/tandrel")"},
      {"/a$b/tandrel", R"("/a\\$b/tandrel")"},
      {"/a\"b/tandrel", R"("/a\\"b/tandrel")"},
      {"/a\\b/tandrel", R"("/a\\\\b/tandrel")"},
      {"/a`b/tandrel", R"("/a\\`b/tandrel")"},
      {"/50%/tandrel", "/50%%/tandrel"},
      {"/50% off/tandrel", R"("/50%% off/tandrel")"},
      {"/a\nb", R"("/a\nb")"},
  };
  for (const auto& c : cases) {
    std::string file = desktop_entry("Tandrel", c.path);
    // The newlines on both sides make the whole line match, so stray text after the value fails
    // too.
    EXPECT_NE(file.find(std::string("\nExec=") + c.exec + "\n"), std::string::npos) << c.path << "\n" << file;
  }
}

TEST_F(XdgAutostartTest, EnableDisableRoundTrip) {
  XdgAutostart a("Tandrel", "/opt/Tandrel Mail/tandrel");
  auto before = a.is_enabled();
  // is_enabled() returns an expected<bool>: this checks that the question was answered, the next
  // line what the answer was.
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(*before);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Tandrel\n"
            "Exec=\"/opt/Tandrel Mail/tandrel\"\n"
            "Terminal=false\n"
            "StartupNotify=false\n");
  EXPECT_EQ(a.is_enabled(), true);
  ASSERT_TRUE(a.enable()) << "enabling again rewrites the entry";
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(a.is_enabled(), false);
  EXPECT_TRUE(a.disable()) << "disabling a missing entry is no error";
}

TEST_F(XdgAutostartTest, AppImageIsTheProgramWhenSet) {
  ::setenv("APPIMAGE", "/home/u/Apps/Tandrel.AppImage", 1);
  XdgAutostart a("Tandrel");
  ASSERT_TRUE(a.enable());
  // No path was given to the constructor, so the entry's program comes from the environment.
  EXPECT_NE(read_file(entry()).find("\nExec=/home/u/Apps/Tandrel.AppImage\n"), std::string::npos);
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(default_exec_path(), std::filesystem::canonical("/proc/self/exe").string());
}

// The desktop entry format treats Hidden=true as if the file were deleted, so its mere existence
// must not count as enabled.
TEST_F(XdgAutostartTest, HiddenEntryCountsAsOff) {
  std::filesystem::create_directories(config.path() + "/autostart");
  write_file(entry(), "[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n");
  EXPECT_EQ(XdgAutostart("Tandrel").is_enabled(), false);
}

TEST_F(XdgAutostartTest, NoConfigHomeIsAnError) {
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Copied because the pointer from getenv may not outlive the change to the variable.
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  XdgAutostart a("Tandrel", "/x");
  // False here means that an error came back, not that autostart is off; with neither variable set
  // there is no folder to look in.
  EXPECT_FALSE(a.is_enabled());
  EXPECT_FALSE(a.enable());
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
}

// Without XDG_CONFIG_HOME the base directory rules put the configuration in .config under HOME.
// Only the path is computed; nothing is written.
TEST_F(XdgAutostartTest, FallsBackToHomeConfig) {
  ::unsetenv("XDG_CONFIG_HOME");
  TempDir home;
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(XdgAutostart("Tandrel").entry_path(), home.path() + "/.config/autostart/Tandrel.desktop");
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace autostart
