// The shell's side of the set-up step: the main window's geometry, its
// handler that keeps window-state.json current, the tray and the shortcut.
#pragma once
#include "app/setup.h"
#include "app/tray.h"
#include "platform/shortcut/shortcut.h"
#include "platform/shell/shell.h"

namespace app {

// Passes the set-up step's requests on to one shell window and one set of tray callbacks. Failures
// of the tray and shortcut steps come back as error text, so the caller decides whether the start
// goes on.
class ShellSetupHost final : public SetupHost {
 public:
  ShellSetupHost(shell::Shell& shell, spine::AppHandle handle, TrayServices tray)
      : shell_(shell), handle_(std::move(handle)), tray_(std::move(tray)) {}

  bool has_main_window() override;
  PixelSize inner_size() override;
  std::vector<MonitorRect> monitors() override;
  void set_inner_size(std::uint32_t width, std::uint32_t height) override;
  void set_outer_position(std::int32_t x, std::int32_t y) override;
  void center_main_window() override;
  void install_main_window_handler() override;
  void read_window_state(std::function<void(nlohmann::ordered_json)> done) override;
  void show_main_window_at_start() override;
  std::expected<void, std::string> build_tray_menu() override;
  std::expected<void, std::string> build_tray_icon() override;
  bool shortcut_parses(std::string_view shortcut) override;
  std::expected<void, std::string> register_shortcut(std::string_view shortcut) override;

 private:
  // Held by reference, so the shell must outlive this host; run_shell keeps both as statics and
  // builds the shell first.
  shell::Shell& shell_;
  spine::AppHandle handle_;
  TrayServices tray_;
  std::vector<tray::MenuItem> menu_;
  std::unique_ptr<shortcut::GlobalShortcut> shortcut_;
  // Empty means that no position is held yet, which a stored pair of zeros could not tell apart
  // from the screen's corner.
  std::optional<std::pair<int, int>> last_position_;
  std::optional<std::pair<unsigned, unsigned>> last_size_;
};

}  // namespace app
