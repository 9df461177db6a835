/*
 * Fills the dispatcher with command names and the bodies that answer them, each body giving back
 * JSON or a JSON error. The window, feedback, keyring, account list and model key commands are
 * written out here, while the other groups are added by their own registration functions. Sync
 * bodies borrow the handle and arguments for one call; task bodies are coroutines and take both by
 * value. A build with TANDREL_TEST_BUILD adds the `__test_` commands, which drive the shell, the
 * local pool and the event emitters; other builds get an empty function with the same signature.
 */
#include "app/commands.h"

#include "account_list/account_store.h"
#include "account_list/secrets.h"
#include "app/frontend_ready.h"
#include "spine/emitters.h"
#include "spine/events.h"
#include "app/window.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

namespace app {

// The dispatcher is filled by side effect and nothing is returned. The updater group is the one
// that also receives the shell.
void register_commands(Dispatcher& d, shell::Shell& shell) {
  register_watchers_commands(d);
  register_account_commands(d);
  d.register_sync("show_settings", [](const spine::AppHandle& app, const json&) -> CommandResult {
    show_window(app);
    return json(nullptr);
  });
  // One exchange, so a tray request is handed to exactly one caller.
  d.register_sync("take_pending_feedback_request", [](const spine::AppHandle& app, const json&) -> CommandResult {
    // Without app state there is no flag to take, so the caller gets the same false as when no
    // request is waiting.
    if (!app.state) return json(false);
    return json(app.state->pending_feedback_request.exchange(false));
  });
  // The message is still checked, so a call whose message cannot be read gets an error, and a good
  // one gets null.
  d.register_sync("log_debug", [](const spine::AppHandle&, const json& a) -> CommandResult {
    // The interface's diagnostic lines are read and dropped on purpose.
    if (auto m = args::text(a, "message", "log_debug"); !m) return std::unexpected(m.error());
    return json(nullptr);
  });
  d.register_sync("frontend_ready", [](const spine::AppHandle& h, const json&) -> CommandResult {
    // The keyring notice is sent once per process (by the secret store); a
    // page that starts later reads it with get_keychain_status.
    frontend_ready(h);
    return json(nullptr);
  });
  // Lets the page read a keyring failure that happened before it listened.
  d.register_sync("get_keychain_status", [](const spine::AppHandle&, const json&) -> CommandResult {
    // `message` is null exactly when `unavailable` is false, so a working keyring answers
    // {"unavailable": false, "message": null}.
    auto notice = accounts::keychain_unavailable_message();
    return OrderedJson{{"unavailable", notice.has_value()}, {"message", notice ? OrderedJson(*notice) : OrderedJson(nullptr)}};
  });
  d.register_sync("get_accounts", [](const spine::AppHandle& h, const json&) -> CommandResult {
    auto list = accounts::get_accounts(h);
    if (!list) return std::unexpected(json(list.error()));
    // Started as an array on purpose: a default JSON value is null, so an empty account list would
    // otherwise answer null instead of [].
    OrderedJson out = OrderedJson::array();
    for (const auto& a : *list) out.push_back(a);
    return out;
  });
  // The handle and arguments are taken by value because the coroutine can suspend in co_await, and
  // references to the caller's objects could dangle by the time it resumes. `key` lives in the
  // coroutine frame for the same reason, so `*key` stays valid during the await.
  d.register_task("set_model_api_key", [](spine::AppHandle h, json a) -> asio::awaitable<CommandResult> {
    auto key = args::text(a, "apiKey", "set_model_api_key");
    if (!key) co_return std::unexpected(key.error());
    auto r = co_await accounts::set_model_api_key(h, *key);
    if (!r) co_return std::unexpected(json(r.error()));
    co_return *r;
  });
  d.register_task("get_model_api_key", [](spine::AppHandle h, json) -> asio::awaitable<CommandResult> {
    auto r = co_await accounts::get_model_api_key(h);
    if (!r) co_return std::unexpected(json(r.error()));
    co_return *r;
  });
  register_sweep_commands(d);
  register_action_commands(d);
  register_reply_commands(d);
  register_files_commands(d);
  register_model_commands(d);
  register_briefing_commands(d);
  register_unsubscribe_commands(d);
  register_inbox_cleaner_commands(d);
  register_page_store_commands(d);
  register_updater_commands(d, shell);
  register_contact_commands(d);
  register_analytics_commands(d);
  register_feedback_commands(d);
}

#ifdef TANDREL_TEST_BUILD
namespace {

// Sends the arguments through the blocking pool and back. The closure owns a copy of them, so the
// job does not reach into this coroutine's frame.
asio::awaitable<CommandResult> echo_task(spine::AppHandle, json a) {
  auto job = [a] { return a; };
  json v = co_await rt::on_blocking(std::move(job));
  co_return v;
}

// Answers its value after `ms` milliseconds, as a command waiting on a slow
// server does.
asio::awaitable<CommandResult> echo_later_task(spine::AppHandle, json a) {
  // The timer runs on the coroutine's own executor, so waiting suspends this command without
  // blocking a thread. With {"ms": 200, "value": 7} the answer is 7 after about 200 ms; without
  // `ms` the wait is zero, and without `value` the answer is null.
  asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(a.value("ms", 0)));
  co_await wait.async_wait(asio::use_awaitable);
  co_return a.value("value", json(nullptr));
}

// Fails with a structured record, where `__test_fail` fails with plain text, so both error shapes
// can be exercised.
asio::awaitable<CommandResult> fail_record_task(spine::AppHandle, json) {
  co_return std::unexpected(json{{"code", "validation_error"}, {"message", "Please add a message."}, {"retryable", false}});
}

// The co_await is what makes this a coroutine. Without it the function would throw in the plain
// call, before an awaitable existed, instead of from inside the awaited work.
asio::awaitable<CommandResult> throw_task(spine::AppHandle, json) {
  co_await rt::on_blocking([] {});
  throw std::runtime_error("deliberate failure");
}

}  // namespace

// Several bodies below capture the shell by reference, so it has to outlive the dispatcher's use
// of them.
void register_test_commands(Dispatcher& d, shell::Shell& shell) {
  d.register_sync("__test_echo", [](const spine::AppHandle&, const json& a) -> CommandResult { return a; });
  d.register_task("__test_echo_task", echo_task);
  d.register_task("__test_echo_later", echo_later_task);
  d.register_sync("__test_fail", [](const spine::AppHandle&, const json& a) -> CommandResult {
    return std::unexpected(json(a.value("message", std::string("failed"))));
  });
  d.register_task("__test_fail_record", fail_record_task);
  d.register_task("__test_throw", throw_task);
  // Holds the local pool's threads until released (or ten seconds pass);
  // the release answers how many it still held.
  struct LocalHold {
    // Guards `released` and `held`, which pool threads and the releasing command both touch.
    std::mutex lock;
    std::condition_variable wake;
    bool released = false;
    int held = 0;
  };
  // Static, so the bodies can use it without a capture after this function returns. Each posted
  // job copies the shared pointer and so keeps the state alive for itself. Nothing sets `released`
  // back to false, so jobs posted after a release pass straight through.
  static auto hold = std::make_shared<LocalHold>();
  d.register_sync("__test_hold_local", [](const spine::AppHandle&, const json&) -> CommandResult {
    // The eight jobs are only posted here; the command answers without waiting for them to start,
    // so `held` may still be climbing when the caller continues.
    for (int i = 0; i < 8; ++i)
      asio::post(rt::runtime().local(), [h = hold] {
        std::unique_lock held(h->lock);
        ++h->held;
        // Waiting gives up the mutex, which lets the other jobs count themselves in at the same
        // time. The predicate is tested before the first sleep, so a release that came earlier is
        // not missed, and a spurious wake goes back to waiting.
        h->wake.wait_for(held, std::chrono::seconds(10), [&] { return h->released; });
        --h->held;
      });
    return json(nullptr);
  });
  d.register_sync("__test_release_local", [](const spine::AppHandle&, const json&) -> CommandResult {
    // Held until the answer is built: woken jobs need this mutex to lower `held`, so with three
    // jobs waiting the answer is 3, not a number already falling.
    std::lock_guard held(hold->lock);
    hold->released = true;
    hold->wake.notify_all();
    return json(hold->held);
  });
  // An int does not derive from std::exception, so a handler for that type alone would not catch
  // it.
  d.register_sync("__test_throw_value", [](const spine::AppHandle&, const json&) -> CommandResult { throw 42; });
  d.register_sync("__test_emit_numbered", [](const spine::AppHandle&, const json& a) -> CommandResult {
    int per_thread = a.value("count", 50);
    std::string event = a.value("event", std::string("test:numbered"));
    std::size_t padding = a.value("padding", std::size_t{0});
    // Two detached threads emit at once, each numbering its events from 0. A count of 50 gives 100
    // events: `n` rises within each `t`, but the two sequences may interleave. The captures are
    // copies because the threads outlive this call, which answers before they finish.
    for (int t = 0; t < 2; ++t)
      std::thread([t, per_thread, event, padding] {
        for (int i = 0; i < per_thread; ++i) {
          json payload{{"thread", t}, {"n", i}};
          if (padding > 0) payload["padding"] = std::string(padding, 'x');
          spine::emit(event, payload);
        }
      }).detach();
    return json(nullptr);
  });
  d.register_sync("__test_window", [&shell](const spine::AppHandle&, const json&) -> CommandResult {
    // The size is optional; when the shell has none to give, width and height are answered as 0.
    auto size = shell.inner_size("settings");
    return json{{"visible", shell.window_visible("settings")},
                {"width", size ? size->first : 0},
                {"height", size ? size->second : 0}};
  });
  d.register_sync("__test_hide", [&shell](const spine::AppHandle&, const json&) -> CommandResult {
    shell.hide_window("settings");
    return json(nullptr);
  });
  d.register_sync("__test_pid", [](const spine::AppHandle&, const json&) -> CommandResult { return json(::getpid()); });
  // Arms the failing-open shim when the test loaded it (LD_PRELOAD): the
  // next `times` opens of a file ending in `suffix` fail with `errno`.
  // Without `times`, only tells how many failures are left.
  d.register_sync("__test_fail_opens", [](const spine::AppHandle&, const json& a) -> CommandResult {
    using FailOpens = void (*)(const char*, int, int);
    // RTLD_DEFAULT searches the libraries already loaded into the process, so both lookups give
    // null unless the shim is present. Both functions are required, even for a call that only asks
    // for the count.
    auto fail = reinterpret_cast<FailOpens>(::dlsym(RTLD_DEFAULT, "tandrel_fail_opens"));
    auto left = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "tandrel_failed_opens_left"));
    if (!fail || !left) return std::unexpected(json("the failing-open shim is not loaded"));
    // Answers how many failures the last arming had left.
    const int was = left();
    // Must come after `left()`, since arming first would replace the count being answered. When no
    // `errno` is named the opens fail with EMFILE, the error for too many open files.
    if (a.contains("times")) fail(a.value("suffix", std::string()).c_str(), a.value("times", 0), a.value("errno", EMFILE));
    return json(was);
  });
  d.register_sync("__test_listeners", [&shell](const spine::AppHandle&, const json&) -> CommandResult {
    return json(shell.listener_count("settings"));
  });
  d.register_sync("__test_resize", [&shell](const spine::AppHandle&, const json& a) -> CommandResult {
    shell.set_inner_size("settings", a.value("width", 0u), a.value("height", 0u));
    return json(nullptr);
  });
  // Xvfb has no drag source: this sends the page the events a real drag over
  // the window sends, with the same payloads.
  d.register_sync("__test_drag", [&shell](const spine::AppHandle&, const json& a) -> CommandResult {
    // A missing kind becomes an empty string, which matches no branch and ends in the error below.
    std::string kind = a.value("kind", std::string());
    nlohmann::ordered_json position{{"x", 10}, {"y", 10}};
    nlohmann::ordered_json paths = nlohmann::ordered_json::array();
    if (auto p = a.find("paths"); p != a.end() && p->is_array())
      for (const auto& v : *p)
        if (v.is_string()) paths.push_back(v.get<std::string>());
    // Only a drop carries the given paths; an enter sends an empty list whatever the caller
    // passed. Entries that are not strings were already left out of `paths`.
    if (kind == "enter")
      shell.emit("shell://drag-enter", {{"paths", nlohmann::ordered_json::array()}, {"position", position}});
    else if (kind == "over")
      shell.emit("shell://drag-over", {{"position", position}});
    else if (kind == "leave")
      shell.emit("shell://drag-leave", nlohmann::ordered_json::object());
    else if (kind == "drop")
      shell.emit("shell://drag-drop", {{"paths", paths}, {"position", position}});
    else
      return std::unexpected(json("kind must be enter, over, leave or drop"));
    return json(nullptr);
  });
}
#else
// Keeps the declared function defined in other builds, so a caller needs no conditional of its
// own.
void register_test_commands(Dispatcher&, shell::Shell&) {}
#endif

}  // namespace app
