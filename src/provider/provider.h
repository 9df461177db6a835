// What a mail provider offers, by operation, and the one look-up from an
// account's provider kind to its implementation. The cross-provider code
// calls these and never compares provider names. An operation a provider
// does not have answers "<Name> support is not available in this build"
// (sign-in: "<Name> sign-in is not available in this build").
#pragma once
#include "account_list/account_store.h"
#include "account_list/records.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace provider {

template <class T>
using Result = asio::awaitable<std::expected<T, std::string>>;

// Absent: no sent message carries the Message-ID; else its recipients.
using SentRecipients = std::optional<std::vector<std::string>>;

// The part of the overall progress one account's work may fill.
struct ProgressShare {
  double base = 0;
  double span = 1;
};

// One message a clean-up moved to the trash, by the provider's identity of
// it: its INBOX UID under the UIDVALIDITY it had (IMAP), else the service's
// own message id.
struct TrashedMessage {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::string> id;
};

// Messages a service names by its own ids.
std::vector<TrashedMessage> trashed_by_id(std::vector<std::string> ids);

// The messages of one account the user kept as they are, by the same
// identities: a sender trash leaves them where they are.
struct KeptMessages {
  // (UIDVALIDITY, UID) of IMAP mail.
  std::set<std::pair<std::uint32_t, std::uint32_t>> uids;
  // The service's ids of mail without UIDs.
  std::set<std::string> ids;
};

// One entry of an inbox listing, before its message is downloaded.
struct ListedMessage {
  std::string id;
  bool is_read = false;
  std::optional<std::string> received_date_time;
};

// One listed message's download: its record, nothing for one left out on
// purpose (it has no sender), or why it could not be read.
using ListedFetch = std::expected<std::optional<accounts::InboxMessage>, std::string>;

// A whole account's inbox fetch, and how many messages it could not read
// and left out.
struct FetchedInbox {
  std::vector<accounts::InboxMessage> records;
  std::size_t unreadable = 0;
  // How many messages the fetch asked for (0: not known); beside the read
  // and unreadable ones, some are left out (no sender, gone meanwhile).
  std::size_t asked = 0;
};

// A failed inbox fetch: the detail goes out with the account's closing
// event, the summary back to the caller.
struct FetchFailure {
  std::string detail;
  std::string summary;
};

// The failure of an action on a message that has left the inbox since it
// was seen (moved or deleted by another client, the Inbox Cleaner or an
// earlier action): nothing was done.
inline constexpr std::string_view kMessageGone = "The message is no longer in the inbox.";

// One inbox message as the interface knows it: a UID with the UIDVALIDITY
// it was seen under (IMAP), or the provider's own id (Gmail, Graph).
struct MessageRef {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::string> id;
};

// One message's body with the top-level fields it is read by, as
// accounts::InboxMessage carries them.
struct MessageBody {
  std::string body;
  std::optional<std::string> content_headers;
};

// One mail action on one message; the provider adds the account's
// credentials.
struct MailActionRequest {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::string> message_id;
  // The Message-ID header where message_id is the provider's API id; lets a
  // move whose message left under that id be found done in its destination.
  std::optional<std::string> internet_message_id;
  std::string action;  // "archive", "trash", "move_to_folder", "quarantine", "label"
  std::optional<std::string> folder;
  std::optional<std::string> label;
  bool mark_as_read = false;
  std::optional<std::string> thread_id;  // never blank
  bool apply_to_thread = false;          // where the provider has threads
};

// An image that an HTML body refers to by its content id.
struct InlineImage {
  std::string file_name;
  std::string content_type;
  std::string content_id;
  std::string bytes;
};

// One automatic reply as the send command hands it to the account's
// transport, after its checks and the reservation, built: the provider only
// carries it.
struct OutgoingReply {
  std::string recipient;  // one validated, normalised address
  std::string sender;     // the account's bare address, the envelope sender
  std::string body_text;
  // The received message's Message-ID as the caller gave it, and bracketed
  // ("<...>"; empty when blank) for In-Reply-To and References.
  std::optional<std::string> original_message_id;
  std::string in_reply_to;
  // The provider's own id of the received message (Gmail, Graph), when known.
  std::optional<std::string> original_api_id;
  std::optional<std::string> thread_id;  // as received; may be blank
  // The whole RFC 5322 reply with its new Message-ID (bracketed), for
  // transports that submit a message; its HTML part and the image it shows,
  // for services that compose the reply themselves.
  std::string message_id;
  std::string raw;
  std::string html_body;
  InlineImage inline_image;
};

// One entry of an account's address book as the provider reads it.
struct RawContact {
  std::string name;                  // empty when none
  std::vector<std::string> emails;   // as the service gives them
  std::optional<std::string> photo;  // an image URL

  bool operator==(const RawContact&) const = default;
};

// A whole address book: the entries with at least one address, and for a
// provider whose sign-in asks for contact access, whether it was granted.
struct ContactRead {
  std::vector<RawContact> contacts;
  std::optional<bool> scope_granted;
};

// Called by a contact reader after each unit of work (fetched, total when
// the service states one, entries kept so far); true means stop at once and
// fail with "ABORTED".
using ContactProgress =
    std::function<bool(std::uint64_t fetched, std::optional<std::uint64_t> total, std::uint64_t valid)>;

// The end of a browser sign-in after its registration was saved (stop the
// address's old watchers, seed the first token, start the new account's
// watcher, announce it); answers the account with its password blanked.
// The account commands hand it down, so a provider never reaches the
// watcher supervisor itself.
using FinishSignIn = std::function<accounts::Account(const spine::AppHandle&, const accounts::SignInRegistration&,
                                                     const std::function<void(const accounts::Account&)>& seed_token)>;

class MailProvider {
 public:
  explicit MailProvider(std::string kind);
  virtual ~MailProvider() = default;
  MailProvider(const MailProvider&) = delete;
  MailProvider& operator=(const MailProvider&) = delete;

  const std::string& kind() const { return kind_; }
  const std::string& display_name() const { return display_name_; }
  // "<Name> support is not available in this build"
  std::string unavailable() const;

  // Starts the browser sign-in; it runs detached and, once the new account's
  // registration is saved (with `mode` when one is given), hands it to `finish`.
  virtual std::expected<void, std::string> start_sign_in(const spine::AppHandle& h, FinishSignIn finish,
                                                         std::optional<std::string> mode);
  // A usable access token for the account's requests.
  virtual Result<std::string> get_valid_token(spine::AppHandle h, accounts::Account account);

  // True: the inbox fetch takes a token, lists the inbox and downloads each
  // listed message. False: fetch_inbox does the whole account.
  virtual bool fetches_by_listing() const { return true; }
  virtual Result<std::vector<ListedMessage>> list_inbox(std::string token, std::uint32_t days,
                                                        std::uint32_t max_results);
  virtual asio::awaitable<ListedFetch> fetch_listed(std::string token, ListedMessage entry,
                                                                             std::string account_id);
  virtual asio::awaitable<std::expected<FetchedInbox, FetchFailure>> fetch_inbox(
      spine::AppHandle h, accounts::Account account, std::uint32_t days, ProgressShare share);

  // The count check_account answers (a login test where the provider has
  // passwords).
  virtual Result<std::uint64_t> inbox_count(spine::AppHandle h, accounts::Account account);
  // True where two mail actions (or sender trashes) on one account must
  // never overlap: the caller then holds the account's action lock around
  // apply_action and trash_from_sender.
  virtual bool serializes_actions() const { return false; }
  // folder and label are the targets the cross-provider action worked out.
  virtual Result<void> apply_action(spine::AppHandle h, accounts::Account account, MailActionRequest request);
  // True where several queued actions of one account are cheaper carried
  // out together (apply_actions); only where actions are serialized.
  virtual bool combines_actions() const { return false; }
  // Each request's outcome, in order, as apply_action would answer it alone;
  // by default one apply_action after the other.
  virtual asio::awaitable<std::vector<std::expected<void, std::string>>> apply_actions(
      spine::AppHandle h, accounts::Account account, std::vector<MailActionRequest> requests);
  // False where a message cannot carry labels (IMAP): the action "label"
  // with a label name is then refused instead of reported as done.
  virtual bool supports_labels() const { return true; }
  // Every unread message of the inbox (and junk and trash where kept) marked
  // read; the number marked.
  virtual Result<std::uint32_t> mark_unread_read(spine::AppHandle h, accounts::Account account);
  // True where the account signs in with its password, false where with an
  // access token (get_valid_token).
  virtual bool signs_in_with_password() const { return false; }
  // The inbox mail whose From is exactly `sender` moved to the trash, all
  // but what `kept` names; the messages moved, as the service named them
  // moved.
  virtual Result<std::vector<TrashedMessage>> trash_from_sender(spine::AppHandle h, accounts::Account account, std::string sender,
                                                                KeptMessages kept);
  virtual Result<SentRecipients> message_exists_in_sent(spine::AppHandle h, accounts::Account account,
                                                        std::string rfc822_message_id);
  // The whole body of one inbox message, as transmitted; kMessageGone when
  // the inbox no longer holds it. The default reads a listing provider's
  // message by its id.
  virtual Result<MessageBody> fetch_message_body(spine::AppHandle h, accounts::Account account, MessageRef ref);
  virtual Result<std::vector<accounts::SubscriptionCandidate>> scan_subscriptions(spine::AppHandle h,
                                                                                  accounts::Account account,
                                                                                  std::uint32_t days,
                                                                                  ProgressShare share);

  // Why the account cannot send automatic replies (no password, no send
  // grant), or nothing when it can. Checked before any reservation.
  virtual std::optional<std::string> reply_precondition(const accounts::Account& account) const;
  // Sends one automatic reply; the provider's message id (may be empty). A
  // provider without a reply transport answers "Unsupported provider for
  // send: {kind}".
  virtual Result<std::string> send_reply(spine::AppHandle h, accounts::Account account, OutgoingReply reply);

  // Whether start_watcher can start anything at all.
  virtual bool has_watcher() const { return false; }
  // The account's background watcher, or nothing when none was started.
  virtual std::optional<spine::TaskHandle> start_watcher(const spine::AppHandle& h, const accounts::Account& account);

  // Reads the account's address book for the contact sync; error texts are
  // shown as they stand ("AUTH_EXPIRED", "INSUFFICIENT_SCOPE", "ABORTED", ...).
  virtual Result<ContactRead> read_contacts(spine::AppHandle h, accounts::Account account, ContactProgress progress);
  // Whether contact access is a separate grant of the sign-in, kept in the
  // account's contactsScopeGranted.
  virtual bool has_contacts_scope() const { return false; }

  // Withdraws the stored authorization of a removed account; the caller
  // bounds the wait and goes on whatever happens.
  virtual asio::awaitable<void> revoke_on_removal(spine::AppHandle h, accounts::Account removed);

 private:
  std::string kind_;
  std::string display_name_;
};

// The implementation for a provider kind: the installed one, else one that
// answers "not available" for everything.
std::shared_ptr<MailProvider> for_kind(std::string_view kind);

// Installs an implementation under its kind (start-up, tests); answers the
// one it replaced, if any.
std::shared_ptr<MailProvider> install(std::shared_ptr<MailProvider> implementation);
// Removes the installed implementation of a kind.
void uninstall(std::string_view kind);

}  // namespace provider
