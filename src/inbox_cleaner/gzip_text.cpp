#include "inbox_cleaner/gzip_text.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace inbox_cleaner {

namespace {

struct Run {
  std::size_t first = 0, end = 0;  // parts [first, end)
  std::string member;
  std::optional<std::string> error;
};

// The fastest level: the text is mostly message bodies, Base64 attachments
// among them, that barely shrink with more effort.
void compress_run(Run& run, std::span<const std::size_t> sizes, const AppendPart& append) {
  std::string text;
  std::size_t size = 0;
  for (std::size_t i = run.first; i < run.end; ++i) size += sizes[i];
  text.reserve(size);
  for (std::size_t i = run.first; i < run.end; ++i)
    if (auto ok = append(i, text); !ok) {
      run.error = ok.error();
      return;
    }
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(libdeflate_alloc_compressor(1),
                                                                                  &libdeflate_free_compressor);
  if (c) {
    run.member.resize(libdeflate_gzip_compress_bound(c.get(), text.size()));
    run.member.resize(libdeflate_gzip_compress(c.get(), text.data(), text.size(), run.member.data(), run.member.size()));
  }
  if (run.member.empty()) run.error = "Could not compress the saved scan.";
}

}  // namespace

std::expected<std::string, std::string> gzip_parts(std::span<const std::size_t> sizes, const AppendPart& append,
                                                   std::size_t min_run) {
  std::size_t total = 0;
  for (auto s : sizes) total += s;
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  const std::size_t target = std::max(min_run, total / threads + 1);
  std::vector<Run> runs(1);
  for (std::size_t i = 0, in_run = 0; i < sizes.size(); ++i) {
    if (in_run >= target) {
      runs.back().end = i;
      runs.emplace_back();
      runs.back().first = i;
      in_run = 0;
    }
    in_run += sizes[i];
  }
  runs.back().end = sizes.size();
  {
    std::vector<std::jthread> workers;
    for (std::size_t r = 1; r < runs.size(); ++r) workers.emplace_back([&, r] { compress_run(runs[r], sizes, append); });
    compress_run(runs[0], sizes, append);
  }
  std::size_t size = 0;
  for (const auto& run : runs) {
    if (run.error) return std::unexpected(*run.error);
    size += run.member.size();
  }
  std::string out;
  out.reserve(size);
  for (const auto& run : runs) out += run.member;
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
  std::string text(size, '\0');
  std::size_t in = 0, out = 0;
  if (libdeflate_gzip_decompress_ex(d.get(), packed.data(), packed.size(), text.data(), text.size(), &in, &out) !=
          LIBDEFLATE_SUCCESS ||
      in != packed.size() || out != size)
    return refused();
  return text;
}

}  // namespace inbox_cleaner
