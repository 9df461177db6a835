#include "accounts/watchers.h"
#include "app/commands.h"

namespace app {

void register_watchers_commands(Dispatcher& d) {
  // The counts are for the log only; the interface gets null.
  d.register_sync("ensure_active_watchers", [](const spine::AppHandle& h, const json&) -> CommandResult {
    (void)accounts::ensure_enabled_watchers(h);
    return json(nullptr);
  });
  d.register_sync("restart_active_watchers", [](const spine::AppHandle& h, const json&) -> CommandResult {
    (void)accounts::restart_enabled_watchers(h);
    return json(nullptr);
  });
}

}  // namespace app
