// The self-updater's commands and the tray's install path.
#include "app/commands.h"

#include "app/window.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"
#include "spine/log.h"
#include "updater/install.h"
#include "updater/release_check.h"

namespace app {

// The shell is captured by reference in a command that stays registered, so it must outlive the
// last use of the dispatcher.
void register_updater_commands(Dispatcher& d, shell::Shell& shell) {
  d.register_sync("get_available_update", [](const spine::AppHandle& h, const json&) -> CommandResult {
    return updater::available_update_json(h);
  });
  d.register_sync("open_update_download_page", [&shell](const spine::AppHandle&, const json&) -> CommandResult {
    auto url = updater::download_page_url();
    if (!url) return std::unexpected(OrderedJson(url.error()));
    // open_uri returns its error; an empty result means the page was opened.
    if (auto failed = shell.open_uri(*url)) return std::unexpected(OrderedJson(*failed));
    return json(nullptr);
  });
  d.register_task("install_update", [](spine::AppHandle h, json) -> asio::awaitable<CommandResult> {
    auto r = co_await updater::install_update(h);
    if (!r) co_return std::unexpected(OrderedJson(r.error()));
    co_return OrderedJson(nullptr);
  });
}

// Where in-app installing is not supported, opens the download page instead. Nothing is returned
// to the caller, and an install failure is written to the log.
void request_update_install(const spine::AppHandle& app) {
  if (!updater::in_app_install_supported()) {
    rt::spawn([]() -> asio::awaitable<void> { (void)co_await updater::open_update_download_page(); }(), "open-download-page");
    return;
  }
  show_window(app);
  // The handle is a parameter, not a capture: the coroutine keeps its own copy of a parameter,
  // while the lambda object is gone after this statement.
  rt::spawn([](spine::AppHandle h) -> asio::awaitable<void> {
    if (auto r = co_await updater::install_update(h); !r)
      spine::write_log_line("[tandrel:update] stage=tray_install status=error err=" + r.error());
  }(app), "tray-install");
}

}  // namespace app
