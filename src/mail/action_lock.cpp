#include "mail/action_lock.h"

#include "platform/runtime/runtime.h"

#include <algorithm>

namespace mail {

std::shared_ptr<rt::AsyncSemaphore> icloud_action_lock_for_account(spine::AppState& state, const std::string& account_id) {
  return state.action_locks.with([&](auto& locks) {
    auto& lock = locks[account_id];
    if (!lock) lock = std::make_shared<rt::AsyncSemaphore>(1);
    return lock;
  });
}

asio::awaitable<std::expected<void, std::string>> run_action_blocking(imap::ActionRequest request) {
  auto job = [request = std::move(request)] { return imap::execute_action_sync(request); };
  co_return co_await rt::on_blocking(std::move(job));
}

asio::awaitable<std::expected<void, std::string>> run_icloud_action_locked(spine::AppState& state, std::string account_id,
                                                                           imap::ActionRequest request) {
  auto lock = icloud_action_lock_for_account(state, account_id);
  auto permit = co_await lock->acquire();
  if (request.password.empty()) co_return std::unexpected(std::string("No password stored for account"));
  co_return co_await run_action_blocking(std::move(request));
}

std::optional<std::string> trash_target_for(std::string_view sender) {
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!sender.empty() && is_space(sender.front())) sender.remove_prefix(1);
  while (!sender.empty() && is_space(sender.back())) sender.remove_suffix(1);
  if (sender.empty() || sender.size() > 254) return std::nullopt;
  std::string address(sender);
  for (char& c : address)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (std::count(address.begin(), address.end(), '@') != 1) return std::nullopt;
  for (unsigned char c : address) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '%' || c == '+' || c == '-' ||
                   c == '.' || c == '_';
    if (!allowed) return std::nullopt;
  }
  if (address.find('.', address.find('@')) == std::string::npos) return std::nullopt;
  return address;
}

}  // namespace mail
