/*
 * Turns one JSON call into a mail action request and runs it. Every argument is read and checked
 * before the request is handed over, so a malformed call ends with an error and no mail action
 * started. The request is then awaited, and success is answered as null.
 */
#include "app/commands.h"

#include "mail/mail_action.h"

namespace app {

namespace {

// Shared by the registration and the argument errors, so both use the same name.
constexpr const char* kName = "apply_mail_action";

asio::awaitable<CommandResult> apply_mail_action_command(spine::AppHandle h, json a) {
  auto account_id = args::text(a, "accountId", kName);
  if (!account_id) co_return std::unexpected(account_id.error());
  provider::MailActionRequest r;
  auto seq = args::u32(a, "seq", kName);
  if (!seq) co_return std::unexpected(seq.error());
  r.seq = *seq;
  auto uid = args::opt_u32(a, "uid", kName);
  if (!uid) co_return std::unexpected(uid.error());
  r.uid = *uid;
  auto uid_validity = args::opt_u32(a, "uidValidity", kName);
  if (!uid_validity) co_return std::unexpected(uid_validity.error());
  r.uid_validity = *uid_validity;
  // Pairs each JSON key with the field it fills, so one body handles all five optional texts. Note
  // that `labelName` fills `label`. A missing text leaves its field empty, and the first malformed
  // one ends the command.
  for (auto [key, field] : {std::pair{"messageId", &r.message_id}, std::pair{"threadId", &r.thread_id},
                            std::pair{"folder", &r.folder}, std::pair{"labelName", &r.label},
                            std::pair{"internetMessageId", &r.internet_message_id}}) {
    auto v = args::opt_text(a, key, kName);
    if (!v) co_return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto action = args::text(a, "action", kName);
  if (!action) co_return std::unexpected(action.error());
  r.action = std::move(*action);
  auto mark = args::boolean(a, "markAsRead", kName);
  if (!mark) co_return std::unexpected(mark.error());
  r.mark_as_read = *mark;
  auto thread = args::opt_boolean(a, "applyToThread", kName);
  if (!thread) co_return std::unexpected(thread.error());
  r.apply_to_thread = thread->value_or(false);
  // The account id and request are moved into the call, so neither may be read after this line.
  auto run = mail::apply_mail_action(h, std::move(*account_id), std::move(r));
  auto done = co_await std::move(run);
  if (!done) co_return std::unexpected(json(done.error()));
  co_return json(nullptr);
}

}  // namespace

void register_action_commands(Dispatcher& d) { d.register_task(kName, apply_mail_action_command); }

}  // namespace app
