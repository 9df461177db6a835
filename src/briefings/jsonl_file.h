// The JSON-lines files of the briefing stores: reading every line without
// letting one damaged line hide the others, appending one line that never
// glues onto a partial last line, and rewriting the whole file through the
// one file-writing helper after setting damaged lines aside.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace briefings::jsonl {

struct Lines {
  std::vector<std::string> lines;  // complete lines, file order, no line feed
  // A last line without its line feed: an append in progress or one cut short.
  bool last_unterminated = false;
};

// A missing file gives no lines; another failure to open or read gives the
// system's error text.
std::expected<Lines, std::string> read_lines(const std::string& path);

// Number of lines (a last line without line feed counts); errno on failure.
std::expected<std::size_t, int> count_lines(const std::string& path);

// Appends `line` and a line feed, creating the file (0666 before the umask,
// 0600 afterwards). A file whose last byte is not a line feed (a write that
// was cut short) first gets one, so the new line stands on its own. A failed
// write is cut back to the old length when possible.
std::expected<void, std::string> append_line(const std::string& path, std::string_view line);

// Damaged lines of `path` are appended to `<path>.damaged` before a rewrite
// drops them, and the count is logged; an empty list does nothing.
std::expected<void, std::string> set_aside(const std::string& path, const std::vector<std::string>& damaged);

// Logs "<file>: N unreadable lines skipped" when N differs from the count
// last reported for that file, so a repeated read does not flood the log.
void report_unreadable(const std::string& path, std::size_t count);

// Replaces the file with `content` (temporary file beside it, then rename;
// private mode from the start).
std::expected<void, std::string> rewrite(const std::string& path, std::string_view content);

// Creates the directory with its parents and sets it to 0700; failures ignored.
void ensure_private_dir(const std::string& dir);

}  // namespace briefings::jsonl
