// Large buffers of the saved scan's write. Memory fresh from the system
// costs a page fault per 4 KiB page, which on a virtual machine can take
// longer than the work done in it (a 58 MB text: ~250 ms of faults against
// ~10 ms on huge pages); asking for huge pages cuts the faults 512-fold where
// the system grants them, and changes nothing where it does not.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace inbox_cleaner {

// Asks for huge pages over the 2 MiB-aligned part of `s`'s capacity; call it
// before the buffer is written.
inline void prefer_huge_pages(std::string& s) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto from = (reinterpret_cast<std::uintptr_t>(s.data()) + kHuge - 1) & ~(kHuge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(s.data()) + s.capacity()) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// An empty string with room for `size` bytes, on huge pages where granted.
inline std::string huge_buffer(std::size_t size) {
  std::string s;
  s.reserve(size);
  prefer_huge_pages(s);
  return s;
}

}  // namespace inbox_cleaner
