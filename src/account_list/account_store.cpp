#include "account_list/account_store.h"

#include "account_list/secrets.h"
#include "account_list/provider_kinds.h"
#include "spine/log.h"
#include "platform/kv_store/file_io.h"
#include "spine/stored_file.h"
#include "platform/runtime/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace accounts {

namespace {

constexpr std::string_view kFileName = "accounts.json";

std::recursive_mutex& list_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::atomic<bool> account_mode_coercion_logged{false};  // ACCOUNT_MODE_COERCION_LOGGED
std::atomic<bool> migration_queued{false};

std::mutex recorder_mutex;
AccountAliasRecorder alias_recorder;

std::atomic<std::size_t> file_replacements{0};

// The catch-up marks move with every pass of a watcher, and a rewrite of the
// whole list (with its fsync) each time cost several per message. A mark
// moved forward waits here and reaches the file at most once per interval,
// when a watcher stops, and at quit: a kill loses that much movement at
// most, and the mail then announced again is the interface's to tell apart.
// A mark set for the first time or moved back is written at once: left
// later than mail not yet announced, it would skip that mail after a kill.
// Lock order: the list lock, then this one.
struct PendingMarks {
  std::optional<std::uint64_t> last_polled_at;
  std::optional<std::uint64_t> catchup_since_ms;
};
struct PendingFile {
  spine::AppHandle app;
  std::map<std::string, PendingMarks> by_id;
};
std::mutex marks_mutex;
std::map<std::string, PendingFile> pending_marks;  // by the list's path
bool mark_flush_scheduled = false;
// A timer started before a discard finds a newer generation and writes
// nothing: it must not write the marks of whatever came after the discard.
std::uint64_t mark_flush_generation = 0;
std::chrono::milliseconds mark_write_interval = kMarkWriteInterval;

void overlay_pending_marks(const std::string& path, std::vector<Account>& list) {
  std::lock_guard lock(marks_mutex);
  auto file = pending_marks.find(path);
  if (file == pending_marks.end()) return;
  for (auto& a : list) {
    auto it = file->second.by_id.find(a.id);
    if (it == file->second.by_id.end()) continue;
    if (it->second.last_polled_at) a.last_polled_at = it->second.last_polled_at;
    if (it->second.catchup_since_ms) a.catchup_since_ms = it->second.catchup_since_ms;
  }
}

void schedule_mark_flush() {
  std::chrono::milliseconds wait;
  std::uint64_t generation;
  {
    std::lock_guard lock(marks_mutex);
    if (mark_flush_scheduled) return;
    mark_flush_scheduled = true;
    wait = mark_write_interval;
    generation = mark_flush_generation;
  }
  auto timer = std::make_shared<asio::steady_timer>(rt::runtime().io(), wait);
  timer->async_wait([timer, generation](const std::error_code&) {
    {
      std::lock_guard lock(marks_mutex);
      if (generation != mark_flush_generation) return;
    }
    asio::post(rt::runtime().local(), [] { flush_catchup_marks(); });
  });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The list in the file, or an empty one when there is none. A failed read is
// tried again and reported, the file left where it is; content that is not a
// list is set aside whole, and a refused record alone (the original kept in
// the set-aside copy).
std::expected<std::vector<Account>, std::string> read_account_list(const std::string& path) {
  static constexpr spine::StoredFileSpec spec{.tag = "accounts", .what = "The account list"};
  spine::StoredParser<std::vector<Account>> parse =
      [](std::string_view text) -> std::expected<spine::ParsedFile<std::vector<Account>>, std::string> {
    auto records = parse_account_records(text);
    if (!records) return std::unexpected(records.error());
    spine::ParsedFile<std::vector<Account>> out{std::move(records->accounts), std::move(records->dropped), {}};
    if (!out.dropped.empty()) out.rewritten = write_pretty(records->kept);
    return out;
  };
  auto read = spine::read_stored_file(path, spec, parse);
  if (!read) return std::unexpected(read.error());
  return std::move(read->value);
}

void coerce_modes(std::vector<Account>& list) {
  for (auto& account : list) {
    if (!account.mode || *account.mode == "live" || *account.mode == "learning") continue;
    bool expected = false;
    if (account_mode_coercion_logged.compare_exchange_strong(expected, true))
      spine::write_log_line("[tandrel:accounts] stage=invalid_mode account=" + account.id + " mode=" +
                          spine::quote_for_log(*account.mode) + " action=coerced_to_learning");
    account.mode = "learning";
  }
}

// The passwords the file holds now, by account id: the only ones a rewrite
// may keep, since a new password is never written to disk.
std::map<std::string, std::string> passwords_in_file(const std::string& path) {
  std::map<std::string, std::string> out;
  auto file = kv::read_whole_file(path);
  if (!file) return out;
  auto list = parse_account_list(*file);
  if (!list) return out;
  for (const auto& a : *list)
    if (!a.password.empty()) out[a.id] = a.password;
  return out;
}

Json file_record(const Account& account, const std::map<std::string, std::string>& in_file, bool& kept) {
  Json j = account;
  auto old = in_file.find(account.id);
  if (account.password.empty() || old == in_file.end() || old->second != account.password ||
      is_secret_stored(account.id, account.password))
    return j;
  // An older file's password, not yet confirmed by the secret store.
  kept = true;
  Json out = Json::object();
  for (auto& [key, value] : j.items()) {
    out[key] = value;
    if (key == "enabled") out["password"] = account.password;
  }
  return out;
}

// Drops from the file every password the secret store now holds.
void drop_stored_passwords(const std::string& path, const spine::AppHandle& app) {
  auto lock = lock_account_list();
  auto file = kv::read_whole_file(path);
  if (!file) return;
  auto list = parse_account_list(*file);
  if (!list) return;  // the next load sets it aside
  bool any = false;
  for (const auto& a : *list) any = any || (!a.password.empty() && is_secret_stored(a.id, a.password));
  if (any) (void)write_accounts_file(app, *list);
}

// Moves the file's passwords into the secret store, on the keyring thread.
void queue_password_migration(const spine::AppHandle& app) {
  if (migration_queued.exchange(true)) return;
  post_secret_job([app] {
    migration_queued = false;
    (void)load_accounts(app);
  });
}

}  // namespace

AccountListLock::AccountListLock() : lock_(list_mutex()) {}

AccountListLock lock_account_list() { return AccountListLock(); }

std::expected<std::string, std::string> accounts_path(const spine::AppHandle& app) {
  if (app.data_dir.empty()) return std::unexpected(std::string("no app data dir"));
  return app.path(kFileName);
}

std::expected<std::vector<Account>, std::string> load_accounts(const spine::AppHandle& app) {
  auto path = accounts_path(app);
  if (!path) return std::unexpected(path.error());
  std::expected<std::vector<Account>, std::string> read;
  {
    auto lock = lock_account_list();
    read = read_account_list(*path);
    if (read) overlay_pending_marks(*path, *read);
  }
  if (!read) return read;
  auto& list = *read;
  coerce_modes(list);

  const bool deferred = keyring_calls_deferred_here();
  std::vector<std::string> ids;
  for (const auto& a : list) ids.push_back(a.id);
  hydrate_secret_cache(ids);  // queued when deferred

  bool file_passwords = false;
  for (auto& account : list) {
    if (!account.password.empty()) {
      file_passwords = true;
      if (!deferred) store_account_secret(account.id, account.password);
    } else if (auto secret = cached_account_secret(account.id); secret && !secret->empty()) {
      account.password = *secret;
    }
  }
  if (file_passwords) {
    if (deferred) queue_password_migration(app);
    else drop_stored_passwords(*path, app);
  }
  return read;
}

std::expected<std::vector<Account>, std::string> get_accounts(const spine::AppHandle& app) {
  auto list = load_accounts(app);
  if (list)
    for (auto& a : *list) a.password.clear();
  return list;
}

namespace {

std::expected<void, std::string> write_file(const spine::AppHandle& app, const std::vector<Account>& list, bool& kept) {
  auto path = accounts_path(app);
  if (!path) return std::unexpected(path.error());
  auto lock = lock_account_list();
  // The folder holds private files: a missing one is created 0700 by the writer.
  ::chmod(std::filesystem::path(*path).parent_path().c_str(), 0700);

  const auto in_file = passwords_in_file(*path);
  Json records = Json::array();
  for (const auto& account : list) records.push_back(file_record(account, in_file, kept));
  auto written = kv::replace_file(*path, write_pretty(records), 0600);
  if (written) ++file_replacements;
  if (!written) {
    spine::write_log_line("[tandrel:accounts] stage=save status=error err=" + written.error());
    return std::unexpected("Failed to save the account list: " + written.error());
  }
  spine::harden_file_permissions(*path);
  return {};
}

}  // namespace

std::expected<void, std::string> write_accounts_file(const spine::AppHandle& app, const std::vector<Account>& list) {
  bool kept = false;
  return write_file(app, list, kept);
}

std::expected<void, std::string> save_accounts(const spine::AppHandle& app, const std::vector<Account>& list) {
  auto lock = lock_account_list();
  bool kept = false;
  auto written = write_file(app, list, kept);
  if (written) {
    for (const auto& a : list)
      if (!a.password.empty()) store_account_secret(a.id, a.password);  // queued: the lock is held
    if (kept) queue_password_migration(app);
  }

  AccountAliasRecorder recorder;
  {
    std::lock_guard recorder_lock(recorder_mutex);
    recorder = alias_recorder;
  }
  if (recorder) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& a : list) pairs.emplace_back(a.id, a.email);
    rt::guard("record_account_aliases", [&] { recorder(app, pairs); });
  }
  return written;
}

std::expected<bool, std::string> update_accounts(const spine::AppHandle& app,
                                                 const std::function<bool(std::vector<Account>&)>& change) {
  auto lock = lock_account_list();
  auto list = load_accounts(app);
  if (!list) return std::unexpected(list.error());
  if (!change(*list)) return false;
  auto saved = save_accounts(app, *list);
  if (!saved) return std::unexpected(saved.error());
  return true;
}

namespace {

// One cycle that applies change to every account with the id; saved only
// when change reports a change for one of them.
std::expected<void, std::string> change_account(const spine::AppHandle& app, const std::string& id,
                                                const std::function<bool(Account&)>& change) {
  auto r = update_accounts(app, [&](std::vector<Account>& list) {
    bool changed = false;
    for (auto& a : list)
      if (a.id == id) changed = change(a) || changed;
    return changed;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::expected<void, std::string> update_account_status(const spine::AppHandle& app, const std::string& id,
                                                       const std::string& status) {
  return change_account(app, id, [&](Account& a) {
    a.status = status;
    return true;
  });
}

namespace {

// Writes every mark waiting for the list at `path`; those that cannot be
// written wait for the next flush, unless a newer one came meanwhile.
std::expected<void, std::string> flush_marks_of(const std::string& path) {
  auto held = lock_account_list();
  PendingFile taken;
  {
    std::lock_guard lock(marks_mutex);
    auto it = pending_marks.find(path);
    if (it == pending_marks.end()) return {};
    taken = std::move(it->second);
    pending_marks.erase(it);
  }
  auto saved = update_accounts(taken.app, [&](std::vector<Account>& list) {
    bool changed = false;
    for (auto& a : list) {
      auto it = taken.by_id.find(a.id);
      if (it == taken.by_id.end()) continue;
      if (it->second.last_polled_at && a.last_polled_at != it->second.last_polled_at) {
        a.last_polled_at = it->second.last_polled_at;
        changed = true;
      }
      if (it->second.catchup_since_ms && a.catchup_since_ms != it->second.catchup_since_ms) {
        a.catchup_since_ms = it->second.catchup_since_ms;
        changed = true;
      }
    }
    return changed;
  });
  if (saved) return {};
  {
    std::lock_guard lock(marks_mutex);
    auto& back = pending_marks.try_emplace(path, PendingFile{taken.app, {}}).first->second;
    for (auto& [id, marks] : taken.by_id) {
      auto& now = back.by_id[id];
      if (!now.last_polled_at) now.last_polled_at = marks.last_polled_at;
      if (!now.catchup_since_ms) now.catchup_since_ms = marks.catchup_since_ms;
    }
  }
  schedule_mark_flush();
  return std::unexpected(saved.error());
}

// Notes one mark; `at_once` writes it (and all that wait beside it) now.
std::expected<void, std::string> note_mark(const spine::AppHandle& app, const std::string& id,
                                           const std::function<void(PendingMarks&)>& set, bool at_once) {
  auto path = accounts_path(app);
  if (!path) return std::unexpected(path.error());
  {
    std::lock_guard lock(marks_mutex);
    auto& file = pending_marks.try_emplace(*path, PendingFile{app, {}}).first->second;
    file.app = app;
    set(file.by_id[id]);
  }
  if (at_once) return flush_marks_of(*path);
  schedule_mark_flush();
  return {};
}

}  // namespace

std::expected<void, std::string> update_account_last_polled_at(const spine::AppHandle& app, const std::string& id,
                                                               std::uint64_t ms) {
  return note_mark(app, id, [&](PendingMarks& m) { m.last_polled_at = ms; }, false);
}

std::expected<void, std::string> update_account_catchup_since_ms(const spine::AppHandle& app, const std::string& id,
                                                                 std::uint64_t ms) {
  auto held = lock_account_list();
  auto list = load_accounts(app);
  if (!list) return std::unexpected(list.error());
  std::optional<std::uint64_t> current;
  bool listed = false;
  for (const auto& a : *list)
    if (a.id == id) {
      listed = true;
      current = a.catchup_since_ms;
    }
  if (!listed || current == ms) return {};
  return note_mark(app, id, [&](PendingMarks& m) { m.catchup_since_ms = ms; }, !current || ms < *current);
}

void flush_catchup_marks() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(marks_mutex);
    mark_flush_scheduled = false;
    for (const auto& [path, file] : pending_marks) paths.push_back(path);
  }
  for (const auto& path : paths) (void)flush_marks_of(path);
}

void flush_catchup_marks_soon() {
  asio::post(rt::runtime().local(), [] { flush_catchup_marks(); });
}

std::optional<std::string> check_provider_collision(const spine::AppHandle& app, const std::string& email,
                                                    const std::string& provider) {
  auto list = load_accounts(app);
  if (!list) return list.error();
  for (const auto& a : *list) {
    if (!ascii_iequal(a.email, email) || a.provider == provider) continue;
    return email + " is already connected as " + accounts::provider_display_name(a.provider) +
           ". Remove that account first if you want to reconnect it as " + accounts::provider_display_name(provider) + ".";
  }
  return std::nullopt;
}

void carry_over_existing_account(Account& account, const std::vector<Account>& existing) {
  for (const auto& old : existing) {
    if (!ascii_iequal(old.email, account.email) || old.provider != account.provider) continue;
    account.id = old.id;
    account.last_polled_at = old.last_polled_at;
    account.catchup_since_ms = old.catchup_since_ms;
    account.auto_unsubscribe_enabled = old.auto_unsubscribe_enabled;
    account.mode = old.mode;
    account.contacts_sync_enabled = old.contacts_sync_enabled;
    account.auto_reply_enabled = old.auto_reply_enabled;
    account.auto_reply_categories = old.auto_reply_categories;
    account.auto_reply_template = old.auto_reply_template;
    return;
  }
}

void upsert_account_preserving_order(std::vector<Account>& list, const Account& account) {
  for (auto& a : list)
    if (ascii_iequal(a.email, account.email)) {
      a = account;
      return;
    }
  list.push_back(account);
}

void delete_secrets_of_unnamed_accounts(const spine::AppHandle& app, const std::vector<Account>& list) {
  auto path = accounts_path(app);
  if (!path) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return;
  const std::filesystem::path file(*path);
  const std::string aside_prefix = file.filename().string() + ".bad-";
  std::filesystem::directory_iterator dir(file.parent_path(), ec);
  if (ec) return;
  // A copy set aside may be cut anywhere, an id included, so no reading of
  // it tells which secrets it still needs: while one exists, none goes.
  for (const auto& entry : dir)
    if (entry.path().filename().string().starts_with(aside_prefix)) {
      spine::write_log_line("[tandrel:secrets] stage=orphan_sweep status=skipped reason=set_aside_copy_present");
      return;
    }
  std::vector<std::string> ids;
  for (const auto& a : list) ids.push_back(a.id);
  delete_secrets_without_account(ids);
}

void set_account_alias_recorder(AccountAliasRecorder recorder) {
  std::lock_guard lock(recorder_mutex);
  alias_recorder = std::move(recorder);
}

std::expected<SignInRegistration, std::string> register_signed_in_account(const spine::AppHandle& app,
                                                                         Account account) {
  SignInRegistration r;
  auto held = lock_account_list();
  auto list = load_accounts(app);
  if (!list) return std::unexpected(list.error());
  const std::string fresh_id = account.id;
  carry_over_existing_account(account, *list);
  r.carried_over = account.id != fresh_id;
  for (const auto& listed : *list)
    if (ascii_iequal(listed.email, account.email)) r.replaced_ids.push_back(listed.id);
  upsert_account_preserving_order(*list, account);
  if (auto saved = save_accounts(app, *list); !saved) {
    // A secret stored for a record that never reached the file would be left behind.
    if (!r.carried_over) delete_account_secret(account.id);
    return std::unexpected("Could not save the account list: " + saved.error());
  }
  r.account = std::move(account);
  return r;
}

// Without this the next renewal would send a refresh token the provider no
// longer accepts, and the account would be stranded.
std::expected<bool, std::string> store_rotated_refresh_token(const spine::AppHandle& app, const std::string& id,
                                                             const std::string& refresh_token) {
  return update_accounts(app, [&](std::vector<Account>& list) {
    bool changed = false;
    for (auto& a : list)
      if (a.id == id && a.password != refresh_token) {
        a.password = refresh_token;
        changed = true;
      }
    return changed;
  });
}

void discard_pending_marks_for_tests() {
  std::lock_guard lock(marks_mutex);
  pending_marks.clear();
  // A timer still under way writes nothing; the next mark starts its own.
  mark_flush_scheduled = false;
  ++mark_flush_generation;
}

void set_mark_write_interval_for_tests(std::chrono::milliseconds interval) {
  std::lock_guard lock(marks_mutex);
  mark_write_interval = interval;
}

std::size_t account_file_replacements_for_tests() { return file_replacements; }

void reset_account_store_for_tests() {
  account_mode_coercion_logged = false;
  migration_queued = false;
  set_account_alias_recorder(nullptr);
  discard_pending_marks_for_tests();
  set_mark_write_interval_for_tests(kMarkWriteInterval);
}

}  // namespace accounts
