// Prints the executable's size, the packaged interface's compressed and
// uncompressed sizes, and how long find_packaged_file takes for the main script.
#include "app_context/packaged_files.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

// Adds up stored and unpacked sizes in one walk over the packaged table, noting the path that
// looks like /assets/index-*.js, then looks that script up 200 times for a mean time. The
// executable measured is the first argument or TANDREL_EXE, while the table comes from this
// process whichever path is given.
int main(int argc, char** argv) {
  using namespace app_context;
  std::string exe = argc > 1 ? argv[1] : TANDREL_EXE;
  std::error_code ec;
  // The error_code overload does not throw on a missing file; the size is then printed as "?".
  auto exe_size = std::filesystem::file_size(exe, ec);
  const auto& t = packaged_table();
  std::size_t packed = 0, unpacked = 0;
  std::string main_script;
  std::size_t main_size = 0;
  for (std::size_t i = 0; i < t.file_count; ++i) {
    packed += t.files[i].size;
    auto bytes = find_packaged_file(t.files[i].path);
    unpacked += bytes ? bytes->size() : 0;
    std::string_view p = t.files[i].path;
    if (p.starts_with("/assets/index-") && p.ends_with(".js")) {
      main_script = p;
      main_size = t.files[i].size;
    }
  }
  constexpr int kRounds = 200;
  auto start = std::chrono::steady_clock::now();
  // Sums the sizes so that each lookup's result is used; divided by kRounds it gives back one
  // unpacked size.
  std::size_t sink = 0;
  for (int i = 0; i < kRounds; ++i) sink += find_packaged_file(main_script)->size();
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRounds;
  std::printf("executable            %s: %s bytes\n", exe.c_str(), ec ? "?" : std::to_string(exe_size).c_str());
  std::printf("packaged files        %zu files, %zu bytes stored, %zu bytes unpacked (ratio %.2f)\n", t.file_count,
              packed, unpacked, unpacked ? double(packed) / unpacked : 0.0);
  std::printf("main script           %s: %zu bytes stored, %zu unpacked\n", main_script.c_str(), main_size,
              sink / kRounds);
  std::printf("find_packaged_file    %.1f us per call for the main script (mean of %d)\n", us, kRounds);
}
