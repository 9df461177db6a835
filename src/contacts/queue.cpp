/*
 * Runs contact syncs one account at a time in a single background worker fed by a queue of account
 * addresses. The commands add addresses with enqueue_emails and then call ensure_worker_running,
 * which starts run_sync_worker unless one is running; the worker loops over take_next and sync_one
 * until end_run lets it stop. The queue, the scheduled list, the cancel flag, the abandon marks
 * and the results live in the shared AppState. Where both the queue and the scheduled list are
 * locked, the queue comes first, and new code must keep that order. Progress reaches listeners as
 * `contacts:` events.
 */
#include "contacts/queue.h"

#include "account_list/account_store.h"
#include "platform/runtime/runtime.h"
#include "spine/events.h"
#include "spine/log.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace contacts {

namespace {

void emit_scheduled(const std::string& name, const std::vector<std::string>& scheduled) {
  spine::emit(name, nlohmann::json{{"accountEmails", scheduled}, {"totalAccounts", scheduled.size()}});
}

void emit_account_completed(const std::string& email, const std::optional<std::string>& error, std::uint64_t fetched,
                            std::uint64_t index, const std::string& provider, std::uint64_t total) {
  spine::emit("contacts:sync_account_completed",
              nlohmann::json{{"accountEmail", email},
                             {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)},
                             {"fetched", fetched},
                             {"index", index},
                             {"provider", provider},
                             {"total", total}});
}

std::optional<accounts::Account> find_by_email(const std::vector<accounts::Account>& list, const std::string& email) {
  for (const auto& a : list)
    if (a.email == email) return a;
  return std::nullopt;
}

// A failed load looks like an empty list, so sync_one reports it as account_not_found.
std::vector<accounts::Account> accounts_or_empty(const spine::AppHandle& h) {
  auto list = accounts::load_accounts(h);
  return list ? std::move(*list) : std::vector<accounts::Account>{};
}

// The next address, or why there is none. A cancel drops the address it
// meets; the ones behind it wait for the next run.
struct Next {
  // Unset with `canceled` false means that the queue was empty.
  std::optional<std::string> entry;
  bool canceled = false;
};
Next take_next(spine::AppState& s) {
  return s.contacts_queue.with([&](std::deque<std::string>& q) -> Next {
    if (q.empty()) return {};
    // Read only after the empty check, so `canceled` is reported only together with a dropped
    // address.
    const bool canceled = s.contacts_cancel.load();
    std::string front = std::move(q.front());
    q.pop_front();
    if (canceled) return {std::nullopt, true};
    return {std::move(front), false};
  });
}

// Ends the run unless an address arrived while the final store was read.
// Deciding and clearing the running flag under the queue lock means an
// enqueue either reaches this run or starts the next one, never neither; the
// end event goes out before a next run can announce its start.
asio::awaitable<bool> end_run(spine::AppHandle h, bool canceled) {
  // The store is read before the queue lock is taken, because the deciding step below must run
  // without suspending while it holds that lock.
  auto load = [h] { return load_checked(h); };
  auto state = co_await rt::on_local(std::move(load));
  auto& s = *h.state;
  co_return s.contacts_queue.with([&](std::deque<std::string>& q) {
    // An address that came in during the read keeps the run alive; the worker gets false and goes
    // on. A canceled run ends even with addresses waiting.
    if (!canceled && !q.empty()) return false;
    // An unreadable store still ends the run and is sent as a null state. The exchange hands over
    // the results and leaves an empty list behind.
    SyncReport report{state ? std::optional(std::move(*state)) : std::nullopt, s.contacts_results.with([](auto& r) { return std::exchange(r, {}); })};
    // What still waits stays scheduled, so that the next run counts it and a
    // later enqueue of the same address does not queue it twice.
    s.contacts_scheduled.with([&](auto& l) { l.assign(q.begin(), q.end()); });
    // Cleared before the running flag drops, so the cancel that ended this run does not carry
    // over.
    s.contacts_cancel = false;
    spine::emit(canceled ? "contacts:sync_canceled" : "contacts:sync_completed", Json(report));
    s.contacts_worker_running = false;
    return true;
  });
}

asio::awaitable<void> sync_one(spine::AppHandle h, std::string entry) {
  auto& s = *h.state;
  auto find = [h, entry] { return find_by_email(accounts_or_empty(h), entry); };
  std::optional<accounts::Account> account = co_await rt::on_local(std::move(find));
  // Taken anew for each account, so addresses appended during the run raise the total that
  // listeners see.
  const std::uint64_t total = s.contacts_scheduled.with([](auto& l) { return l.size(); });
  const std::uint64_t index = s.contacts_sync_index.load();

  if (!account) {
    // Uses up any abandon mark for this address, which would otherwise stop a later sync of it.
    take_abandoned(h, entry);
    emit_account_completed(entry, "account_not_found", 0, index, "", total);
    co_return;
  }
  if (take_abandoned(h, account->email)) {
    emit_account_completed(account->email, "disabled_during_sync", 0, index, account->provider, total);
    co_return;
  }
  // Sent only after both early exits, so a completed event can arrive without a started event
  // before it.
  spine::emit("contacts:sync_account_started", nlohmann::json{{"accountEmail", account->email},
                                                               {"index", index},
                                                               {"provider", account->provider},
                                                               {"total", total}});
  auto clear = [h, id = account->id] { clear_account_sync_error(h, id); };
  co_await rt::on_local(std::move(clear));

  AccountSync sync = co_await sync_account_inner(h, *account);

  // Set by reference from inside `finish`. That is sound because this coroutine is suspended at
  // the co_await, with its locals alive, until the work is done.
  bool abandoned = false, canceled = false, gone = false;
  auto finish = [&] {
    auto still_wanted = [&] {
      abandoned = take_abandoned(h, account->email);
      canceled = s.contacts_cancel.load();
      // The account list is read only if the result could still be saved; a sync already known to
      // be unwanted, or one whose read failed, skips the lookup.
      if (!abandoned && !canceled && sync.read_ok()) gone = !account_still_listed(h, account->id);
      return !abandoned && !canceled && !gone;
    };
    if (sync.read_ok()) (void)merge_and_save(h, *account, sync, still_wanted);
    else (void)still_wanted();
  };
  co_await rt::on_local(std::move(finish));

  std::optional<std::string> error = sync.result.error;
  // These reasons replace the sync's own error, and an abandon outranks a cancel. Contacts that
  // were fetched but discarded are reported as 0.
  if (abandoned) error = "disabled_during_sync";
  else if (canceled) error = "canceled";
  else if (gone) error = "account_not_found";
  const bool dropped = abandoned || canceled || gone;
  emit_account_completed(sync.result.account_email, error, dropped ? 0 : sync.result.fetched, index,
                         sync.result.provider, total);
  s.contacts_results.with([&](auto& r) { r.push_back(sync.result); });
}

}  // namespace

void to_json(Json& j, const SyncReport& report) {
  j = Json::object();
  j["state"] = report.state ? Json(*report.state) : Json(nullptr);
  j["results"] = Json::array();
  for (const auto& r : report.results) j["results"].push_back(result_json(r));
}

// Duplicates are tested against the scheduled list, which also holds addresses this run has
// already finished. With a and b scheduled and a done, adding a and c queues only c; a can be
// queued again once the run has ended. True means that at least one address was added.
bool enqueue_emails(const spine::AppHandle& h, const std::vector<std::string>& emails) {
  auto& s = *h.state;
  return s.contacts_queue.with([&](std::deque<std::string>& q) {
    return s.contacts_scheduled.with([&](std::vector<std::string>& scheduled) {
      bool added = false;
      for (const auto& e : emails) {
        if (std::find(scheduled.begin(), scheduled.end(), e) != scheduled.end()) continue;
        scheduled.push_back(e);
        q.push_back(e);
        added = true;
      }
      return added;
    });
  });
}

// Touches only addresses still waiting. One being synced has already left the queue, so it yields
// false and stays scheduled; the abandon mark is what stops that one.
bool remove_from_pending(const spine::AppHandle& h, const std::string& email) {
  auto& s = *h.state;
  return s.contacts_queue.with([&](std::deque<std::string>& q) {
    if (std::find(q.begin(), q.end(), email) == q.end()) return false;
    std::erase(q, email);
    s.contacts_scheduled.with([&](std::vector<std::string>& l) { std::erase(l, email); });
    return true;
  });
}

// Tests and clears in one locked step, so a mark stops one sync and not the next.
bool take_abandoned(const spine::AppHandle& h, const std::string& email) {
  return h.state->contacts_abandon.with([&](std::set<std::string>& set) { return set.erase(email) > 0; });
}

void emit_queue_appended(const spine::AppHandle& h) {
  h.state->contacts_scheduled.with([](const std::vector<std::string>& l) { emit_scheduled("contacts:sync_queue_appended", l); });
}

void ensure_worker_running(const spine::AppHandle& h) {
  auto& s = *h.state;
  bool idle = false;
  // Only the caller that flips the flag from false to true goes on, so two callers at once cannot
  // start two workers or reset the counters of a live run.
  if (!s.contacts_worker_running.compare_exchange_strong(idle, true)) return;
  s.contacts_sync_index = 0;
  s.contacts_cancel = false;
  s.contacts_results.with([](auto& r) { r.clear(); });
  // The scheduled list is not reset here, since it already holds the addresses of this run. With
  // nothing queued the run still starts, announces zero accounts and ends.
  s.contacts_scheduled.with([](const std::vector<std::string>& l) { emit_scheduled("contacts:sync_started", l); });
  rt::spawn(run_sync_worker(h), "contacts_sync_worker");
}

asio::awaitable<void> run_sync_worker(spine::AppHandle h) {
  auto& s = *h.state;
  for (;;) {
    Next next = take_next(s);
    if (next.canceled) {
      (void)co_await end_run(h, true);
      co_return;
    }
    if (!next.entry) {
      if (co_await end_run(h, false)) co_return;
      continue;
    }
    try {
      co_await sync_one(h, std::move(*next.entry));
    } catch (...) {
      // One account's fault must not leave the worker flag set for good.
      rt::report_panic("contacts_sync_worker", std::current_exception());
    }
    // Advances after a fault too, so the index counts accounts taken up, not accounts that
    // succeeded.
    s.contacts_sync_index.fetch_add(1);
  }
}

std::expected<void, std::string> contacts_sync_all(const spine::AppHandle& h) {
  std::vector<std::string> eligible;
  for (const auto& a : accounts_or_empty(h))
    if (a.enabled && a.contacts_sync_enabled) eligible.push_back(a.email);
  // Announced as appended only during a live run; otherwise sync_started carries the list. The
  // call below also covers a run that ended right after the check, since it then starts a new one.
  if (enqueue_emails(h, eligible) && h.state->contacts_worker_running.load()) emit_queue_appended(h);
  ensure_worker_running(h);
  return {};
}

std::expected<void, std::string> contacts_enqueue_sync_account(const spine::AppHandle& h, const std::string& account_email) {
  if (!find_by_email(accounts_or_empty(h), account_email)) return std::unexpected("Account " + account_email + " not found");
  if (enqueue_emails(h, {account_email}) && h.state->contacts_worker_running.load()) emit_queue_appended(h);
  ensure_worker_running(h);
  return {};
}

std::expected<ContactsState, std::string> contacts_set_account_sync_enabled(const spine::AppHandle& h,
                                                                           const std::string& account_email,
                                                                           bool enabled) {
  std::optional<accounts::Account> first;
  auto saved = accounts::update_accounts(h, [&](std::vector<accounts::Account>& list) {
    for (auto& a : list) {
      if (a.email != account_email) continue;
      a.contacts_sync_enabled = enabled;
      // Each entry with this address is changed, but the first, copied after the change, supplies
      // the id and provider used below.
      if (!first) first = a;
    }
    return first.has_value();
  });
  // An error without a match is passed on as it is. With a match the change was made but not
  // stored, which gets its own wording below.
  if (!saved && !first) return std::unexpected(saved.error());
  if (!first) return std::unexpected("Account " + account_email + " not found");
  if (!saved) return std::unexpected("Could not save the account list: " + saved.error());
  accounts::Account announced = *first;
  // The password is blanked in a copy, so it does not go out with the event.
  announced.password.clear();
  spine::emit("account:updated", accounts::Json(announced));

  if (enabled) {
    // Removes a mark left from switching off while no sync was under way; it would otherwise make
    // the next sync of this account end as disabled_during_sync.
    take_abandoned(h, account_email);
    clear_account_sync_error(h, first->id);
    return load_checked(h);
  }

  std::expected<ContactsState, std::string> state;
  {
    // The mark is set under the store's lock before the source is dropped,
    // so a running sync of this account either saved before the drop or sees
    // the mark and discards its contacts.
    auto held = lock_store();
    h.state->contacts_abandon.with([&](std::set<std::string>& set) { set.insert(account_email); });
    state = update_state(h, [&](ContactsState& s) { drop_source_for_account(s, first->provider, account_email); });
  }
  // The appended event is reused to publish the shortened list.
  if (remove_from_pending(h, account_email) && h.state->contacts_worker_running.load()) emit_queue_appended(h);
  return state;
}

// Only raises the flag. A fetch in progress is not interrupted: sync_one discards its contacts if
// it sees the flag before saving, and take_next ends the run at the next waiting address. Without
// a running worker the flag has no effect, as the next start clears it.
void contacts_cancel_sync(const spine::AppHandle& h) { h.state->contacts_cancel = true; }

}  // namespace contacts
