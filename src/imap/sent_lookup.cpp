/*
 * Searches a Sent mailbox for one Message-ID on a fresh connection and reads the recipients off
 * the match. The steps depend on each other: a mailbox must be selected before UID SEARCH, and the
 * UID found there drives the header fetch. A search without hits is a normal answer, while failed
 * commands come back as error text.
 */
#include "imap/sent_lookup.h"

#include "imap/actions.h"
#include "imap/analysis.h"
#include "imap/fetch.h"
#include "imap/recipients.h"
#include "imap/sent_mailbox.h"
#include "imap/session.h"

#include <fmt/format.h>

#include <algorithm>

namespace imap {

namespace {

template <class T>
using Result = std::expected<T, std::string>;

// Pass a null `error` when the reason for a refusal does not matter, as for the preferred mailbox.
bool select(Session& session, const imap_client::MailboxName& name, std::string* error) {
  auto r = run_imap("SELECT", session, [&](Session& s) -> Result<void> {
    auto m = s.select(name);
    if (!m) return std::unexpected(m.error().message);
    return {};
  });
  if (!r && error) *error = r.error();
  return r.has_value();
}

// LOGOUT on the way out of every path once connected; its outcome does not matter.
struct LogoutOnExit {
  Session& session;
  ~LogoutOnExit() {
    // Destructors are noexcept by default, so an exception leaving this one would end the program.
    try {
      (void)session.logout();
    } catch (...) {
    }
  }
};

}  // namespace

Result<SentLookup> message_exists_in_sent_sync(std::string_view email, std::string_view password,
                                               std::string_view message_id,
                                               std::optional<std::string> preferred_mailbox) {
  auto quoted = imap_quoted_message_id(message_id);
  if (!quoted) return std::unexpected(quoted.error());

  auto connection = connect_sync_inner(email, password);
  if (!connection) return std::unexpected(connection.error());
  connection->socket.close();
  Session& session = connection->session;
  // Declared after `connection` and therefore destroyed before it, while the session it refers to
  // still exists.
  LogoutOnExit logout{session};

  std::optional<std::string> mailbox;
  // A name that cannot be encoded and a refused SELECT both leave `mailbox` empty, which leads
  // into the lookup below.
  if (preferred_mailbox) {
    auto name = imap_mailbox(*preferred_mailbox);
    if (name && select(session, *name, nullptr)) mailbox = *preferred_mailbox;
  }
  if (!mailbox) {
    auto found = find_sent_mailbox(session);
    if (!found) return std::unexpected(std::string("Could not locate a Sent mailbox on this account"));
    auto name = imap_mailbox(*found);
    if (!name) return std::unexpected(name.error());
    std::string error;
    if (!select(session, *name, &error)) return std::unexpected(fmt::format("SELECT {}: {}", *found, error));
    mailbox = std::move(*found);
  }

  std::string criteria = "HEADER Message-ID " + *quoted;
  auto hits = run_imap("UID SEARCH HEADER Message-ID", session, [&](Session& s) -> Result<std::vector<std::uint32_t>> {
    auto r = s.uid_search(criteria);
    if (!r) return std::unexpected("UID SEARCH HEADER Message-ID failed: " + r.error().message);
    return std::move(*r);
  });
  if (!hits) return std::unexpected(hits.error());
  // Not found is nullopt; a found message without addresses gives an empty vector instead. Callers
  // must keep the two apart.
  if (hits->empty()) return SentLookup{std::nullopt, *mailbox};

  // Several copies may match; hits 40, 12 and 31 fetch UID 12. The empty check above makes the
  // dereference valid.
  std::uint32_t lowest = *std::ranges::min_element(*hits);
  // PEEK keeps the fetch from setting \Seen on the message.
  auto fetched = fetch_bulk_uids(session, std::to_string(lowest), "(BODY.PEEK[HEADER.FIELDS (TO CC)])");
  if (!fetched) return std::unexpected(fetched.error());
  // The message can be expunged between search and fetch, which then counts as not found.
  if (fetched->empty()) return SentLookup{std::nullopt, *mailbox};

  const std::string* header = fetched_header_block(fetched->front());
  std::vector<std::string> recipients;
  if (header) {
    recipients = extract_sent_recipients(parse_header_raw(*header, "to"));
    auto cc = extract_sent_recipients(parse_header_raw(*header, "cc"));
    recipients.insert(recipients.end(), cc.begin(), cc.end());
  }
  // Each extraction removes duplicates within its own header only. To a, b and Cc b, c join as a,
  // b, b, c and leave here as a, b, c.
  return SentLookup{dedupe_preserve_order(std::move(recipients)), *mailbox};
}

}  // namespace imap
