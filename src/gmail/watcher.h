// The Gmail watcher: one task per watched account that reads the profile's
// history id, catches up on recent inbox mail, then reads the history feed
// every few seconds and announces each new inbox message as "mail:new".
// The start history id moves only after every page and every message of a
// reply was handled; a message that cannot be fetched waits aside and is
// tried again once each cycle, so one bad message never holds back the mail
// after it. It is given up only after failing for a while (counted across
// watcher and program restarts), reported once, and tried again quietly,
// off the poll loop and after each run's catch-up, at each run's start and
// at a slow interval within it: one attempt each, a few at a time, so that
// it never holds back new mail. A message is announced at most once per task. Status events tell the interface when Gmail is unreachable or the
// account needs a new sign-in.
#pragma once
#include "account_list/records.h"
#include "spine/app_handle.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace gmail {

// Release builds keep the defaults; tests shorten them.
struct GmailWatchTimings {
  std::chrono::milliseconds poll_interval{5000};
  std::chrono::milliseconds first_backoff{5000};
  std::chrono::milliseconds max_backoff{300000};
  std::chrono::milliseconds reconnect_wait{2000};
  std::chrono::milliseconds reauth_wait{3600000};
  std::chrono::milliseconds history_retry_step{5000};  // wait 1×, 2×… after unreachable history, up to 12×
  std::chrono::milliseconds message_retry_wait{1000};  // doubled per attempt on 429 and 5xx
  int message_attempts = 3;
  // Cycles in which a message failed before it is given up...
  int message_cycles = 3;
  // ...and no sooner than this after its first failure: a short outage
  // gives nothing up.
  std::chrono::milliseconds give_up_after{600'000};
  // Given-up messages are asked for again this often within a run.
  std::chrono::milliseconds given_up_retry{900'000};
  std::uint64_t lookback_floor_ms = 43'200'000;
  // catchupSinceMs follows the polls in steps of this size.
  std::uint64_t catchup_mark_step_ms = 600'000;
};

GmailWatchTimings gmail_watch_timings();
void set_gmail_watch_timings(GmailWatchTimings timings);

// Starts the watcher on the runtime; the answer stops it. After a stop it
// emits nothing more once its current request has returned.
std::function<void()> watch_gmail_account(const spine::AppHandle& h, accounts::Account account);

}  // namespace gmail
