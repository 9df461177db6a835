/*
 * Routes a command name with JSON arguments to its registered body and delivers one result through
 * the reply function. Sync bodies run on the calling thread, local ones on a pool strand chosen by
 * lane, and tasks as spawned coroutines; an exception from a body becomes an error result. The
 * args functions give bodies typed values or uniformly worded errors. The fixed table answers
 * questions about names and kinds, but dispatch looks only at the registered maps, which must be
 * filled first and are not locked here.
 */
#include "app/dispatcher.h"

#include "platform/runtime/runtime.h"

#include <asio/strand.hpp>

#include <mutex>

#include <fmt/format.h>

namespace app {

namespace {

// One command name with its declared kind. Nothing here compares the kind with the way the command
// was registered, so the two have to be kept in step by hand.
struct TableRow {
  const char* name;
  CommandKind kind;
};

constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind T = CommandKind::Task;
constexpr CommandKind L = CommandKind::Local;

// Every command of the interface, in registration order.
constexpr TableRow kTable[] = {
    {"show_settings", S}, {"take_pending_feedback_request", S}, {"read_file", T}, {"get_apple_mail_eml", S},
    {"get_accounts", S}, {"connect_icloud_account", T}, {"connect_gmail_account", T},
    {"connect_outlook_account", T}, {"remove_account", T}, {"apply_mail_action", T}, {"check_account", T},
    {"message_exists_in_sent", T}, {"fetch_message_body", T}, {"update_account_preferences", S}, {"validate_model_config", T},
    {"list_openai_models", T}, {"auto_unsubscribe", T}, {"scan_subscriptions", T},
    {"unsubscribe_subscription", T}, {"fetch_inbox_messages", T}, {"log_debug", S},
    {"mark_unread_inboxes_as_read", T}, {"cancel_unsubscribe_subscription", S},
    {"cancel_automatic_unsubscribes", S}, {"restart_active_watchers", S}, {"ensure_active_watchers", S},
    {"frontend_ready", S}, {"get_available_update", S}, {"open_update_download_page", S}, {"install_update", T},
    {"set_tray_briefing_status", S}, {"refresh_briefing_tray", S}, {"clear_tray_briefing_status", S},
    {"set_tray_model_status", S},
    {"get_briefing_body", L}, {"record_briefing_body", L}, {"latest_briefing_checkpoint_occurrence_key", L},
    {"earliest_briefing_checkpoint_ms", L}, {"briefing_checkpoints_on_day", L}, {"briefing_run_days", L},
    {"latest_briefing_checkpoint", L}, {"list_briefing_checkpoints", L}, {"set_briefing_checkpoint_summary", L},
    {"record_briefing_checkpoint", L}, {"delete_briefing_schedule", L}, {"update_briefing_schedule", L},
    {"create_briefing_schedule", L}, {"list_briefing_schedules", L}, {"clear_briefing_records", L},
    {"apply_briefing_outcome", L}, {"apply_briefing_extraction", L}, {"reopen_briefing_action", L},
    {"dismiss_briefing_action", L}, {"resolve_briefing_action", L}, {"list_open_briefing_actions", L},
    {"get_briefing_records_by_ids", L}, {"query_briefing_records", L}, {"record_briefing_record", L},
    {"list_account_aliases", L}, {"clear_analytics", L}, {"lifetime_analytics_summary", L},
    {"query_analytics", L}, {"record_analytics_event", L}, {"contacts_clear", L},
    {"contacts_set_account_sync_enabled", L}, {"contacts_set_default_state", L}, {"contacts_set_state", L},
    {"contacts_cancel_sync", S}, {"contacts_enqueue_sync_account", L}, {"contacts_sync_account", T},
    {"contacts_sync_all", L}, {"contacts_load_cached", L}, {"send_auto_reply", T}, {"submit_feedback", T},
    {"set_model_api_key", T}, {"get_model_api_key", T}, {"inbox_cleaner_saved_scan", T},
    {"check_domain_blocklist", T}, {"page_store", L},
};

// Type names for the error messages. Signed and unsigned integers both fall to the default, so 5
// and -5 are each an "integer", while 5.0 is a "floating point".
std::string json_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

// The text becomes a JSON string, so argument errors reach the interface as plain text.
json missing(const char* command, const char* key) { return fmt::format("command {} missing required key {}", command, key); }

json invalid(const char* command, const char* key, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Shows scalar values but not the contents of lists or maps. The string "5" given for a u32 reads:
// invalid type: string "5", expected u32. The boolean true is shown in backticks, and null by its
// type name alone.
json type_error(const char* command, const char* key, const json& v, const char* expected) {
  std::string got = json_type_name(v);
  if (v.is_string()) got += " " + v.dump();
  else if (v.is_number() || v.is_boolean()) got += " `" + v.dump() + "`";
  return invalid(command, key, fmt::format("invalid type: {}, expected {}", got, expected));
}

// Reads one value of a present, non-null key.
template <class T>
std::expected<T, json> read(const json& v, const char* key, const char* command);

// No conversion takes place: a number is refused, and an empty string is accepted as it is.
template <>
std::expected<std::string, json> read(const json& v, const char* key, const char* command) {
  if (!v.is_string()) return std::unexpected(type_error(command, key, v, "a string"));
  return v.get<std::string>();
}

// Only true and false pass; 0, 1 and "true" are type errors.
template <>
std::expected<bool, json> read(const json& v, const char* key, const char* command) {
  if (!v.is_boolean()) return std::unexpected(type_error(command, key, v, "a boolean"));
  return v.get<bool>();
}

template <>
std::expected<std::uint32_t, json> read(const json& v, const char* key, const char* command) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) return std::unexpected(invalid(command, key, fmt::format("invalid value: integer `{}`, expected u32", n)));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer())
    return std::unexpected(invalid(command, key, fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>())));
  return std::unexpected(type_error(command, key, v, "u32"));
}

template <>
std::expected<std::uint8_t, json> read(const json& v, const char* key, const char* command) {
  if (v.is_number_integer()) {
    // Found out first so that the message shows the number as sent: -1 read as unsigned would be
    // reported as 18446744073709551615.
    bool neg = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
    if (!neg && v.get<std::uint64_t>() <= 255) return static_cast<std::uint8_t>(v.get<std::uint64_t>());
    std::string n = neg ? std::to_string(v.get<std::int64_t>()) : std::to_string(v.get<std::uint64_t>());
    return std::unexpected(invalid(command, key, fmt::format("invalid value: integer `{}`, expected u8", n)));
  }
  return std::unexpected(type_error(command, key, v, "u8"));
}

// Signed values always fit. An unsigned one must be checked before the cast, since
// 9223372036854775808 is one past the largest i64 and would turn negative.
template <>
std::expected<std::int64_t, json> read(const json& v, const char* key, const char* command) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected(invalid(command, key, fmt::format("invalid value: integer `{}`, expected i64", n)));
    return static_cast<std::int64_t>(n);
  }
  return std::unexpected(type_error(command, key, v, "i64"));
}

// Goes through the i64 reader and then narrows the range, so 2147483648 is refused with a value
// error.
template <>
std::expected<std::int32_t, json> read(const json& v, const char* key, const char* command) {
  auto n = read<std::int64_t>(v, key, command);
  // Replaces the inner error, which would tell the caller that an i64 was expected.
  if (!n) return std::unexpected(type_error(command, key, v, "i32"));
  if (*n < INT32_MIN || *n > INT32_MAX)
    return std::unexpected(invalid(command, key, fmt::format("invalid value: integer `{}`, expected i32", *n)));
  return static_cast<std::int32_t>(*n);
}

// Any non-negative integer the JSON library can hold fits, so only the sign and the type are
// checked. The messages call the type usize.
template <>
std::expected<std::uint64_t, json> read(const json& v, const char* key, const char* command) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) return v.get<std::uint64_t>();
  if (v.is_number_integer())
    return std::unexpected(invalid(command, key, fmt::format("invalid value: integer `{}`, expected usize", v.get<std::int64_t>())));
  return std::unexpected(type_error(command, key, v, "usize"));
}

// One item that is not a string refuses the whole list; the error shows the item but not its
// position. An empty list is valid.
template <>
std::expected<std::vector<std::string>, json> read(const json& v, const char* key, const char* command) {
  if (!v.is_array()) return std::unexpected(type_error(command, key, v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(type_error(command, key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Accepts objects only and returns a copy; the keys inside are left for the caller to check.
template <>
std::expected<json, json> read(const json& v, const char* key, const char* command) {
  if (!v.is_object()) return std::unexpected(type_error(command, key, v, "a map"));
  return v;
}

// Null counts as present: {"to": null} gives a type error from read, while {} gives the
// missing-key error. Arguments that are not an object at all are also reported as a missing key.
template <class T>
std::expected<T, json> required(const json& a, const char* key, const char* command) {
  if (!a.is_object() || !a.contains(key)) return std::unexpected(missing(command, key));
  return read<T>(a.at(key), key, command);
}

// Missing and null both give an empty optional, but a present value of the wrong type is an error.
// Callers must therefore test the outer result before looking at the inner one.
template <class T>
std::expected<std::optional<T>, json> optional(const json& a, const char* key, const char* command) {
  if (!a.is_object() || !a.contains(key) || a.at(key).is_null()) return std::optional<T>{};
  auto v = read<T>(a.at(key), key, command);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

}  // namespace

namespace args {
// The templates above are private to this file, so command bodies reach them through these named
// forms. The plain names require the key; the opt_ names accept a missing key or null.
std::expected<std::string, json> text(const json& a, const char* k, const char* c) { return required<std::string>(a, k, c); }
std::expected<bool, json> boolean(const json& a, const char* k, const char* c) { return required<bool>(a, k, c); }
std::expected<std::uint32_t, json> u32(const json& a, const char* k, const char* c) { return required<std::uint32_t>(a, k, c); }
std::expected<std::uint8_t, json> u8(const json& a, const char* k, const char* c) { return required<std::uint8_t>(a, k, c); }
std::expected<std::vector<std::string>, json> text_list(const json& a, const char* k, const char* c) {
  return required<std::vector<std::string>>(a, k, c);
}
std::expected<json, json> object(const json& a, const char* k, const char* c) { return required<json>(a, k, c); }
std::expected<std::int64_t, json> i64(const json& a, const char* k, const char* c) { return required<std::int64_t>(a, k, c); }
std::expected<std::int32_t, json> i32(const json& a, const char* k, const char* c) { return required<std::int32_t>(a, k, c); }
std::expected<std::optional<std::uint64_t>, json> opt_u64(const json& a, const char* k, const char* c) {
  return optional<std::uint64_t>(a, k, c);
}
// Lets a command report its own check of a value in the same words as the type checks here.
json invalid_value(const char* command, const char* key, const std::string& reason) { return invalid(command, key, reason); }
std::expected<std::optional<std::string>, json> opt_text(const json& a, const char* k, const char* c) {
  return optional<std::string>(a, k, c);
}
std::expected<std::optional<bool>, json> opt_boolean(const json& a, const char* k, const char* c) {
  return optional<bool>(a, k, c);
}
std::expected<std::optional<std::uint32_t>, json> opt_u32(const json& a, const char* k, const char* c) {
  return optional<std::uint32_t>(a, k, c);
}
std::expected<std::optional<std::uint8_t>, json> opt_u8(const json& a, const char* k, const char* c) {
  return optional<std::uint8_t>(a, k, c);
}
std::expected<std::optional<std::vector<std::string>>, json> opt_text_list(const json& a, const char* k, const char* c) {
  return optional<std::vector<std::string>>(a, k, c);
}
std::expected<std::optional<json>, json> opt_object(const json& a, const char* k, const char* c) {
  return optional<json>(a, k, c);
}
}  // namespace args

// Only builds the text. dispatch answers an unknown name with false and does not send this itself.
std::string command_not_found(const std::string& name) { return "command " + name + " not found"; }

// Answers from the fixed table, so a name can have a kind here even if no body has been registered
// for it, and a registered name outside the table gives no value.
std::optional<CommandKind> command_kind(const std::string& name) {
  for (const auto& row : kTable)
    if (name == row.name) return row.kind;
  return std::nullopt;
}

const std::vector<std::string>& command_table() {
  // Built on the first call, which the language makes safe across threads, and kept until the
  // process ends, so the returned reference stays valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& row : kTable) v.emplace_back(row.name);
    return v;
  }();
  return names;
}

// Registering a name again in the same map replaces the earlier body. A name placed in several
// maps is not refused; dispatch takes sync first, then local, then task.
void Dispatcher::register_sync(std::string name, SyncBody body) { sync_[std::move(name)] = std::move(body); }
void Dispatcher::register_task(std::string name, TaskBody body) { task_[std::move(name)] = std::move(body); }
void Dispatcher::register_local(std::string name, std::string lane, SyncBody body) {
  local_[std::move(name)] = {std::move(lane), std::move(body)};
}

// Grouped by kind, not in the order of the table or of registration. A name registered under two
// kinds appears twice.
std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [n, b] : sync_) out.push_back(n);
  for (const auto& [n, b] : task_) out.push_back(n);
  for (const auto& [n, b] : local_) out.push_back(n);
  return out;
}

namespace {

// Runs a body for both sync and local commands and turns anything it throws into an error result,
// so the caller still gets a reply and the exception does not escape into the GUI loop or a pool
// thread.
CommandResult run_sync_body(const SyncBody& body, const spine::AppHandle& handle, const json& args,
                            const std::string& name) {
  try {
    return body(handle, args);
  } catch (const std::exception& e) {
    rt::report_panic(name, e.what());
    return std::unexpected(json(name + " panicked: " + e.what()));
  } catch (...) {
    rt::report_panic(name, "unknown exception");
    return std::unexpected(json(name + " panicked"));
  }
}

using LaneExecutor = asio::strand<asio::thread_pool::executor_type>;

// One strand of the local pool per lane name, made on first use and kept for
// the process: a lane's calls run one at a time, in the order they came.
LaneExecutor& lane_executor(const std::string& lane) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<LaneExecutor>> lanes;
  // Lanes can be asked for from several threads, so lookup and creation share one lock. The
  // reference stays good after the lock is released because the strand lives behind a pointer that
  // is never removed or replaced.
  std::lock_guard held(lock);
  auto& slot = lanes[lane];
  if (!slot) slot = std::make_unique<LaneExecutor>(asio::make_strand(rt::runtime().local().get_executor()));
  return *slot;
}

// Everything is taken by value because the coroutine outlives the dispatch call that made it.
// Holding the body here also keeps alive whatever its lambda captured while the awaited work runs.
asio::awaitable<void> run_task_command(TaskBody body, spine::AppHandle handle, json args, std::string name,
                                       std::shared_ptr<ReplyFn> reply) {
  CommandResult result;
  // The handlers only store a result; the reply is made once, after the try block. Were it inside,
  // an exception thrown by the reply itself would cause a second one.
  try {
    result = co_await body(handle, std::move(args));
  } catch (const std::exception& e) {
    rt::report_panic(name, e.what());
    result = std::unexpected(json(name + " panicked: " + e.what()));
  } catch (...) {
    rt::report_panic(name, "unknown exception");
    result = std::unexpected(json(name + " panicked"));
  }
  (*reply)(std::move(result));
}

}  // namespace

// The arguments are moved along, never copied: a journal's move is
// megabytes of them, and this runs on the GUI thread.
bool Dispatcher::dispatch(const spine::AppHandle& handle, const std::string& name, json a, ReplyFn reply) const {
  // A call without arguments is treated as an empty object. Other non-object values are passed on
  // and fail in the argument readers.
  if (a.is_null()) a = json::object();
  if (auto it = sync_.find(name); it != sync_.end()) {
    // The reply is called before dispatch returns, so a slow sync body holds up the calling
    // thread.
    reply(run_sync_body(it->second, handle, a, name));
    return true;
  }
  if (auto it = local_.find(name); it != local_.end()) {
    // post queues the work and does not run it inside this call. The lambda owns the body,
    // arguments and reply, so it needs nothing from this stack frame or from the map entry when it
    // runs.
    asio::post(lane_executor(it->second.lane),
               [body = it->second.body, handle, a = std::move(a), name, reply = std::make_shared<ReplyFn>(std::move(reply))] {
                 (*reply)(run_sync_body(body, handle, a, name));
               });
    return true;
  }
  if (auto it = task_.find(name); it != task_.end()) {
    rt::spawn(run_task_command(it->second, handle, std::move(a), name, std::make_shared<ReplyFn>(std::move(reply))), name);
    return true;
  }
  // The reply has not been called, so the caller has to answer for an unknown command.
  return false;
}

}  // namespace app
