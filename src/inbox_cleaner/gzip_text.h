// gzip for the saved scan: runs of parts compressed by several threads at
// once, each run a gzip member of its own, the members one after another (a
// gzip file any reader takes whole); and one member read back.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace inbox_cleaner {

// Appends part i to `out`, or says why the part cannot be written.
using AppendPart = std::function<std::expected<void, std::string>(std::size_t i, std::string& out)>;
// Takes the next member of the file, or says why it cannot.
using TakeMember = std::function<std::expected<void, std::string>(std::string_view member)>;

// The gzip of the parts joined, `sizes[i]` being the length part i appends,
// handed to `take` a member at a time in order while later runs are still
// being compressed. A run is at least `min_run` bytes; the first error of any
// part or of `take` is the answer, and nothing is taken after it.
std::expected<void, std::string> gzip_parts(std::span<const std::size_t> sizes, const AppendPart& append,
                                            const TakeMember& take, std::size_t min_run = std::size_t{1} << 20);

// The text of one gzip member with nothing after it, at most `max_bytes` long.
std::expected<std::string, std::string> gunzip(std::string_view packed, std::size_t max_bytes);

}  // namespace inbox_cleaner
