/*
 * Sends one automatic reply through the provider of the account that received the message. The
 * account, its precondition and the recipient are checked first, then the reply is reserved
 * against the limits, built and handed to the provider. A send that fails or throws ends in one
 * common path that gives the reservation back and returns the send's own error.
 */
#include "send/auto_reply.h"

#include "account_list/account_store.h"
#include "platform/runtime/runtime.h"
#include "provider/provider.h"
#include "send/auto_reply_limits.h"
#include "send/reply_message.h"

#include <fmt/format.h>

#include <algorithm>

namespace auto_reply {

std::expected<void, std::string> build_outgoing_reply(provider::OutgoingReply& reply, std::string_view account_email) {
  // Nothing in reply is changed until the builder has succeeded, so a refusal leaves it as it
  // came.
  auto built = build_reply(account_email, reply.recipient, reply.body_text, reply.in_reply_to);
  if (!built) return std::unexpected(built.error());
  auto logo = inline_logo();
  reply.sender = extract_email(account_email);
  reply.message_id = std::move(built->message_id);
  reply.raw = std::move(built->raw);
  reply.html_body = std::move(built->html);
  reply.inline_image = {std::move(logo.file_name), "image/png", std::move(logo.content_id), std::move(logo.png)};
  return {};
}

asio::awaitable<std::expected<std::string, std::string>> send_auto_reply(spine::AppHandle h, AutoReplyRequest rq) {
  auto load = [h] { return accounts::load_accounts(h); };
  auto list = co_await rt::on_local(std::move(load));
  if (!list) co_return std::unexpected(list.error());
  auto it = std::ranges::find(*list, rq.account_id, &accounts::Account::id);
  if (it == list->end()) co_return std::unexpected(fmt::format("Account {} not found", rq.account_id));
  accounts::Account account = *it;

  auto p = provider::for_kind(account.provider);
  // This check and the recipient's come before the reservation, so a refusal by either has nothing
  // to give back.
  if (auto refused = p->reply_precondition(account)) co_return std::unexpected(std::move(*refused));
  auto recipient = validate_reply_recipient(extract_email(rq.to));
  if (!recipient) co_return std::unexpected(recipient.error());

  // Counting before sending keeps two overlapping sends to one sender from both passing: the
  // second finds the first one's entry.
  auto reserve = reserve_reply(h, rq.account_id, *recipient);
  auto reservation = co_await std::move(reserve);
  if (!reservation) co_return std::unexpected(reservation.error());

  provider::OutgoingReply reply;
  reply.recipient = recipient->address();
  reply.body_text = std::move(rq.body_text);
  // Has to read original_message_id before the next line moves it away.
  reply.in_reply_to = in_reply_to_for(rq.original_message_id);
  reply.original_message_id = std::move(rq.original_message_id);
  reply.original_api_id = std::move(rq.original_api_id);
  reply.thread_id = std::move(rq.thread_id);

  log_send("start", rq.account_id, fmt::format("provider={} to={}", account.provider, recipient->address()));
  std::expected<std::string, std::string> sent;
  try {
    if (auto built = build_outgoing_reply(reply, account.email); !built) {
      sent = std::unexpected(built.error());
    } else {
      // account and reply are moved from here on, so the code below uses rq.account_id and
      // *recipient instead.
      auto send = p->send_reply(h, std::move(account), std::move(reply));
      sent = co_await std::move(send);
    }
  } catch (const std::exception& e) {
    // Whatever ended the send, the reservation must still be given back.
    sent = std::unexpected(fmt::format("Send failed: {}", e.what()));
  } catch (...) {
    // The handlers only record the failure, because co_await is not allowed inside a catch block;
    // the give-back follows after it.
    sent = std::unexpected(std::string("Send failed"));
  }
  if (sent) {
    log_send("done", rq.account_id, fmt::format("provider_id={}", *sent));
    co_return std::move(*sent);
  }
  // A give-back that fails is logged, and the caller still receives the reason the send failed.
  auto give = give_back_reply(h, rq.account_id, *recipient, std::move(*reservation));
  if (auto given = co_await std::move(give); !given)
    log_send("rollback_failed", rq.account_id, fmt::format("error={}", given.error()));
  log_send("failed", rq.account_id, fmt::format("error={}", sent.error()));
  co_return std::unexpected(sent.error());
}

}  // namespace auto_reply
