#include "gmail/provider.h"

#include "gmail/api.h"
#include "gmail/contacts.h"
#include "gmail/inbox.h"
#include "gmail/message_ops.h"
#include "gmail/oauth.h"
#include "gmail/tokens.h"
#include "gmail/watcher.h"
#include "spine/log.h"

#include <fmt/format.h>

namespace gmail {

namespace {

class GmailProvider final : public provider::MailProvider {
 public:
  GmailProvider() : MailProvider("gmail") {}

  std::expected<void, std::string> start_sign_in(const spine::AppHandle& h) override {
    start_oauth_flow(h);
    return {};
  }

  provider::Result<provider::ContactRead> read_contacts(spine::AppHandle h, accounts::Account account,
                                                       provider::ContactProgress progress) override {
    co_return co_await contacts::gmail::fetch_contacts_for_account(std::move(h), std::move(account), std::move(progress));
  }
  bool has_contacts_scope() const override { return true; }

  provider::Result<std::string> get_valid_token(spine::AppHandle h, accounts::Account account) override {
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

  asio::awaitable<std::optional<accounts::InboxMessage>> fetch_listed(std::string token, provider::ListedMessage entry,
                                                                     std::string account_id) override {
    auto body = co_await fetch_raw(ApiClient(std::move(token)), entry.id);
    if (!body) {
      log_gmail("fetch_raw.error", std::nullopt,
                fmt::format("message_id={} error={}", entry.id, spine::quote_for_log(body.error())));
      co_return std::nullopt;
    }
    auto m = record_from_raw_reply(account_id, entry.id, *body, false);
    if (!m || m->from.empty()) co_return std::nullopt;
    co_return m;
  }

  // Acts first and marks read after; a failed step ends the run and leaves
  // the earlier ones done.
  provider::Result<void> apply_action(spine::AppHandle h, accounts::Account account,
                                      provider::MailActionRequest rq) override {
    if (!rq.message_id) co_return std::unexpected(std::string("Missing Gmail message id"));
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
    const auto& thread = rq.thread_id;
    const bool whole = rq.apply_to_thread;
    std::expected<void, std::string> acted;
    if (rq.action == "trash") {
      acted = co_await trash_message(api, id, thread, whole);
    } else if (rq.action == "archive") {
      acted = co_await archive_message(api, id, thread, whole);
    } else if (rq.action == "move_to_folder" || rq.action == "quarantine") {
      if (!rq.folder) co_return std::unexpected(std::string("No destination folder specified"));
      acted = co_await move_to_label(api, id, thread, whole, *rq.folder);
    } else if (rq.action == "label" && rq.label) {
      acted = co_await add_label(api, id, thread, whole, *rq.label);
    }
    if (!acted) co_return acted;
    if (rq.mark_as_read) co_return co_await mark_message_read(api, id, thread, whole);
    co_return acted;
  }

  bool has_watcher() const override { return true; }

  std::optional<spine::TaskHandle> start_watcher(const spine::AppHandle& h, const accounts::Account& a) override {
    return spine::TaskHandle{watch_gmail_account(h, a), 0};
  }

  asio::awaitable<void> revoke_on_removal(spine::AppHandle, accounts::Account removed) override {
    if (removed.password.empty()) co_return;
    (void)co_await revoke_refresh_token(removed.password);
  }
};

}  // namespace

std::shared_ptr<provider::MailProvider> make_gmail_provider() { return std::make_shared<GmailProvider>(); }

}  // namespace gmail
