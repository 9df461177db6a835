/*
 * Chooses the Sent mailbox from the server's LIST answer, trusting the \Sent flag before
 * well-known names. The choice itself needs no connection.
 */
#include "imap/sent_mailbox.h"

#include <algorithm>

namespace imap {

namespace {

// Folds A to Z alone; other bytes must match exactly. Sizes are compared first because std::equal
// reads as many bytes of b as a has.
bool iequals_ascii(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::string> pick_sent_mailbox(const std::vector<imap_client::ListData>& mailboxes) {
  for (const auto& m : mailboxes)
    if (std::ranges::find(m.flags, "\\Sent") != m.flags.end()) return m.name;
  // Names form the outer loop, so their rank beats list order: "Sent Messages" wins even when
  // "Sent" is listed earlier.
  for (std::string_view wanted : {"sent messages", "sent", "sent items"})
    for (const auto& m : mailboxes)
      if (iequals_ascii(m.name, wanted)) return m.name;
  return std::nullopt;
}

std::expected<std::string, std::string> find_sent_mailbox(Session& session) {
  return run_imap("LIST", session, [](Session& s) -> std::expected<std::string, std::string> {
    auto l = s.list("", "*");
    if (!l) return std::unexpected("LIST failed: " + l.error().message);
    if (auto name = pick_sent_mailbox(*l)) return *name;
    return std::unexpected(std::string("Could not locate a Sent mailbox on this account"));
  });
}

}  // namespace imap
