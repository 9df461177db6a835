// A Message-ID taken from received mail, checked before it goes into a
// query: one local@domain token of dot-atom characters, at most one pair of
// angle brackets.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace imap {

std::expected<void, std::string> validate_rfc822_message_id(std::string_view id);

}  // namespace imap
