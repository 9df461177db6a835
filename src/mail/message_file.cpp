/*
 * Gets the text of one message, either from a file path or from the selection in Apple Mail. A
 * file is checked by name, resolved, checked again and read under a size limit. For the selection,
 * a generated script runs in a child process, writes the message to a temporary file and prints a
 * short answer, which decides whether that file is read or an error is returned. Both ways use the
 * same reader and hand the bytes to the same page conversion.
 */
#include "mail/message_file.h"

#include "imap/analysis.h"
#include "platform/process/child.h"
#include "platform/util/url.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace mail {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string_view final_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text after the last dot; a name whose only dot leads has none.
bool has_eml_extension(std::string_view path) {
  std::string_view name = final_component(path);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  static const char want[] = "eml";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = ext[i];
    // Folds ASCII letters only, independent of the locale, so "Note.EML" passes.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

const char kOnlyEml[] = "Only .eml files can be opened here.";
const char kNotRegular[] = "Not a regular file.";
const char kTooLarge[] = "This .eml file is too large to open.";

// Owns one file descriptor and closes it at the end of its life; a negative value means none. It
// cannot be copied, since two owners would close the same number twice, and the second close could
// hit a descriptor opened in between.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Reads until end of file or until more than `cap` bytes arrived.
std::expected<std::string, int> read_capped(int fd, std::uint64_t cap, std::uint64_t size_hint = 0) {
  std::string data;
  // Grown by doubling, a 50 MB file would pass through 100 MB of buffers.
  if (size_hint > 0 && size_hint <= cap) data.reserve(static_cast<std::size_t>(size_hint) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after the append, so the result can pass the cap by up to one buffer. The caller
    // recognises an overlong file by this surplus.
    if (data.size() > cap) return data;
  }
}

}  // namespace

std::expected<std::string, std::string> read_message_file(const std::string& path) {
  if (!has_eml_extension(path)) return std::unexpected(kOnlyEml);

  // The name that counts is the one the links lead to: a link called
  // note.eml must not open some other kind of file.
  char resolved[PATH_MAX];
  // A missing file already ends here with the system's text. The resolved path has no links left,
  // so O_NOFOLLOW below does not turn away a link the user gave.
  if (!::realpath(path.c_str(), resolved)) return std::unexpected(errno_text(errno));
  if (!has_eml_extension(resolved)) return std::unexpected(kOnlyEml);

  struct stat st {};
  // Checked before opening, because opening a pipe or a device can block or have effects of its
  // own.
  if (::stat(resolved, &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > kMessageFileSizeCap) return std::unexpected(kTooLarge);

  // Opened without following a link swapped in since, and without waiting
  // on a pipe swapped in since; the open file is checked again.
  Fd fd(::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  // Asks about the open file itself, so type and size belong to what is read, whatever the path
  // names by now.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > kMessageFileSizeCap) return std::unexpected(kTooLarge);

  auto bytes = read_capped(fd.get(), kMessageFileSizeCap, static_cast<std::uint64_t>(st.st_size));
  if (!bytes) return std::unexpected(errno_text(bytes.error()));
  // Catches a file that grew after the size check; exactly the cap is still accepted.
  if (bytes->size() > kMessageFileSizeCap) return std::unexpected(kTooLarge);
  return imap::page_message(*bytes);
}

// Links are followed. A bit for the owner, the group or others is enough, so true does not promise
// that this user may run the file.
bool script_runner_usable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Builds the script that writes the source of the first selected message to temp_path. Its
// answers, "NO_SELECTION", "OK" and "SCRIPT_ERROR:" with a message, must match the words
// interpret_script_output looks for.
std::string apple_mail_script(std::string_view temp_path) {
  // An AppleScript string literal: backslash and double quote escaped.
  std::string quoted = "\"";
  for (char c : temp_path) {
    // A path /t/a"b goes in as "/t/a\"b"; without the backslash the quote would end the literal
    // and the rest would be read as script.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Setting eof to 0 empties an existing file, which would otherwise keep its tail behind a
  // shorter message. The escaped bytes are the guillemets around "class utf8" in UTF-8; the
  // literal is split after the first because the "c" would be taken as another hex digit.
  return "tell application \"Mail\"\n"
         "  set theSelection to selection\n"
         "  if theSelection is {} then return \"NO_SELECTION\"\n"
         "  set theSource to source of item 1 of theSelection\n"
         "end tell\n"
         "try\n"
         "  set theFile to open for access (POSIX file " + quoted + ") with write permission\n"
         "  set eof of theFile to 0\n"
         "  write theSource to theFile as \xC2\xAB" "class utf8\xC2\xBB\n"
         "  close access theFile\n"
         "on error errMsg\n"
         "  try\n"
         "    close access (POSIX file " + quoted + ")\n"
         "  end try\n"
         "  return \"SCRIPT_ERROR:\" & errMsg\n"
         "end try\n"
         "return \"OK\"\n";
}

// Splits each entry at its first "=", so A=b=c becomes name A with value b=c, and leaves out
// entries without "=" or with invalid UTF-8. The names that remain are settled by
// proc::hardened_spawn_env_with. A null env gives no pairs.
std::vector<std::string> script_runner_environment(const char* const* env) {
  proc::EnvPairs pairs;
  for (; env && *env; ++env) {
    std::string_view entry = *env;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || util::to_valid_utf8(entry) != entry) continue;
    pairs.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : proc::hardened_spawn_env_with(pairs)) out.push_back(name + "=" + value);
  return out;
}

namespace {

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<std::string, std::string> interpret_script_output(
    std::string_view out, std::string_view err,
    const std::function<std::expected<std::string, std::string>()>& read_temp) {
  // Kept in a named local, because r below only points into it.
  std::string decoded = util::to_valid_utf8(out);
  std::string_view r = trim(decoded);
  if (r == "NO_SELECTION") return std::unexpected("NO_SELECTION");
  if (r == "OK") {
    // After any other answer the file may be absent or hold an earlier message, so it is opened
    // only here.
    auto text = read_temp();
    if (!text) return std::unexpected("Could not read temp file: " + text.error());
    return text;
  }
  constexpr std::string_view kScriptError = "SCRIPT_ERROR:";
  if (r.starts_with(kScriptError)) return std::unexpected("AppleScript error: " + std::string(trim(r.substr(kScriptError.size()))));
  // Also reached when the runner printed nothing; its stderr then tells what happened.
  return std::unexpected("Unexpected osascript output: " + std::string(r) + " / " + util::to_valid_utf8(err));
}

namespace {

struct Captured {
  std::string out;
  std::string err;
};

// Runs the runner with its two arguments in "/" and waits for it; the exit
// status is not looked at.
std::expected<Captured, int> run_script_runner(const std::string& script) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made on 1 and 2 below
  // do not carry that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(e);
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");

  std::vector<std::string> env = script_runner_environment(environ);
  std::vector<char*> envp;
  // These pointers lead into env, which must stay unchanged until the spawn call has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = kOsascriptPath, arg1 = "-e", arg2 = script;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, kOsascriptPath, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code directly, so errno is not consulted.
  if (rc != 0) return std::unexpected(rc);
  // A pipe reports end of file only once every write end is closed; with these still open, the
  // loop below would not end.
  out_write.reset();
  err_write.reset();

  Captured captured;
  // Both pipes are drained together: a child blocked on a full stderr pipe would never close
  // stdout.
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&captured.out, &captured.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may show up as POLLHUP without POLLIN, so any event leads to a read, which
      // then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips negative descriptors, so the finished pipe is no longer watched; its Fd
        // object still closes it.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  // Collects the child so that it does not stay a zombie; only an interrupted wait is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return captured;
}

}  // namespace

std::expected<std::string, std::string> apple_mail_selection() {
  if (!script_runner_usable(kOsascriptPath))
    return std::unexpected(std::string("osascript not found at ") + kOsascriptPath + " (Apple Mail import requires macOS)");

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string temp_path = util::to_valid_utf8((dir / "tandrel_dropzone.eml").string());

  auto run = run_script_runner(apple_mail_script(temp_path));
  if (!run) return std::unexpected("Failed to run osascript: " + errno_text(run.error()));

  // Passed as a callback so that the answer is judged before the file is opened.
  auto read_temp = [&temp_path]() -> std::expected<std::string, std::string> {
    int fd = ::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    Fd owned(fd);
    auto bytes = read_capped(fd, UINT64_MAX - 1);
    if (!bytes) return std::unexpected(errno_text(bytes.error()));
    return imap::page_message(*bytes);
  };
  return interpret_script_output(run->out, run->err, read_temp);
}

}  // namespace mail
