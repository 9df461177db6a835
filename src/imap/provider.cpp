/*
 * Puts the blocking IMAP functions behind the coroutine interface of a mail provider, for iCloud
 * accounts. A typical method refuses an empty password, copies what it needs into a job, awaits
 * that job through rt::on_blocking and turns its outcome into the method's own result type. Jobs
 * capture values or shared pointers, so they hold no reference into the coroutine that started
 * them. What outlasts a call here is the map of Sent mailbox names in the application state, read
 * before a Sent lookup and written after it.
 */
#include "imap/provider.h"

#include "imap/actions.h"
#include "imap/contacts.h"
#include "imap/fetch.h"
#include "imap/reply_transport.h"
#include "imap/sent_lookup.h"
#include "imap/session.h"
#include "imap/subscription_scan.h"
#include "imap/sweep.h"
#include "imap/watcher.h"
#include "platform/runtime/runtime.h"

#include <exception>
#include <utility>

namespace imap {

namespace {

using accounts::Account;
using provider::Result;

const std::string kNoPassword = "No password stored. Please remove and re-add the account";

// A blocking step whose job dies answers the text of its failure.
template <class Job>
auto blocking(Job job) -> asio::awaitable<decltype(job())> {
  // The error is built from a string and returned as decltype(job()), so this fits only jobs that
  // return a std::expected whose error a string can make. fetch_inbox and apply_actions return
  // other shapes and catch for themselves.
  try {
    co_return co_await rt::on_blocking(std::move(job));
  } catch (...) {
    co_return std::unexpected(panic_payload_to_string(std::current_exception()));
  }
}

ActionRequest with_account(const Account& a, provider::MailActionRequest rq) {
  ActionRequest request;
  // Assigns only the base part of the request, moving the action's own fields in whole; the
  // account's fields are then copied from `a`, which stays usable for the next request of a batch.
  static_cast<provider::MailActionRequest&>(request) = std::move(rq);
  request.account_id = a.id;
  request.email = a.email;
  request.password = a.password;
  request.provider = a.provider;
  return request;
}

// Has no fields: the account comes in with each call that needs it, so one instance can serve
// several accounts. The coroutine methods take their parameters by value because the coroutine
// frame must own them across a suspension.
class IcloudProvider final : public provider::MailProvider {
 public:
  IcloudProvider() : MailProvider("icloud") {}

  bool fetches_by_listing() const override { return false; }
  bool supports_labels() const override { return false; }

  asio::awaitable<std::expected<provider::FetchedInbox, provider::FetchFailure>> fetch_inbox(
      spine::AppHandle h, Account a, std::uint32_t days, provider::ProgressShare share) override {
    if (a.password.empty())
      co_return std::unexpected(provider::FetchFailure{"No password stored for IMAP account", "missing IMAP password"});
    // The fetch gets raw pointers to the handle and to both counters. The job's shared copies keep
    // these alive while it runs, and the coroutine's copies let it read the counts once the job
    // itself has been moved away.
    auto handle = std::make_shared<spine::AppHandle>(h);
    auto unreadable = std::make_shared<std::size_t>(0);
    auto asked = std::make_shared<std::size_t>(0);
    auto job = [a, handle, days, share, unreadable, asked] {
      return fetch_inbox_messages_sync(a.email, a.password, a.id, a.provider, days, handle.get(), share.base,
                                       share.span, unreadable.get(), asked.get());
    };
    std::expected<std::vector<accounts::InboxMessage>, std::string> result;
    try {
      result = co_await rt::on_blocking(std::move(job));
    } catch (...) {
      // A thrown failure fills both fields with its text; an error the fetch returns keeps its
      // text in the first field only and gets a fixed phrase in the second.
      auto text = panic_payload_to_string(std::current_exception());
      co_return std::unexpected(provider::FetchFailure{text, text});
    }
    if (!result) co_return std::unexpected(provider::FetchFailure{result.error(), "imap fetch failed"});
    // The counters are read only after the await, when the job has finished writing them.
    co_return provider::FetchedInbox{std::move(*result), *unreadable, *asked};
  }

  Result<std::uint64_t> inbox_count(spine::AppHandle, Account a) override {
    if (a.password.empty()) co_return std::unexpected(kNoPassword);
    auto job = [email = a.email, password = a.password] { return inbox_count_sync(email, password); };
    auto counted = co_await blocking(std::move(job));
    if (!counted) co_return std::unexpected(counted.error());
    co_return static_cast<std::uint64_t>(*counted);
  }

  // Two actions at once on one mailbox could each resolve the same message.
  bool serializes_actions() const override { return true; }

  Result<void> apply_action(spine::AppHandle, Account a, provider::MailActionRequest rq) override {
    if (a.password.empty()) co_return std::unexpected(std::string("No password stored for account"));
    auto job = [request = with_account(a, std::move(rq))] { return execute_action_sync(request); };
    co_return co_await blocking(std::move(job));
  }

  bool combines_actions() const override { return true; }

  asio::awaitable<std::vector<std::expected<void, std::string>>> apply_actions(
      spine::AppHandle, Account a, std::vector<provider::MailActionRequest> requests) override {
    // The result has one entry per request even when nothing was tried: three requests give three
    // errors, and no requests give an empty vector.
    if (a.password.empty())
      co_return std::vector<std::expected<void, std::string>>(
          requests.size(), std::unexpected(std::string("No password stored for account")));
    std::vector<ActionRequest> batch;
    for (auto& rq : requests) batch.push_back(with_account(a, std::move(rq)));
    auto job = [batch = std::move(batch)] { return execute_actions_sync(batch); };
    // The loop above moved the elements out but left the vector its length, so the size is still
    // the number of requests. The catch needs it, because an exception carries no result per
    // request and the same error is given to each.
    std::size_t count = requests.size();
    try {
      co_return co_await rt::on_blocking(std::move(job));
    } catch (...) {
      co_return std::vector<std::expected<void, std::string>>(
          count, std::unexpected(panic_payload_to_string(std::current_exception())));
    }
  }

  bool signs_in_with_password() const override { return true; }

  Result<std::uint32_t> mark_unread_read(spine::AppHandle, Account a) override {
    if (a.password.empty()) co_return std::unexpected(kNoPassword);
    auto job = [email = a.email, password = a.password] { return mark_unseen_messages_read_sync(email, password); };
    co_return co_await blocking(std::move(job));
  }

  Result<std::vector<provider::TrashedMessage>> trash_from_sender(spine::AppHandle, Account a, std::string sender,
                                                                  provider::KeptMessages kept) override {
    auto job = [a = std::move(a), sender = std::move(sender), kept = std::move(kept.uids)] {
      return trash_inbox_messages_from_sender_sync(a.email, a.password, a.provider, sender, kept);
    };
    auto moved = co_await rt::on_blocking(std::move(job));
    if (!moved) co_return std::unexpected(moved.error());
    std::vector<provider::TrashedMessage> out;
    // Each UID goes out with the mailbox's UIDVALIDITY, since a UID identifies a message only
    // together with it.
    for (auto uid : moved->uids) out.push_back({uid, moved->uid_validity, std::nullopt});
    co_return out;
  }

  // The cached Sent mailbox name goes in, the one searched comes back; the
  // lock is held only to copy or store it, never during the lookup.
  Result<provider::SentRecipients> message_exists_in_sent(spine::AppHandle h, Account a,
                                                          std::string rfc822_message_id) override {
    if (a.password.empty()) co_return std::unexpected(kNoPassword);
    auto& names = h.state->sent_mailbox_names;
    // Returns a copy of the name, so nothing points into the map once `with` has returned. An
    // account without an entry gives nullopt, and the lookup starts with no preferred mailbox.
    std::optional<std::string> preferred = names.with([&](auto& m) -> std::optional<std::string> {
      auto found = m.find(a.id);
      return found == m.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
    auto job = [email = a.email, password = a.password, id = std::move(rfc822_message_id), preferred] {
      return message_exists_in_sent_sync(email, password, id, preferred);
    };
    auto lookup = co_await blocking(std::move(job));
    if (!lookup) co_return std::unexpected(lookup.error());
    // Reached only after a successful lookup, so a failed one leaves the cached name as it was.
    names.with([&](auto& m) { m[a.id] = lookup->mailbox; });
    co_return std::move(lookup->recipients);
  }

  Result<provider::MessageBody> fetch_message_body(spine::AppHandle, Account a, provider::MessageRef ref) override {
    if (a.password.empty()) co_return std::unexpected(kNoPassword);
    if (!ref.uid || !ref.uid_validity) co_return std::unexpected(std::string("The message has no UID to fetch it by."));
    std::optional<std::string> quoted;
    if (ref.id) {
      auto q = imap_quoted_message_id(*ref.id);
      // An id that cannot be quoted is no error here: `quoted` stays empty and the fetch goes by
      // UID alone. The Message-ID matters only when the INBOX has another UIDVALIDITY than the
      // stored one, say 8 where 7 was stored.
      if (q) quoted = std::move(*q);
    }
    auto job = [a = std::move(a), uid = *ref.uid, validity = *ref.uid_validity, quoted = std::move(quoted)] {
      return fetch_message_body_sync(a.email, a.password, a.id, uid, validity, quoted);
    };
    co_return co_await blocking(std::move(job));
  }

  Result<std::vector<accounts::SubscriptionCandidate>> scan_subscriptions(spine::AppHandle h, Account a,
                                                                          std::uint32_t days,
                                                                          provider::ProgressShare share) override {
    if (a.password.empty()) co_return std::unexpected(kNoPassword);
    auto handle = std::make_shared<spine::AppHandle>(h);
    // The password was tested above, before the account is moved into the job; the shared handle
    // stays alive for as long as the scan uses its raw pointer.
    auto job = [a = std::move(a), handle, days, share] {
      return scan_subscriptions_sync(a.email, a.password, a.provider, share.base, share.span, days, handle.get());
    };
    co_return co_await blocking(std::move(job));
  }

  std::optional<std::string> reply_precondition(const Account& a) const override {
    // A password of blanks alone, such as two spaces and a tab, counts as missing, because
    // find_first_not_of then finds nothing. send_reply passes the password on without looking at
    // it, so this has to be asked first.
    if (a.password.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
      return std::string("Account has no stored app password; cannot send.");
    return std::nullopt;
  }

  // The provider's id of the reply is the Message-ID it was given.
  Result<std::string> send_reply(spine::AppHandle, Account a, provider::OutgoingReply reply) override {
    // Moves only the raw message out of `reply`; the message id stays behind for the return at the
    // end.
    auto job = [login = a.email, password = a.password, raw = std::move(reply.raw), from = reply.sender,
                to = reply.recipient] { return send_reply_blocking(login, password, raw, from, to); };
    std::expected<void, std::string> sent;
    try {
      sent = co_await rt::on_blocking(std::move(job));
    } catch (...) {
      // The prefix marks a job that threw; an error the sending itself returned is passed on
      // unchanged below.
      co_return std::unexpected("iCloud send task: " + panic_payload_to_string(std::current_exception()));
    }
    if (!sent) co_return std::unexpected(sent.error());
    co_return std::move(reply.message_id);
  }

  Result<provider::ContactRead> read_contacts(spine::AppHandle h, Account a,
                                              provider::ContactProgress progress) override {
    // Awaited directly, without a blocking job, because the contact read is itself a coroutine.
    auto read = co_await contacts::icloud::fetch_contacts_for_account(h, std::move(a), std::move(progress));
    if (!read) co_return std::unexpected(read.error());
    co_return provider::ContactRead{std::move(*read), std::nullopt};
  }

  // Closing a socket does not wait on the server.
  asio::awaitable<void> revoke_on_removal(spine::AppHandle, Account removed) override {
    drop_action_session(removed.id);
    // Without this statement the function would not be a coroutine and would return no awaitable.
    co_return;
  }

  bool has_watcher() const override { return true; }

  std::optional<spine::TaskHandle> start_watcher(const spine::AppHandle& h, const Account& a) override {
    auto stop = watch_account(h, a, a.password);
    // The task handle carries its own copy of `stop`, so the watcher can be told to end after this
    // call has returned.
    return spine::TaskHandle{[stop] { stop->request_stop(); }, 0};
  }
};

}  // namespace

std::shared_ptr<provider::MailProvider> make_icloud_provider() { return std::make_shared<IcloudProvider>(); }

}  // namespace imap
