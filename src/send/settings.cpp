/*
 * Keeps one set of send settings behind a mutex: reading copies the whole set, setting replaces
 * it.
 */
#include "send/settings.h"

#include <mutex>

namespace send {

namespace {
std::mutex settings_mutex;
SendSettings current;
}  // namespace

SendSettings send_settings() {
  std::lock_guard lock(settings_mutex);
  return current;
}

void set_send_settings(SendSettings settings) {
  std::lock_guard lock(settings_mutex);
  current = std::move(settings);
}

}  // namespace send
