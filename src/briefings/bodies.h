// The stored message bodies of briefing records (briefing_bodies.jsonl): one
// JSON line per capture, the last line of an id winning at the place of its
// first; capped at 1,000 bodies with bounded text and blocks. The file is
// append-only: an index in memory (checked against the file's identity)
// says where each id's line is, so a capture appends one line and a get
// reads one line; dropping what the cap or repeats left behind is a
// compaction that runs in the background. A damaged line is skipped on
// reading and set aside before a rewrite drops it. Takes only its own lock
// and never calls another store, so its lock is always the last one taken.
#pragma once
#include "briefings/records.h"
#include "spine/app_handle.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace briefing_bodies {

extern std::mutex FILE_LOCK;

inline constexpr std::size_t kMaxTextChars = 20'000;     // Unicode code points
inline constexpr std::size_t kMaxBlocksBytes = 200'000;  // UTF-8 bytes
inline constexpr std::size_t kMaxBodies = 1'000;
// The file is compacted in the background once its lines outnumber the cap
// twice over (ids past the cap and repeated captures of one id).
inline constexpr std::size_t kMaxLines = 2 * kMaxBodies;

struct BriefingBody {
  std::string id;
  std::int64_t ts = 0;
  std::string text;
  std::optional<std::string> blocks;  // written as null when absent
  std::uint32_t schema_version = 1;

  bool operator==(const BriefingBody&) const = default;
};

void to_json(briefings::OrderedJson& j, const BriefingBody& b);
std::expected<BriefingBody, std::string> body_from_json(const nlohmann::json& j);

// `text` cut to its first `max_chars` code points.
std::string cut_to_chars(const std::string& text, std::size_t max_chars);

// Creates the application-data directory (0700; failures ignored); empty
// when the platform named none.
std::string app_data_dir(const spine::AppHandle& app);

struct BodyRead {
  std::vector<BriefingBody> bodies;     // file order, repeats included
  std::vector<std::string> unreadable;  // damaged lines, blank lines left out
  std::size_t lines = 0;
};
// A missing file reads as empty; another failure to open or read gives its text.
std::expected<BodyRead, std::string> try_read_bodies_unreconciled(const std::string& path);
std::vector<BriefingBody> reconcile_bodies(std::vector<BriefingBody> bodies);
// Sets the damaged lines aside, then replaces the file (0600) with `bodies`.
std::expected<void, std::string> write_all_bodies_atomic_at(const std::string& path,
                                                            const std::vector<BriefingBody>& bodies,
                                                            const std::vector<std::string>& damaged);

std::expected<void, std::string> record_briefing_body(const spine::AppHandle& app, const std::string& id,
                                                      std::int64_t ts, const std::string& text,
                                                      const std::optional<std::string>& blocks);
std::optional<BriefingBody> get_briefing_body(const spine::AppHandle& app, const std::string& id);

// Keeps the bodies whose id is in `ids` and drops repeated lines. A missing
// or unreadable file, or a failed rewrite, leaves the file as it was.
void retain_bodies(const spine::AppHandle& app, const std::set<std::string>& ids);

// Runs a compaction the captures asked for now, if one is waiting (tests,
// and a bench that wants a settled file).
void wait_for_compaction();

// Deletes briefing_bodies.jsonl, its set-aside lines and the legacy folder
// briefing_exports.
void clear_all_briefing_local_data(const spine::AppHandle& app);
// Deletes the legacy folder briefing_exports; takes no lock.
void purge_legacy_export_dir(const spine::AppHandle& app);

}  // namespace briefing_bodies
