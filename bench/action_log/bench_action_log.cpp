// Appends 1,000,000 events to a fresh action log in a temporary directory,
// prints the mean cost of an append over the first and the last 1,000 (they
// should be close: an append never reads the log), then times each query
// (the first run, then the median of rounds that take the queries in turn)
// and one rotation. Usage: bench_action_log [lines] [rounds]
#include "action_log/action_log.h"

#include "../shared/timed_rounds.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

analytics::AnalyticsEvent event_at(std::size_t i, std::int64_t now) {
  static const char* actions[] = {"archived", "trashed", "moved", "label", "allowed", "unsubscribed", "blocked"};
  analytics::AnalyticsEvent e;
  e.activity_item_id = "item-" + std::to_string(i);
  e.action = actions[i % 7];
  e.id = *e.activity_item_id + ":" + e.action;
  e.ts = now - static_cast<std::int64_t>((1'000'000 - i % 1'000'000) * 31'536LL);  // one year back
  e.account_id = "acc" + std::to_string(i % 3);
  e.category = "newsletter";
  e.confidence = 87.5;
  e.previewed = i % 10 == 0;
  // Most messages have two events (a preview, then the action; an error,
  // then the retry), so the count keeps each message's latest.
  e.message_key = e.account_id + " uid 7 " + std::to_string(i / 6);
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1'000'000;
  if (total < 2'000) total = 2'000;
  std::size_t rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 9;
  if (rounds == 0) rounds = 1;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tandrel-bench-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  spine::AppHandle app{nullptr, nullptr, dir};
  const std::int64_t now = 1'790'000'000'000;

  double first = 0, last = 0;
  auto started = Clock::now();
  for (std::size_t i = 0; i < total; ++i) {
    auto t = Clock::now();
    if (auto r = analytics::record_analytics_event(app, event_at(i, now)); !r) {
      std::fprintf(stderr, "append %zu failed: %s\n", i, r.error().c_str());
      return 1;
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
    if (i < 1'000) first += us;
    if (i >= total - 1'000) last += us;
  }
  std::printf("appended %zu lines in %.1f s (%.1f MB)\n", total, ms_since(started) / 1000,
              std::filesystem::file_size(dir + "/analytics.jsonl") / 1e6);
  std::printf("per append, lines 1..1,000:               %9.2f us\n", first / 1'000);
  std::printf("per append, the last 1,000 (at %zu lines): %6.2f us\n", total, last / 1'000);

  const std::int64_t day = 86'400'000;
  std::printf("read_all_events: %zu events\n", analytics::read_all_events(app).size());
  analytics::record_account_aliases(app, {{"acc0", "a@example.com"}, {"acc1", "b@example.com"}});
  auto total_of = [&](std::int64_t start, std::optional<std::vector<std::string>> accounts,
                      std::optional<std::vector<std::string>> actions) -> std::size_t {
    auto r = analytics::query_analytics(app, start, now, std::move(accounts), std::move(actions));
    return r ? r->total_count : 0;
  };
  std::vector<bench::TimedCall> queries = {
      {"query_analytics today (hour buckets)", [&] { return total_of(now - day + 1, std::nullopt, std::nullopt); }},
      {"query_analytics 30 days (day buckets)", [&] { return total_of(now - 30 * day, std::nullopt, std::nullopt); }},
      {"query_analytics all time (week buckets)", [&] { return total_of(0, std::nullopt, std::nullopt); }},
      {"query_analytics 30 days, one account, 8 actions",
       [&] {
         return total_of(now - 30 * day, std::vector<std::string>{"acc1"},
                         std::vector<std::string>{"archived", "trashed", "moved", "quarantined", "labeled",
                                                  "unsubscribed", "allowed", "blocked"});
       }},
      {"lifetime_analytics_summary", [&] { return std::size_t(analytics::lifetime_analytics_summary(app).total_count); }},
      {"list_account_aliases",
       [&] { return analytics::load_account_aliases(app).value_or(analytics::AliasMap{}).size(); }},
  };
  double worst = bench::time_in_rounds(queries, rounds);
  std::printf("analytics queries: worst median %.1f ms over %zu rounds (goal <= 100 ms)\n", worst, rounds);

  if (total == 1'000'000) {
    // Up to the rotation trigger, then the one append that rotates.
    for (std::size_t i = total; i < analytics::kRotateTrigger; ++i)
      (void)analytics::record_analytics_event(app, event_at(i, now));
    auto t = Clock::now();
    (void)analytics::record_analytics_event(app, event_at(analytics::kRotateTrigger, now));
    std::printf("%-44s %9.1f ms\n", "append that rotates (1,050,001 lines)", ms_since(t));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
