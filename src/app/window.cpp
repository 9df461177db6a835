/*
 * Shows and hides the main window, remembers its geometry and opens a short-lived hint by the tray
 * icon until the state file says it was shown. GUI callbacks gather moves and resizes in
 * g_pending; a timer hands the settled values to a strand on the local pool, which reads and
 * writes the JSON state. Work for the shell comes back through rt::post_to_gui.
 * install_window_services must run first, since g_services supplies the shell, the callbacks and
 * the hint lifetime.
 */
#include "app/window.h"

#include "spine/log.h"
#include "app/setup.h"
#include "app/tray.h"
#include "platform/kv_store/kv_store.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

#include <glib.h>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>

namespace app {

namespace {

// An optional time under its own lock. While value is empty, this stamp holds nothing back in
// should_start_update_check.
struct Stamp {
  std::mutex mutex;
  std::optional<SteadyTime> value;
};
Stamp g_last_update_check;
Stamp g_last_update_attempt;

WindowServices g_services;

// GUI thread only.
std::uint64_t g_hint_generation = 0;

// Geometry not yet written. Either half may be missing, and write_geometry then leaves the stored
// values of that half alone. source is the id of the waiting timer, 0 when none waits.
struct PendingGeometry {
  std::optional<std::pair<int, int>> position;
  std::optional<std::pair<unsigned, unsigned>> size;
  unsigned source = 0;
};
PendingGeometry g_pending;  // GUI thread only
std::optional<spine::AppHandle> g_pending_app;

// The window state's file work runs on one lane of the local pool, in the
// order the GUI thread asked for it; the GUI thread never waits on the disk.
using StateLane = asio::strand<asio::thread_pool::executor_type>;
StateLane& state_lane() {
  static StateLane lane = asio::make_strand(rt::runtime().local().get_executor());
  return lane;
}

// A change of the file: a failed read (already logged) writes nothing.
void change_window_state(const spine::AppHandle& app, const std::function<void(nlohmann::ordered_json&)>& change) {
  // The whole object is loaded before the change, so keys the change does not touch survive, such
  // as the hint flag during a geometry write.
  auto state = load_window_state(app);
  if (!state) return;
  change(*state);
  if (auto saved = save_window_state(app, *state); !saved)
    spine::write_log_line("[tandrel:window-state] stage=save status=error err=" + saved.error());
}

void write_geometry(const spine::AppHandle& app, const PendingGeometry& p) {
  change_window_state(app, [&](nlohmann::ordered_json& state) {
    if (p.position) {
      state["x"] = p.position->first;
      state["y"] = p.position->second;
    }
    if (p.size) {
      state["width"] = p.size->first;
      state["height"] = p.size->second;
    }
  });
}

// Takes the values out of g_pending before posting, so later events start a new batch. With wait
// set it blocks until the lane has done the write, so it must not be called that way from the lane
// itself.
void save_pending_geometry(const spine::AppHandle& app, bool wait) {
  PendingGeometry p = std::exchange(g_pending, {});
  if (!p.position && !p.size) return;
  p.source = 0;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(state_lane(), [app, p, done] {
    rt::guard("window-state", [&] { write_geometry(app, p); });
    done->set_value();
  });
  // At quit, after every earlier write, before the process ends.
  if (wait) finished.wait();
}

void schedule_geometry_save(const spine::AppHandle& app) {
  // Moves and resizes come in bursts: write once they settle.
  if (g_pending.source) g_source_remove(g_pending.source);
  // Kept because flush_window_state takes no app handle of its own.
  g_pending_app = app;
  // Each event restarts the 400 ms wait: events at 0, 100 and 250 ms give one write at about 650
  // ms. The heap copy of the handle belongs to the source, and GLib deletes it through the last
  // callback whether the timer fires or is removed.
  g_pending.source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 400,
      +[](gpointer data) -> gboolean {
        // This source ends when the callback returns, so its id is cleared first; a kept id would
        // make a later g_source_remove name a source that is gone.
        g_pending.source = 0;
        save_pending_geometry(*static_cast<spine::AppHandle*>(data), false);
        return G_SOURCE_REMOVE;
      },
      new spine::AppHandle(app), +[](gpointer data) { delete static_cast<spine::AppHandle*>(data); });
}

void check_for_update_soon() {
  std::optional<SteadyTime> last_check = last_update_check();
  bool start;
  {
    // The decision reads and stamps the last attempt in one step, so the lock must span it or two
    // threads could both start a check. The callback runs after the lock is released.
    std::lock_guard lock(g_last_update_attempt.mutex);
    start = should_start_update_check(last_check, g_last_update_attempt.value, std::chrono::steady_clock::now());
  }
  if (start && g_services.check_for_update) g_services.check_for_update();
}

std::optional<HintMonitor> primary_monitor() {
  auto monitors = g_services.shell->monitors();
  if (monitors.empty()) return std::nullopt;
  const auto& m = monitors.front();  // the shell lists the primary monitor first
  return HintMonitor{double(m.x), double(m.y), double(m.width), double(m.height), m.scale};
}

}  // namespace

void record_update_check_accepted(SteadyTime when) {
  std::lock_guard lock(g_last_update_check.mutex);
  g_last_update_check.value = when;
}

std::optional<SteadyTime> last_update_check() {
  std::lock_guard lock(g_last_update_check.mutex);
  return g_last_update_check.value;
}

// With a check accepted 1000 s ago, an attempt 30 s ago refuses, while one 61 s ago passes and is
// replaced by now. A refusal leaves last_attempt as it was, so repeated calls do not lengthen the
// wait.
bool should_start_update_check(std::optional<SteadyTime> last_check, std::optional<SteadyTime>& last_attempt,
                               SteadyTime now) {
  using namespace std::chrono_literals;
  if (last_check && now - *last_check < 900s) return false;
  if (last_attempt && now - *last_attempt < 60s) return false;
  last_attempt = now;
  return true;
}

// Works in logical units, for a hint 300 wide. On a 1920-wide monitor at 0,0 with scale 1, an icon
// at 1800,0 of 24 by 24 gives ax 1812 and ay 24, so x is 1549 and y is 26. With no icon rectangle
// ax is 1906; 1643 would run off the edge, so x is held at 1616.
LogicalPoint tray_hint_position(std::optional<HintMonitor> primary, std::optional<tray::Rect> icon) {
  if (!primary) return {0, 30};
  double s = primary->scale > 0 ? primary->scale : 1.0;
  double mx = primary->x / s, my = primary->y / s;
  double right = mx + primary->width / s;
  double ax = right - 14, ay = my + 24;
  if (icon) {
    ax = (icon->x + 0.5 * icon->width) / s;
    ay = (icon->y + 1.0 * icon->height) / s;
  }
  // When the two bounds cross, the right one wins.
  double x = std::min(std::max(ax - 263, mx + 4), right - 300 - 4);
  return {x, ay + 2};
}

std::vector<WindowMenuItem> window_menu_items() {
  return {
      {"menu_hide", "Hide Tandrel", "CmdOrCtrl+Q"},
      {"menu_close", "Close Window", "CmdOrCtrl+W"},
      {"menu_hide_app", "Hide Window", "CmdOrCtrl+H"},
      {"", "", ""},
      {"menu_quit", "Quit Tandrel", ""},
  };
}

void install_window_services(WindowServices services) { g_services = std::move(services); }

void read_window_state_async(const spine::AppHandle& app, std::function<void(nlohmann::ordered_json)> done) {
  asio::post(state_lane(), [app, done = std::move(done)]() mutable {
    // Starts as an empty object outside the guarded read, so done still gets an object when
    // loading fails.
    auto state = nlohmann::ordered_json::object();
    rt::guard("window-state", [&] {
      // A file that cannot be read leaves the window at its default place.
      if (auto read = load_window_state(app)) state = std::move(*read);
    });
    rt::post_to_gui([state = std::move(state), done = std::move(done)] { done(state); });
  });
}

// Does nothing unless a save is waiting. The timer is removed first, then its values are written
// at once and waited for.
void flush_window_state() {
  if (!g_pending.source || !g_pending_app) return;
  g_source_remove(g_pending.source);
  g_pending.source = 0;
  save_pending_geometry(*g_pending_app, true);
}

void show_window(const spine::AppHandle&) {
  check_for_update_soon();
  // The caller may be on any thread, so the shell is touched only in the posted step. The taskbar
  // entry comes back here because hide_app takes it away.
  rt::post_to_gui([] {
    shell::Shell* sh = g_services.shell;
    if (!sh || !sh->has_window(kMainWindow)) return;
    sh->set_skip_taskbar(kMainWindow, false);
    sh->show_window(kMainWindow);  // shows, de-iconifies and gives the focus
  });
}

void hide_window(const spine::AppHandle&) {
  shell::Shell* sh = g_services.shell;
  if (sh && sh->has_window(kMainWindow)) sh->hide_window(kMainWindow);
}

void hide_app(const spine::AppHandle& app) {
  shell::Shell* sh = g_services.shell;
  if (sh && sh->has_window(kMainWindow)) {
    sh->set_skip_taskbar(kMainWindow, true);
    sh->hide_window(kMainWindow);
  }
  maybe_show_tray_hint(app);
}

// GUI thread: the hint window, once the file said it was never shown.
static void show_tray_hint(const spine::AppHandle& app);

void maybe_show_tray_hint(const spine::AppHandle& app) {
  if (!g_services.shell) return;
  asio::post(state_lane(), [app] {
    rt::guard("window-state", [&] {
      auto state = load_window_state(app);
      if (!state) return;
      // A missing key, or any value other than true, counts as not yet shown.
      if (auto shown = state->find(kTrayHintKey); shown != state->end() && *shown == true) return;
      rt::post_to_gui([app] { show_tray_hint(app); });
    });
  });
}

static void show_tray_hint(const spine::AppHandle& app) {
  shell::Shell* sh = g_services.shell;
  if (!sh) return;
  if (sh->has_window(kTrayHintWindow)) sh->close_window(kTrayHintWindow);

  auto monitor = primary_monitor();
  LogicalPoint at = tray_hint_position(monitor, tray_icon_rect());
  double scale = monitor ? monitor->scale : 1.0;
  auto created = sh->create_page_window(kTrayHintWindow, "tray-hint.html", 300, 48, false, false);
  if (!created) {
    spine::write_log_line("[tandrel:tray-hint] stage=build status=error err=" + created.error());
    return;
  }
  sh->set_keep_above(kTrayHintWindow, true);
  // The position is logical, so it is scaled back to physical pixels: at scale 2, an x of 700
  // becomes 1400.
  sh->set_outer_position(kTrayHintWindow, static_cast<int>(std::lround(at.x * scale)),
                         static_cast<int>(std::lround(at.y * scale)));
  // The flag is written only once the window exists; a failed build has returned above, so a later
  // hide_app tries the hint again.
  asio::post(state_lane(), [app] {
    rt::guard("window-state", [&] {
      change_window_state(app, [](nlohmann::ordered_json& state) { state[kTrayHintKey] = true; });
    });
  });

  // Only the hint this call opened: a later hint has a newer generation.
  std::uint64_t generation = ++g_hint_generation;
  g_timeout_add(
      static_cast<guint>(g_services.hint_lifetime.count()),
      +[](gpointer data) -> gboolean {
        auto gen = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
        // If hint 2 replaces hint 1 before the first timer fires, gen is 1 while the counter is 2,
        // so hint 2 stays open until its own timer.
        if (gen == g_hint_generation && g_services.shell) g_services.shell->close_window(kTrayHintWindow);
        return G_SOURCE_REMOVE;
      },
      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(generation)));
}

void handle_window_menu_item(const spine::AppHandle& app, std::string_view id) {
  // Closing from the menu hides the app just as menu_hide does; only menu_quit reaches the quit
  // callback.
  if (id == "menu_hide" || id == "menu_close") return hide_app(app);
  if (id == "menu_hide_app") return hide_window(app);
  if (id == "menu_quit" && g_services.quit) g_services.quit();
}

void handle_global_shortcut(const spine::AppHandle& app, std::string_view registered, const shortcut::Shortcut& pressed,
                            shortcut::KeyState state) {
  if (state != shortcut::KeyState::Pressed) return;
  // Text that does not parse as a shortcut matches no key press.
  auto expected = shortcut::parse_shortcut(registered);
  if (expected && *expected == pressed) show_window(app);
}

void on_main_moved(const spine::AppHandle& app, int x, int y) {
  // Moves and resizes share one timer, so a move and a resize within 400 ms of each other go out
  // in one write.
  g_pending.position = {x, y};
  schedule_geometry_save(app);
}

void on_main_resized(const spine::AppHandle& app, unsigned width, unsigned height) {
  if (width == 0 || height == 0) return;  // minimised: keep the remembered size
  g_pending.size = {width, height};
  schedule_geometry_save(app);
}

}  // namespace app
