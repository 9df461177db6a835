// The dropped-file reader against real files, links, folders and a pipe,
// and the Apple Mail bridge's pieces that run on any system.
#include "mail/message_file.h"

#include "app/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Fills a file with exactly size bytes of 'a', one MiB at a time so that a big file needs little
// memory. A size of 1 MiB plus 1 gives one full chunk and then a single byte; 0 leaves an empty
// file.
void write_sized(const std::string& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk(1 << 20, 'a');
  while (size > 0) {
    auto n = std::min<std::uint64_t>(size, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

struct Case {
  const char* what;
  // Runs inside a fresh folder for its row, so rows can reuse names without meeting each other's
  // files.
  std::function<std::string(const TempDir&)> make;  // answers the path to read
  // Holds either the text or the error, so one comparison covers success and failure alike.
  std::expected<std::string, std::string> want;
};

TEST(ReadMessageFile, AnswersTextOrTheUsersError) {
  const std::string kOnly = "Only .eml files can be opened here.";
  // Taken from the system instead of written out, since the wording of the message differs between
  // systems.
  const std::string kMissing = std::strerror(ENOENT);
  const Case cases[] = {
      {"plain .eml", [](const TempDir& t) { write_file(t.file("a.eml"), "Subject: hi\r\n\r\nbody\r\n"); return t.file("a.eml"); },
       std::string("Subject: hi\r\n\r\nbody\r\n")},
      {"upper-case extension", [](const TempDir& t) { write_file(t.file("A.EML"), "x"); return t.file("A.EML"); }, std::string("x")},
      {"mixed-case extension", [](const TempDir& t) { write_file(t.file("b.Eml"), "y"); return t.file("b.Eml"); }, std::string("y")},
      {".emlx", [](const TempDir& t) { write_file(t.file("c.emlx"), "x"); return t.file("c.emlx"); }, std::unexpected(kOnly)},
      {".eml.gz", [](const TempDir& t) { write_file(t.file("c.eml.gz"), "x"); return t.file("c.eml.gz"); }, std::unexpected(kOnly)},
      {"only a leading dot", [](const TempDir& t) { write_file(t.file(".eml"), "x"); return t.file(".eml"); }, std::unexpected(kOnly)},
      {"no extension", [](const TempDir& t) { write_file(t.file("eml"), "x"); return t.file("eml"); }, std::unexpected(kOnly)},
      {"dot in the folder only", [](const TempDir& t) {
         // The extension has to come from the last part of the path: the folder ends in .eml, but
         // the file in it has no extension.
         std::filesystem::create_directory(t.file("d.eml"));
         write_file(t.file("d.eml/plain"), "x");
         return t.file("d.eml/plain");
       }, std::unexpected(kOnly)},
      {"link to a file of another kind", [](const TempDir& t) {
         // The link's name would pass, so the refusal shows that the extension of the file it
         // leads to is what counts.
         write_file(t.file("secret.txt"), "password");
         std::filesystem::create_symlink(t.file("secret.txt"), t.file("note.eml"));
         return t.file("note.eml");
       }, std::unexpected(kOnly)},
      {"link to /etc/passwd", [](const TempDir& t) {
         std::filesystem::create_symlink("/etc/passwd", t.file("passwd.eml"));
         return t.file("passwd.eml");
       }, std::unexpected(kOnly)},
      {"link to another .eml", [](const TempDir& t) {
         // The counterpart to the rows above: a link is no obstacle when its target is an .eml
         // file too.
         write_file(t.file("real.eml"), "linked");
         std::filesystem::create_symlink(t.file("real.eml"), t.file("alias.eml"));
         return t.file("alias.eml");
       }, std::string("linked")},
      {"missing file", [](const TempDir& t) { return t.file("gone.eml"); }, std::unexpected(kMissing)},
      {"dangling link", [](const TempDir& t) {
         // A link to nothing gets the same answer as a missing file, not the one about the
         // extension.
         std::filesystem::create_symlink(t.file("nowhere.eml"), t.file("dangling.eml"));
         return t.file("dangling.eml");
       }, std::unexpected(kMissing)},
      {"directory named .eml", [](const TempDir& t) { std::filesystem::create_directory(t.file("box.eml")); return t.file("box.eml"); },
       std::unexpected(std::string("Not a regular file."))},
      {"pipe named .eml", [](const TempDir& t) { ::mkfifo(t.file("pipe.eml").c_str(), 0600); return t.file("pipe.eml"); },
       std::unexpected(std::string("Not a regular file."))},
      {"bytes that are not UTF-8 are read, never refused", [](const TempDir& t) { write_file(t.file("bad.eml"), "a\xFF" "b\xC3"); return t.file("bad.eml"); },
       std::string("a\xC3\xBF" "b\xC3\x83")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = c.make(dir);
    // Nobody writes to the pipe in its row, so a plain blocking open would hang here instead of
    // answering. In the last row the bytes FF and C3 are not valid UTF-8 and each comes back as
    // the two-byte UTF-8 form of the character with that number.
    EXPECT_EQ(mail::read_message_file(path), c.want) << c.what;
  }
}

// A dropped file reaches the page as a fetched message does: an 8-bit text
// part is read in the charset it declares and then says utf-8, so the page
// never reads bytes that were replaced before the charset was known.
TEST(ReadMessageFile, EightBitTextIsReadInItsDeclaredCharset) {
  // The same eight characters in both strings, two bytes each here and three each in UTF-8. Some
  // second bytes, such as 5B, lie in the ASCII range, so decoding byte by byte would give a wrong
  // text.
  const std::string sjis = "\x83\x4F\x83\x8B\x81\x5B\x83\x76\x82\xD6\x82\xCC\x94\x7A\x90\x4D";
  const std::string sjis_utf8 = "\xE3\x82\xB0\xE3\x83\xAB\xE3\x83\xBC\xE3\x83\x97\xE3\x81\xB8\xE3\x81\xAE\xE9\x85\x8D\xE4\xBF\xA1";
  struct Row {
    const char* what;
    std::string file;
    std::string want;
  };
  // ISO-8859-1 is read as windows-1252, so byte 80 becomes the euro sign, E2 82 AC. The attachment
  // is not text: its FF turns into the replacement character EF BF BD and its header stays as it
  // is. Header bytes outside UTF-8 are converted too, as E9 in the subject becomes C3 A9.
  const Row rows[] = {
      {"single-part ISO-8859-1",
       "From: a@x\r\nSubject: p\xE9\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
       "pr\xE9sence \x80\r\n",
       "From: a@x\r\nSubject: p\xC3\xA9\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
       "pr\xC3\xA9sence \xE2\x82\xAC\r\n"},
      {"multipart Shift_JIS beside an attachment",
       "From: a@x\r\nContent-Type: multipart/mixed; boundary=\"=_b\"\r\n\r\n--=_b\r\n"
       "Content-Type: text/plain; charset=\"Shift_JIS\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + sjis + "\r\n"
       "--=_b\r\nContent-Type: application/octet-stream\r\n\r\n\xFF\r\n--=_b--\r\n",
       "From: a@x\r\nContent-Type: multipart/mixed; boundary=\"=_b\"\r\n\r\n--=_b\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + sjis_utf8 + "\r\n"
       "--=_b\r\nContent-Type: application/octet-stream\r\n\r\n\xEF\xBF\xBD\r\n--=_b--\r\n"},
      {"no Content-Type: windows-1252 when not UTF-8, and the field says so",
       "Subject: x\r\n\r\ncaf\xE9\r\n", "Subject: x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ncaf\xC3\xA9\r\n"},
      {"headers only, a non-UTF-8 byte in them", "Subject: caf\xE9\r\n", "Subject: caf\xC3\xA9\r\n"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    write_file(dir.file("m.eml"), row.file);
    EXPECT_EQ(mail::read_message_file(dir.file("m.eml")), row.want) << row.what;
  }
}

// A file of exactly the cap is read, and one byte more is refused.
TEST(ReadMessageFile, SizeCapIsInclusive) {
  TempDir dir;
  write_sized(dir.file("at.eml"), mail::kMessageFileSizeCap);
  write_sized(dir.file("over.eml"), mail::kMessageFileSizeCap + 1);
  auto at = mail::read_message_file(dir.file("at.eml"));
  ASSERT_TRUE(at.has_value()) << at.error();
  // The sizes can be compared because the file is plain ASCII, which the conversion to UTF-8
  // leaves at the same length.
  EXPECT_EQ(at->size(), mail::kMessageFileSizeCap);
  EXPECT_EQ(mail::read_message_file(dir.file("over.eml")), std::unexpected(std::string("This .eml file is too large to open.")));
}

// The size that counts is the target's. The link itself is only as long as the path it holds and
// would pass the cap.
TEST(ReadMessageFile, LinkToOversizedFileIsRefusedBySize) {
  TempDir dir;
  write_sized(dir.file("big.eml"), mail::kMessageFileSizeCap + 1);
  std::filesystem::create_symlink(dir.file("big.eml"), dir.file("link.eml"));
  EXPECT_EQ(mail::read_message_file(dir.file("link.eml")), std::unexpected(std::string("This .eml file is too large to open.")));
}

TEST(ReadMessageFile, UnreadableFileAnswersTheSystemText) {
  // Permission bits don't stop root from reading, so under root the file would open and the
  // expected error never come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  TempDir dir;
  write_file(dir.file("locked.eml"), "x");
  ::chmod(dir.file("locked.eml").c_str(), 0);
  EXPECT_EQ(mail::read_message_file(dir.file("locked.eml")), std::unexpected(std::string(std::strerror(EACCES))));
}

TEST(AppleMail, WithoutOsascriptAnswersRequiresMacOS) {
  // The expected text exists only where osascript is absent; elsewhere the call would run the real
  // script.
  if (mail::script_runner_usable(mail::kOsascriptPath)) GTEST_SKIP() << "this system has osascript";
  EXPECT_EQ(mail::apple_mail_selection(),
            std::unexpected(std::string("osascript not found at /usr/bin/osascript (Apple Mail import requires macOS)")));
}

TEST(AppleMail, RunnerMustBeAnExecutableRegularFile) {
  TempDir dir;
  write_file(dir.file("plain"), "#!/bin/sh\n");
  write_file(dir.file("exec"), "#!/bin/sh\n");
  // Mode 0601 gives execute to others but not to the owner. It is still accepted below, so any
  // execute bit is enough, whoever it belongs to.
  write_file(dir.file("other_exec"), "#!/bin/sh\n");
  ::chmod(dir.file("plain").c_str(), 0644);
  ::chmod(dir.file("exec").c_str(), 0700);
  ::chmod(dir.file("other_exec").c_str(), 0601);
  EXPECT_FALSE(mail::script_runner_usable(dir.file("plain")));
  EXPECT_TRUE(mail::script_runner_usable(dir.file("exec")));
  EXPECT_TRUE(mail::script_runner_usable(dir.file("other_exec")));
  // A folder normally has execute bits as well, so it is the regular-file condition that turns it
  // down.
  EXPECT_FALSE(mail::script_runner_usable(dir.path()));
  EXPECT_FALSE(mail::script_runner_usable(dir.file("missing")));
}

TEST(AppleMail, ScriptQuotesTheTempPathOnce) {
  std::string script = mail::apple_mail_script("/tmp/odd \"dir\\\"/tandrel_dropzone.eml");
  // In the AppleScript string a quote becomes backslash quote and a backslash becomes two, so the
  // path's backslash followed by a quote ends up as three backslashes and a quote. Escaping a
  // second time would double the added backslashes and let a quote end the string early.
  EXPECT_NE(script.find("(POSIX file \"/tmp/odd \\\"dir\\\\\\\"/tandrel_dropzone.eml\")"), std::string::npos) << script;
  // These words are the ones interpret_script_output looks for, so the script and that function
  // must change together.
  EXPECT_NE(script.find("return \"NO_SELECTION\""), std::string::npos);
  EXPECT_NE(script.find("\"SCRIPT_ERROR:\" & errMsg"), std::string::npos);
}

TEST(AppleMail, ChildEnvironmentKeepsOnlyExactNames) {
  // PATHX and path show that a name must match in full and in case. LC_NUMERIC is dropped though
  // LC_ALL and LC_CTYPE stay, so there is no rule for the whole LC_ prefix. The entry without an
  // equals sign is skipped, the null ends the list, and the kept entries stay in their order.
  const char* env[] = {"PATH=/usr/bin", "HOME=/home/u", "PATHX=1", "path=2", "LC_ALL=C.UTF-8", "LC_NUMERIC=C",
                       "SECRET_TOKEN=abc", "USER=\xFF" "bad", "SHELL=/bin/sh", "TMPDIR=/t", "LANG=en", "LC_CTYPE=C",
                       "NOEQUALS", nullptr};
  EXPECT_EQ(mail::script_runner_environment(env),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "LC_ALL=C.UTF-8", "SHELL=/bin/sh", "TMPDIR=/t",
                                      "LANG=en", "LC_CTYPE=C"}));
}

TEST(AppleMail, ScriptOutputWords) {
  int temp_reads = 0;
  // Stands for reading the file the script saved, and counts its calls so the end of the test can
  // tell how often it was used.
  auto ok_temp = [&]() -> std::expected<std::string, std::string> { ++temp_reads; return std::string("From: a\r\n"); };
  auto bad_temp = []() -> std::expected<std::string, std::string> { return std::unexpected(std::string("No such file or directory")); };
  using R = std::expected<std::string, std::string>;
  struct Row {
    const char* out;
    const char* err;
    bool temp_ok;
    R want;
  };
  // Output is trimmed before it is compared, so "  OK  " counts as OK, but lower-case "ok" does
  // not. With empty output the error text has two spaces before the slash, since nothing stands
  // between them.
  const Row rows[] = {
      {"NO_SELECTION\n", "", true, std::unexpected(std::string("NO_SELECTION"))},
      {"OK\n", "", true, std::string("From: a\r\n")},
      {"  OK  ", "", false, std::unexpected(std::string("Could not read temp file: No such file or directory"))},
      {"SCRIPT_ERROR:  Mail got an error \n", "", true, std::unexpected(std::string("AppleScript error: Mail got an error"))},
      {"ok", "boom", true, std::unexpected(std::string("Unexpected osascript output: ok / boom"))},
      {"", "execution error", true, std::unexpected(std::string("Unexpected osascript output:  / execution error"))},
  };
  for (const auto& row : rows) {
    auto got = row.temp_ok ? mail::interpret_script_output(row.out, row.err, ok_temp)
                           : mail::interpret_script_output(row.out, row.err, bad_temp);
    EXPECT_EQ(got, row.want) << row.out;
  }
  // Only the OK row with a working reader may add to the count. The other OK row uses the failing
  // reader, which doesn't count, and the remaining rows must not read the temp file at all.
  EXPECT_EQ(temp_reads, 1);
}

}  // namespace
