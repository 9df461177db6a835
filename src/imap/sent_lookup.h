// Whether a message with a given Message-ID is in an iCloud account's Sent
// mailbox, and to whom it went. Blocking; one connection per call.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imap {

struct SentLookup {
  // Present exactly when found: the lower-cased To then Cc addresses, once each.
  std::optional<std::vector<std::string>> recipients;
  // The mailbox searched, to be passed back as `preferred_mailbox` next time.
  std::string mailbox;
};

// The Message-ID may come with or without angle brackets; it is checked and
// quoted before anything is sent. A preferred mailbox that cannot be selected
// is dropped quietly in favour of the one the mailbox list names.
std::expected<SentLookup, std::string> message_exists_in_sent_sync(std::string_view email, std::string_view password,
                                                                  std::string_view message_id,
                                                                  std::optional<std::string> preferred_mailbox);

}  // namespace imap
