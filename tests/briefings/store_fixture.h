// A private data directory and helpers to write and read the store files.
#pragma once
#include "app/temp_dir.h"
#include "briefings/record_store.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace briefings_test {

// A last line without a newline still counts as a line, and a final newline adds no empty one.
inline std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(testing_support::read_file(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The extra text goes in raw before schemaVersion, so it must start with a comma. Nothing is
// escaped.
inline std::string record_line(const std::string& id, std::int64_t ts, const std::string& extra = "",
                               const std::string& account = "acc1") {
  return R"({"id":")" + id + R"(","ts":)" + std::to_string(ts) + R"(,"accountId":")" + account +
         R"(","from":"a@b.c","subject":"s","disposition":"allowed","unsubscribed":false,"analysisSource":"deterministic")" +
         extra + R"(,"schemaVersion":2})";
}

// Holds the same values as record_line without extras.
inline briefings::BriefingRecord make_record(const std::string& id, std::int64_t ts, const std::string& account = "acc1") {
  briefings::BriefingRecord r;
  r.id = id;
  r.ts = ts;
  r.account_id = account;
  r.from = "a@b.c";
  r.subject = "s";
  r.disposition = "allowed";
  r.analysis_source = "deterministic";
  r.schema_version = 2;
  return r;
}

// The directory must stay the first member: the app handle and the paths are built from it, in
// declaration order.
struct Store {
  testing_support::TempDir dir;
  spine::AppHandle app{nullptr, nullptr, dir.path()};
  std::string records = dir.file("briefings.jsonl");
  std::string bodies = dir.file("briefing_bodies.jsonl");
  std::string checkpoints = dir.file("briefing_checkpoints.jsonl");

  // The trigger is shared by the whole process, so a value left by an earlier test would change
  // when this one compacts.
  Store() { briefings::set_rotate_trigger(briefings::kInitialRotateTrigger); }
  // Ends every line with a newline. Tests that need a cut last line call write_file themselves.
  void write(const std::string& path, const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    testing_support::write_file(path, text);
  }
};

}  // namespace briefings_test
