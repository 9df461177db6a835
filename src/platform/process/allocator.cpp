#include "platform/process/allocator.h"

#include <malloc.h>

namespace proc {

namespace {
std::size_t distance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }
}  // namespace

void bound_allocator_growth() {
  // A fixed threshold also stops glibc raising it after each large free (up
  // to 32 MiB), which sent every later large block into an arena where its
  // pages were kept after the free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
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
