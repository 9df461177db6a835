/*
 * Stores briefing records as lines of one file and answers queries through an in-memory index of
 * it. A command resolves the path, takes FILE_LOCK, brings g_index up to date, picks Entry
 * pointers from it and only then reads those lines back as full records. Recording appends a line,
 * adds it to the index and may compact the file; compaction and account removal both go through
 * rewrite_locked, which replaces file and index together. Entry pointers point into g_index.order,
 * so they are dead once g_index is reset or replaced. The read, append and write functions that
 * take a bare path and are not marked locked bypass the index and take no lock.
 */
#include "briefings/record_store.h"

#include "briefings/bodies.h"
#include "briefings/jsonl_file.h"
#include "spine/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <unordered_map>

namespace briefings {

// Guards g_index as well as the file. It is not recursive, so code that already holds it must call
// the locked helpers and never another command.
std::mutex FILE_LOCK;

namespace {

using jsonl::Span;

constexpr spine::StoredFileSpec kSpec{
    .tag = "briefings", .what = "The briefing records", .max_bytes = jsonl::kMaxStoreFileBytes};

// Atomic because the two accessors below read and set it without FILE_LOCK.
std::atomic<std::size_t> g_rotate_trigger{kInitialRotateTrigger};

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Raises an older record in place. The action status is derived only when needs_action is true:
// with resolved_at set it becomes Completed, without it Open; otherwise the stored status stays. A
// record already at the current version is untouched, so a second call changes nothing.
void migrate(BriefingRecord& r) {
  if (r.schema_version < kCurrentSchemaVersion) {
    if (r.needs_action.value_or(false))
      r.action_status = r.resolved_at ? BriefingActionStatus::Completed : BriefingActionStatus::Open;
    r.schema_version = kCurrentSchemaVersion;
  }
}

// One line read back: parsed, checked and raised to the current version.
std::expected<BriefingRecord, std::string> record_of_line(std::string_view line) {
  auto doc = parse_line(line);
  if (!doc) return std::unexpected(doc.error());
  auto record = record_from_json(*doc);
  if (record) migrate(*record);
  return record;
}

// No list accepts every value, while a list that is present but empty accepts none.
bool listed(const std::optional<std::vector<std::string>>& list, const std::string& value) {
  return !list || std::find(list->begin(), list->end(), value) != list->end();
}

std::set<std::string> ids_of(const std::vector<BriefingRecord>& records) {
  std::set<std::string> ids;
  for (const auto& r : records) ids.insert(r.id);
  return ids;
}

// What the queries filter on, for one id's winning line.
struct Entry {
  std::string id;
  // Offset and length in the file as indexed; a rewrite moves lines, so spans from before it must
  // not be used afterwards.
  Span line;
  std::int64_t ts = 0;
  std::uint32_t account = 0;      // into RecordIndex::names
  std::uint32_t disposition = 0;  // into RecordIndex::names
  bool needs_action = false;
  bool open = false;
};

// The file as the readers see it: ids in first-seen order, each with its
// last line. Valid while the file has the identity it was taken with.
struct RecordIndex : jsonl::IndexedFile {
  std::vector<Entry> order;
  // Id to its place in order. Places stay right because entries are replaced or added at the end,
  // never erased.
  std::unordered_map<std::string, std::size_t> position;
  // Account ids and dispositions repeat on every line: each is kept once.
  std::vector<std::string> names;
  std::unordered_map<std::string, std::uint32_t> name_ids;

  // Gives equal texts one number: the first distinct text gets 0, the next 1, and the first one
  // seen again gets 0 without growing names.
  std::uint32_t name(const std::string& text) {
    // names.size() is taken before the push, so the number is exactly the place the text is about
    // to fill.
    auto [it, added] = name_ids.try_emplace(text, static_cast<std::uint32_t>(names.size()));
    if (added) names.push_back(text);
    return it->second;
  }
  // Must see lines in file order, since the later call for an id wins. Lines A, B, A leave order
  // as A, B, with A now holding the span and fields of the third line.
  void add(const BriefingRecord& r, Span line) {
    Entry e{r.id, line, r.ts, name(r.account_id), name(r.disposition), r.needs_action.value_or(false),
            r.action_status == BriefingActionStatus::Open};
    if (auto it = position.find(r.id); it != position.end()) {
      order[it->second] = std::move(e);
      return;
    }
    position.emplace(r.id, order.size());
    order.push_back(std::move(e));
  }
  bool listed_name(const std::optional<std::vector<std::string>>& list, std::uint32_t id) const {
    return listed(list, names[id]);
  }
};

RecordIndex g_index;  // under FILE_LOCK

std::expected<RecordIndex, std::string> read_record_index(const std::string& path) {
  return jsonl::read_index<RecordIndex>(path, kSpec, record_of_line,
                                        [](RecordIndex& index, BriefingRecord r, Span line) { index.add(r, line); });
}

// Under FILE_LOCK: the index of the file as it is now.
std::expected<void, std::string> ensure_index(const std::string& path) {
  return jsonl::refresh_index(g_index, path, read_record_index);
}

// Under FILE_LOCK: the records of `entries`, read from their lines. A line
// that no longer reads back fails the whole answer, and the index is taken
// again at the next use.
std::expected<std::vector<BriefingRecord>, std::string> load_entries(const std::string& path,
                                                                     const std::vector<const Entry*>& entries) {
  // On failure g_index is emptied, so the pointers in `entries` must not be followed after an
  // error.
  return jsonl::load_lines(g_index, path, entries, record_of_line);
}

// Under FILE_LOCK: the records the index holds that `keep` accepts, newest
// first, read from their lines; empty when the file cannot be read.
std::vector<BriefingRecord> select_newest_first(const std::string& path,
                                                const std::function<bool(const Entry&)>& keep) {
  // Refreshing comes first because `keep` may look up names in g_index, and the pointers gathered
  // below need an index that stays put.
  if (!ensure_index(path)) return {};
  std::vector<const Entry*> chosen;
  for (const auto& e : g_index.order)
    if (keep(e)) chosen.push_back(&e);
  // Stable, so records with the same ts stay in first-seen order.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Entry* a, const Entry* b) { return a->ts > b->ts; });
  auto records = load_entries(path, chosen);
  return records ? std::move(*records) : std::vector<BriefingRecord>{};
}

// Under FILE_LOCK: replaces the file with the records of `kept` (in index
// order), the unreadable lines set aside first, and indexes the new file.
std::expected<std::vector<BriefingRecord>, std::string> rewrite_locked(const std::string& path,
                                                                       const std::vector<const Entry*>& kept) {
  // Needs a current g_index, since the spans in it are read as they stand. Everything is read and
  // serialized before the file is touched, so a failure up to that point leaves the file as it
  // was. Superseded and blank lines vanish simply because they are not among `kept`.
  auto records = load_entries(path, kept);
  if (!records) return std::unexpected(records.error());
  auto unreadable = jsonl::read_spans(path, g_index.unreadable);
  if (!unreadable) {
    g_index = {};
    return std::unexpected(unreadable.error());
  }
  RecordIndex fresh;
  fresh.path = path;
  std::string content;
  for (const auto& r : *records) {
    OrderedJson j = r;
    auto line = serialize_compact(j);
    if (!line) return std::unexpected(line.error());
    // The size before appending is the line's offset, and the line feed is left out of the length.
    // Lines of 10 and 20 bytes get spans 0/10 and 11/20, and the content ends at 32 bytes.
    fresh.add(r, Span{content.size(), line->size()});
    content += *line;
    content += '\n';
  }
  if (auto aside = jsonl::set_aside(path, *unreadable); !aside) return std::unexpected(aside.error());
  if (auto written = jsonl::rewrite(path, content); !written) {
    // The file's state is not certain after a failed write, so the next use indexes it anew.
    g_index = {};
    return std::unexpected(written.error());
  }
  fresh.lines = records->size();
  // Taken after the rewrite, because the new file differs from the one indexed before; with the
  // old identity the fresh index would count as outdated at once.
  fresh.identity = jsonl::identity_of(path);
  fresh.valid = true;
  g_index = std::move(fresh);
  return records;
}

// The set-aside lines that name the account go with its records. A line cut
// short before its account (written ahead of sender and subject) names none.
void drop_damaged_of_account(const std::string& path, const std::string& account_id) {
  static constexpr spine::StoredFileSpec kDamaged{
      .tag = "briefings", .what = "The set-aside briefing records", .max_bytes = jsonl::kMaxStoreFileBytes};
  const std::string damaged = path + ".damaged";
  auto lines = jsonl::read_lines(damaged, kDamaged);
  if (!lines) return;
  // These lines do not parse, so the account is found by text. Dumping the id as JSON escapes it
  // as in the file, and the closing quote keeps acct-1 from matching acct-10.
  const std::string named = "\"accountId\":" + nlohmann::json(account_id).dump();
  std::string kept;
  bool dropped = false;
  for (const auto& line : lines->lines) {
    if (line.find(named) != std::string::npos) {
      dropped = true;
      continue;
    }
    kept += line;
    kept += '\n';
  }
  if (!dropped) return;
  if (kept.empty()) {
    std::error_code ec;
    // The error code form keeps a failed removal from throwing; the failure is ignored.
    std::filesystem::remove(damaged, ec);
  } else if (auto written = jsonl::rewrite(damaged, kept); !written) {
    spine::write_log_line("briefings.jsonl.damaged: lines of a removed account not taken out: " + written.error());
  }
}

}  // namespace

std::size_t rotate_trigger() { return g_rotate_trigger.load(); }
void set_rotate_trigger(std::size_t lines) { g_rotate_trigger.store(lines); }

std::expected<std::string, std::string> briefings_path(const spine::AppHandle& app) {
  if (app.data_dir.empty()) return std::unexpected("no app data dir");
  jsonl::ensure_private_dir(app.data_dir);
  return app.path("briefings.jsonl");
}

std::expected<RecordRead, std::string> try_read_all_records_unreconciled(const std::string& path) {
  auto lines = jsonl::read_lines(path, kSpec);
  if (!lines) return std::unexpected(lines.error());
  RecordRead out;
  out.records.reserve(lines->lines.size());
  jsonl::Skipped reported;
  for (std::size_t i = 0; i < lines->lines.size(); ++i) {
    const auto& line = lines->lines[i];
    auto record = record_of_line(line);
    if (record) {
      out.records.push_back(std::move(*record));
      continue;
    }
    // Tested only after parsing failed, so blank lines are neither returned as unreadable nor
    // counted in the report.
    if (is_blank(line)) continue;
    out.unreadable.push_back(line);
    // A last line still without its line feed may be an append in progress.
    bool in_progress = lines->last_unterminated && i + 1 == lines->lines.size();
    if (!in_progress) reported.add(record.error());
  }
  jsonl::report_unreadable(path, kSpec, reported);
  return out;
}

// A failed read and an empty file look the same here; callers that must tell them apart need
// try_read_all_records_unreconciled.
std::vector<BriefingRecord> read_all_records(const std::string& path) {
  auto read = try_read_all_records_unreconciled(path);
  if (!read) return {};
  return reconcile_last_write_wins(std::move(read->records));
}

// Records A1, B1, A2 come out as A2, B1, the same order and winner that RecordIndex::add gives.
std::vector<BriefingRecord> reconcile_last_write_wins(std::vector<BriefingRecord> records) {
  std::vector<BriefingRecord> out;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& r : records) {
    if (auto it = position.find(r.id); it != position.end()) {
      out[it->second] = std::move(r);
    } else {
      // The id is copied into the map before the record is moved away on the next line.
      position.emplace(r.id, out.size());
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Leaves g_index alone; the grown file no longer has the indexed identity, so the next refresh
// reads it again.
std::expected<void, std::string> append_record_at(const std::string& path, const BriefingRecord& record) {
  OrderedJson j = record;
  auto line = serialize_compact(j);
  if (!line) return std::unexpected(line.error());
  return jsonl::append_line(path, *line);
}

std::expected<void, std::string> write_all_records_atomic_at(const std::string& path,
                                                             const std::vector<BriefingRecord>& records,
                                                             const std::vector<std::string>& damaged) {
  // Built in full first, so a record that cannot be serialized stops the call before any file
  // changes.
  std::string content;
  for (const auto& r : records) {
    OrderedJson j = r;
    auto line = serialize_compact(j);
    if (!line) return std::unexpected(line.error());
    content += *line;
    content += '\n';
  }
  if (auto aside = jsonl::set_aside(path, damaged); !aside) return aside;
  return jsonl::rewrite(path, content);
}

// The trigger is compared with all lines, repeats and damaged ones included. With trigger 6,000,
// 6,001 lines, 5,500 closed ids and 300 open ones, 500 closed are dropped, 5,300 records stay and
// the trigger becomes 6,300.
void rotate_if_needed(const spine::AppHandle& app, const std::string& path) {
  if (!ensure_index(path) || g_index.lines <= rotate_trigger()) return;
  std::size_t closed = std::count_if(g_index.order.begin(), g_index.order.end(), [](const auto& e) { return !e.open; });
  // The comparison keeps the unsigned subtraction from wrapping when fewer closed records exist
  // than may be kept.
  std::size_t to_drop = closed > kKeptClosedRecords ? closed - kKeptClosedRecords : 0;
  std::vector<const Entry*> kept;
  kept.reserve(g_index.order.size() - to_drop);
  // Closed records go in first-seen order, not by ts; open ones stay however many there are.
  for (const auto& e : g_index.order) {
    if (to_drop > 0 && !e.open) {
      --to_drop;
      continue;
    }
    kept.push_back(&e);
  }
  auto records = rewrite_locked(path, kept);
  // The trigger is unchanged here, so a later call tries the compaction again.
  if (!records) return;
  // Set above what was kept; otherwise a store with many open records would be rewritten on every
  // append.
  set_rotate_trigger(records->size() + kRotateHeadroom);
  briefing_bodies::retain_bodies(app, ids_of(*records));
}

// An unknown id gives an empty optional, and only a failed read gives an error.
std::expected<std::optional<BriefingRecord>, std::string> find_record_locked(const std::string& path,
                                                                            const std::string& id) {
  if (auto indexed = ensure_index(path); !indexed) return std::unexpected(indexed.error());
  auto it = g_index.position.find(id);
  if (it == g_index.position.end()) return std::nullopt;
  auto records = load_entries(path, {&g_index.order[it->second]});
  if (!records) return std::unexpected(records.error());
  return std::move(records->front());
}

std::expected<void, std::string> append_record_locked(const std::string& path, const BriefingRecord& record) {
  // The index must match the file before the append: appended() stamps the new identity on it, so
  // lines missed by then would stay unseen.
  if (auto indexed = ensure_index(path); !indexed) return indexed;
  OrderedJson j = record;
  auto line = serialize_compact(j);
  if (!line) return std::unexpected(line.error());
  auto span = jsonl::append_line_at(path, *line);
  if (!span) {
    // A failed append may still have changed the file, so the index is not kept.
    g_index = {};
    return std::unexpected(span.error());
  }
  // The reader raises an older record on its way back; the index must agree.
  BriefingRecord indexed = record;
  migrate(indexed);
  g_index.add(indexed, *span);
  // Adds one line even if a cut-short last line was ended first, because that line was already
  // counted.
  g_index.appended();
  return {};
}

// The same test as the filter in query_briefing_records, on a full record instead of an Entry;
// change both together. Both time bounds are inclusive.
bool matches_query(const BriefingRecord& r, const RecordQuery& q) {
  return q.start <= r.ts && r.ts <= q.end && listed(q.account_ids, r.account_id) &&
         listed(q.dispositions, r.disposition) && (!q.needs_action_only || r.needs_action.value_or(false));
}

bool is_open_action(const BriefingRecord& r, const std::optional<std::vector<std::string>>& account_ids) {
  return r.action_status == BriefingActionStatus::Open && listed(account_ids, r.account_id);
}

std::expected<void, std::string> record_briefing_record(const spine::AppHandle& app, const BriefingRecord& record) {
  auto path = briefings_path(app);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(FILE_LOCK);
  if (auto r = append_record_locked(*path, record); !r) return r;
  // The record is already stored by now, so a failed compaction is not reported to the caller.
  rotate_if_needed(app, *path);
  return {};
}

std::vector<BriefingRecord> query_briefing_records(const spine::AppHandle& app, const RecordQuery& q) {
  auto path = briefings_path(app);
  if (!path) return {};
  std::lock_guard lock(FILE_LOCK);
  return select_newest_first(*path, [&](const Entry& e) {
    return q.start <= e.ts && e.ts <= q.end && g_index.listed_name(q.account_ids, e.account) &&
           g_index.listed_name(q.dispositions, e.disposition) && (!q.needs_action_only || e.needs_action);
  });
}

std::vector<BriefingRecord> list_open_briefing_actions(const spine::AppHandle& app,
                                                       const std::optional<std::vector<std::string>>& account_ids) {
  auto path = briefings_path(app);
  if (!path) return {};
  std::lock_guard lock(FILE_LOCK);
  return select_newest_first(*path, [&](const Entry& e) { return e.open && g_index.listed_name(account_ids, e.account); });
}

// Answers in the order asked, not by time; unknown ids are left out and repeats given once, so b,
// a, b, x with x unknown gives b, a.
std::vector<BriefingRecord> get_briefing_records_by_ids(const spine::AppHandle& app,
                                                        const std::vector<std::string>& ids) {
  auto path = briefings_path(app);
  if (!path) return {};
  std::lock_guard lock(FILE_LOCK);
  if (!ensure_index(*path)) return {};
  std::vector<const Entry*> chosen;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    auto it = g_index.position.find(id);
    if (it != g_index.position.end() && seen.insert(id).second) chosen.push_back(&g_index.order[it->second]);
  }
  auto records = load_entries(*path, chosen);
  return records ? std::move(*records) : std::vector<BriefingRecord>{};
}

std::expected<void, std::string> clear_briefing_records(const spine::AppHandle& app) {
  auto path = briefings_path(app);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(FILE_LOCK);
  g_index = {};
  // Passes no damaged lines, so unreadable ones are erased with the rest instead of being set
  // aside.
  auto written = write_all_records_atomic_at(*path, {});
  // Set-aside lines hold senders and subjects too.
  if (written) {
    std::error_code ec;
    std::filesystem::remove(*path + ".damaged", ec);
  }
  // Runs whatever became of the rewrite; the returned result speaks of the rewrite alone.
  briefing_bodies::clear_all_briefing_local_data(app);
  return written;
}

// The account of an id's winning line decides. The file is rewritten even when no record matches,
// which also moves its damaged lines aside.
void drop_records_for_account(const spine::AppHandle& app, const std::string& account_id) {
  auto path = briefings_path(app);
  if (!path) return;
  std::lock_guard lock(FILE_LOCK);
  if (!ensure_index(*path)) return;
  std::vector<const Entry*> kept;
  for (const auto& e : g_index.order)
    if (g_index.names[e.account] != account_id) kept.push_back(&e);
  auto records = rewrite_locked(*path, kept);
  if (!records) return;
  // Must follow the rewrite, which has just added the file's damaged lines to the set-aside file;
  // run earlier, it would miss those naming the account.
  drop_damaged_of_account(*path, account_id);
  briefing_bodies::retain_bodies(app, ids_of(*records));
}

}  // namespace briefings
