/*
 * Reads one account's address book through its provider, merges it into the contact store and
 * notes the outcome on the account. sync_account_inner does the reading and records a failure,
 * merge_and_save stores the contacts and records the success, and contacts_sync_account runs the
 * two in turn for a single address. A successful read is therefore not marked as synced until
 * merge_and_save has run. The coroutines hand work on the stored files to rt::on_local and wait
 * for it.
 */
#include "contacts/sync.h"

#include "account_list/account_store.h"
#include "platform/runtime/runtime.h"
#include "account_list/provider_kinds.h"
#include "provider/provider.h"
#include "spine/events.h"
#include "spine/log.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace contacts {

namespace {

// Takes a copy, so blanking the password for the event leaves the caller's account as it was.
void emit_account_updated(accounts::Account account) {
  account.password.clear();
  spine::emit("account:updated", accounts::Json(account));
}

// A clock before 1970 gives 0; the cast to unsigned would otherwise turn it into a huge number.
std::uint64_t unix_seconds_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Applies change to every account with the id; `save_always` saves (and
// announces) whenever such an account exists, otherwise only on a change.
void change_account(const spine::AppHandle& h, const std::string& id, bool save_always,
                    const std::function<bool(accounts::Account&)>& change) {
  // Keeps a copy for the event, since the list is only at hand inside the callback. If several
  // accounts share the id, all are changed but just the first is announced.
  std::optional<accounts::Account> first;
  auto saved = accounts::update_accounts(h, [&](std::vector<accounts::Account>& list) {
    bool changed = false, any = false;
    for (auto& a : list) {
      if (a.id != id) continue;
      any = true;
      // change(a) stands on the left so that it runs for every match; the other way round, the
      // first change would short-circuit the rest.
      changed = change(a) || changed;
      if (!first) first = a;
    }
    return save_always ? any : changed;
  });
  if (!saved) {
    spine::write_log_line("[tandrel:contacts] stage=account_fields status=error err=" + spine::quote_for_log(saved.error()));
    return;
  }
  // Announced only after a successful save, so the event never shows fields that failed to be
  // stored.
  if (*saved && first) emit_account_updated(*first);
}

}  // namespace

Json result_json(const AccountSyncResult& r) {
  Json j = Json::object();
  j["accountEmail"] = r.account_email;
  j["provider"] = r.provider;
  j["fetched"] = r.fetched;
  j["error"] = r.error ? Json(*r.error) : Json(nullptr);
  return j;
}

void emit_account_progress(const spine::AppHandle&, const std::string& email, const std::string& provider,
                           std::uint64_t fetched, std::optional<std::uint64_t> total, std::uint64_t valid) {
  nlohmann::json payload{{"accountEmail", email}, {"fetched", fetched}, {"provider", provider}, {"valid", valid}};
  payload["total"] = total ? nlohmann::json(*total) : nlohmann::json(nullptr);
  spine::emit("contacts:sync_account_progress", payload);
}

// The cancel flag stops whichever account is running, the abandon set only the named address.
// Neither is reset here.
bool should_abort_account_sync(const spine::AppHandle& h, const std::string& email) {
  if (h.state->contacts_cancel.load()) return true;
  return h.state->contacts_abandon.with([&](const std::set<std::string>& s) { return s.count(email) > 0; });
}

// A failure leaves contacts_last_synced_at alone, so it still tells the last success. This saves
// and announces on each call, even if the same error is recorded again.
void update_account_sync_state(const spine::AppHandle& h, const std::string& account_id, bool success,
                               const std::optional<std::string>& error) {
  const std::uint64_t now = unix_seconds_now();
  change_account(h, account_id, true, [&](accounts::Account& a) {
    if (success) {
      a.contacts_last_synced_at = now;
      a.contacts_last_sync_error.reset();
    } else {
      a.contacts_last_sync_error = error;
    }
    return true;
  });
}

// An unchanged flag returns false, which avoids a write and an event.
void update_account_scope(const spine::AppHandle& h, const std::string& account_id, bool granted) {
  change_account(h, account_id, false, [&](accounts::Account& a) {
    if (a.contacts_scope_granted == granted) return false;
    a.contacts_scope_granted = granted;
    return true;
  });
}

void clear_account_sync_error(const spine::AppHandle& h, const std::string& account_id) {
  change_account(h, account_id, false, [&](accounts::Account& a) {
    if (!a.contacts_last_sync_error) return false;
    a.contacts_last_sync_error.reset();
    return true;
  });
}

// The parameters are taken by value because the coroutine suspends and must own them across each
// wait.
asio::awaitable<AccountSync> sync_account_inner(spine::AppHandle h, accounts::Account account) {
  AccountSync sync;
  sync.result.account_email = account.email;
  sync.result.provider = account.provider;
  // This result and the unknown provider below are only returned, not recorded on the account.
  if (!account.enabled || !account.contacts_sync_enabled) {
    sync.result.error = "disabled";
    co_return sync;
  }
  if (!accounts::is_known_provider_kind(account.provider)) {
    sync.result.error = "unknown provider " + account.provider;
    co_return sync;
  }

  auto reader = provider::for_kind(account.provider);
  // A reader that goes on after being told to stop still ends as aborted.
  auto stopped = std::make_shared<bool>(false);
  // The callback is moved into the reader, so the flag is shared to be readable here afterwards.
  // Once set it stays set, even if the cancel flag is cleared before the read ends.
  provider::ContactProgress progress = [h, email = account.email, kind = account.provider, stopped](
                                           std::uint64_t fetched, std::optional<std::uint64_t> total,
                                           std::uint64_t valid) {
    emit_account_progress(h, email, kind, fetched, total, valid);
    if (should_abort_account_sync(h, email)) *stopped = true;
    return *stopped;
  };
  std::expected<provider::ContactRead, std::string> read = std::unexpected(std::string());
  try {
    read = co_await reader->read_contacts(h, account, std::move(progress));
  } catch (const std::exception& e) {
    // Only the error is kept here; co_await is not allowed in a catch handler, so the recording
    // follows below.
    read = std::unexpected(std::string("Contact reader failed: ") + e.what());
  }
  // Applies only to a read that succeeded; a failed one keeps its own error.
  if (read && *stopped) read = std::unexpected(std::string("ABORTED"));

  if (!read) {
    const std::string error = read.error();
    auto record = [h, id = account.id, error, scoped = reader->has_contacts_scope()] {
      // Only this error withdraws the scope; after others, such as a network failure, the flag
      // stays as it was.
      if (error == "INSUFFICIENT_SCOPE" && scoped) update_account_scope(h, id, false);
      update_account_sync_state(h, id, false, error);
    };
    co_await rt::on_local(std::move(record));
    sync.result.error = error;
    co_return sync;
  }

  // The count is taken before the contacts are moved out.
  sync.result.fetched = read->contacts.size();
  sync.contacts = std::move(read->contacts);
  if (reader->has_contacts_scope()) {
    // A reader that does not report the scope counts as granted, since the read succeeded.
    auto scope = [h, id = account.id, granted = read->scope_granted.value_or(true)] { update_account_scope(h, id, granted); };
    co_await rt::on_local(std::move(scope));
  }
  co_return sync;
}

// An account list that cannot be read counts as not listed, so the caller discards the contacts
// instead of saving them.
bool account_still_listed(const spine::AppHandle& h, const std::string& account_id) {
  auto list = accounts::load_accounts(h);
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const accounts::Account& a) { return a.id == account_id; });
}

std::expected<MergeOutcome, std::string> merge_and_save(const spine::AppHandle& h, const accounts::Account& account,
                                                        AccountSync& sync, const std::function<bool()>& keep) {
  std::expected<MergeOutcome, std::string> outcome = MergeOutcome::Discarded;
  {
    // keep() and the save share one hold of the lock. A drop_source_and_save arriving in between
    // has to wait, so it runs after the merge and takes the source off again.
    auto held = lock_store();
    if (keep()) {
      auto saved = update_state(h, [&](ContactsState& s) {
        merge_source_contacts(s.contacts, source_for_provider(account.provider, account.email), std::move(sync.contacts));
      });
      if (saved) outcome = MergeOutcome::Saved;
      else outcome = std::unexpected(saved.error());
    }
  }
  // Runs after the store lock is released. A discarded merge leaves the account's fields
  // untouched.
  if (!outcome) {
    sync.result.error = outcome.error();
    sync.result.fetched = 0;
    update_account_sync_state(h, account.id, false, outcome.error());
  } else if (*outcome == MergeOutcome::Saved) {
    update_account_sync_state(h, account.id, true);
  }
  return outcome;
}

asio::awaitable<std::expected<AccountSyncResult, std::string>> contacts_sync_account(spine::AppHandle h,
                                                                                     std::string account_email) {
  auto find = [h, account_email]() -> std::optional<accounts::Account> {
    auto list = accounts::load_accounts(h);
    if (!list) return std::nullopt;
    for (auto& a : *list)
      if (a.email == account_email) return a;
    return std::nullopt;
  };
  auto account = co_await rt::on_local(std::move(find));
  if (!account) co_return std::unexpected("Account " + account_email + " not found");

  AccountSync sync = co_await sync_account_inner(h, *account);
  // Captures account and sync by reference, which holds because the coroutine waits for the call
  // and keeps both in its frame.
  auto finish = [h, &account, &sync]() -> AccountSyncResult {
    if (!sync.read_ok()) {
      // The store is rewritten as it stands, as after any direct sync.
      (void)update_state(h, [](ContactsState&) {});
      return sync.result;
    }
    bool gone = false;
    auto merged = merge_and_save(h, *account, sync, [&] {
      gone = !account_still_listed(h, account->id);
      return !gone;
    });
    // When the account is gone, merged holds Discarded, which is not an error, so the failure has
    // to be written into the result here.
    if (merged && gone) {
      sync.result.error = "Account " + account->email + " not found";
      sync.result.fetched = 0;
    }
    return sync.result;
  };
  co_return co_await rt::on_local(std::move(finish));
}

}  // namespace contacts
