#include "accounts/watchers.h"
#include "app/commands.h"

namespace app {

void register_watchers_commands(Dispatcher& d) {
  // The counts are for the log only; the interface gets null.
  d.register_sync("ensure_active_watchers", [](const spine::AppHandle& h, const json&) -> CommandResult {
    (void)accounts::ensure_enabled_watchers(h);
    return json(nullptr);
  });
  // {"reason": "model_answers"}: the model answers again and the mail it
  // missed is to be announced again; otherwise the network came back.
  d.register_sync("restart_active_watchers", [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto reason = args::opt_text(a, "reason", "restart_active_watchers");
    if (!reason) return std::unexpected(reason.error());
    (void)accounts::restart_enabled_watchers(h, *reason == "model_answers" ? accounts::RestartReason::model_answers
                                                                          : accounts::RestartReason::network);
    return json(nullptr);
  });
}

}  // namespace app
