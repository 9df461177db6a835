// The reference for bench/window/run.sh: the least a WebKitGTK program does
// to show one page and hear from its first script. Default web view
// settings but for the program's hardware-acceleration policy (never), so
// both draw the same way; a private data folder like the program's own. Prints
// "stage=first_command" on standard error when the page's script calls in.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>reference</title></head>
<body><h1>Reference window</h1><p>One page, one script.</p>
<script>window.webkit.messageHandlers.bench.postMessage("ready");</script></body></html>)";

void on_message(WebKitUserContentManager*, JSCValue*, gpointer) {
  static bool first = true;
  if (first) std::fprintf(stderr, "[reference:bench] stage=first_command\n");
  first = false;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* home = std::getenv("XDG_DATA_HOME");
  std::string base = std::string(home ? home : "/tmp") + "/reference";
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", (base + "/data").c_str(), "base-cache-directory", (base + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(dm);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 920, 760);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
