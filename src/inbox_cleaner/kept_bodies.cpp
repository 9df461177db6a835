#include "inbox_cleaner/kept_bodies.h"

#include "platform/kv_store/file_io.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace inbox_cleaner {

namespace {

// "<magic>" then per body: u32 key length, key, u64 units, u64 JSON length,
// JSON; then "<end>". Numbers in the machine's order: the file never leaves
// this machine and a foreign one reads as unreadable.
constexpr std::string_view kMagic = "tandrel kept bodies 1\n";
constexpr std::string_view kEnd = "end\n";
constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
bool take(std::string_view& in, T& v) {
  if (in.size() < sizeof v) return false;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return true;
}

bool take_bytes(std::string_view& in, std::uint64_t n, std::string_view& out) {
  if (in.size() < n) return false;
  out = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

// The body as the interface was sent it: bytes that are not UTF-8 become
// U+FFFD, as in every answer the core gives.
std::string json_string_of(std::string body) {
  nlohmann::json j = std::move(body);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Mapped {
  std::shared_ptr<const void> bytes;
  std::size_t size = 0;
  const void* get() const { return bytes.get(); }
};

// The file mapped read-only: tens of megabytes read into fresh memory cost
// far more in page faults than the pages of the file the system already
// holds. Nothing when it cannot be mapped (missing, empty, too large, not a
// plain file): the stored-file reader then says what is wrong. The file is
// only ever replaced by a rename or removed, never cut short in place, so
// the mapping stays whole while it is read.
std::optional<Mapped> mapped_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  void* p = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) <= kKeptBodiesMaxBytes)
    p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  return Mapped{std::shared_ptr<const void>(p, [size](const void* q) { ::munmap(const_cast<void*>(q), size); }), size};
}

}  // namespace

rt::BlockingLane& lane() {
  static rt::BlockingLane the_lane;
  return the_lane;
}

std::uint64_t utf16_units_of_json_string(std::string_view json) {
  if (json.size() >= 2) json = json.substr(1, json.size() - 2);
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < json.size();) {
    const auto b = static_cast<unsigned char>(json[i]);
    if (b == '\\') {
      i += (i + 1 < json.size() && json[i + 1] == 'u') ? 6 : 2;
      units += 1;
      continue;
    }
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
    ++i;
  }
  return units;
}

std::expected<void, std::string> keep_bodies(const spine::AppHandle& h, std::vector<FetchedBody> bodies) {
  std::unordered_map<std::string_view, int> seen;
  for (const auto& b : bodies) ++seen[b.key];
  auto file = kv::StagedFile::create(h.path(kKeptBodiesFile), 0600);
  if (!file) return std::unexpected(file.error());
  std::string buf(kMagic);
  for (auto& b : bodies) {
    if (b.body.empty() || seen[b.key] != 1) continue;
    const std::string json = json_string_of(std::move(b.body));
    put(buf, static_cast<std::uint32_t>(b.key.size()));
    buf += b.key;
    put(buf, utf16_units_of_json_string(json));
    put(buf, static_cast<std::uint64_t>(json.size()));
    if (buf.size() + json.size() > kFlushBytes) {
      if (auto ok = file->write(buf); !ok) return ok;
      buf.clear();
      if (auto ok = file->write(json); !ok) return ok;
    } else {
      buf += json;
    }
  }
  buf += kEnd;
  if (auto ok = file->write(buf); !ok) return ok;
  return file->commit();
}

void forget_bodies(const spine::AppHandle& h) { (void)std::remove(h.path(kKeptBodiesFile).c_str()); }

KeptBodies KeptBodies::open(const spine::AppHandle& h) {
  KeptBodies kept;
  const auto path = h.path(kKeptBodiesFile);
  std::string_view in;
  if (auto mapped = mapped_file(path)) {
    in = {static_cast<const char*>(mapped->get()), mapped->size};
    kept.data_ = std::move(mapped->bytes);
  } else {
    auto bytes = kv::read_stored_bytes(path, kKeptBodiesMaxBytes);
    // A file that cannot be read now is left for a later save; either way the
    // interface sends the bodies itself.
    if (!bytes) {
      std::fprintf(stderr, "[tandrel:inbox_cleaner_scan] kept bodies not read (%s): %s\n",
                   std::strerror(bytes.error()), path.c_str());
      return kept;
    }
    if (!*bytes) return kept;
    auto text = std::make_shared<const std::string>(std::move(**bytes));
    in = *text;
    kept.data_ = std::move(text);
  }
  bool whole = in.starts_with(kMagic);
  if (whole) in.remove_prefix(kMagic.size());
  while (whole && in != kEnd) {
    std::uint32_t key_size = 0;
    std::uint64_t units = 0, json_size = 0;
    std::string_view key, json;
    whole = take(in, key_size) && take_bytes(in, key_size, key) && take(in, units) && take(in, json_size) &&
            take_bytes(in, json_size, json) && json.size() >= 2 && json.front() == '"' && json.back() == '"';
    if (whole) whole = kept.index_.emplace(key, KeptBody{json, units}).second;
  }
  // Damaged: nothing in it is lost by removing it, the interface still
  // holds every body.
  if (!whole) {
    std::fprintf(stderr, "[tandrel:inbox_cleaner_scan] kept bodies unreadable, removed: %s\n", path.c_str());
    kept.index_.clear();
    (void)std::remove(path.c_str());
  }
  return kept;
}

std::optional<KeptBody> KeptBodies::find(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

}  // namespace inbox_cleaner
