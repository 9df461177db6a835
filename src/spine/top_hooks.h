// Services of the program's top (window, tray) that a module below it may
// ask for. The top fills them once at start-up; an empty one does nothing.
#pragma once
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>

namespace spine {

struct TopHooks {
  // Rebuilds the tray after an account or briefing change; callable from any thread.
  std::function<void(const AppHandle&)> refresh_tray;
  // Opens a URL in the user's default browser through the shell's URL
  // opener; answers the opener's error text. Empty: no browser can be opened.
  std::function<asio::awaitable<std::expected<void, std::string>>(std::string url)> open_in_default_browser;
  // Notes that a release check passed every verification (the window's
  // check throttle reads it).
  std::function<void()> update_check_accepted;
  // Ends this process and starts the program again from its (new) image.
  std::function<void()> restart;
};
TopHooks& top_hooks();

}  // namespace spine
