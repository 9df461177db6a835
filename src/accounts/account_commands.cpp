/*
 * Carries out the account commands: connect, check, remove and change preferences. A command that
 * changes the stored list first saves it, and only then touches watchers, secrets of other
 * records, caches and the interface, so a failed save leaves the running state as it was. The
 * coroutine commands hand list and secret work to `rt::on_local` and wait for its result; the
 * preference update runs straight through `update_accounts`. Records sent out in replies and
 * events have their password blanked, while the watcher gets the one that still carries it.
 */
#include "accounts/account_commands.h"

#include "account_list/account_store.h"
#include "account_list/secrets.h"
#include "accounts/watchers.h"
#include "failing_mail/failing_mail.h"
#include "spine/events.h"
#include "spine/log.h"
#include "spine/top_hooks.h"
#include "provider/provider.h"
#include "platform/runtime/runtime.h"
#include "send/auto_reply_limits.h"
#include "platform/util/url.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>

namespace accounts {

using namespace asio::experimental::awaitable_operators;

// Built on the first call, so an owner may fill in its function during start-up whatever the order
// of construction. Each caller gets the same object, and no lock guards its fields.
RemovalCleanups& removal_cleanups() {
  static RemovalCleanups cleanups;
  return cleanups;
}

namespace {

// Takes a copy on purpose: the caller's account keeps its password.
Json public_record(Account a) {
  a.password.clear();
  return Json(a);
}

// An exact match: "Live" or "live " is refused.
bool valid_mode(const std::string& mode) { return mode == "live" || mode == "learning"; }

std::string save_failure(const std::string& error) { return "Could not save the account list: " + error; }

// Off the GUI thread, so the list carries the stored secrets.
asio::awaitable<std::expected<std::vector<Account>, std::string>> load_off_gui(spine::AppHandle h) {
  auto job = [h] { return load_accounts(h); };
  co_return co_await rt::on_local(std::move(job));
}

// Starts the watcher of an account whose record was changed on the GUI
// thread: its secret is read off that thread first.
void start_watcher_with_secret(const spine::AppHandle& h, const std::string& id) {
  // The lambda captures nothing and takes its values as parameters, which the coroutine frame
  // copies. Captures would die with `task` when this function returns, while the coroutine may
  // still be suspended.
  auto task = [](spine::AppHandle h, std::string id) -> asio::awaitable<void> {
    auto list = co_await load_off_gui(h);
    // There is no caller left to answer, so a list that fails to load just means no watcher is
    // started.
    if (!list) co_return;
    for (const auto& a : *list)
      if (a.id == id) {
        // The record is read afresh, so an account disabled again before this load is not started,
        // and one already removed is not found at all.
        if (a.enabled) start_account_watcher(h, a);
        co_return;
      }
  };
  rt::spawn(task(h, id), "start_account_watcher");
}

}  // namespace

std::string invalid_mode_message(const std::string& mode) {
  std::string quoted;
  for (char c : mode) {
    // Quotes and backslashes get a backslash in front, so the mode a"b is shown as "a\"b" and the
    // end of the quoted part stays clear.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "Invalid account mode: \"" + quoted + "\" (must be \"learning\" or \"live\")";
}

// Checks the mode, then a collision with another provider, then the login, and saves only after
// all three pass. A refusal at any of these steps leaves the account file untouched.
asio::awaitable<std::expected<Account, std::string>> connect_icloud_account(spine::AppHandle h, std::string email,
                                                                           std::string password,
                                                                           std::optional<std::string> mode) {
  if (mode && !valid_mode(*mode)) co_return std::unexpected(invalid_mode_message(*mode));
  auto collision_job = [h, email] { return check_provider_collision(h, email, "icloud"); };
  if (auto collision = co_await rt::on_local(std::move(collision_job))) co_return std::unexpected(*collision);

  Account account;
  account.id = util::uuid_v4();
  account.provider = "icloud";
  account.email = email;
  account.password = password;
  account.mode = mode;
  // Serves as the login test: only success or failure matters, and the count itself is dropped.
  auto login = co_await provider::for_kind(account.provider)->inbox_count(h, account);
  if (!login) co_return std::unexpected(login.error());

  account.status = "connected";
  account.enabled = true;
  account.contacts_sync_enabled = true;
  account.contacts_scope_granted = true;
  account.send_scope_granted = true;

  bool carried_over = false;
  // Captures locals by reference, which holds because the coroutine waits for the job before going
  // on. The job may rewrite `account`, including its id.
  auto save_job = [h, &account, &carried_over]() -> std::expected<void, std::string> {
    // Held from the load to the save, so that no other holder of the lock can change the list in
    // between and have its change overwritten.
    auto held = lock_account_list();
    auto list = load_accounts(h);
    if (!list) return std::unexpected(list.error());
    const std::string fresh_id = account.id;
    carry_over_existing_account(account, *list);
    // A changed id means the account took over an existing record. With a fresh id "n1" and a
    // record "a7" carried over, `account.id` becomes "a7" and this is true.
    carried_over = account.id != fresh_id;
    upsert_account_preserving_order(*list, account);
    return save_accounts(h, *list);
  };
  auto saved = co_await rt::on_local(std::move(save_job));
  if (!saved) {
    // A secret stored for a record that never reached the file would be left behind.
    if (!carried_over) {
      // Reached only with the fresh id. A carried-over id still names a record in the file, whose
      // secret must stay.
      auto forget = [id = account.id] { delete_account_secret(id); };
      co_await rt::on_local(std::move(forget));
    }
    spine::write_log_line("[tandrel:accounts] stage=connect status=error err=" + spine::quote_for_log(saved.error()));
    co_return std::unexpected(save_failure(saved.error()));
  }

  // Uses `account` after the carry-over, so the watcher runs under the saved id. A watcher already
  // registered for that id is replaced.
  start_account_watcher(h, account);
  spine::emit("account:added", public_record(account));
  Account reply = account;
  reply.password.clear();
  co_return reply;
}

// Success means only that the sign-in has started. `finish_sign_in` is handed over as the step
// that later starts the watcher and announces the account.
std::expected<void, std::string> connect_provider_account(const spine::AppHandle& h, const std::string& kind,
                                                          std::optional<std::string> mode) {
  if (mode && !valid_mode(*mode)) return std::unexpected(invalid_mode_message(*mode));
  return provider::for_kind(kind)->start_sign_in(h, finish_sign_in, std::move(mode));
}

// An id that is not in the list is no error: the save, the clean-ups by id and the event still
// happen, and only the steps that need the provider or address are skipped.
asio::awaitable<std::expected<void, std::string>> remove_account(spine::AppHandle h, std::string id) {
  std::optional<Account> removed;
  auto save_job = [h, id, &removed]() -> std::expected<void, std::string> {
    auto held = lock_account_list();
    auto list = load_accounts(h);
    if (!list) return std::unexpected(list.error());
    auto it = std::find_if(list->begin(), list->end(), [&](const Account& a) { return a.id == id; });
    // Copied before the erase, because the revoke and the contacts clean-up need the provider and
    // address once the record is gone.
    if (it != list->end()) removed = *it;
    std::erase_if(*list, [&](const Account& a) { return a.id == id; });
    return save_accounts(h, *list);
  };
  auto saved = co_await rt::on_local(std::move(save_job));
  if (!saved) {
    // The account is still in the file: keep its secret and watcher so that
    // nothing the user still sees stops working.
    spine::write_log_line("[tandrel:accounts] stage=remove status=error err=" + spine::quote_for_log(saved.error()));
    co_return std::unexpected(save_failure(saved.error()));
  }

  auto& services = removal_cleanups();
  if (removed) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deadline(ex, services.revoke_timeout);
    auto revoke = provider::for_kind(removed->provider)->revoke_on_removal(h, *removed);
    auto expire = deadline.async_wait(asio::use_awaitable);
    // The two race, and the first to finish without an exception cancels the other. A server that
    // never answers thus ends in the timer firing after `revoke_timeout`, 10 seconds unless
    // changed.
    auto either = std::move(revoke) || std::move(expire);
    try {
      (void)co_await std::move(either);
    } catch (...) {
      // Removal goes on whatever the server said.
    }
  }

  auto forget = [id] { delete_account_secret(id); };
  co_await rt::on_local(std::move(forget));

  if (removed && services.contacts_drop_source_for_account) {
    auto drop = [h, provider = removed->provider, email = removed->email] {
      removal_cleanups().contacts_drop_source_for_account(h, provider, email);
    };
    co_await rt::on_blocking(std::move(drop));
  }

  stop_account_watcher(*h.state, id);
  // After the stop: the record refuses what the stopping watcher may still note.
  auto drop_failing = [record = failing_mail::store_of(h), id] {
    record->drop_account(id);
    record->flush();
  };
  co_await rt::on_local(std::move(drop_failing));
  (void)co_await auto_reply::drop_auto_reply_state_for_account(h, id);

  if (services.briefings_drop_records_for_account) {
    // The result is dropped: the account has already left the file, so a failed clean-up can't
    // turn the removal into an error.
    auto drop = [h, id] { (void)removal_cleanups().briefings_drop_records_for_account(h, id); };
    co_await rt::on_blocking(std::move(drop));
  }

  // Sent last, so a listener hears of the removal after the clean-ups have run.
  spine::emit("account:removed", nlohmann::json{{"id", id}});
  co_return std::expected<void, std::string>{};
}

// Asks the provider for a live count with the stored secret. Disabled accounts are checked too,
// and nothing is saved.
asio::awaitable<std::expected<std::uint64_t, std::string>> check_account(spine::AppHandle h, std::string account_id) {
  auto list = co_await load_off_gui(h);
  if (!list) co_return std::unexpected(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const Account& a) { return a.id == account_id; });
  if (it == list->end()) co_return std::unexpected("Account " + account_id + " not found");
  const Account account = *it;
  co_return co_await provider::for_kind(account.provider)->inbox_count(h, account);
}

std::expected<Account, std::string> update_account_preferences(const spine::AppHandle& h, const std::string& id,
                                                               const AccountPreferenceChanges& changes) {
  if (changes.mode && !valid_mode(*changes.mode))
    return std::unexpected(invalid_mode_message(*changes.mode));

  // Filled only when the id is found; the error and not-found answers below both depend on that.
  std::optional<Account> changed;
  bool was_enabled = false;
  auto saved = update_accounts(h, [&](std::vector<Account>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Account& a) { return a.id == id; });
    if (it == list.end()) return false;
    was_enabled = it->enabled;
    if (changes.enabled) it->enabled = *changes.enabled;
    // Assigned without a test, unlike its neighbours: a caller that changes only the mode must
    // pass the current choice along or it is lost.
    it->auto_unsubscribe_enabled = changes.auto_unsubscribe_enabled;
    if (changes.mode) it->mode = *changes.mode;
    if (changes.auto_reply_enabled) it->auto_reply_enabled = *changes.auto_reply_enabled;
    if (changes.auto_reply_categories) it->auto_reply_categories = *changes.auto_reply_categories;
    if (changes.auto_reply_template) {
      const auto& t = *changes.auto_reply_template;
      // `all_of` is true for an empty text, so both an empty and a whitespace-only template remove
      // the stored one. The unsigned parameter matters, as `isspace` is undefined for negative
      // values.
      bool blank = std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); });
      if (blank) it->auto_reply_template.reset();
      else it->auto_reply_template = t;
    }
    changed = *it;
    return true;
  });
  if (!saved) {
    spine::write_log_line("[tandrel:accounts] stage=preferences status=error err=" + spine::quote_for_log(saved.error()));
    // With `changed` set the edit had been made, so the error is reported as a failed save;
    // otherwise it is passed on as it came.
    return std::unexpected(changed ? save_failure(saved.error()) : saved.error());
  }
  if (!changed) return std::unexpected("Account " + id + " not found");

  // Only a real switch acts: enabled to enabled leaves the watcher running, so a change of mode or
  // template doesn't restart it.
  if (was_enabled && !changed->enabled) stop_account_watcher(*h.state, id);
  else if (!was_enabled && changed->enabled) start_watcher_with_secret(h, id);

  changed->password.clear();
  spine::emit("account:updated", Json(*changed));
  if (auto& refresh = spine::top_hooks().refresh_tray) refresh(h);
  return *changed;
}

}  // namespace accounts
