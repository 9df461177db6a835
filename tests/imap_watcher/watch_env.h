// Shared set-up of the watcher tests: a private Secret Service and one
// private Dovecot per program, shortened watcher delays, captured events and
// a fresh application-data folder per test.
#pragma once
#include "account_list/account_store.h"
#include "account_list/secrets.h"
#include "spine/app_handle.h"
#include "spine/events.h"
#include "imap/watcher.h"
#include "peers/icloud_imap_env.h"
#include "peers/keyring_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <set>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace watch_env {

using namespace std::chrono_literals;

inline const std::string kPassword = "abcd-efgh-ijkl-mnop";

class Env : public peers::IcloudImapEnv {
 public:
  explicit Env(std::vector<std::string> users) : IcloudImapEnv(std::move(users), kPassword, "tandrel-watch-data") {}
  void SetUp() override {
    // Before anything talks to D-Bus.
    keyring_ = std::make_unique<peers::KeyringPeer>();
    IcloudImapEnv::SetUp();
  }
  void TearDown() override {
    // The base environment goes down first, so the keyring peer outlives whatever the base still
    // runs during its own tear-down, the reverse of SetUp().
    IcloudImapEnv::TearDown();
    keyring_.reset();
  }

 private:
  // Held by pointer because an Env is constructed while the program's globals are initialised; the
  // peer is started only in SetUp().
  std::unique_ptr<peers::KeyringPeer> keyring_;
};

// Fields not set here keep the defaults of WatchTimings. With a back-off that doubles up to its
// cap, these delays give waits of 200, 400, 800 and then 1500 ms.
inline imap::WatchTimings quick_timings() {
  imap::WatchTimings t;
  t.first_reconnect_delay = 200ms;
  t.max_reconnect_delay = 1500ms;
  t.poll_pause = 200ms;
  t.give_up_span = 0ms;  // given up after the fewest failed passes
  return t;
}

struct Event {
  std::string name;
  nlohmann::ordered_json payload;
};

// Events emitted while it lives; waits end on a predicate or a generous
// deadline (a deadline that passes fails the test, it measures nothing).
class EventCapture {
 public:
  EventCapture() {
    // The sink captures this, so a capture must stay at one address while it is registered.
    id_ = spine::add_event_sink([this](const std::string& name, const nlohmann::ordered_json& payload) {
      {
        // The inner scope releases the mutex before the notify, so a woken waiter can take it at
        // once.
        std::lock_guard lock(mutex_);
        events_.push_back({name, payload});
      }
      cv_.notify_all();
    });
  }
  ~EventCapture() { spine::remove_event_sink(id_); }

  // Returns a copy, so callers can loop over it without the lock while further events arrive.
  std::vector<Event> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // An empty account matches every event of that name. The key depends on the event: "id" for
  // "account:status", "accountId" for the mail events.
  std::vector<Event> named(const std::string& name, const std::string& account_key = "",
                           const std::string& account = "") {
    std::vector<Event> out;
    for (auto& e : all())
      if (e.name == name && (account.empty() || e.payload.value(account_key, std::string()) == account))
        out.push_back(e);
    return out;
  }
  // "mail:new" events of one account with this subject.
  std::size_t count_subject(const std::string& account, const std::string& subject) {
    std::size_t n = 0;
    for (auto& e : named("mail:new", "accountId", account))
      if (e.payload.value("subject", std::string()) == subject) ++n;
    return n;
  }
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held, so it must use the vector it is given; calling all(),
    // named() or size() from it would lock the same mutex twice. It is tested before the first
    // sleep, so events that came earlier count, and at the deadline its last result is returned.
    return cv_.wait_for(lock, limit, [&] { return done(events_); });
  }
  // Waits until `n` events match.
  bool wait_count(const std::function<bool(const Event&)>& match, std::size_t n,
                  std::chrono::milliseconds limit = 30s) {
    return wait_for(
        [&](const std::vector<Event>& events) {
          std::size_t k = 0;
          for (auto& e : events)
            if (match(e)) ++k;
          // Counts from the start of the capture, not from this call: to wait for one more event,
          // pass the present count plus one.
          return k >= n;
        },
        limit);
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  int id_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

inline std::function<bool(const Event&)> is_status(const std::string& id, const std::string& status) {
  // Captures copies of the strings, so the matcher stays valid after the arguments are gone.
  return [=](const Event& e) {
    return e.name == "account:status" && e.payload.value("id", std::string()) == id &&
           e.payload.value("status", std::string()) == status;
  };
}

inline std::function<bool(const Event&)> is_mail(const std::string& id, const std::string& subject) {
  return [=](const Event& e) {
    return e.name == "mail:new" && e.payload.value("accountId", std::string()) == id &&
           e.payload.value("subject", std::string()) == subject;
  };
}

inline std::function<bool(const Event&)> is_named(const std::string& name, const std::string& id) {
  return [=](const Event& e) { return e.name == name && e.payload.value("accountId", std::string()) == id; };
}

inline accounts::Account icloud_account(const std::string& id, const std::string& email) {
  accounts::Account a;
  a.id = id;
  a.provider = "icloud";
  a.email = email;
  a.status = "connected";
  a.password = kPassword;
  return a;
}

inline std::string message(const std::string& subject, const std::string& extra_headers = "") {
  return "From: Sender <sender@example.com>\r\nTo: me@mail.test\r\n" + extra_headers + "Subject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.com>\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\nBody of " +
         subject + ".\r\n";
}

// A fresh application-data folder and the handle that uses it.
class DataDir {
 public:
  DataDir() : dir_(peers::make_temp_dir("tandrel-watch-app")) {
    // The handle points into this object, so a copied DataDir would still refer to the state of
    // the first.
    handle.state = &state;
    handle.data_dir = dir_;
  }
  ~DataDir() { peers::remove_tree(dir_); }
  void save(const std::vector<accounts::Account>& list) {
    auto r = accounts::save_accounts(handle, list);
    if (!r) throw std::runtime_error("save_accounts: " + r.error());
  }
  std::vector<accounts::Account> load() {
    auto r = accounts::load_accounts(handle);
    if (!r) throw std::runtime_error("load_accounts: " + r.error());
    return *r;
  }
  accounts::Account load(const std::string& id) {
    for (auto& a : load())
      if (a.id == id) return a;
    throw std::runtime_error("no account " + id);
  }

  spine::AppState state;
  spine::AppHandle handle;

 private:
  std::string dir_;
};

// One running watcher, stopped when it goes out of scope.
class RunningWatcher {
 public:
  RunningWatcher(const spine::AppHandle& h, const accounts::Account& a)
      : stop_(imap::watch_account(h, a, a.password)) {}
  ~RunningWatcher() { stop(); }
  void stop() {
    // stop_ is kept, so after an explicit stop() the destructor asks a second time. This does not
    // wait for a pass under way to end.
    if (stop_) stop_->request_stop();
  }

 private:
  std::shared_ptr<imap::WatchStop> stop_;
};

// "17-Dec-2026 10:00:00 +0000" for a time `hours` back.
inline std::string internal_date_hours_ago(int hours) {
  std::time_t t = std::time(nullptr) - hours * 3600;
  std::tm tm{};
  // Broken down in UTC, which makes the literal +0000 in the format true.
  gmtime_r(&t, &tm);
  char out[40];
  std::strftime(out, sizeof out, "%d-%b-%Y %H:%M:%S +0000", &tm);
  return out;
}

// The numbers a set names, "*" being `top`.
inline std::set<std::uint32_t> set_members(const std::string& set, std::uint32_t top) {
  std::set<std::uint32_t> out;
  std::size_t i = 0;
  while (i < set.size()) {
    // Without a further comma the item runs to the end of the set. For "101:103,500" the items are
    // "101:103" and "500", giving 101, 102, 103 and 500.
    std::size_t comma = std::min(set.find(',', i), set.size());
    std::string item = set.substr(i, comma - i);
    auto colon = item.find(':');
    auto value = [&](const std::string& v) { return v == "*" ? top : static_cast<std::uint32_t>(std::stoul(v)); };
    std::uint32_t a = value(item.substr(0, colon));
    std::uint32_t b = colon == std::string::npos ? a : value(item.substr(colon + 1));
    // A range may run backwards: "104:*" with top 103 becomes 103 to 104, so it still names the
    // last message, as IMAP has it.
    if (a > b) std::swap(a, b);
    // The second bound keeps a huge range short: with top 103, "1:4294967295" ends at 1103, where
    // n <= b alone would hold for every 32-bit value and never end. Numbers past the bound are
    // left out.
    for (std::uint32_t n = a; n <= b && n <= top + 1000; ++n) out.insert(n);
    i = comma + 1;
  }
  return out;
}

inline std::uint64_t now_ms() {
  // Wall-clock time since the Unix epoch, because tests subtract days from it to make the stored
  // marks.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace watch_env
