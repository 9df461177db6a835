/*
 * Builds the tray menu, tooltip and icon from accounts, briefing plans, update state and the login
 * entry, and carries out what the user picks. A menu item is tied to its action by its id string
 * alone: tray_menu_model writes the ids and handle_tray_menu_item reads them back, so the two must
 * change together. Actions that alter what the menu shows end in a refresh, which gathers its data
 * on a background lane and touches the icon on the GUI thread. Refreshes have no effect until
 * create_tray_icon has succeeded.
 */
#include "app/tray.h"

#include "account_list/account_store.h"
#include "briefing_schedules/tray_plan.h"
#include "spine/events.h"
#include "spine/log.h"
#include "platform/runtime/runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

namespace app {

namespace {

// A disabled account is neither learning nor live, so it gets no menu row. For an enabled one,
// every mode other than "learning" counts as live.
bool is_learning(const accounts::Account& a) { return a.enabled && a.mode == "learning"; }
bool is_live(const accounts::Account& a) { return a.enabled && a.mode != "learning"; }

// Holds what the icon's callbacks and later refreshes need. Both pictures are kept so that a
// refresh can switch the badge on or off without drawing it again.
struct TrayRuntime {
  TrayServices services;
  std::unique_ptr<tray::TrayIcon> icon;
  tray::Picture normal;
  tray::Picture update;
};
// Touched on the GUI thread only.
TrayRuntime* g_tray = nullptr;

// Gives an empty picture when there is no context or no window icon; otherwise the pixels are
// copied, so the result doesn't depend on the icon's memory.
tray::Picture normal_picture(const spine::AppHandle& app) {
  tray::Picture p;
  const auto* icon = app.context ? app.context->window_icon : nullptr;
  if (!icon) return p;
  p.width = icon->width;
  p.height = icon->height;
  p.rgba.assign(icon->rgba, icon->rgba + icon->size);
  return p;
}

// A missing service or a failed query both read as off, so the check mark appears only when the
// entry is known to be enabled.
bool autostart_on(const TrayServices& s) {
  if (!s.launch_at_login) return false;
  auto on = s.launch_at_login->is_enabled();
  return on && *on;
}

void call(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

BriefingTrayRows default_briefing_rows() { return {{{"briefing:", "Briefings\u2026"}}, {}}; }

BriefingTrayRows planned_briefing_rows(const spine::AppHandle& app) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Seconds since local midnight: 14:05:09 gives 50400 + 300 + 9 = 50709. A leap second of 60 is
  // held at 59, so the value stays at or below 86399.
  auto seconds = static_cast<std::uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + std::min(local.tm_sec, 59));
  auto planned = briefing_schedules::briefing_tray_rows(app, seconds);
  BriefingTrayRows out;
  for (auto& r : planned.rows) out.main.push_back({std::move(r.id), std::move(r.text)});
  if (planned.more)
    for (auto& r : *planned.more) out.recent.push_back({std::move(r.id), std::move(r.text)});
  return out;
}

// Works from its input alone and reads no files or shared state, so the same input gives the same
// menu.
std::vector<tray::MenuItem> tray_menu_model(const TrayMenuInput& in) {
  std::vector<tray::MenuItem> menu;
  if (in.update_version) {
    menu.push_back(tray::text_item("upgrade_app", "Upgrade to " + *in.update_version + "\u2026"));
    menu.push_back(tray::separator());
  }
  for (const auto& row : in.briefings.main) menu.push_back(tray::text_item(row.id, row.text));
  if (!in.briefings.recent.empty()) {
    std::vector<tray::MenuItem> recent;
    for (const auto& row : in.briefings.recent) recent.push_back(tray::text_item(row.id, row.text));
    menu.push_back(tray::submenu("Recent Briefings", std::move(recent)));
  }
  menu.push_back(tray::separator());

  std::vector<tray::MenuItem> learning{tray::text_item("golive:all", "Go live with all accounts"), tray::separator()};
  std::vector<tray::MenuItem> live;
  for (const auto& a : in.accounts) {
    if (is_learning(a)) learning.push_back(tray::text_item("golive:" + a.id, "Go live with " + a.email));
    else if (is_live(a)) live.push_back(tray::text_item("learning:" + a.id, "Switch " + a.email + " to Learning"));
  }
  // The list starts with the "all" item and a separator, so only a size above 2 means that an
  // account was added. With one learning account the size is 3 and the submenu appears; with none,
  // the two fixed entries are dropped.
  bool any_learning = learning.size() > 2;
  bool any_live = !live.empty();
  if (any_learning) menu.push_back(tray::submenu("In Learning Mode", std::move(learning)));
  if (any_live) menu.push_back(tray::submenu("Live Accounts", std::move(live)));
  if (any_learning || any_live) menu.push_back(tray::separator());

  menu.push_back(tray::text_item("show", "Open Tandrel", "Ctrl+Cmd+P"));
  menu.push_back(tray::text_item("feedback", "Send Feedback"));
  menu.push_back(tray::check_item("toggle_autostart", "Start at Login", in.autostart_on));
  menu.push_back(tray::separator());
  menu.push_back(tray::text_item("quit", "Quit"));
  return menu;
}

// A stopped classification comes first: "Learning mode" alone would claim
// the mail is being previewed. The update keeps its badge and menu item.
std::string tray_tooltip(bool update_available, const std::vector<accounts::Account>& accounts,
                         const std::optional<std::string>& model_problem) {
  // A model problem also outranks the update text: with a learning account and the problem "no
  // key", the result is "Tandrel (Learning mode) — no key", even when an update is available.
  bool learning = std::any_of(accounts.begin(), accounts.end(), is_learning);
  if (model_problem) return std::string(learning ? "Tandrel (Learning mode)" : "Tandrel") + " \u2014 " + *model_problem;
  if (update_available) return "Tandrel \u2014 update available";
  if (learning) return "Tandrel (Learning mode)";
  return "Tandrel";
}

std::expected<std::vector<tray::MenuItem>, std::string> build_tray_menu(const spine::AppHandle& app,
                                                                        const TrayServices& services) {
  TrayMenuInput in;
  if (app.state)
    in.update_version = app.state->available_update.with(
        [](const auto& u) { return u ? std::optional<std::string>(u->version) : std::nullopt; });
  in.briefings = services.briefing_rows ? services.briefing_rows(app) : default_briefing_rows();
  // A plan without main rows is replaced as a whole, its recent rows included, so the menu always
  // has a way to the briefings.
  if (in.briefings.main.empty()) in.briefings = default_briefing_rows();
  // An unreadable list shows no account rows rather than leaving the
  // program without a tray; the account store reports the damage itself.
  if (auto list = accounts::load_accounts(app)) in.accounts = std::move(*list);
  in.autostart_on = autostart_on(services);
  return tray_menu_model(in);
}

void set_tray_account_mode(const spine::AppHandle& app, const TrayServices& services, std::string_view target,
                           std::string_view mode) {
  std::vector<accounts::Account> after;
  // The callback edits the list in place and returns whether anything changed. The copy in after
  // is taken only on a change, for the events sent below.
  auto saved = accounts::update_accounts(app, [&](std::vector<accounts::Account>& list) {
    bool changed = false;
    // "all" passes over disabled accounts, while a single id is switched even if its account is
    // disabled. Switching all to "live" with one live, one learning and one disabled account
    // changes just the learning one.
    if (target == "all") {
      for (auto& a : list)
        if (a.enabled && a.mode != mode) {
          a.mode = std::string(mode);
          changed = true;
        }
    } else {
      for (auto& a : list)
        if (a.id == target) {
          if (a.mode != mode) {
            a.mode = std::string(mode);
            changed = true;
          }
          break;
        }
    }
    if (changed) after = list;
    return changed;
  });
  if (!saved) {
    spine::write_log_line("[tandrel:tray] stage=set_mode status=error err=" + saved.error());
    return;
  }
  if (!*saved) return;
  // Each account is taken by value so that the password can be cleared before the event carries it
  // to listeners. After a change every account is announced, not only those that were switched.
  for (auto a : after) {
    a.password.clear();
    spine::emit("account:updated", accounts::Json(a));
  }
  call(services.refresh_tray);
}

// Fixed ids are compared whole, then the prefixed ones are split into an action and its target. An
// id that matches nothing is ignored.
void handle_tray_menu_item(const spine::AppHandle& app, const TrayServices& services, std::string_view id) {
  if (id == "show") return call(services.show_window);
  if (id == "quit") return call(services.quit);
  if (id == "feedback") {
    // Set before the window shows and the event goes out, so whatever reacts to either already
    // finds the request pending.
    if (app.state) app.state->pending_feedback_request.exchange(true);
    call(services.show_window);
    spine::emit("feedback:open", nlohmann::ordered_json(nullptr));
    return;
  }
  if (id == "upgrade_app") return call(services.request_update_install);
  if (id == "toggle_autostart") {
    if (services.launch_at_login) {
      auto on = services.launch_at_login->is_enabled();
      // A failed query counts as off, so the toggle then tries to enable. The refresh below runs
      // even after a failure, which brings the check mark back in line with the real entry.
      auto switched = (on && *on) ? services.launch_at_login->disable() : services.launch_at_login->enable();
      if (!switched) spine::write_log_line("[tandrel:autostart] stage=toggle status=error err=" + switched.error());
    }
    return call(services.refresh_tray);
  }
  auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!id.starts_with(prefix)) return std::nullopt;
    return id.substr(prefix.size());
  };
  // "golive:all" leaves the target "all", and "golive:" followed by an id leaves that id.
  if (auto rest = rest_after("golive:")) return set_tray_account_mode(app, services, *rest, "live");
  if (auto rest = rest_after("learning:")) return set_tray_account_mode(app, services, *rest, "learning");
  if (auto rest = rest_after("briefing:")) {
    call(services.show_window);
    // The bare id "briefing:" from the default row leaves nothing after the prefix and sends a
    // null scheduleId; any other rest is sent as a string.
    nlohmann::ordered_json payload{{"scheduleId", rest->empty() ? nlohmann::ordered_json(nullptr)
                                                                : nlohmann::ordered_json(std::string(*rest))}};
    spine::emit("briefings:navigate", payload);
  }
}

std::expected<void, std::string> create_tray_icon(const spine::AppHandle& app, const TrayServices& services,
                                                  std::vector<tray::MenuItem> menu) {
  // Allocated before the icon because the icon's callbacks capture this pointer. It is deleted if
  // creation fails and otherwise kept until the process ends.
  auto* rtm = new TrayRuntime{services, nullptr, normal_picture(app), {}};
  rtm->update = tray::with_update_badge(rtm->normal);
  tray::TrayOptions opts;
  opts.id = kTrayId;
  opts.tooltip = "Tandrel";
  opts.picture = rtm->normal;
  opts.menu = std::move(menu);
  opts.icon_dir = app.path("tray-icons");
  spine::AppHandle handle = app;
  opts.on_menu_item = [handle, rtm](const std::string& id) {
    rt::guard("tray-menu", [&] { handle_tray_menu_item(handle, rtm->services, id); });
  };
  opts.on_left_click = [rtm] { call(rtm->services.show_window); };
  std::fprintf(stderr, "[tandrel:tray] stage=build status=start\n");
  auto icon = tray::TrayIcon::create(std::move(opts));
  if (!icon) {
    std::fprintf(stderr, "[tandrel:tray] stage=build status=error err=%s\n", icon.error().c_str());
    delete rtm;
    return std::unexpected(icon.error());
  }
  rtm->icon = std::move(*icon);
  std::fprintf(stderr, "[tandrel:tray] stage=build status=ok backend=%s\n", rtm->icon->backend().c_str());
  // Published only once the icon is in place, so code that finds g_tray set may use its icon
  // without a further check.
  g_tray = rtm;  // lives as long as the process
  return {};
}

namespace {

// The menu's reads (accounts, briefing plans, the login entry) are file work,
// kept off the GUI thread; one lane keeps the refreshes in the order asked.
rt::BlockingLane& tray_reader() {
  static rt::BlockingLane lane;
  return lane;
}

}  // namespace

// Runs in three hops: the GUI thread reads g_tray, the lane gathers the data, and the GUI thread
// applies it. Callers therefore return before the tray has changed.
void refresh_tray(const spine::AppHandle& app) {
  spine::AppHandle handle = app;
  rt::post_to_gui([handle] {
    if (!g_tray) return;
    // The services are copied into the job so that the lane never reads g_tray, which belongs to
    // the GUI thread.
    tray_reader().post([handle, services = g_tray->services] {
      auto menu = build_tray_menu(handle, services);
      if (!menu) return;
      bool update = handle.state && handle.state->available_update.with([](const auto& u) { return u.has_value(); });
      auto problem = handle.state ? handle.state->tray_model_problem.with([](const auto& p) { return p; })
                                  : std::optional<std::string>();
      // Stays empty when the accounts can't be read, and the icon then keeps its earlier tooltip
      // while the menu and picture are still updated.
      std::optional<std::string> tooltip;
      if (auto list = accounts::load_accounts(handle)) tooltip = tray_tooltip(update, *list, problem);
      rt::post_to_gui([menu = std::move(*menu), update, tooltip = std::move(tooltip)] {
        if (!g_tray) return;
        (void)g_tray->icon->set_menu(menu);
        (void)g_tray->icon->set_picture(update ? g_tray->update : g_tray->normal);
        if (tooltip) (void)g_tray->icon->set_tooltip(*tooltip);
      });
    });
  });
}

std::optional<tray::Rect> tray_icon_rect() {
  // Without an icon there is no rectangle, so callers must handle an empty result.
  if (!g_tray) return std::nullopt;
  return g_tray->icon->rect();
}

}  // namespace app
