// The tray: its menu model, tooltip, menu and click handlers, account mode
// switches and refresh_tray. The model and the handlers are plain functions
// over the account list and AppState; only the icon itself touches GTK.
#pragma once
#include "account_list/records.h"
#include "spine/app_handle.h"
#include "platform/autostart/autostart.h"
#include "platform/tray/tray.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr const char* kTrayId = "main";

struct BriefingTrayRow {
  std::string id;  // "briefing:" + schedule id
  std::string text;
};
struct BriefingTrayRows {
  std::vector<BriefingTrayRow> main;    // at least one
  std::vector<BriefingTrayRow> recent;  // the "Recent Briefings" submenu
};

struct TrayMenuInput {
  std::vector<accounts::Account> accounts;
  std::optional<std::string> update_version;
  BriefingTrayRows briefings;
  bool autostart_on = false;
};

std::vector<tray::MenuItem> tray_menu_model(const TrayMenuInput& input);
// model_problem: what keeps mail from being classified, as the interface says it.
std::string tray_tooltip(bool update_available, const std::vector<accounts::Account>& accounts,
                         const std::optional<std::string>& model_problem = std::nullopt);

// What the tray reaches outside itself; an empty function does nothing.
struct TrayServices {
  std::function<void()> show_window;
  std::function<void()> quit;
  std::function<void()> request_update_install;
  std::function<void()> refresh_tray;
  autostart::LaunchAtLogin* launch_at_login = nullptr;
  // The briefing rows; when empty, the single "Briefings…" row.
  std::function<BriefingTrayRows(const spine::AppHandle&)> briefing_rows;
};

BriefingTrayRows default_briefing_rows();
// The rows of the briefing schedules at the current local time, with the
// statuses the interface posted.
BriefingTrayRows planned_briefing_rows(const spine::AppHandle& app);

std::expected<std::vector<tray::MenuItem>, std::string> build_tray_menu(const spine::AppHandle& app,
                                                                        const TrayServices& services);
void handle_tray_menu_item(const spine::AppHandle& app, const TrayServices& services, std::string_view id);
// target: "all" or an account id; mode: "live" or "learning".
void set_tray_account_mode(const spine::AppHandle& app, const TrayServices& services, std::string_view target,
                           std::string_view mode);

// Creates the tray icon `main` (set-up calls it once, on the GUI thread).
std::expected<void, std::string> create_tray_icon(const spine::AppHandle& app, const TrayServices& services,
                                                  std::vector<tray::MenuItem> menu);
// Rebuilds tooltip, icon and menu; callable from any thread. Nothing
// happens before the icon exists.
void refresh_tray(const spine::AppHandle& app);
// The icon's place on screen, when the platform reports it (GUI thread).
std::optional<tray::Rect> tray_icon_rect();

}  // namespace app
