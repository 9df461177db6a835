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
// `slack` bytes lie free in them; answers whether it did. It walks every
// arena under its lock: run it off the GUI thread.
bool trim_allocator(std::size_t slack);

}  // namespace proc
