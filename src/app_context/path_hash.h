// The keyed hash of the packaged-file index. Shared by the build-time packer
// and the running lookup, so both always agree on slots.
#pragma once
#include <cstdint>
#include <string_view>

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

}  // namespace app_context
