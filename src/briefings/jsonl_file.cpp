/*
 * Reads, appends to and replaces line-based files, and tells where each line lies so that a store
 * can read one back without the rest. scan_lines is the one splitter: it passes each line with its
 * byte span to a visitor and returns the file's identity, by which a caller can later tell whether
 * its spans still hold. append_line_at gives the same kind of span for a new line. The file work
 * takes no lock, so callers must keep other writers out while they append, rewrite or use spans.
 */
#include "briefings/jsonl_file.h"

#include "platform/kv_store/file_io.h"
#include "spine/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace briefings::jsonl {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write may take only part of the bytes, so the loop goes on with the rest until none is left. A
// write of 0 bytes is turned into EIO, since repeating it could go on without end.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) return std::unexpected(errno_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<Lines, std::string> read_lines(const std::string& path, const spine::StoredFileSpec& spec) {
  Lines out;
  auto scanned = scan_lines(path, spec, [&](std::string_view line, Span, bool unterminated) {
    out.lines.emplace_back(line);
    out.last_unterminated = unterminated;
  });
  if (!scanned) return std::unexpected(scanned.error());
  return out;
}

std::expected<std::size_t, int> count_lines(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::size_t count = 0;
  // Carries over from one buffer to the next, so a last line without a newline is counted once: a,
  // newline, b gives 2, with or without a newline after b.
  bool open_line = false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        ++count;
        open_line = false;
      } else {
        open_line = true;
      }
    }
  }
  ::close(fd);
  return count + (open_line ? 1 : 0);
}

namespace {

std::expected<void, std::string> append_once(const std::string& path, std::string_view line) {
  // Read access too: the last byte is looked at before writing.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  std::string bytes;
  bytes.reserve(line.size() + 2);
  if (st.st_size > 0) {
    // Starts as a newline so that a failed pread adds none. If the file ends in a cut-off line,
    // the newline put in front ends it, and the new line is not joined to the damaged one.
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') bytes.push_back('\n');
  }
  bytes.append(line);
  bytes.push_back('\n');
  auto written = write_all(fd, bytes);
  // Takes a half-written line off again. The old size is right only while nobody else appends.
  if (!written) (void)::ftruncate(fd, st.st_size);
  ::close(fd);
  if (!written) return written;
  ::chmod(path.c_str(), 0600);
  return {};
}

}  // namespace

// A refused append leaves the file as it was: tried again at once, as a
// read is, so that one refused open (EMFILE) does not lose the line.
std::expected<void, std::string> append_line(const std::string& path, std::string_view line) {
  auto appended = append_once(path, line);
  // Counts from 1 because the first try is already made, so kStoredReadAttempts is the total
  // number of tries.
  for (int attempt = 1; !appended && attempt < kv::kStoredReadAttempts; ++attempt) appended = append_once(path, line);
  return appended;
}

std::expected<void, std::string> set_aside(const std::string& path, const std::vector<std::string>& damaged) {
  if (damaged.empty()) return {};
  std::string target = path + ".damaged";
  int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string bytes;
  for (const auto& l : damaged) {
    bytes += l;
    bytes += '\n';
  }
  auto written = write_all(fd, bytes);
  ::close(fd);
  if (!written) return written;
  spine::write_log_line(fmt::format("{}: {} unreadable lines set aside in {}", base_name(path), damaged.size(),
                                    base_name(target)));
  return {};
}

// Logs when the count changes and reports when the first reason changes: going from 2 to 3 lines
// for the same reason writes a log line but no report. A count of 0 forgets the reason, so the
// same damage is reported afresh if it returns.
void report_unreadable(const std::string& path, const spine::StoredFileSpec& spec, const Skipped& skipped) {
  static std::mutex mu;
  static std::map<std::string, std::size_t> last;
  static std::map<std::string, std::string> told;
  {
    std::lock_guard lock(mu);
    auto [it, inserted] = last.try_emplace(path, 0);
    if (it->second != skipped.count && skipped.count > 0)
      spine::write_log_line(fmt::format("{}: {} unreadable lines skipped", base_name(path), skipped.count));
    it->second = skipped.count;
    if (skipped.count == 0) {
      told.erase(path);
      return;
    }
    auto [reason, added] = told.try_emplace(path, skipped.first);
    if (!added && reason->second == skipped.first) return;
    reason->second = skipped.first;
  }
  // mu is released by now, so the report does not run under it.
  const std::string file = base_name(path);
  spine::report_stored_file(
      path, {std::string(spec.tag), file, "record_set_aside", skipped.first, {},
             fmt::format("{} in {} held {} damaged line{} ({}). {} left out; the other lines are used as before.",
                         spec.what, file, skipped.count, skipped.count == 1 ? "" : "s", skipped.first,
                         skipped.count == 1 ? "That line is" : "Those lines are")});
}

std::expected<void, std::string> rewrite(const std::string& path, std::string_view content) {
  return kv::replace_file(path, content, 0600);
}

void ensure_private_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
}

std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

FileIdentity identity_of(const std::optional<struct stat>& st) {
  FileIdentity id;
  id.exists = st.has_value();
  if (!st) return id;
  id.dev = st->st_dev;
  id.ino = st->st_ino;
  id.size = st->st_size;
  id.mtime = st->st_mtim;
  return id;
}

FileIdentity identity_of(const std::string& path) { return identity_of(stat_of(path)); }

bool FileIdentity::operator==(const FileIdentity& o) const {
  if (exists != o.exists) return false;
  // Two missing files are equal. For existing ones, device and inode show a replaced file, size
  // and time one changed in place.
  return !exists || (dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
                     mtime.tv_nsec == o.mtime.tv_nsec);
}

std::expected<FileIdentity, std::string> scan_lines(const std::string& path, const spine::StoredFileSpec& spec,
                                                    const LineVisitor& on_line) {
  // Taken before the read: if the file changes in between, the identity is the older one and will
  // not match the file later. Taken afterwards, it could vouch for bytes that were not seen.
  auto before = stat_of(path);
  auto bytes = spine::read_stored_bytes(path, spec);
  if (!bytes) return std::unexpected(bytes.error());
  if (!bytes->text) {
    if (!bytes->damage.empty()) {
      if (auto aside = spine::set_aside_damaged(path, spec, bytes->damage); !aside) return std::unexpected(aside.error());
      return identity_of(std::nullopt);
    }
    return identity_of(before);
  }
  std::string_view all = *bytes->text;
  // The text ab, newline, cd gives the spans {0, 2} and {3, 2}, the second unterminated. A newline
  // at the very end adds no empty line after it.
  for (std::size_t from = 0; from < all.size();) {
    auto lf = all.find('\n', from);
    bool unterminated = lf == std::string_view::npos;
    std::size_t end = unterminated ? all.size() : lf;
    on_line(all.substr(from, end - from), Span{from, end - from}, unterminated);
    from = unterminated ? all.size() : lf + 1;
  }
  return identity_of(before);
}

std::expected<std::string, std::string> read_span(int fd, Span span) {
  std::string out(span.length, '\0');
  std::size_t done = 0;
  while (done < span.length) {
    ssize_t n = ::pread(fd, out.data() + done, span.length - done, static_cast<off_t>(span.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    // The span reaches past the end of the file; without this return the loop would not end.
    if (n == 0) return std::unexpected("the file ended early");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> read_spans(const std::string& path, const std::vector<Span>& spans) {
  std::vector<std::string> out;
  // No spans means no open, so a missing file is not an error then.
  if (spans.empty()) return out;
  ReadFd fd(path);
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  out.reserve(spans.size());
  for (const auto& span : spans) {
    auto line = read_span(fd.get(), span);
    if (!line) return std::unexpected(line.error());
    out.push_back(std::move(*line));
  }
  return out;
}

ReadFd::ReadFd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
ReadFd::~ReadFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Span, std::string> append_line_at(const std::string& path, std::string_view line) {
  if (auto appended = append_line(path, line); !appended) return std::unexpected(appended.error());
  auto after = stat_of(path);
  if (!after) return std::unexpected(errno_text(errno));
  // A 49-byte line that leaves the file at 150 bytes starts at 150 - 49 - 1 = 100. A newline that
  // append_once put in front lies before that and stays out of the span.
  return Span{static_cast<std::uint64_t>(after->st_size) - line.size() - 1, line.size()};
}

}  // namespace briefings::jsonl
