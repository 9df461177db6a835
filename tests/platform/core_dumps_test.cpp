// A crash after the start-up switch writes no core file, even when the
// user's limit allows any size, and children started afterwards keep the
// limit. The control crash, without the switch, shows that this machine
// would otherwise write one holding the secret.
#include "platform/process/core_dumps.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const char kSecret[] = "account-password-0f3c9a7e51";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Core files are written to the working folder only with a plain name pattern.
bool cores_land_in_the_working_folder() {
  auto pattern = read_file("/proc/sys/kernel/core_pattern");
  return !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
}

struct Crash {
  int status = 0;
  std::vector<fs::path> cores;
  std::string child_limit;  // what a child started after the switch reports
};

// A child raises its limit as `ulimit -c unlimited` would, optionally throws
// the switch, holds the secret, starts a shell that prints its own limit,
// and aborts.
Crash crash(const fs::path& dir, bool forbid) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  std::fflush(stdout);  // else the child writes the test runner's buffer again
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (chdir(dir.c_str()) != 0) _exit(90);
    rlimit any{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &any) != 0) _exit(91);
    if (forbid && !proc::forbid_core_dumps()) _exit(92);
    volatile char* held = static_cast<char*>(std::malloc(sizeof kSecret));
    std::memcpy(const_cast<char*>(held), kSecret, sizeof kSecret);
    dup2(out[1], 1);
    if (std::system("ulimit -c") != 0) _exit(93);
    std::fflush(stdout);
    std::abort();
  }
  close(out[1]);
  Crash c;
  char buf[64];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) c.child_limit.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(pid, &c.status, 0);
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("core")) c.cores.push_back(e.path());
  return c;
}

TEST(CoreDumps, ACrashAfterTheSwitchWritesNoCoreAndChildrenKeepTheLimit) {
  struct Case {
    const char* name;
    bool forbid;
  } cases[] = {{"after the switch", true}, {"without it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fs::temp_directory_path() / ("core-dumps-" + std::to_string(getpid()) + "-" + std::to_string(c.forbid));
    fs::create_directories(dir);
    auto got = crash(dir, c.forbid);
    ASSERT_TRUE(WIFSIGNALED(got.status)) << "the child did not crash: status " << got.status;
    EXPECT_EQ(WTERMSIG(got.status), SIGABRT);
    if (c.forbid) {
      EXPECT_FALSE(WCOREDUMP(got.status));
      EXPECT_TRUE(got.cores.empty());
      EXPECT_EQ(got.child_limit, "0\n");
    } else if (cores_land_in_the_working_folder()) {
      EXPECT_TRUE(WCOREDUMP(got.status));
      ASSERT_EQ(got.cores.size(), 1u);
      EXPECT_NE(read_file(got.cores[0]).find(kSecret), std::string::npos) << "the control core lacks the secret";
      EXPECT_EQ(got.child_limit, "unlimited\n");
    }
    fs::remove_all(dir);
  }
}

}  // namespace
