// Whole-file reads and the one way a file is rewritten whole: a temporary
// file beside the target, flushed to disk, then renamed over it, so a reader
// sees the old or the new content and never half of either.
#pragma once
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace kv {

// The whole file, or the errno of the failure (ENOENT: missing).
std::expected<std::string, int> read_whole_file(const std::string& path);

// Missing parent folders are created 0700 (they sit in the private
// application-data directory). `mode` is the new file's mode before the
// umask; 0600 makes it private from the start.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view bytes, mode_t mode = 0666);

}  // namespace kv
