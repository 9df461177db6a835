#include "app/stored_file_reports.h"

#include "spine/events.h"
#include "spine/stored_file.h"

#include <chrono>
#include <cstdint>
#include <mutex>

namespace app {

namespace {

// Enough for every store file of the data folder several times over; the
// oldest go first when a broken disk keeps producing them.
constexpr std::size_t kMaxReports = 64;

std::mutex reports_mutex;
std::vector<nlohmann::ordered_json> reports;
std::int64_t next_id = 1;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::ordered_json payload_of(const spine::StoredFileReport& r, std::int64_t id) {
  nlohmann::ordered_json p;
  p["id"] = id;
  p["store"] = r.store;
  p["file"] = r.file;
  p["outcome"] = r.outcome;
  p["problem"] = r.problem;
  p["copy"] = r.copy.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.copy);
  p["message"] = r.message;
  p["at"] = now_ms();
  return p;
}

void keep_and_emit(const spine::StoredFileReport& r) {
  nlohmann::ordered_json p;
  {
    std::lock_guard lock(reports_mutex);
    p = payload_of(r, next_id++);
    // A newer word on a file's reading replaces the older one; a file that
    // reads again needs no standing report of its own.
    if (r.outcome == "read_failed" || r.outcome == "readable")
      std::erase_if(reports, [&](const nlohmann::ordered_json& old) {
        return old["file"] == r.file && old["store"] == r.store && old["outcome"] == "read_failed";
      });
    if (r.outcome != "readable") {
      reports.push_back(p);
      if (reports.size() > kMaxReports) reports.erase(reports.begin());
    }
  }
  spine::emit(kStorageProblemEvent, p);
}

}  // namespace

void install_stored_file_reports() { spine::set_stored_file_reporter(keep_and_emit); }

std::vector<nlohmann::ordered_json> stored_file_reports() {
  std::lock_guard lock(reports_mutex);
  return reports;
}

void replay_stored_file_reports() {
  for (const auto& p : stored_file_reports()) spine::emit(kStorageProblemEvent, p);
}

}  // namespace app
