/*
 * Turns the interface's JSON arguments into a reply request, awaits the send and hands back its
 * result or its error. Arguments are read one at a time and the first bad one ends the command, so
 * nothing is sent on a partly valid request.
 */
#include "app/commands.h"

#include "send/auto_reply.h"
#include "send/reply_message.h"

namespace app {

namespace {

constexpr const char* kName = "send_auto_reply";

asio::awaitable<CommandResult> send_auto_reply_command(spine::AppHandle h, json a) {
  auto_reply::AutoReplyRequest r;
  for (auto [key, field] : {std::pair{"accountId", &r.account_id}, std::pair{"to", &r.to},
                            std::pair{"bodyText", &r.body_text}}) {
    auto v = args::text(a, key, kName);
    if (!v) co_return std::unexpected(v.error());
    *field = std::move(*v);
  }
  // Null or a missing key counts as no value here, but a value of the wrong type is still refused.
  for (auto [key, field] : {std::pair{"originalMessageId", &r.original_message_id},
                            std::pair{"originalApiId", &r.original_api_id}, std::pair{"threadId", &r.thread_id}}) {
    auto v = args::opt_text(a, key, kName);
    if (!v) co_return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto run = auto_reply::send_auto_reply(h, std::move(r));
  auto sent = co_await std::move(run);
  if (!sent) co_return std::unexpected(OrderedJson(sent.error()));
  co_return auto_reply::sent_response(*sent);
}

}  // namespace

void register_reply_commands(Dispatcher& d) { d.register_task(kName, send_auto_reply_command); }

}  // namespace app
