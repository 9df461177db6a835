// The program's part inside the web view's own web process: a module the
// web view loads from a folder beside the program before the page starts.
// It only tunes when the process's allocators hand memory back; it never
// touches the page.
#pragma once

#include <cstdint>
#include <string>

namespace web_process {

// The folder the web view loads the module from: "web-process" beside the
// running program (inside an AppImage, beside the image's program); empty
// where there is none, or where it is not the user's or root's alone.
std::string module_directory();

// How long (ns) the engine keeps memory that has gone free before handing it
// back to the system, as the module sets it.
inline constexpr std::int64_t kKeepFreeMemoryNs = 5'000'000'000;

// The engine's own delay, which the module changes only where it finds it.
inline constexpr std::int64_t kEngineKeepFreeMemoryNs = 300'000'000;

}  // namespace web_process
