// The briefing commands (schedules, tray status, stored bodies, records and
// checkpoints): read the arguments, call the store, answer its JSON result
// or its error text. The file work runs on one lane of the local pool, in
// the order the page called; only the tray status stays on the GUI thread.
#include "accounts/account_commands.h"
#include "app/commands.h"
#include "briefing_schedules/schedules.h"
#include "briefing_schedules/tray_plan.h"
#include "briefings/bodies.h"
#include "briefings/checkpoints.h"
#include "briefings/record_store.h"
#include "spine/top_hooks.h"

namespace app {

namespace {

// Shared by every register_local call in this group. A command placed on another lane would lose
// its order against these, so a read could overtake the write called before it.
constexpr const char* kLane = "briefings";

// Starting from an explicit array makes an empty list answer []; a default JSON value would answer
// null.
template <class T>
CommandResult list_answer(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// For store calls that give no data back: null on success, the error text as a JSON string
// otherwise.
CommandResult null_answer(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(json(r.error()));
  return OrderedJson(nullptr);
}

// False is an ordinary answer here, not a failure: the page sees an error only when the store
// returned error text.
CommandResult bool_answer(const std::expected<bool, std::string>& r) {
  if (!r) return std::unexpected(json(r.error()));
  return OrderedJson(*r);
}

// Reads an object argument with its own reader; the reader's text names the
// field at fault.
template <class Reader>
auto typed(const json& a, const char* key, const char* command, Reader reader)
    -> std::expected<typename decltype(reader(a))::value_type, json> {
  // Two different failures are possible. An argument that is not an object is refused by
  // args::object, and an object the reader rejects is reported under the same key and command with
  // the reader's own text. The return type comes from the reader's result: `reader(a)` in the
  // signature is only inspected for its type and never run.
  auto object = args::object(a, key, command);
  if (!object) return std::unexpected(object.error());
  auto value = reader(*object);
  if (!value) return std::unexpected(args::invalid_value(command, key, value.error()));
  // The value is moved out because `value` is a local that ends here, which spares a copy of a
  // whole record.
  return std::move(*value);
}

// For calls that return the stored item: the item is converted to JSON, or the error text is
// answered.
template <class T>
CommandResult value_answer(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(json(r.error()));
  return OrderedJson(*r);
}

// Schedule edits go through the lane, while the three tray commands are sync. A tray call is
// therefore not queued behind schedule work and may run before an edit the page asked for earlier.
void register_schedule_commands(Dispatcher& d) {
  namespace bs = briefing_schedules;
  d.register_local("list_briefing_schedules", kLane, [](const spine::AppHandle& h, const json&) -> CommandResult {
    return list_answer(bs::list_briefing_schedules(h));
  });
  // All seven arguments are required, and none has a default here.
  d.register_local("create_briefing_schedule", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    constexpr const char* c = "create_briefing_schedule";
    auto id = args::text(a, "id", c);
    if (!id) return std::unexpected(id.error());
    auto label = args::text(a, "label", c);
    if (!label) return std::unexpected(label.error());
    auto hour = args::u8(a, "hour", c);
    if (!hour) return std::unexpected(hour.error());
    auto minute = args::u8(a, "minute", c);
    if (!minute) return std::unexpected(minute.error());
    auto enabled = args::boolean(a, "enabled", c);
    if (!enabled) return std::unexpected(enabled.error());
    auto tray = args::boolean(a, "trayStatusEnabled", c);
    if (!tray) return std::unexpected(tray.error());
    auto notify = args::boolean(a, "desktopNotificationsEnabled", c);
    if (!notify) return std::unexpected(notify.error());
    // The braces fill the request by position. Hour and minute share a type, as do the three
    // flags, so a swapped pair would still compile and store the wrong setting.
    return value_answer(bs::create_briefing_schedule(h, {*id, *label, *hour, *minute, *enabled, *tray, *notify}));
  });
  // Only `id` is required. Each other reader has an error layer around an optional, and `*`
  // removes just the error layer, so {"id": "s1", "hour": 7} passes on hour 7 and leaves the other
  // five fields empty.
  d.register_local("update_briefing_schedule", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    constexpr const char* c = "update_briefing_schedule";
    auto id = args::text(a, "id", c);
    if (!id) return std::unexpected(id.error());
    auto label = args::opt_text(a, "label", c);
    if (!label) return std::unexpected(label.error());
    auto hour = args::opt_u8(a, "hour", c);
    if (!hour) return std::unexpected(hour.error());
    auto minute = args::opt_u8(a, "minute", c);
    if (!minute) return std::unexpected(minute.error());
    auto enabled = args::opt_boolean(a, "enabled", c);
    if (!enabled) return std::unexpected(enabled.error());
    auto tray = args::opt_boolean(a, "trayStatusEnabled", c);
    if (!tray) return std::unexpected(tray.error());
    auto notify = args::opt_boolean(a, "desktopNotificationsEnabled", c);
    if (!notify) return std::unexpected(notify.error());
    // Filled by position in the same order as the create request, so a change to one field order
    // needs a look at both calls.
    return value_answer(bs::update_briefing_schedule(h, {*id, *label, *hour, *minute, *enabled, *tray, *notify}));
  });
  d.register_local("delete_briefing_schedule", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto id = args::text(a, "id", "delete_briefing_schedule");
    if (!id) return std::unexpected(id.error());
    // The store's true or false reaches the page as it is; only error text becomes a command
    // error.
    return bool_answer(bs::delete_briefing_schedule(h, *id));
  });
  d.register_sync("set_tray_briefing_status", [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto schedule = args::text(a, "scheduleId", "set_tray_briefing_status");
    if (!schedule) return std::unexpected(schedule.error());
    auto detail = args::text(a, "detail", "set_tray_briefing_status");
    if (!detail) return std::unexpected(detail.error());
    // This call gives no result to check, so null means the arguments were readable and the call
    // returned.
    bs::set_tray_briefing_status(h, *schedule, *detail);
    return OrderedJson(nullptr);
  });
  d.register_sync("clear_tray_briefing_status", [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto schedule = args::text(a, "scheduleId", "clear_tray_briefing_status");
    if (!schedule) return std::unexpected(schedule.error());
    bs::clear_tray_briefing_status(h, *schedule);
    return OrderedJson(nullptr);
  });
  d.register_sync("refresh_briefing_tray", [](const spine::AppHandle& h, const json&) -> CommandResult {
    // The hook may be unset, and calling an empty one would throw or crash. In that case the
    // refresh is skipped and the page still gets null.
    if (const auto& refresh = spine::top_hooks().refresh_tray) refresh(h);
    return OrderedJson(nullptr);
  });
}

void register_body_commands(Dispatcher& d) {
  d.register_local("record_briefing_body", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    constexpr const char* c = "record_briefing_body";
    auto id = args::text(a, "id", c);
    if (!id) return std::unexpected(id.error());
    auto ts = args::i64(a, "ts", c);
    if (!ts) return std::unexpected(ts.error());
    auto text = args::text(a, "text", c);
    if (!text) return std::unexpected(text.error());
    // `blocks` is optional while `text` is required, so a body can be stored as text alone.
    auto blocks = args::opt_text(a, "blocks", c);
    if (!blocks) return std::unexpected(blocks.error());
    return null_answer(briefing_bodies::record_briefing_body(h, *id, *ts, *text, *blocks));
  });
  d.register_local("get_briefing_body", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto id = args::text(a, "id", "get_briefing_body");
    if (!id) return std::unexpected(id.error());
    auto body = briefing_bodies::get_briefing_body(h, *id);
    // A missing body is answered as null, not as an error. Both branches are spelled as JSON
    // because the conditional needs one common type.
    return body ? OrderedJson(*body) : OrderedJson(nullptr);
  });
}

void register_record_commands(Dispatcher& d) {
  d.register_local("record_briefing_record", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    // The reader builds the whole record before the store is called, so a record with one bad
    // field is refused whole and its field is named in the error.
    auto record = typed(a, "record", "record_briefing_record", briefings::record_from_json);
    if (!record) return std::unexpected(record.error());
    return null_answer(briefings::record_briefing_record(h, *record));
  });
  // The two time bounds are required and the three filters are optional.
  d.register_local("query_briefing_records", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    constexpr const char* c = "query_briefing_records";
    auto start = args::i64(a, "start", c);
    if (!start) return std::unexpected(start.error());
    auto end = args::i64(a, "end", c);
    if (!end) return std::unexpected(end.error());
    auto accounts = args::opt_text_list(a, "accountIds", c);
    if (!accounts) return std::unexpected(accounts.error());
    auto dispositions = args::opt_text_list(a, "dispositions", c);
    if (!dispositions) return std::unexpected(dispositions.error());
    auto needs = args::opt_boolean(a, "needsActionOnly", c);
    if (!needs) return std::unexpected(needs.error());
    // Filled by position. The account and disposition lists stay optional, which keeps a filter
    // that was left out distinct from an empty list; only `needsActionOnly` gets a default, false.
    briefings::RecordQuery q{*start, *end, *accounts, *dispositions, needs->value_or(false)};
    return list_answer(briefings::query_briefing_records(h, q));
  });
  d.register_local("list_open_briefing_actions", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto accounts = args::opt_text_list(a, "accountIds", "list_open_briefing_actions");
    if (!accounts) return std::unexpected(accounts.error());
    return list_answer(briefings::list_open_briefing_actions(h, *accounts));
  });
  d.register_local("get_briefing_records_by_ids", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    // Required here, unlike the filter lists above, so a call without `ids` is an error rather
    // than a request for everything.
    auto ids = args::text_list(a, "ids", "get_briefing_records_by_ids");
    if (!ids) return std::unexpected(ids.error());
    return list_answer(briefings::get_briefing_records_by_ids(h, *ids));
  });
  d.register_local("clear_briefing_records", kLane, [](const spine::AppHandle& h, const json&) -> CommandResult {
    return null_answer(briefings::clear_briefing_records(h));
  });
  d.register_local("reopen_briefing_action", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto id = args::text(a, "id", "reopen_briefing_action");
    if (!id) return std::unexpected(id.error());
    // Reopen, dismiss and resolve are one store call with a different status. An open action has
    // no closing time, so this one passes an empty optional where the other two pass a time.
    return bool_answer(briefings::set_action_status(h, *id, briefings::BriefingActionStatus::Open, std::nullopt));
  });
  d.register_local("dismiss_briefing_action", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto id = args::text(a, "id", "dismiss_briefing_action");
    if (!id) return std::unexpected(id.error());
    // The time comes from the page and is not taken from the clock here, so it shows when the user
    // acted rather than when the lane reached the command.
    auto at = args::i64(a, "dismissedAt", "dismiss_briefing_action");
    if (!at) return std::unexpected(at.error());
    return bool_answer(briefings::set_action_status(h, *id, briefings::BriefingActionStatus::Dismissed, *at));
  });
  d.register_local("resolve_briefing_action", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto id = args::text(a, "id", "resolve_briefing_action");
    if (!id) return std::unexpected(id.error());
    auto at = args::i64(a, "resolvedAt", "resolve_briefing_action");
    if (!at) return std::unexpected(at.error());
    // Resolving is stored as `Completed`; the command name and the status name differ.
    return bool_answer(briefings::set_action_status(h, *id, briefings::BriefingActionStatus::Completed, *at));
  });
  d.register_local("apply_briefing_outcome", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto id = args::text(a, "id", "apply_briefing_outcome");
    if (!id) return std::unexpected(id.error());
    // Read after `id`, so a call with both wrong reports the id. A bad outcome is reported as the
    // `outcome` argument of this command, with the reader's text saying which field failed.
    auto outcome = typed(a, "outcome", "apply_briefing_outcome", briefings::outcome_from_json);
    if (!outcome) return std::unexpected(outcome.error());
    return bool_answer(briefings::apply_briefing_outcome(h, *id, *outcome));
  });
  d.register_local("apply_briefing_extraction", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto id = args::text(a, "id", "apply_briefing_extraction");
    if (!id) return std::unexpected(id.error());
    // Follows the same steps as the outcome command, with its own reader and store call.
    auto fields = typed(a, "fields", "apply_briefing_extraction", briefings::extraction_fields_from_json);
    if (!fields) return std::unexpected(fields.error());
    return bool_answer(briefings::apply_briefing_extraction(h, *id, *fields));
  });
}

// Writes and reads of checkpoints share the briefing lane, so a list called after a record waits
// for that record to be stored.
void register_checkpoint_commands(Dispatcher& d) {
  namespace bc = briefing_checkpoints;
  d.register_local("record_briefing_checkpoint", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto checkpoint = typed(a, "checkpoint", "record_briefing_checkpoint", bc::checkpoint_from_json);
    if (!checkpoint) return std::unexpected(checkpoint.error());
    return null_answer(bc::record_briefing_checkpoint(h, *checkpoint));
  });
  d.register_local("list_briefing_checkpoints", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto schedule = args::text(a, "scheduleId", "list_briefing_checkpoints");
    if (!schedule) return std::unexpected(schedule.error());
    // Passed on as an optional: no default limit is chosen here, and a missing one reaches the
    // store as empty.
    auto limit = args::opt_u64(a, "limit", "list_briefing_checkpoints");
    if (!limit) return std::unexpected(limit.error());
    return list_answer(bc::list_briefing_checkpoints(h, *schedule, *limit));
  });
  d.register_local("latest_briefing_checkpoint", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto schedule = args::text(a, "scheduleId", "latest_briefing_checkpoint");
    if (!schedule) return std::unexpected(schedule.error());
    auto latest = bc::latest_briefing_checkpoint(h, *schedule);
    // A schedule with no checkpoint answers null, so the page can tell "none yet" from an error.
    return latest ? OrderedJson(*latest) : OrderedJson(nullptr);
  });
  d.register_local("briefing_checkpoints_on_day", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto day = args::text(a, "day", "briefing_checkpoints_on_day");
    if (!day) return std::unexpected(day.error());
    // A signed number, because zones lie on both sides of UTC. It travels with the day because a
    // calendar day covers different instants in different zones.
    auto tz = args::i32(a, "tzOffsetMinutes", "briefing_checkpoints_on_day");
    if (!tz) return std::unexpected(tz.error());
    return list_answer(bc::briefing_checkpoints_on_day(h, *day, *tz));
  });
  // The range is given as instants but the answer is a list of days, so the offset decides which
  // day a run falls on: 23:30 UTC is already 01:30 the next day two hours to the east.
  d.register_local("briefing_run_days", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto start = args::i64(a, "startMs", "briefing_run_days");
    if (!start) return std::unexpected(start.error());
    auto end = args::i64(a, "endMs", "briefing_run_days");
    if (!end) return std::unexpected(end.error());
    auto tz = args::i32(a, "tzOffsetMinutes", "briefing_run_days");
    if (!tz) return std::unexpected(tz.error());
    return list_answer(bc::briefing_run_days(h, *start, *end, *tz));
  });
  d.register_local("earliest_briefing_checkpoint_ms", kLane, [](const spine::AppHandle& h, const json&) -> CommandResult {
    auto earliest = bc::earliest_briefing_checkpoint_ms(h);
    // The test is for presence, not for the number itself, so a stored time of 0 is answered as 0,
    // and null means there is no checkpoint.
    return earliest ? OrderedJson(*earliest) : OrderedJson(nullptr);
  });
  d.register_local("set_briefing_checkpoint_summary", kLane, [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto id = args::text(a, "id", "set_briefing_checkpoint_summary");
    if (!id) return std::unexpected(id.error());
    auto summary = args::text(a, "summary", "set_briefing_checkpoint_summary");
    if (!summary) return std::unexpected(summary.error());
    // The summary is required text, and the store's true or false is passed on unchanged.
    return bool_answer(bc::set_briefing_checkpoint_summary(h, *id, *summary));
  });
  d.register_local("latest_briefing_checkpoint_occurrence_key", kLane, [](const spine::AppHandle& h, const json&) -> CommandResult {
                    // Takes no schedule argument, unlike the latest checkpoint command, and
                    // answers null when there is no key.
                    auto key = bc::latest_briefing_checkpoint_occurrence_key(h);
                    return key ? OrderedJson(*key) : OrderedJson(nullptr);
                  });
}

}  // namespace

// Besides filling the dispatcher, this sets a callback in the state that account removal uses, so
// it has to run before the first removal for the clean-up to take place. Running it again replaces
// the callback with an equal one.
void register_briefing_commands(Dispatcher& d) {
  register_schedule_commands(d);
  register_body_commands(d);
  register_record_commands(d);
  register_checkpoint_commands(d);
  // A removed account leaves no briefing records or stored bodies behind.
  accounts::removal_cleanups().briefings_drop_records_for_account =
      [](const spine::AppHandle& h, const std::string& id) -> std::expected<void, std::string> {
    // The callback's type calls for a result, but this call's outcome is not inspected, so account
    // removal is told of success as soon as it returns.
    briefings::drop_records_for_account(h, id);
    return {};
  };
}

}  // namespace app
