// The contact commands: read the arguments, run the store, queue or sync
// operation, answer the store, a sync result or null. The store commands run
// on the contacts lane of the local pool; cancelling stays on the GUI thread
// and contacts_sync_account is a task.
#include "accounts/account_commands.h"
#include "app/commands.h"
#include "contacts/queue.h"
#include "contacts/store.h"
#include "contacts/sync.h"

namespace app {

namespace {

// A state text, or the object form {"rules": null}.
std::expected<contacts::ContactState, json> state_arg(const json& a, const char* command) {
  // The tests run in this order so that at("state") is reached only when the key exists. Just an
  // object value takes this branch; a string, an array or a missing key goes on to the text read
  // below, which supplies the error for a wrong type.
  if (a.is_object() && a.contains("state") && a.at("state").is_object()) {
    auto s = contacts::contact_state_from_json(contacts::Json(a.at("state")));
    if (!s) return std::unexpected(args::invalid_value(command, "state", s.error()));
    return *s;
  }
  auto text = args::text(a, "state", command);
  if (!text) return std::unexpected(text.error());
  // The text is wrapped as a JSON string so that one parser judges both forms, and a refused text
  // gives the same invalid_value error as a refused object.
  auto s = contacts::contact_state_from_json(contacts::Json(*text));
  if (!s) return std::unexpected(args::invalid_value(command, "state", s.error()));
  return *s;
}

// A failure text becomes a JSON string on the error side; success converts the whole state, so the
// caller gets the store as it stands after the change and needs no second load.
CommandResult store_answer(const std::expected<contacts::ContactsState, std::string>& r) {
  if (!r) return std::unexpected(json(r.error()));
  return OrderedJson(*r);
}

// Success carries no value, so null tells the caller just that the call returned no error.
CommandResult null_answer(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(json(r.error()));
  return OrderedJson(nullptr);
}

}  // namespace

// Each handler repeats its registered name in the args calls so that an argument error names the
// command; change both together when renaming one.
void register_contact_commands(Dispatcher& d) {
  d.register_local("contacts_load_cached", "contacts", [](const spine::AppHandle& h, const json&) -> CommandResult {
    return store_answer(contacts::load_checked(h));
  });
  // Both arguments are read before the store is touched, so a bad state changes nothing. With both
  // bad, the caller hears about ids alone.
  d.register_local("contacts_set_state", "contacts", [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto ids = args::text_list(a, "ids", "contacts_set_state");
    if (!ids) return std::unexpected(ids.error());
    auto state = state_arg(a, "contacts_set_state");
    if (!state) return std::unexpected(state.error());
    return store_answer(contacts::contacts_set_state(h, *ids, *state));
  });
  d.register_local("contacts_set_default_state", "contacts", [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto state = state_arg(a, "contacts_set_default_state");
    if (!state) return std::unexpected(state.error());
    return store_answer(contacts::contacts_set_default_state(h, *state));
  });
  d.register_local("contacts_clear", "contacts", [](const spine::AppHandle& h, const json&) -> CommandResult {
    return store_answer(contacts::contacts_clear(h));
  });
  // On the lane a cancel would wait its turn behind earlier contact commands. The call reports
  // nothing back, so the answer is null whether or not a sync was running.
  d.register_sync("contacts_cancel_sync", [](const spine::AppHandle& h, const json&) -> CommandResult {
    contacts::contacts_cancel_sync(h);
    return OrderedJson(nullptr);
  });
  d.register_local("contacts_enqueue_sync_account", "contacts", [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto email = args::text(a, "accountEmail", "contacts_enqueue_sync_account");
    if (!email) return std::unexpected(email.error());
    return null_answer(contacts::contacts_enqueue_sync_account(h, *email));
  });
  d.register_local("contacts_sync_all", "contacts", [](const spine::AppHandle& h, const json&) -> CommandResult {
    return null_answer(contacts::contacts_sync_all(h));
  });
  // The handle and arguments are taken by value because the coroutine can suspend at co_await,
  // when references to the caller's objects might no longer hold.
  d.register_task("contacts_sync_account", [](spine::AppHandle h, json a) -> asio::awaitable<CommandResult> {
    auto email = args::text(a, "accountEmail", "contacts_sync_account");
    if (!email) co_return std::unexpected(email.error());
    auto r = co_await contacts::contacts_sync_account(h, *email);
    if (!r) co_return std::unexpected(json(r.error()));
    co_return contacts::result_json(*r);
  });
  d.register_local("contacts_set_account_sync_enabled", "contacts", [](const spine::AppHandle& h, const json& a) -> CommandResult {
    constexpr const char* c = "contacts_set_account_sync_enabled";
    auto email = args::text(a, "accountEmail", c);
    if (!email) return std::unexpected(email.error());
    auto enabled = args::boolean(a, "enabled", c);
    if (!enabled) return std::unexpected(enabled.error());
    return store_answer(contacts::contacts_set_account_sync_enabled(h, *email, *enabled));
  });

  // This is an assignment to a single slot, so registering again replaces the function instead of
  // adding a second one.
  accounts::removal_cleanups().contacts_drop_source_for_account = contacts::drop_source_and_save;
}

}  // namespace app
