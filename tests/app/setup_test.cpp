/*
 * Exercises start-up against fakes: the login-item default, the saved window geometry, the
 * clock-skew and watcher tasks, and run_setup as a whole. The tests share one data directory and
 * one log per process, so those that depend on stored files first put them in a known state with
 * reset_files, and log checks look just at the lines appended since a LogTail was made. FakeHost,
 * FakeLaunch and the hook lambdas record calls in place of a desktop. run_with wires them into
 * SetupOptions, runs set-up once and hands back a SetupRun with the call order, the log and the
 * captured standard error.
 */
#include "app/setup.h"

#include "spine/log.h"
#include "temp_dir.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace app {
namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The log path is set once per process, so every test of this program
// shares one application-data directory.
const std::string& data_dir() {
  // Declared before path, so that it exists when the initialiser below reads it and is destroyed
  // after it at exit.
  static TempDir dir;
  // The lambda runs on the first call alone, so the log file is set before the path is handed out.
  // Some tests call data_dir() just for this effect.
  static std::string path = [] {
    spine::init_log_file(dir.path());
    return dir.path();
  }();
  return path;
}

// Lines appended to the log since construction, without their times.
class LogTail {
 public:
  // Keeps the log's length in bytes, so lines of earlier tests are skipped. This relies on a log
  // that just grows: were it cut shorter than start_, substr would throw.
  LogTail() : start_(read_file(log()).size()) {}
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = read_file(log()).substr(start_);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      // Drops the text up to the first space, which is the time: "T [tandrel:x] a=b" becomes
      // "[tandrel:x] a=b". A line without a space is kept whole, because npos + 1 wraps to 0.
      out.push_back(line.substr(line.find(' ') + 1));
      pos = nl + 1;
    }
    return out;
  }

 private:
  static std::string log() { return data_dir() + "/logs/tandrel.log"; }
  std::size_t start_;
};

// Points descriptor 2 at a file for as long as the object lives. It works on the descriptor and
// not on a stream object, so output through stdio, iostreams and plain writes all ends up in the
// same file, in order.
class StderrCapture {
 public:
  StderrCapture() : saved_(::dup(STDERR_FILENO)) {
    FILE* f = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(f), STDERR_FILENO);
    // The stream can be closed at once: dup2 gave descriptor 2 its own reference to the open file.
    std::fclose(f);
  }
  // dup2 closes the file on descriptor 2 and restores the earlier target in one step; after that
  // the spare copy is no longer needed.
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // May be called while the capture is still running, which is how FakeHost and run_with see what
  // had been written by a given step. Text that a stream still buffers would not show.
  std::string text() const { return read_file(path_); }

 private:
  // Members are initialised in the order they are declared, and path_ is built from dir_, so dir_
  // has to stay first.
  TempDir dir_;
  std::string path_ = dir_.file("stderr");
  int saved_;
};

// A login item held in memory. Setting one of the two error fields makes the matching call fail
// with that text and leaves `on` unchanged.
struct FakeLaunch : autostart::LaunchAtLogin {
  bool on = false;
  std::optional<std::string> enable_error;
  std::optional<std::string> query_error;
  int enable_calls = 0;

  std::expected<bool, std::string> is_enabled() override {
    if (query_error) return std::unexpected(*query_error);
    return on;
  }
  std::expected<void, std::string> enable() override {
    // Counted before the failure check, so a refused attempt counts too: the row "default fails"
    // expects one call and an item that is still off.
    ++enable_calls;
    if (enable_error) return std::unexpected(*enable_error);
    on = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    on = false;
    return {};
  }
};

std::string settings_path() { return data_dir() + "/settings.json"; }
std::string window_state_path() { return data_dir() + "/window-state.json"; }

// The one file set aside from `path` ("<path>.bad-<ms>").
std::string only_set_aside(const std::string& path) {
  // Matches on the file's own name plus ".bad-", so a copy of the other store is not taken for
  // this one. A count other than one fails the test but does not stop it; with no copy the empty
  // string is returned.
  std::vector<std::string> found;
  auto name = std::filesystem::path(path).filename().string() + ".bad-";
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
    if (e.path().filename().string().rfind(name, 0) == 0) found.push_back(e.path().string());
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? std::string() : found[0];
}

// Brings the shared directory to a known state: old set-aside copies and both store files go, then
// the given contents are written. nullopt leaves a file absent. Copies left by an earlier test
// would otherwise be counted by only_set_aside.
void reset_files(std::optional<std::string> settings, std::optional<std::string> window_state) {
  for (const auto& e : std::filesystem::directory_iterator(data_dir()))
    if (e.path().filename().string().find(".bad-") != std::string::npos) std::filesystem::remove(e.path());
  // Removing a file that is not there is no error for std::filesystem::remove, so no check is
  // needed.
  std::filesystem::remove(settings_path());
  std::filesystem::remove(window_state_path());
  if (settings) write_file(settings_path(), *settings);
  if (window_state) write_file(window_state_path(), *window_state);
}

// The rows fix these rules. Unless the stored flag is the boolean true, the item is switched on
// and the flag saved, even if switching on failed. With the flag set, an item that is off stays
// off as the user's choice, and one that is on is enabled again, with a log line just on failure.
TEST(AutostartDefault, EdgeCases) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // none: no file
    bool on_before;
    std::optional<std::string> enable_error;
    std::optional<std::string> query_error;
    int enable_calls;
    bool on_after;
    std::vector<std::string> log;
    // True when the file must keep its exact text; false when it must have been written with the
    // flag set to true. The damaged store is checked apart, by its row name.
    bool file_untouched;
  };
  const std::string enabled = "[tandrel:autostart] stage=default status=enabled";
  const Case cases[] = {
      {"first start", std::nullopt, false, {}, {}, 1, true, {enabled}, false},
      {"key false", R"({"autostart_default_applied":false})", false, {}, {}, 1, true, {enabled}, false},
      {"key a string", R"({"autostart_default_applied":"true"})", false, {}, {}, 1, true, {enabled}, false},
      {"default fails", std::nullopt, false, "denied", {}, 1, false,
       {"[tandrel:autostart] stage=default status=error err=denied"}, false},
      {"user switched it off", R"({"autostart_default_applied":true})", false, {}, {}, 0, false, {}, true},
      {"still on: repaired quietly", R"({"autostart_default_applied":true})", true, {}, {}, 1, true, {}, true},
      {"repair fails", R"({"autostart_default_applied":true})", true, "read-only", {}, 1, true,
       {"[tandrel:autostart] stage=repair status=error err=read-only"}, true},
      {"state unreadable", R"({"autostart_default_applied":true})", true, {}, "no bus", 0, true, {}, true},
      {"damaged store skips the step", R"({"autostart_default_applied":)", false, {}, {}, 0, false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_files(c.settings, std::nullopt);
    FakeLaunch launch;
    launch.on = c.on_before;
    launch.enable_error = c.enable_error;
    launch.query_error = c.query_error;
    // Made after the files are reset and before the call, so it holds this row's lines and no
    // others.
    LogTail tail;
    apply_autostart_default(settings_path(), launch);
    EXPECT_EQ(launch.enable_calls, c.enable_calls);
    EXPECT_EQ(launch.on, c.on_after);
    auto lines = tail.lines();
    // The text after "err=" is not fixed here, so just the start of the line is compared. The line
    // is then removed, so that the comparison with the row's empty log list still holds.
    if (std::string_view(c.name) == "damaged store skips the step") {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("[tandrel:store] stage=open status=set_aside err=", 0), 0u) << lines[0];
      lines.clear();
    }
    EXPECT_EQ(lines, c.log);
    if (std::string_view(c.name) == "damaged store skips the step") {
      // The damaged file was moved away and no new one written in its place, since the login step
      // was skipped.
      EXPECT_FALSE(std::filesystem::exists(settings_path()));
      EXPECT_EQ(read_file(only_set_aside(settings_path())), *c.settings) << "kept aside as it was";
    } else if (c.file_untouched) {
      // Compared as text and not as parsed JSON, so a rewrite with the same values in another
      // layout fails as well.
      EXPECT_EQ(read_file(settings_path()), c.settings.value_or(""));
    } else {
      auto saved = nlohmann::json::parse(read_file(settings_path()));
      EXPECT_EQ(saved["autostart_default_applied"], true);
    }
  }
}

// A number outside the field's range is clamped to the nearest limit and a fraction is cut towards
// zero, while a value that is not a number leaves its field empty. Width and height are unsigned,
// so -5 becomes 0; x and y are signed, so -10.7 becomes -10 and not -11.
TEST(WindowGeometry, ReadingSaturatesAndIgnoresNonNumbers) {
  using nlohmann::ordered_json;
  constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto i32min = std::numeric_limits<std::int32_t>::min();
  constexpr auto i32max = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* json;
    SavedGeometry expected;
  };
  // nlohmann::json keeps numbers as signed, unsigned or floating point, and the rows reach all
  // three: 18446744073709551615 is the largest unsigned 64-bit value, -9223372036854775808 the
  // smallest signed one, and 1e12 is a floating-point number although it is whole.
  const Case cases[] = {
      {R"({"width":1e12,"height":600})", {u32max, 600u, {}, {}}},
      {R"({"width":18446744073709551615,"height":-5})", {u32max, 0u, {}, {}}},
      {R"({"width":800.9,"height":-0.5})", {800u, 0u, {}, {}}},
      {R"({"x":-3e9,"y":3e9})", {{}, {}, i32min, i32max}},
      {R"({"x":-9223372036854775808,"y":-10.7})", {{}, {}, i32min, -10}},
      {R"({"width":"800","height":true,"x":null,"y":[1]})", {}},
      {R"({"width":920})", {920u, {}, {}, {}}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) {
    SavedGeometry got = read_saved_geometry(ordered_json::parse(c.json));
    EXPECT_EQ(got.width, c.expected.width) << c.json;
    EXPECT_EQ(got.height, c.expected.height) << c.json;
    EXPECT_EQ(got.x, c.expected.x) << c.json;
    EXPECT_EQ(got.y, c.expected.y) << c.json;
  }
}

// A size is planned when width and height were both saved, a position when x and y were both saved
// and the window would overlap a monitor. An empty size means leave it as it is. The overlap is
// worked out with the saved size or, when neither side was saved, with the current one.
TEST(WindowGeometry, PlacementTable) {
  // Two monitors side by side: the first covers x from 0 to 1920, the second from 1920 to 3200.
  const std::vector<MonitorRect> screens{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  const PixelSize current{920, 760};
  struct Case {
    const char* name;
    SavedGeometry saved;
    std::vector<MonitorRect> monitors;
    std::optional<PixelSize> size;
    std::optional<PixelPoint> position;  // none: centred
  };
  // Some edges worked out: at x = -900 a width of 1000 ends at 100, inside the first monitor, so
  // the position stays. At x = 3200 the window starts where the second monitor ends; sharing an
  // edge is no overlap, so it is centred. With no monitors to compare against, the saved position
  // is kept.
  const Case cases[] = {
      {"all four on screen", {1000u, 700u, 100, 50}, screens, PixelSize{1000, 700}, PixelPoint{100, 50}},
      {"size but no x: centred", {1000u, 700u, {}, 50}, screens, PixelSize{1000, 700}, std::nullopt},
      {"width without height: size left", {1000u, {}, 100, 50}, screens, std::nullopt, PixelPoint{100, 50}},
      {"nothing saved", {}, screens, std::nullopt, std::nullopt},
      {"off every monitor: centred", {1000u, 700u, 5000, 5000}, screens, PixelSize{1000, 700}, std::nullopt},
      {"saturated far left: centred", {1000u, 700u, std::numeric_limits<std::int32_t>::min(), 0}, screens,
       PixelSize{1000, 700}, std::nullopt},
      {"on the second monitor", {800u, 600u, 2500, 100}, screens, PixelSize{800, 600}, PixelPoint{2500, 100}},
      {"partly off the left edge", {1000u, 700u, -900, 0}, screens, PixelSize{1000, 700}, PixelPoint{-900, 0}},
      {"current size decides: overlaps", {{}, {}, 1900, 0}, screens, std::nullopt, PixelPoint{1900, 0}},
      {"current size decides: touches the edge only", {{}, {}, 3200, 0}, screens, std::nullopt, std::nullopt},
      {"no monitor list: kept", {1000u, 700u, 5000, 5000}, {}, PixelSize{1000, 700}, PixelPoint{5000, 5000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GeometryPlan plan = plan_window_geometry(c.saved, current, c.monitors);
    EXPECT_EQ(plan.inner_size, c.size);
    EXPECT_EQ(plan.position, c.position);
  }
}

// Skew is how much further the wall clock moved than the monotonic clock over the same span. It is
// reported in whole milliseconds when it exceeds 300 s; a wall clock that lagged or went back
// gives no value, so the unsigned result never has to hold a negative one.
TEST(ClockSkew, StrictlyAboveThreeHundredSeconds) {
  const WallTime w0{std::chrono::seconds(1'700'000'000)};
  const MonoTime m0{std::chrono::seconds(5000)};
  struct Case {
    const char* name;
    std::chrono::nanoseconds wall_elapsed;
    std::chrono::nanoseconds mono_elapsed;
    std::optional<std::uint64_t> skew_ms;
  };
  // 330 s against 30 s is a skew of exactly 300 s and is ignored; one millisecond more is reported
  // as 300001. In the row given in microseconds, 1000000.5 ms is cut to 1000000.
  const Case cases[] = {
      {"clocks agree", 30s, 30s, std::nullopt},
      {"exactly 300 s", 330s, 30s, std::nullopt},
      {"300.001 s", 330'001ms, 30s, 300'001u},
      {"fraction of a millisecond cut", 1000'000'500us, 0s, 1'000'000u},
      {"wall clock went back", -100s, 30s, std::nullopt},
      {"wall slower than monotonic", 10s, 30s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clock's tick may be coarser than a nanosecond, and chrono then accepts the conversion just
    // through an explicit cast.
    auto wall_now = w0 + std::chrono::duration_cast<WallTime::duration>(c.wall_elapsed);
    EXPECT_EQ(detect_wallclock_skew(w0, m0, wall_now, m0 + c.mono_elapsed), c.skew_ms);
  }
}

// Clocks that move 30 s per reading, with a queue of extra wall-clock jumps.
struct SteppingClocks {
  // Guards the fields below, since the loop under test reads the clocks on another thread while
  // the test polls reads().
  std::mutex mutex;
  WallTime wall{std::chrono::seconds(1'700'000'000)};
  MonoTime mono{};
  std::deque<std::chrono::milliseconds> jumps;
  int wall_reads = 0;

  // The returned functions hold `this`, so the clocks must outlive the loop that was given these
  // timings.
  SetupTimings timings(std::chrono::milliseconds tick) {
    SetupTimings t;
    t.skew_tick = tick;
    t.wall_now = [this] {
      std::lock_guard lock(mutex);
      // The first reading is the baseline and gets the plain start time. Each later one adds 30 s,
      // as the monotonic clock does, so without a jump the skew is zero. A queued jump is used up
      // by one reading: with 300 s queued, the second reading is 330 s on against 30 s.
      if (wall_reads++ > 0) wall += 30s;
      if (wall_reads > 1 && !jumps.empty()) {
        wall += jumps.front();
        jumps.pop_front();
      }
      return wall;
    };
    t.mono_now = [this] {
      std::lock_guard lock(mutex);
      // Returns the value from before the step, which makes the first reading the start here too:
      // 0, 30 and 60 s, in line with the wall clock.
      MonoTime now = mono;
      mono += 30s;
      return now;
    };
    return t;
  }
  int reads() {
    std::lock_guard lock(mutex);
    return wall_reads;
  }
};

// Written by hooks that may run on the io_context's thread and read by the test, hence the lock;
// get() returns a copy, so the caller needs no lock of its own.
struct HookLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Polls for about five seconds, 500 times 10 ms, and asks once more at the end, so a condition met
// during the last sleep still counts. The predicate runs on the calling thread and has to lock
// whatever another thread writes.
template <class Pred>
bool wait_for(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

// That the second jump is reported as 300001 ms and not as 600001 ms shows that the loop moves its
// baseline on every tick, also on one it stayed silent about.
TEST(ClockSkewLoop, ExactlyThreeHundredIgnoredThenAJumpRestartsWatchers) {
  data_dir();
  SteppingClocks clocks;
  clocks.jumps = {300s, 300'001ms};  // applied to the first and second tick
  HookLog hooks_log;
  SetupHooks hooks;
  hooks.maybe_emit_app_resumed_with_skew = [&](const spine::AppHandle&, std::string_view source,
                                               std::optional<std::uint64_t> skew) {
    hooks_log.add(std::string(source) + " " + (skew ? std::to_string(*skew) : "null"));
  };
  hooks.restart_enabled_watchers = [&](const spine::AppHandle&) {
    hooks_log.add("restart");
    return std::size_t{3};
  };
  LogTail tail;
  {
    asio::io_context io;
    asio::co_spawn(io, clock_skew_loop(spine::AppHandle{}, hooks, clocks.timings(1ms)), asio::detached);
    std::thread runner([&] { io.run(); });
    // One baseline and five ticks. Both jumps are used up by the third reading, so the readings
    // after it would bring out a report that was wrongly repeated.
    EXPECT_TRUE(wait_for([&] { return clocks.reads() >= 6; }));
    // The loop does not end by itself, so run() returns just because of stop(). The join comes
    // before the results are read, and the io_context is destroyed while the clocks and the hook
    // log still exist.
    io.stop();
    runner.join();
  }
  EXPECT_EQ(hooks_log.get(), (std::vector<std::string>{"wallclock_skew 300001", "restart"}));
  EXPECT_EQ(tail.lines(), (std::vector<std::string>{"[tandrel:wake] stage=detect source=wallclock_skew skew_ms=300001",
                                                    "[tandrel:wake] stage=restart_watchers count=3"}));
}

// The hook is called once in both rounds; a log line appears just for the round in which it says
// that it started watchers.
TEST(WatcherFallback, LogsOnlyWhenItStartedWatchers) {
  data_dir();
  for (std::size_t started : {std::size_t{2}, std::size_t{0}}) {
    SCOPED_TRACE(started);
    int calls = 0;
    SetupHooks hooks;
    hooks.ensure_enabled_watchers = [&](const spine::AppHandle&) {
      ++calls;
      return started;
    };
    LogTail tail;
    asio::io_context io;
    auto begin = std::chrono::steady_clock::now();
    asio::co_spawn(io, watcher_fallback_task(spine::AppHandle{}, hooks, 20ms), asio::detached);
    io.run();  // returns when the task has ended
    // A lower bound and no upper one: the task has to wait out its delay, but a busy machine may
    // take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 20ms);
    EXPECT_EQ(calls, 1);
    if (started) {
      EXPECT_EQ(tail.lines(), std::vector<std::string>{"[tandrel:setup] stage=watchers_fallback_start count=2"});
    } else {
      EXPECT_TRUE(tail.lines().empty());
    }
  }
}

TEST(RunEvent, ResumeEmitsThenRestartsOtherEventsDoNothing) {
  HookLog calls;
  SetupHooks hooks;
  hooks.maybe_emit_app_resumed_with_skew = [&](const spine::AppHandle&, std::string_view source,
                                               std::optional<std::uint64_t> skew) {
    calls.add(std::string(source) + (skew ? " skew" : " null"));
  };
  hooks.restart_enabled_watchers = [&](const spine::AppHandle&) {
    calls.add("restart");
    return std::size_t{0};
  };
  // Tried first, while the list is still empty, so that a call made for Other cannot be taken for
  // one of those that Resumed makes.
  handle_run_event(spine::AppHandle{}, hooks, RunEvent::Other);
  EXPECT_TRUE(calls.get().empty());
  handle_run_event(spine::AppHandle{}, hooks, RunEvent::Resumed);
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"run_event_resumed null", "restart"}));
}

// A window shell that records what set-up asked of it and what set-up had
// written to standard error and the log by then.
struct FakeHost : SetupHost {
  // Keeps a reference, so the capture must outlive the host; run_with declares them in that order.
  explicit FakeHost(const StderrCapture& err) : err_(err) {}
  bool window = true;
  std::optional<std::string> menu_error, icon_error, shortcut_error;
  bool parses = true;
  // run_with's hooks add their names to this list as well, which gives a single order across host
  // calls and hooks. inner_size() and monitors() return fixed values and leave no entry.
  std::vector<std::string> calls;
  // Standard error as it stood when each tray step began. It shows that a line was out before that
  // step, and not merely by the end of set-up.
  std::string stderr_at_menu, stderr_at_icon;

  bool has_main_window() override {
    calls.push_back("has_main_window");
    return window;
  }
  PixelSize inner_size() override { return {920, 760}; }
  std::vector<MonitorRect> monitors() override { return {{0, 0, 1920, 1080}}; }
  void set_inner_size(std::uint32_t w, std::uint32_t h) override {
    calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
  }
  void set_outer_position(std::int32_t x, std::int32_t y) override {
    calls.push_back("move " + std::to_string(x) + "," + std::to_string(y));
  }
  void center_main_window() override { calls.push_back("centre"); }
  void install_main_window_handler() override { calls.push_back("window_handler"); }
  // The file's values arrive at once unless a test holds them back.
  bool hold_window_state = false;
  // The callback kept back while hold_window_state is set; a test calls it later to play the
  // arrival of the file.
  std::function<void(nlohmann::ordered_json)> held;
  // A copy of `calls` from the moment the window was shown, empty until then. Showing adds no
  // entry of its own, so if this equals `calls`, no recorded step came after it.
  std::optional<std::vector<std::string>> calls_at_show;
  void read_window_state(std::function<void(nlohmann::ordered_json)> done) override {
    if (hold_window_state) {
      held = std::move(done);
      return;
    }
    // The callback runs inside this call, so the window steps are finished before set-up goes on;
    // the tests that do not hold the file back rely on this for their order. A load that reports
    // an error is passed on as an empty object, as if nothing had been saved.
    done(load_window_state(spine::AppHandle{nullptr, nullptr, data_dir()}).value_or(nlohmann::ordered_json::object()));
  }
  void show_main_window_at_start() override { calls_at_show = calls; }
  std::expected<void, std::string> build_tray_menu() override {
    // Recorded before a configured error is returned, so a step that failed is the last entry in
    // the list.
    calls.push_back("tray_menu");
    stderr_at_menu = err_.text();
    if (menu_error) return std::unexpected(*menu_error);
    return {};
  }
  std::expected<void, std::string> build_tray_icon() override {
    calls.push_back("tray_icon");
    stderr_at_icon = err_.text();
    if (icon_error) return std::unexpected(*icon_error);
    return {};
  }
  bool shortcut_parses(std::string_view s) override {
    calls.push_back("parse " + std::string(s));
    return parses;
  }
  std::expected<void, std::string> register_shortcut(std::string_view s) override {
    calls.push_back("register " + std::string(s));
    if (shortcut_error) return std::unexpected(*shortcut_error);
    return {};
  }

 private:
  const StderrCapture& err_;
};

// What one run left behind, copied out before the fakes and the capture are destroyed. The *_at_*
// fields are snapshots from within a step, the others hold the final state.
struct SetupRun {
  std::vector<std::string> calls;  // host and hook calls, in order
  std::vector<std::string> log;
  std::string err;
  std::expected<void, std::string> result;
  std::string stderr_at_load, stderr_at_menu, stderr_at_icon;
  std::vector<std::string> log_at_load;
};

// `after` sees the host once set-up has returned.
SetupRun run_with(std::function<void(FakeHost&)> configure = {}, std::function<void(FakeHost&)> after = {}) {
  SetupRun run;
  // Made before set-up runs, so that its first log line is counted. The store files are not reset
  // here: the caller does that first.
  LogTail tail;
  StderrCapture err;
  FakeHost host(err);
  if (configure) configure(host);
  FakeLaunch launch;
  spine::AppState state;
  SetupOptions o;
  o.handle = spine::AppHandle{&state, nullptr, data_dir()};
  o.host = &host;
  o.launch_at_login = &launch;
  o.hooks.purge_legacy_export_dir = [&](const spine::AppHandle&) { host.calls.push_back("purge"); };
  o.hooks.load_accounts_count = [&](const spine::AppHandle&) {
    host.calls.push_back("load_accounts");
    run.stderr_at_load = err.text();
    run.log_at_load = tail.lines();
    return std::size_t{2};
  };
  o.hooks.ensure_enabled_watchers = [&](const spine::AppHandle&) {
    host.calls.push_back("ensure_watchers");
    return std::size_t{0};
  };
  o.hooks.spawn_update_checker = [&](const spine::AppHandle&) { host.calls.push_back("update_checker"); };
  // Background tasks go to an executor that never runs: set-up itself
  // must start no watcher.
  asio::io_context never_run;
  o.executor = never_run.get_executor();
  run.result = run_setup(o);
  // Runs while the fakes and the capture are still alive and before the calls are copied, so steps
  // that a late window-state answer sets off end up in run.calls too.
  if (after) after(host);
  run.calls = host.calls;
  run.err = err.text();
  run.log = tail.lines();
  run.stderr_at_menu = host.stderr_at_menu;
  run.stderr_at_icon = host.stderr_at_icon;
  return run;
}

// The stage lines that set-up writes to standard error, in order. The tests join them to say how
// far set-up had come; the log is expected to hold none of them.
const std::string kBeforeLoad = "[tandrel:setup] stage=before_load_accounts\n";
const std::string kLoaded = "[tandrel:setup] stage=loaded_accounts count=2\n";
const std::string kGate = "[tandrel:setup] stage=after_setup_watcher_gate\n";
const std::string kBeforeMenu = "[tandrel:setup] stage=before_build_tray_menu\n";
const std::string kAfterMenu = "[tandrel:setup] stage=after_build_tray_menu\n";

TEST(RunSetup, StepsAndLinesInOrder) {
  // The last key is no part of the geometry and must not disturb the reading of the four numbers.
  // With no settings file, the login default is applied in this run as well.
  reset_files(std::nullopt, R"({"width":1000,"height":700,"x":100,"y":50,"tray_hint_v2_shown":true})");
  SetupRun run = run_with();
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.calls, (std::vector<std::string>{"purge", "has_main_window", "size 1000x700", "move 100,50",
                                                 "window_handler", "load_accounts", "tray_menu", "tray_icon",
                                                 "parse Ctrl+Cmd+P", "register Ctrl+Cmd+P", "update_checker"}));
  EXPECT_EQ(run.err, kBeforeLoad + kLoaded + kGate + kBeforeMenu + kAfterMenu);
  // Each snapshot must hold exactly the lines that precede its step, so output that was held back
  // and written in one go at the end would fail here even though the full text matched.
  EXPECT_EQ(run.stderr_at_load, kBeforeLoad);
  EXPECT_EQ(run.stderr_at_menu, kBeforeLoad + kLoaded + kGate + kBeforeMenu);
  EXPECT_EQ(run.stderr_at_icon, kBeforeLoad + kLoaded + kGate + kBeforeMenu + kAfterMenu);
  const std::vector<std::string> log{"[tandrel:app] stage=startup version=runtime",
                                     "[tandrel:autostart] stage=default status=enabled"};
  // The log is already complete when the accounts are loaded: on a good run the later steps add
  // nothing to it.
  EXPECT_EQ(run.log_at_load, log);
  EXPECT_EQ(run.log, log);
  EXPECT_EQ(spine::global_app_handle().data_dir, data_dir());
  EXPECT_EQ(nlohmann::json::parse(read_file(settings_path()))["autostart_default_applied"], true);
}

TEST(RunSetup, GeometryFallsBackToCentre) {
  struct Case {
    const char* name;
    std::optional<std::string> window_state;
    bool window;
    std::vector<std::string> window_calls;
  };
  // Size and position fall back separately: the off-screen row still gets its 800x600 and is then
  // centred, because at x = -5000 it would end at -4200, left of the monitor's edge at 0.
  const Case cases[] = {
      {"no file", std::nullopt, true, {"has_main_window", "centre", "window_handler"}},
      {"damaged file", "{\"width\":", true, {"has_main_window", "centre", "window_handler"}},
      {"off-screen", R"({"width":800,"height":600,"x":-5000,"y":-5000})", true,
       {"has_main_window", "size 800x600", "centre", "window_handler"}},
      {"no main window: no handler either", R"({"x":1,"y":2})", false, {"has_main_window"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the flag already set and the fake login item off, the login step changes nothing, so
    // the rows differ just in their window.
    reset_files(R"({"autostart_default_applied":true})", c.window_state);
    SetupRun run = run_with([&](FakeHost& h) { h.window = c.window; });
    ASSERT_TRUE(run.result);
    // Skips "purge", which comes first, and stops where the accounts are loaded; what lies between
    // are the window's steps.
    std::vector<std::string> window_calls(run.calls.begin() + 1,
                                          std::find(run.calls.begin(), run.calls.end(), "load_accounts"));
    EXPECT_EQ(window_calls, c.window_calls);
    if (c.window_state && std::string_view(c.name) == "damaged file") {
      EXPECT_FALSE(std::filesystem::exists(window_state_path()));
      EXPECT_EQ(read_file(only_set_aside(window_state_path())), *c.window_state) << "kept aside as it was";
    } else if (c.window_state) {
      EXPECT_EQ(read_file(window_state_path()), *c.window_state) << "set-up never writes it";
    }
  }
}

// The read of the saved place runs off the GUI thread: set-up goes on
// without it, and the window is placed, watched and only then shown when it
// arrives.
TEST(RunSetup, TheWindowWaitsHiddenForItsSavedPlace) {
  reset_files(R"({"autostart_default_applied":true})", R"({"width":1000,"height":700,"x":100,"y":50})");
  SetupRun run = run_with([](FakeHost& h) { h.hold_window_state = true; }, [](FakeHost& h) {
    EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "window_handler"), 0);
    EXPECT_EQ(h.calls.back(), "update_checker") << "set-up did not wait for the file";
    EXPECT_FALSE(h.calls_at_show);
    // A failed ASSERT leaves just this lambda; run_with still returns and the checks after it
    // still run.
    ASSERT_TRUE(h.held);
    h.held(*load_window_state(spine::AppHandle{nullptr, nullptr, data_dir()}));
    ASSERT_TRUE(h.calls_at_show);
    EXPECT_EQ(*h.calls_at_show, h.calls) << "shown once in place";
  });
  ASSERT_TRUE(run.result);
  const std::vector<std::string> placed{"size 1000x700", "move 100,50", "window_handler"};
  ASSERT_GE(run.calls.size(), placed.size());
  // The placing must be the last thing recorded, in this order. The size check above keeps end() -
  // 3 inside the list.
  EXPECT_TRUE(std::equal(placed.begin(), placed.end(), run.calls.end() - 3));
}

// An error from the tray menu or icon ends set-up and becomes its result, so later steps are not
// reached. A shortcut that is taken or does not parse leaves the result good, and set-up goes on
// to the update checker.
TEST(RunSetup, TrayFailuresStopSetUpOtherFailuresDoNot) {
  reset_files(R"({"autostart_default_applied":true})", std::nullopt);
  {
    SCOPED_TRACE("menu");
    SetupRun run = run_with([](FakeHost& h) { h.menu_error = "no menu"; });
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "no menu");
    // The line kAfterMenu is missing because it is written once the menu has been built.
    EXPECT_EQ(run.err, kBeforeLoad + kLoaded + kGate + kBeforeMenu);
    EXPECT_EQ(run.calls.back(), "tray_menu");
  }
  {
    SCOPED_TRACE("icon");
    SetupRun run = run_with([](FakeHost& h) { h.icon_error = "no tray"; });
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "no tray");
    EXPECT_EQ(run.calls.back(), "tray_icon");
  }
  {
    SCOPED_TRACE("shortcut taken");
    SetupRun run = run_with([](FakeHost& h) { h.shortcut_error = "grab failed"; });
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.log.back(), "[tandrel:shortcut] stage=register status=error code=Ctrl+Cmd+P err=grab failed");
    EXPECT_EQ(run.calls.back(), "update_checker");
  }
  {
    SCOPED_TRACE("shortcut does not parse");
    SetupRun run = run_with([](FakeHost& h) { h.parses = false; });
    ASSERT_TRUE(run.result);
    // A shortcut that does not parse is passed over without a log line, unlike one that fails to
    // register.
    EXPECT_EQ(run.log, std::vector<std::string>{"[tandrel:app] stage=startup version=runtime"});
    EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), "register Ctrl+Cmd+P"), 0);
    EXPECT_EQ(run.calls.back(), "update_checker");
  }
}

// run_with installs the hook and records its calls, so a count of zero means that set-up did not
// call it, not that there was nothing to call.
TEST(RunSetup, StartsNoWatcherItself) {
  reset_files(R"({"autostart_default_applied":true})", std::nullopt);
  SetupRun run = run_with();
  ASSERT_TRUE(run.result);
  EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), "ensure_watchers"), 0);
}

TEST(PanicHook, ReportsTheUncaughtExceptionOnStandardError) {
  // In this style GoogleTest starts the test program anew for the child instead of continuing in a
  // plain fork, which matters when threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The hook is installed inside the statement, and so in the child process alone. An exception
  // that leaves a thread's function ends in std::terminate, so the child dies before join() can
  // return.
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("boom in a thread"); }).join();
      },
      "\\[tandrel:panic\\] uncaught exception: boom in a thread");
}

}  // namespace
}  // namespace app
