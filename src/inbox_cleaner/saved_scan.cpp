#include "inbox_cleaner/saved_scan.h"

#include "platform/kv_store/file_io.h"
#include "spine/stored_file.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace inbox_cleaner {

namespace {

std::atomic<std::uint64_t> g_tickets{0};
std::mutex g_disk;
std::uint64_t g_last_applied = 0;  // under g_disk

// True when a request older than one already on disk arrives.
bool stale(std::uint64_t ticket) {
  if (ticket < g_last_applied) return true;
  g_last_applied = ticket;
  return false;
}

}  // namespace

std::uint64_t next_ticket() { return ++g_tickets; }

std::expected<void, std::string> check_envelope(std::string_view text) {
  if (text.size() > kSavedScanMaxBytes)
    return std::unexpected(fmt::format("The saved scan is larger than {} MB.", kSavedScanMaxBytes >> 20));
  // Only the envelope's own keys matter; anything nested is dropped as it is
  // parsed, so a damaged file cannot build a deep or large value.
  const auto keep = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 1; };
  auto v = nlohmann::json::parse(text.begin(), text.end(), keep, false);
  if (v.is_discarded() || !v.is_object()) return std::unexpected(std::string("The saved scan is not a JSON object."));
  auto enc = v.find("encoding");
  if (enc == v.end() || !enc->is_string() || (*enc != "gzip" && *enc != "raw"))
    return std::unexpected(std::string("The saved scan has no known encoding."));
  auto payload = v.find("payload");
  if (payload == v.end() || !payload->is_string() || payload->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("The saved scan has no payload."));
  return {};
}

std::expected<SavedScanRead, std::string> read_saved_scan(const spine::AppHandle& h) {
  static constexpr spine::StoredFileSpec spec{
      .tag = "inbox_cleaner_scan", .what = "The Inbox Cleaner's saved scan", .max_bytes = kSavedScanMaxBytes};
  spine::StoredParser<std::string> parse =
      [](std::string_view text) -> std::expected<spine::ParsedFile<std::string>, std::string> {
    if (auto ok = check_envelope(text); !ok) return std::unexpected(ok.error());
    return spine::ParsedFile<std::string>{std::string(text), {}, {}};
  };
  const auto path = h.path(kSavedScanFile);
  std::lock_guard lock(g_disk);
  auto read = spine::read_stored_file(path, spec, parse);
  if (!read) return std::unexpected("Could not read the saved scan: " + read.error());
  SavedScanRead out;
  if (read->set_aside_to) {
    out.state = SavedScanRead::State::damaged;
    out.set_aside = h.path(*read->set_aside_to);
  } else if (!read->value.empty()) {
    out.state = SavedScanRead::State::stored;
    out.text = std::move(read->value);
  }
  return out;
}

std::expected<void, std::string> write_saved_scan(const spine::AppHandle& h, std::string_view text, std::uint64_t ticket) {
  if (auto ok = check_envelope(text); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(g_disk);
  if (stale(ticket)) return {};
  auto done = kv::replace_file(h.path(kSavedScanFile), text, 0600);
  if (!done) return std::unexpected(fmt::format("Could not save the scan: {}", done.error()));
  return {};
}

std::expected<void, std::string> remove_saved_scan(const spine::AppHandle& h, std::uint64_t ticket) {
  std::lock_guard lock(g_disk);
  if (stale(ticket)) return {};
  const auto path = h.path(kSavedScanFile);
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("Could not remove the saved scan: {}", std::strerror(errno)));
  return {};
}

}  // namespace inbox_cleaner
