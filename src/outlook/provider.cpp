#include "outlook/provider.h"

#include "outlook/contacts.h"
#include "outlook/graph.h"
#include "outlook/oauth.h"
#include "outlook/tokens.h"
#include "outlook/watcher.h"

#include <chrono>

namespace outlook {

namespace {

class OutlookProvider final : public provider::MailProvider {
 public:
  OutlookProvider() : MailProvider("outlook") {}

  std::expected<void, std::string> start_sign_in(const spine::AppHandle& h) override {
    start_oauth_flow(h);
    return {};
  }

  provider::Result<std::string> get_valid_token(spine::AppHandle h, accounts::Account account) override {
    co_return co_await outlook::get_valid_token(std::move(h), account);
  }

  // Mail received within the last `days` days; a bound before 1970 is 1970.
  provider::Result<std::vector<provider::ListedMessage>> list_inbox(std::string token, std::uint32_t days,
                                                                    std::uint32_t max_results) override {
    const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, oauth::wall_clock_ms()));
    const std::uint64_t span = static_cast<std::uint64_t>(days) * 86'400'000;
    const std::uint64_t since = now > span ? now - span : 0;
    std::optional<std::string> filter = received_after_filter(since);
    auto listed = co_await list_inbox_message_ids(std::move(token), max_results, std::move(filter));
    if (!listed) co_return std::unexpected(listed.error());
    std::vector<provider::ListedMessage> out;
    for (auto& ref : *listed) out.push_back({std::move(ref.id), ref.is_read, std::move(ref.received_date_time)});
    co_return out;
  }

  asio::awaitable<std::optional<accounts::InboxMessage>> fetch_listed(std::string token, provider::ListedMessage entry,
                                                                     std::string account_id) override {
    auto raw = co_await download_message(std::move(token), account_id, entry.id);
    if (!raw) co_return std::nullopt;
    std::optional<std::uint64_t> received;
    if (entry.received_date_time) received = odata_datetime_to_ms(*entry.received_date_time);
    co_return parse_raw_to_inbox_message(*raw, entry.id, entry.is_read, received, account_id);
  }

  provider::Result<provider::ContactRead> read_contacts(spine::AppHandle h, accounts::Account account,
                                                       provider::ContactProgress progress) override {
    auto read = co_await contacts::outlook::fetch_contacts_for_account(std::move(h), std::move(account), std::move(progress));
    if (!read) co_return std::unexpected(read.error());
    co_return provider::ContactRead{std::move(*read), std::nullopt};
  }

  bool has_watcher() const override { return true; }

  std::optional<spine::TaskHandle> start_watcher(const spine::AppHandle& h, const accounts::Account& a) override {
    auto control = watch_outlook_account(h, a);
    return spine::TaskHandle{[control] { control->request_stop(); }, 0};
  }
};

}  // namespace

std::shared_ptr<provider::MailProvider> make_outlook_provider() { return std::make_shared<OutlookProvider>(); }

}  // namespace outlook
