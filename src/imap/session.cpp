/*
 * Opens IMAP sessions and runs their basic commands, turning client errors into text.
 * connect_sync_inner copies the guarded settings, connects, sets the time limits and logs in; the
 * SELECT, NOOP and count helpers then work on that session. A kept session needs start_operation
 * before each new operation, because the deadline set at connection time does not renew itself.
 * SELECT and NOOP run under run_imap, whereas connecting, LOGIN and the capability check call the
 * client directly, so exceptions there reach the caller.
 */
#include "imap/session.h"

#include "spine/log.h"
#include "platform/imap_client/ascii.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace imap {

namespace {

using namespace std::chrono_literals;

// Guards current_settings. The getter returns a copy, so no reference to the shared value outlives
// the lock.
std::mutex settings_mutex;
ImapSettings current_settings;

std::string connect_error_text(const imap_client::ConnectError& e) {
  using imap_client::ConnectStage;
  // Without a default case the compiler can warn when a stage is added. The return after the
  // switch covers values outside the enumerators.
  switch (e.stage) {
    case ConnectStage::resolve: return "DNS resolve failed: " + e.text;
    case ConnectStage::no_address: return "No socket address resolved for IMAP host";
    case ConnectStage::tcp_connect: return "TCP connect failed: " + e.text;
    case ConnectStage::set_read_timeout: return "Set read timeout failed: " + e.text;
    case ConnectStage::socket_clone: return "Socket clone failed: " + e.text;
    case ConnectStage::tls_config: return "TLS error: " + e.text;
    case ConnectStage::tls_handshake: return "TLS handshake failed: " + e.text;
  }
  return e.text;
}

}  // namespace

std::expected<imap_client::Mailbox, std::string> guarded_select(Session& session) {
  // Built once, on the first call. The unchecked dereference relies on this fixed plain ASCII name
  // being accepted.
  static const auto inbox = *imap_client::MailboxName::from_utf8("INBOX");
  return run_imap("SELECT", session, [](Session& s) -> std::expected<imap_client::Mailbox, std::string> {
    auto m = s.select(inbox);
    if (!m) return std::unexpected("SELECT failed: " + m.error().message);
    return *m;
  });
}

ImapSettings imap_settings() {
  std::lock_guard lock(settings_mutex);
  return current_settings;
}

void set_imap_settings(ImapSettings settings) {
  std::lock_guard lock(settings_mutex);
  current_settings = std::move(settings);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string format_optional(std::optional<std::uint64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

void log_imap(std::string_view stage, std::optional<std::string_view> account_id,
              std::optional<std::string_view> email, std::string_view message) {
  spine::write_log_line(fmt::format("[tandrel:imap] stage={} account_id={} email={} {}", stage,
                                  account_id.value_or("-"), email.value_or("-"), message));
}

std::expected<Connection, std::string> connect_sync_inner(std::string_view email, std::string_view password) {
  auto start = std::chrono::steady_clock::now();
  log_imap("connect.start", std::nullopt, email, "opening IMAP connection");
  // One copy serves the whole connect, so a concurrent set_imap_settings cannot pair the old host
  // with new limits.
  auto settings = imap_settings();
  imap_client::ConnectOptions options;
  options.host = settings.imap_host;
  options.port = settings.imap_port;
  options.connect_timeout = 30s;
  options.read_timeout = 60s;
  // A fixed point in time taken before the connect, so DNS, TCP, TLS and LOGIN all use up the same
  // allowance. With the default 300000 ms, a login finished after 10 s leaves 290 s for the
  // commands that follow.
  options.deadline = std::chrono::steady_clock::now() + settings.operation_timeout;
  auto connected = imap_client::connect_tls(options);
  if (!connected) return std::unexpected(connect_error_text(connected.error()));
  Session session(std::move(connected->stream));
  // Reuses the deadline from above rather than starting a new one. Both limits are set before
  // LOGIN so that they cover it too.
  session.set_deadline(options.deadline);
  session.set_low_speed_limit({settings.low_speed_bytes, settings.low_speed_time});
  // LOGIN goes out at once; the greeting is read as untagged data meanwhile.
  auto login = session.login(email, password);
  if (!login) return std::unexpected("Login failed: " + login.error().message);
  log_imap("connect.done", std::nullopt, email, fmt::format("connected in {} ms", elapsed_ms(start)));
  return Connection{std::move(session), std::move(connected->socket)};
}

// Replaces the old deadline; time left over is not carried forward. With the default timeout, an
// `extra` of 60000 ms ends the operation 360000 ms from now. The low-speed limit stays as set at
// connection time.
void start_operation(Session& session, std::chrono::milliseconds extra) {
  session.set_deadline(std::chrono::steady_clock::now() + imap_settings().operation_timeout + extra);
}

std::expected<imap_client::Mailbox, std::string> select_inbox(Session& session) {
  auto start = std::chrono::steady_clock::now();
  auto m = guarded_select(session);
  // A failed SELECT returns before the log line, so "select.done" stands for success alone.
  if (!m) return m;
  log_imap("select.done", std::nullopt, std::nullopt,
           fmt::format("INBOX selected in {} ms exists={} uid_next={}", elapsed_ms(start), m->exists,
                       format_optional(m->uid_next)));
  return m;
}

std::expected<imap_client::MailboxName, std::string> imap_mailbox(std::string_view name) {
  return imap_client::MailboxName::from_utf8(name, "mailbox name");
}

// An error from the CAPABILITY request counts as no IDLE support, so false does not prove that the
// server lacks it.
bool has_idle_capability(Session& session) {
  auto caps = session.capability();
  if (!caps) return false;
  return std::any_of(caps->begin(), caps->end(),
                     [](const std::string& c) { return imap_client::ascii::iequals(c, "IDLE"); });
}

// Takes the count from the SELECT answer, so no search is needed; read and unread messages both
// count. No LOGOUT is sent before the connection is dropped.
std::expected<std::uint32_t, std::string> inbox_count_sync(std::string_view email, std::string_view password) {
  auto conn = connect_sync_inner(email, password);
  if (!conn) return std::unexpected(conn.error());
  conn->socket.close();
  auto m = guarded_select(conn->session);
  if (!m) return std::unexpected(m.error());
  return m->exists;
}

std::expected<std::vector<imap_client::Response>, std::string> noop(Session& session) {
  return run_imap("NOOP", session, [](Session& s) -> std::expected<std::vector<imap_client::Response>, std::string> {
    auto r = s.noop();
    if (!r) return std::unexpected("NOOP failed: " + r.error().message);
    return std::move(*r);
  });
}

std::string panic_payload_to_string(std::exception_ptr payload) {
  try {
    // Rethrowing is the way to inspect an exception_ptr. A null payload skips it, and together
    // with unlisted exception types ends at the fixed text below.
    if (payload) std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
  }
  return "unknown panic payload";
}

}  // namespace imap
