// The IMAP client: tagged commands over a Stream, answers read through the
// byte-fed parser. Blocking; one thread at a time. Command texts are checked
// for CR, LF and NUL before anything is written, so no argument can start a
// second command. Credentials are never kept or logged.
#pragma once
#include "platform/imap_client/error.h"
#include "platform/imap_client/mailbox_name.h"
#include "platform/imap_client/response.h"
#include "platform/imap_client/response_parser.h"
#include "platform/imap_client/transport.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace imap_client {

// Every response of one command, the tagged completion last.
struct CommandResult {
  std::vector<Response> untagged;
  StatusResponse completion;
};

struct AppendResult {
  std::optional<std::uint32_t> uid_validity;  // from APPENDUID, when offered
  std::optional<std::uint32_t> uid;
};

struct IdleWake {
  bool timed_out = false;            // the wait ran out with nothing new
  std::vector<Response> responses;   // what the server sent during the wait
};

// While a command's answer is read: at least `bytes`, or one whole
// response, must arrive in every `window`, or the command fails as timed
// out. Zero bytes: no such rule.
struct LowSpeedLimit {
  std::size_t bytes = 0;
  std::chrono::milliseconds window{0};
};

class Client {
 public:
  explicit Client(std::unique_ptr<Stream> stream, ParseLimits limits = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Reads the server's greeting; optional (commands read it as untagged data).
  std::expected<StatusResponse, Error> read_greeting();

  std::expected<void, Error> login(std::string_view user, std::string_view password);
  std::expected<std::vector<std::string>, Error> capability();
  std::expected<std::vector<ListData>, Error> list(std::string_view reference, std::string_view pattern);
  std::expected<void, Error> create(const MailboxName& mailbox);
  std::expected<Mailbox, Error> select(const MailboxName& mailbox);
  // criteria: a search key text such as "SINCE 05-Mar-2025".
  std::expected<std::vector<std::uint32_t>, Error> search(std::string_view criteria);
  std::expected<std::vector<std::uint32_t>, Error> uid_search(std::string_view criteria);
  // set: a sequence set ("3,17,42", "1:*"); items: "(UID FLAGS ...)". Answers
  // for one message sent in pieces come back as one Fetch, in arrival order;
  // answers for messages outside the set are not among them. A FETCH
  // answer whose UIDs do not rise with its sequence numbers fails (the
  // session stays usable).
  std::expected<std::vector<Fetch>, Error> fetch(std::string_view set, std::string_view items);
  // Checked as FETCH is; each message's number is the one it has at the
  // end of the answer (0: expunged within it).
  std::expected<std::vector<Fetch>, Error> uid_fetch(std::string_view set, std::string_view items);
  // query: "+FLAGS (\Seen)" and the like.
  std::expected<std::vector<Fetch>, Error> uid_store(std::string_view set, std::string_view query);
  std::expected<void, Error> uid_copy(std::string_view set, const MailboxName& mailbox);
  std::expected<void, Error> uid_move(std::string_view set, const MailboxName& mailbox);
  // The sequence numbers the server reported expunged.
  std::expected<std::vector<std::uint32_t>, Error> expunge();
  std::expected<std::vector<std::uint32_t>, Error> uid_expunge(std::string_view set);
  // internal_date: "dd-Mon-yyyy hh:mm:ss +zzzz", or none.
  std::expected<AppendResult, Error> append(const MailboxName& mailbox, std::string_view message,
                                            std::span<const std::string> flags = {},
                                            std::optional<std::string_view> internal_date = std::nullopt);

  // IDLE in three steps: start (until the server's "+"), wait (until the
  // server sends something other than a keep-alive "* OK", or max_wait
  // passes), done (DONE and the tagged answer).
  std::expected<void, Error> idle_start();
  std::expected<IdleWake, Error> idle_wait(std::chrono::milliseconds max_wait);
  std::expected<void, Error> idle_done();

  // The untagged data that arrived with the answer, and any held before.
  std::expected<std::vector<Response>, Error> noop();
  std::expected<void, Error> logout();

  // A hand-built command (without tag); mailbox names in it must come from
  // MailboxName::wire(). NO and BAD completions are errors.
  std::expected<CommandResult, Error> run_command(std::string_view text);

  // Untagged data not consumed by a command (EXISTS, EXPUNGE, flag changes).
  std::vector<Response> take_unsolicited();
  // Every read and write ends by this time (none: only the per-read
  // time-out holds); running past it leaves the session unusable.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Not applied to the wait of an IDLE, where silence is expected.
  void set_low_speed_limit(LowSpeedLimit limit);
  // As last reported by the server (CAPABILITY answers and response codes).
  const std::vector<std::string>& known_capabilities() const;
  bool has_known_capability(std::string_view name) const;
  // After a failure of the stream or of framing, every call fails.
  bool usable() const;
  // The UIDVALIDITY of the last successful SELECT, when it named one.
  std::optional<std::uint32_t> selected_uid_validity() const;
  // How many EXPUNGE notices arrived beside commands' answers so far: while
  // it stays, sequence numbers from separate answers can be compared.
  std::uint64_t expunges_heard() const;
  // The numbers of the EXPUNGE notices heard after the first `heard`, in
  // the order they came; none when so many came since that the oldest of
  // them are no longer kept.
  std::optional<std::vector<std::uint32_t>> expunged_since(std::uint64_t heard) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Checks a sequence set: digits, ',', ':' and '*' only, not empty.
bool is_sequence_set(std::string_view set);

}  // namespace imap_client
