#include "app/setup_host.h"

#include "app/log.h"
#include "platform/kv_store/kv_store.h"

#include <glib.h>

namespace app {

namespace {
constexpr const char* kMain = "settings";
}

bool ShellSetupHost::has_main_window() { return shell_.has_window(kMain); }

PixelSize ShellSetupHost::inner_size() {
  auto s = shell_.inner_size(kMain);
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

void ShellSetupHost::install_main_window_handler() {
  shell_.on_main_configure = [this](int, int, unsigned, unsigned) {
    // Moves and resizes come in bursts: write once they settle.
    if (pending_save_) g_source_remove(pending_save_);
    pending_save_ = g_timeout_add(
        400,
        +[](gpointer self) -> gboolean {
          auto* host = static_cast<ShellSetupHost*>(self);
          host->pending_save_ = 0;
          host->save_geometry();
          return G_SOURCE_REMOVE;
        },
        this);
  };
}

void ShellSetupHost::save_geometry() {
  auto pos = shell_.outer_position(kMain);
  auto size = shell_.inner_size(kMain);
  if (!pos || !size || !shell_.window_visible(kMain)) return;
  auto store = kv::Store::open(data_dir_ + "/window-state.json");
  if (!store) return;  // a damaged file is reported by the store and left alone
  store->set("x", pos->first);
  store->set("y", pos->second);
  store->set("width", size->first);
  store->set("height", size->second);
  if (auto saved = store->save(); !saved) write_log_line("[tandrel:app] stage=window_state status=error err=" + saved.error());
}

}  // namespace app
