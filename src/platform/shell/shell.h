// The window shell: GTK windows with one WebKit web view each, the
// packaged-page scheme, the command channel with its access checks, event
// delivery to pages, and the GUI main loop. The rest of the core reaches
// windows only through this interface; everything here runs on the GUI thread
// unless it says otherwise.
#pragma once
#include "app_context/app_context.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {

using json = nlohmann::json;

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using SchemeHandler = std::function<SchemeResponse(const std::string& url)>;

// Answers one page call exactly once: ok with a value, or an error value.
// The value is taken over: a JSON text answer (json_text.h) is moved along.
using CallReply = std::move_only_function<void(bool ok, nlohmann::ordered_json value)>;

struct CommandCall {
  std::string name;
  json args;
  std::string window_label;
};
// Answers false when the command is unknown (the shell then answers
// "command <name> not found").
using CommandHandler = std::function<bool(CommandCall call, CallReply reply)>;

struct ShellOptions {
  const app_context::ApplicationContext* context = nullptr;
  std::string data_dir;  // application-data directory (0700)
  SchemeHandler scheme_handler;
  CommandHandler command_handler;
  bool automation = false;  // WebDriver may drive the main window (test builds only)
  bool developer_tools = false;
  // Where opened URLs go instead of the desktop (test builds), when set.
  std::optional<std::string> open_log;
  // A server certificate (PEM file) the page accepts for "localhost", so it
  // can reach a local HTTPS stand-in (test builds), when set.
  std::optional<std::string> page_test_certificate;
};

struct MenuItem {
  std::string id;           // empty for a separator
  std::string label;        // an underscore marks the mnemonic
  std::string accelerator;  // GTK syntax ("<Control>w"); empty for none
};
struct Menu {
  std::string label;  // an underscore marks the mnemonic
  std::vector<MenuItem> items;
};

struct MonitorRect {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
};

class Shell {
 public:
  explicit Shell(ShellOptions opts);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The main window "settings", from the configuration record. It stays
  // hidden until show_main_window_at_start, so it appears where it belongs.
  void create_main_window();
  // Shows the main window when the configuration has it visible at start.
  void show_main_window_at_start();
  // A further window showing a packaged page (for example "tray-hint").
  std::expected<void, std::string> create_page_window(const std::string& label, const std::string& page, int width,
                                                     int height, bool decorated, bool focus);
  bool has_window(const std::string& label) const;
  void close_window(const std::string& label);

  void show_window(const std::string& label);
  void hide_window(const std::string& label);
  void set_skip_taskbar(const std::string& label, bool skip);
  void set_keep_above(const std::string& label, bool above);
  // The main window's menu bar: the given menus, then the standard "Edit"
  // menu acting on the focused page's editing commands. Activating an item
  // (or its key binding) calls on_item with its id.
  void set_main_menu(const std::vector<Menu>& menus, std::function<void(const std::string& id)> on_item);
  bool window_visible(const std::string& label) const;
  void set_inner_size(const std::string& label, unsigned width, unsigned height);  // physical pixels
  void set_outer_position(const std::string& label, int x, int y);                 // physical pixels
  void center_window(const std::string& label);
  std::optional<std::pair<int, int>> outer_position(const std::string& label) const;
  std::optional<std::pair<unsigned, unsigned>> inner_size(const std::string& label) const;
  double scale_factor(const std::string& label) const;
  std::vector<MonitorRect> monitors() const;

  // Called for the main window's close button, moves and resizes.
  std::function<void()> on_main_close_requested;
  std::function<void(int x, int y, unsigned w, unsigned h)> on_main_configure;
  // Called once by quit(), before the windows go: pending saves are written here.
  std::function<void()> on_quit;
  // Called after a page has begun to listen for an event: events it missed
  // while loading can be sent again.
  std::function<void(const std::string& event)> on_listen;

  // Delivers an event to every page listening for it, in call order.
  void emit(const std::string& name, const nlohmann::ordered_json& payload);

  // How many event subscriptions the window's current page holds.
  std::size_t listener_count(const std::string& label) const;

  // Opens an address with the desktop's default application.
  std::optional<std::string> open_uri(const std::string& uri);

  int run();  // returns the exit status given to quit()
  // Destroys the windows (so the web views flush their storage) and leaves
  // the main loop with this status.
  void quit(int status);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
