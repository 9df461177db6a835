/*
 * Keeps the briefing schedules in one JSON file and lists, creates, changes and deletes them. A
 * change loads the whole file, edits it in memory and replaces it on disk, all under FILE_LOCK,
 * then refreshes the tray once the lock is free. Loading sorts damage by extent: a bad schedule is
 * dropped alone after the original text is set aside, while a text that fails as a whole is moved
 * aside only when something is about to be written. If setting aside fails, writing is refused.
 */
#include "briefing_schedules/schedules.h"

#include "briefings/bodies.h"
#include "briefings/jsonl_file.h"
#include "briefings/records.h"
#include "platform/kv_store/file_io.h"
#include "platform/kv_store/stored_json.h"
#include "platform/util/url.h"
#include "spine/log.h"
#include "spine/stored_file.h"
#include "spine/top_hooks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

namespace briefing_schedules {

using nlohmann::json;
namespace field = briefings::field;

// Held from load to save, or two changes at once would each start from the same file and the later
// save would lose the earlier change. Listing takes it too, since a load may set damaged records
// aside. It is not recursive: code that holds it must not call list_briefing_schedules or
// schedules_for_tray.
std::mutex FILE_LOCK;

namespace {

constexpr const char* kFile = "schedules.json";

// Reads into a wider integer first, so 256 is refused instead of wrapping to 0. On failure out
// stays as it was.
bool read_u8(const json& v, std::uint8_t& out) {
  std::uint32_t n = 0;
  if (!field::read(v, n) || n > 255) return false;
  out = static_cast<std::uint8_t>(n);
  return true;
}

// Strict on the known fields, which must all be present with the right type, and lenient on
// unknown keys, which are skipped and so vanish at the next save.
std::expected<BriefingSchedule, std::string> schedule_from_json(const json& j) {
  if (!j.is_object()) return std::unexpected("invalid type: " + std::string(j.type_name()) + ", expected struct BriefingSchedule");
  BriefingSchedule s;
  std::set<std::string> seen;
  for (const auto& [key, v] : j.items()) {
    bool ok = true;
    if (key == "id") ok = field::read(v, s.id);
    else if (key == "label") ok = field::read(v, s.label);
    else if (key == "hour") ok = read_u8(v, s.hour);
    else if (key == "minute") ok = read_u8(v, s.minute);
    else if (key == "enabled") ok = field::read(v, s.enabled);
    else if (key == "trayStatusEnabled") ok = field::read(v, s.tray_status_enabled);
    else if (key == "desktopNotificationsEnabled") ok = field::read(v, s.desktop_notifications_enabled);
    else if (key == "createdAt") ok = field::read(v, s.created_at);
    else if (key == "updatedAt") ok = field::read(v, s.updated_at);
    else continue;
    if (!ok) return std::unexpected(field::invalid_type(key, v));
    seen.insert(key);
  }
  for (const char* key : {"id", "label", "hour", "minute", "enabled", "trayStatusEnabled", "desktopNotificationsEnabled",
                          "createdAt", "updatedAt"})
    if (!seen.count(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  return s;
}

void refresh_tray(const spine::AppHandle& app) {
  if (const auto& refresh = spine::top_hooks().refresh_tray) refresh(app);
}

// An empty text means the time is good. Absent values pass, so an update is checked only for what
// it changes: hour 23 passes, 24 does not.
std::string range_error(std::optional<std::uint8_t> hour, std::optional<std::uint8_t> minute) {
  if (hour && *hour > 23) return fmt::format("hour must be 0-23, got {}", *hour);
  if (minute && *minute > 59) return fmt::format("minute must be 0-59, got {}", *minute);
  return {};
}

}  // namespace

// The key names must stay the ones schedule_from_json reads; a renamed key would make the next
// load drop the schedules for a missing field.
void to_json(OrderedJson& j, const BriefingSchedule& s) {
  j = OrderedJson::object();
  j["id"] = s.id;
  j["label"] = s.label;
  j["hour"] = s.hour;
  j["minute"] = s.minute;
  j["enabled"] = s.enabled;
  j["trayStatusEnabled"] = s.tray_status_enabled;
  j["desktopNotificationsEnabled"] = s.desktop_notifications_enabled;
  j["createdAt"] = s.created_at;
  j["updatedAt"] = s.updated_at;
}

// Has two grades of failure. An error means the whole text is unusable; a schedule that cannot be
// read goes into dropped with its position and reason, and the others are kept.
std::expected<spine::ParsedFile<SchedulesFile>, std::string> parse_schedules(std::string_view text) {
  // The parser keeps one value of a repeated key, so repeats are caught while
  // parsing: one key set per open container. A repeat inside one schedule
  // costs only that schedule.
  std::vector<std::set<std::string>> keys;
  // The first repeat outside a single schedule, such as a second "version"; it fails the whole
  // file.
  std::optional<std::string> duplicate;
  std::string root_key;
  std::size_t element = 0;  // schedules begun, in the list
  std::map<std::size_t, std::string> repeated;  // schedule index to its repeated key
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
      // Two open containers here are the root object and the list, so the one now starting is a
      // schedule.
      if (keys.size() == 2 && root_key == "schedules") ++element;
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end) {
      keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.empty()) {
      auto key = parsed.get<std::string>();
      if (keys.size() == 1) root_key = key;
      // insert reports whether the key is new in its container. Three or more open containers put
      // a repeat inside a schedule, nested objects included; try_emplace keeps the first repeat
      // found there.
      if (keys.back().insert(key).second) return true;
      if (keys.size() >= 3 && root_key == "schedules" && element > 0) repeated.try_emplace(element - 1, key);
      else if (!duplicate) duplicate = key;
    }
    // Returning false would make the parser discard the value; the callback only watches.
    return true;
  };
  auto doc = kv::parse_stored_json<json>(text, watch);
  if (!doc) return std::unexpected(doc.error());
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  if (!doc->is_object()) return std::unexpected("invalid type: " + std::string(doc->type_name()) + ", expected struct SchedulesFile");
  spine::ParsedFile<SchedulesFile> out;
  SchedulesFile& file = out.value;
  // A missing version keeps the struct's default and a missing list leaves no schedules. Only a
  // wrong type is an error.
  if (auto v = doc->find("version"); v != doc->end() && !field::read(*v, file.version))
    return std::unexpected(field::invalid_type("version", *v));
  if (auto list = doc->find("schedules"); list != doc->end()) {
    if (!list->is_array()) return std::unexpected(field::invalid_type("schedules", *list));
    for (std::size_t i = 0; i < list->size(); ++i) {
      // Dropped without being read: the parsed object holds just one of the two values, and
      // nothing tells which was meant.
      if (auto r = repeated.find(i); r != repeated.end()) {
        out.dropped.push_back(fmt::format("schedule {}: duplicate field `{}`", i, r->second));
        continue;
      }
      auto s = schedule_from_json((*list)[i]);
      if (!s) out.dropped.push_back(fmt::format("schedule {}: {}", i, s.error()));
      else file.schedules.push_back(std::move(*s));
    }
  }
  return out;
}

// The strict handler throws on text that is not valid UTF-8, for example in a label. That becomes
// an error here, before a caller has touched the file.
std::expected<std::string, std::string> serialize_schedules(const SchedulesFile& file) {
  OrderedJson j = OrderedJson::object();
  j["version"] = file.version;
  j["schedules"] = OrderedJson::array();
  for (const auto& s : file.schedules) j["schedules"].push_back(s);
  try {
    return j.dump(2, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const OrderedJson::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

constexpr spine::StoredFileSpec kSpec{.tag = "schedules", .what = "The briefing schedules"};

// The kind decides what a later write may do: Failed lets load_schedules_for_write set the file
// aside and start afresh, Unreadable makes it refuse. Call it with FILE_LOCK held.
LoadOutcome load_schedules(const std::string& path) {
  LoadOutcome out;
  auto bytes = spine::read_stored_bytes(path, kSpec);
  if (!bytes) {
    out.kind = LoadOutcome::Kind::Unreadable;
    out.reason = "read failed: " + bytes.error();
    return out;
  }
  // Neither text nor damage means there is nothing to load, and the outcome goes back untouched.
  if (!bytes->text && bytes->damage.empty()) return out;
  // Set ahead of the checks, so each early return below reports Failed until the text has passed
  // them all.
  out.kind = LoadOutcome::Kind::Failed;
  if (!bytes->text) {
    out.reason = "read failed: " + bytes->damage;
    return out;
  }
  const std::string* text = &*bytes->text;
  // The conversion changes a text only where its bytes are invalid, so any difference shows
  // damage.
  if (util::to_valid_utf8(*text) != *text) {
    out.reason = "read failed: stream did not contain valid UTF-8";
    return out;
  }
  auto parsed = parse_schedules(*text);
  if (!parsed) {
    out.reason = "parse failed: " + parsed.error();
    return out;
  }
  // Another version fails as a whole even if its schedules parsed, so a write sets that file aside
  // instead of overwriting it.
  if (parsed->value.version != 1) {
    out.reason = fmt::format("version mismatch: found {} expected 1", parsed->value.version);
    return out;
  }
  out.kind = LoadOutcome::Kind::Loaded;
  out.file = std::move(parsed->value);
  if (parsed->dropped.empty()) return out;
  // The damaged schedules alone go, kept whole in the set-aside copy. When
  // that fails the readers still see the good ones, but nothing may write.
  auto rewritten = serialize_schedules(out.file);
  // Receives the original text beside the rewritten one: of three schedules with one damaged, the
  // rewritten text holds two.
  auto aside = rewritten ? spine::set_aside_records(path, kSpec, *text, *rewritten, parsed->dropped)
                         : std::expected<std::string, std::string>(std::unexpected(rewritten.error()));
  if (!aside) {
    out.kind = LoadOutcome::Kind::Unreadable;
    out.reason = "read failed: " + aside.error();
  }
  return out;
}

// A clock set before 1970 gives 0 rather than a negative time.
std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : ms.count();
}

// Also makes sure the data directory exists, so a caller can write to the path straight away.
std::expected<std::string, std::string> schedules_path(const spine::AppHandle& app) {
  if (app.data_dir.empty()) return std::unexpected("no app data dir");
  briefings::jsonl::ensure_private_dir(app.data_dir);
  return app.path(kFile);
}

// Never reports an error to its caller, only to the log. A file that failed as a whole gives an
// empty list; if only the setting aside of damaged records failed, the good ones are still
// returned.
std::vector<BriefingSchedule> list_schedules_at(const std::string& path) {
  auto loaded = load_schedules(path);
  if (loaded.kind == LoadOutcome::Kind::Failed || loaded.kind == LoadOutcome::Kind::Unreadable)
    spine::write_log_line("[tandrel:schedules] stage=load_corrupt reason=" + loaded.reason);
  return std::move(loaded.file.schedules);
}

// The caller must hold FILE_LOCK from here until its save. An empty file is returned for a damaged
// one only after that one has been moved away.
std::expected<SchedulesFile, std::string> load_schedules_for_write(const std::string& path) {
  auto loaded = load_schedules(path);
  if (loaded.kind == LoadOutcome::Kind::Unreadable) return std::unexpected(loaded.reason);
  if (loaded.kind != LoadOutcome::Kind::Failed) return std::move(loaded.file);
  auto moved = spine::set_aside_damaged(path, kSpec, loaded.reason);
  if (!moved) {
    // Writing on would destroy the only copy of the user's schedules.
    spine::write_log_line(fmt::format("[tandrel:schedules] stage=quarantine reason={} status=error err={}",
                                      loaded.reason, moved.error()));
    return std::unexpected(fmt::format("schedules.json cannot be read ({}) and could not be set aside: {}",
                                       loaded.reason, moved.error()));
  }
  // The move returns a bare file name, so the directory is put back in front for the log.
  spine::write_log_line(fmt::format("[tandrel:schedules] stage=quarantine reason={} to={}", loaded.reason,
                                    (std::filesystem::path(path).parent_path() / *moved).string()));
  return SchedulesFile{};
}

// The text is complete before the file is replaced, so a failed serialization leaves the stored
// schedules alone. Mode 0600 keeps them readable by the owner only.
std::expected<void, std::string> save_schedules_to(const std::string& path, const SchedulesFile& file) {
  auto text = serialize_schedules(file);
  if (!text) return std::unexpected(text.error());
  return kv::replace_file(path, *text, 0600);
}

// Changes only the copy in memory; the caller saves. False means no schedule had this id.
bool delete_schedule_at_detailed(SchedulesFile& file, const std::string& id) {
  return std::erase_if(file.schedules, [&](const BriefingSchedule& s) { return s.id == id; }) > 0;
}

std::vector<BriefingSchedule> list_briefing_schedules(const spine::AppHandle& app) {
  auto path = schedules_path(app);
  if (!path) return {};
  std::lock_guard lock(FILE_LOCK);
  return list_schedules_at(*path);
}

std::vector<BriefingSchedule> schedules_for_tray(const spine::AppHandle& app) { return list_briefing_schedules(app); }

// The inner function gathers every exit, so the tray is refreshed after a failure as well, and the
// lock is released before the refresh, whose hook may list the schedules again.
std::expected<BriefingSchedule, std::string> create_briefing_schedule(const spine::AppHandle& app,
                                                                      const NewSchedule& n) {
  auto result = [&]() -> std::expected<BriefingSchedule, std::string> {
    auto path = schedules_path(app);
    if (!path) return std::unexpected(path.error());
    std::int64_t now = now_ms();
    // Checked before the load, so a bad time never touches the file.
    if (auto bad = range_error(n.hour, n.minute); !bad.empty()) return std::unexpected(bad);
    std::lock_guard lock(FILE_LOCK);
    auto file = load_schedules_for_write(*path);
    if (!file) return std::unexpected(file.error());
    // The id comes from the caller and must stay unique, because an update changes only the first
    // schedule that has it.
    for (const auto& s : file->schedules)
      if (s.id == n.id) return std::unexpected(fmt::format("a schedule with id {} already exists", n.id));
    BriefingSchedule s{n.id,      n.label, n.hour, n.minute, n.enabled, n.tray_status_enabled, n.desktop_notifications_enabled,
                       now,       now};
    file->schedules.push_back(s);
    if (auto saved = save_schedules_to(*path, *file); !saved) return std::unexpected(saved.error());
    return s;
  }();
  refresh_tray(app);
  return result;
}

// Absent fields keep their stored value. The update time moves even when no field is given; the
// creation time stays.
std::expected<BriefingSchedule, std::string> update_briefing_schedule(const spine::AppHandle& app,
                                                                      const ScheduleChanges& c) {
  auto result = [&]() -> std::expected<BriefingSchedule, std::string> {
    auto path = schedules_path(app);
    if (!path) return std::unexpected(path.error());
    std::int64_t now = now_ms();
    if (auto bad = range_error(c.hour, c.minute); !bad.empty()) return std::unexpected(bad);
    std::lock_guard lock(FILE_LOCK);
    auto file = load_schedules_for_write(*path);
    if (!file) return std::unexpected(file.error());
    auto it = std::find_if(file->schedules.begin(), file->schedules.end(), [&](const auto& s) { return s.id == c.id; });
    if (it == file->schedules.end()) return std::unexpected(fmt::format("no schedule with id {}", c.id));
    if (c.label) it->label = *c.label;
    if (c.hour) it->hour = *c.hour;
    if (c.minute) it->minute = *c.minute;
    if (c.enabled) it->enabled = *c.enabled;
    if (c.tray_status_enabled) it->tray_status_enabled = *c.tray_status_enabled;
    if (c.desktop_notifications_enabled) it->desktop_notifications_enabled = *c.desktop_notifications_enabled;
    it->updated_at = now;
    BriefingSchedule updated = *it;
    if (auto saved = save_schedules_to(*path, *file); !saved) return std::unexpected(saved.error());
    return updated;
  }();
  refresh_tray(app);
  return result;
}

// An unknown id is no error: the result is false and nothing is written. Errors return before the
// tray refresh.
std::expected<bool, std::string> delete_briefing_schedule(const spine::AppHandle& app, const std::string& id) {
  bool removed = false;
  {
    auto path = schedules_path(app);
    if (!path) return std::unexpected(path.error());
    std::lock_guard lock(FILE_LOCK);
    auto file = load_schedules_for_write(*path);
    if (!file) return std::unexpected(file.error());
    removed = delete_schedule_at_detailed(*file, id);
    if (removed) {
      if (auto saved = save_schedules_to(*path, *file); !saved) return std::unexpected(saved.error());
      // Deleting the last schedule also clears the local briefing data, but only after the empty
      // list is saved, so a failed save costs nothing. This runs with FILE_LOCK held and must not
      // lead back to a function here that takes it.
      if (file->schedules.empty()) briefing_bodies::clear_all_briefing_local_data(app);
    }
  }
  refresh_tray(app);
  return removed;
}

}  // namespace briefing_schedules
