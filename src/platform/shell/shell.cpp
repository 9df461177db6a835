#include "platform/shell/shell.h"

#include "platform/runtime/runtime.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

namespace shell {

struct Shell::Impl {
  ShellOptions opts;
  WebKitWebContext* web_context = nullptr;
  GtkWidget* main_window = nullptr;
  int exit_status = 0;
};

namespace {

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  rt::guard("scheme", [&] {
    SchemeResponse r = impl->opts.scheme_handler(webkit_uri_scheme_request_get_uri(request));
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(resp, r.status, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  });
}

}  // namespace

Shell::Shell(ShellOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  gtk_init(nullptr, nullptr);
  rt::set_gui_thread();
  ::mkdir(impl_->opts.data_dir.c_str(), 0700);
  ::chmod(impl_->opts.data_dir.c_str(), 0700);
  std::string web_data = impl_->opts.data_dir + "/webview";
  std::string web_cache = impl_->opts.data_dir + "/webview-cache";
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                                  "base-cache-directory", web_cache.c_str(), nullptr);
  impl_->web_context = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  webkit_web_context_register_uri_scheme(impl_->web_context, "app", serve_scheme, impl_.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(impl_->web_context),
                                                        "app");
}

Shell::~Shell() = default;

void Shell::create_main_window() {
  const auto& w = impl_->opts.context->config.main_window;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(w.width), static_cast<int>(w.height));
  GdkGeometry geo{};
  geo.min_width = static_cast<int>(w.min_width);
  geo.min_height = static_cast<int>(w.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(win), w.resizable);
  if (const auto* icon = impl_->opts.context->window_icon) {
    GBytes* b = g_bytes_new_static(icon->rgba, icon->size);
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                              static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    gtk_window_set_icon(GTK_WINDOW(win), pb);
    g_object_unref(pb);
    g_bytes_unref(b);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context, nullptr));
  gtk_container_add(GTK_CONTAINER(win), view);
  std::string url = std::string(app_context::kPackagedOrigin) + "/" + w.url;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show_all(win);
  impl_->main_window = win;
}

int Shell::run() {
  gtk_main();
  return impl_->exit_status;
}

void Shell::quit(int status) {
  impl_->exit_status = status;
  gtk_main_quit();
}

}  // namespace shell
