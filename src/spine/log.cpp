/*
 * Writes the diagnostic log and the standard-error lines. init_log_file creates the log directory
 * and publishes the path; before that, write_log_line drops its message. A log line goes through
 * append_log_line, which stamps it with Unix milliseconds, masks addresses, rotates a full file
 * and appends. Standard-error lines skip all of that and share only write_all. Callers quote
 * outside text with quote_for_log themselves, as nothing here escapes a message on its way to the
 * file.
 */
#include "spine/log.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace spine {

namespace {

std::mutex init_mutex;
// Points to a string that is allocated once and never freed or replaced, so readers can use it
// after an atomic load without taking init_mutex.
std::atomic<const std::string*> log_path{nullptr};
// Only rotation needs it: two writers that both saw a full file would
// otherwise rename twice and lose the older log.
std::mutex write_mutex;

bool is_local_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

bool is_domain_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop carries on with the rest. An interrupted
    // call is retried; another failure drops what is left.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// mkdir -p for the parents, then the leaf with `mode` (also when it exists).
void make_dirs(const std::string& dir, mode_t leaf_mode) {
  for (std::size_t i = 1; i < dir.size(); ++i)
    if (dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0777);
  ::mkdir(dir.c_str(), leaf_mode);
}

std::uint64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

}  // namespace

void init_log_file(const std::string& data_dir) {
  if (data_dir.empty()) return;
  std::lock_guard lock(init_mutex);
  // The data directory holds private files: made 0700 when we create it.
  make_dirs(data_dir, 0700);
  std::string dir = data_dir + "/logs";
  ::mkdir(dir.c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  if (!log_path.load()) log_path.store(new std::string(dir + "/tandrel.log"));
}

std::optional<std::string> log_file_path() {
  const std::string* p = log_path.load();
  if (!p) return std::nullopt;
  return *p;
}

std::string mask_emails(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t resume = 0, scan = 0;
  for (;;) {
    std::size_t at = text.find('@', scan);
    if (at == std::string_view::npos) break;
    // The walk back stops at resume, so text already copied out is not taken again as the start of
    // another address.
    std::size_t local = at;
    while (local > resume && is_local_char(static_cast<unsigned char>(text[local - 1]))) --local;
    std::size_t end = at + 1;
    while (end < text.size() && is_domain_char(static_cast<unsigned char>(text[end]))) ++end;
    while (end > at + 1 && (text[end - 1] == '-' || text[end - 1] == '.')) --end;
    std::string_view domain = text.substr(at + 1, end - at - 1);
    if (local < at && domain.find('.') != std::string_view::npos) {
      out.append(text.substr(resume, local - resume));
      out.push_back(text[local]);
      out.append("***@");
      out.append(domain);
      resume = scan = end;
    } else {
      // Not masked, as in "a@b": only scan moves on, and the text from resume is copied later
      // unchanged.
      scan = at + 1;
    }
  }
  out.append(text.substr(resume));
  return out;
}

void append_log_line(const std::string& path, std::string_view message) {
  std::string line = std::to_string(unix_ms_now());
  line.push_back(' ');
  line.append(mask_emails(message));
  line.push_back('\n');

  std::lock_guard lock(write_mutex);
  struct stat st{};
  // A missing file fails the stat and is created below. The rename replaces an earlier .1 file, so
  // one older log is kept.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogRotateBytes)
    ::rename(path.c_str(), (path + ".1").c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, line);  // one write per line keeps concurrent lines whole
  ::fchmod(fd, 0600);
  ::close(fd);
}

void write_log_line(std::string_view message) {
  const std::string* p = log_path.load();
  if (p) append_log_line(*p, message);
}

void write_stderr_line(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
}

void harden_file_permissions(const std::string& path) { ::chmod(path.c_str(), 0600); }

std::string quote_for_log(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace spine
