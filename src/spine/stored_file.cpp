#include "spine/stored_file.h"

#include "platform/kv_store/file_io.h"
#include "spine/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace spine {

namespace {

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string log_prefix(const StoredFileSpec& spec) { return fmt::format("[tandrel:{}] stage=load", spec.tag); }

}  // namespace

std::expected<StoredBytes, std::string> read_stored_bytes(const std::string& path, const StoredFileSpec& spec) {
  auto file = kv::read_stored_bytes(path, spec.max_bytes);
  if (file) return StoredBytes{std::move(*file), {}};
  if (file.error() == EISDIR) return StoredBytes{std::nullopt, "a folder stands in its place"};
  if (file.error() == EFBIG) return StoredBytes{std::nullopt, fmt::format("larger than {} bytes", spec.max_bytes)};
  std::string reason = std::strerror(file.error());
  write_log_line(fmt::format("{} status=error err={} attempts={} action=left_in_place", log_prefix(spec),
                             quote_for_log(reason), kv::kStoredReadAttempts));
  return std::unexpected(fmt::format("{} could not be read ({}). It was left as it is; Tandrel tries again later.",
                                     spec.what, reason));
}

std::expected<std::string, std::string> set_aside_damaged(const std::string& path, const StoredFileSpec& spec,
                                                          const std::string& reason) {
  auto moved = kv::set_aside(path);
  if (!moved) {
    write_log_line(fmt::format("{} status=error err={} set_aside_err={}", log_prefix(spec), quote_for_log(reason),
                               quote_for_log(moved.error())));
    return std::unexpected(
        fmt::format("{} could not be read ({}) and could not be moved aside ({})", spec.what, reason, moved.error()));
  }
  write_log_line(
      fmt::format("{} status=error err={} moved_to={}", log_prefix(spec), quote_for_log(reason), file_name(*moved)));
  return file_name(*moved);
}

std::expected<std::string, std::string> set_aside_records(const std::string& path, const StoredFileSpec& spec,
                                                          std::string_view original, std::string_view rewritten,
                                                          const std::vector<std::string>& dropped) {
  const std::string first = dropped.empty() ? std::string() : dropped.front();
  auto copy = kv::keep_copy_aside(path, original);
  if (!copy) {
    write_log_line(fmt::format("{} status=error dropped={} err={} set_aside_err={}", log_prefix(spec), dropped.size(),
                               quote_for_log(first), quote_for_log(copy.error())));
    return std::unexpected(fmt::format("{} holds a damaged record ({}) and could not be copied aside ({})", spec.what,
                                       first, copy.error()));
  }
  if (auto written = kv::replace_file(path, rewritten, spec.mode); !written) {
    // Without the rewrite every later read would copy it again; nothing
    // changed, so the copy goes and the file stays as it was.
    ::unlink(copy->c_str());
    write_log_line(fmt::format("{} status=error dropped={} err={} rewrite_err={}", log_prefix(spec), dropped.size(),
                               quote_for_log(first), quote_for_log(written.error())));
    return std::unexpected(fmt::format("{} holds a damaged record ({}) and could not be rewritten without it ({})",
                                       spec.what, first, written.error()));
  }
  write_log_line(fmt::format("{} status=partial dropped={} err={} kept_to={}", log_prefix(spec), dropped.size(),
                             quote_for_log(first), file_name(*copy)));
  return file_name(*copy);
}

}  // namespace spine
