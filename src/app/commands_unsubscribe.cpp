// The unsubscribe cancel commands: each stops every running attempt of its
// own kind and leaves the other kind alone.
#include "app/commands.h"
#include "unsubscribe/attempts.h"

namespace app {

namespace {

CommandResult cancel_kind(const spine::AppHandle& h, bool manual) {
  auto r = unsubscribe::cancel_unsubscribe_attempts(h, manual);
  if (!r) return std::unexpected(OrderedJson(r.error()));
  return OrderedJson(nullptr);
}

}  // namespace

void register_unsubscribe_commands(Dispatcher& d) {
  d.register_sync("cancel_unsubscribe_subscription",
                  [](const spine::AppHandle& h, const json&) { return cancel_kind(h, true); });
  d.register_sync("cancel_automatic_unsubscribes",
                  [](const spine::AppHandle& h, const json&) { return cancel_kind(h, false); });
}

}  // namespace app
