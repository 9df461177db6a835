// The raw bodies of the latest inbox fetch, kept in one file of the data
// folder: the saved scan is written by the core with these bodies put back,
// so most of a scan's bytes never travel from the interface a second time.
// Each body is kept as the JSON string the interface was sent, with its
// length as the interface counts it (UTF-16 units), under the message's key.
// Blocking file work: run it on lane().
#pragma once
#include "platform/runtime/runtime.h"
#include "spine/app_handle.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace inbox_cleaner {

inline constexpr std::string_view kKeptBodiesFile = "inbox_cleaner_bodies.bin";
// Far above the bodies of any scan; a larger file is not read and the
// interface sends the bodies itself.
inline constexpr std::size_t kKeptBodiesMaxBytes = std::size_t{1} << 30;

// All kept-body work and every save runs here, one job at a time in the order
// posted: a save asked for after a fetch finds that fetch's bodies written.
rt::BlockingLane& lane();

struct FetchedBody {
  std::string key;   // the interface's key of the message
  std::string body;  // as fetched
};

// Replaces what an earlier fetch kept, or with `continues` adds to what the
// fetch before kept (the next account of one scan). A key given twice names
// no single message and is left out (one kept before stays as it was), and
// so is an empty body.
std::expected<void, std::string> keep_bodies(const spine::AppHandle& h, std::vector<FetchedBody> bodies,
                                             bool continues = false);
void forget_bodies(const spine::AppHandle& h);

// The JSON string and its UTF-16 length of one kept body.
struct KeptBody {
  std::string_view json;
  std::uint64_t units = 0;
};

// The kept file, mapped (or read whole where it cannot be mapped). A file that is missing, cannot be read or is
// cut short keeps nothing (a damaged one is removed): the interface then
// sends the bodies itself.
class KeptBodies {
 public:
  static KeptBodies open(const spine::AppHandle& h);
  std::optional<KeptBody> find(std::string_view key) const;
  std::size_t size() const { return index_.size(); }

 private:
  KeptBodies() = default;
  std::shared_ptr<const void> data_;  // the file's bytes, mapped or read; the index points into them
  std::unordered_map<std::string_view, KeptBody> index_;
};

// The number of UTF-16 units in the string a JSON string text (quotes
// included, as the core's writer makes it) stands for.
std::uint64_t utf16_units_of_json_string(std::string_view json);

}  // namespace inbox_cleaner
