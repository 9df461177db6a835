// Times a list of calls: the first run of each alone, then `rounds` rounds
// that take every call in turn, so a slower moment of a shared machine falls
// on all alike. Prints each call's first run and median; answers the worst
// median.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

struct TimedCall {
  const char* name;
  std::function<std::size_t()> run;  // answers a count to print beside it
  std::vector<double> ms;
  std::size_t answer = 0;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline double time_in_rounds(std::vector<TimedCall>& calls, std::size_t rounds) {
  using Clock = std::chrono::steady_clock;
  for (std::size_t round = 0; round <= rounds; ++round)
    for (auto& c : calls) {
      auto t = Clock::now();
      c.answer = c.run();
      c.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
  double worst = 0;
  std::printf("%-48s %10s %10s\n", "", "first", "median");
  for (const auto& c : calls) {
    double m = median({c.ms.begin() + 1, c.ms.end()});
    worst = std::max(worst, m);
    std::printf("%-48s %7.1f ms %7.1f ms  (%zu)\n", c.name, c.ms.front(), m, c.answer);
  }
  return worst;
}

}  // namespace bench
