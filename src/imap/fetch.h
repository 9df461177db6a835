// Turning the messages of an iCloud INBOX into InboxMessage records: the
// recent inbox, arrivals since a time, new mail above a UID checkpoint, the
// shared bulk-then-single fetch routine, parsing with the shared analysis,
// and handing a record to the interface as "mail:new". Blocking.
#pragma once
#include "account_list/records.h"
#include "spine/app_handle.h"
#include "imap/session.h"
#include "provider/provider.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace imap {

inline constexpr std::string_view kFetchItems = "(UID FLAGS INTERNALDATE BODY.PEEK[HEADER] BODY.PEEK[TEXT])";
inline constexpr std::size_t kMaxRecentIds = 500;
inline constexpr std::uint32_t kMaxRecentDays = 90;

// One FETCH (by sequence number or by UID) of an identifier-set text.
using FetchOperation = std::function<std::expected<std::vector<imap_client::Fetch>, std::string>(
    Session& session, std::string_view set, std::string_view items)>;

// Progress while fetching: `event` is emitted with {"fraction": f}, f from
// base to base + span.
struct FetchProgress {
  const spine::AppHandle* handle = nullptr;
  std::string event;
  double base = 0;
  double span = 1;
};

// `unreadable`, when given, gets how many messages could not be read and
// were left out; `asked`, how many the fetch asked for (the newest 500 at most).
std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_inbox_messages_sync(
    std::string_view email, std::string_view password, std::string_view account_id, std::string_view provider,
    std::uint32_t days, const spine::AppHandle* handle, double progress_base, double progress_span,
    std::size_t* unreadable = nullptr, std::size_t* asked = nullptr);

// A window of the INBOX as one connection found it: the connection, the
// sequence numbers to read and the mailbox's UIDVALIDITY.
struct OpenedWindow {
  Connection conn;
  std::vector<std::uint32_t> seqs;
  std::optional<std::uint32_t> uid_validity;
};
inline constexpr std::size_t kMaxWindowConnections = 24;

// Reads every message of the window `open` finds, for a caller that keeps
// no list of failures (a scan): a message whose answer ends the connection
// costs only itself. After a death the window is opened again and what is
// left of it read (what the dead connection read is kept), the messages
// asked for when it died asked apart, in halves, until the one that kills
// the session is found and held back, counted as unreadable with the
// refused ones (`unreadable`, and a "mail:skipped" event). Each killer costs
// one connection and the halving a few; kMaxWindowConnections more that
// teach nothing end the read with an error.
std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_window_through_drops(
    std::string_view account_id, const std::function<std::expected<OpenedWindow, std::string>()>& open,
    const FetchProgress* progress, std::size_t* unreadable = nullptr,
    std::optional<std::uint32_t>* uid_validity = nullptr);

// What a watcher learns, across connections, of a message whose answer
// kills the session (half an answer, then the connection closes). After a
// session died during a fetch of several messages, those it asked for are
// suspects: the next fetches ask for them after the rest, `width` at a
// time, halving at each death, until one dies alone; that one comes out in
// `isolated` and is `held` from then on (never asked for with others).
// Everything by UID.
struct Narrowing {
  std::set<std::uint32_t> held;
  // Read on an earlier connection of the same window: not asked for again.
  std::set<std::uint32_t> done;
  std::set<std::uint32_t> suspects;
  std::size_t width = 1;
  // Set by a fetch: the session's end, and the message found alone.
  std::optional<std::string> died;
  std::optional<std::uint32_t> isolated;
};

// `exists` is the selected mailbox's message count, which bounds the search.
// A message whose fetch failed is left out; when `unread` is given, the
// UIDs of the searched messages not read go to it, so that the caller can
// try them again (found by a UID SEARCH of the same window, which ties no
// message to a number; when that search fails too, so does the call).
std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_inbox_messages_since_selected_session(
    Session& session, std::string_view account_id, std::string_view provider, std::uint64_t since_ms,
    std::uint32_t exists, std::vector<std::uint32_t>* unread = nullptr, Narrowing* narrow = nullptr);

// A message whose fetch keeps failing is given up (reported, and passed by
// the checkpoint) only after this many failed passes spread over at least
// the give-up span from its first failure: a short outage fills neither.
inline constexpr unsigned kMinFetchAttempts = 3;
inline constexpr std::chrono::milliseconds kGiveUpSpan{600000};
// A bulk FETCH asks for at most this many message bytes at a time.
inline constexpr std::uint64_t kFetchChunkBytes = 24u << 20;

// The failed fetches of one message.
struct FetchTries {
  unsigned attempts = 0;
  std::chrono::steady_clock::time_point first{};
  std::chrono::steady_clock::time_point last{};
};

// The watcher's UID checkpoint and what it knows above it, kept across
// passes: every message up to `uid` was handled; above it, `handled` holds
// the UIDs already handed on (never again) and `failures` the failed
// attempts of the others.
struct UidCheckpoint {
  explicit UidCheckpoint(std::uint32_t start = 0) : uid(start), assigned(start) {}
  std::uint32_t uid;
  // The highest UID the server has shown it assigned: UIDNEXT - 1 as it
  // reported it, raised by every message it answered for. The checkpoint
  // never passes it, so UIDs a server names without holding their mail
  // cannot carry it past mail still to come.
  std::uint32_t assigned;
  std::set<std::uint32_t> handled;
  std::map<std::uint32_t, FetchTries> failures;
  // Below the checkpoint: messages whose fetch failed before (a catch-up's),
  // with their failed attempts, tried again by each pass. Those whose
  // internal date is at or before `behind_since_ms` are read but not handed
  // on: they lie outside the catch-up's window.
  std::map<std::uint32_t, FetchTries> behind;
  std::uint64_t behind_since_ms = 0;
  std::chrono::milliseconds give_up_span = kGiveUpSpan;
  // Set by each pass: the UIDs it gave up on, and the fewest attempts any
  // of them had.
  std::vector<std::uint32_t> given_up;
  unsigned given_up_attempts = 0;

  // A message the server answered for: the checkpoint may rise to it.
  void raise_to(std::uint32_t answered);
};

// One more failed fetch; true when the message is now given up.
bool note_failed_fetch(FetchTries& tries, std::chrono::steady_clock::time_point now, std::chrono::milliseconds span);

// The records of the UIDs above the checkpoint not handed on before, and of
// those `behind` it still there. The checkpoint moves up past every handled
// UID; it waits below a message whose fetch failed, or was not tried this
// pass, until that message succeeds or is given up. Messages never tried
// before are asked for first.
std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_new_mail_since_checkpoint(
    Session& session, std::string_view account_id, UidCheckpoint& checkpoint, std::string_view items,
    Narrowing* narrow = nullptr);

// Messages given up before, asked for again by UID. `still_unread` gets
// those the server still holds but would not let be read; the others were
// read (the records, less those without a From) or are gone.
std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_uids_again(
    Session& session, std::string_view account_id, const std::vector<std::uint32_t>& uids,
    std::vector<std::uint32_t>& still_unread, Narrowing* narrow = nullptr);

// The whole body of the INBOX message with this UID, as transmitted;
// kMessageGone when the INBOX no longer holds it. Under a UIDVALIDITY other
// than `uid_validity` the UID names nothing: the message is found by its
// Message-ID (`quoted_message_id`, as imap_quoted_message_id gives it), and
// is gone only when no INBOX message carries that.
std::expected<provider::MessageBody, std::string> fetch_message_body_sync(std::string_view email, std::string_view password,
                                                                std::string_view account_id, std::uint32_t uid,
                                                                std::uint32_t uid_validity,
                                                                std::optional<std::string> quoted_message_id = std::nullopt);

enum class IdKind { seq, uid };


inline constexpr std::size_t kMaxLeftOutSingles = 50;

// A window by internal date, for a fetch whose caller drops what lies at or
// before `after_ms`: the size answer carries the dates too, and a message it
// dates there has no body asked for; its UID goes to `older`. A message the
// answer gives no date is fetched, its date looked at by the caller.
struct DateWindow {
  std::uint64_t after_ms = 0;
  std::vector<std::uint32_t> older;
};

// Bulk fetches in chunks bounded by message bytes; one fetch per identifier
// of a chunk whose bulk fetch failed, and of the identifiers bulk answers
// left out. A caller that carries identifiers over to a later call (gives
// `untried`) gets at most kMaxLeftOutSingles of those fetched in one call
// and the rest back in `untried` (a server that names mail it does not hold
// must not cost a command each, every time); any other caller gets every
// one tried. Identifiers that still gave no answer are added to `failed`
// when given. Answers of separate commands that tie UIDs to numbers
// against their order count as failed too: nothing tells which message
// holds which UID. Each identifier is fetched once; a session that died is
// an error, except with `narrow`: then what was read comes back, the death
// is noted there, and what was held or not asked for goes to `untried`.
// `refused_count`, when given, gets how many identifiers gave no message.
std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_messages_by_identifier_set(
    Session& session, std::string_view account_id, const std::vector<std::uint32_t>& ids, std::string_view items,
    const FetchProgress* progress, const FetchOperation& bulk, const FetchOperation& single,
    std::vector<std::uint32_t>* failed = nullptr, IdKind kind = IdKind::seq, std::vector<std::uint32_t>* untried = nullptr,
    Narrowing* narrow = nullptr, std::size_t* refused_count = nullptr, DateWindow* window = nullptr);

std::expected<std::vector<imap_client::Fetch>, std::string> fetch_bulk_seqs(Session& session, std::string_view set,
                                                                           std::string_view items);
std::expected<std::vector<imap_client::Fetch>, std::string> fetch_bulk_uids(Session& session, std::string_view set,
                                                                           std::string_view items);

std::string id_set(const std::vector<std::uint32_t>& ids);
// The header block of a fetch answer, also of BODY[HEADER.FIELDS (...)],
// whose section name repeats the field list; null when none came.
const std::string* fetched_header_block(const imap_client::Fetch& fetch);
// SEARCH criteria for the messages since `date` (an IMAP date) among the
// newest 500 of a mailbox of `exists` messages. Only those are kept, so the
// search need not look further back: its cost stays flat however large the
// mailbox grows.
std::string recent_search_criteria(std::uint32_t exists, std::string_view date);
// Sorted ascending, each once, at most the 500 largest.
std::vector<std::uint32_t> cap_recent_ids(std::vector<std::uint32_t> ids);

std::optional<accounts::InboxMessage> parse_message(std::string_view account_id, const imap_client::Fetch& fetch);

// Messages left out for want of a From header, logged and reported as
// "mail:skipped" once each in the program's run, however often a catch-up
// or scan reads them again: IMAP messages by UID under their UIDVALIDITY,
// the other providers' by their own ids.
void report_no_from(std::string_view account_id, std::optional<std::uint32_t> uid_validity,
                    const std::vector<std::uint32_t>& uids);
void report_no_from(std::string_view account_id, std::string_view provider, const std::vector<std::string>& ids);

std::string bytes_to_string(std::string_view bytes);
std::string address_to_string(const imap_client::Address& address);
std::string addresses_to_string(const std::optional<std::vector<imap_client::Address>>& addresses);

struct Ymd {
  std::uint64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
Ymd unix_days_to_ymd(std::uint64_t days);
// "05-Mar-2025": the UTC date of a Unix time in seconds.
std::string imap_date_from_unix_seconds(std::uint64_t seconds);
std::string imap_date_n_days_ago(std::uint64_t days);

accounts::NewMailEvent to_new_mail_event(const accounts::InboxMessage& message, std::optional<std::uint32_t> uid_validity);
void emit_inbox_message(const spine::AppHandle& handle, const accounts::InboxMessage& message,
                        std::optional<std::uint32_t> uid_validity);

}  // namespace imap
