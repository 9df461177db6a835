// How the process's allocator gives freed memory back to the system. The
// core's work comes in bursts spread over dozens of runtime threads, each
// with an arena of its own; with the allocator's defaults what a burst freed
// stayed resident in those arenas for good.
#pragma once
#include <cstddef>

namespace proc {

// Keeps large blocks (message bodies, their JSON texts) in mappings of their
// own, returned whole when freed. Call it first, before any thread exists.
void bound_allocator_growth();

// Gives the free pages of every arena back to the system when more than
// `slack` bytes lie free in them and the heap has changed by more than
// `moved` bytes since the last time (an idle program is left alone: a trim
// walks every arena). Each tick takes the arenas' locks in turn: run it off
// the GUI thread, from one task.
class HeapTrimmer {
 public:
  HeapTrimmer(std::size_t slack, std::size_t moved) : slack_(slack), moved_(moved) {}
  // True when it trimmed.
  bool tick();

 private:
  std::size_t slack_;
  std::size_t moved_;
  std::size_t last_free_ = 0;
  std::size_t last_in_use_ = 0;
};

}  // namespace proc
