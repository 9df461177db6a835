// One mail action (archive, trash, move, quarantine, label, mark read) on one
// message of one account, through the account's provider, with its
// "mail:action" events; and the command body around it, which finds the
// account and counts the result in "account:metric" events. Nothing here
// knows a provider by name.
#pragma once
#include "account_list/records.h"
#include "provider/provider.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

namespace mail {

inline constexpr const char* kQuarantineFolder = "Tandrel Quarantine";

// What a failed run still changed, for the metrics.
struct ActionEffects {
  bool marked_read = false;
};

// request.folder and request.label are the arguments as the interface sent
// them; the targets are worked out here. Emits "start", and "done" with the
// target on success.
asio::awaitable<std::expected<void, std::string>> execute_mail_action_for_account(
    spine::AppHandle h, accounts::Account account, provider::MailActionRequest request,
    ActionEffects* effects = nullptr);

// The command: "Account {} not found" when the id names no account; after a
// success "account:metric" "mark_read" (when asked) and "mail_action".
asio::awaitable<std::expected<void, std::string>> apply_mail_action(spine::AppHandle h, std::string account_id,
                                                                    provider::MailActionRequest request);

}  // namespace mail
