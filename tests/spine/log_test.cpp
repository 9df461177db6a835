/*
 * Tests the diagnostic log: where the file lives, its permissions, rotation, address masking and
 * the time stamp on each entry. One test uses the process-wide path set by init_log_file; the
 * other file tests pass a path straight to append_log_line, so they do not depend on that state or
 * on test order. The last test covers the standard error writer, which leaves its text untouched.
 */
#include "spine/log.h"

#include "app/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace spine {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Returns 0 when stat fails, so a missing path cannot pass for one with the expected mode. The
// mask drops the file type bits: 0100600 becomes 0600.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The only test that touches the process-wide log path.
TEST(LogFile, DisabledUntilInitThenTheFirstPathStays) {
  TempDir first, second;
  spine::write_log_line("before init");
  EXPECT_FALSE(spine::log_file_path());

  // The data folder does not exist yet, so init has to create both it and logs, each closed to
  // other users.
  const std::string data_dir = first.path() + "/data";
  spine::init_log_file(data_dir);
  const std::string log = data_dir + "/logs/tandrel.log";
  EXPECT_FALSE(std::filesystem::exists(log)) << "no file before the first line";
  EXPECT_EQ(mode_of(data_dir + "/logs"), 0700u);
  EXPECT_EQ(mode_of(data_dir), 0700u);

  spine::init_log_file(second.path());
  ASSERT_EQ(spine::log_file_path(), log);
  spine::write_log_line("[tandrel:app] stage=startup version=runtime");
  EXPECT_FALSE(std::filesystem::exists(second.path() + "/logs/tandrel.log"));
  // regex_match covers the whole file, so this also proves that "before init" was dropped and not
  // kept for later.
  EXPECT_TRUE(std::regex_match(read_file(log), std::regex("[0-9]{13} \\[tandrel:app\\] stage=startup version=runtime\n")))
      << read_file(log);
}

TEST(LogFile, MaskingTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"email=alice@example.com", "email=a***@example.com"},
      {"a@localhost stays", "a@localhost stays"},
      {"x@host", "x@host"},
      {"John.Doe@Mail.Example.COM", "J***@Mail.Example.COM"},
      {"to=<bob+news@lists.example.org>", "to=<b***@lists.example.org>"},
      {"key:@example.com", "key:@example.com"},
      {"@example.com", "@example.com"},
      {"from=a@x.com to=bee@y.org", "from=a***@x.com to=b***@y.org"},
      {"write to ann@example.com.", "write to a***@example.com."},
      {"trailing dash ann@ex.com-", "trailing dash a***@ex.com-"},
      {"chained a@b.com@c.com", "chained a***@b.com@c.com"},
      {"bare host then address: x@y z@w.io", "bare host then address: x@y z***@w.io"},
      {"only dots after @: a@..", "only dots after @: a@.."},
      {"\xC3\xA9tex@example.com", "\xC3\xA9t***@example.com"},
      {"non-ASCII before @: \xC3\xA9@example.com", "non-ASCII before @: \xC3\xA9@example.com"},
      {"no address here", "no address here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(spine::mask_emails(c.in), c.out) << c.in;
}

TEST(LogFile, RotatesOnlyPastTheLimit) {
  TempDir dir;
  const std::string log = dir.file("tandrel.log");
  write_file(log, "");
  // Grows the empty file to exactly the limit without writing that much data.
  ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(spine::kLogRotateBytes)), 0);
  // The size is checked before the write: at exactly the limit the line still goes into the same
  // file, which then exceeds it. The next append moves that file to .1 and starts a new one.
  spine::append_log_line(log, "at the limit");
  EXPECT_FALSE(std::filesystem::exists(log + ".1"));
  EXPECT_GT(std::filesystem::file_size(log), spine::kLogRotateBytes);

  write_file(log + ".1", "older file\n");
  spine::append_log_line(log, "past the limit");
  ASSERT_TRUE(std::filesystem::exists(log + ".1"));
  EXPECT_GT(std::filesystem::file_size(log + ".1"), spine::kLogRotateBytes) << "the older .1 is replaced";
  EXPECT_TRUE(std::regex_match(read_file(log), std::regex("[0-9]+ past the limit\n")));
}

TEST(LogFile, FileIsPrivateFromTheStart) {
  TempDir dir;
  // With no umask to remove bits, the 0600 below must come from the logging code itself. The mask
  // belongs to the whole process, so it is put back at the end.
  const mode_t old_mask = ::umask(0);
  const std::string log = dir.file("tandrel.log");
  spine::append_log_line(log, "first");
  EXPECT_EQ(mode_of(log), 0600u);

  const std::string open_log = dir.file("was-open.log");
  write_file(open_log, "");
  ::chmod(open_log.c_str(), 0644);
  // Appending also tightens a file that already exists with wider permissions.
  spine::append_log_line(open_log, "next");
  EXPECT_EQ(mode_of(open_log), 0600u);
  ::umask(old_mask);
}

TEST(LogFile, MessageKeptAsIsAcrossLines) {
  TempDir dir;
  const std::string log = dir.file("tandrel.log");
  // A line break inside a message is written as it is, so its second line has no time stamp;
  // masking still reaches it.
  spine::append_log_line(log, "one\ntwo ann@example.com");
  spine::append_log_line(log, "three");
  EXPECT_TRUE(std::regex_match(read_file(log), std::regex("[0-9]+ one\ntwo a\\*\\*\\*@example\\.com\n[0-9]+ three\n")))
      << read_file(log);
}

TEST(LogFile, UnwritablePathIsDroppedSilently) {
  TempDir dir;
  // Appending does not create missing parent folders, and the call must return without throwing.
  spine::append_log_line(dir.file("missing-folder/tandrel.log"), "lost");
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing-folder")));
}

TEST(StandardError, LinesAreNeitherMaskedNorTimed) {
  TempDir dir;
  const std::string captured = dir.file("stderr");
  // Redirects at descriptor level, so output is caught whether or not it goes through stdio. The
  // duplicate keeps the real standard error open for restoring afterwards.
  int saved = ::dup(STDERR_FILENO);
  FILE* f = std::fopen(captured.c_str(), "w");
  ::dup2(::fileno(f), STDERR_FILENO);
  spine::write_stderr_line("[tandrel:setup] stage=before_load_accounts");
  spine::write_stderr_line("[tandrel:gmail] stage=signin status=error err=ann@example.com");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(f);
  EXPECT_EQ(read_file(captured),
            "[tandrel:setup] stage=before_load_accounts\n"
            "[tandrel:gmail] stage=signin status=error err=ann@example.com\n");
}

}  // namespace
}  // namespace spine
