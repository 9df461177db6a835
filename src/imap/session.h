// IMAP sessions with an iCloud mailbox: connect and log in over verified
// TLS, select INBOX, quote mailbox names, the IDLE check, the INBOX count,
// the "[tandrel:imap]" log line and the guard that turns an exception inside
// the client into an error text. Every operation blocks; callers run them on
// the blocking pool. A session serves one operation and is then dropped,
// except the one each account keeps for its mail actions (actions.h).
#pragma once
#include "platform/imap_client/client.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace imap {

// The iCloud IMAP endpoint. Release builds keep the defaults; tests point
// it at a local server.
struct ImapSettings {
  std::string imap_host = "imap.mail.me.com";
  std::uint16_t imap_port = 993;
  // The longest one operation (a fetch, an action, one step of a watcher)
  // may talk to the server, however the server paces its bytes.
  std::chrono::milliseconds operation_timeout{300000};
  // Sooner than that, an answer fails when fewer than this many bytes and
  // no whole response arrive in this time: a trickling server is left at
  // once, a slow but moving transfer and a long SEARCH that reports its
  // progress go on.
  std::size_t low_speed_bytes = 1024;
  std::chrono::milliseconds low_speed_time{30000};
};

ImapSettings imap_settings();
void set_imap_settings(ImapSettings settings);

using Session = imap_client::Client;

// The authenticated session and a second handle to its socket (for changing
// the read time-out while the session is in use; close it when not needed).
struct Connection {
  Session session;
  imap_client::SocketHandle socket;
};

// The session's overall deadline starts with the connection.
std::expected<Connection, std::string> connect_sync_inner(std::string_view email, std::string_view password);
// Starts a new overall deadline for the next operation on a kept session:
// the operation timeout plus `extra` (a wait the operation means to make).
void start_operation(Session& session, std::chrono::milliseconds extra = std::chrono::milliseconds{0});
std::expected<imap_client::Mailbox, std::string> select_inbox(Session& session);
// The same SELECT without its log line.
std::expected<imap_client::Mailbox, std::string> guarded_select(Session& session);
// The name as it goes into a command: modified UTF-7, quoted unless a plain
// atom; use `.wire()` in hand-built command texts, pass it whole to the
// client's mailbox commands.
std::expected<imap_client::MailboxName, std::string> imap_mailbox(std::string_view name);
bool has_idle_capability(Session& session);
std::expected<std::uint32_t, std::string> inbox_count_sync(std::string_view email, std::string_view password);

// "[tandrel:imap] stage=<stage> account_id=<id or -> email=<e-mail or -> <message>"
void log_imap(std::string_view stage, std::optional<std::string_view> account_id,
              std::optional<std::string_view> email, std::string_view message);

std::string panic_payload_to_string(std::exception_ptr payload);

// Runs op(session); its result, success or error, passes unchanged, and an
// exception thrown inside becomes the error "<label> panicked: <text>".
template <class F>
auto run_imap(std::string_view label, Session& session, F&& op) -> std::invoke_result_t<F&, Session&> {
  try {
    return op(session);
  } catch (...) {
    return std::unexpected(std::string(label) + " panicked: " + panic_payload_to_string(std::current_exception()));
  }
}

// NOOP under the guard: the untagged data that arrived, or "NOOP failed: ...".
std::expected<std::vector<imap_client::Response>, std::string> noop(Session& session);

// "Some(1234)" or "None", as the log lines write optional numbers.
std::string format_optional(std::optional<std::uint64_t> value);

// Whole milliseconds since `start` on the monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace imap
