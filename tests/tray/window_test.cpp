// The pure parts of the main window's behaviour: tray-hint placement, the
// update-check throttle, the window menu table and the shortcut handler's
// matching.
#include "app/window.h"

#include <gtest/gtest.h>

namespace {

using app::HintMonitor;
using app::LogicalPoint;
using app::tray_hint_position;
using namespace std::chrono_literals;

TEST(TrayHintPosition, Table) {
  struct Case {
    const char* name;
    std::optional<HintMonitor> monitor;
    std::optional<tray::Rect> icon;
    LogicalPoint expected;
  };
  // The hint's x is the icon's centre minus 263, kept within 4 px of both edges for a width of
  // 300. An icon at 1896 gives 1896 + 12 - 263 = 1645, which is cut to 1920 - 300 - 4 = 1616. On a
  // 200 px monitor the right bound is 200 - 304 = -104, and it wins over the left bound of 4.
  const Case cases[] = {
      {"no monitor", std::nullopt, std::nullopt, {0, 30}},
      {"no icon: anchor near the top right", HintMonitor{0, 0, 1920, 1080, 1}, std::nullopt, {1920 - 300 - 4, 26}},
      {"icon in the middle", HintMonitor{0, 0, 1920, 1080, 1}, tray::Rect{900, 0, 24, 24}, {912 - 263, 26}},
      {"icon at the right edge keeps 4 px inside", HintMonitor{0, 0, 1920, 1080, 1}, tray::Rect{1896, 0, 24, 24},
       {1616, 26}},
      {"icon at the left edge keeps 4 px inside", HintMonitor{0, 0, 1920, 1080, 1}, tray::Rect{0, 0, 24, 24}, {4, 26}},
      {"scale 2 divides physical values", HintMonitor{0, 0, 3840, 2160, 2}, tray::Rect{1800, 0, 48, 48},
       {912 - 263, 26}},
      {"second monitor offset", HintMonitor{1920, 100, 1280, 1024, 1}, std::nullopt, {1920 + 1280 - 304, 126}},
      {"narrow monitor: the right bound wins", HintMonitor{0, 0, 200, 600, 1}, std::nullopt, {-104, 26}},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_hint_position(c.monitor, c.icon), c.expected) << c.name;
}

TEST(UpdateCheckThrottle, AtMostOnePerMinuteAndNoneAfterARecentCheck) {
  auto t0 = std::chrono::steady_clock::now();
  // Passed in and updated by the calls. The refusal at 30 s must not count as an attempt: if it
  // did, the call at 61 s would come just 31 s later and be refused as well.
  std::optional<app::SteadyTime> attempt;
  EXPECT_TRUE(app::should_start_update_check(std::nullopt, attempt, t0));
  EXPECT_FALSE(app::should_start_update_check(std::nullopt, attempt, t0 + 30s));
  EXPECT_TRUE(app::should_start_update_check(std::nullopt, attempt, t0 + 61s));
  ASSERT_TRUE(attempt);
  EXPECT_EQ(*attempt, t0 + 61s);

  // Starts empty, so the refusal at 899 s can come from the last accepted check alone. At exactly
  // 900 s a new check is allowed.
  std::optional<app::SteadyTime> fresh;
  EXPECT_FALSE(app::should_start_update_check(t0, fresh, t0 + 899s)) << "accepted check under 900 s old";
  EXPECT_FALSE(fresh) << "a skipped check records no attempt";
  EXPECT_TRUE(app::should_start_update_check(t0, fresh, t0 + 900s));
}

TEST(WindowMenu, ItemsAndAccelerators) {
  auto items = app::window_menu_items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].id, "menu_hide");
  EXPECT_EQ(items[0].label, "Hide Tandrel");
  EXPECT_EQ(items[0].accelerator, "CmdOrCtrl+Q");
  EXPECT_EQ(items[1].id, "menu_close");
  EXPECT_EQ(items[1].label, "Close Window");
  EXPECT_EQ(items[1].accelerator, "CmdOrCtrl+W");
  EXPECT_EQ(items[2].id, "menu_hide_app");
  EXPECT_EQ(items[2].label, "Hide Window");
  EXPECT_EQ(items[2].accelerator, "CmdOrCtrl+H");
  EXPECT_TRUE(items[3].id.empty());
  EXPECT_EQ(items[4].id, "menu_quit");
  EXPECT_EQ(items[4].label, "Quit Tandrel");
  EXPECT_TRUE(items[4].accelerator.empty());
}

TEST(WindowMenu, AcceleratorsInGtkSyntax) {
  // "CmdOrCtrl" becomes Control here, while a plain "Cmd" becomes Super.
  EXPECT_EQ(tray::gtk_accelerator_text("CmdOrCtrl+W"), "<Control>W");
  EXPECT_EQ(tray::gtk_accelerator_text("Ctrl+Cmd+P"), "<Control><Super>P");
}

TEST(WindowMenu, QuitItemQuitsAndUnknownIdsDoNothing) {
  int quits = 0;
  app::WindowServices services;
  services.quit = [&] { ++quits; };
  app::install_window_services(std::move(services));
  spine::AppHandle handle;
  // The first four ids are near misses (trailing space, missing prefix, empty, capitals), so the
  // single quit comes from the last one.
  for (const char* id : {"menu_quit ", "quit", "", "MENU_QUIT", "menu_quit"}) app::handle_window_menu_item(handle, id);
  EXPECT_EQ(quits, 1);
  // The installed callback refers to the local counter, so it is replaced before that counter goes
  // away.
  app::install_window_services({});
}

}  // namespace
