// The shell's side of the set-up step: the main window's geometry and its
// handler that keeps window-state.json current.
#pragma once
#include "app/setup.h"
#include "platform/shell/shell.h"

namespace app {

class ShellSetupHost final : public SetupHost {
 public:
  ShellSetupHost(shell::Shell& shell, std::string data_dir) : shell_(shell), data_dir_(std::move(data_dir)) {}

  bool has_main_window() override;
  PixelSize inner_size() override;
  std::vector<MonitorRect> monitors() override;
  void set_inner_size(std::uint32_t width, std::uint32_t height) override;
  void set_outer_position(std::int32_t x, std::int32_t y) override;
  void center_main_window() override;
  void install_main_window_handler() override;
  // The tray arrives with its own subsystem; until then there is none.
  std::expected<void, std::string> build_tray_menu() override { return {}; }
  std::expected<void, std::string> build_tray_icon() override { return {}; }
  // No global-shortcut layer yet: the step is skipped as for a text that does not parse.
  bool shortcut_parses(std::string_view) override { return false; }
  std::expected<void, std::string> register_shortcut(std::string_view) override {
    return std::unexpected("global shortcuts are not available");
  }

 private:
  void save_geometry();

  shell::Shell& shell_;
  std::string data_dir_;
  unsigned pending_save_ = 0;  // GLib source of the debounced write
};

}  // namespace app
