/*
 * Puts the Gmail functions behind the mail provider interface. Operations that receive an account
 * mostly await get_valid_token first, answer with its error if it fails, and then build an
 * ApiClient from the handle and account for the real work. list_inbox and fetch_listed work as a
 * pair on a token the caller supplies: the first gives ids, the second turns one id into a record.
 * apply_action holds the most logic of its own, as it resolves the message id, checks the inbox
 * and picks the operation.
 */
#include "gmail/provider.h"

#include "gmail/api.h"
#include "gmail/contacts.h"
#include "gmail/inbox.h"
#include "gmail/message_ops.h"
#include "gmail/oauth.h"
#include "gmail/queries.h"
#include "gmail/send.h"
#include "gmail/subscription_scan.h"
#include "gmail/tokens.h"
#include "gmail/watcher.h"
#include "spine/log.h"

#include <fmt/format.h>

namespace gmail {

namespace {

// Has no fields of its own: what a call needs arrives in its parameters, and those taken by value
// live in the coroutine's frame across suspensions.
class GmailProvider final : public provider::MailProvider {
 public:
  GmailProvider() : MailProvider("gmail") {}

  // Success means only that the flow was started. A later failure reaches the interface as the
  // "gmail:error" event, not through this result.
  std::expected<void, std::string> start_sign_in(const spine::AppHandle& h, provider::FinishSignIn finish,
                                                 std::optional<std::string> mode) override {
    start_oauth_flow(h, std::move(finish), std::move(mode));
    return {};
  }

  provider::Result<provider::ContactRead> read_contacts(spine::AppHandle h, accounts::Account account,
                                                       provider::ContactProgress progress) override {
    co_return co_await contacts::gmail::fetch_contacts_for_account(std::move(h), std::move(account), std::move(progress));
  }
  bool has_contacts_scope() const override { return true; }

  provider::Result<std::string> get_valid_token(spine::AppHandle h, accounts::Account account) override {
    // The qualifier is needed: inside the class the bare name finds this member function, which
    // hides the free function of the same name. The same holds for message_exists_in_sent and
    // scan_subscriptions below.
    co_return co_await gmail::get_valid_token(std::move(h), std::move(account));
  }

  provider::Result<std::vector<provider::ListedMessage>> list_inbox(std::string token, std::uint32_t days,
                                                                    std::uint32_t max_results) override {
    auto listed = co_await list_messages(ApiClient(std::move(token)), inbox_query(days), max_results);
    if (!listed) {
      spine::write_stderr_line(fmt::format("[tandrel:gmail] fetch_inbox list error: {}", listed.error()));
      co_return std::unexpected(listed.error());
    }
    std::vector<provider::ListedMessage> out;
    for (auto& id : listed->ids) out.push_back({std::move(id)});
    co_return out;
  }

  // There are three outcomes: an error when the download or the reading of the reply fails, an
  // empty optional when the message has no From, and otherwise the record. The empty optional lets
  // the caller pass over a message without treating it as a failure.
  asio::awaitable<provider::ListedFetch> fetch_listed(std::string token, provider::ListedMessage entry,
                                                      std::string account_id) override {
    auto body = co_await fetch_raw(ApiClient(std::move(token)), entry.id);
    if (!body) {
      log_gmail("fetch_raw.error", std::nullopt,
                fmt::format("message_id={} error={}", entry.id, spine::quote_for_log(body.error())));
      co_return std::unexpected(body.error());
    }
    auto m = record_from_raw_reply(account_id, entry.id, *body, false);
    if (!m) co_return std::unexpected(std::string("the message's reply could not be read"));
    if (m->from.empty()) co_return std::optional<accounts::InboxMessage>{};
    co_return m;
  }

  // Acts first and marks read after; a failed step ends the run and leaves
  // the earlier ones done.
  provider::Result<void> apply_action(spine::AppHandle h, accounts::Account account,
                                      provider::MailActionRequest rq) override {
    if (!rq.message_id) co_return std::unexpected(std::string("Missing Gmail message id"));
    // The token's value is not used further here; awaiting it first makes a token failure the
    // answer before any message is looked up or changed.
    auto token = co_await gmail::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    ApiClient api(h, account);
    std::string id = *rq.message_id;
    if (id.find('@') != std::string::npos) {
      auto found = co_await find_api_id_by_rfc822_message_id(api, id);
      if (!found) co_return std::unexpected(found.error());
      if (!*found) co_return std::unexpected("Message not found in Gmail: " + id);
      id = **found;
    }
    // Every action is an inbox action: a message the user filed elsewhere
    // since it was seen is left where it is, as on the other providers.
    if (auto here = co_await require_in_inbox(api, id); !here) co_return here;
    const auto& thread = rq.thread_id;
    const bool whole = rq.apply_to_thread;
    // Starts out as success. An action that matches no branch, or "label" without a label,
    // therefore changes nothing here and still goes on to the mark-read step.
    std::expected<void, std::string> acted;
    if (rq.action == "trash") {
      acted = co_await trash_message(api, id, thread, whole);
    } else if (rq.action == "archive") {
      acted = co_await archive_message(api, id, thread, whole);
    } else if (rq.action == "move_to_folder" || rq.action == "quarantine") {
      // Quarantine is a move like any other and needs its folder named in the request; without one
      // the run ends before the message is touched.
      if (!rq.folder) co_return std::unexpected(std::string("No destination folder specified"));
      acted = co_await move_to_label(api, id, thread, whole, *rq.folder);
    } else if (rq.action == "label" && rq.label) {
      acted = co_await add_label(api, id, thread, whole, *rq.label);
    }
    if (!acted) co_return acted;
    if (rq.mark_as_read) co_return co_await mark_message_read(api, id, thread, whole);
    co_return acted;
  }

  // The number comes from inbox_unread_count, which reads the service's estimate, and is widened
  // to the interface's 64 bits.
  provider::Result<std::uint64_t> inbox_count(spine::AppHandle h, accounts::Account account) override {
    auto token = co_await gmail::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    auto count_task = inbox_unread_count(ApiClient(h, account));
    auto counted = co_await std::move(count_task);
    if (!counted) co_return std::unexpected(counted.error());
    co_return static_cast<std::uint64_t>(*counted);
  }

  // The answer is the number of messages marked. The sweep covers spam and trash as well as the
  // inbox.
  provider::Result<std::uint32_t> mark_unread_read(spine::AppHandle h, accounts::Account account) override {
    auto token = co_await gmail::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    auto sweep = mark_unread_messages_read(ApiClient(h, account));
    co_return co_await std::move(sweep);
  }

  // Messages whose ids are in `kept` are left alone even when they come from the sender. The
  // answer lists the messages that were trashed, so it can be shorter than the search result.
  provider::Result<std::vector<provider::TrashedMessage>> trash_from_sender(spine::AppHandle h, accounts::Account account,
                                                                            std::string sender,
                                                                            provider::KeptMessages kept) override {
    auto token = co_await gmail::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    auto trash = trash_inbox_messages_from_sender(ApiClient(h, account), std::move(sender), std::move(kept.ids));
    auto ids = co_await std::move(trash);
    if (!ids) co_return std::unexpected(ids.error());
    co_return provider::trashed_by_id(std::move(*ids));
  }

  // The token comes first: its failure is the answer even for a Message-ID
  // the lookup would refuse.
  provider::Result<provider::SentRecipients> message_exists_in_sent(spine::AppHandle h, accounts::Account account,
                                                                    std::string rfc822_message_id) override {
    auto token = co_await gmail::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    auto lookup = gmail::message_exists_in_sent(ApiClient(h, account), std::move(rfc822_message_id));
    co_return co_await std::move(lookup);
  }

  provider::Result<std::vector<accounts::SubscriptionCandidate>> scan_subscriptions(
      spine::AppHandle h, accounts::Account account, std::uint32_t days, provider::ProgressShare share) override {
    auto token = co_await gmail::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    // Copied in its own statement because the order in which call arguments are evaluated is not
    // fixed: reading account.email beside std::move(account) could find it already emptied.
    std::string email = account.email;
    auto scan = gmail::scan_subscriptions(ApiClient(h, std::move(account)), std::move(email), days, share.base,
                                          share.span);
    co_return co_await std::move(scan);
  }

  // Anything but a recorded true refuses. The flag is set at sign-in from the scopes that were
  // granted, and since send_reply does not look at it, callers ask here first.
  std::optional<std::string> reply_precondition(const accounts::Account& account) const override {
    if (account.send_scope_granted != true)
      return std::string("Account is not authorized to send. Reconnect to grant send access.");
    return std::nullopt;
  }

  provider::Result<std::string> send_reply(spine::AppHandle h, accounts::Account account,
                                           provider::OutgoingReply reply) override {
    auto token = co_await gmail::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    auto sent = send_gmail(ApiClient(h, std::move(account)), std::move(reply.raw), std::move(reply.thread_id));
    co_return co_await std::move(sent);
  }

  bool has_watcher() const override { return true; }

  std::optional<spine::TaskHandle> start_watcher(const spine::AppHandle& h, const accounts::Account& a) override {
    return spine::TaskHandle{watch_gmail_account(h, a), 0};
  }

  // An empty password means there is no refresh token to revoke. The result of the revocation is
  // dropped, so removing the account does not depend on the service's answer.
  asio::awaitable<void> revoke_on_removal(spine::AppHandle, accounts::Account removed) override {
    if (removed.password.empty()) co_return;
    (void)co_await revoke_refresh_token(removed.password);
  }
};

}  // namespace

// The class is local to this file, so other code creates it here and knows it only through the
// interface.
std::shared_ptr<provider::MailProvider> make_gmail_provider() { return std::make_shared<GmailProvider>(); }

}  // namespace gmail
