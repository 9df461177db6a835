#include "inbox_cleaner/gzip_text.h"

#include <libdeflate.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace inbox_cleaner {

namespace {

// An empty string with room for `size` bytes, on huge pages where the system
// grants them: fresh memory costs a page fault per 4 KiB page, which on a
// virtual machine can take longer than the work done in it (a 58 MB text:
// ~250 ms of faults against ~10 ms on huge pages).
std::string huge_buffer(std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  std::string s;
  s.reserve(size);
  const auto from = (reinterpret_cast<std::uintptr_t>(s.data()) + kHuge - 1) & ~(kHuge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(s.data()) + s.capacity()) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  return s;
}

struct Run {
  std::size_t first = 0, end = 0;  // parts [first, end)
  std::string member;
  std::optional<std::string> error;
  bool done = false;  // under Runs::lock
};

struct Runs {
  std::vector<Run> list;
  std::mutex lock;
  std::condition_variable finished;
  std::vector<std::string> spare;  // members taken, their room to be used again; under lock
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
};

using Compressor = std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>;

// One thread's runs, taken in turn, in buffers kept from run to run (fresh
// memory costs more in page faults than the compression of its text). The
// fastest level: the text is mostly message bodies, Base64 attachments among
// them, that barely shrink with more effort.
void compress_runs(Runs& runs, std::span<const std::size_t> sizes, const AppendPart& append) {
  Compressor c(libdeflate_alloc_compressor(1), &libdeflate_free_compressor);
  std::string text, packed;
  for (;;) {
    const std::size_t r = runs.next++;
    if (r >= runs.list.size() || runs.stop) return;
    Run& run = runs.list[r];
    std::size_t size = 0;
    for (std::size_t i = run.first; i < run.end; ++i) size += sizes[i];
    text.clear();
    text.reserve(size);
    for (std::size_t i = run.first; i < run.end && !run.error; ++i)
      if (auto ok = append(i, text); !ok) run.error = ok.error();
    if (!run.error && c) {
      const std::size_t bound = libdeflate_gzip_compress_bound(c.get(), text.size());
      if (packed.size() < bound) packed.resize(bound);
      size = libdeflate_gzip_compress(c.get(), text.data(), text.size(), packed.data(), bound);
      {
        std::lock_guard l(runs.lock);
        if (!runs.spare.empty()) {
          run.member = std::move(runs.spare.back());
          runs.spare.pop_back();
        }
      }
      run.member.assign(packed.data(), size);
    }
    if (!run.error && run.member.empty()) run.error = "Could not compress the saved scan.";
    if (run.error) runs.stop = true;
    {
      std::lock_guard l(runs.lock);
      run.done = true;
    }
    runs.finished.notify_all();
  }
}

// Threads enough to keep the save short, leaving a core or two to the rest
// of the machine.
std::size_t thread_count(std::size_t runs) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(runs, std::clamp<std::size_t>(cores > 2 ? cores - 2 : 1, 1, 6));
}

}  // namespace

std::expected<void, std::string> gzip_parts(std::span<const std::size_t> sizes, const AppendPart& append,
                                            const TakeMember& take, std::size_t min_run) {
  Runs runs;
  runs.list.emplace_back();
  for (std::size_t i = 0, in_run = 0; i < sizes.size(); ++i) {
    if (in_run >= min_run) {
      runs.list.back().end = i;
      runs.list.emplace_back().first = i;
      in_run = 0;
    }
    in_run += sizes[i];
  }
  runs.list.back().end = sizes.size();
  std::expected<void, std::string> out;
  std::vector<std::jthread> workers;
  for (std::size_t t = thread_count(runs.list.size()); t > 0; --t)
    workers.emplace_back([&] { compress_runs(runs, sizes, append); });
  // The members are taken here, in order, as they are done.
  for (auto& run : runs.list) {
    {
      std::unique_lock l(runs.lock);
      runs.finished.wait(l, [&] { return run.done; });
    }
    if (run.error) out = std::unexpected(*run.error);
    else out = take(run.member);
    if (!out) break;
    std::lock_guard l(runs.lock);
    runs.spare.push_back(std::move(run.member));
  }
  runs.stop = true;
  return out;
}

std::expected<std::string, std::string> gunzip(std::string_view packed, std::size_t max_bytes) {
  const auto refused = [] { return std::unexpected(std::string("The text could not be unpacked.")); };
  if (packed.size() < 18) return refused();
  std::uint32_t size = 0;  // the trailer: the text's length modulo 2^32
  for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(packed[packed.size() - 4 + i]);
  if (size > max_bytes) return std::unexpected(std::string("The text is too large."));
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(libdeflate_alloc_decompressor(),
                                                                                      &libdeflate_free_decompressor);
  if (!d) return refused();
  std::string text = huge_buffer(size);
  std::size_t in = 0, out = 0;
  bool whole = false;
  text.resize_and_overwrite(size, [&](char* p, std::size_t) {
    whole = libdeflate_gzip_decompress_ex(d.get(), packed.data(), packed.size(), p, size, &in, &out) ==
                LIBDEFLATE_SUCCESS &&
            in == packed.size() && out == size;
    return whole ? std::size_t{size} : 0;
  });
  if (!whole) return refused();
  return text;
}

}  // namespace inbox_cleaner
