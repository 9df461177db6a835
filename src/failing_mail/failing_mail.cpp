/*
 * Counts failed fetches per account and message in memory and mirrors the record in a JSON file
 * that outlives the process. A question or change takes mutex_, reads the file if that has not
 * happened yet, and works on all_; a change then raises changes_ and queues at most one write on
 * the local pool. That write takes write_mutex_ first, and mutex_ only while it turns the state
 * into bytes, so other callers can go on during the disk write. Functions ending in _locked expect
 * mutex_ to be held already. The free functions at the top convert the record to and from JSON and
 * apply the size bound.
 */
#include "failing_mail/failing_mail.h"

#include "platform/kv_store/file_io.h"
#include "platform/kv_store/stored_json.h"
#include "platform/runtime/runtime.h"
#include "spine/log.h"
#include "spine/stored_file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

namespace failing_mail {

namespace {

// Not ordered_json: its objects look each key up one by one, so reading a
// record of many entries took time with the square of their number.
using Json = nlohmann::json;

constexpr spine::StoredFileSpec kSpec{.tag = "failing_mail", .what = "The record of failing mail"};

void log_stage(std::string_view stage, std::string_view detail) {
  spine::write_log_line(fmt::format("[tandrel:failing_mail] stage={} {}", stage, detail));
}

// An absent key reads as 0 and is no error. A negative number, a fraction or a value above max is
// refused rather than cut: with the 32-bit max, 4294967295 passes and 4294967296 does not.
std::expected<std::uint64_t, std::string> read_number(const Json& j, std::string_view key, std::uint64_t max) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max)
    return std::unexpected(fmt::format("`{}` is not an unsigned number in range", key));
  return it->get<std::uint64_t>();
}

// Makes room down to the bound in one pass; answers how many went.
std::size_t drop_longest_failing(AccountFailures& failures) {
  if (failures.size() <= kMaxPerAccount) return 0;
  const std::size_t over = failures.size() - kMaxPerAccount;
  std::vector<AccountFailures::iterator> all;
  all.reserve(failures.size());
  for (auto it = failures.begin(); it != failures.end(); ++it) all.push_back(it);
  // Only the split matters, not the full order: with 503 entries `over` is 3, and the three
  // smallest first_ms values move to positions 0 to 2, which the loop erases. Erasing from a
  // std::map leaves iterators to the other entries valid, so the collected ones can be used in
  // turn.
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(over), all.end(),
                   [](const auto& a, const auto& b) { return a->second.first_ms < b->second.first_ms; });
  for (std::size_t i = 0; i < over; ++i) failures.erase(all[i]);
  return over;
}

// One malformed message fails the whole account; a partial result is never returned, and parse_all
// drops the account on the error.
std::expected<AccountFailures, std::string> parse_account(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("an account entry is not an object"));
  AccountFailures out;
  for (const auto& [key, value] : j.items()) {
    if (!value.is_object()) return std::unexpected(fmt::format("message {} is not an object", spine::quote_for_log(key)));
    Failure f;
    auto first = read_number(value, "first", std::numeric_limits<std::uint64_t>::max());
    auto count = read_number(value, "count", std::numeric_limits<std::uint32_t>::max());
    auto window = read_number(value, "window", std::numeric_limits<std::uint64_t>::max());
    if (!first || !count || !window) return std::unexpected(!first ? first.error() : !count ? count.error() : window.error());
    auto reported = value.find("reported");
    if (reported != value.end() && !reported->is_boolean())
      return std::unexpected(std::string("`reported` is not true or false"));
    f.first_ms = *first;
    f.count = static_cast<std::uint32_t>(*count);
    f.window_ms = *window;
    f.reported = reported != value.end() && reported->get<bool>();
    out[key] = f;
  }
  return out;
}

Json to_json(const AllFailures& all) {
  Json accounts = Json::object();
  for (const auto& [id, failures] : all) {
    // account_locked creates an empty record for an account merely asked about; skipping those
    // here keeps them out of the file.
    if (failures.empty()) continue;
    Json entry = Json::object();
    for (const auto& [key, f] : failures)
      entry[key] = Json{{"first", f.first_ms}, {"count", f.count}, {"reported", f.reported}, {"window", f.window_ms}};
    accounts[id] = std::move(entry);
  }
  return Json{{"version", kVersion}, {"accounts", std::move(accounts)}};
}

// A wrong type in one account's entry drops that entry; anywhere else the
// whole file is unreadable.
std::expected<AllFailures, std::string> parse_all(std::string_view text, std::vector<std::string>& dropped) {
  auto parsed = kv::parse_stored_json<Json>(text);
  if (!parsed) return std::unexpected("unparsable: " + parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("the file is not a JSON object"));
  auto version = read_number(j, "version", std::numeric_limits<std::uint32_t>::max());
  if (!version) return std::unexpected(version.error());
  // A missing version was read as 0, so it fails here just like a foreign one. A missing
  // `accounts` below is simply an empty record.
  if (*version != kVersion) return std::unexpected(fmt::format("version {} where {} was expected", *version, kVersion));
  AllFailures all;
  auto accounts = j.find("accounts");
  if (accounts == j.end()) return all;
  if (!accounts->is_object()) return std::unexpected(std::string("`accounts` is not an object"));
  for (const auto& [id, value] : accounts->items()) {
    auto account = parse_account(value);
    if (!account) {
      dropped.push_back(fmt::format("account={} error={}", spine::quote_for_log(id), account.error()));
      continue;
    }
    // More than the record ever keeps: the rest is kept, not all of it.
    if (const std::size_t over = drop_longest_failing(*account); over != 0)
      dropped.push_back(fmt::format("account={} error={} entries over the {} kept, those failing longest",
                                    spine::quote_for_log(id), over, kMaxPerAccount));
    all[id] = std::move(*account);
  }
  return all;
}

}  // namespace

std::string imap_key(std::uint32_t uid_validity, std::uint32_t uid) { return fmt::format("{}:{}", uid_validity, uid); }

std::expected<AllFailures, std::string> load_failing_mail(const std::string& path) {
  spine::StoredParser<AllFailures> parse = [](std::string_view text) -> std::expected<spine::ParsedFile<AllFailures>, std::string> {
    spine::ParsedFile<AllFailures> out;
    auto all = parse_all(text, out.dropped);
    if (!all) return std::unexpected(all.error());
    out.value = std::move(*all);
    // New text is supplied only when something was dropped. The replace handler swaps invalid
    // UTF-8 for the replacement character, where dump would otherwise throw.
    if (!out.dropped.empty()) out.rewritten = to_json(out.value).dump(2, ' ', false, Json::error_handler_t::replace);
    return out;
  };
  auto read = spine::read_stored_file(path, kSpec, parse);
  if (!read) return std::unexpected(read.error());
  return std::move(read->value);
}

// Writes the given record at once on the calling thread and hands a failure back as text. Store
// has its own path in write_pending, which reports failures in the log only.
std::expected<void, std::string> save_failing_mail(const std::string& path, const AllFailures& all) {
  std::string bytes;
  try {
    bytes = to_json(all).dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("The record of failing mail could not be saved: ") + e.what());
  }
  if (auto written = kv::replace_file(path, bytes, 0600); !written) {
    log_stage("save_failed", "error=" + written.error());
    return std::unexpected("The record of failing mail could not be saved: " + written.error());
  }
  spine::harden_file_permissions(path);
  return {};
}

// The check now_ms >= first_ms keeps the unsigned subtraction from wrapping when the clock was set
// back. With min_count 3, span_ms 1000 and first_ms 5000, a count of 4 is not yet due at 5900 but
// is at 6000.
bool due_to_give_up(const Failure& f, std::uint32_t min_count, std::uint64_t span_ms, std::uint64_t now_ms) {
  return f.count >= min_count && now_ms >= f.first_ms && now_ms - f.first_ms >= span_ms;
}

#ifdef TANDREL_TEST_BUILD
namespace {
std::atomic<std::uint64_t> reads_off_pool{0};
}  // namespace
std::uint64_t reads_off_the_local_pool() { return reads_off_pool.load(); }
#endif

void Store::load_locked() {
  if (!loaded_) {
    // Set before the read, so a failed read is not tried again. all_ then stays empty and
    // read_problem_ makes save_locked and write_pending return early: counting goes on in memory
    // only.
    loaded_ = true;
    if (!path_.empty()) {
#ifdef TANDREL_TEST_BUILD
      if (!rt::runtime().local().get_executor().running_in_this_thread()) reads_off_pool.fetch_add(1);
#endif
      auto read = load_failing_mail(path_);
      if (read) all_ = std::move(*read);
      else {
        read_problem_ = read.error();
        log_stage("load_failed", "error=" + read.error());
      }
    }
  }
}

// The reference points into all_, so use it only while mutex_ is held.
AccountFailures& Store::account_locked(const std::string& account) {
  load_locked();
  return all_[account];
}

// `failures` may be the stored record or, from replace, a copy not stored yet; saving is left to
// the caller either way.
void Store::bound_locked(const std::string& account, AccountFailures& failures) {
  if (const std::size_t over = drop_longest_failing(failures); over != 0) {
    dropped_[account].unlogged += over;
    log_dropped_locked(false);
  }
}

// One line per account with a count, so that many failing messages cannot
// fill the log (and rotate its history away) a line per entry.
void Store::log_dropped_locked(bool all_due) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [account, d] : dropped_) {
    if (d.unlogged == 0) continue;
    // A default time_point means no line was written for this account yet, so its first drop is
    // logged at once. With a line at 0 s, drops at 10 s and 20 s only add to unlogged, and one at
    // 65 s logs count=3.
    if (!all_due && d.logged != std::chrono::steady_clock::time_point{} && now - d.logged < kDroppedLogInterval)
      continue;
    log_stage("dropped", fmt::format("account={} count={} kept={}", spine::quote_for_log(account), d.unlogged,
                                     kMaxPerAccount));
    d.unlogged = 0;
    d.logged = now;
  }
}

void Store::save_locked() {
  if (path_.empty() || read_problem_) return;
  ++changes_;
  // A write already queued reads changes_ when it runs, so it takes this change along.
  if (std::exchange(write_queued_, true)) return;
  asio::post(rt::runtime().local(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;  // its destructor wrote what waited
    {
      std::lock_guard lock(self->mutex_);
      // Cleared before the write begins, so that a change made while the bytes go to disk queues
      // another task. Cleared afterwards, such a change could stay in memory until the next one.
      self->write_queued_ = false;
    }
    self->write_pending();
  });
}

void Store::write_pending() {
  // Lock order: write_mutex_ first, then mutex_. Calling this with mutex_ held would deadlock.
  std::lock_guard writing(write_mutex_);
  std::string bytes;
  std::uint64_t upto = 0;
  {
    std::lock_guard lock(mutex_);
    log_dropped_locked(false);
    if (written_ == changes_ || path_.empty() || read_problem_) return;
    // Remembers which state the bytes hold. If changes_ is 5 here and a sixth change comes during
    // the disk write, written_ becomes 5, and the task queued for the sixth still finds something
    // to write.
    upto = changes_;
    try {
      bytes = to_json(all_).dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
      log_stage("save_failed", fmt::format("error={}", spine::quote_for_log(e.what())));
      written_ = upto;
      return;
    }
  }
  if (auto written = kv::replace_file(path_, bytes, 0600); !written) log_stage("save_failed", "error=" + written.error());
  else spine::harden_file_permissions(path_);
  std::lock_guard lock(mutex_);
  written_ = upto;
}

Store::~Store() {
  {
    std::lock_guard lock(mutex_);
    log_dropped_locked(true);
  }
  write_pending();
}

void Store::flush() {
  {
    // Released before write_pending, which locks mutex_ again; std::mutex must not be locked twice
    // by one thread.
    std::lock_guard lock(mutex_);
    log_dropped_locked(true);
  }
  write_pending();
}

std::optional<Failure> Store::find(const std::string& account, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& failures = account_locked(account);
  auto it = failures.find(key);
  if (it == failures.end()) return std::nullopt;
  return it->second;
}

Failure Store::note_failure(const std::string& account, const std::string& key, std::uint64_t now_ms,
                            std::uint64_t window_ms) {
  std::lock_guard lock(mutex_);
  // A removed account is answered as if this were its first failure, and nothing is stored, so a
  // watcher still stopping cannot bring it back into the file.
  if (removed_.contains(account)) return Failure{now_ms, 1, false, window_ms};
  auto& failures = account_locked(account);
  // A new entry starts at 0 because the shared increment below makes it 1. A known one keeps its
  // first_ms.
  auto [it, added] = failures.try_emplace(key, Failure{now_ms, 0, false, window_ms});
  // Keeps the earliest window start, 0 meaning none: a stored 0 takes 500, then 300 replaces it,
  // and a later 700 or 0 changes nothing.
  if (!added && window_ms != 0 && (it->second.window_ms == 0 || window_ms < it->second.window_ms))
    it->second.window_ms = window_ms;
  if (it->second.count < std::numeric_limits<std::uint32_t>::max()) ++it->second.count;
  // Copied before the bound is applied, since bound_locked may erase this very entry and leave
  // `it` dangling.
  const Failure out = it->second;
  bound_locked(account, failures);
  save_locked();
  return out;
}

void Store::replace(const std::string& account, AccountFailures failures) {
  std::lock_guard lock(mutex_);
  if (removed_.contains(account)) return;
  auto& kept = account_locked(account);
  // Bounded before the comparison, so a copy that trims down to what is already kept causes no
  // write.
  bound_locked(account, failures);
  if (kept == failures) return;
  kept = std::move(failures);
  save_locked();
}

void Store::set_reported(const std::string& account, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& failures = account_locked(account);
  auto it = failures.find(key);
  if (it == failures.end() || it->second.reported) return;
  it->second.reported = true;
  save_locked();
}

void Store::forget(const std::string& account, const std::string& key) {
  std::lock_guard lock(mutex_);
  if (account_locked(account).erase(key) != 0) save_locked();
}

void Store::forget_if(const std::string& account, const std::function<bool(const std::string&, const Failure&)>& drop) {
  std::lock_guard lock(mutex_);
  // `drop` runs with mutex_ held, so it must not call back into this store.
  if (std::erase_if(account_locked(account), [&](const auto& e) { return drop(e.first, e.second); }) != 0) save_locked();
}

AccountFailures Store::of(const std::string& account) {
  std::lock_guard lock(mutex_);
  return account_locked(account);
}

std::optional<std::string> Store::read_problem() {
  std::lock_guard lock(mutex_);
  load_locked();
  return read_problem_;
}

void Store::load() {
  std::lock_guard lock(mutex_);
  load_locked();
}

void Store::drop_account(const std::string& account) {
  std::lock_guard lock(mutex_);
  // Loaded first: otherwise the erase would find nothing, and a later load would bring the
  // account's entries back from disk.
  load_locked();
  removed_.insert(account);
  dropped_.erase(account);
  if (all_.erase(account) != 0) save_locked();
}

std::shared_ptr<Store> store_of(const spine::AppHandle& handle) {
  // Without shared state each call gets a memory-only store of its own, so nothing counted in it
  // is seen through another call.
  if (!handle.state) return std::make_shared<Store>(std::string());
  return handle.state->failing_mail.with([&](std::shared_ptr<Store>& store) {
    if (!store) store = std::make_shared<Store>(handle.data_dir.empty() ? std::string() : handle.path(kFileName));
    return store;
  });
}

asio::awaitable<void> read_on_local(std::shared_ptr<Store> store) {
  auto read = [store = std::move(store)] { store->load(); };
  co_await rt::on_local(std::move(read));
}

void flush_store_of(const spine::AppHandle& handle) {
  if (!handle.state) return;
  // Only the pointer is copied out inside `with`; the flush and its disk write come after it has
  // returned. No store is made here, since without one nothing can be waiting.
  if (auto store = handle.state->failing_mail.with([](std::shared_ptr<Store>& s) { return s; })) store->flush();
}

}  // namespace failing_mail
