// The briefing record store: briefings.jsonl in the application-data
// directory, one record per line, only ever appended to; the last line of an
// id wins on every read; compacted when it grows past its trigger; queried by
// time, account, disposition and action state. An index in memory (checked
// against the file's identity) holds each id's winning line and the fields
// the queries filter on, so a query reads only the lines it answers and an
// append reads nothing. Every command holds FILE_LOCK from its first file
// access to its last, so a rewrite never drops a line another writer
// appended meanwhile.
#pragma once
#include "briefings/records.h"
#include "spine/app_handle.h"

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace briefings {

extern std::mutex FILE_LOCK;

inline constexpr std::size_t kInitialRotateTrigger = 6'000;
inline constexpr std::size_t kRotateHeadroom = 1'000;
inline constexpr std::size_t kKeptClosedRecords = 5'000;

// ROTATE_TRIGGER: lines above which an append compacts the file; starts at
// 6,000 with every process and becomes the kept count plus 1,000 after each
// successful compaction.
std::size_t rotate_trigger();
void set_rotate_trigger(std::size_t lines);

// Creates the data directory (0700, failures ignored) and joins the file
// name; "no app data dir" when the platform named none.
std::expected<std::string, std::string> briefings_path(const spine::AppHandle& app);

struct RecordRead {
  std::vector<BriefingRecord> records;  // migrated, file order, repeats included
  std::vector<std::string> unreadable;  // damaged lines, blank lines left out
};

// A missing file reads as empty; a file that cannot be opened or read (after
// a retry) gives the error text. A damaged line is skipped and kept in `unreadable`; it never
// fails the whole read.
std::expected<RecordRead, std::string> try_read_all_records_unreconciled(const std::string& path);
// Reconciled records; empty when the file cannot be read.
std::vector<BriefingRecord> read_all_records(const std::string& path);
// One record per id: the content of its last line at the place of its first.
std::vector<BriefingRecord> reconcile_last_write_wins(std::vector<BriefingRecord> records);

std::expected<void, std::string> append_record_at(const std::string& path, const BriefingRecord& record);
// Sets `damaged` aside beside the file first; a failure there stops the
// rewrite, so damaged lines are never lost silently.
std::expected<void, std::string> write_all_records_atomic_at(const std::string& path,
                                                             const std::vector<BriefingRecord>& records,
                                                             const std::vector<std::string>& damaged = {});
// Called with FILE_LOCK held after an append.
void rotate_if_needed(const spine::AppHandle& app, const std::string& path);

// Under FILE_LOCK, through the index: the winning record of an id, and an
// append that keeps the index current. A file that cannot be read is an
// error, and then nothing is written.
std::expected<std::optional<BriefingRecord>, std::string> find_record_locked(const std::string& path,
                                                                            const std::string& id);
std::expected<void, std::string> append_record_locked(const std::string& path, const BriefingRecord& record);

struct RecordQuery {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<std::vector<std::string>> account_ids;
  std::optional<std::vector<std::string>> dispositions;
  bool needs_action_only = false;
};
bool matches_query(const BriefingRecord& r, const RecordQuery& q);
bool is_open_action(const BriefingRecord& r, const std::optional<std::vector<std::string>>& account_ids);

// Commands.
std::expected<void, std::string> record_briefing_record(const spine::AppHandle& app, const BriefingRecord& record);
std::vector<BriefingRecord> query_briefing_records(const spine::AppHandle& app, const RecordQuery& q);
std::vector<BriefingRecord> list_open_briefing_actions(const spine::AppHandle& app,
                                                       const std::optional<std::vector<std::string>>& account_ids);
std::vector<BriefingRecord> get_briefing_records_by_ids(const spine::AppHandle& app,
                                                        const std::vector<std::string>& ids);
std::expected<void, std::string> clear_briefing_records(const spine::AppHandle& app);

// For account removal: removes the account's records and their stored
// bodies; never fails.
void drop_records_for_account(const spine::AppHandle& app, const std::string& account_id);

// Updates: each appends a changed copy of the record; false when no record
// has the id.
std::expected<bool, std::string> set_action_status(const spine::AppHandle& app, const std::string& id,
                                                   BriefingActionStatus status, std::optional<std::int64_t> at);
std::expected<bool, std::string> apply_briefing_outcome(const spine::AppHandle& app, const std::string& id,
                                                        const BriefingOutcome& outcome);
std::expected<bool, std::string> apply_briefing_extraction(const spine::AppHandle& app, const std::string& id,
                                                           const BriefingExtractionFields& fields);

std::string append_evidence_note(const std::optional<std::string>& existing, const std::string& note);
// White-space runs become one space; control, bidirectional and zero-width
// characters go; trimmed; at most 300 characters (299 and "…").
std::string sanitize_evidence_text(std::string_view text);

}  // namespace briefings
