// The automatic-reply command: one reply from the account that received a
// message, within the day's cap and the one-reply-per-sender rule, through
// the account's provider. The reply is counted under the limits' lock before
// anything is sent and given back when the send fails.
#pragma once
#include "provider/provider.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auto_reply {

struct AutoReplyRequest {
  std::string account_id;
  std::optional<std::string> original_message_id;  // the Message-ID header
  std::optional<std::string> original_api_id;      // the provider's id (Gmail, Graph)
  std::optional<std::string> thread_id;
  std::string to;  // a bare address or "Name <address>"
  std::string body_text;
};

// Builds a reply whose recipient, body and In-Reply-To are set, from the
// account's address: the envelope sender, the new Message-ID, the whole
// message, its HTML part and the logo it shows. Fails only where the
// builder refuses a header value.
std::expected<void, std::string> build_outgoing_reply(provider::OutgoingReply& reply, std::string_view account_email);

// The provider's message id of the sent reply (empty when it names none),
// or the failure text: the refusals "auto_reply_dedupe: ..." and
// "auto_reply_cap: ..." leave the limits as they were, and so does every
// failed send.
asio::awaitable<std::expected<std::string, std::string>> send_auto_reply(spine::AppHandle h, AutoReplyRequest request);

}  // namespace auto_reply
