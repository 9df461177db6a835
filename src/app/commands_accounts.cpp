// The account commands and the inbox fetch across providers.
#include "accounts/account_commands.h"
#include "app/commands.h"
#include "mail/inbox_fetch.h"
#include "platform/shell/json_text.h"

namespace app {

namespace {

// Turns a store result into a command answer: error text becomes a JSON string, and a value goes
// through its JSON conversion.
template <class T>
CommandResult answer(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(json(r.error()));
  return OrderedJson(*r);
}

// A separate function because an expected<void> has no value to convert; success is answered as
// null.
CommandResult answer_null(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(json(r.error()));
  return OrderedJson(nullptr);
}

// `mode` has two layers. The outer one fails when the argument is malformed and ends the command;
// the inner optional is handed on even when empty, so a missing mode is left to the account code.
// `kind` picks the provider, while `command` is used for argument errors.
CommandResult connect_provider(const spine::AppHandle& h, const json& a, const char* kind, const char* command) {
  auto mode = args::opt_text(a, "mode", command);
  if (!mode) return std::unexpected(mode.error());
  return answer_null(accounts::connect_provider_account(h, kind, *mode));
}

}  // namespace

void register_account_commands(Dispatcher& d) {
  // All three arguments are read before the first await, so a malformed call is refused without
  // the connection being started.
  d.register_task("connect_icloud_account", [](spine::AppHandle h, json a) -> asio::awaitable<CommandResult> {
    auto email = args::text(a, "email", "connect_icloud_account");
    if (!email) co_return std::unexpected(email.error());
    auto password = args::text(a, "password", "connect_icloud_account");
    if (!password) co_return std::unexpected(password.error());
    auto mode = args::opt_text(a, "mode", "connect_icloud_account");
    if (!mode) co_return std::unexpected(mode.error());
    auto r = co_await accounts::connect_icloud_account(h, *email, *password, *mode);
    co_return answer(r);
  });
  d.register_task("connect_gmail_account", [](spine::AppHandle h, json a) -> asio::awaitable<CommandResult> {
    // There is no co_await here: the connect call runs to its end inside the task before the
    // answer is returned.
    co_return connect_provider(h, a, "gmail", "connect_gmail_account");
  });
  d.register_task("connect_outlook_account", [](spine::AppHandle h, json a) -> asio::awaitable<CommandResult> {
    co_return connect_provider(h, a, "outlook", "connect_outlook_account");
  });
  d.register_task("remove_account", [](spine::AppHandle h, json a) -> asio::awaitable<CommandResult> {
    auto id = args::text(a, "id", "remove_account");
    if (!id) co_return std::unexpected(id.error());
    auto r = co_await accounts::remove_account(h, *id);
    co_return answer_null(r);
  });
  d.register_task("check_account", [](spine::AppHandle h, json a) -> asio::awaitable<CommandResult> {
    auto id = args::text(a, "accountId", "check_account");
    if (!id) co_return std::unexpected(id.error());
    auto r = co_await accounts::check_account(h, *id);
    co_return answer(r);
  });
  // A partial update in which only `id` is required. Each other setting stays an empty optional
  // when it is left out, so {"id": "a1", "enabled": false} gives a change set holding just
  // `enabled`.
  d.register_sync("update_account_preferences", [](const spine::AppHandle& h, const json& a) -> CommandResult {
    constexpr const char* c = "update_account_preferences";
    auto id = args::text(a, "id", c);
    if (!id) return std::unexpected(id.error());
    accounts::AccountPreferenceChanges changes;
    auto enabled = args::opt_boolean(a, "enabled", c);
    if (!enabled) return std::unexpected(enabled.error());
    auto unsubscribe = args::opt_boolean(a, "autoUnsubscribeEnabled", c);
    if (!unsubscribe) return std::unexpected(unsubscribe.error());
    auto mode = args::opt_text(a, "mode", c);
    if (!mode) return std::unexpected(mode.error());
    auto reply = args::opt_boolean(a, "autoReplyEnabled", c);
    if (!reply) return std::unexpected(reply.error());
    auto categories = args::opt_text_list(a, "autoReplyCategories", c);
    if (!categories) return std::unexpected(categories.error());
    auto tmpl = args::opt_text(a, "autoReplyTemplate", c);
    if (!tmpl) return std::unexpected(tmpl.error());
    // Copied only after every argument has been read. Each dereference removes the error layer and
    // keeps the optional, which is what separates a setting that was left out from one sent as
    // false.
    changes.enabled = *enabled;
    changes.auto_unsubscribe_enabled = *unsubscribe;
    changes.mode = *mode;
    changes.auto_reply_enabled = *reply;
    changes.auto_reply_categories = *categories;
    changes.auto_reply_template = *tmpl;
    return answer(accounts::update_account_preferences(h, *id, changes));
  });
  d.register_task("fetch_inbox_messages", [](spine::AppHandle h, json a) -> asio::awaitable<CommandResult> {
    auto days = args::u32(a, "days", "fetch_inbox_messages");
    if (!days) co_return std::unexpected(days.error());
    auto ids = args::opt_text_list(a, "accountIds", "fetch_inbox_messages");
    if (!ids) co_return std::unexpected(ids.error());
    // Read before the fetch although it is used after it, so a malformed flag is refused before
    // any mail is fetched.
    auto continues = args::opt_boolean(a, "continuesScan", "fetch_inbox_messages");
    if (!continues) co_return std::unexpected(continues.error());
    auto list = co_await mail::fetch_inbox_messages(h, *days, *ids);
    // This error is passed on as it stands, without the json() wrapping that the text errors of
    // the other commands get.
    if (!list) co_return std::unexpected(list.error());
    accounts::JsonBytes text;
    // The answer is written out before the list is given away. Swapping this with the next call
    // would serialize a moved-from vector, and the page would lose its messages.
    accounts::append_json(text, *list);
    // A missing `continuesScan` counts as false, so the bodies are kept as those of a new scan
    // rather than added to the last one.
    keep_scan_bodies(h, std::move(*list), continues->value_or(false));
    // The list is already JSON text, so the bytes are moved into the answer instead of being built
    // into a JSON tree first.
    co_return shell::json_text_answer(std::move(text));
  });
}

}  // namespace app
