// The JSON-lines files of the briefing stores: reading every line without
// letting one damaged line hide the others, appending one line that never
// glues onto a partial last line, and rewriting the whole file through the
// one file-writing helper after setting damaged lines aside.
#pragma once
#include "spine/stored_file.h"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace briefings::jsonl {

struct Lines {
  std::vector<std::string> lines;  // complete lines, file order, no line feed
  // A last line without its line feed: an append in progress or one cut short.
  bool last_unterminated = false;
};

// Read the stored way (see scan_lines): a missing file gives no lines; a
// failure to open or read gives the error text.
std::expected<Lines, std::string> read_lines(const std::string& path, const spine::StoredFileSpec& spec);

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

// The lines one read of a file skipped: how many, and why the first was.
struct Skipped {
  std::size_t count = 0;
  std::string first;
  void add(std::string_view why) {
    if (count++ == 0) first = why;
  }
};

// Logs "<file>: N unreadable lines skipped" when N differs from the count
// last reported for that file, so a repeated read does not flood the log;
// the page is told once per file and reason (a file read clean again
// forgets its reason).
void report_unreadable(const std::string& path, const spine::StoredFileSpec& spec, const Skipped& skipped);

// Replaces the file with `content` (temporary file beside it, then rename;
// private mode from the start).
std::expected<void, std::string> rewrite(const std::string& path, std::string_view content);

// Creates the directory with its parents and sets it to 0700; failures ignored.
void ensure_private_dir(const std::string& dir);

// Where one line of a file is (without its line feed).
struct Span {
  std::uint64_t offset = 0;
  std::size_t length = 0;
};

// What a file was when an index of it was taken: an index is good only while
// the file still has it (no other writer, no rename over it).
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime{};
  bool operator==(const FileIdentity& o) const;
};
std::optional<struct stat> stat_of(const std::string& path);
FileIdentity identity_of(const std::optional<struct stat>& st);
FileIdentity identity_of(const std::string& path);

// What every index of a line file holds besides its entries.
struct IndexedFile {
  bool valid = false;
  std::string path;
  FileIdentity identity;
  std::size_t lines = 0;  // every line of the file, blank and damaged ones too
  std::vector<Span> unreadable;  // damaged lines, blank lines left out

  bool current(const std::string& p) const { return valid && path == p && identity == identity_of(p); }
  // After this process appended one line.
  void appended() {
    ++lines;
    identity = identity_of(path);
  }
};

// Keeps `index` the index of the file as it is now, reading it again with
// `read` when it changed; a failed read leaves no index behind.
template <class Index, class Read>
std::expected<void, std::string> refresh_index(Index& index, const std::string& path, const Read& read) {
  if (index.current(path)) return {};
  auto fresh = read(path);
  if (!fresh) {
    index = {};
    return std::unexpected(fresh.error());
  }
  index = std::move(*fresh);
  return {};
}

// The stored files of the line stores grow past what a whole-file JSON store
// may hold before their compaction trims them.
inline constexpr std::size_t kMaxStoreFileBytes = std::size_t{1} << 30;

// Reads the whole file the stored way (a failed open or read tried again,
// then the error, the file left as it is) and calls `on_line` for every line
// in order; `unterminated` marks a last line without its line feed. A folder
// in its place, or a file over the limit, is set aside and reads as empty.
// Answers the identity taken before the read, so a file that changed
// meanwhile is read again at its next use.
using LineVisitor = std::function<void(std::string_view line, Span span, bool unterminated)>;
std::expected<FileIdentity, std::string> scan_lines(const std::string& path, const spine::StoredFileSpec& spec,
                                                    const LineVisitor& on_line);

// The lines at `spans`, in their order, through one descriptor.
std::expected<std::vector<std::string>, std::string> read_spans(const std::string& path, const std::vector<Span>& spans);

// Every line of the file into a fresh index: a line `parse` reads goes to
// `add(index, record, span)`, a damaged one to `unreadable` (reported in the
// log unless it is a last line still being written).
template <class Index, class Parse, class Add>
std::expected<Index, std::string> read_index(const std::string& path, const spine::StoredFileSpec& spec,
                                             const Parse& parse, const Add& add) {
  Index index;
  index.path = path;
  Skipped reported;
  auto identity = scan_lines(path, spec, [&](std::string_view line, Span span, bool unterminated) {
    ++index.lines;
    auto record = parse(line);
    if (record) {
      add(index, std::move(*record), span);
      return;
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    index.unreadable.push_back(span);
    if (!unterminated) reported.add(record.error());
  });
  if (!identity) return std::unexpected(identity.error());
  report_unreadable(path, spec, reported);
  index.identity = *identity;
  index.valid = true;
  return index;
}

// The records at the lines of `entries` (each with `line` and `id`), read
// back with `parse`; a line that no longer holds its entry's record fails
// the whole answer, and `index` is dropped to be taken again.
template <class Index, class Entry, class Parse>
auto load_lines(Index& index, const std::string& path, const std::vector<const Entry*>& entries, const Parse& parse)
    -> std::expected<std::vector<typename decltype(parse(std::string_view()))::value_type>, std::string> {
  std::vector<typename decltype(parse(std::string_view()))::value_type> out;
  std::vector<Span> spans;
  for (const Entry* e : entries) spans.push_back(e->line);
  auto lines = read_spans(path, spans);
  if (!lines) {
    index = {};
    return std::unexpected(lines.error());
  }
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto record = parse((*lines)[i]);
    if (!record || record->id != entries[i]->id) {
      index = {};
      return std::unexpected(record ? std::string("the file changed while it was read") : record.error());
    }
    out.push_back(std::move(*record));
  }
  return out;
}

// The bytes of one line, read with pread; the error text on failure.
std::expected<std::string, std::string> read_span(int fd, Span span);

// A read-only descriptor closed on scope exit; get() < 0 when it failed.
class ReadFd {
 public:
  explicit ReadFd(const std::string& path);
  ~ReadFd();
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Appends `line` like append_line and answers the span it now has, counted
// back from the new end (a cut-short last line may have been ended first).
std::expected<Span, std::string> append_line_at(const std::string& path, std::string_view line);

}  // namespace briefings::jsonl
