/*
 * Reads stored files back, moves damaged content aside and tells one reporter what happened.
 * read_stored_file in the header calls read_stored_bytes first; damage named there, or a parser
 * error, goes on to set_aside_damaged, and a parse with dropped records goes to set_aside_records.
 * Failures and set-asides are logged as they happen, and reports go through deliver, where the
 * failing map holds back repeats. The map and the reporter share report_mutex, which is not held
 * while the reporter runs.
 */
#include "spine/stored_file.h"

#include "platform/kv_store/file_io.h"
#include "spine/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace spine {

namespace {

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string log_prefix(const StoredFileSpec& spec) { return fmt::format("[tandrel:{}] stage=load", spec.tag); }

std::mutex report_mutex;
StoredFileReporter reporter;
// The last failure reported per path: a file that keeps failing is told once.
// Only a failure of the read itself ends when the bytes read again; one of
// setting aside ends with the next set-aside.
struct Failing {
  // Compared as text: the same file failing for a new reason is reported again.
  std::string reason;
  // True when the bytes could not be read, false when they were read but the file could not be
  // moved, copied or rewritten.
  bool of_read = false;
};
std::map<std::string, Failing> failing;

// For use inside a sentence: "The contact list" becomes "the contact list". Only a first ASCII
// capital changes.
std::string lowered(std::string_view what) {
  std::string out(what);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

// The outcome picks the user's message; a value other than the three tested ones gets the "can be
// read again" text.
StoredFileReport make_report(const std::string& path, const StoredFileSpec& spec, std::string outcome,
                             std::string problem, std::string copy = {}) {
  StoredFileReport r{std::string(spec.tag), file_name(path), std::move(outcome), std::move(problem), std::move(copy), {}};
  if (r.outcome == "set_aside")
    r.message = fmt::format("{} in {} could not be used ({}). The file was moved to {}, and {} starts again empty.",
                            spec.what, r.file, r.problem, r.copy, lowered(spec.what));
  else if (r.outcome == "record_set_aside")
    r.message = fmt::format(
        "{} in {} held a damaged record ({}). That record was left out and the original file kept as {}; the other "
        "records are used as before.",
        spec.what, r.file, r.problem, r.copy);
  else if (r.outcome == "read_failed")
    r.message = fmt::format(
        "{} in {} could not be read ({}). The file was left as it is, and nothing from it is shown until it can be "
        "read.",
        spec.what, r.file, r.problem);
  else
    r.message = fmt::format("{} in {} can be read again.", spec.what, r.file);
  return r;
}

// A failed read is told when its reason changes; a set-aside ends it. Only a
// failure of the read itself also ends (and is told so) when the bytes read
// again.
void deliver(const std::string& path, const StoredFileReport& report, bool of_read) {
  // The reporter is copied under the lock and called after its release, so it may itself call into
  // these functions without a deadlock.
  StoredFileReporter r;
  {
    std::lock_guard lock(report_mutex);
    auto it = failing.find(path);
    if (report.outcome == "read_failed") {
      if (it != failing.end() && it->second.reason == report.problem) return;
      failing[path] = Failing{report.problem, of_read};
    } else if (report.outcome == "readable") {
      // Bytes that read well say nothing about a file that could not be set aside. Take a damaged
      // file whose move fails: its entry has of_read false, the next read gets the bytes and stops
      // here, then the move fails again for the same reason and is held back above. Without this
      // test the reporter would hear "readable" and then the failure on each read.
      if (it == failing.end() || !it->second.of_read) return;
      failing.erase(it);
    } else if (it != failing.end()) {
      // A set-aside is reported whether or not an entry exists; clearing the entry lets a later
      // failure with the same old reason be told again.
      failing.erase(it);
    }
    r = reporter;
  }
  if (r) r(report);
}

void note_read(const std::string& path, const StoredFileSpec& spec, const std::string* failure, bool of_read) {
  if (!failure) {
    // Every good read passes here: nothing to tell unless this file failed.
    std::lock_guard lock(report_mutex);
    // A file without an entry returns before a message is formatted. The lock's scope must end
    // before deliver, which takes the same mutex.
    if (failing.empty() || !failing.contains(path)) return;
  }
  deliver(path, failure ? make_report(path, spec, "read_failed", *failure) : make_report(path, spec, "readable", {}),
          of_read);
}

void note_set_aside(const std::string& path, const StoredFileSpec& spec, std::string outcome, std::string problem,
                    std::string copy) {
  deliver(path, make_report(path, spec, std::move(outcome), std::move(problem), std::move(copy)), false);
}

}  // namespace

void set_stored_file_reporter(StoredFileReporter r) {
  std::lock_guard lock(report_mutex);
  reporter = std::move(r);
}

void report_stored_file(const std::string& path, const StoredFileReport& report) { deliver(path, report, false); }

// Three reasons "a", "b" and "c" give "a (and 2 more)"; an empty list gives an empty string.
std::string dropped_summary(const std::vector<std::string>& dropped) {
  if (dropped.empty()) return {};
  if (dropped.size() == 1) return dropped.front();
  return fmt::format("{} (and {} more)", dropped.front(), dropped.size() - 1);
}

std::expected<StoredBytes, std::string> read_stored_bytes(const std::string& path, const StoredFileSpec& spec) {
  auto file = kv::read_stored_bytes(path, spec.max_bytes);
  if (file) {
    note_read(path, spec, nullptr, true);
    return StoredBytes{std::move(*file), {}};
  }
  // A folder or an oversized file is returned as damage, not as an error, so read_stored_file goes
  // on to set it aside. Other errors leave the file in place, because its contents may still be
  // good.
  if (file.error() == EISDIR) return StoredBytes{std::nullopt, "a folder stands in its place"};
  if (file.error() == EFBIG) return StoredBytes{std::nullopt, fmt::format("larger than {} bytes", spec.max_bytes)};
  std::string reason = std::strerror(file.error());
  write_log_line(fmt::format("{} status=error err={} attempts={} action=left_in_place", log_prefix(spec),
                             quote_for_log(reason), kv::kStoredReadAttempts));
  note_read(path, spec, &reason, true);
  return std::unexpected(fmt::format("{} could not be read ({}). It was left as it is; Tandrel tries again later.",
                                     spec.what, reason));
}

std::expected<std::string, std::string> set_aside_damaged(const std::string& path, const StoredFileSpec& spec,
                                                          const std::string& reason) {
  auto moved = kv::set_aside(path);
  if (!moved) {
    write_log_line(fmt::format("{} status=error err={} set_aside_err={}", log_prefix(spec), quote_for_log(reason),
                               quote_for_log(moved.error())));
    std::string failure = fmt::format("{}; it could not be moved aside: {}", reason, moved.error());
    // Marked as not a read failure: a later read that gets the bytes must not announce the file as
    // readable while it still cannot be moved.
    note_read(path, spec, &failure, false);
    return std::unexpected(
        fmt::format("{} could not be read ({}) and could not be moved aside ({})", spec.what, reason, moved.error()));
  }
  write_log_line(
      fmt::format("{} status=error err={} moved_to={}", log_prefix(spec), quote_for_log(reason), file_name(*moved)));
  note_set_aside(path, spec, "set_aside", reason, file_name(*moved));
  return file_name(*moved);
}

std::expected<std::string, std::string> set_aside_records(const std::string& path, const StoredFileSpec& spec,
                                                          std::string_view original, std::string_view rewritten,
                                                          const std::vector<std::string>& dropped) {
  const std::string first = dropped.empty() ? std::string() : dropped.front();
  // The copy comes before the rewrite, so the dropped records are still on disk once the file has
  // been replaced. If the copy fails, the file is not touched.
  auto copy = kv::keep_copy_aside(path, original);
  if (!copy) {
    write_log_line(fmt::format("{} status=error dropped={} err={} set_aside_err={}", log_prefix(spec), dropped.size(),
                               quote_for_log(first), quote_for_log(copy.error())));
    std::string failure = fmt::format("a damaged record ({}) could not be copied aside: {}", first, copy.error());
    note_read(path, spec, &failure, false);
    return std::unexpected(fmt::format("{} holds a damaged record ({}) and could not be copied aside ({})", spec.what,
                                       first, copy.error()));
  }
  if (auto written = kv::replace_file(path, rewritten, spec.mode); !written) {
    // Without the rewrite every later read would copy it again; nothing
    // changed, so the copy goes and the file stays as it was.
    ::unlink(copy->c_str());
    write_log_line(fmt::format("{} status=error dropped={} err={} rewrite_err={}", log_prefix(spec), dropped.size(),
                               quote_for_log(first), quote_for_log(written.error())));
    std::string failure = fmt::format("the file could not be rewritten without a damaged record ({}): {}", first,
                                      written.error());
    note_read(path, spec, &failure, false);
    // read_stored_file passes this error on, so its caller gets no value even though the other
    // records parsed.
    return std::unexpected(fmt::format("{} holds a damaged record ({}) and could not be rewritten without it ({})",
                                       spec.what, first, written.error()));
  }
  write_log_line(fmt::format("{} status=partial dropped={} err={} kept_to={}", log_prefix(spec), dropped.size(),
                             quote_for_log(first), file_name(*copy)));
  // Also clears a failure noted by an earlier try, so the next one is reported afresh.
  note_set_aside(path, spec, "record_set_aside", dropped_summary(dropped), file_name(*copy));
  return file_name(*copy);
}

}  // namespace spine
