/*
 * Runs one mail action on one message and reports how it went. The command finds the account by id
 * and calls the inner function, which emits "start", reduces the request to the target that
 * belongs to the action, and passes it to the provider. A label is refused where the provider has
 * no labels, but a read mark asked for with it is still applied. That partial result travels back
 * through the effects, so the command can count it despite the error.
 */
#include "mail/mail_action.h"

#include "account_list/account_store.h"
#include "mail/action_lock.h"
#include "platform/runtime/runtime.h"
#include "spine/emitters.h"

#include <fmt/format.h>

#include <algorithm>

namespace mail {

namespace {

// Absent, empty and all-blank text give false; blank means a space or a character from tab to
// carriage return.
bool has_text(const std::optional<std::string>& v) {
  return v && std::any_of(v->begin(), v->end(), [](unsigned char c) { return !(c == ' ' || (c >= '\t' && c <= '\r')); });
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> execute_mail_action_for_account(
    spine::AppHandle h, accounts::Account account, provider::MailActionRequest request, ActionEffects* effects) {
  // The start event shows the target as it was sent, folder before label, even if the action uses
  // neither; "done" shows the one worked out below.
  const std::optional<std::string> start_target = request.folder ? request.folder : request.label;
  spine::emit_mail_action(h, account.id, account.provider, request.action, "start", start_target, std::nullopt,
                          request.mark_as_read);

  std::optional<std::string> folder;
  if (request.action == "move_to_folder") folder = request.folder;
  // The quarantine target is fixed, so a folder sent with this action is replaced.
  if (request.action == "quarantine") folder = kQuarantineFolder;
  std::optional<std::string> label;
  if (request.action == "label") label = request.label;
  const std::optional<std::string> reported = folder ? folder : label;
  request.folder = folder;
  request.label = label;
  if (!has_text(request.thread_id)) request.thread_id.reset();

  auto p = provider::for_kind(account.provider);
  if (request.action == "label" && has_text(label) && !p->supports_labels()) {
    // Reporting this as done would count a label that was never set.
    std::string refusal = fmt::format("Labels are not supported on {}", p->display_name());
    if (request.mark_as_read) {
      request.label.reset();
      auto mark = p->apply_action(h, account, request);
      auto locked = run_provider_action(*h.state, *p, account.id, std::move(mark));
      auto marked = co_await std::move(locked);
      // A failed read mark returns its own error instead of the refusal, and the effects stay
      // unset.
      if (!marked) co_return std::unexpected(marked.error());
      if (effects) effects->marked_read = true;
      refusal += "; the message was marked read";
    }
    co_return std::unexpected(refusal);
  }

  // Copied out first, because request is moved into the call below and the "done" event still
  // needs both values.
  const std::string action = request.action;
  const bool mark_as_read = request.mark_as_read;
  auto run = run_combined_action(h, *p, account, std::move(request));
  auto acted = co_await std::move(run);
  if (!acted) co_return acted;
  spine::emit_mail_action(h, account.id, account.provider, action, "done", reported, std::nullopt, mark_as_read);
  co_return acted;
}

asio::awaitable<std::expected<void, std::string>> apply_mail_action(spine::AppHandle h, std::string account_id,
                                                                    provider::MailActionRequest request) {
  auto load = [h] { return accounts::load_accounts(h); };
  auto list = co_await rt::on_local(std::move(load));
  // An unreadable list reads as empty: every id is then not found.
  std::vector<accounts::Account> accounts = list ? std::move(*list) : std::vector<accounts::Account>{};
  auto it = std::ranges::find(accounts, account_id, &accounts::Account::id);
  if (it == accounts.end()) co_return std::unexpected(fmt::format("Account {} not found", account_id));
  const bool mark_as_read = request.mark_as_read;
  ActionEffects effects;
  auto run = execute_mail_action_for_account(h, *it, std::move(request), &effects);
  auto done = co_await std::move(run);
  if (!done) {
    // The label was refused but the read mark went through: it is counted, while "mail_action" is
    // not.
    if (effects.marked_read) spine::emit_account_metric(h, account_id, "mark_read");
    co_return done;
  }
  if (mark_as_read) spine::emit_account_metric(h, account_id, "mark_read");
  spine::emit_account_metric(h, account_id, "mail_action");
  co_return done;
}

}  // namespace mail
