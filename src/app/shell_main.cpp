#include "app/shell_main.h"

#include "app_context/packaged_files.h"
#include "platform/shell/shell.h"

namespace app {

int run_shell(app_context::ApplicationContext ctx) {
  static app_context::ApplicationContext context = std::move(ctx);
  shell::ShellOptions opts;
  opts.context = &context;
  opts.data_dir = app_context::app_data_dir(context.config.identifier);
  opts.scheme_handler = [](const std::string& url) {
    auto served = app_context::serve_packaged_file(url);
    shell::SchemeResponse r{served.status, served.content_type, {}, std::move(served.body)};
    if (served.csp) r.headers.emplace_back("Content-Security-Policy", *served.csp);
    return r;
  };
  static shell::Shell shell(std::move(opts));
  shell.create_main_window();
  return shell.run();
}

}  // namespace app
