// The tray icon and its menu. libayatana-appindicator3 (or libappindicator3)
// is loaded with dlopen; without it a GTK status icon stands in, so the
// program always has a tray. Everything here runs on the GUI thread.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tray {

struct MenuItem {
  enum class Kind { Text, Check, Separator, Submenu };
  Kind kind = Kind::Text;
  std::string id;
  std::string label;
  std::string accelerator;  // shown beside the label only
  bool checked = false;
  std::vector<MenuItem> children;  // Submenu

  bool operator==(const MenuItem&) const = default;
};

MenuItem text_item(std::string id, std::string label, std::string accelerator = {});
MenuItem check_item(std::string id, std::string label, bool checked);
MenuItem separator();
MenuItem submenu(std::string label, std::vector<MenuItem> children);

// "Ctrl+Cmd+P" in GTK's accelerator syntax ("<Control><Super>P"); "Cmd" is
// the Super key and "CmdOrCtrl" is Ctrl on Linux.
std::string gtk_accelerator_text(std::string_view text);

struct Picture {  // straight RGBA, row after row
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;
};

// The picture in grey with a round badge in its upper right corner.
Picture with_update_badge(const Picture& normal);

struct Rect {  // physical pixels
  int x = 0, y = 0, width = 0, height = 0;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  Picture picture;
  std::vector<MenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu_item;
  std::function<void()> on_left_click;  // a left-button release
  std::string icon_dir;                 // private folder for the indicator's picture files
};

class TrayIcon {
 public:
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(TrayOptions options);
  virtual ~TrayIcon() = default;
  virtual std::expected<void, std::string> set_menu(const std::vector<MenuItem>& menu) = 0;
  virtual std::expected<void, std::string> set_picture(const Picture& picture) = 0;
  virtual std::expected<void, std::string> set_tooltip(const std::string& tooltip) = 0;
  // Where the icon sits on screen, when the platform says.
  virtual std::optional<Rect> rect() const = 0;
  // "appindicator" or "status-icon".
  virtual std::string backend() const = 0;
};

}  // namespace tray
