// Start at login through an XDG autostart entry
// (<config home>/autostart/<name>.desktop) that runs the program with no
// arguments. Set-up and the tray see only the LaunchAtLogin interface.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace autostart {

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

class XdgAutostart final : public LaunchAtLogin {
 public:
  // exec_path: the program to start; default_exec_path() when empty.
  explicit XdgAutostart(std::string app_name, std::string exec_path = {});

  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

  // Fails when neither XDG_CONFIG_HOME nor HOME names a folder.
  std::expected<std::string, std::string> entry_path() const;

 private:
  std::string app_name_;
  std::string exec_path_;
};

// $APPIMAGE when set (the running executable is inside the image and moves
// with each mount), else the running executable.
std::string default_exec_path();

// One argument of an Exec key: quoted and escaped as the Desktop Entry
// format wants, so a path with blanks, quotes, "$" or "%" runs as itself.
std::string exec_argument(std::string_view arg);
// The whole entry file.
std::string desktop_entry(std::string_view app_name, std::string_view exec_path);

}  // namespace autostart
