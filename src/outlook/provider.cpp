/*
 * Adapts the provider interface to the Outlook functions of this namespace. Most methods obtain a
 * valid token for the account, pass it to one free function and turn the result into the
 * interface's type; the first error is returned unchanged. Mail actions take a longer path:
 * apply_action runs act, and when that reports the message gone, already_moved checks whether an
 * earlier run had done the move. The class has no fields of its own, so what a call needs arrives
 * in its arguments.
 */
#include "outlook/provider.h"

#include "outlook/contacts.h"
#include "outlook/graph.h"
#include "outlook/mail_ops.h"
#include "outlook/oauth.h"
#include "outlook/reply.h"
#include "outlook/subscription_scan.h"
#include "outlook/tokens.h"
#include "outlook/watcher.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

namespace outlook {

namespace {

// Marks read first: a failed mark leaves the message where it was.
provider::Result<void> act(std::string token, provider::MailActionRequest rq) {
  // Dereferenced unchecked: apply_action has refused requests without a message id before calling
  // this.
  std::string id = *rq.message_id;
  if (id.find('@') != std::string::npos) {
    auto found = co_await find_api_id_by_internet_message_id(token, id);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return std::unexpected("Message not found in Outlook: " + id);
    id = **found;
  }
  // The order also matters for the id: a Graph move gives the message a new id unless immutable
  // ids are in use, so `id` might not find it afterwards.
  if (rq.mark_as_read) {
    auto marked = co_await mark_message_read(token, id);
    if (!marked) co_return marked;
  }
  if (rq.action == "trash") {
    log("trash.start", std::nullopt, "message_id=" + id);
    auto moved = co_await move_message(token, id, "deleteditems");
    if (!moved) co_return moved;
    log("trash.done", std::nullopt, "message_id=" + id);
  } else if (rq.action == "archive") {
    // The branches for archive, folder and label end the coroutine with the result of their call;
    // trash returns early on failure and otherwise falls through to the success at the end.
    co_return co_await archive_message(token, id);
  } else if (rq.action == "move_to_folder" || rq.action == "quarantine") {
    // Quarantine is an ordinary move here: the folder comes from the request, and move_to_folder
    // works from its display name.
    if (!rq.folder) co_return std::unexpected(std::string("No destination folder specified"));
    co_return co_await move_to_folder(token, id, *rq.folder);
  } else if (rq.action == "label" && rq.label) {
    co_return co_await add_category(token, id, *rq.label);
  }
  // Reached after a completed trash and for actions that match no branch, so a request that asks
  // just for the read mark succeeds once the mark is made.
  co_return std::expected<void, std::string>{};
}

// True for exactly one match. Zero, the 2 that stands for more, and a failed look-up all give
// false, so doubt never counts as a completed move. The caller must have checked that
// internet_message_id is set; an empty `folder` searches the whole mailbox.
asio::awaitable<bool> holds_message(const std::string& token, const std::optional<std::string>& folder,
                                    const provider::MailActionRequest& rq) {
  auto held = co_await messages_with_message_id(token, folder, *rq.internet_message_id);
  log("action.already_moved", std::nullopt,
      fmt::format("message_id={} folder={} found={}", rq.message_id.value_or(""), folder.value_or("mailbox"),
                  held ? std::to_string(*held) : held.error()));
  co_return held && *held == 1;
}

// A move that finds its message gone while its destination holds the
// request's Message-ID was made already: by a run stopped after Graph took
// it, or by another client. No folder is made to look in. Where the mailbox
// holds another message with that Message-ID (a copy sent to two of the
// user's addresses, or to the user), the one found may be the other's.
asio::awaitable<bool> already_moved(std::string token, const provider::MailActionRequest& rq) {
  if (!rq.internet_message_id) co_return false;
  // The whole mailbox is counted before any folder. With copies in the Inbox and in Deleted Items
  // the count is 2 and the answer is false, although Deleted Items alone would give 1.
  if (!co_await holds_message(token, std::nullopt, rq)) co_return false;
  std::optional<std::string> well_known;
  std::optional<std::string> named;
  if (rq.action == "trash") well_known = "deleteditems";
  if (rq.action == "archive") {
    well_known = "archive";
    named = "Archive";  // where an archive goes when Graph refuses the well-known one
  }
  if (rq.action == "move_to_folder" || rq.action == "quarantine") named = rq.folder;
  // For an archive both places are tried, the well-known folder first, matching the two places
  // archive_message may have used. Trash has just the well-known folder, and the folder moves have
  // just the named one.
  if (well_known && co_await holds_message(token, *well_known, rq)) co_return true;
  if (!named) co_return false;
  auto folder = co_await find_folder(token, *named);
  // A failed folder look-up and a folder that does not exist both give false, so apply_action
  // keeps the original error.
  if (!folder || !*folder) co_return false;
  co_return co_await holds_message(token, **folder, rq);
}

class OutlookProvider final : public provider::MailProvider {
 public:
  OutlookProvider() : MailProvider("outlook") {}

  std::expected<void, std::string> start_sign_in(const spine::AppHandle& h, provider::FinishSignIn finish,
                                                 std::optional<std::string> mode) override {
    start_oauth_flow(h, std::move(finish), std::move(mode));
    return {};
  }

  provider::Result<std::string> get_valid_token(spine::AppHandle h, accounts::Account account) override {
    // The qualification is needed: inside the class the plain name finds this member and hides the
    // namespace function. message_exists_in_sent and scan_subscriptions below are qualified for
    // the same reason.
    co_return co_await outlook::get_valid_token(std::move(h), account);
  }

  // Mail received within the last `days` days; a bound before 1970 is 1970.
  provider::Result<std::vector<provider::ListedMessage>> list_inbox(std::string token, std::uint32_t days,
                                                                    std::uint32_t max_results) override {
    // A negative clock value is raised to 0 before the cast, which would otherwise turn it into a
    // huge unsigned time.
    const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, oauth::wall_clock_ms()));
    // One operand is widened first so the product is computed in 64 bits: 7 days give 604,800,000
    // ms, and 50 days, 4,320,000,000 ms, would already overflow 32 bits.
    const std::uint64_t span = static_cast<std::uint64_t>(days) * 86'400'000;
    // Unsigned subtraction would wrap when the span exceeds the time since 1970, so that case uses
    // 0.
    const std::uint64_t since = now > span ? now - span : 0;
    std::optional<std::string> filter = received_after_filter(since);
    auto listed = co_await list_inbox_message_ids(std::move(token), max_results, std::move(filter));
    if (!listed) co_return std::unexpected(listed.error());
    std::vector<provider::ListedMessage> out;
    for (auto& ref : listed->refs) out.push_back({std::move(ref.id), ref.is_read, std::move(ref.received_date_time)});
    co_return out;
  }

  asio::awaitable<provider::ListedFetch> fetch_listed(std::string token, provider::ListedMessage entry,
                                                      std::string account_id) override {
    auto raw = co_await download_message(std::move(token), account_id, entry.id);
    if (!raw) co_return std::unexpected(raw.error().reason);
    std::optional<std::uint64_t> received;
    // The received time and the read flag come from the listing entry, not from the downloaded
    // message; without a listed time the parser is given none.
    if (entry.received_date_time) received = odata_datetime_to_ms(*entry.received_date_time);
    co_return parse_raw_to_inbox_message(*raw, entry.id, entry.is_read, received, account_id);
  }

  provider::Result<provider::ContactRead> read_contacts(spine::AppHandle h, accounts::Account account,
                                                       provider::ContactProgress progress) override {
    auto read = co_await contacts::outlook::fetch_contacts_for_account(std::move(h), std::move(account), std::move(progress));
    if (!read) co_return std::unexpected(read.error());
    co_return provider::ContactRead{std::move(*read), std::nullopt};
  }

  provider::Result<std::uint64_t> inbox_count(spine::AppHandle h, accounts::Account account) override {
    auto token = co_await outlook::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    auto count = co_await inbox_unread_count(std::move(*token));
    if (!count) co_return std::unexpected(count.error());
    co_return static_cast<std::uint64_t>(*count);
  }

  provider::Result<void> apply_action(spine::AppHandle h, accounts::Account account,
                                      provider::MailActionRequest rq) override {
    // Refused before a token is fetched, and act relies on it.
    if (!rq.message_id) co_return std::unexpected(std::string("Missing Outlook message id"));
    auto token = co_await outlook::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    // Token and request are passed as copies because already_moved may need both after act has
    // finished.
    auto done = co_await act(*token, rq);
    // Just the message-gone error leads to the second look. When the destination is found to hold
    // the message the action counts as done, which lets a repeated request succeed; otherwise the
    // error from act is returned.
    if (!done && done.error() == provider::kMessageGone && co_await already_moved(*token, rq))
      co_return std::expected<void, std::string>{};
    co_return done;
  }


  provider::Result<std::uint32_t> mark_unread_read(spine::AppHandle h, accounts::Account account) override {
    auto token = co_await outlook::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    co_return co_await mark_unread_messages_read(std::move(*token));
  }

  provider::Result<std::vector<provider::TrashedMessage>> trash_from_sender(spine::AppHandle h, accounts::Account account,
                                                                            std::string sender,
                                                                            provider::KeptMessages kept) override {
    auto token = co_await outlook::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    auto ids = co_await trash_inbox_messages_from_sender(std::move(*token), std::move(sender), std::move(kept.ids));
    if (!ids) co_return std::unexpected(ids.error());
    co_return provider::trashed_by_id(std::move(*ids));
  }

  provider::Result<provider::SentRecipients> message_exists_in_sent(spine::AppHandle h, accounts::Account account,
                                                                    std::string rfc822_message_id) override {
    auto token = co_await outlook::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    co_return co_await outlook::message_exists_in_sent(std::move(*token), std::move(rfc822_message_id));
  }

  provider::Result<std::vector<accounts::SubscriptionCandidate>> scan_subscriptions(
      spine::AppHandle h, accounts::Account account, std::uint32_t days, provider::ProgressShare share) override {
    auto token = co_await outlook::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    // The share's base and span are handed on so the scan can report its progress as one part of a
    // larger run.
    co_return co_await outlook::scan_subscriptions(h, std::move(*token), account.id, account.email, days, share.base,
                                                   share.span);
  }

  // Gives the reason a reply must not be attempted, or nothing when it may go ahead.
  // run_oauth_flow sets the flag it tests on the account it registers, which is why the text
  // points to reconnecting.
  std::optional<std::string> reply_precondition(const accounts::Account& account) const override {
    if (account.send_scope_granted != true)
      return std::string("Account is not authorized to send. Reconnect to grant send access.");
    return std::nullopt;
  }

  provider::Result<std::string> send_reply(spine::AppHandle h, accounts::Account account,
                                           provider::OutgoingReply reply) override {
    // A non-empty Graph id is preferred because it spares the Message-ID look-up. An empty one
    // counts as absent, and then the Message-ID has to be there, or the reply is refused before a
    // token is fetched.
    const bool by_api_id = reply.original_api_id && !reply.original_api_id->empty();
    if (!by_api_id && !reply.original_message_id)
      co_return std::unexpected(std::string("Missing original message id for Outlook reply"));
    auto token = co_await outlook::get_valid_token(h, account);
    if (!token) co_return std::unexpected(token.error());
    if (by_api_id)
      co_return co_await send_outlook_reply_to(std::move(*token), std::move(*reply.original_api_id),
                                               std::move(reply.html_body), std::move(reply.inline_image),
                                               std::move(reply.recipient));
    co_return co_await send_outlook(std::move(*token), std::move(*reply.original_message_id),
                                    std::move(reply.html_body), std::move(reply.inline_image),
                                    std::move(reply.recipient));
  }

  bool has_watcher() const override { return true; }

  std::optional<spine::TaskHandle> start_watcher(const spine::AppHandle& h, const accounts::Account& a) override {
    auto control = watch_outlook_account(h, a);
    // The stop function holds its own copy of `control`, so it can be called after this method has
    // returned.
    return spine::TaskHandle{[control] { control->request_stop(); }, 0};
  }
};

}  // namespace

std::shared_ptr<provider::MailProvider> make_outlook_provider() { return std::make_shared<OutlookProvider>(); }

}  // namespace outlook
