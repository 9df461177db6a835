#include "gmail/provider.h"

#include "gmail/oauth.h"
#include "gmail/tokens.h"

namespace gmail {

namespace {

class GmailProvider final : public provider::MailProvider {
 public:
  GmailProvider() : MailProvider("gmail") {}

  std::expected<void, std::string> start_sign_in(const spine::AppHandle& h) override {
    start_oauth_flow(h);
    return {};
  }

  provider::Result<std::string> get_valid_token(spine::AppHandle h, accounts::Account account) override {
    co_return co_await gmail::get_valid_token(std::move(h), std::move(account));
  }

  asio::awaitable<void> revoke_on_removal(spine::AppHandle, accounts::Account removed) override {
    if (removed.password.empty()) co_return;
    (void)co_await revoke_refresh_token(removed.password);
  }
};

}  // namespace

std::shared_ptr<provider::MailProvider> make_gmail_provider() { return std::make_shared<GmailProvider>(); }

}  // namespace gmail
