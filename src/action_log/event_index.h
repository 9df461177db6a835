// The action log's index in memory: one small entry per readable line, kept
// as lines are appended and checked against the file's identity before each
// use, so the queries never read the log again while it is unchanged.
#pragma once
#include "spine/app_handle.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace analytics::detail {

struct IndexedEvent {
  std::int64_t ts = 0;
  std::uint32_t account = 0;  // into EventIndexView::accounts
  std::uint32_t action = 0;   // into EventIndexView::actions
  bool previewed = false;
  // A later event of the same message counts in its place.
  bool superseded = false;
  std::int32_t message = -1;  // the message's key, interned; -1 for none
  // A subscription's record (kRecordKeyPrefix): no email of its own.
  bool record = false;
};

struct EventIndexView {
  const std::vector<IndexedEvent>& events;  // file order
  const std::vector<std::string>& accounts;
  const std::vector<std::string>& actions;
  bool sorted;  // events in ascending ts
  std::optional<std::int64_t> earliest_ts;
  std::uint64_t done_count;  // emails: previews, superseded events and records left out
  std::uint64_t done_sec;
};

// Runs `use` on the index of the log as it is now, under the log's lock.
void with_event_index(const spine::AppHandle& app, const std::function<void(const EventIndexView&)>& use);

}  // namespace analytics::detail
