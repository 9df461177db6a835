#include "unsubscribe/browser.h"

namespace unsubscribe {

asio::awaitable<std::expected<void, std::string>> run_unsubscribe_browser(spine::AppHandle, BrowserUnsubscribeRequest,
                                                                          const UnsubscribeAttempt&) {
  co_return std::unexpected(
      std::string("Unsubscribe browser helper is not available in release builds: puppeteer is not bundled"));
}

}  // namespace unsubscribe
