// The record of failing mail read back as a watcher's first note reads it:
// files of 2,000, 20,000 and 100,000 entries (500 to an account), taken in
// turn over rounds; the median per size and per entry. A read in linear
// time keeps the time per entry about the same at every size.
#include "failing_mail/failing_mail.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::vector<std::size_t> sizes{2'000, 20'000, 100'000};
  const fs::path dir = fs::temp_directory_path() / ("bench-failing-mail-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> texts;
  for (std::size_t n : sizes) {
    nlohmann::json accounts = nlohmann::json::object();
    for (std::size_t i = 0; i < n; ++i)
      accounts["account-" + std::to_string(i / failing_mail::kMaxPerAccount)]["AAMkAGI2" + std::to_string(1'000'000 + i)] =
          {{"first", 1'700'000'000'000 + i}, {"count", 3}, {"reported", false}, {"window", 1'700'000'000'000}};
    texts.push_back(nlohmann::json{{"version", 1}, {"accounts", accounts}}.dump(2));
  }
  std::vector<std::vector<double>> ms(sizes.size());
  for (int r = 0; r < rounds; ++r)
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      const std::string path = (dir / ("failing_mail-" + std::to_string(s) + ".json")).string();
      std::ofstream(path, std::ios::binary) << texts[s];
      const auto start = std::chrono::steady_clock::now();
      auto read = failing_mail::load_failing_mail(path);
      ms[s].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!read) {
        std::fprintf(stderr, "read failed: %s\n", read.error().c_str());
        return 1;
      }
    }
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    std::sort(ms[s].begin(), ms[s].end());
    const double median = ms[s][ms[s].size() / 2];
    std::printf("read %7zu entries (%5.1f MB): median %8.1f ms, %6.2f us per entry\n", sizes[s],
                texts[s].size() / 1e6, median, median * 1000.0 / static_cast<double>(sizes[s]));
  }
  fs::remove_all(dir);
  return 0;
}
