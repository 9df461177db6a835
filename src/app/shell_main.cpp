#include "app/shell_main.h"

#include "spine/app_handle.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "account_list/account_store.h"
#include "account_list/secrets.h"
#include "accounts/watchers.h"
#include "spine/emitters.h"
#include "spine/events.h"
#include "spine/top_hooks.h"
#include "app/setup.h"
#include "app/setup_host.h"
#include "app/stored_file_reports.h"
#include "app/tray.h"
#include "app/window.h"
#include "blocklist/blocklist.h"
#include "failing_mail/failing_mail.h"
#include "briefings/bodies.h"
#include "feedback/feedback.h"
#include "gmail/provider.h"
#include "gmail/settings.h"
#include "imap/provider.h"
#include "imap/session.h"
#include "model/model_client.h"
#include "outlook/provider.h"
#include "outlook/settings.h"
#include "platform/autostart/autostart.h"
#include "platform/kv_store/file_io.h"
#include "platform/resume/sleep_monitor.h"
#include "app_context/packaged_files.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"
#include "platform/shell/single_instance.h"
#include "spine/log.h"
#include "updater/release_check.h"
#include "updater/settings.h"

#include <unistd.h>

#include <glib-unix.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <vector>

namespace app {

namespace {

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

#ifdef TANDREL_TEST_BUILD
// A loopback origin "http://127.0.0.1:<port>" or "https://localhost:<port>",
// nothing else: the only kind of origin a test build may add to the page's
// connect-src.
bool loopback_origin(std::string_view o) {
  std::string_view rest;
  if (o.starts_with("http://127.0.0.1:")) rest = o.substr(17);
  else if (o.starts_with("https://localhost:")) rest = o.substr(18);
  else return false;
  return !rest.empty() && rest.size() <= 5 &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string with_connect_source(std::string csp, const std::string& origin) {
  auto at = csp.find("connect-src");
  if (at == std::string::npos) return csp;
  csp.insert(at + std::string_view("connect-src").size(), " " + origin);
  return csp;
}
#endif

// Starts the program again from its image, in this process: the lock and
// the socket of the single instance are close-on-exec, so the new program
// takes them over. Only when the exec fails does this one go on.
void restart_program() {
  flush_window_state();
  accounts::flush_catchup_marks();
  failing_mail::flush_store_of(spine::global_app_handle());
  std::string image;
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) image = appimage;
  else image = "/proc/self/exe";
  std::vector<std::string> words;
  if (auto cmdline = kv::read_whole_file("/proc/self/cmdline", 1 << 20)) {
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      auto nul = rest.find('\0');
      words.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  if (words.empty()) words.push_back(image);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(image.c_str(), argv.data());
  spine::write_log_line(std::string("[tandrel:update] stage=relaunch status=error err=") + std::strerror(errno));
}

}  // namespace

int run_shell(app_context::ApplicationContext ctx) {
  // Lives as long as the process; background tasks are never awaited.
  static app_context::ApplicationContext context = std::move(ctx);
  static spine::AppState state;
  std::string data_dir = app_context::app_data_dir(context.config.identifier);

  auto guard = shell::SingleInstance::acquire(data_dir);
  if (!guard) {
    std::fprintf(stderr, "[tandrel:instance] stage=lock status=error err=%s\n", guard.error().c_str());
    return 1;
  }
  if (!*guard) return 0;  // the running instance shows its window
  auto instance = std::move(*guard);
  // Left by saves that were cut short; no other instance is writing now.
  kv::remove_stale_temp_files(data_dir);

  bool test_build = false;
#ifdef TANDREL_TEST_BUILD
  test_build = true;
#endif
  bool automation = test_build && env_on("TANDREL_AUTOMATION");
#ifdef TANDREL_TEST_BUILD
  // End-to-end tests point the iCloud IMAP endpoint at a local server.
  if (const char* host = std::getenv("TANDREL_TEST_IMAP_HOST"); host && *host) {
    imap::ImapSettings imap = imap::imap_settings();
    imap.imap_host = host;
    if (const char* port = std::getenv("TANDREL_TEST_IMAP_PORT"); port && *port)
      imap.imap_port = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
    imap::set_imap_settings(std::move(imap));
  }
  // They point every model endpoint at one local stand-in, and only then
  // may the page reach that one loopback origin too.
  static std::vector<std::string> test_page_origins;
  if (const char* base = std::getenv("TANDREL_TEST_MODEL_BASE"); base && loopback_origin(base)) {
    test_page_origins.emplace_back(base);
    model::ModelSettings m = model::model_settings();
    m.anthropic_base = m.openai_base = m.ollama_base = base;
    model::set_model_settings(std::move(m));
  }
  // The block list is asked only of a local DNS stand-in the tests name,
  // never of the machine's resolver.
  {
    blocklist::BlocklistSettings b = blocklist::blocklist_settings();
    const char* server = std::getenv("TANDREL_TEST_DNS_SERVER");
    b.resolver.server = server ? dns::parse_server(server) : std::nullopt;
    b.enabled = b.resolver.server && b.resolver.server->ipv4.starts_with("127.");
    blocklist::set_blocklist_settings(std::move(b));
  }
  // A local product-analytics ingestion stand-in the page may reach.
  if (const char* base = std::getenv("TANDREL_TEST_ANALYTICS_BASE"); base && loopback_origin(base))
    test_page_origins.emplace_back(base);
  // They point every Google endpoint at one local stand-in, with a test
  // client and a shorter wait for the browser.
  if (const char* base = std::getenv("TANDREL_TEST_GOOGLE_BASE"); base && loopback_origin(base)) {
    gmail::GmailSettings g = gmail::gmail_settings();
    g.authorization_endpoint = std::string(base) + "/o/oauth2/v2/auth";
    g.token_endpoint = std::string(base) + "/token";
    g.revoke_endpoint = std::string(base) + "/revoke";
    g.api_base = std::string(base) + "/gmail/v1/users/me";
    g.client_id = "test-client.apps.example";
    g.client_secret = "test-client-secret";
    if (const char* wait = std::getenv("TANDREL_TEST_GOOGLE_WAIT_MS"); wait && *wait)
      g.redirect_wait = std::chrono::milliseconds(std::strtoul(wait, nullptr, 10));
    gmail::set_gmail_settings(std::move(g));
  }
  // They point the release store at a local stand-in signed with a test key.
  if (const char* base = std::getenv("TANDREL_TEST_RELEASE_STORE"); base && loopback_origin(base)) {
    updater::UpdaterSettings u = updater::updater_settings();
    u.release_manifest_url = std::string(base) + "/releases/latest/manifest.json";
    if (const char* key = std::getenv("TANDREL_TEST_UPDATER_PUBKEY"); key && *key) u.pubkey_b64 = key;
    if (const char* page = std::getenv("TANDREL_TEST_DOWNLOAD_PAGE"); page && *page) u.download_page_url = page;
    updater::set_updater_settings(std::move(u));
  }
  // They point the feedback service at a local stand-in; the address keeps
  // its own path, so a wrong one is still refused as a wrong one.
  if (const char* url = std::getenv("TANDREL_TEST_FEEDBACK_URL"); url && *url) {
    std::string_view u = url;
    auto authority = u.find("//");
    auto path = authority == std::string_view::npos ? authority : u.find('/', authority + 2);
    if (path != std::string_view::npos && loopback_origin(u.substr(0, path))) {
      feedback::FeedbackSettings f = feedback::feedback_settings();
      f.url = url;
      feedback::set_feedback_settings(std::move(f));
    }
  }
  // The same for the identity platform and Graph.
  if (const char* base = std::getenv("TANDREL_TEST_MICROSOFT_BASE"); base && loopback_origin(base)) {
    outlook::OutlookSettings o = outlook::outlook_settings();
    o.authority = std::string(base) + "/consumers";
    o.graph_base = base;
    o.client_id = "test-outlook-client";
    if (const char* wait = std::getenv("TANDREL_TEST_MICROSOFT_WAIT_MS"); wait && *wait)
      o.redirect_wait = std::chrono::milliseconds(std::strtoul(wait, nullptr, 10));
    outlook::set_outlook_settings(std::move(o));
  }
#endif

  static Dispatcher dispatcher;
  static spine::AppHandle handle{&state, &context, data_dir};
  // Schedule commands run on a lane of the local pool; the tray is GUI work.
  spine::top_hooks().refresh_tray = [](const spine::AppHandle& h) {
    if (rt::on_gui_thread()) refresh_tray(h);
    else rt::post_to_gui([h] { refresh_tray(h); });
  };
  spine::top_hooks().update_check_accepted = [] { record_update_check_accepted(std::chrono::steady_clock::now()); };
  spine::top_hooks().restart = [] { rt::post_to_gui(restart_program); };
  provider::install(imap::make_icloud_provider());
  provider::install(gmail::make_gmail_provider());
  provider::install(outlook::make_outlook_provider());
  install_account_alias_recorder();

  shell::ShellOptions opts;
  opts.context = &context;
  opts.data_dir = data_dir;
  opts.automation = automation;
  opts.developer_tools = test_build;
  if (const char* log = std::getenv("TANDREL_OPEN_LOG"); test_build && log && *log) opts.open_log = log;
  if (const char* pem = std::getenv("TANDREL_TEST_PAGE_CERT"); test_build && pem && *pem) opts.page_test_certificate = pem;
  opts.scheme_handler = [](const std::string& url) {
    auto served = app_context::serve_packaged_file(url);
    shell::SchemeResponse r{served.status, served.content_type, {}, std::move(served.body)};
#ifdef TANDREL_TEST_BUILD
    if (served.csp)
      for (const auto& origin : test_page_origins) served.csp = with_connect_source(*served.csp, origin);
#endif
    if (served.csp) {
      r.headers.emplace_back("Content-Security-Policy", *served.csp);
      // A second policy, enforced beside the configured one: no page loads
      // frames, whose scripts could reach the command channel, and workers
      // run only the packaged scripts (a worker has no way to the channel).
      r.headers.emplace_back("Content-Security-Policy", "frame-src 'none'; child-src 'none'; worker-src 'self'");
    }
    return r;
  };
  // Also in release builds: the start-up bench measures what users run.
  bool bench = env_on("TANDREL_BENCH_STARTUP");
  opts.command_handler = [bench, automation](shell::CommandCall call, shell::CallReply reply) {
    // A failure outside any command's own guard, for the channel's.
    if (automation && call.name == "__test_throw_channel") throw std::runtime_error("deliberate failure");
    if (bench) {
      static bool first = true;
      if (std::exchange(first, false)) std::fprintf(stderr, "[tandrel:bench] stage=first_command\n");
    }
    auto shared = std::make_shared<shell::CallReply>(std::move(reply));
    return dispatcher.dispatch(handle, call.name, std::move(call.args), [shared](CommandResult r) {
      if (r) (*shared)(true, std::move(*r));
      else (*shared)(false, std::move(r.error()));
    });
  };

  static shell::Shell shell(std::move(opts));
  // Ctrl+Q, the tray's Quit and the signals all end through quit().
  shell.on_quit = [] {
    flush_window_state();
    accounts::flush_catchup_marks();
    failing_mail::flush_store_of(spine::global_app_handle());
  };
  shell.on_listen = [](const std::string& event) {
    if (event == kStorageProblemEvent) replay_stored_file_reports();
  };
  spine::top_hooks().open_in_default_browser = [](std::string url) -> asio::awaitable<std::expected<void, std::string>> {
    auto job = [url] { return shell.open_uri(url); };
    auto failed = co_await rt::on_gui(std::move(job));
    if (failed) co_return std::unexpected(*failed);
    co_return std::expected<void, std::string>{};
  };
  register_commands(dispatcher, shell);
  if (automation) register_test_commands(dispatcher, shell);

  // Events may come from any thread; the GUI queue keeps each producer's order.
  spine::add_event_sink([](const std::string& name, const nlohmann::ordered_json& payload) {
    rt::post_to_gui([name, payload] { shell.emit(name, payload); });
  });

  instance->listen([] { show_window(handle); });
  // A session logout or kill ends the program as cleanly as the quit item.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer) -> gboolean {
      shell.quit(0);
      return G_SOURCE_REMOVE;
    }, nullptr);

  shell.create_main_window();

  static autostart::XdgAutostart launch_at_login(context.config.product_name);
  WindowServices window_services;
  window_services.shell = &shell;
  window_services.quit = [] { shell.quit(0); };
  window_services.check_for_update = [] { rt::spawn(updater::check_for_update(handle), "update-check"); };
  install_window_services(std::move(window_services));
  TrayServices tray_services;
  tray_services.show_window = [] { show_window(handle); };
  tray_services.quit = [] { shell.quit(0); };
  tray_services.refresh_tray = [] { refresh_tray(handle); };
  tray_services.briefing_rows = planned_briefing_rows;
  tray_services.request_update_install = [] { request_update_install(handle); };
  tray_services.launch_at_login = &launch_at_login;
  static ShellSetupHost host(shell, handle, std::move(tray_services));
  static SetupOptions setup;
  setup.handle = handle;
  setup.host = &host;
  setup.launch_at_login = &launch_at_login;
  setup.hooks.load_accounts_count = [](const spine::AppHandle& h) -> std::size_t {
    auto list = accounts::load_accounts(h);
    if (!list) return 0;
    accounts::delete_secrets_of_unnamed_accounts(h, *list);
    return list->size();
  };
  setup.hooks.purge_legacy_export_dir = briefing_bodies::purge_legacy_export_dir;
  setup.hooks.spawn_update_checker = [](const spine::AppHandle& h) { updater::spawn_update_checker(h); };
  setup.hooks.ensure_enabled_watchers = [](const spine::AppHandle& h) { return accounts::ensure_enabled_watchers(h); };
  setup.hooks.restart_enabled_watchers = [](const spine::AppHandle& h) { return accounts::restart_enabled_watchers(h); };
  setup.hooks.maybe_emit_app_resumed_with_skew = [](const spine::AppHandle& h, std::string_view source,
                                                    std::optional<std::uint64_t> skew) {
    spine::maybe_emit_app_resumed_with_skew(h, std::string(source), skew);
  };
  if (auto ok = run_setup(setup); !ok) {
    std::fprintf(stderr, "[tandrel:panic] setup: %s\n", ok.error().c_str());
    std::_Exit(1);
  }
  // The desktop's resume from sleep; the clock-skew loop covers it otherwise.
  static auto sleep_monitor = resume::SleepMonitor::start([] { handle_run_event(handle, setup.hooks, RunEvent::Resumed); });

  int status = shell.run();
  instance.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads are not joined: end without running static destructors.
  std::_Exit(status);
}

}  // namespace app
