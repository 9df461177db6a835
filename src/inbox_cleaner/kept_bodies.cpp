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
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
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
// replaced by a rename, removed or added to, never cut short in place, and
// all of that on the lane, so the mapping stays whole while it is read.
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

namespace {

// The keys in the kept file as this process wrote it; unknown after a start
// or a forget, and then a continuing fetch replaces the file.
std::mutex g_keys_lock;
std::optional<std::unordered_set<std::string>> g_keys;

using Sink = std::function<std::expected<void, std::string>(std::string_view)>;

// The entries of the bodies not empty, not given twice and not kept before,
// handed to the sink a megabyte or a body at a time.
std::expected<void, std::string> write_entries(std::vector<FetchedBody>& bodies, const std::unordered_set<std::string>& kept,
                                               std::unordered_set<std::string>& written, const Sink& sink, std::string buf) {
  std::unordered_map<std::string_view, int> seen;
  for (const auto& b : bodies) ++seen[b.key];
  for (auto& b : bodies) {
    if (b.body.empty() || seen[b.key] != 1 || kept.contains(b.key)) continue;
    const std::string json = json_string_of(std::move(b.body));
    put(buf, static_cast<std::uint32_t>(b.key.size()));
    buf += b.key;
    put(buf, utf16_units_of_json_string(json));
    put(buf, static_cast<std::uint64_t>(json.size()));
    written.insert(b.key);
    if (buf.size() + json.size() > kFlushBytes) {
      if (auto ok = sink(buf); !ok) return ok;
      buf.clear();
      if (auto ok = sink(json); !ok) return ok;
    } else {
      buf += json;
    }
  }
  buf += kEnd;
  return sink(buf);
}

// The new entries written over the end mark and the mark after them. Cut
// short on the way, the file has no end mark and reads as damaged: the
// interface then sends the bodies itself.
std::expected<void, std::string> add_entries(const std::string& path, std::vector<FetchedBody>& bodies,
                                             std::unordered_set<std::string>& keys) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("Could not open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  char tail[kEnd.size()];
  const bool ends = ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= kMagic.size() + kEnd.size() &&
                    ::pread(fd, tail, sizeof tail, st.st_size - static_cast<off_t>(sizeof tail)) == static_cast<ssize_t>(sizeof tail) &&
                    std::string_view(tail, sizeof tail) == kEnd;
  if (!ends) {
    ::close(fd);
    return std::unexpected(fmt::format("{} does not end as the core writes it", path));
  }
  off_t at = st.st_size - static_cast<off_t>(kEnd.size());
  std::unordered_set<std::string> written;
  auto ok = write_entries(bodies, keys, written, [&](std::string_view bytes) -> std::expected<void, std::string> {
    while (!bytes.empty()) {
      const auto n = ::pwrite(fd, bytes.data(), bytes.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(fmt::format("Could not write {}: {}", path, std::strerror(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
      at += n;
    }
    return {};
  }, {});
  ::close(fd);
  if (ok) keys.merge(written);
  return ok;
}

}  // namespace

std::expected<void, std::string> keep_bodies(const spine::AppHandle& h, std::vector<FetchedBody> bodies, bool continues) {
  const auto path = h.path(kKeptBodiesFile);
  std::lock_guard lock(g_keys_lock);
  // A file that cannot be added to is replaced: this fetch's bodies at least
  // are kept.
  if (continues && g_keys && add_entries(path, bodies, *g_keys)) return {};
  g_keys.reset();
  auto file = kv::StagedFile::create(path, 0600);
  if (!file) return std::unexpected(file.error());
  std::unordered_set<std::string> written;
  auto ok = write_entries(bodies, {}, written, [&](std::string_view bytes) { return file->write(bytes); }, std::string(kMagic));
  if (!ok) return ok;
  if (auto committed = file->commit(); !committed) return committed;
  g_keys = std::move(written);
  return {};
}

void forget_bodies(const spine::AppHandle& h) {
  std::lock_guard lock(g_keys_lock);
  g_keys.reset();
  (void)std::remove(h.path(kKeptBodiesFile).c_str());
}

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
