// The allocator's tunables handed to the web view's processes: added to what
// the user set, never in place of a threshold the user chose.
#include "platform/process/allocator.h"

#include <gtest/gtest.h>

namespace {

TEST(AllocatorTunables, ThresholdAddedUnlessTheUserSetOne) {
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {
      {"", "glibc.malloc.mmap_threshold=131072"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=131072"},
      {"glibc.malloc.mmap_threshold=65536", "glibc.malloc.mmap_threshold=65536"},
      {"glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=0", "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=0"},
      // A longer name that begins like it is another tunable.
      {"glibc.malloc.mmap_threshold_x=1", "glibc.malloc.mmap_threshold_x=1:glibc.malloc.mmap_threshold=131072"},
  };
  for (const auto& c : cases) EXPECT_EQ(proc::tunables_with_mmap_threshold(c.given, 128 * 1024), c.expected) << c.given;
}

}  // namespace
