#include "inbox_cleaner/gzip_text.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace inbox_cleaner {

namespace {

struct Run {
  std::size_t first = 0, end = 0;  // parts [first, end)
  std::string deflated;
  std::uint32_t crc = 0;
  std::size_t length = 0;
  std::optional<std::string> error;
};

// Raw deflate at the fastest level: the text is mostly message bodies,
// Base64 attachments among them, that barely shrink with more effort. A run
// before the last ends with a sync flush (an empty stored block, not final).
void deflate_run(Run& run, std::span<const std::size_t> sizes, const AppendPart& append, bool last) {
  std::string text;
  std::size_t size = 0;
  for (std::size_t i = run.first; i < run.end; ++i) size += sizes[i];
  text.reserve(size);
  for (std::size_t i = run.first; i < run.end; ++i)
    if (auto ok = append(i, text); !ok) {
      run.error = ok.error();
      return;
    }
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    run.error = "Could not start compressing the saved scan.";
    return;
  }
  run.deflated.resize(deflateBound(&z, text.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(run.deflated.data());
  z.avail_out = static_cast<uInt>(run.deflated.size());
  const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0);
  run.deflated.resize(z.total_out);
  deflateEnd(&z);
  if (!done) {
    run.error = "Could not compress the saved scan.";
    return;
  }
  run.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  run.length = text.size();
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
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
    for (std::size_t r = 1; r < runs.size(); ++r)
      workers.emplace_back([&, r] { deflate_run(runs[r], sizes, append, r + 1 == runs.size()); });
    deflate_run(runs[0], sizes, append, runs.size() == 1);
  }
  std::size_t size = 18;
  for (const auto& run : runs) {
    if (run.error) return std::unexpected(*run.error);
    size += run.deflated.size();
  }
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out.reserve(size);
  uLong crc = crc32(0, nullptr, 0);
  for (const auto& run : runs) {
    out += run.deflated;
    crc = crc32_combine(crc, run.crc, static_cast<z_off_t>(run.length));
  }
  put_le32(out, static_cast<std::uint32_t>(crc));
  put_le32(out, static_cast<std::uint32_t>(total));
  return out;
}

std::expected<std::string, std::string> gunzip(std::string_view packed, std::size_t max_bytes) {
  const auto refused = [] { return std::unexpected(std::string("The text could not be unpacked.")); };
  if (packed.size() < 18) return refused();
  std::uint32_t size = 0;  // the trailer: the text's length modulo 2^32
  for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(packed[packed.size() - 4 + i]);
  if (size > max_bytes) return std::unexpected(std::string("The text is too large."));
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) return refused();
  std::string text(size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(text.data());
  z.avail_out = static_cast<uInt>(text.size());
  // One spare byte of room tells a longer text from one that fits.
  char spare = 0;
  int rc = inflate(&z, Z_FINISH);
  if (rc == Z_BUF_ERROR && z.avail_out == 0) {
    z.next_out = reinterpret_cast<Bytef*>(&spare);
    z.avail_out = 1;
    rc = inflate(&z, Z_FINISH);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == size;
  inflateEnd(&z);
  if (!whole) return refused();
  return text;
}

}  // namespace inbox_cleaner
