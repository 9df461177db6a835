// What the record store needs of the stored message bodies
// (briefing_bodies.jsonl): keeping only the bodies of surviving records, and
// removing them all. Takes only its own lock and never calls the record store.
#pragma once
#include "spine/app_handle.h"

#include <mutex>
#include <set>
#include <string>

namespace briefing_bodies {

extern std::mutex FILE_LOCK;

// Keeps the bodies whose id is in `ids` (one per id, the last line winning).
// A missing or unreadable file, or a failed rewrite, leaves the file as it was.
void retain_bodies(const spine::AppHandle& app, const std::set<std::string>& ids);

// Deletes briefing_bodies.jsonl and the legacy folder briefing_exports.
void clear_all_briefing_local_data(const spine::AppHandle& app);

}  // namespace briefing_bodies
