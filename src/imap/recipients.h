// Addresses of To, Cc and From values, for the Sent lookups of every
// provider and for matching a sender exactly. Pure functions.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace imap {

// The addresses of one header value, lower-cased, in order, without
// duplicates. Display names, quoted strings, comments and encoded words are
// removed first, so text there can never pass for an address.
std::vector<std::string> extract_sent_recipients(std::string_view header_value);

// Later exact duplicates removed; first occurrences keep their order.
std::vector<std::string> dedupe_preserve_order(std::vector<std::string> items);

}  // namespace imap
