// Writes a briefing record file of 190,000 lines and a checkpoint file of
// 90,000 lines (about 60 MB each, as bench/gui_latency grows them) into a temporary directory, then times each command:
// its first run (which reads the file once) and the median of rounds that
// take the commands in turn. Usage: bench_briefing_stores [rounds]
#include "briefings/checkpoints.h"
#include "briefings/record_store.h"

#include "../shared/timed_rounds.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kDay = 86'400'000;
// A fixed present, used for the written data and the queries alike, keeps the windows the same
// whenever the benchmark runs.
constexpr std::int64_t kNow = 1'790'000'000'000;

// Writes one record per 100 seconds from 300 days before kNow. The last is 18,999,900 s, about 220
// days, later, so no written line falls into the last-day query. Every 97th line, 1,959 in all,
// carries an open action. The LL suffix matters, as the product passes the range of a 32-bit int.
void write_records(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::string subject;
  for (int i = 0; i < 3; ++i) subject += "A subject line of ordinary length for a briefing record ";
  for (int i = 0; i < 190'000; ++i)
    out << R"({"id":"r)" << i << R"(","ts":)" << kNow - 300 * kDay + i * 100'000LL
        << R"(,"accountId":"acc1","from":"sender@example.com","subject":")" << subject
        << R"(","disposition":"allowed","unsubscribed":false,"analysisSource":"deterministic")"
        << (i % 97 == 0 ? R"(,"needsAction":true,"actionStatus":"open")" : "") << R"(,"schemaVersion":2})" << '\n';
}

// Writes one checkpoint per 200 seconds, alternating between evening for even and morning for odd
// numbers. They run from 300 to about 92 days before kNow, so the 30-day window of
// briefing_run_days contains none of them.
void write_checkpoints(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::string ids;
  std::string carried;
  for (int k = 0; k < 20; ++k) {
    ids += (k ? "," : "") + std::string("\"record-id-") + std::to_string(k) + "\"";
    // Copies the list after five ids, so each checkpoint carries over the first five of its own
    // twenty records.
    if (k == 4) carried = ids;
  }
  for (int i = 0; i < 90'000; ++i) {
    std::int64_t at = kNow - 300 * kDay + i * 200'000LL;
    out << R"({"id":"c)" << i << R"(","scheduleId":")" << (i % 2 ? "morning" : "evening") << R"(","generatedAt":)" << at
        << R"(,"periodStart":)" << at - kDay << R"(,"periodEnd":)" << at
        << R"(,"counts":{"newActions":1,"outstandingActions":2,"fyi":3,"filtered":4,"blocked":0},"newRecordIds":[)"
        << ids << R"(],"carriedOverActionIds":[)" << carried << R"(],"schemaVersion":1,"occurrenceKey":"k)" << i << "\"}\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 9;
  // strtoul gives 0 for an argument that is not a number; at least one round is needed for a
  // median.
  if (rounds == 0) rounds = 1;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tandrel-bench-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and creates the
  // directory.
  std::string dir = ::mkdtemp(tmpl.data());
  spine::AppHandle app{nullptr, nullptr, dir};
  // Both files must be in place before the first command, since its first run is the one that
  // reads them. The streams close when the functions return, so the sizes printed next are
  // complete.
  write_records(dir + "/briefings.jsonl");
  write_checkpoints(dir + "/briefing_checkpoints.jsonl");
  std::printf("records %.1f MB, checkpoints %.1f MB\n", std::filesystem::file_size(dir + "/briefings.jsonl") / 1e6,
              std::filesystem::file_size(dir + "/briefing_checkpoints.jsonl") / 1e6);
  // The trigger of a process that has compacted once: the file stays grown.
  briefings::set_rotate_trigger(10'000'000);

  namespace bc = briefing_checkpoints;
  // The lambda below captures this by reference, so it must outlive the commands.
  int appended = 0;
  // Each command returns a count, or 0 or 1 for a yes-or-no result, so that calls of different
  // types fit one list.
  std::vector<bench::TimedCall> commands = {
      {"query_briefing_records (the last day)",
       [&] { return briefings::query_briefing_records(app, {kNow - kDay, kNow, {}, {}, false}).size(); }},
      {"query_briefing_records (all, one account)",
       [&] { return briefings::query_briefing_records(app, {0, kNow, std::vector<std::string>{"acc1"}, {}, true}).size(); }},
      {"list_open_briefing_actions", [&] { return briefings::list_open_briefing_actions(app, std::nullopt).size(); }},
      {"get_briefing_records_by_ids (3)",
       [&] { return briefings::get_briefing_records_by_ids(app, {"r5", "r100000", "r189999"}).size(); }},
      {"record_briefing_record",
       [&] {
         // The counter gives each call a new id, new0, new1 and so on, so no timed append repeats
         // an earlier record. The record file grows by one line per call while the other commands
         // take their turns.
         briefings::BriefingRecord r{.id = "new" + std::to_string(appended++), .ts = kNow, .account_id = "acc1",
                                     .from = "a@b.c", .subject = "s", .disposition = "allowed",
                                     .analysis_source = "deterministic", .schema_version = 2};
         return std::size_t(briefings::record_briefing_record(app, r).has_value());
       }},
      {"list_briefing_checkpoints (limit 5)", [&] { return bc::list_briefing_checkpoints(app, "morning", 5).size(); }},
      {"latest_briefing_checkpoint", [&] { return std::size_t(bc::latest_briefing_checkpoint(app, "morning").has_value()); }},
      {"briefing_run_days (30 days)", [&] { return bc::briefing_run_days(app, kNow - 30 * kDay, kNow, 60).size(); }},
      {"earliest_briefing_checkpoint_ms", [&] { return std::size_t(bc::earliest_briefing_checkpoint_ms(app).has_value()); }},
      {"latest_briefing_checkpoint_occurrence_key",
       [&] { return std::size_t(bc::latest_briefing_checkpoint_occurrence_key(app).has_value()); }},
  };
  double worst = bench::time_in_rounds(commands, rounds);
  std::printf("briefing stores: worst median %.1f ms over %zu rounds\n", worst, rounds);
  // Comes after the last timed call, since the commands use the files in this directory.
  std::filesystem::remove_all(dir);
  return 0;
}
