// The keyed hash of the packaged-file index. Shared by the build-time packer
// and the running lookup, so both always agree on slots.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

constexpr std::uint64_t path_hash(std::string_view path, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// A perfect-hash index over `keys`: a seed and slots where
// slots[path_hash(key, seed) % slots.size()] is the key's position, -1 in
// free slots. No seed spreads a few dozen keys over twice as many slots
// without a collision often enough, so the table doubles after a bounded
// number of seeds instead of the search running out.
struct PathIndex {
  std::uint64_t seed = 0;
  std::vector<std::int32_t> slots;
};

inline std::optional<PathIndex> build_path_index(const std::vector<std::string>& keys) {
  constexpr std::uint64_t kSeedsPerSize = 2'000;
  constexpr std::size_t kMostSlots = std::size_t{1} << 24;
  for (std::size_t n = std::max<std::size_t>(1, keys.size() * 2); n <= kMostSlots; n *= 2) {
    std::vector<std::int32_t> slots(n, -1);
    std::vector<std::size_t> taken;
    for (std::uint64_t seed = 1; seed <= kSeedsPerSize; ++seed) {
      for (auto s : taken) slots[s] = -1;
      taken.clear();
      bool ok = true;
      for (std::size_t i = 0; i < keys.size() && ok; ++i) {
        auto s = path_hash(keys[i], seed) % n;
        ok = slots[s] == -1;
        slots[s] = static_cast<std::int32_t>(i);
        taken.push_back(s);
      }
      if (ok) return PathIndex{seed, std::move(slots)};
    }
  }
  return std::nullopt;  // only when two keys are the same
}

}  // namespace app_context
