/*
 * Opens an unsubscribe page in a browser driven by a Node helper process and turns the outcome
 * into success or an error text. run_unsubscribe_browser checks the URL, starts the validating
 * proxy, finds the executables, spawns the helper in a private temporary folder and writes a JSON
 * payload to its stdin. supervise then waits for the first of cancel, time limit and exit while
 * two readers collect the output in the shared Run, all on one strand. After an exit, the status,
 * the helper's JSON answer and the hosts the proxy refused decide the result and its wording.
 */
#include "unsubscribe/browser.h"

#include "platform/runtime/runtime.h"
#include "platform/util/url.h"
#include "spine/log.h"
#include "unsubscribe/proxy.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace unsubscribe {

namespace {

using namespace std::chrono_literals;
// Errors arrive as a value in the tuple, not as an exception. The timers here are cancelled on
// purpose to wake a waiter, so an aborted wait is an ordinary event.
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
// The size of one read, not a limit on the output: the readers append piece after piece.
constexpr std::size_t kReadBuffer = 8192;
// After the script exits its pipes close at once; a browser process left
// behind that still holds them is given this long.
constexpr auto kDrainGrace = 5s;

// The prefix ends in "stage=", so line has to begin with the stage name, as in "browser_exit
// success=...".
void log(const std::string& line) { spine::write_log_line("[tandrel:unsubscribe] stage=" + line); }

#ifdef TANDREL_TEST_BUILD
// Guards g_hooks, which a test may replace while an attempt is running.
std::mutex g_hooks_mutex;
BrowserTestHooks g_hooks;
// Hands out a copy, so a hook is called without the mutex being held.
BrowserTestHooks hooks() {
  std::lock_guard l(g_hooks_mutex);
  return g_hooks;
}
#endif

std::chrono::milliseconds time_limit() {
#ifdef TANDREL_TEST_BUILD
  return hooks().limit;
#else
  // The timeout message in run_unsubscribe_browser spells out 60 seconds as fixed text; change the
  // two together.
  return 60'000ms;
#endif
}

// Follows symbolic links, then asks for a regular file, since directories carry execute bits too.
// An execute bit for owner, group or others is enough: mode 0644 gives 0 under the mask, 0755 does
// not. It does not tell whether this very user may run the file.
bool usable_executable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Keeps an unset variable (nothing) apart from an empty one. The text is copied because the
// pointer from getenv may not survive a later change of the environment.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Each non-empty entry of PATH joined with name; the first usable one.
std::optional<std::string> first_on_path(const std::optional<std::string>& path_env, const char* name) {
  if (!path_env) return std::nullopt;
  std::string_view rest = *path_env;
  // "/a::/b" is read as "/a", an empty entry that is skipped, and "/b". Without a further colon,
  // substr takes the rest, and the loop ends after that entry.
  while (true) {
    auto colon = rest.find(':');
    auto entry = rest.substr(0, colon);
    if (!entry.empty()) {
      auto candidate = (std::filesystem::path(entry) / name).string();
      if (usable_executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

#ifdef TANDREL_TEST_BUILD
void set_browser_test_hooks(BrowserTestHooks h) {
  std::lock_guard l(g_hooks_mutex);
  g_hooks = std::move(h);
}
#endif

// The fixed places are tried in their order and win over PATH, even if PATH names another Node
// first.
std::expected<std::string, std::string> resolve_node_executable_from(const std::vector<std::string>& fixed,
                                                                     const std::optional<std::string>& path_env) {
  for (const auto& c : fixed)
    if (usable_executable(c)) return c;
  if (auto found = first_on_path(path_env, "node")) return *found;
  return std::unexpected(std::string(kNodeMissing));
}

std::expected<std::string, std::string> resolve_node_executable() {
  return resolve_node_executable_from({"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node", "/snap/bin/node"},
                                      env("PATH"));
}

std::expected<std::string, std::string> resolve_unsubscribe_puppeteer_dir() {
#ifdef TANDREL_UNSUBSCRIBE_BROWSER
  std::string dir = TANDREL_PUPPETEER_DEFAULT_DIR;
  // A variable that is set but empty counts as unset, so the built-in folder stays in force.
  if (auto named = env("TANDREL_PUPPETEER_DIR"); named && !named->empty()) dir = *named;
  std::error_code ec;
  // The folder must be absolute because the helper runs in "/", where a relative path would mean
  // something else. The error code keeps the file test from throwing; a failed test counts as not
  // found.
  if (!std::filesystem::path(dir).is_absolute() || !std::filesystem::is_regular_file(dir + "/package.json", ec))
    return std::unexpected(fmt::format(
        "Unsubscribe browser helper package not found: {} holds no package.json (set TANDREL_PUPPETEER_DIR to the "
        "puppeteer-core directory)",
        dir));
  return dir;
#else
  return std::unexpected(std::string(kBrowserUnavailable));
#endif
}

std::expected<std::string, std::string> resolve_unsubscribe_browser_executable() {
#ifdef TANDREL_UNSUBSCRIBE_BROWSER
  // The path set at build time comes first, and PATH is searched only if nothing usable is there.
  if (usable_executable(TANDREL_CHROMIUM_DEFAULT)) return std::string(TANDREL_CHROMIUM_DEFAULT);
  if (auto found = first_on_path(env("PATH"), "chromium")) return *found;
  return std::unexpected(std::string("Could not find a Chromium browser for the unsubscribe helper. Install chromium."));
#else
  return std::unexpected(std::string(kBrowserUnavailable));
#endif
}

namespace {

// The automation package keeps the browser's profile in the temporary
// folder and removes it when the script closes the browser; a cancelled or
// timed-out attempt kills the script first, so each attempt gets a private
// folder of its own, removed when the attempt is over. The browser may still
// be closing then and write its profile anew: the folder is removed again
// until it has stayed away for two seconds.
class AttemptTmp {
 public:
  // Does not throw when no folder can be made: dir() is then empty, and the caller has to test it
  // before it spawns the helper.
  AttemptTmp() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::string pattern = (base / "tandrel-unsubscribe-XXXXXX").string();
    // mkdtemp replaces the X characters inside pattern and creates the folder for this user alone;
    // only after that success is the name kept.
    if (::mkdtemp(pattern.data())) dir_ = pattern;
  }
  AttemptTmp(const AttemptTmp&) = delete;
  AttemptTmp& operator=(const AttemptTmp&) = delete;
  // A destructor cannot wait, so the removal goes on in the runtime. remove_later is static and
  // takes the name by value because this object is gone by the time it runs.
  ~AttemptTmp() {
    if (!dir_.empty()) asio::co_spawn(rt::runtime().executor(), remove_later(std::move(dir_)), asio::detached);
  }
  const std::string& dir() const { return dir_; }

 private:
  static asio::awaitable<void> remove_later(std::string dir) {
    constexpr int kChecks = 60, kAwayFor = 8;  // every 250 ms: 15 s at most
    asio::steady_timer wait(co_await asio::this_coro::executor);
    // away counts checks in a row without the folder: eight of them, 250 ms apart, end the loop.
    // If the folder comes back after five, the count starts from zero. A check that fails counts
    // as present, so an error never passes for a finished removal.
    for (int check = 0, away = 0; check < kChecks; ++check) {
      std::error_code ec;
      if (std::filesystem::exists(dir, ec) || ec) {
        away = 0;
        std::filesystem::remove_all(dir, ec);
      } else if (++away == kAwayFor) {
        co_return;
      }
      wait.expires_after(250ms);
      co_await wait.async_wait(tuple_awaitable);
    }
    // Reached only when the checks ran out; a folder that is still there is logged and left.
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) log("browser_tmp_left dir=" + dir);
  }
  std::string dir_;
};

}  // namespace

std::string resolve_unsubscribe_helper_cwd() { return "/"; }

// Sets the program, folder and environment only; the caller adds the arguments and replaces TMPDIR
// and HOME.
proc::Command unsubscribe_helper_command(const std::string& program, const std::string& cwd,
                                         const proc::EnvPairs& inherited) {
  proc::Command c;
  c.program = program;
  c.cwd = cwd;
  c.env = proc::hardened_spawn_env_with(inherited);
  return c;
}

// Ties the host to an address that was checked, so the browser does not use a second lookup that
// might answer differently. An IPv6 address is put in brackets. front() needs at least one
// address, and the caller returns early when there is none.
std::string host_pin_rule(const CheckedUrl& checked) {
  const auto& a = checked.addresses.front();
  return fmt::format("MAP {} {}", checked.host, a.is_v6() ? "[" + a.to_string() + "]" : a.to_string());
}

std::string serialize_helper_payload(const HelperPayload& p) {
  nlohmann::json j = nlohmann::json::object();  // std::map keys: ascending byte order
  j["browserExecutable"] = p.browser_executable;
  // The key is written either way; without an address its value is null.
  j["fillAddress"] = p.fill_address ? nlohmann::json(*p.fill_address) : nlohmann::json(nullptr);
  j["from"] = p.from;
  j["hostResolverRule"] = p.host_resolver_rule;
  // The helper judges addresses by the core's own table.
  j["nonPublicRanges"] = nlohmann::json::parse(non_public_address_table())["ranges"];
  // The proxy's credentials travel in this text, which goes to the helper's stdin and so does not
  // show up in its command line.
  j["proxyPassword"] = p.proxy_password;
  j["proxyPort"] = p.proxy_port;
  j["proxyUsername"] = p.proxy_username;
  j["puppeteerDir"] = p.puppeteer_dir;
  j["selectedUrl"] = p.selected_url;
  j["subject"] = p.subject;
  // Sender and subject come from the mail and may hold invalid UTF-8; the replace handler
  // substitutes such bytes where dump would otherwise throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A field of the wrong type is treated like a missing one: "success" given as the text "true" does
// not count. success is read first because a missing reason is filled in only for a failure.
HelperResult read_helper_result(const nlohmann::json& v) {
  HelperResult r;
  if (v.is_object()) {
    if (auto s = v.find("success"); s != v.end() && s->is_boolean()) r.success = s->get<bool>();
    if (auto s = v.find("reason"); s != v.end() && s->is_string()) r.reason = s->get<std::string>();
    else if (!r.success) r.reason = "Unable to unsubscribe";
    if (auto s = v.find("blockedNavigationUrl"); s != v.end() && s->is_string())
      r.blocked_navigation_url = s->get<std::string>();
  } else {
    r.reason = "Unable to unsubscribe";
  }
  return r;
}

// Swaps a general proxy refusal for a sentence that names the host. It needs all three: no blocked
// navigation reported, the proxy's phrase in the reason, and at least one refused host. With two
// refused hosts the last one is named, and it also becomes the blocked URL.
ReasonAndUrl substitute_generic_proxy_refusal_reason(std::string reason, std::string blocked_navigation_url,
                                                     const std::vector<std::string>& blocked_hosts) {
  if (blocked_navigation_url.empty() && reason.find("refused by the validating proxy") != std::string::npos &&
      !blocked_hosts.empty())
    return {fmt::format("Unsubscribe page redirected to a non-public address ({}); stopped.", blocked_hosts.back()),
            blocked_hosts.back()};
  return {std::move(reason), std::move(blocked_navigation_url)};
}

// Replaces a claim about a non-public address when neither the helper nor the proxy names one. It
// runs after the substitution, whose sentence contains the same phrase but is kept because
// blocked_hosts is not empty then.
std::string downgrade_unsubstantiated_non_public_address_reason(std::string reason,
                                                                const std::string& blocked_navigation_url,
                                                                const std::vector<std::string>& blocked_hosts) {
  if (blocked_navigation_url.empty() && blocked_hosts.empty() && reason.find("non-public address") != std::string::npos)
    return "Unable to unsubscribe: the browser could not verify the result.";
  return reason;
}

// Prepares one stderr line of the helper for the log by masking the fields that can carry links or
// page text. A line that is not a JSON object is searched for links as a whole.
std::string trace_line_for_log(std::string_view line) {
  // With exceptions switched off, text that is not JSON gives a discarded value.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return links_for_log(line);
  for (const char* key : {"url", "final_url", "href", "blocked", "proxy_refused"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      *it = url_for_log(it->get_ref<const std::string&>());
  }
  // A control's visible text may be the tokened link itself.
  if (auto it = j.find("text"); it != j.end() && it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    std::string lower = text.substr(0, 8);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    *it = lower.starts_with("http://") || lower.starts_with("https://") ? url_for_log(text) : fingerprint_for_log(text);
  }
  // A skipped control's reason may name its target, which is page text.
  if (auto it = j.find("reason"); it != j.end() && it->is_string()) {
    // Refers to the string inside the JSON value, which the assignment below replaces.
    const auto& reason = it->get_ref<const std::string&>();
    for (std::string_view prefix : {"form_target_", "target_"})
      if (reason.starts_with(prefix)) {
        // "target_set" stays readable; any other ending is turned into a fingerprint, with the
        // prefix kept in front of it.
        if (reason.substr(prefix.size()) != "set")
          *it = std::string(prefix) + fingerprint_for_log(std::string_view(reason).substr(prefix.size()));
        // Needed for more than speed: after the assignment reason no longer refers to a live
        // string, so it must not be tested against another prefix.
        break;
      }
  }
  // Errors quote the link they failed on (a navigation error, a stack).
  if (auto it = j.find("err"); it != j.end() && it->is_string())
    *it = links_for_log(it->get_ref<const std::string&>());
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes the error from the stderr lines whose stage is "fatal"; if there are several, the last one
// counts. Lines that are not JSON objects are passed over.
std::string helper_failure_for_user(std::string_view trace) {
  std::string err;
  for (std::size_t at = 0; at < trace.size();) {
    auto nl = trace.find('\n', at);
    auto line = trace.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Moves behind the newline, or to the end when the last line has none, which also ends the
    // loop.
    at = nl == std::string_view::npos ? trace.size() : nl + 1;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    auto stage = j.find("stage"), text = j.find("err");
    if (stage != j.end() && *stage == "fatal" && text != j.end() && text->is_string()) err = text->get<std::string>();
  }
  // Only the first line is kept, so a stack below it is not shown. Links are masked before the
  // text is shortened; a cut link might no longer be recognised.
  err = links_for_log(err.substr(0, err.find('\n')));
  if (err.find_first_not_of(" \t\r\f\v") == std::string::npos) err = "Unknown unsubscribe browser error";
  constexpr std::size_t kShown = 200;
  // The cut counts bytes and may split a character, which to_valid_utf8 then repairs. An error of
  // 250 bytes is shown as its first 200 and "...".
  if (err.size() > kShown) err = util::to_valid_utf8(err.substr(0, kShown)) + "...";
  return "Unsubscribe browser helper failed: " + err;
}

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// What ended the main wait; None means that it is still going on.
enum class Event { None, Cancel, Limit, Exit };

// One running child: its pipes, the wake-up of the main wait, and what the
// readers collected. Everything runs on the strand.
struct Run {
  // wake is set to a time that never comes, so the main wait ends only through cancel().
  explicit Run(Strand s) : strand(s), out(s), err(s), exit_fd(s), limit(s), wake(s) {
    wake.expires_at(std::chrono::steady_clock::time_point::max());
  }
  Strand strand;
  asio::posix::stream_descriptor out, err, exit_fd;
  asio::steady_timer limit, wake;
  // Written once: the first event stands, and later ones are ignored.
  Event event = Event::None;
  // One for each pipe. A reader lowers it when it ends for whatever reason, and the drain in
  // supervise waits for zero.
  int readers_left = 2;
  std::string out_text, err_text;

  // If the limit passes just after an exit was noted, the event stays Exit. cancel() wakes only a
  // wait that is already pending, so supervise tests event before it waits and loses no early
  // signal.
  void signal(Event e) {
    if (event == Event::None) event = e;
    wake.cancel();
  }
};

// Runs detached and holds its own share of run, so the buffers and pipes outlive supervise if it
// returns first.
asio::awaitable<void> read_stdout(std::shared_ptr<Run> run) {
  char buf[kReadBuffer];
  std::string text;
  bool ok = true;
  while (true) {
    auto [ec, n] = co_await run->out.async_read_some(asio::buffer(buf), tuple_awaitable);
    if (ec) {
      ok = ec == asio::error::eof;
      break;
    }
    text.append(buf, n);
  }
  // All or nothing: after a read error, or with invalid UTF-8, out_text stays empty and the
  // caller's JSON parse fails.
  if (ok && util::to_valid_utf8(text) == text) run->out_text = std::move(text);
  --run->readers_left;
  // Meant for the drain. During the main wait event is still None, and supervise just waits again.
  run->wake.cancel();
}

// Logs the helper's lines as they come, masked, and keeps them unmasked in err_text for
// helper_failure_for_user. A line that is not valid UTF-8 ends the reading; the lines before it
// are kept.
asio::awaitable<void> read_stderr(std::shared_ptr<Run> run) {
  char buf[kReadBuffer];
  std::string pending;
  auto take_line = [&run](std::string_view line) {
    if (util::to_valid_utf8(line) != line) return false;
    log("browser_trace line=" + trace_line_for_log(line));
    run->err_text.append(line);
    run->err_text.push_back('\n');
    return true;
  };
  bool ok = true;
  while (ok) {
    auto [ec, n] = co_await run->err.async_read_some(asio::buffer(buf), tuple_awaitable);
    if (ec) {
      // The last line may lack its newline and would otherwise be lost.
      if (ec == asio::error::eof && !pending.empty()) take_line(pending);
      break;
    }
    // Collects a line that arrives in several reads. The inner loop takes out each full line and
    // leaves the unfinished rest for the next read.
    pending.append(buf, n);
    std::size_t nl;
    while (ok && (nl = pending.find('\n')) != std::string::npos) {
      ok = take_line(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  --run->readers_left;
  run->wake.cancel();
}

asio::awaitable<void> watch_exit(std::shared_ptr<Run> run) {
  auto waited = wait_for_child_exit(run->exit_fd);
  auto ec = co_await std::move(waited);
  // An error, such as the descriptor being closed by supervise, raises no event.
  if (!ec) run->signal(Event::Exit);
}

struct Outcome {
  Event event = Event::None;
  // Empty after a cancel or the limit; the inner error means that waiting for the child failed.
  std::optional<std::expected<int, std::string>> status;  // after an exit
  std::vector<std::string> blocked;
  std::string out_text, err_text;
};

// Steps from the payload write to the collected output, on the strand.
asio::awaitable<Outcome> supervise(std::shared_ptr<Run> run, proc::Child& child, const UnsubscribeAttempt& attempt,
                                   std::unique_ptr<UnsubscribeProxy>& proxy) {
  Outcome outcome;
  auto ex = run->strand;
  // The notifier may call from another thread, so the callback only posts to the strand, where Run
  // may be touched. It holds its own share of run in case the post is handled late.
  rt::Notify::Id armed = attempt.notify->arm([run] { asio::post(run->strand, [run] { run->signal(Event::Cancel); }); });
  // A cancel that came before the wait armed itself counts as well.
  if (attempt.cancelled()) run->signal(Event::Cancel);
  // The limit counts from here, after the payload has been written; the elapsed_ms in the log
  // counts from before the spawn.
  run->limit.expires_after(time_limit());
  run->limit.async_wait([run](asio::error_code ec) {
    if (!ec) run->signal(Event::Limit);
  });
  asio::co_spawn(ex, watch_exit(run), asio::detached);
  asio::co_spawn(ex, read_stdout(run), asio::detached);
  asio::co_spawn(ex, read_stderr(run), asio::detached);
  while (run->event == Event::None) co_await run->wake.async_wait(tuple_awaitable);
  attempt.notify->disarm(armed);
  outcome.event = run->event;
  run->limit.cancel();

  if (outcome.event != Event::Exit) {
    attempt.cancel->store(true);
    // The kill comes before the wait, which could otherwise last as long as the script runs. It is
    // aimed at the whole group so that the browser goes too.
    child.kill_group();
    (void)child.wait();
    asio::error_code ignored;
    // Closing ends the pending operations with an error, so the detached readers and watch_exit
    // finish and let go of run.
    run->out.close(ignored);
    run->err.close(ignored);
    run->exit_fd.close(ignored);
    UnsubscribeProxy::shutdown(std::move(proxy));
    co_return outcome;
  }
  // Read before the shutdown, which takes the proxy over and leaves the pointer empty.
  outcome.blocked = proxy->blocked_targets();
  UnsubscribeProxy::shutdown(std::move(proxy));
  outcome.status = child.wait();
  // Gives the pipes time to reach their end, so that the last output is not cut off.
  run->wake.expires_after(kDrainGrace);
  while (run->readers_left > 0) {
    // An aborted wait means that a reader has finished; the count is tested again and the same
    // deadline goes on. No error means that the time is up: the group is killed, the reads are
    // cancelled, and the readers get another second to end.
    auto [ec] = co_await run->wake.async_wait(tuple_awaitable);
    if (!ec) {
      // Something of the group still holds the pipes after the script ended.
      child.kill_group();
      asio::error_code ignored;
      run->out.cancel(ignored);
      run->err.cancel(ignored);
      run->wake.expires_after(1s);
    }
  }
  outcome.out_text = std::move(run->out_text);
  outcome.err_text = std::move(run->err_text);
  co_return outcome;
}

}  // namespace

// Answers without an error once the child's exit descriptor is readable, and with the error if the
// wait itself fails.
asio::awaitable<asio::error_code> wait_for_child_exit(asio::posix::stream_descriptor& exit_fd) {
  for (;;) {
    auto op = exit_fd.async_wait(asio::posix::stream_descriptor::wait_read, tuple_awaitable);
    auto [ec] = co_await std::move(op);
    if (ec) co_return ec;
    // A wake-up alone is not taken as proof. poll with a timeout of 0 asks the descriptor
    // directly, and if it is not ready the loop waits again.
    pollfd exited{exit_fd.native_handle(), POLLIN, 0};
    if (::poll(&exited, 1, 0) > 0) co_return asio::error_code{};
  }
}

// Gives nothing on success and otherwise a text for the user, which is kCancelled after a cancel.
// attempt is used until the end and has to outlive the call.
asio::awaitable<std::expected<void, std::string>> run_unsubscribe_browser(spine::AppHandle,
                                                                          BrowserUnsubscribeRequest request,
                                                                          const UnsubscribeAttempt& attempt) {
  using Result = std::expected<void, std::string>;
  auto fail = [](std::string text) { return Result(std::unexpected(std::move(text))); };

  // Comes before anything is started; the addresses it returns are the ones the host is pinned to.
  auto checked = co_await check_unsubscribe_url(request.url);
  if (!checked) {
    log("browser_blocked reason=" + checked.error());
    co_return fail(checked.error());
  }
  if (checked->addresses.empty()) co_return fail("Unsubscribe host resolved to no addresses");
  std::string pin = host_pin_rule(*checked);

  auto started = co_await UnsubscribeProxy::start();
  if (!started) {
    log("proxy_start_error err=" + started.error());
    co_return fail("Start unsubscribe validating proxy: " + started.error());
  }
  std::unique_ptr<UnsubscribeProxy> proxy = std::move(*started);
  // The page's own host; the script names each further host the page asks
  // for, and nothing else the browser tries is looked up or reached.
  proxy->limit_hosts_to(unsubscribe_proxy::host_to_key(*checked->url.host));

  auto start = std::chrono::steady_clock::now();
  auto elapsed = [start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  log("browser_spawn url=" + url_for_log(request.url));

  auto node = resolve_node_executable();
  if (!node) {
    log("node_resolve_error err=" + node.error());
    co_return fail("Run unsubscribe browser helper: " + node.error());
  }
  auto package_dir = resolve_unsubscribe_puppeteer_dir();
  if (!package_dir) {
    log("browser_unavailable err=" + package_dir.error());
    co_return fail(package_dir.error());
  }
  auto browser_path = resolve_unsubscribe_browser_executable();
  if (!browser_path) {
    log("browser_unavailable err=" + browser_path.error());
    co_return fail(browser_path.error());
  }
  // The last look at the flag before a process exists. A cancel from here on is found by
  // supervise, which reads the flag once more when it starts.
  if (attempt.cancelled()) {
    log("browser_cancelled_before_spawn");
    co_return fail(kCancelled);
  }
  auto inherited = proc::inherited_utf8_environment();
  std::string cwd = resolve_unsubscribe_helper_cwd();
  std::error_code fs_ec;
  if (!std::filesystem::is_directory(cwd, fs_ec)) {
    log("browser_cwd_missing dir=" + cwd);
    co_return fail("Unsubscribe browser helper working directory does not exist: " + cwd);
  }

  HelperPayload payload;
  payload.browser_executable = *browser_path;
  payload.fill_address = request.fill_address;
  payload.from = request.from;
  payload.host_resolver_rule = pin;
  payload.proxy_password = *proxy->password;
  payload.proxy_port = proxy->port;
  payload.proxy_username = *proxy->username;
  payload.puppeteer_dir = *package_dir;
  payload.selected_url = request.url;
  payload.subject = request.subject;
  // Built only now because it needs the proxy's port and credentials and both resolved paths.
  std::string payload_text = serialize_helper_payload(payload);

  auto command = unsubscribe_helper_command(*node, cwd, inherited);
  // The script is passed as text with -e and read as an ES module, so no script file is needed.
  // "--" ends Node's own options, and "--run-helper" reaches the script.
  command.args = {"--input-type=module", "-e", std::string(unsubscribe_helper_script()), "--", "--run-helper"};
  // The attempt's folder is the helper's temporary folder and its home: the
  // browser keeps its profile there, and its crash reports and caches under
  // the home, never in the user's own.
  AttemptTmp tmp;
  if (tmp.dir().empty()) {
    log("browser_tmp_error");
    co_return fail("Could not make a temporary folder for the unsubscribe browser");
  }
  // The inherited entries go first; otherwise the list would hold each name twice, and which one
  // counts would be up to the reader.
  std::erase_if(command.env, [](const auto& kv) { return kv.first == "TMPDIR" || kv.first == "HOME"; });
  command.env.emplace_back("TMPDIR", tmp.dir());
  command.env.emplace_back("HOME", tmp.dir());
  auto spawned = proc::Child::spawn(command);
  if (!spawned) {
    log("browser_spawn_error err=" + spawned.error());
    co_return fail("Run unsubscribe browser helper: " + spawned.error());
  }
  // Declared after tmp and so destroyed before it: the removal of the folder starts once this
  // object is gone.
  proc::Child child = std::move(*spawned);
#ifdef TANDREL_TEST_BUILD
  if (auto h = hooks(); h.on_spawn) h.on_spawn(child.pid());
#endif

  // Readers, timers and signals all run on this strand, which is why Run has no mutex.
  auto strand = asio::make_strand(rt::runtime().executor());
  auto run = std::make_shared<Run>(strand);
  {
    // exchange leaves -1 behind, so the descriptor has a single owner. The block matters as well:
    // at its end the pipe closes, and the helper sees the end of its input.
    asio::posix::stream_descriptor in(strand, std::exchange(child.stdin_fd(), -1));
    auto [ec, n] = co_await asio::async_write(in, asio::buffer(payload_text), tuple_awaitable);
    if (ec || n == 0) {
      std::string err = ec ? ec.message() : "no bytes written";
      log("browser_stdin_error err=" + err);
      co_return fail("Write unsubscribe browser payload: " + err);
    }
  }
  if (child.stdout_fd() < 0) co_return fail("Unsubscribe browser helper missing stdout");
  if (child.stderr_fd() < 0) co_return fail("Unsubscribe browser helper missing stderr");
  run->out.assign(std::exchange(child.stdout_fd(), -1));
  run->err.assign(std::exchange(child.stderr_fd(), -1));
  // A duplicate, so that run can close its copy while child keeps the original.
  run->exit_fd.assign(::dup(child.exit_fd()));

  // child, attempt and proxy are passed by reference into this frame, which waits below until
  // supervise has returned.
  auto task = supervise(run, child, attempt, proxy);
  Outcome outcome = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);

  if (outcome.event == Event::Cancel) {
    log(fmt::format("browser_cancelled elapsed_ms={}", elapsed()));
    co_return fail(kCancelled);
  }
  if (outcome.event == Event::Limit) {
    log(fmt::format("browser_timeout elapsed_ms={}", elapsed()));
    co_return fail("Unsubscribe attempt timed out after 60 seconds");
  }
  // The outer optional is filled here, since the two events without a status have returned above;
  // what is tested is the result of the wait.
  if (!*outcome.status) {
    log("browser_wait_error err=" + outcome.status->error());
    co_return fail("Wait for unsubscribe helper: " + outcome.status->error());
  }
  int status = **outcome.status;
  bool exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // An exit code of 3 is logged as "Some(3)". A helper ended by a signal has no code, shows "None"
  // and counts as failed.
  std::string code = WIFEXITED(status) ? fmt::format("Some({})", WEXITSTATUS(status)) : "None";
  log(fmt::format("browser_exit success={} code={} elapsed_ms={} stdout_len={} stderr_len={}", exited_zero, code,
                  elapsed(), outcome.out_text.size(), outcome.err_text.size()));
  // The helper's own lines, its stack among them, are in the log already.
  if (!exited_zero) co_return fail(helper_failure_for_user(outcome.err_text));

  nlohmann::json answer;
  try {
    // The whole of stdout must be one JSON document. Empty text, as after a failed read, is a
    // parse error.
    answer = nlohmann::json::parse(outcome.out_text);
  } catch (const nlohmann::json::exception& e) {
    log(fmt::format("browser_parse_error err={} stdout={}", e.what(), links_for_log(outcome.out_text)));
    co_return fail(fmt::format("Parse browser helper output: {}", e.what()));
  }
  // Logged for a success too, since a page may try other hosts and still finish.
  if (!outcome.blocked.empty()) {
    std::string hosts;
    for (const auto& h : outcome.blocked) hosts += (hosts.empty() ? "" : ",") + h;
    log("proxy_blocked_targets_summary hosts=" + hosts);
  }
  HelperResult result = read_helper_result(answer);
  if (!result.blocked_navigation_url.empty())
    log("helper_blocked_navigation url=" + url_for_log(result.blocked_navigation_url));
  // The helper's word decides; on success its reason is only logged, and the caller gets no text.
  if (result.success) {
    log("browser_result success=true reason=" + links_for_log(result.reason));
    co_return Result{};
  }
  // The order counts: the substitution may supply the blocked URL and the wording that the
  // downgrade then tests.
  auto substituted =
      substitute_generic_proxy_refusal_reason(result.reason, result.blocked_navigation_url, outcome.blocked);
  // A refused navigation's reason quotes its link: shown and logged with
  // the host and the link's hash only.
  std::string reason = links_for_log(downgrade_unsubstantiated_non_public_address_reason(
      substituted.reason, substituted.blocked_navigation_url, outcome.blocked));
  log(fmt::format("browser_result success=false reason={} proxy_denied={} blocked_navigation_url={}", reason,
                  outcome.blocked.empty() ? std::string() : outcome.blocked.back(),
                  substituted.blocked_navigation_url.empty() ? std::string()
                                                             : url_for_log(substituted.blocked_navigation_url)));
  co_return fail(reason);
}

}  // namespace unsubscribe
