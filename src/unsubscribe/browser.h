// The headless-browser unsubscribe path: one attempt opens the chosen page
// behind a fresh validating proxy and reports what the page confirmed.
#pragma once
#include "spine/app_handle.h"
#include "unsubscribe/attempts.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace unsubscribe {

struct BrowserUnsubscribeRequest {
  std::string url;                         // the selected unsubscribe link
  std::optional<std::string> fill_address; // address for an e-mail field
  std::string from;
  std::string subject;
};

// Success, or the failure text shown to the user.
asio::awaitable<std::expected<void, std::string>> run_unsubscribe_browser(spine::AppHandle app,
                                                                          BrowserUnsubscribeRequest request,
                                                                          const UnsubscribeAttempt& attempt);

}  // namespace unsubscribe
