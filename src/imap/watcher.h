// The iCloud watcher: one background task per watched account that keeps one
// IMAP connection to its INBOX at a time, catches up on what arrived while
// nobody watched, then waits for new mail with IDLE (or NOOP polling when the
// server lacks IDLE), and connects again after a growing delay when anything
// fails. What it knows of failing and given-up mail is kept in the account's
// record, so that a watcher started again, or the next program, counts on
// and reports nothing twice. The blocking steps run one at a time on the
// watcher's own thread, so idling watchers never hold the shared blocking
// pool; a stop closes the live connection, so the step in progress returns
// at once.
#pragma once
#include "account_list/records.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace imap {

// The watcher's fixed delays and limits. Release builds keep the defaults;
// tests shorten them.
struct WatchTimings {
  std::chrono::milliseconds first_reconnect_delay{5000};
  std::chrono::milliseconds max_reconnect_delay{300000};
  std::chrono::milliseconds idle_wait{90000};
  std::chrono::milliseconds read_timeout_after_idle{60000};
  std::chrono::milliseconds poll_pause{2000};
  std::uint64_t stale_gap_ms = 600000;
  std::uint64_t default_lookback_ms = 43200000;
  // A message whose fetch keeps failing is given up no sooner than this
  // after its first failure.
  std::chrono::milliseconds give_up_span{600000};
  // Given-up mail is asked for again this long after the last time, also
  // while a connection lasts; a message whose answer killed the session,
  // alone. Messages still failing (not given up) are asked for again at
  // least every `retry_pause` while the connection idles.
  std::chrono::milliseconds given_up_retry{900000};
  std::chrono::milliseconds retry_pause{60000};
};

WatchTimings watch_timings();
void set_watch_timings(WatchTimings timings);

// The stop switch of one watcher task; any thread may pull it.
class WatchStop {
 public:
  virtual ~WatchStop() = default;
  virtual void request_stop() = 0;
  virtual bool stop_requested() const = 0;
};

// After a failed connection: the wait before the next one, and the delay
// the failure after that starts from. The delay doubles up to its cap; a
// connection that got as far as "connected" starts it over.
struct Backoff {
  std::chrono::milliseconds wait;
  std::chrono::milliseconds next;
};
Backoff backoff_after_failure(std::chrono::milliseconds delay, bool reached_connected, const WatchTimings& timings);

// Starts the watcher of one iCloud account on the runtime. It runs until
// stopped through the returned handle; after the stop it emits nothing more
// once its current step has returned.
std::shared_ptr<WatchStop> watch_account(const spine::AppHandle& handle, accounts::Account account,
                                         std::string password);

}  // namespace imap
