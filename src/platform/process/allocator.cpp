#include "platform/process/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace proc {

namespace {
std::size_t distance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

constexpr std::string_view kThresholdTunable = "glibc.malloc.mmap_threshold";
}  // namespace

std::string tunables_with_mmap_threshold(std::string_view tunables, std::size_t bytes) {
  // One the user set stands.
  for (std::string_view rest = tunables; !rest.empty();) {
    auto colon = rest.find(':');
    if (rest.substr(0, colon).starts_with(std::string(kThresholdTunable) + "=")) return std::string(tunables);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::string out(tunables);
  if (!out.empty()) out += ':';
  out += kThresholdTunable;
  out += '=';
  out += std::to_string(bytes);
  return out;
}

void bound_allocator_growth() {
  constexpr std::size_t kThreshold = 128 * 1024;
  // A fixed threshold also stops glibc raising it after each large free (up
  // to 32 MiB), which sent every later large block into an arena where its
  // pages were kept after the free.
  mallopt(M_MMAP_THRESHOLD, kThreshold);
  // The same for the web view's processes, which start later from this
  // environment: with glibc's raised threshold the large blocks of their
  // first paints went to the heap and kept it about 3 MB larger.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  setenv("GLIBC_TUNABLES", tunables_with_mmap_threshold(tunables ? tunables : "", kThreshold).c_str(), 1);
}

bool HeapTrimmer::tick() {
  struct mallinfo2 now = mallinfo2();
  if (now.fordblks <= slack_) return false;
  if (distance(now.fordblks, last_free_) + distance(now.uordblks, last_in_use_) <= moved_) return false;
  malloc_trim(0);
  last_free_ = now.fordblks;
  last_in_use_ = now.uordblks;
  return true;
}

}  // namespace proc
