// The registry of running unsubscribe attempts, the guard that removes an
// entry, cancellation by kind, and the wait for one of the two permits of
// the shared gate. A cancel sets the flag first and then wakes the
// notifier; a waiter arms itself before it reads the flag, so a cancel at
// any moment takes effect.
#pragma once
#include "platform/runtime/async_semaphore.h"
#include "platform/runtime/notify.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace unsubscribe {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Notifier = std::shared_ptr<rt::Notify>;
using CancelHandle = std::pair<CancelFlag, Notifier>;

inline constexpr const char* kCancelled = "Cancelled";

void register_unsubscribe_attempt(const spine::AppHandle& app, const std::string& attempt_id, bool manual,
                                  CancelFlag cancel, Notifier notify, std::string group = {});

class UnsubscribeAttemptGuard {
 public:
  UnsubscribeAttemptGuard(spine::AppHandle app, std::string attempt_id)
      : app_(std::move(app)), id_(std::move(attempt_id)) {}
  ~UnsubscribeAttemptGuard();
  UnsubscribeAttemptGuard(const UnsubscribeAttemptGuard&) = delete;
  UnsubscribeAttemptGuard& operator=(const UnsubscribeAttemptGuard&) = delete;

 private:
  spine::AppHandle app_;
  std::string id_;
};

// Every attempt of the kind, or with a group only those of that group.
std::expected<std::vector<CancelHandle>, std::string> collect_unsubscribe_cancel_handles(
    const spine::AppHandle& app, bool manual, const std::optional<std::string>& group = std::nullopt);
void signal_cancel(std::vector<CancelHandle> handles);

// The body of both cancel commands.
std::expected<void, std::string> cancel_unsubscribe_attempts(const spine::AppHandle& app, bool manual,
                                                             const std::optional<std::string>& group = std::nullopt);

// One registered attempt: its id, its cancel handle and the guard that
// unregisters it when the attempt ends, however it ends.
struct UnsubscribeAttempt {
  std::string id;
  CancelFlag cancel;
  Notifier notify;
  std::unique_ptr<UnsubscribeAttemptGuard> guard;

  bool cancelled() const { return cancel->load(); }
};
UnsubscribeAttempt begin_unsubscribe_attempt(const spine::AppHandle& app, bool manual, std::string group = {});

enum class PermitRefusal { Cancelled, TimedOut };

// A permit of the gate, or the notifier's wake-up, or the limit passing,
// whichever comes first. A woken attempt sets its own flag, holds no permit
// and leaves the gate's queue.
asio::awaitable<std::expected<rt::AsyncSemaphore::Permit, PermitRefusal>> wait_for_unsubscribe_permit(
    rt::AsyncSemaphore& gate, CancelFlag cancel, Notifier notify,
    std::optional<std::chrono::steady_clock::duration> limit);

}  // namespace unsubscribe
