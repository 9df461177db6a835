#include "platform/shell/shell.h"

#include "app_context/permissions.h"
#include "platform/kv_store/file_io.h"
#include "platform/kv_store/kv_store.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/bridge_scripts.h"
#include "platform/shell/json_text.h"
#include "platform/web_process/web_process.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/random.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <tuple>
#include <map>
#include <regex>
#include <set>

namespace shell {

namespace {

constexpr const char* kMessageHandler = "tandrel";

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // event name -> listener ids of the page now loaded
  std::map<std::string, std::set<std::string>> listeners;
  bool drag_inside = false;
  // Handed only to the top frame's bridge; every call must carry it.
  std::string call_key;
  GtkWidget* box = nullptr;  // the main window's menu bar and page
  // A resize asked for and not yet applied (logical pixels): GTK reports the
  // old size until the window system confirms it.
  std::optional<std::pair<int, int>> pending_size;
  std::string page_url;  // loaded again when the page's web process ends
  std::vector<gint64> web_process_ends;  // monotonic microseconds, the recent ones
};

std::string random_key() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness: refusing to run with a guessable key
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

struct Shell::Impl {
  Shell* self = nullptr;
  ShellOptions opts;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  int exit_status = 0;
  bool quitting = false;

  Window* find(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Window* find_view(WebKitWebView* view) const {
    for (const auto& [l, w] : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }

  WebKitWebView* make_view(Window& w, bool main);
  void handle_message(Window& w, JSCValue* value, CallReply reply);
  void serve_call(Window& w, std::string name, const std::string& key, json args, const std::string& page,
                  CallReply reply);
  void platform_call(Window& w, const app_context::CallDecision& d, const json& args, CallReply reply);
  void deliver(Window& w, const std::string& event, const nlohmann::ordered_json& payload);
};

namespace {

// --- the packaged-page scheme ------------------------------------------------

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  rt::guard("scheme", [&] {
    SchemeResponse r = impl->opts.scheme_handler(webkit_uri_scheme_request_get_uri(request));
    // The stream reads the body in place rather than a copy of it: the
    // frame's script alone is over half a megabyte.
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(resp, r.status, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  });
}

// --- answering page calls ----------------------------------------------------

struct PendingReply {
  WebKitScriptMessageReply* reply;
  std::atomic<bool> answered{false};
};

// Answers go back as text alone, in the reply's message string, never as a
// script value: the web view reads a value with the script context it has
// when the answer comes and drops an unused one after ten seconds, so an
// answer later than that was read across two script engines and the
// program died soon after. The last character tells the bridge how the call
// ended.
constexpr char kAnsweredMark = '=';
constexpr char kFailedMark = '!';

// Only the first answer is sent; later ones are dropped.
CallReply make_reply(WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  auto pending = std::make_shared<PendingReply>(reply);
  return [pending](bool ok, nlohmann::ordered_json value) mutable {
    if (pending->answered.exchange(true)) return;
    // Answers are JSON text that the bridge parses: no value is ever run as
    // script. The text can be the whole of a large answer (tens of megabytes
    // for a scan's fetch): moved along and marked at its end, never copied.
    std::vector<std::uint8_t> made;
    std::string dumped;
    if (ok && is_json_text(value)) made = std::move(value.get_binary());
    else dumped = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    value = nullptr;
    const char mark = ok ? kAnsweredMark : kFailedMark;
    if (!made.empty()) {
      made.push_back(static_cast<std::uint8_t>(mark));
      made.push_back(0);
    } else {
      dumped.push_back(mark);
    }
    auto send = [pending, made = std::move(made), dumped = std::move(dumped)] {
      WebKitScriptMessageReply* r = std::exchange(pending->reply, nullptr);
      if (!r) return;
      const char* text = made.empty() ? dumped.c_str() : reinterpret_cast<const char*>(made.data());
      webkit_script_message_reply_return_error_message(r, text);
      webkit_script_message_reply_unref(r);
    };
    if (rt::on_gui_thread()) send();
    else rt::post_to_gui(std::move(send));
  };
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* impl = static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(w->view), "tandrel-shell"));
  // Every call gets exactly one answer, also when serving it throws.
  auto answer = std::make_shared<CallReply>(make_reply(reply));
  auto fail = [&](const std::string& why) {
    rt::report_panic("channel", why);
    (*answer)(false, json("call panicked: " + why));
  };
  try {
    impl->handle_message(*w, value, [answer](bool ok, nlohmann::ordered_json v) { (*answer)(ok, std::move(v)); });
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
  return TRUE;
}

// --- navigation ---------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  bool inside = app_context::is_packaged_origin(uri);
  if (inside && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // A file the page itself made (an export) is saved as a download.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind("blob:", 0) == 0 &&
      app_context::is_packaged_origin(uri.substr(5)) &&
      app_context::is_packaged_origin(webkit_web_view_get_uri(view) ?: "")) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A user's click on an outside link goes to the URL opener, within its scopes.
  if (!inside && webkit_navigation_action_is_user_gesture(action)) {
    Window* w = impl->find_view(view);
    const auto& auth = impl->opts.context->authority;
    auto d = auth.check_call("plugin:opener|open_url", w ? w->label : "", w ? w->label : "",
                             {app_context::is_packaged_origin(webkit_web_view_get_uri(view) ?: ""), ""});
    if (d.allowed && auth.check_open_url(uri, std::nullopt, d.entries)) impl->self->open_uri(uri);
  }
  return TRUE;
}

// The page's script runs in the web process: when that process ends, the
// window goes blank and the page's run with it. What the page stored lives
// in the core's journals, so loading it again brings the user back where
// they were. A process that keeps ending would reload for ever: after a few
// in a short span the window says it stopped and the core goes on.
constexpr gint64 kWebProcessEndSpanUs = 60 * G_USEC_PER_SEC;
constexpr std::size_t kWebProcessEndsBeforeStop = 3;
constexpr const char* kWindowStoppedText =
    "The Tandrel window stopped working.\n\n"
    "Your mail, accounts and settings are kept, and Tandrel goes on running in the tray.\n"
    "To get the window back, choose Quit in the tray menu and start Tandrel again.";

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  Window* w = impl->find_view(view);
  if (!w || impl->quitting) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded_memory_limit"
                                                                          : "terminated_by_api";
  gint64 now = g_get_monotonic_time();
  std::erase_if(w->web_process_ends, [&](gint64 t) { return now - t > kWebProcessEndSpanUs; });
  w->web_process_ends.push_back(now);
  bool stop = w->web_process_ends.size() >= kWebProcessEndsBeforeStop;
  std::fprintf(stderr, "[tandrel:shell] stage=web_process window=%s status=ended reason=%s recent=%zu action=%s\n",
               w->label.c_str(), why, w->web_process_ends.size(), stop ? "stopped" : "reload");
  w->listeners.clear();
  if (!stop) {
    webkit_web_view_load_uri(view, w->page_url.c_str());
    return;
  }
  // Told in the window itself, without the web process that keeps failing.
  if (!w->box) return;
  gtk_widget_hide(GTK_WIDGET(view));
  GtkWidget* label = gtk_label_new(kWindowStoppedText);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_box_pack_start(GTK_BOX(w->box), label, TRUE, TRUE, 0);
  gtk_widget_show(label);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // A new page has none of the old page's listeners.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED)
    if (Window* w = impl->find_view(view)) w->listeners.clear();
}

// --- drag and drop --------------------------------------------------------------

json point(int x, int y) { return json{{"x", x}, {"y", y}}; }

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* impl = static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(widget), "tandrel-shell"));
  int scale = gtk_widget_get_scale_factor(widget);
  if (!w->drag_inside) {
    w->drag_inside = true;
    impl->deliver(*w, "shell://drag-enter", json{{"paths", json::array()}, {"position", point(x * scale, y * scale)}});
  }
  impl->deliver(*w, "shell://drag-over", json{{"position", point(x * scale, y * scale)}});
  return FALSE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* impl = static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(widget), "tandrel-shell"));
  if (!w->drag_inside) return;
  w->drag_inside = false;
  impl->deliver(*w, "shell://drag-leave", json::object());
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext*, gint x, gint y, GtkSelectionData* sel, guint, guint,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* impl = static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(widget), "tandrel-shell"));
  json paths = json::array();
  if (gchar** uris = gtk_selection_data_get_uris(sel)) {
    for (gchar** u = uris; *u; ++u)
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(path);
        g_free(path);
      }
    g_strfreev(uris);
  }
  int scale = gtk_widget_get_scale_factor(widget);
  w->drag_inside = false;
  impl->deliver(*w, "shell://drag-drop", json{{"paths", paths}, {"position", point(x * scale, y * scale)}});
}

// --- automation (test builds) ----------------------------------------------------

#ifdef TANDREL_TEST_BUILD
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  Window* w = impl->find("settings");
  return w ? w->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tandrel");
  webkit_application_info_set_version(info, 1, 0, 7);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

// The real path of `path` when it exists and lies inside `folder`.
std::optional<std::string> path_inside(const std::string& path, const std::string& folder) {
  if (!g_path_is_absolute(path.c_str()) || path.find('\0') != std::string::npos) return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  char* root = ::realpath(folder.c_str(), nullptr);
  std::optional<std::string> out;
  if (real && root) {
    std::string r = real, f = root;
    if (r.size() > f.size() && r.compare(0, f.size(), f) == 0 && r[f.size()] == '/') out = r;
  }
  std::free(real);
  std::free(root);
  return out;
}

bool bare_file_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
         name.find('\0') == std::string::npos;
}

// Page-made files go to the user's download folder under the name the page
// gave, never to a path of its choosing, and never over an existing file.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::string name = suggested ? suggested : "";
  if (!bare_file_name(name)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string dir = special ? special : std::string(g_get_home_dir()) + "/Downloads";
  g_mkdir_with_parents(dir.c_str(), 0700);
  // An earlier file of the same name is the user's: the new one gets "(2)", "(3)"… instead.
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::string path = dir + "/" + name;
  for (int n = 2; g_file_test(path.c_str(), G_FILE_TEST_EXISTS) && n < 1000; ++n)
    path = dir + "/" + stem + " (" + std::to_string(n) + ")" + ext;
  webkit_download_set_allow_overwrite(download, FALSE);
  gchar* dest = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (dest) webkit_download_set_destination(download, dest);
  else webkit_download_cancel(download);
  g_free(dest);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace

// --- Impl ------------------------------------------------------------------------

WebKitWebView* Shell::Impl::make_view(Window& w, bool main) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"app://localhost/*", nullptr};
  w.call_key = random_key();
  std::string bridge = kBridgeScript;
  bridge.replace(bridge.find(kCallKeyPlaceholder), kCallKeyPlaceholder.size(), w.call_key);
  std::vector<const char*> scripts{bridge.c_str(), kShellLinkScript, kOpenerLinkScript, kNotificationScript};
  if (opts.automation) scripts.insert(scripts.begin(), kPageErrorScript);
  for (const char* src : scripts) {
    WebKitUserScript* s = webkit_user_script_new(src, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::tandrel", G_CALLBACK(on_script_message), &w);

  bool automated = main && opts.automation;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            ucm, "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, opts.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A tray program whose pages are plain documents: drawn without
  // compositing, the web process holds about half the memory (the layer
  // tiles and the GL painting caches go), which matters most while the
  // window sits hidden for hours.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_object_set_data(G_OBJECT(view), "tandrel-shell", this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
  // WebDriver closes the view at the end of a session; keep the window.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {}), nullptr);
  return view;
}

void Shell::Impl::deliver(Window& w, const std::string& event, const nlohmann::ordered_json& payload) {
  auto it = w.listeners.find(event);
  if (it == w.listeners.end() || it->second.empty()) return;
  nlohmann::ordered_json message{{"ids", nlohmann::ordered_json(it->second)}, {"payload", payload}};
  std::string text = message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The payload travels as an argument, never as script text.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "m", g_variant_new_string(text.c_str()));
  // The view reads the arguments during the call but never sinks their
  // floating reference: left to it, every event's text (a whole message
  // body for "mail:new") stayed in memory for good.
  GVariant* args = g_variant_ref_sink(g_variant_builder_end(&b));
  webkit_web_view_call_async_javascript_function(w.view, "window.__TANDREL_DELIVER__(m)", -1, args, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
  g_variant_unref(args);
}

namespace {

// A call as the page's bridge sent it, read off the GUI thread.
struct PageCall {
  std::string name;
  std::string key;
  json args;
};

std::optional<PageCall> read_page_call(std::string_view text) {
  json message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) return std::nullopt;
  PageCall call{message["cmd"].get<std::string>(), {}, json::object()};
  if (auto key = message.find("key"); key != message.end() && key->is_string()) call.key = key->get<std::string>();
  if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
  return call;
}

// One after another, so the calls reach their commands in the order the
// page sent them; on a thread of its own, so the page is heard while the
// local pool is busy with file or keyring work.
rt::BlockingLane& call_reader() {
  static rt::BlockingLane lane;
  return lane;
}

}  // namespace

void Shell::Impl::handle_message(Window& w, JSCValue* value, CallReply reply) {
  // The GUI thread only copies the text out and takes the page's address as
  // it is now; the text is read on the call reader's lane (a journal's whole
  // move is megabytes) and the call comes back here to be checked and served.
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  const char* page = webkit_web_view_get_uri(w.view);
  auto shared = std::make_shared<CallReply>(std::move(reply));
  auto answer = [shared](bool ok, nlohmann::ordered_json v) { (*shared)(ok, std::move(v)); };
  call_reader().post([this, label = w.label, key = w.call_key, page = std::string(page ? page : ""),
                             text = std::move(text), answer]() mutable {
    auto fail = [&](const std::string& why) {
      rt::report_panic("channel", why);
      answer(false, json("call panicked: " + why));
    };
    try {
      auto call = read_page_call(text);
      std::string().swap(text);
      if (!call) return answer(false, json("invalid call"));
      rt::post_to_gui([this, label = std::move(label), key = std::move(key), page = std::move(page),
                       call = std::move(*call), answer]() mutable {
        auto fail = [&](const std::string& why) {
          rt::report_panic("channel", why);
          answer(false, json("call panicked: " + why));
        };
        try {
          Window* w = find(label);
          // Gone, or a new window under the same label: not the page that sent it.
          if (!w || !same_key(w->call_key, key)) return answer(false, json("Command " + call.name + " refused: its window is closed"));
          // A copy: should serving throw, `fail` still has the answer to give.
          serve_call(*w, std::move(call.name), call.key, std::move(call.args), page, answer);
        } catch (const std::exception& e) {
          fail(e.what());
        } catch (...) {
          fail("unknown exception");
        }
      });
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown exception");
    }
  });
}

void Shell::Impl::serve_call(Window& w, std::string name, const std::string& key, json args, const std::string& page,
                             CallReply reply) {
  if (!same_key(key, w.call_key)) {
    reply(false, json("Command " + name + " refused: the call did not come from the app's own page"));
    return;
  }
  app_context::CallOrigin origin{app_context::is_packaged_origin(page), page};
  auto decision = opts.context->authority.check_call(name, w.label, w.label, origin);
  if (!decision.allowed) {
    reply(false, json(decision.refusal));
    return;
  }
  switch (decision.kind) {
    case app_context::CallDecision::Kind::Exempt:
      reply(true, nullptr);
      return;
    case app_context::CallDecision::Kind::Platform:
      platform_call(w, decision, args, std::move(reply));
      return;
    case app_context::CallDecision::Kind::Command: {
      auto shared = std::make_shared<CallReply>(std::move(reply));
      bool known = opts.command_handler &&
                   opts.command_handler(CommandCall{name, std::move(args), w.label},
                                        [shared](bool ok, nlohmann::ordered_json v) { (*shared)(ok, std::move(v)); });
      if (!known) (*shared)(false, json("command " + name + " not found"));
      return;
    }
  }
}

void Shell::Impl::platform_call(Window& w, const app_context::CallDecision& d, const json& args, CallReply reply) {
  const std::string op = d.facility + "|" + d.operation;
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return std::nullopt;
  };
  if (op == "event|listen") {
    auto event = text_arg("event");
    auto id = text_arg("handler");
    if (!event || !id) return reply(false, json("invalid listen arguments"));
    w.listeners[*event].insert(*id);
    reply(true, json(*id));
    if (self->on_listen) self->on_listen(*event);
    return;
  }
  if (op == "event|unlisten") {
    auto event = text_arg("event");
    auto id = text_arg("eventId");
    if (!event || !id) return reply(false, json("invalid unlisten arguments"));
    if (auto it = w.listeners.find(*event); it != w.listeners.end()) it->second.erase(*id);
    return reply(true, nullptr);
  }
  if (op == "opener|open_url") {
    auto url = text_arg("url");
    if (!url) return reply(false, json("invalid url"));
    std::optional<std::string> with;
    if (args.contains("with") && !args["with"].is_null())
      with = args["with"].is_string() ? args["with"].get<std::string>() : args["with"].dump();
    auto allowed = opts.context->authority.check_open_url(*url, with, d.entries);
    if (!allowed) return reply(false, json(allowed.error()));
    if (auto err = self->open_uri(*url)) return reply(false, json(*err));
    return reply(true, nullptr);
  }
  if (op == "shell|open") {
    auto path = text_arg("path");
    static const std::regex allowed(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    if (!path || !std::regex_search(*path, allowed)) return reply(false, json("Scoped shell IO error: invalid path"));
    if (auto err = self->open_uri(*path)) return reply(false, json(*err));
    return reply(true, nullptr);
  }
  if (op == "opener|reveal_item_in_dir") {
    auto path = text_arg("path");
    // Only what lies in the program's own folder: one answer for every other
    // path, so a page cannot learn what exists elsewhere.
    auto inside = path ? path_inside(*path, opts.data_dir) : std::nullopt;
    if (!inside) return reply(false, json("Not allowed to reveal this path"));
    gchar* dir = g_path_get_dirname(inside->c_str());
    gchar* uri = g_filename_to_uri(dir, nullptr, nullptr);
    auto err = uri ? self->open_uri(uri) : std::optional<std::string>("invalid path");
    g_free(uri);
    g_free(dir);
    return err ? reply(false, json(*err)) : reply(true, nullptr);
  }
  if (op == "notification|is_permission_granted") return reply(true, json(false));
  if (op == "window|inner_size") {
    auto size = self->inner_size(w.label);
    if (!size) return reply(false, json("window not found"));
    return reply(true, json{{"width", size->first}, {"height", size->second}});
  }
  if (op == "store|get") {
    auto path = text_arg("path");
    auto key = text_arg("key");
    if (!path || !key || !bare_file_name(*path)) return reply(false, json("invalid store path"));
    // Read on the local pool: the answer finds its way back to the GUI thread.
    auto answer = std::make_shared<CallReply>(std::move(reply));
    asio::post(rt::runtime().local(), [file = opts.data_dir + "/" + *path, key = *key, answer] {
      auto store = kv::Store::open(file);
      if (!store) return (*answer)(false, json(store.error()));
      const auto* value = store->get(key);
      (*answer)(true, value ? *value : nlohmann::ordered_json(nullptr));
    });
    return;
  }
  if (op == "global-shortcut|register") {
    // The core owns the program's one shortcut; a page registers none.
    return reply(false, json("global shortcuts are registered by the program itself, not by a page"));
  }
  reply(false, json("plugin:" + op + " is not supported"));
}

// --- Shell -----------------------------------------------------------------------

constexpr double kMemoryPollSeconds = 300;

Shell::Shell(ShellOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->opts = std::move(opts);
  gtk_init(nullptr, nullptr);
  rt::set_gui_thread();
  (void)kv::make_private_dirs(impl_->opts.data_dir);  // the instance guard made it already
  std::string web_data = impl_->opts.data_dir + "/webview";
  std::string web_cache = impl_->opts.data_dir + "/webview-cache";
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                                  "base-cache-directory", web_cache.c_str(), nullptr);
  // The web process measures its own memory (a walk of all its mappings)
  // at every poll: at the default half minute that walk was the largest
  // part of an idle window's CPU time. A tray program's page grows slowly.
  // The view's system-wide monitor read the memory counters a byte per
  // system call every few seconds. The variable stops the web process's own
  // checks too (with it, a 50 MB limit released nothing; without, 6 MB):
  // the poll below counts only where a user has set the variable to 0.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
  impl_->web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", dm,
                                                       "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(dm);
  // Before the first view starts the web process: see web_process/module.cpp.
  if (auto dir = web_process::module_directory(); !dir.empty()) {
    webkit_web_context_set_web_extensions_directory(impl_->web_context, dir.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(impl_->web_context,
                                                                   g_variant_new_int64(web_process::kKeepFreeMemoryNs));
  }
  g_signal_connect(impl_->web_context, "download-started", G_CALLBACK(on_download_started), nullptr);
#ifdef TANDREL_TEST_BUILD
  if (impl_->opts.automation) {
    webkit_web_context_set_automation_allowed(impl_->web_context, TRUE);
    g_signal_connect(impl_->web_context, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
  }
  if (const auto& pem = impl_->opts.page_test_certificate) {
    GError* error = nullptr;
    if (GTlsCertificate* cert = g_tls_certificate_new_from_file(pem->c_str(), &error)) {
      webkit_web_context_allow_tls_certificate_for_host(impl_->web_context, cert, "localhost");
      g_object_unref(cert);
    } else {
      std::fprintf(stderr, "[tandrel:shell] stage=test_certificate status=error err=%s\n", error->message);
      g_error_free(error);
    }
  }
#else
  impl_->opts.page_test_certificate.reset();
  impl_->opts.automation = false;
  impl_->opts.developer_tools = false;
#endif
  webkit_web_context_register_uri_scheme(impl_->web_context, "app", serve_scheme, impl_.get(), nullptr);
  auto* security = webkit_web_context_get_security_manager(impl_->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

Shell::~Shell() = default;

namespace {

void set_icon(GtkWindow* win, const app_context::WindowIcon* icon) {
  if (!icon) return;
  GBytes* b = g_bytes_new_static(icon->rgba, icon->size);
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                            static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
  gtk_window_set_icon(win, pb);
  g_object_unref(pb);
  g_bytes_unref(b);
}

gboolean on_main_configure_event(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  int scale = gtk_widget_get_scale_factor(widget);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  if (Window* w = impl->find("settings")) {
    w->pending_size.reset();
    impl->deliver(*w, "shell://resized", json{{"width", width * scale}, {"height", height * scale}});
  }
  if (impl->self->on_main_configure)
    rt::guard("configure", [&] {
      impl->self->on_main_configure(x * scale, y * scale, static_cast<unsigned>(width * scale),
                                    static_cast<unsigned>(height * scale));
    });
  return FALSE;
}

}  // namespace

void Shell::create_main_window() {
  const auto& cfg = impl_->opts.context->config.main_window;
  auto w = std::make_unique<Window>();
  w->label = cfg.label;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  GdkGeometry geo{};
  geo.min_width = static_cast<int>(cfg.min_width);
  geo.min_height = static_cast<int>(cfg.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(win), cfg.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), cfg.decorations);
  set_icon(GTK_WINDOW(win), impl_->opts.context->window_icon);
  w->window = win;
  w->view = impl_->make_view(*w, true);
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), w->box);
  g_object_set_data(G_OBJECT(win), "tandrel-shell", impl_.get());
  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* impl = static_cast<Shell::Impl*>(data);
                     if (impl->quitting) return FALSE;
                     if (impl->self->on_main_close_requested) rt::guard("close", impl->self->on_main_close_requested);
                     else impl->self->hide_window("settings");
                     return TRUE;  // closing only hides
                   }),
                   impl_.get());
  g_signal_connect(win, "configure-event", G_CALLBACK(on_main_configure_event), impl_.get());
  w->page_url = std::string(app_context::kPackagedOrigin) + "/" + cfg.url;
  webkit_web_view_load_uri(w->view, w->page_url.c_str());
  gtk_widget_show_all(w->box);
  impl_->windows[cfg.label] = std::move(w);
}

void Shell::show_main_window_at_start() {
  const auto& cfg = impl_->opts.context->config.main_window;
  if (Window* w = impl_->find(cfg.label); w && cfg.visible) gtk_widget_show_all(w->window);
}

std::expected<void, std::string> Shell::create_page_window(const std::string& label, const std::string& page,
                                                          int width, int height, bool decorated, bool focus) {
  if (has_window(label)) close_window(label);
  auto w = std::make_unique<Window>();
  w->label = label;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "");
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  gtk_widget_set_size_request(win, width, height);
  gtk_window_set_decorated(GTK_WINDOW(win), decorated);
  gtk_window_set_accept_focus(GTK_WINDOW(win), focus);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  set_icon(GTK_WINDOW(win), impl_->opts.context->window_icon);
  w->window = win;
  w->view = impl_->make_view(*w, false);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  w->page_url = std::string(app_context::kPackagedOrigin) + "/" + page;
  webkit_web_view_load_uri(w->view, w->page_url.c_str());
  gtk_widget_show_all(win);
  // The web view asks for more room than a small card needs.
  gtk_window_resize(GTK_WINDOW(win), width, height);
  impl_->windows[label] = std::move(w);
  return {};
}

bool Shell::has_window(const std::string& label) const { return impl_->find(label) != nullptr; }

void Shell::close_window(const std::string& label) {
  const std::string name = label;  // may be the key of the entry erased below
  auto it = impl_->windows.find(name);
  if (it == impl_->windows.end()) return;
  Window* w = it->second.get();
  // The page's calls and the drag signals carry the Window: cut them off
  // before it goes, since destroying the view can still raise them.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  gtk_widget_destroy(w->window);
  impl_->windows.erase(name);
}

void Shell::show_window(const std::string& label) {
  if (Window* w = impl_->find(label)) {
    gtk_widget_show_all(w->window);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_window_present(GTK_WINDOW(w->window));
  }
}

void Shell::hide_window(const std::string& label) {
  if (Window* w = impl_->find(label)) gtk_widget_hide(w->window);
}

void Shell::set_skip_taskbar(const std::string& label, bool skip) {
  if (Window* w = impl_->find(label)) gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), skip);
}

void Shell::set_keep_above(const std::string& label, bool above) {
  if (Window* w = impl_->find(label)) gtk_window_set_keep_above(GTK_WINDOW(w->window), above);
}

namespace {

struct MenuTarget {
  std::function<void(const std::string&)> on_item;
  Shell::Impl* impl;
};

void on_menu_item_activate(GtkMenuItem* item, gpointer data) {
  auto* target = static_cast<MenuTarget*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tandrel-id"));
  if (id) rt::guard("menu", [&] { target->on_item(id); });
}

void on_edit_item_activate(GtkMenuItem* item, gpointer data) {
  auto* target = static_cast<MenuTarget*>(data);
  const char* command = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tandrel-edit"));
  Window* w = target->impl->find("settings");
  if (command && w) webkit_web_view_execute_editing_command(w->view, command);
}

GtkWidget* menu_item(const std::string& label, const std::string& accelerator, GtkAccelGroup* group, bool bind) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
  guint key = 0;
  GdkModifierType mods{};
  if (!accelerator.empty()) gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
  if (!key) return item;
  // The editing keys stay the page's own (a text field handles them
  // natively); the menu only shows them.
  if (bind) gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
  else gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
  return item;
}

}  // namespace

void Shell::set_main_menu(const std::vector<Menu>& menus, std::function<void(const std::string& id)> on_item) {
  Window* w = impl_->find("settings");
  if (!w || !w->box) return;
  auto* target = new MenuTarget{std::move(on_item), impl_.get()};  // lives with the window
  GtkAccelGroup* group = gtk_accel_group_new();
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& m : menus) {
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(sub), group);
    for (const auto& it : m.items) {
      if (it.id.empty()) {
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = menu_item(it.label, it.accelerator, group, true);
      g_object_set_data_full(G_OBJECT(item), "tandrel-id", g_strdup(it.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_menu_item_activate), target);
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), item);
    }
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(m.label.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  struct EditEntry {
    const char* label;
    const char* accelerator;
    const char* command;
  };
  static constexpr EditEntry kEdit[] = {
      {"_Undo", "<Control>z", WEBKIT_EDITING_COMMAND_UNDO},
      {"_Redo", "<Control><Shift>z", WEBKIT_EDITING_COMMAND_REDO},
      {nullptr, nullptr, nullptr},
      {"Cu_t", "<Control>x", WEBKIT_EDITING_COMMAND_CUT},
      {"_Copy", "<Control>c", WEBKIT_EDITING_COMMAND_COPY},
      {"_Paste", "<Control>v", WEBKIT_EDITING_COMMAND_PASTE},
      {"Select _All", "<Control>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  GtkWidget* edit = gtk_menu_new();
  for (const auto& e : kEdit) {
    if (!e.label) {
      gtk_menu_shell_append(GTK_MENU_SHELL(edit), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = menu_item(e.label, e.accelerator, group, false);
    g_object_set_data(G_OBJECT(item), "tandrel-edit", const_cast<char*>(e.command));
    g_signal_connect(item, "activate", G_CALLBACK(on_edit_item_activate), target);
    gtk_menu_shell_append(GTK_MENU_SHELL(edit), item);
  }
  GtkWidget* edit_top = gtk_menu_item_new_with_mnemonic("_Edit");
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(edit_top), edit);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), edit_top);

  gtk_box_pack_start(GTK_BOX(w->box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(w->box), bar, 0);
  gtk_widget_show_all(bar);
  gtk_window_add_accel_group(GTK_WINDOW(w->window), group);
  g_object_unref(group);
}

bool Shell::window_visible(const std::string& label) const {
  Window* w = impl_->find(label);
  return w && gtk_widget_get_visible(w->window);
}

void Shell::set_inner_size(const std::string& label, unsigned width, unsigned height) {
  if (Window* w = impl_->find(label)) {
    auto scale = static_cast<unsigned>(std::max(1, gtk_widget_get_scale_factor(w->window)));
    // No bigger than the largest screen (a stored size may be anything up to
    // 2^32 - 1), never below 1.
    unsigned max_w = 1, max_h = 1;
    auto screens = monitors();
    for (const auto& m : screens) {
      max_w = std::max(max_w, static_cast<unsigned>(std::max(1, m.width)));
      max_h = std::max(max_h, static_cast<unsigned>(std::max(1, m.height)));
    }
    if (screens.empty()) max_w = max_h = 32767u * scale;  // the X11 limit
    int lw = static_cast<int>(std::max(1u, std::min(width, max_w) / scale));
    int lh = static_cast<int>(std::max(1u, std::min(height, max_h) / scale));
    const auto& cfg = impl_->opts.context->config.main_window;
    if (label == cfg.label)  // the window keeps to its minimum size
      w->pending_size = {std::max(lw, static_cast<int>(cfg.min_width)), std::max(lh, static_cast<int>(cfg.min_height))};
    else w->pending_size = {lw, lh};
    gtk_window_resize(GTK_WINDOW(w->window), lw, lh);
  }
}

void Shell::set_outer_position(const std::string& label, int x, int y) {
  if (Window* w = impl_->find(label)) {
    int scale = gtk_widget_get_scale_factor(w->window);
    gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
  }
}

void Shell::center_window(const std::string& label) {
  if (Window* w = impl_->find(label)) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* mon = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!mon && display) mon = gdk_display_get_monitor(display, 0);
    if (!mon) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(mon, &area);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    if (w->pending_size) std::tie(width, height) = *w->pending_size;
    gtk_window_move(GTK_WINDOW(w->window), area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
  }
}

std::optional<std::pair<int, int>> Shell::outer_position(const std::string& label) const {
  Window* w = impl_->find(label);
  if (!w) return std::nullopt;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  int scale = gtk_widget_get_scale_factor(w->window);
  return std::pair{x * scale, y * scale};
}

std::optional<std::pair<unsigned, unsigned>> Shell::inner_size(const std::string& label) const {
  Window* w = impl_->find(label);
  if (!w) return std::nullopt;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  int scale = gtk_widget_get_scale_factor(w->window);
  return std::pair{static_cast<unsigned>(width * scale), static_cast<unsigned>(height * scale)};
}

double Shell::scale_factor(const std::string& label) const {
  Window* w = impl_->find(label);
  return w ? gtk_widget_get_scale_factor(w->window) : 1.0;
}

std::vector<MonitorRect> Shell::monitors() const {
  std::vector<MonitorRect> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int s = gdk_monitor_get_scale_factor(m);
    MonitorRect rect{r.x * s, r.y * s, r.width * s, r.height * s, static_cast<double>(s)};
    if (m == primary) out.insert(out.begin(), rect);
    else out.push_back(rect);
  }
  return out;
}

void Shell::emit(const std::string& name, const nlohmann::ordered_json& payload) {
  for (auto& [label, w] : impl_->windows) impl_->deliver(*w, name, payload);
}

std::size_t Shell::listener_count(const std::string& label) const {
  std::size_t n = 0;
  if (Window* w = impl_->find(label))
    for (const auto& [event, ids] : w->listeners) n += ids.size();
  return n;
}

std::optional<std::string> Shell::open_uri(const std::string& uri) {
  if (impl_->opts.open_log) {
    std::ofstream(*impl_->opts.open_log, std::ios::app) << uri << "\n";
    return std::nullopt;
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "cannot open " + uri;
    g_clear_error(&err);
    return text;
  }
  return std::nullopt;
}

int Shell::run() {
  gtk_main();
  return impl_->exit_status;
}

void Shell::quit(int status) {
  if (impl_->quitting) return;
  impl_->exit_status = status;
  impl_->quitting = true;
  if (on_quit) rt::guard("quit", on_quit);
  while (!impl_->windows.empty()) close_window(impl_->windows.begin()->first);
  gtk_main_quit();
}

}  // namespace shell
