/*
 * Brings the program up in a fixed order: log file, stored-file reports, autostart default, window
 * geometry, background tasks, tray, shortcut and update checker. run_setup drives it and reaches
 * the shell and the other subsystems only through SetupHost and SetupHooks, either of which may be
 * left empty. The saved geometry is read asynchronously and applied in a callback, so it does not
 * hold up the rest. The three spawned coroutines own copies of what they use. Pure helpers turn
 * stored JSON into pixel values and clock readings into a skew, so they work without a window or a
 * timer.
 */
#include "app/setup.h"
#include "app/stored_file_reports.h"
#include "spine/stored_file.h"

#include "spine/log.h"
#include "spine/stored_file.h"
#include "platform/kv_store/file_io.h"
#include "platform/kv_store/kv_store.h"
#include "platform/kv_store/stored_json.h"
#include "platform/process/allocator.h"
#include "platform/runtime/runtime.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <exception>
#include <limits>

namespace app {

namespace {

// Clamps a JSON number into Int, while a missing value or another JSON type gives nullopt. For
// uint32, -5 becomes 0, 800.9 becomes 800 and 1e12 becomes 4294967295.
template <class Int>
std::optional<Int> saturate(const nlohmann::ordered_json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  constexpr Int lo = std::numeric_limits<Int>::min();
  constexpr Int hi = std::numeric_limits<Int>::max();
  // Unsigned is tested first because is_number_integer is true for it too, and reading a value
  // above the int64 maximum as int64 would turn it negative.
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(hi) ? hi : static_cast<Int>(v);
  }
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v < static_cast<std::int64_t>(lo)) return lo;
    if (v > static_cast<std::int64_t>(hi)) return hi;
    return static_cast<Int>(v);
  }
  double v = std::trunc(value->get<double>());
  if (std::isnan(v)) return std::nullopt;
  // The limits are compared before the cast, since converting a double outside Int's range is
  // undefined behaviour; infinities end here as well.
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<Int>(v);
}

// The pointer refers into j, so j must outlive its use. A j that is not an object has no members
// rather than being an error.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// True when the window rectangle shares at least one pixel with a monitor. Sums are done in 64
// bits because a saturated x plus a width can pass the int32 range.
bool meets_any(PixelPoint pos, PixelSize size, std::span<const MonitorRect> monitors) {
  const std::int64_t left = pos.first, top = pos.second;
  // A zero size counts as one pixel, so a window of unknown size is judged by its top left corner.
  const std::int64_t right = left + std::max<std::int64_t>(size.first, 1);
  const std::int64_t bottom = top + std::max<std::int64_t>(size.second, 1);
  for (const auto& m : monitors) {
    const std::int64_t mr = std::int64_t{m.x} + m.width, mb = std::int64_t{m.y} + m.height;
    // Strict comparisons mean that touching edges do not count: with a monitor at x 0, a window
    // 800 wide at x -800 ends at 0 and misses it, while at -799 it meets it.
    if (left < mr && m.x < right && top < mb && m.y < bottom) return true;
  }
  return false;
}

// The saved geometry arrives from the disk after set-up has returned; the
// window stays hidden until it is in place, and moves are recorded only from
// then on, so the default place never overwrites the saved one.
void restore_geometry(const SetupOptions& o) {
  SetupHost* host = o.host;
  if (!host->has_main_window()) return;
  // Only the host pointer is captured, because the callback may run after the options are gone;
  // the host itself must still be alive then.
  host->read_window_state([host](nlohmann::ordered_json state) {
    auto monitors = host->monitors();
    GeometryPlan plan = plan_window_geometry(read_saved_geometry(state), host->inner_size(), monitors);
    if (plan.inner_size) host->set_inner_size(plan.inner_size->first, plan.inner_size->second);
    if (plan.position) host->set_outer_position(plan.position->first, plan.position->second);
    else host->center_main_window();
    host->install_main_window_handler();
    host->show_main_window_at_start();
  });
}

constexpr spine::StoredFileSpec kWindowStateSpec{.tag = "window-state", .what = "The window state"};

using WindowState = spine::ParsedFile<nlohmann::ordered_json>;

std::expected<WindowState, std::string> parse_window_state(std::string_view text) {
  // A blank file is treated as no saved state, not as damage.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return WindowState{nlohmann::ordered_json::object(), {}, {}};
  auto values = kv::parse_stored_json(text);
  if (!values) return std::unexpected(values.error());
  // Valid JSON of another shape, such as [] or 3, is refused because the geometry is looked up by
  // key.
  if (!values->is_object()) return std::unexpected(std::string("not a JSON object"));
  return WindowState{std::move(*values), {}, {}};
}

// Best effort: a shortcut that does not parse is skipped without a log line, and a failed
// registration is logged but does not stop set-up.
void register_global_shortcut(SetupHost& host) {
  if (!host.shortcut_parses(kGlobalShortcut)) return;
  if (auto r = host.register_shortcut(kGlobalShortcut); !r)
    spine::write_log_line(fmt::format("[tandrel:shortcut] stage=register status=error code={} err={}", kGlobalShortcut,
                               r.error()));
}

std::size_t count_of(const std::function<std::size_t(const spine::AppHandle&)>& hook, const spine::AppHandle& h) {
  return hook ? hook(h) : 0;
}

// Rethrows the pending exception to learn its type and text. It ends in abort because a terminate
// handler must not return.
void panic_terminate_handler() {
  std::string what = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  spine::write_stderr_line("[tandrel:panic] " + what);
  std::abort();
}

}  // namespace

// Gives a store only when the file could be used as it stands. A failed open and a file set aside
// are both logged and reported, then yield nullopt, so callers have one case to handle. For a path
// ending in settings.json the report carries the store name "settings" and the file name
// "settings.json".
std::optional<kv::Store> open_app_store(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const std::string store = std::filesystem::path(path).stem().string();
  const std::string what = name == "settings.json" ? "The program's settings" : "The stored values";
  auto opened = kv::Store::open_or_set_aside(path);
  if (!opened) {
    spine::write_log_line("[tandrel:store] stage=open status=error err=" + opened.error());
    spine::report_stored_file(path, {store, name, "read_failed", opened.error(), {},
                               fmt::format("{} in {} could not be read ({}). The file was left as it is; this start "
                                           "does without it.",
                                           what, name, opened.error())});
    return std::nullopt;
  }
  if (opened->set_aside) {
    // Counts as a file that could not be opened: this start does without it.
    spine::write_log_line("[tandrel:store] stage=open status=set_aside err=" + *opened->set_aside);
    const std::string copy = std::filesystem::path(opened->moved_to).filename().string();
    spine::report_stored_file(path, {store, name, "set_aside", opened->reason, copy,
                               fmt::format("{} in {} could not be used ({}). The file was moved to {}, and the "
                                           "defaults are used.",
                                           what, name, opened->reason, copy)});
    return std::nullopt;
  }
  return std::move(opened->store);
}

std::expected<nlohmann::ordered_json, std::string> load_window_state(const spine::AppHandle& app) {
  if (app.data_dir.empty()) return nlohmann::ordered_json::object();
  auto read = spine::read_stored_file<nlohmann::ordered_json>(app.path("window-state.json"), kWindowStateSpec,
                                                              parse_window_state, nlohmann::ordered_json::object());
  if (!read) return std::unexpected(read.error());
  return std::move(read->value);
}

std::expected<void, std::string> save_window_state(const spine::AppHandle& app, const nlohmann::ordered_json& state) {
  if (app.data_dir.empty()) return std::unexpected(std::string("no app data dir"));
  // The replace handler substitutes invalid UTF-8 in strings, where the default strict handler
  // would make dump throw.
  return kv::replace_file(app.path("window-state.json"),
                          state.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void apply_autostart_default(const std::string& settings_path, autostart::LaunchAtLogin& launch) {
  auto store = open_app_store(settings_path);
  // Without the store there is no telling whether the default was applied before, so the login
  // entry is left alone.
  if (!store) return;
  const auto* applied = store->get("autostart_default_applied");
  // Only a stored boolean true counts as applied; a missing key or a string "true" leads to the
  // first-start branch.
  if (applied && applied->is_boolean() && applied->get<bool>()) {
    // Repair only: a user who switched it off keeps it off.
    if (auto on = launch.is_enabled(); on && *on)
      if (auto r = launch.enable(); !r) spine::write_log_line("[tandrel:autostart] stage=repair status=error err=" + r.error());
    return;
  }
  if (auto r = launch.enable(); r) spine::write_log_line("[tandrel:autostart] stage=default status=enabled");
  else spine::write_log_line("[tandrel:autostart] stage=default status=error err=" + r.error());
  // The marker is set whether or not enabling worked, so later starts that read it back take the
  // repair branch.
  store->set("autostart_default_applied", true);
  (void)store->save();
}

SavedGeometry read_saved_geometry(const nlohmann::ordered_json& window_state) {
  return SavedGeometry{
      saturate<std::uint32_t>(member(window_state, "width")),
      saturate<std::uint32_t>(member(window_state, "height")),
      saturate<std::int32_t>(member(window_state, "x")),
      saturate<std::int32_t>(member(window_state, "y")),
  };
}

GeometryPlan plan_window_geometry(const SavedGeometry& saved, PixelSize current_size,
                                  std::span<const MonitorRect> monitors) {
  GeometryPlan plan;
  // Width and height count only as a pair, as do x and y below; half a pair is ignored.
  if (saved.width && saved.height) plan.inner_size = PixelSize{*saved.width, *saved.height};
  if (saved.x && saved.y) {
    PixelPoint pos{*saved.x, *saved.y};
    // With no monitor list there is nothing to judge against: keep it.
    if (monitors.empty() || meets_any(pos, plan.inner_size.value_or(current_size), monitors)) plan.position = pos;
  }
  return plan;
}

std::optional<std::uint64_t> detect_wallclock_skew(WallTime wall_then, MonoTime mono_then, WallTime wall_now,
                                                   MonoTime mono_now) {
  using std::chrono::nanoseconds;
  // A wall clock that was set back counts as no time passed, so only forward jumps can give a
  // skew.
  nanoseconds wall = std::max(nanoseconds::zero(), std::chrono::duration_cast<nanoseconds>(wall_now - wall_then));
  nanoseconds mono = std::chrono::duration_cast<nanoseconds>(mono_now - mono_then);
  nanoseconds skew = std::max(nanoseconds::zero(), wall - mono);
  // With 30 s on the monotonic clock, a wall clock that moved 331 s gives 301000 ms, while 330 s
  // is exactly the limit and gives nothing. On Linux the steady clock stands still during suspend,
  // so a long sleep shows up as such a jump.
  if (skew <= std::chrono::seconds(300)) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(skew).count());
}

// Handle and hooks are taken by value so that they live in the coroutine frame after the caller's
// options are gone. The same holds for clock_skew_loop.
asio::awaitable<void> watcher_fallback_task(spine::AppHandle handle, SetupHooks hooks, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  std::size_t started = count_of(hooks.ensure_enabled_watchers, handle);
  if (started > 0) spine::write_log_line(fmt::format("[tandrel:setup] stage=watchers_fallback_start count={}", started));
}

asio::awaitable<void> clock_skew_loop(spine::AppHandle handle, SetupHooks hooks, SetupTimings timings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  WallTime wall = timings.wall_now();
  MonoTime mono = timings.mono_now();
  for (;;) {
    timer.expires_after(timings.skew_tick);
    co_await timer.async_wait(asio::use_awaitable);
    WallTime wall_now = timings.wall_now();
    MonoTime mono_now = timings.mono_now();
    auto skew_ms = detect_wallclock_skew(wall, mono, wall_now, mono_now);
    // The baseline moves on every tick, before the skew is judged. One jump is therefore reported
    // once, and small drifts do not add up over many ticks to reach the limit.
    wall = wall_now;
    mono = mono_now;
    if (!skew_ms) continue;
    spine::write_log_line(fmt::format("[tandrel:wake] stage=detect source=wallclock_skew skew_ms={}", *skew_ms));
    // Listeners hear of the resume before the watchers are restarted, the same order
    // handle_run_event keeps.
    if (hooks.maybe_emit_app_resumed_with_skew) hooks.maybe_emit_app_resumed_with_skew(handle, "wallclock_skew", skew_ms);
    std::size_t restarted = count_of(hooks.restart_enabled_watchers, handle);
    spine::write_log_line(fmt::format("[tandrel:wake] stage=restart_watchers count={}", restarted));
  }
}

namespace {

// What a burst of mail freed lies scattered over the arenas of the threads
// that served it, out of reach of the allocator's own trimming.
asio::awaitable<void> memory_trim_loop(std::chrono::milliseconds tick) {
  proc::HeapTrimmer trimmer(8 * 1024 * 1024, 1024 * 1024);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::use_awaitable);
    trimmer.tick();
  }
}

}  // namespace

void install_panic_hook() { std::set_terminate(panic_terminate_handler); }

// Does for a resume reported by the shell what clock_skew_loop does for one it infers. No skew was
// measured here, so nullopt is passed.
void handle_run_event(const spine::AppHandle& handle, const SetupHooks& hooks, RunEvent event) {
  if (event != RunEvent::Resumed) return;
  if (hooks.maybe_emit_app_resumed_with_skew)
    hooks.maybe_emit_app_resumed_with_skew(handle, "run_event_resumed", std::nullopt);
  if (hooks.restart_enabled_watchers) hooks.restart_enabled_watchers(handle);
}

std::expected<void, std::string> run_setup(const SetupOptions& o) {
  const spine::AppHandle& h = o.handle;
  spine::init_log_file(h.data_dir);
  spine::set_global_app_handle(h);
  // Must come before the first stored file is opened below, since open_app_store reports failures
  // through this path.
  install_stored_file_reports();
  spine::write_log_line("[tandrel:app] stage=startup version=runtime");
  if (o.hooks.purge_legacy_export_dir) o.hooks.purge_legacy_export_dir(h);
  if (o.launch_at_login && !h.data_dir.empty()) apply_autostart_default(h.path("settings.json"), *o.launch_at_login);
  // This only starts the read; the window is placed and shown later, from the callback.
  if (o.host) restore_geometry(o);
  install_panic_hook();

  spine::write_stderr_line("[tandrel:setup] stage=before_load_accounts");
  std::size_t accounts = count_of(o.hooks.load_accounts_count, h);
  spine::write_stderr_line(fmt::format("[tandrel:setup] stage=loaded_accounts count={}", accounts));

  asio::any_io_executor ex = o.executor ? *o.executor : asio::any_io_executor(rt::runtime().executor());
  // These tasks are spawned before the tray is built, and an error returned from the tray steps
  // does not stop them.
  rt::spawn_on(ex, watcher_fallback_task(h, o.hooks, o.timings.watcher_fallback_delay), "watchers_fallback");
  spine::write_stderr_line("[tandrel:setup] stage=after_setup_watcher_gate");
  rt::spawn_on(ex, clock_skew_loop(h, o.hooks, o.timings), "clock_skew");
  rt::spawn_on(ex, memory_trim_loop(o.timings.memory_trim_tick), "memory_trim");

  spine::write_stderr_line("[tandrel:setup] stage=before_build_tray_menu");
  // The menu comes first because the icon uses the menu the host kept. A failure in either step
  // returns at once, so the shortcut and the update checker are not reached.
  if (o.host)
    if (auto r = o.host->build_tray_menu(); !r) return std::unexpected(r.error());
  spine::write_stderr_line("[tandrel:setup] stage=after_build_tray_menu");
  if (o.host) {
    if (auto r = o.host->build_tray_icon(); !r) return std::unexpected(r.error());
    register_global_shortcut(*o.host);
  }
  if (o.hooks.spawn_update_checker) o.hooks.spawn_update_checker(h);
  return {};
}

}  // namespace app
