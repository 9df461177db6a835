// The set-up step of start-up, its two background tasks (the watcher
// fallback task and the clock-skew loop), the panic hook and the run-event
// handler. It never touches GTK: the shell serves it through SetupHost, and
// subsystems that arrive later plug in through SetupHooks.
#pragma once
#include "spine/app_handle.h"
#include "platform/autostart/autostart.h"
#include "platform/kv_store/kv_store.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app {

inline constexpr std::string_view kGlobalShortcut = "Ctrl+Cmd+P";

struct MonitorRect {  // physical pixels
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using PixelSize = std::pair<std::uint32_t, std::uint32_t>;
using PixelPoint = std::pair<std::int32_t, std::int32_t>;

// What set-up asks of the window shell; called on the GUI thread only.
struct SetupHost {
  virtual ~SetupHost() = default;
  // The main window, label "settings".
  virtual bool has_main_window() = 0;
  virtual PixelSize inner_size() = 0;
  virtual std::vector<MonitorRect> monitors() = 0;
  virtual void set_inner_size(std::uint32_t width, std::uint32_t height) = 0;
  virtual void set_outer_position(std::int32_t x, std::int32_t y) = 0;
  // Centres the main window on the primary monitor.
  virtual void center_main_window() = 0;
  // The handler that hides on close and records moves and resizes.
  virtual void install_main_window_handler() = 0;
  // Reads window-state.json off the GUI thread, then calls `done` on the GUI
  // thread with its values (an empty object when there are none to use).
  virtual void read_window_state(std::function<void(nlohmann::ordered_json)> done) = 0;
  // Shows the main window if it is to be seen at start.
  virtual void show_main_window_at_start() = 0;
  // The host keeps the built menu for build_tray_icon.
  virtual std::expected<void, std::string> build_tray_menu() = 0;
  virtual std::expected<void, std::string> build_tray_icon() = 0;
  virtual bool shortcut_parses(std::string_view shortcut) = 0;
  virtual std::expected<void, std::string> register_shortcut(std::string_view shortcut) = 0;
};

// Subsystems set-up calls into; an empty hook does nothing (counts read 0).
struct SetupHooks {
  std::function<void(const spine::AppHandle&)> purge_legacy_export_dir;
  std::function<std::size_t(const spine::AppHandle&)> load_accounts_count;
  std::function<std::size_t(const spine::AppHandle&)> ensure_enabled_watchers;
  std::function<std::size_t(const spine::AppHandle&)> restart_enabled_watchers;
  std::function<void(const spine::AppHandle&, std::string_view source, std::optional<std::uint64_t> skew_ms)>
      maybe_emit_app_resumed_with_skew;
  // Spawns the periodic update checker on the runtime.
  std::function<void(const spine::AppHandle&)> spawn_update_checker;
};

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

struct SetupTimings {
  std::chrono::milliseconds watcher_fallback_delay{20'000};
  std::chrono::milliseconds skew_tick{30'000};
  std::chrono::milliseconds memory_trim_tick{10'000};
  std::function<WallTime()> wall_now = [] { return std::chrono::system_clock::now(); };
  std::function<MonoTime()> mono_now = [] { return std::chrono::steady_clock::now(); };
};

struct SetupOptions {
  spine::AppHandle handle;
  SetupHost* host = nullptr;
  autostart::LaunchAtLogin* launch_at_login = nullptr;
  SetupHooks hooks;
  SetupTimings timings;
  // Where the background tasks run; the process runtime when empty.
  std::optional<asio::any_io_executor> executor;
};

// The set-up step. Fails only when the tray menu or the tray icon cannot be
// built; everything else is best effort.
std::expected<void, std::string> run_setup(const SetupOptions& options);

// Start-at-login default: switched on at first start, afterwards only
// repaired while it is still on.
// Opens one of the program's key-value files. nullopt (logged) when it cannot
// be opened; a damaged one is also moved aside, so the next open starts an
// empty store.
std::optional<kv::Store> open_app_store(const std::string& path);

void apply_autostart_default(const std::string& settings_path, autostart::LaunchAtLogin& launch);

// The remembered geometry, each value saturated into its pixel type;
// anything that is not a JSON number counts as missing.
struct SavedGeometry {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
};
// window-state.json read the stored way: absent, or set aside as damaged, it
// reads as an empty object; a failed read is the error, and nothing may be
// written from it. Written compact, so it never grows on a rewrite.
std::expected<nlohmann::ordered_json, std::string> load_window_state(const spine::AppHandle& app);
std::expected<void, std::string> save_window_state(const spine::AppHandle& app, const nlohmann::ordered_json& state);
SavedGeometry read_saved_geometry(const nlohmann::ordered_json& window_state);

struct GeometryPlan {
  std::optional<PixelSize> inner_size;  // none: leave as configured
  std::optional<PixelPoint> position;   // none: centre
};
// A remembered position whose window would meet no monitor is dropped for
// centring: a hidden-on-close window restored off-screen could never be seen.
GeometryPlan plan_window_geometry(const SavedGeometry& saved, PixelSize current_size,
                                  std::span<const MonitorRect> monitors);

// The skew of the wall clock against the monotonic clock between two
// readings, in whole milliseconds, when it is above 300 s.
std::optional<std::uint64_t> detect_wallclock_skew(WallTime wall_then, MonoTime mono_then, WallTime wall_now,
                                                   MonoTime mono_now);

asio::awaitable<void> watcher_fallback_task(spine::AppHandle handle, SetupHooks hooks, std::chrono::milliseconds delay);
asio::awaitable<void> clock_skew_loop(spine::AppHandle handle, SetupHooks hooks, SetupTimings timings);

// "[tandrel:panic] ..." on standard error for an exception nobody caught.
void install_panic_hook();

enum class RunEvent { Resumed, Other };
// Called by the shell after its own handling of each run event.
void handle_run_event(const spine::AppHandle& handle, const SetupHooks& hooks, RunEvent event);

}  // namespace app
