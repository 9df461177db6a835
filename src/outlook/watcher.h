// The Outlook watcher: one task per enabled account that catches up on the
// inbox mail of the last 12 hours (or since its mark), then polls the inbox
// every 5 s and announces each new message once as "mail:new". Its mark
// comes from Graph's own received times, with an overlap and de-duplication
// by Graph id, so neither mail arriving during a poll nor a skewed local
// clock loses a message; a message whose download failed holds the mark
// below it until it is downloaded or given up. A message is given up only
// after its downloads kept failing for a while (counted across watcher and
// program restarts), reported once, and tried again quietly, off the poll
// loop, after each connection's catch-up and at a slow interval within it:
// one attempt each, a few at a time, so that it never holds back new mail.
#pragma once
#include "account_list/records.h"
#include "spine/app_handle.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace outlook {

// Release builds keep the defaults; tests shorten them.
struct WatchTimings {
  std::chrono::milliseconds poll_interval{5'000};
  std::chrono::milliseconds auth_retry_wait{2'000};
  std::chrono::milliseconds reauth_idle{3'600'000};
  std::chrono::milliseconds first_backoff{5'000};
  std::chrono::milliseconds max_backoff{300'000};
  std::chrono::milliseconds failure_step{5'000};
  std::chrono::milliseconds max_failure_wait{60'000};
  std::uint64_t lookback_ms = 43'200'000;
  // How far below its mark each listing reaches, for mail that shows up in
  // the inbox later than its received time says.
  std::uint64_t overlap_ms = 300'000;
  unsigned download_attempts = 3;  // per message, before it is given up
  // ...and no sooner than this after its first failure: a short outage
  // gives nothing up.
  std::chrono::milliseconds give_up_after{600'000};
  // Given-up messages are asked for again this often within a poll loop.
  std::chrono::milliseconds given_up_retry{900'000};
};

WatchTimings watch_timings();
void set_watch_timings(WatchTimings timings);

// The stop switch of one watcher task; any thread may pull it. After a stop
// the task emits and stores nothing more.
class WatchControl {
 public:
  virtual ~WatchControl() = default;
  virtual void request_stop() = 0;
  virtual bool stop_requested() const = 0;
};

std::shared_ptr<WatchControl> watch_outlook_account(const spine::AppHandle& h, accounts::Account account);

}  // namespace outlook
