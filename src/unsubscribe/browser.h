// The headless-browser unsubscribe path: one attempt opens the chosen page
// behind a fresh validating proxy and reports what the page confirmed. The
// browser script runs under Node.js in a process group of its own, with the
// filtered environment and its payload on standard input; a cancel or the
// time limit kills the whole group.
#pragma once
#include "platform/process/child.h"
#include "spine/app_handle.h"
#include "unsubscribe/attempts.h"
#include "unsubscribe/url_policy.h"

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace unsubscribe {

struct BrowserUnsubscribeRequest {
  std::string url;                         // the selected unsubscribe link
  std::optional<std::string> fill_address; // address for an e-mail field
  std::string from;
  std::string subject;
};

// Success, or the failure text shown to the user.
asio::awaitable<std::expected<void, std::string>> run_unsubscribe_browser(spine::AppHandle app,
                                                                          BrowserUnsubscribeRequest request,
                                                                          const UnsubscribeAttempt& attempt);

inline constexpr const char* kBrowserUnavailable =
    "Unsubscribe browser helper is not available in release builds: puppeteer is not bundled";
inline constexpr const char* kNodeMissing = "Could not find a Node.js runtime. Install Node.js.";

// The fixed candidates, then each non-empty PATH entry joined with "node";
// the first usable one (a regular file with an execute bit) wins. path_env
// is PATH's value, or none when unset.
std::expected<std::string, std::string> resolve_node_executable_from(const std::vector<std::string>& fixed,
                                                                     const std::optional<std::string>& path_env);
std::expected<std::string, std::string> resolve_node_executable();
// The automation package's directory (with the browser path built in).
std::expected<std::string, std::string> resolve_unsubscribe_puppeteer_dir();
// The browser the package drives; the filtered environment would hide any
// variable that names it, so the payload carries it.
std::expected<std::string, std::string> resolve_unsubscribe_browser_executable();
std::string resolve_unsubscribe_helper_cwd();

proc::Command unsubscribe_helper_command(const std::string& program, const std::string& cwd,
                                         const proc::EnvPairs& inherited);

// "MAP host 1.2.3.4" or "MAP host [2001:db8::1]".
std::string host_pin_rule(const CheckedUrl& checked);

struct HelperPayload {
  std::string browser_executable;
  std::optional<std::string> fill_address;
  std::string from;
  std::string host_resolver_rule;
  std::string proxy_password;
  std::uint16_t proxy_port = 0;
  std::string proxy_username;
  std::string puppeteer_dir;
  std::string selected_url;
  std::string subject;
};
// Compact JSON, keys in ascending byte order.
std::string serialize_helper_payload(const HelperPayload& payload);

// The script's answer, read leniently.
struct HelperResult {
  bool success = false;
  std::string reason;
  std::string blocked_navigation_url;
};
HelperResult read_helper_result(const nlohmann::json& value);

struct ReasonAndUrl {
  std::string reason;
  std::string blocked_navigation_url;
};
ReasonAndUrl substitute_generic_proxy_refusal_reason(std::string reason, std::string blocked_navigation_url,
                                                     const std::vector<std::string>& blocked_hosts);
std::string downgrade_unsubstantiated_non_public_address_reason(std::string reason,
                                                                const std::string& blocked_navigation_url,
                                                                const std::vector<std::string>& blocked_hosts);

// The browser script the executable carries.
std::string_view unsubscribe_helper_script();

// A trace line of the script as it goes into the log: URL fields shortened
// to their logged form (they carry per-recipient tokens).
std::string trace_line_for_log(std::string_view line);

// What the user is shown when the helper failed, from its trace: the first
// line of its fatal error, short and with links in their logged form.
std::string helper_failure_for_user(std::string_view trace);

// Ends once the child behind the pidfd has exited, or the wait fails (its
// error). A wake-up of the descriptor while the child still runs is waited
// past: a reaped child's pidfd wakes a second time, and that wake-up can
// reach the next descriptor the reactor registers in its place.
asio::awaitable<asio::error_code> wait_for_child_exit(asio::posix::stream_descriptor& exit_fd);

#ifdef TANDREL_TEST_BUILD
// Test builds only: a shorter limit, and the started child's process id.
struct BrowserTestHooks {
  std::chrono::milliseconds limit{60'000};
  std::function<void(pid_t)> on_spawn;
};
void set_browser_test_hooks(BrowserTestHooks hooks);
#endif

}  // namespace unsubscribe
