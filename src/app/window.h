// The main window's show and hide, the window menu and its handler, the
// window events that remember geometry, the global-shortcut handler and the
// one-time tray hint. The pure pieces (placement, update-check throttle,
// menu table) are separate from the shell calls so they can be checked alone.
#pragma once
#include "spine/app_handle.h"
#include "platform/shortcut/shortcut.h"
#include "platform/tray/tray.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class Shell;
}

namespace app {

inline constexpr const char* kMainWindow = "settings";
inline constexpr const char* kTrayHintWindow = "tray-hint";
inline constexpr const char* kTrayHintKey = "tray_hint_v2_shown";

using SteadyTime = std::chrono::steady_clock::time_point;

// LAST_UPDATE_CHECK: set by the release check when it accepts a manifest.
void record_update_check_accepted(SteadyTime when);
std::optional<SteadyTime> last_update_check();

// The throttle of the opportunistic check: none while the last accepted
// check is under 900 s old, at most one attempt per 60 s. Updates
// last_attempt when it answers true.
bool should_start_update_check(std::optional<SteadyTime> last_check, std::optional<SteadyTime>& last_attempt,
                               SteadyTime now);

struct HintMonitor {  // physical pixels
  double x = 0, y = 0, width = 0, height = 0, scale = 1.0;
};
struct LogicalPoint {
  double x = 0, y = 0;
  bool operator==(const LogicalPoint&) const = default;
};
LogicalPoint tray_hint_position(std::optional<HintMonitor> primary, std::optional<tray::Rect> icon);

struct WindowMenuItem {
  std::string id;  // empty for a separator
  std::string label;
  std::string accelerator;  // "CmdOrCtrl+Q"; empty for none
};
// The "Tandrel" submenu; the "Edit" submenu is the web view's own.
std::vector<WindowMenuItem> window_menu_items();

// What the window code asks of the rest of the program.
struct WindowServices {
  shell::Shell* shell = nullptr;
  std::function<void()> check_for_update;  // starts one release check as a task
  std::function<void()> quit;
  std::chrono::milliseconds hint_lifetime{6000};
};

// Set once at start, before any of the functions below runs.
void install_window_services(WindowServices services);

void show_window(const spine::AppHandle& app);  // any thread
void hide_window(const spine::AppHandle& app);
void hide_app(const spine::AppHandle& app);
void maybe_show_tray_hint(const spine::AppHandle& app);

// Window menu handler; unknown ids do nothing.
void handle_window_menu_item(const spine::AppHandle& app, std::string_view id);
// Global-shortcut handler: acts on a press of exactly `registered`.
void handle_global_shortcut(const spine::AppHandle& app, std::string_view registered, const shortcut::Shortcut& pressed,
                            shortcut::KeyState state);

// Reads window-state.json on the window state's own lane and calls `done`
// on the GUI thread with its values; an empty object when none can be used.
void read_window_state_async(const spine::AppHandle& app, std::function<void(nlohmann::ordered_json)> done);

// Main-window events: the store is written after the moves settle, through
// the store's temporary-file-and-rename save.
// Writes a save that is still waiting for the moves to settle (at quit).
void flush_window_state();
void on_main_moved(const spine::AppHandle& app, int x, int y);
void on_main_resized(const spine::AppHandle& app, unsigned width, unsigned height);

}  // namespace app
