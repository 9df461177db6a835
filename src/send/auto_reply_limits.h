// The automatic-reply limits: at most 50 replies per account per UTC day and
// never a second reply to a remembered sender, kept in auto_reply_state.json.
// (Namespace auto_reply: POSIX send() owns the name wherever asio is included.)
// The limits fail closed: when the state cannot be read or saved, no reply is
// reserved. A file that cannot be read is set aside, never written over.
#pragma once
#include "spine/app_handle.h"
#include "platform/runtime/async_semaphore.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace auto_reply {

inline constexpr std::uint32_t kAutoReplyDailyCap = 50;
inline constexpr std::size_t kMaxRepliedSenders = 5000;
inline constexpr std::uint32_t kAutoReplyStateVersion = 1;

struct AccountAutoReplyState {
  std::string daily_date;  // "YYYY-MM-DD", UTC
  std::uint32_t daily_count = 0;
  std::map<std::string, std::uint64_t> replied_senders;  // address → Unix seconds of the last reply

  bool operator==(const AccountAutoReplyState&) const = default;
};

struct AutoReplyState {
  std::uint32_t version = kAutoReplyStateVersion;
  std::map<std::string, AccountAutoReplyState> accounts;
};

// A recipient that passed validation, held in its one normalised form
// (trimmed, ASCII lower-cased): the value that is sent to, counted and
// remembered. Only validate_reply_recipient makes one.
class ReplyRecipient {
 public:
  const std::string& address() const { return address_; }

 private:
  explicit ReplyRecipient(std::string address) : address_(std::move(address)) {}
  std::string address_;
  friend std::expected<ReplyRecipient, std::string> validate_reply_recipient(std::string_view recipient);
};

std::expected<ReplyRecipient, std::string> validate_reply_recipient(std::string_view recipient);

// Unix seconds; a clock before 1970 counts as 0.
std::uint64_t now_epoch_secs();
// "YYYY-MM-DD" of the UTC day holding `secs`.
std::string utc_day(std::uint64_t secs);

// Nothing when the handle names no application-data directory.
std::optional<std::string> auto_reply_state_path(const spine::AppHandle& app);

// A missing file is the default state. A file that cannot be read, parsed or
// matched to version 1 is moved aside and reported as the error.
std::expected<AutoReplyState, std::string> load_auto_reply_state_from(const std::string& path);
// Pretty JSON through a temporary file and a rename; the target keeps its
// old content unless the rename completed.
std::expected<void, std::string> save_auto_reply_state_to(const std::string& path, const AutoReplyState& state);

// Nothing, or the refusal text ("auto_reply_dedupe: ..." / "auto_reply_cap: ...").
std::optional<std::string> check_auto_reply_limits(const AutoReplyState& state, const std::string& account_id,
                                                   const ReplyRecipient& recipient, std::uint64_t now_secs);
void apply_auto_reply_sent(AutoReplyState& state, const std::string& account_id, const ReplyRecipient& recipient,
                           std::uint64_t now_secs);
void prune_replied_senders(AccountAutoReplyState& account);
void rollback_auto_reply_reservation(AutoReplyState& state, const std::string& account_id,
                                     const ReplyRecipient& recipient);

// What one reservation changed, so that giving it back restores the
// account's entry as it was (a reply that started a new day leaves the day's
// counter where it stood before).
struct Reservation {
  std::string day;  // the UTC day the reply was counted on
  bool had_entry = false;
  std::string previous_date;
  std::uint32_t previous_count = 0;
};
// The limit check and the count in one step; the refusal text otherwise.
std::expected<Reservation, std::string> reserve_in(AutoReplyState& state, const std::string& account_id,
                                                   const ReplyRecipient& recipient, std::uint64_t now_secs);
// Undoes exactly that reservation; later reservations by others keep their
// count, and a count of another day is never lowered.
void give_back(AutoReplyState& state, const std::string& account_id, const ReplyRecipient& recipient,
               const Reservation& reservation);

// Held across every load-change-save cycle of the file.
rt::AsyncSemaphore& auto_reply_lock();

// The locked check-and-count: nothing when a reply may be sent (it already
// counts), else the refusal or the reason the limits could not be applied.
asio::awaitable<std::expected<void, std::string>> reserve_auto_reply_slot(spine::AppHandle app, std::string account_id,
                                                                          ReplyRecipient recipient);
// The locked reserve_in on the state file. Fails closed: no
// application-data directory, an unreadable file or a failed save refuses.
asio::awaitable<std::expected<Reservation, std::string>> reserve_reply(spine::AppHandle app, std::string account_id,
                                                                       ReplyRecipient recipient);
// The locked give_back on the state file.
asio::awaitable<std::expected<void, std::string>> give_back_reply(spine::AppHandle app, std::string account_id,
                                                                  ReplyRecipient recipient, Reservation reservation);
// Gives back a reservation after a failed send.
asio::awaitable<std::expected<void, std::string>> rollback_auto_reply_slot(spine::AppHandle app, std::string account_id,
                                                                           ReplyRecipient recipient);
// Removes an account's counters (account removal).
asio::awaitable<std::expected<void, std::string>> drop_auto_reply_state_for_account(spine::AppHandle app,
                                                                                    std::string account_id);

}  // namespace auto_reply
