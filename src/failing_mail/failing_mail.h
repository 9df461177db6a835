// What each account's watchers know of messages whose fetch keeps failing:
// since when, how often, and whether they were given up and reported. It is
// kept per account for the whole process, so that a watcher started again
// (network change, wake, a model that answers again) goes on counting where
// the last one stopped and reports nothing twice, and in failing_mail.json,
// so that a program restart does the same. Messages are keyed by the
// provider's own identity: Gmail and Graph ids as they stand, IMAP UIDs
// under their UIDVALIDITY (imap_key). Thread-safe; each change is written
// soon after, on the runtime's local pool, never on the caller's thread (the
// watchers' tasks); changes made meanwhile go in one write. A file that
// cannot be read is left as it is and nothing is written over it.
#pragma once
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace failing_mail {

inline constexpr std::string_view kFileName = "failing_mail.json";
inline constexpr std::uint32_t kVersion = 1;
// Per account; beyond it the entries failing longest make room. A file with
// more for an account keeps the rest: the original is set aside.
inline constexpr std::size_t kMaxPerAccount = 500;
// Entries dropped for room are logged as a count, at most once an interval
// per account, and at a flush.
inline constexpr std::chrono::seconds kDroppedLogInterval{60};

struct Failure {
  std::uint64_t first_ms = 0;   // Unix ms of the first failed fetch
  std::uint32_t count = 0;      // failed passes so far
  bool reported = false;        // given up, and reported once
  std::uint64_t window_ms = 0;  // the start of the catch-up window it was found in (0: none)

  bool operator==(const Failure&) const = default;
};

using AccountFailures = std::map<std::string, Failure>;
using AllFailures = std::map<std::string, AccountFailures>;

std::string imap_key(std::uint32_t uid_validity, std::uint32_t uid);

// Absent: empty. A damaged account entry is dropped alone (the original kept
// aside); a damaged file is set aside; a failed read is the error.
std::expected<AllFailures, std::string> load_failing_mail(const std::string& path);
std::expected<void, std::string> save_failing_mail(const std::string& path, const AllFailures& all);

class Store : public std::enable_shared_from_this<Store> {
 public:
  // `path` empty: kept in memory only. Made through std::make_shared: the
  // writes queued on the local pool hold on to it.
  explicit Store(std::string path) : path_(std::move(path)) {}
  // Writes what waits.
  ~Store();

  std::optional<Failure> find(const std::string& account, const std::string& key);
  // One more failed pass at `now_ms`; answers the entry as it now stands.
  Failure note_failure(const std::string& account, const std::string& key, std::uint64_t now_ms,
                       std::uint64_t window_ms);
  void set_reported(const std::string& account, const std::string& key);
  // Read, or gone: nothing more to count.
  void forget(const std::string& account, const std::string& key);
  void forget_if(const std::string& account, const std::function<bool(const std::string&, const Failure&)>& drop);
  AccountFailures of(const std::string& account);
  // For a watcher that keeps its own working copy: the account's whole
  // record as it now stands (over the size bound, the longest failing go).
  void replace(const std::string& account, AccountFailures failures);
  // Why the file could not be read, when it could not: nothing is written then.
  std::optional<std::string> read_problem();
  // A removed account: its entries go, and nothing is kept for it again
  // (a watcher being stopped may still note a failure).
  void drop_account(const std::string& account);
  // Writes what waits now, on the calling thread (the local pool, or at quit).
  void flush();
  // Reads the file now if it was not read yet (else the first question does).
  void load();

 private:
  void load_locked();
  AccountFailures& account_locked(const std::string& account);
  void bound_locked(const std::string& account, AccountFailures& failures);
  void log_dropped_locked(bool all_due);
  void save_locked();
  void write_pending();

  std::mutex mutex_;
  std::string path_;
  bool loaded_ = false;
  // Set when a read failed: what stands there is not written over.
  std::optional<std::string> read_problem_;
  AllFailures all_;
  std::set<std::string> removed_;
  // Changes made, changes on disk, and whether a write is queued.
  std::uint64_t changes_ = 0;
  std::uint64_t written_ = 0;
  bool write_queued_ = false;
  // One write at a time, so an older one never lands after a newer.
  std::mutex write_mutex_;
  struct Dropped {
    std::uint64_t unlogged = 0;
    std::chrono::steady_clock::time_point logged{};
  };
  std::map<std::string, Dropped> dropped_;
};

// The program's one store of the handle's data folder, made at first use.
std::shared_ptr<Store> store_of(const spine::AppHandle& handle);
// Writes what the handle's store has waiting, if one was made (at quit).
void flush_store_of(const spine::AppHandle& handle);

// The store's file read, if it was not yet, on the runtime's local pool: a
// watcher awaits it before its first question, so that the read (and the
// lock held meanwhile) is no work of the runtime's task threads.
asio::awaitable<void> read_on_local(std::shared_ptr<Store> store);

#ifdef TANDREL_TEST_BUILD
// How many times a store's file was read off the runtime's local pool.
std::uint64_t reads_off_the_local_pool();
#endif

// Whether a failing message is given up now: after `min_count` failed passes
// and no sooner than `span_ms` after its first failure.
bool due_to_give_up(const Failure& f, std::uint32_t min_count, std::uint64_t span_ms, std::uint64_t now_ms);

}  // namespace failing_mail
