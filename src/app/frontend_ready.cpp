/*
 * Starts the enabled accounts' watchers that are missing and logs how many that call started.
 */
#include "app/frontend_ready.h"

#include "accounts/watchers.h"
#include "spine/log.h"

namespace app {

void frontend_ready(const spine::AppHandle& h) {
  std::size_t started = accounts::ensure_enabled_watchers(h);
  spine::write_log_line("[tandrel:setup] stage=frontend_ready watchers_started=" + std::to_string(started));
}

}  // namespace app
