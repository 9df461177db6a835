#include "platform/process/allocator.h"

#include <malloc.h>

namespace proc {

void bound_allocator_growth() {
  // A fixed threshold also stops glibc raising it after each large free (up
  // to 32 MiB), which sent every later large block into an arena where its
  // pages were kept after the free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

bool trim_allocator(std::size_t slack) {
  if (mallinfo2().fordblks <= slack) return false;
  malloc_trim(0);
  return true;
}

}  // namespace proc
