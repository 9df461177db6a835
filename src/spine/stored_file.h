// The one way a store reads its file back. Absent: the empty value. A failed
// open or read is tried again, then reported; the file stays as it is and the
// caller must write nothing from a guess. Damage (unparsable, over the size or
// nesting limit, a folder in its place) is set aside once and logged. A list
// with damaged records keeps the others: the original goes to the set-aside
// copy and the file is rewritten without those records.
#pragma once
#include "platform/kv_store/stored_json.h"

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spine {

// What a store's parser makes of the file's bytes.
template <class T>
struct ParsedFile {
  T value;
  // One reason per record left out of `value`; when any, `rewritten` is the
  // file's text without them.
  std::vector<std::string> dropped;
  std::string rewritten;
};

struct StoredFileSpec {
  std::string_view tag;   // "[tandrel:<tag>]" in the log
  std::string_view what;  // starts the error texts: "The contact list"
  std::size_t max_bytes = kv::kStoredJsonMaxBytes;
  mode_t mode = 0600;     // of the rewritten file
};

template <class T>
struct StoredFile {
  T value;
  // The set-aside copy's file name, when anything was set aside this time.
  std::optional<std::string> set_aside_to;
  // What was wrong with the file ("" when nothing was), for the page.
  std::string problem;
};

// What the page is told when a store's file was set aside or could not be
// read, so that the screen showing that store can say so.
struct StoredFileReport {
  std::string store;    // the spec's tag
  std::string file;     // the file's name in the data folder
  // "set_aside" (the whole file), "record_set_aside" (damaged records left
  // out), "read_failed" (left as it is) or "readable" (a failed file reads again)
  std::string outcome;
  std::string problem;
  std::string copy;     // the set-aside copy's file name; "" when none
  std::string message;  // for the user: what happened, where the copy is, what is shown now
};
using StoredFileReporter = std::function<void(const StoredFileReport&)>;

// Installed by the program's top; until then reports are only logged. A
// failed read is reported once per reason, and once more when it reads again.
void set_stored_file_reporter(StoredFileReporter reporter);
// For a file read outside read_stored_file, to reach the same reporter; a
// failed read of `path` is told once per reason here too.
void report_stored_file(const std::string& path, const StoredFileReport& report);

// The bytes of a file read the stored way: nullopt when absent; `damage` set
// (and no text) when what stands there is no file to parse.
struct StoredBytes {
  std::optional<std::string> text;
  std::string damage;
};

// Retries a failed open or read; the error (already logged) says the file was
// left as it is.
std::expected<StoredBytes, std::string> read_stored_bytes(const std::string& path, const StoredFileSpec& spec);

// Moves damaged content aside and logs it; answers the new file name.
std::expected<std::string, std::string> set_aside_damaged(const std::string& path, const StoredFileSpec& spec,
                                                          const std::string& reason);

// Keeps the original aside and rewrites the file without the dropped records;
// answers the set-aside copy's file name.
std::expected<std::string, std::string> set_aside_records(const std::string& path, const StoredFileSpec& spec,
                                                          std::string_view original, std::string_view rewritten,
                                                          const std::vector<std::string>& dropped);

// The first reason, and how many more there are.
std::string dropped_summary(const std::vector<std::string>& dropped);

template <class T>
using StoredParser = std::function<std::expected<ParsedFile<T>, std::string>(std::string_view)>;

template <class T>
std::expected<StoredFile<T>, std::string> read_stored_file(const std::string& path, const StoredFileSpec& spec,
                                                           const StoredParser<T>& parse, T empty = T{}) {
  auto bytes = read_stored_bytes(path, spec);
  if (!bytes) return std::unexpected(bytes.error());
  std::string reason = bytes->damage;
  if (bytes->text) {
    auto parsed = parse(*bytes->text);
    if (parsed && parsed->dropped.empty()) return StoredFile<T>{std::move(parsed->value), std::nullopt, {}};
    if (parsed) {
      auto aside = set_aside_records(path, spec, *bytes->text, parsed->rewritten, parsed->dropped);
      if (!aside) return std::unexpected(aside.error());
      return StoredFile<T>{std::move(parsed->value), std::move(*aside), dropped_summary(parsed->dropped)};
    }
    reason = parsed.error();
  } else if (reason.empty()) {
    return StoredFile<T>{std::move(empty), std::nullopt, {}};
  }
  auto aside = set_aside_damaged(path, spec, reason);
  if (!aside) return std::unexpected(aside.error());
  return StoredFile<T>{std::move(empty), std::move(*aside), std::move(reason)};
}

}  // namespace spine
