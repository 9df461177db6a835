// The one shared application state. It lives for the whole process; every
// lock-guarded field has its own lock and no lock covers two fields.
#pragma once
#include "platform/runtime/async_semaphore.h"
#include "platform/runtime/notify.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace failing_mail {
class Store;
}

namespace spine {

// A running background task that can be asked to stop.
struct TaskHandle {
  std::function<void()> stop;
  std::uint64_t generation = 0;
};

struct GmailTokenCache {
  std::string access_token;
  std::int64_t expires_at_ms = 0;
};

struct OutlookTokenCache {
  std::string access_token;
  std::int64_t expires_at_ms = 0;
};

// One running unsubscribe attempt; the attempt holds the same two objects.
struct ActiveUnsubscribeAttempt {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<rt::Notify> notify;
  bool manual = false;
  std::string group;  // the caller's own name for its attempts; "" for none
};

// One account's outcome of a contact sync run.
struct AccountSyncResult {
  std::string account_email;
  std::string provider;
  std::uint64_t fetched = 0;
  std::optional<std::string> error;  // absent on success

  bool operator==(const AccountSyncResult&) const = default;
};

struct AvailableUpdate {
  std::string version;
  std::string notes;
  std::string pub_date;
  bool can_install = false;
};

struct TrayBriefingStatusEntry {
  std::string schedule_id;
  std::string text;
};

template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex);
    return std::forward<F>(f)(value);
  }
};

struct AppState {
  Guarded<std::map<std::string, TaskHandle>> watchers;
  // Failing and given-up mail of every account, outliving each watcher.
  Guarded<std::shared_ptr<failing_mail::Store>> failing_mail;
  Guarded<std::map<std::string, GmailTokenCache>> gmail_tokens;
  Guarded<std::map<std::string, OutlookTokenCache>> outlook_tokens;
  Guarded<std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>>> action_locks;
  Guarded<std::map<std::string, ActiveUnsubscribeAttempt>> unsubscribe_attempts;
  // Manual and automatic attempts share these two permits.
  std::shared_ptr<rt::AsyncSemaphore> unsubscribe_gate = std::make_shared<rt::AsyncSemaphore>(2);
  std::atomic<std::uint64_t> last_app_resumed_ms{0};
  Guarded<std::deque<std::string>> contacts_queue;
  Guarded<std::vector<std::string>> contacts_scheduled;
  std::atomic<std::uint64_t> contacts_sync_index{0};
  Guarded<std::vector<AccountSyncResult>> contacts_results;
  Guarded<std::set<std::string>> contacts_abandon;
  Guarded<std::optional<AvailableUpdate>> available_update;
  // The signed time of the last release manifest that passed every check.
  Guarded<std::optional<std::uint64_t>> latest_manifest_signed_at;
  // Set while an update install runs (one at a time).
  std::atomic<bool> update_install_running{false};
  Guarded<std::map<std::string, std::string>> sent_mailbox_names;
  Guarded<std::vector<TrayBriefingStatusEntry>> tray_briefing_status;
  // What the interface says keeps mail from being classified (the model
  // unreachable, its key refused), for the tray's tooltip; none while it is.
  Guarded<std::optional<std::string>> tray_model_problem;
  std::atomic<bool> contacts_cancel{false};
  std::atomic<bool> contacts_worker_running{false};
  std::atomic<bool> pending_feedback_request{false};
};

}  // namespace spine
