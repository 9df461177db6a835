// The Gmail reply transport: one built message sent with messages.send.
#pragma once
#include "gmail/api.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace gmail {

// The request body: "raw" in URL-safe base64 without padding, "threadId"
// (as given) only when it is not blank.
std::string send_body(std::string_view raw_message, const std::optional<std::string>& thread_id);

// The id of a messages.send answer: empty when it is missing or null.
std::expected<std::string, std::string> read_send_id(std::string_view json_text);

// The sent message's Gmail id (empty when the answer names none), or
// "Gmail send request: {}", "Gmail send {status}: {body}",
// "Gmail send parse: {}: {}".
asio::awaitable<std::expected<std::string, std::string>> send_gmail(ApiClient api, std::string raw_message,
                                                                   std::optional<std::string> thread_id);

}  // namespace gmail
