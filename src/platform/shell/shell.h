// The window shell: GTK windows with one WebKit web view each, the
// packaged-page scheme, and the GUI main loop. The rest of the core talks
// to windows only through this interface.
#pragma once
#include "app_context/app_context.h"

#include <functional>
#include <memory>
#include <string>

namespace shell {

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using SchemeHandler = std::function<SchemeResponse(const std::string& url)>;

struct ShellOptions {
  const app_context::ApplicationContext* context = nullptr;
  std::string data_dir;  // application-data directory (0700)
  SchemeHandler scheme_handler;
  bool automation = false;
};

class Shell {
 public:
  explicit Shell(ShellOptions opts);
  ~Shell();
  // Creates the main window from the configuration record and loads its page.
  void create_main_window();
  int run();  // GUI main loop; returns the exit status
  void quit(int status);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
