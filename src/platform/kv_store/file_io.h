// Whole-file reads and the one way a file is rewritten whole: a temporary
// file beside the target, flushed to disk, then renamed over it, so a reader
// sees the old or the new content and never half of either.
#pragma once
#include <sys/types.h>

#include <cstddef>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The whole file, or the errno of the failure (ENOENT: missing, EISDIR: a
// folder, EFBIG: longer than max_bytes).
std::expected<std::string, int> read_whole_file(const std::string& path,
                                                std::size_t max_bytes = static_cast<std::size_t>(-1));

// How a stored file is read back: a failed open or read is tried again (at
// once on the GUI thread, which must not stall). nullopt when absent; the
// error is the errno of the last try (EISDIR and EFBIG describe what stands
// there, no retry mends them).
std::expected<std::optional<std::string>, int> read_stored_bytes(const std::string& path, std::size_t max_bytes);
inline constexpr int kStoredReadAttempts = 3;

// Missing parent folders are created 0700 (they sit in the private
// application-data directory). `mode` is the new file's mode before the
// umask; 0600 makes it private from the start.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view bytes, mode_t mode = 0666);

// The same rewrite for content that arrives in pieces (a download): the
// pieces go to a temporary file beside `path`; commit() flushes it, gives it
// `mode` exactly (umask aside) and renames it over `path`. Dropped without
// commit, the temporary file is deleted and `path` is untouched.
class StagedFile {
 public:
  static std::expected<StagedFile, std::string> create(const std::string& path, mode_t mode = 0666);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  std::expected<void, std::string> write(std::string_view bytes);
  std::expected<void, std::string> commit();
  // Deletes the temporary file now; `path` stays as it was.
  void discard();
  const std::string& temp_path() const { return tmp_; }

 private:
  StagedFile(std::string path, std::string tmp, int fd, mode_t mode) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd), mode_(mode) {}
  std::string path_;
  std::string tmp_;
  int fd_ = -1;
  mode_t mode_ = 0666;
};

// Creates every missing folder of `path` 0700 (folders that exist are left
// as they are) and makes the last one 0700.
std::expected<void, std::string> make_private_dirs(const std::string& path);

// Moves a damaged file (or whatever stands in its place) to
// "<path>.bad-<unix ms>", under a name no other file has; answers the new path.
std::expected<std::string, std::string> set_aside(const std::string& path);

// Writes `bytes` (the file's original content) to a new "<path>.bad-<unix ms>"
// beside it, owner-only, leaving `path` itself alone; answers the new path.
std::expected<std::string, std::string> keep_copy_aside(const std::string& path, std::string_view bytes);

// Deletes the temporary files that replace_file left in `dir` when a save
// was cut short (they may hold anything the file held). Only for a folder
// no other running process writes to. Answers how many were removed.
std::size_t remove_stale_temp_files(const std::string& dir);
// The same for the temporary files of one file only (its folder may be shared).
std::size_t remove_stale_temp_files_of(const std::string& path);

}  // namespace kv
