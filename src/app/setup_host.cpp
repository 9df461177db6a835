/*
 * Carries out the requests of set-up on the real window shell, tray and global shortcut. Window
 * calls are forwarded under one fixed label, while events coming back from the shell are passed on
 * to the window functions with the app handle. The object keeps state between calls: the last
 * position and size seen, the built tray menu until the icon takes it, and the shortcut
 * registration.
 */
#include "app/setup_host.h"

#include "app/window.h"
#include "platform/tray/tray.h"

#include <cctype>

namespace app {

namespace {
constexpr const char* kMain = "settings";

// Marks the first letter not yet taken in its menu as the item's mnemonic.
std::string with_mnemonic(const std::string& label, std::string& used) {
  // With "c" already used, "Copy" becomes "C_opy" and "o" is added to used. A label with no free
  // letter comes back unchanged.
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(label[i])));
    if (!std::isalpha(static_cast<unsigned char>(c)) || used.find(c) != std::string::npos) continue;
    used.push_back(c);
    return label.substr(0, i) + "_" + label.substr(i);
  }
  return label;
}
}  // namespace

bool ShellSetupHost::has_main_window() { return shell_.has_window(kMain); }

PixelSize ShellSetupHost::inner_size() {
  auto s = shell_.inner_size(kMain);
  // An unknown size becomes 0 by 0, which the monitor test in set-up treats as one pixel.
  return s ? PixelSize{s->first, s->second} : PixelSize{0, 0};
}

std::vector<MonitorRect> ShellSetupHost::monitors() {
  std::vector<MonitorRect> out;
  for (const auto& m : shell_.monitors())
    out.push_back({m.x, m.y, static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)});
  return out;
}

void ShellSetupHost::set_inner_size(std::uint32_t width, std::uint32_t height) { shell_.set_inner_size(kMain, width, height); }
void ShellSetupHost::set_outer_position(std::int32_t x, std::int32_t y) { shell_.set_outer_position(kMain, x, y); }
void ShellSetupHost::center_main_window() { shell_.center_window(kMain); }

void ShellSetupHost::read_window_state(std::function<void(nlohmann::ordered_json)> done) {
  read_window_state_async(handle_, std::move(done));
}

void ShellSetupHost::show_main_window_at_start() { shell_.show_main_window_at_start(); }

void ShellSetupHost::install_main_window_handler() {
  // Both callbacks capture this, so the host must live as long as the shell may call them.
  shell_.on_main_close_requested = [this] { hide_window(handle_); };
  shell_.on_main_configure = [this](int x, int y, unsigned w, unsigned h) {
    // One configure event carries both place and size; comparing each with its last value means a
    // plain move is not also passed on as a resize.
    if (last_position_ != std::pair{x, y}) {
      last_position_ = {x, y};
      on_main_moved(handle_, x, y);
    }
    if (last_size_ != std::pair{w, h}) {
      last_size_ = {w, h};
      on_main_resized(handle_, w, h);
    }
  };
  shell::Menu app_menu{"_Tandrel", {}};
  std::string used;
  for (const auto& item : window_menu_items()) {
    std::string accelerator = item.accelerator.empty() ? "" : tray::gtk_accelerator_text(item.accelerator);
    app_menu.items.push_back({item.id, with_mnemonic(item.label, used), accelerator});
  }
  // The menu callback holds its own copy of the handle and so does not depend on this object.
  spine::AppHandle handle = handle_;
  shell_.set_main_menu({app_menu}, [handle](const std::string& id) { handle_window_menu_item(handle, id); });
}

std::expected<void, std::string> ShellSetupHost::build_tray_menu() {
  auto menu = app::build_tray_menu(handle_, tray_);
  if (!menu) return std::unexpected(menu.error());
  menu_ = std::move(*menu);
  return {};
}

std::expected<void, std::string> ShellSetupHost::build_tray_icon() {
  // The menu is moved out, so build_tray_menu must run again before another icon is made.
  return create_tray_icon(handle_, tray_, std::move(menu_));
}

bool ShellSetupHost::shortcut_parses(std::string_view text) { return shortcut::parse_shortcut(text).has_value(); }

std::expected<void, std::string> ShellSetupHost::register_shortcut(std::string_view text) {
  auto parsed = shortcut::parse_shortcut(text);
  if (!parsed) return std::unexpected(parsed.error());
  spine::AppHandle handle = handle_;
  // The callback outlives this call, so it needs an owned string instead of the view.
  std::string registered(text);
  auto grab = shortcut::GlobalShortcut::register_shortcut(
      *parsed, [handle, registered](const shortcut::Shortcut& s, shortcut::KeyState state) {
        handle_global_shortcut(handle, registered, s, state);
      });
  if (!grab) return std::unexpected(grab.error());
  // Stored only on success, so a failed registration leaves the member as it was.
  shortcut_ = std::move(*grab);
  return {};
}

}  // namespace app
