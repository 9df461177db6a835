// The reports of damaged or unreadable store files, kept for the life of the
// process and sent to the page as "storage:problem": a report made before any
// page listened (most come at start-up) is sent again when one starts to.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

namespace app {

inline constexpr const char* kStorageProblemEvent = "storage:problem";

// Installs the store reporter; reports from then on are kept and emitted.
void install_stored_file_reports();

// Every report still standing, oldest first.
std::vector<nlohmann::ordered_json> stored_file_reports();

// Emits every standing report again, for a page that has just begun to listen.
void replay_stored_file_reports();

}  // namespace app
