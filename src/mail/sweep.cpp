/*
 * Runs mail jobs through whichever provider an account belongs to. The sweep and the two lookups
 * start from the stored account list, while the trash job is handed its account by the caller. The
 * lookups share one helper that finds the account by id and forwards a single question to its
 * provider; the sweep walks the list itself and reports outcomes as events. Failures come back as
 * text in the expected value.
 */
#include "mail/sweep.h"

#include "account_list/account_store.h"
#include "mail/action_lock.h"
#include "platform/runtime/runtime.h"
#include "spine/emitters.h"
#include "spine/log.h"

#include <fmt/format.h>

#include <algorithm>

namespace mail {

namespace {

constexpr std::string_view kSweepKind = "mark_unread_read";

Task<std::vector<accounts::Account>> load(spine::AppHandle handle) {
  // The handle is captured by copy, so the job does not refer back to this coroutine's frame.
  auto job = [handle] { return accounts::load_accounts(handle); };
  co_return co_await rt::on_local(std::move(job));
}

// What `ask` answers for the stored account with this id, from its provider.
template <class T, class Ask>
Task<T> ask_stored_account(spine::AppHandle handle, std::string account_id, Ask ask) {
  auto load_task = load(handle);
  auto list = co_await std::move(load_task);
  if (!list) co_return std::unexpected(list.error());
  // Disabled accounts are found too: unlike the sweep, this does not test `enabled`.
  auto it = std::ranges::find(*list, account_id, &accounts::Account::id);
  if (it == list->end()) co_return std::unexpected(fmt::format("Account {} not found", account_id));
  // `p` stays a local of this coroutine until the answer has been awaited, so the reference given
  // to `ask` outlives the provider's work.
  auto p = provider::for_kind(it->provider);
  auto answer = ask(*p, *it);
  co_return co_await std::move(answer);
}

}  // namespace

Task<std::uint32_t> mark_unread_inboxes_as_read(spine::AppHandle handle) {
  auto load_task = load(handle);
  auto list = co_await std::move(load_task);
  if (!list) co_return std::unexpected(list.error());
  std::uint32_t total = 0;
  for (const auto& account : *list) {
    if (!account.enabled) continue;
    auto p = provider::for_kind(account.provider);
    const bool by_password = p->signs_in_with_password();
    // Used for the log lines alone: password providers share the tag "imap", the others log under
    // their own kind.
    const std::string tag = by_password ? "imap" : p->kind();
    // Without a password there is nothing to sign in with: not a failure.
    if (by_password && account.password.empty()) continue;
    if (!by_password) {
      // Asking for the token first lets a sign-in failure be reported as such and the account be
      // skipped before any mail is touched.
      auto token_task = p->get_valid_token(handle, account);
      auto token = co_await std::move(token_task);
      if (!token) {
        spine::write_stderr_line(fmt::format("[tandrel:{}] token unavailable for {}: {}", tag, account.email, token.error()));
        spine::emit_mail_sweep(handle, account.id, account.provider, std::string(kSweepKind), 0, token.error());
        continue;
      }
    }
    auto sweep_task = p->mark_unread_read(handle, account);
    auto result = co_await std::move(sweep_task);
    if (!result) {
      spine::write_stderr_line(
          fmt::format("[tandrel:{}] unread sweep failed for {}: {}", tag, account.email, result.error()));
      spine::emit_mail_sweep(handle, account.id, account.provider, std::string(kSweepKind), 0, result.error());
      continue;
    }
    total += *result;
    // A result of 3 emits three "mark_read" metrics and then one sweep event with count 3; a
    // result of 0 still emits the sweep event.
    for (std::uint32_t i = 0; i < *result; ++i) spine::emit_account_metric(handle, account.id, "mark_read");
    spine::emit_mail_sweep(handle, account.id, account.provider, std::string(kSweepKind), *result, std::nullopt);
  }
  co_return total;
}

Task<SentRecipients> message_exists_in_sent(spine::AppHandle handle, std::string account_id,
                                            std::string rfc822_message_id) {
  // The lambda owns its handle and id, because it is moved into the helper's frame and runs after
  // this function has returned.
  return ask_stored_account<SentRecipients>(
      handle, std::move(account_id), [handle, id = std::move(rfc822_message_id)](provider::MailProvider& p, accounts::Account a) {
        return p.message_exists_in_sent(handle, std::move(a), id);
      });
}

Task<provider::MessageBody> fetch_message_body(spine::AppHandle handle, std::string account_id, provider::MessageRef ref) {
  return ask_stored_account<provider::MessageBody>(handle, std::move(account_id),
                                         [handle, ref = std::move(ref)](provider::MailProvider& p, accounts::Account a) {
                                           return p.fetch_message_body(handle, std::move(a), ref);
                                         });
}

Task<std::vector<provider::TrashedMessage>> trash_inbox_messages_from_sender(spine::AppHandle handle, accounts::Account account,
                                                     std::string sender, provider::KeptMessages kept) {
  auto p = provider::for_kind(account.provider);
  // Copied before the account is moved away on the next line; the lock below still needs the id.
  std::string id = account.id;
  // An asio coroutine starts when it is awaited, so the task is handed to run_provider_action
  // before any of it has run.
  auto trash = p->trash_from_sender(handle, std::move(account), std::move(sender), std::move(kept));
  auto locked = run_provider_action(*handle.state, *p, std::move(id), std::move(trash));
  co_return co_await std::move(locked);
}

}  // namespace mail
