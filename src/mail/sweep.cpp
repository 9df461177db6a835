#include "mail/sweep.h"

#include "accounts/account_store.h"
#include "app/emitters.h"
#include "app/log.h"
#include "imap/sent_lookup.h"
#include "imap/sweep.h"
#include "mail/action_lock.h"
#include "platform/runtime/runtime.h"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>

namespace mail {

namespace {

constexpr std::string_view kSweepKind = "mark_unread_read";
constexpr std::string_view kNoPassword = "No password stored. Please remove and re-add the account";

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string unavailable(std::string_view provider) {
  return fmt::format("{} support is not available in this build", provider == "gmail" ? "Gmail" : "Outlook");
}

bool is_cloud(std::string_view provider) { return provider == "gmail" || provider == "outlook"; }

Task<std::vector<accounts::Account>> load(app::AppHandle handle) {
  auto job = [handle] { return accounts::load_accounts(handle); };
  co_return co_await rt::on_local(std::move(job));
}

// The token, then the provider's own sweep; a failure names its step for the
// standard-error line.
struct CloudFailure {
  bool token = false;
  std::string text;
};

asio::awaitable<std::expected<std::uint32_t, CloudFailure>> sweep_cloud(app::AppHandle handle,
                                                                        const accounts::Account& account) {
  CloudMailHooks& hooks = cloud_mail_hooks(account.provider);
  if (!hooks.get_valid_token || !hooks.mark_unread_messages_read)
    co_return std::unexpected(CloudFailure{false, unavailable(account.provider)});
  auto token_task = hooks.get_valid_token(handle, account);
  auto token = co_await std::move(token_task);
  if (!token) co_return std::unexpected(CloudFailure{true, token.error()});
  auto mark_task = hooks.mark_unread_messages_read(account, *token);
  auto marked = co_await std::move(mark_task);
  if (!marked) co_return std::unexpected(CloudFailure{false, marked.error()});
  co_return *marked;
}

Task<SentRecipients> lookup_cloud(app::AppHandle handle, const accounts::Account& account,
                                  const std::string& rfc822_message_id) {
  CloudMailHooks& hooks = cloud_mail_hooks(account.provider);
  if (!hooks.get_valid_token || !hooks.message_exists_in_sent) co_return std::unexpected(unavailable(account.provider));
  auto token_task = hooks.get_valid_token(handle, account);
  auto token = co_await std::move(token_task);
  if (!token) co_return std::unexpected(token.error());
  auto lookup_task = hooks.message_exists_in_sent(account, *token, rfc822_message_id);
  auto found = co_await std::move(lookup_task);
  co_return found;
}

// The cached Sent mailbox name goes in, the one searched comes back; the
// lock is held only to copy or store it, never during the lookup.
Task<SentRecipients> lookup_imap(app::AppHandle handle, accounts::Account account, std::string rfc822_message_id) {
  if (account.password.empty()) co_return std::unexpected(std::string(kNoPassword));
  auto& names = handle.state->sent_mailbox_names;
  std::optional<std::string> preferred = names.with([&](auto& m) -> std::optional<std::string> {
    auto found = m.find(account.id);
    return found == m.end() ? std::nullopt : std::optional<std::string>(found->second);
  });
  auto job = [email = account.email, password = account.password, id = rfc822_message_id, preferred] {
    return imap::message_exists_in_sent_sync(email, password, id, preferred);
  };
  std::expected<imap::SentLookup, std::string> lookup;
  std::exception_ptr crashed;
  try {
    lookup = co_await rt::on_blocking(std::move(job));
  } catch (...) {
    crashed = std::current_exception();
  }
  if (crashed) co_return std::unexpected(failure_text(crashed));
  if (!lookup) co_return std::unexpected(lookup.error());
  names.with([&](auto& m) { m[account.id] = lookup->mailbox; });
  co_return std::move(lookup->recipients);
}

}  // namespace

CloudMailHooks& cloud_mail_hooks(std::string_view provider) {
  static CloudMailHooks gmail, outlook;
  if (provider == "gmail") return gmail;
  if (provider == "outlook") return outlook;
  throw std::invalid_argument("no mail hooks for provider " + std::string(provider));
}

Task<std::uint32_t> mark_unread_inboxes_as_read(app::AppHandle handle) {
  auto load_task = load(handle);
  auto list = co_await std::move(load_task);
  if (!list) co_return std::unexpected(list.error());
  std::uint32_t total = 0;
  for (const auto& account : *list) {
    if (!account.enabled) continue;
    std::expected<std::uint32_t, std::string> result;
    std::string provider_word = account.provider;
    if (is_cloud(account.provider)) {
      auto sweep_task = sweep_cloud(handle, account);
      auto swept = co_await std::move(sweep_task);
      if (!swept) {
        app::write_stderr_line(fmt::format("[tandrel:{}] {} for {}: {}", account.provider,
                                           swept.error().token ? "token unavailable" : "unread sweep failed",
                                           account.email, swept.error().text));
        app::emit_mail_sweep(handle, account.id, provider_word, std::string(kSweepKind), 0, swept.error().text);
        continue;
      }
      result = *swept;
    } else {
      if (account.password.empty()) {
        app::write_stderr_line(fmt::format("[tandrel:imap] unread sweep failed for {}: {}", account.email, kNoPassword));
        app::emit_mail_sweep(handle, account.id, provider_word, std::string(kSweepKind), 0,
                             std::string(kNoPassword));
        continue;
      }
      auto job = [email = account.email, password = account.password] {
        return imap::mark_unseen_messages_read_sync(email, password);
      };
      std::exception_ptr crashed;
      try {
        result = co_await rt::on_blocking(std::move(job));
      } catch (...) {
        crashed = std::current_exception();
      }
      if (crashed) {
        std::string text = failure_text(crashed);
        app::write_stderr_line(fmt::format("[tandrel:imap] unread sweep task failed for {}: {}", account.email, text));
        app::emit_mail_sweep(handle, account.id, provider_word, std::string(kSweepKind), 0, text);
        continue;
      }
      if (!result)
        app::write_stderr_line(
            fmt::format("[tandrel:imap] unread sweep failed for {}: {}", account.email, result.error()));
    }
    if (!result) {
      app::emit_mail_sweep(handle, account.id, provider_word, std::string(kSweepKind), 0, result.error());
      continue;
    }
    total += *result;
    for (std::uint32_t i = 0; i < *result; ++i) app::emit_account_metric(handle, account.id, "mark_read");
    app::emit_mail_sweep(handle, account.id, provider_word, std::string(kSweepKind), *result, std::nullopt);
  }
  co_return total;
}

Task<SentRecipients> message_exists_in_sent(app::AppHandle handle, std::string account_id,
                                            std::string rfc822_message_id) {
  auto load_task = load(handle);
  auto list = co_await std::move(load_task);
  if (!list) co_return std::unexpected(list.error());
  auto it = std::ranges::find(*list, account_id, &accounts::Account::id);
  if (it == list->end()) co_return std::unexpected(fmt::format("Account {} not found", account_id));
  accounts::Account account = *it;

  if (is_cloud(account.provider)) {
    auto cloud_task = lookup_cloud(handle, account, rfc822_message_id);
    auto found = co_await std::move(cloud_task);
    co_return found;
  }

  auto imap_task = lookup_imap(handle, std::move(account), std::move(rfc822_message_id));
  auto found = co_await std::move(imap_task);
  co_return found;
}

Task<std::uint32_t> trash_inbox_messages_from_sender(app::AppState& state, accounts::Account account,
                                                     std::string sender) {
  auto lock = icloud_action_lock_for_account(state, account.id);
  auto permit = co_await lock->acquire();
  auto job = [account = std::move(account), sender = std::move(sender)] {
    return imap::trash_inbox_messages_from_sender_sync(account.email, account.password, account.provider, sender);
  };
  co_return co_await rt::on_blocking(std::move(job));
}

}  // namespace mail
