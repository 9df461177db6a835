// The interface's word on the model, kept for the tray's tooltip: set,
// changed, cleared, refused when it is not text, and a refresh only when
// what the tray would say changed.
#include "app/dispatch_wait.h"
#include "app/temp_dir.h"

#include "app/commands.h"
#include "app/dispatcher.h"
#include "spine/app_state.h"
#include "spine/top_hooks.h"

#include <gtest/gtest.h>

namespace {

using app::json;

TEST(TrayModelStatus, KeepsWhatStopsClassificationAndRefreshesOnChange) {
  testing_support::TempDir dir;
  spine::AppState state;
  spine::AppHandle handle{&state, nullptr, dir.path()};
  app::Dispatcher d;
  app::register_model_commands(d);
  // A running total, never reset between steps, so a step expects the same number as the one
  // before it when no refresh is due.
  int refreshes = 0;
  // The hook is global and captures a local counter by reference, which is why it is cleared at
  // the end of the test.
  spine::top_hooks().refresh_tray = [&](const spine::AppHandle&) { ++refreshes; };
  auto held = [&] { return state.tray_model_problem.with([](const auto& p) { return p; }); };

  struct Step {
    const char* name;
    json args;
    std::optional<std::string> held;
    int refreshes;
  };
  // The steps share one state, so their order matters. The second text arrives with surrounding
  // white space and is kept trimmed; the third therefore equals it and the count stays at 1. Blank
  // text trims to nothing, which is what is already held, so the count stays at 3.
  const Step steps[] = {
      {"nothing said yet", json::object(), std::nullopt, 0},
      {"the model unreachable", {{"problem", "  Not classifying: model unreachable\n"}}, "Not classifying: model unreachable", 1},
      {"said again", {{"problem", "Not classifying: model unreachable"}}, "Not classifying: model unreachable", 1},
      {"the key refused", {{"problem", "Not classifying: key rejected"}}, "Not classifying: key rejected", 2},
      {"answering again", {{"problem", nullptr}}, std::nullopt, 3},
      {"blank text says nothing", {{"problem", "  "}}, std::nullopt, 3},
  };
  for (const auto& s : steps) {
    auto r = testing_support::dispatch_and_wait(d, handle, "set_tray_model_status", s.args);
    ASSERT_TRUE(r) << s.name << ": " << r.error().dump();
    EXPECT_EQ(held(), s.held) << s.name;
    EXPECT_EQ(refreshes, s.refreshes) << s.name;
  }
  // A number is refused with an error that names the field, and the held value stays empty.
  auto bad = testing_support::dispatch_and_wait(d, handle, "set_tray_model_status", {{"problem", 5}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().get<std::string>().find("problem"), std::string::npos) << bad.error().dump();
  EXPECT_EQ(held(), std::nullopt);
  spine::top_hooks().refresh_tray = nullptr;
}

}  // namespace
