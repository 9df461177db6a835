/*
 * Reads files whole and replaces them through temporary files. Both writers, replace_file and
 * StagedFile, follow one order: create a uniquely named file beside the target, write, fsync,
 * close, rename. The names come from temp_name, and the cleanup functions recognise leftovers by
 * that same pattern, so the two must change together. Damaged content is moved or copied to a
 * ".bad-" name that must not exist yet. Failures come back as values, either an errno or a text
 * built from it.
 */
#include "platform/kv_store/file_io.h"

#include "platform/runtime/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace kv {

namespace {

// Call it before any cleanup: close() or unlink() may overwrite errno.
std::string errno_text() { return std::strerror(errno); }

// For "/a/b/f" this tries "/a", then "/a/b"; starting at 1 skips the root slash. Results are
// ignored because existing folders are the normal case and a real failure shows up when the file
// is created.
void make_parent_dirs(const std::string& path) {
  for (std::size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
}

constexpr std::string_view kTempMark = ".tmp-";

// The pid keeps processes apart and the atomic counter keeps threads and calls apart: "a.db" in
// process 812 gives "a.db.tmp-812-0" first. The counter restarts with each process, so a leftover
// from an earlier one with the same pid can still collide; callers then try the next number.
std::string temp_name(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + std::string(kTempMark) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "<name>.tmp-<pid>-<n>" as temp_name makes them.
bool is_temp_name(std::string_view name) {
  // Searches from the end because the file's own name may contain the mark. "a.tmp-812-0" passes,
  // "a.tmp-812-0-1" fails since "0-1" isn't all digits, and a bare ".tmp-812-0" fails for lack of
  // a name before the mark.
  auto at = name.rfind(kTempMark);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + kTempMark.size());
  auto dash = rest.find('-');
  return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

}  // namespace

std::expected<std::string, int> read_whole_file(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st{};
  // Refuses an oversized regular file before reading anything. Other kinds of file have no
  // dependable size and are caught by the check in the loop.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(EFBIG);
  }
  std::string text;
  // Room for all of it at once: growing a string of megabytes copies it
  // several times over, into fresh memory each time.
  if (S_ISREG(st.st_mode) && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A folder opens without error for reading and fails only here, with EISDIR. The errno is
    // saved because close() may change it.
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    // Exactly max_bytes is still accepted; one byte more is not.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {  // it grew while being read
      ::close(fd);
      return std::unexpected(EFBIG);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::expected<void, std::string> replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
  make_parent_dirs(path);
  std::string tmp;
  int fd = -1;
  // Only a name already taken is worth another try; other errors would repeat. O_EXCL guarantees
  // that the file is new, never one that another writer is filling.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temp_name(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected("cannot create " + tmp + ": " + errno_text());
  auto fail = [&](const std::string& what) -> std::expected<void, std::string> {
    std::string err = what + " " + tmp + ": " + errno_text();
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  };
  // write() may take only part of the bytes, so the view shrinks by what was written. A result of
  // 0 counts as failure, or the loop might never end.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename; otherwise a crash could leave the new name pointing at content that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail("cannot flush");
  // `fail` isn't used from here on, because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    std::string err = "cannot close " + tmp + ": " + errno_text();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = "cannot replace " + path + ": " + errno_text();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

// Unlike replace_file, this doesn't create parent folders. The file starts as 0600, so unfinished
// content is readable by the owner only; commit() applies the requested mode.
std::expected<StagedFile, std::string> StagedFile::create(const std::string& path, mode_t mode) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temp_name(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected("cannot create " + tmp + ": " + errno_text());
  return StagedFile(path, tmp, fd, mode);
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(std::exchange(o.fd_, -1)), mode_(o.mode_) {
  // A moved-from string has no promised content. Without the clear, the source's destructor could
  // delete the file the new object now owns.
  o.tmp_.clear();
}

StagedFile::~StagedFile() { discard(); }

// A set fd_ means open for writing, a non-empty tmp_ means a file to delete. Both are reset, so
// repeated calls, and the destructor after a commit, do nothing.
void StagedFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

// On failure part of the bytes may already be in the temporary file. It stays there until
// discard() or the destructor removes it.
std::expected<void, std::string> StagedFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(std::string("the file is already closed"));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("cannot write " + tmp_ + ": " + errno_text());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> StagedFile::commit() {
  if (fd_ < 0) return std::unexpected(std::string("the file is already closed"));
  // The umask can be read only by setting it, so it is put back at once. fchmod ignores it, hence
  // the masking by hand below: 0666 with umask 022 gives 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  auto fail = [&](const std::string& what) -> std::expected<void, std::string> {
    std::string err = what + " " + tmp_ + ": " + errno_text();
    discard();
    return std::unexpected(err);
  };
  if (::fchmod(fd_, mode_ & ~mask) != 0) return fail("cannot set the mode of");
  if (::fsync(fd_) != 0) return fail("cannot flush");
  // Gives up fd_ before closing, so that discard() inside `fail` deletes the file without closing
  // the same number again.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail("cannot close");
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    std::string err = "cannot replace " + path_ + ": " + errno_text();
    discard();
    return std::unexpected(err);
  }
  // The temporary name no longer exists. Clearing it turns the destructor into a no-op, and with
  // fd_ at -1 later write() or commit() calls report a closed file.
  tmp_.clear();
  return {};
}

std::expected<void, std::string> make_private_dirs(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::unexpected("not an absolute folder: " + path);
  // Running to i == size treats the end as a separator: "/a/b" creates "/a" at i = 2 and "/a/b" at
  // i = 4.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected("cannot create " + part + ": " + errno_text());
  }
  // EEXIST above may also mean a plain file of that name, so the last part is checked to be a
  // folder. Its mode is tightened if it existed with another one, such as 0755.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("cannot create " + path + ": " + errno_text());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(path + " is not a folder");
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return std::unexpected("cannot make " + path + " private: " + errno_text());
  return {};
}

std::expected<std::string, std::string> set_aside(const std::string& path) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string base = path + ".bad-" + std::to_string(ms.count());
  for (int n = 0; n < 100; ++n) {
    std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting, so testing the name and taking it
    // are one step. Two files set aside in the same millisecond get "x.bad-5000" and
    // "x.bad-5000-1".
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return std::unexpected(errno_text());
  }
  return std::unexpected(std::string("no free name to move it to"));
}

std::expected<std::optional<std::string>, int> read_stored_bytes(const std::string& path, std::size_t max_bytes) {
  auto file = read_whole_file(path, max_bytes);
  auto lasting = [](int err) { return err == ENOENT || err == EISDIR || err == EFBIG; };
  // At most three reads in all, with pauses of 20 and 40 ms between them off the GUI thread. A
  // missing file, a folder or an oversized file ends the loop at once.
  for (int attempt = 1; !file && !lasting(file.error()) && attempt < kStoredReadAttempts; ++attempt) {
    if (!rt::on_gui_thread()) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    file = read_whole_file(path, max_bytes);
  }
  if (file) return std::move(*file);
  if (file.error() == ENOENT) return std::nullopt;
  return std::unexpected(file.error());
}

std::expected<std::string, std::string> keep_copy_aside(const std::string& path, std::string_view bytes) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string base = path + ".bad-" + std::to_string(ms.count());
  for (int n = 0; n < 100; ++n) {
    std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    // O_EXCL claims the name as it creates the file, so an earlier copy is never overwritten; a
    // taken name moves on to the next suffix.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno_text());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        std::string err = errno_text();
        ::close(fd);
        ::unlink(target.c_str());
        return std::unexpected(err);
      }
      done += static_cast<std::size_t>(w);
    }
    bool flushed = ::fsync(fd) == 0;
    std::string err = flushed ? "" : errno_text();
    // close() runs whether or not the flush worked, but its error is reported only if the flush
    // succeeded, so the first cause is kept. Either failure deletes the copy.
    if (::close(fd) != 0 && flushed) {
      flushed = false;
      err = errno_text();
    }
    if (!flushed) {
      ::unlink(target.c_str());
      return std::unexpected(err);
    }
    return target;
  }
  return std::unexpected(std::string("no free name to copy it to"));
}

std::size_t remove_stale_temp_files(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    // Some filesystems don't report the type, so unknown entries are let through. A folder among
    // them survives because unlinkat without AT_REMOVEDIR refuses folders.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (!is_temp_name(e->d_name)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

std::size_t remove_stale_temp_files_of(const std::string& path) {
  auto slash = path.rfind('/');
  // "a.db" is looked for in ".", "/a.db" in "/", and "/d/a.db" in "/d".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    std::string_view entry = e->d_name;
    if (!entry.starts_with(name + std::string(kTempMark)) || !is_temp_name(entry)) continue;
    // The last mark must directly follow this file's name. For "a", the entry "a.tmp-1-2.tmp-3-4"
    // passes the test above, but its last mark is at 9, not 1: it belongs to a file called
    // "a.tmp-1-2".
    if (entry.rfind(kTempMark) != name.size()) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace kv
