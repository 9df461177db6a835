// The action-log commands: append one event, the range query, the lifetime
// summary, the account aliases and clearing. All run on the analytics lane of
// the local pool, so a long read never holds up the window.
#include "action_log/action_log.h"
#include "account_list/account_store.h"
#include "app/commands.h"

namespace app {

namespace {

// Success carries no data and is answered as null; error text becomes a JSON string.
CommandResult null_answer(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(json(r.error()));
  return OrderedJson(nullptr);
}

// Missing, null and non-object input all give an empty optional, which is a success. Integers are
// accepted, so 1 becomes 1.0, while the string "0.9" is an error.
std::expected<std::optional<double>, json> opt_number(const json& a, const char* key, const char* command) {
  if (!a.is_object() || !a.contains(key) || a.at(key).is_null()) return std::optional<double>{};
  const auto& v = a.at(key);
  if (!v.is_number()) return std::unexpected(args::invalid_value(command, key, "invalid type: expected f64"));
  return std::optional<double>(v.get<double>());
}

// Arguments are read in a fixed order and the first bad one is answered. The event is filled only
// after all ten have passed, so nothing is recorded from a malformed call.
CommandResult record_event(const spine::AppHandle& h, const json& a) {
  constexpr const char* c = "record_analytics_event";
  analytics::AnalyticsEvent e;
  auto id = args::text(a, "id", c);
  if (!id) return std::unexpected(id.error());
  auto ts = args::i64(a, "ts", c);
  if (!ts) return std::unexpected(ts.error());
  auto account = args::text(a, "accountId", c);
  if (!account) return std::unexpected(account.error());
  auto action = args::text(a, "action", c);
  if (!action) return std::unexpected(action.error());
  auto rule = args::opt_text(a, "matchedRuleId", c);
  if (!rule) return std::unexpected(rule.error());
  auto category = args::opt_text(a, "category", c);
  if (!category) return std::unexpected(category.error());
  auto confidence = opt_number(a, "confidence", c);
  if (!confidence) return std::unexpected(confidence.error());
  auto item = args::opt_text(a, "activityItemId", c);
  if (!item) return std::unexpected(item.error());
  auto message = args::opt_text(a, "messageKey", c);
  if (!message) return std::unexpected(message.error());
  auto previewed = args::opt_boolean(a, "previewed", c);
  if (!previewed) return std::unexpected(previewed.error());
  // The texts are moved out of their results, so the locals must not be read after this block.
  e.id = std::move(*id);
  e.ts = *ts;
  e.account_id = std::move(*account);
  e.action = std::move(*action);
  e.matched_rule_id = std::move(*rule);
  e.category = std::move(*category);
  e.confidence = *confidence;
  e.activity_item_id = std::move(*item);
  e.message_key = std::move(*message);
  // A missing `previewed` is stored as false; the other optional fields stay empty when they are
  // left out.
  e.previewed = previewed->value_or(false);
  return null_answer(analytics::record_analytics_event(h, e));
}

// `utcOffsets`: absent or null for UTC, else [{"from": ms, "minutes": east}, ...].
std::expected<analytics::ZoneOffsets, json> zone_arg(const json& a, const char* key, const char* command) {
  analytics::ZoneOffsets zone;
  // The empty list returned here is a success and stands for UTC.
  if (!a.is_object() || !a.contains(key) || a.at(key).is_null()) return zone;
  const json& list = a.at(key);
  if (!list.is_array()) return std::unexpected(args::invalid_value(command, key, "invalid type: expected a sequence"));
  // Entries keep the order they were sent in, and the first malformed one ends the read. For
  // example, [{"from": 0, "minutes": 120}] gives one entry: two hours east of UTC from time 0.
  for (const auto& entry : list) {
    if (!entry.is_object()) return std::unexpected(args::invalid_value(command, key, "invalid type: expected a map"));
    auto from = args::i64(entry, "from", command);
    if (!from) return std::unexpected(from.error());
    auto minutes = args::i32(entry, "minutes", command);
    if (!minutes) return std::unexpected(minutes.error());
    zone.push_back({*from, *minutes});
  }
  // Runs once the list is complete, because it judges the entries together rather than one at a
  // time. Its text is reported under the outer key, since no single field is at fault.
  if (auto problem = analytics::zone_offsets_problem(zone)) return std::unexpected(args::invalid_value(command, key, *problem));
  return zone;
}

// Both filters are passed on as optionals, so a list that was left out stays distinct from an
// empty one. The zone is always a list, empty for UTC.
CommandResult query(const spine::AppHandle& h, const json& a) {
  constexpr const char* c = "query_analytics";
  auto start = args::i64(a, "start", c);
  if (!start) return std::unexpected(start.error());
  auto end = args::i64(a, "end", c);
  if (!end) return std::unexpected(end.error());
  auto accounts = args::opt_text_list(a, "accountIds", c);
  if (!accounts) return std::unexpected(accounts.error());
  auto actions = args::opt_text_list(a, "actions", c);
  if (!actions) return std::unexpected(actions.error());
  auto zone = zone_arg(a, "utcOffsets", c);
  if (!zone) return std::unexpected(zone.error());
  auto r = analytics::query_analytics(h, *start, *end, *accounts, *actions, *zone);
  if (!r) return std::unexpected(json(r.error()));
  return analytics::to_json(*r);
}

}  // namespace

void register_analytics_commands(Dispatcher& d) {
  // The second argument names the lane. Recording, reading and clearing share one, so a query
  // called after a record is queued behind it.
  d.register_local("record_analytics_event", "analytics", record_event);
  d.register_local("query_analytics", "analytics", query);
  d.register_local("lifetime_analytics_summary", "analytics", [](const spine::AppHandle& h, const json&) -> CommandResult {
    // The summary comes back as a plain value with no error to check, unlike the alias list below.
    return analytics::to_json(analytics::lifetime_analytics_summary(h));
  });
  d.register_local("list_account_aliases", "analytics", [](const spine::AppHandle& h, const json&) -> CommandResult {
    auto aliases = analytics::load_account_aliases(h);
    if (!aliases) return std::unexpected(json(aliases.error()));
    return OrderedJson(*aliases);
  });
  d.register_local("clear_analytics", "analytics", [](const spine::AppHandle& h, const json&) -> CommandResult {
    return null_answer(analytics::clear_analytics(h));
  });
}

// The callback captures nothing and receives the handle with each call, so it can be installed at
// start-up before a handle exists. Accounts saved before this runs do not reach the action log
// through it.
void install_account_alias_recorder() {
  accounts::set_account_alias_recorder(
      [](const spine::AppHandle& h, const std::vector<std::pair<std::string, std::string>>& pairs) {
        analytics::record_account_aliases(h, pairs);
      });
}

}  // namespace app
