/*
 * Finds subscriptions in recent INBOX mail and returns one candidate per list, group address or
 * sender, the most frequent first. scan_subscriptions_sync hands fetch_window_through_drops a
 * callback that connects, selects, searches and returns the open session with its message numbers.
 * The fetched messages then go to group_subscription_candidates, which needs no connection. There
 * each message is filtered, given an identity by group_of, and either starts a candidate or raises
 * the count of an existing one.
 */
#include "imap/subscription_scan.h"

#include "spine/events.h"
#include "imap/analysis.h"
#include "imap/fetch.h"
#include "imap/session.h"
#include "platform/imap_client/ascii.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace imap {

namespace {

template <class T>
using Result = std::expected<T, std::string>;

// Matters just for messages without unsubscribe links: a score of 49 is skipped, 50 is kept.
constexpr int kMinSubscriptionScore = 50;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Only a name written before the address counts; a bare address has none.
std::string display_name(std::string_view from) {
  auto lt = from.find('<');
  if (lt == std::string_view::npos) return {};
  std::string_view name = trim(from.substr(0, lt));
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return std::string(trim(name));
}

std::string domain_of(std::string_view key) {
  auto at = key.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view rest = key.substr(at + 1);
  return std::string(rest.substr(0, rest.find('@')));
}

struct Group {
  std::string key;
  std::string name;
  accounts::SubscriptionDeliveryKind kind;
  // Tells a List-Id key from a List-Post address, since both carry Kind::List.
  bool by_list_id = false;
};

// Picks the identity in falling order of precision: List-Id, List-Post address, first To address
// other than the owner, then the sender. `owner` must arrive trimmed and lower-cased because it is
// compared exactly. Returns nullopt when none of the four yields a key.
std::optional<Group> group_of(const accounts::InboxMessage& m, const std::string& owner) {
  using Kind = accounts::SubscriptionDeliveryKind;
  if (m.list_id) {
    std::string key = imap_client::ascii::lower(trim(*m.list_id));
    // A blank List-Id does not end the search; the message falls through to the next rule.
    if (!key.empty()) {
      std::string name = display_name(m.from);
      return Group{key, name.empty() ? key : name, Kind::List, true};
    }
  }
  if (m.list_post)
    if (auto post = extract_list_post_email(*m.list_post)) return Group{*post, *post, Kind::List};
  for (const auto& to : extract_emails_from_header(m.to))
    if (to != owner) return Group{to, to, Kind::Group};
  if (auto sender = extract_sender_email(m.from)) return Group{*sender, display_name(m.from), Kind::Direct};
  return std::nullopt;
}

accounts::SubscriptionCandidate candidate_from(const accounts::InboxMessage& m, Group g) {
  accounts::SubscriptionCandidate c;
  c.domain = domain_of(g.key);
  c.sample_subject = m.subject;
  std::string address = extract_sender_email(m.from).value_or("");
  std::string name = display_name(m.from);
  c.sample_from = !name.empty() && name != address ? fmt::format("{} <{}>", name, address) : address;
  auto to = extract_emails_from_header(m.to);
  c.sample_to = to.empty() ? g.key : to.front();
  c.count = 1;
  c.unsubscribe_links = m.unsubscribe_links;
  c.delivery_kind = g.kind;
  c.is_list_subscription = g.kind == accounts::SubscriptionDeliveryKind::List;
  // Keeps the header value as received, while `email` below gets the trimmed, lower-cased key. For
  // such groups `email` therefore holds a List-Id, which need not be an address.
  if (g.by_list_id) c.list_id = m.list_id;
  // The moves come last because domain_of and sample_to read g.key further up.
  c.email = std::move(g.key);
  c.name = std::move(g.name);
  return c;
}

}  // namespace

// The first message of a group supplies its name, samples and unsubscribe links; later ones add to
// the count alone. Message order therefore decides which sample is shown.
std::vector<accounts::SubscriptionCandidate> group_subscription_candidates(
    const std::vector<accounts::InboxMessage>& messages, std::string_view account_email) {
  std::string owner = imap_client::ascii::lower(trim(account_email));
  std::vector<accounts::SubscriptionCandidate> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& m : messages) {
    if (m.unsubscribe_links.empty() && m.subscription_score < kMinSubscriptionScore) continue;
    auto group = group_of(m, owner);
    if (!group) continue;
    // A List-Id, a list's posting address, a group address and a sender may
    // read alike ("List-Id: colleague@example.com"); each is its own
    // subscription.
    std::string space = group->by_list_id ? "list-id" : std::string(accounts::to_string(group->kind));
    // Stores the position the new candidate is about to take, so each fresh entry must be followed
    // by the push_back below. Positions stay valid when the vector reallocates, which pointers
    // would not.
    auto [it, fresh] = index.try_emplace(space + ' ' + group->key, out.size());
    if (!fresh) {
      ++out[it->second].count;
      continue;
    }
    out.push_back(candidate_from(m, std::move(*group)));
  }
  // Stable, so equal counts keep their order of first appearance: counts A 2, B 5, C 2 become B,
  // A, C.
  std::ranges::stable_sort(out, std::ranges::greater{}, &accounts::SubscriptionCandidate::count);
  return out;
}

Result<std::vector<accounts::SubscriptionCandidate>> scan_subscriptions_sync(std::string_view email,
                                                                            std::string_view password,
                                                                            std::string_view provider,
                                                                            double progress_base, double progress_span,
                                                                            std::uint32_t days,
                                                                            const spine::AppHandle* handle) {
  bool none_found = false;
  // Opens a complete window from scratch, so it can be run again after a lost connection. SELECT
  // has to precede the search because the criteria use its message count and the numbers found
  // belong to the selected mailbox.
  auto open = [&]() -> Result<OpenedWindow> {
    auto connection = connect_sync_inner(email, password);
    if (!connection) return std::unexpected(connection.error());
    connection->socket.close();
    Session& session = connection->session;

    auto selected = guarded_select(session);
    if (!selected) return std::unexpected(selected.error());

    std::string criteria =
        recent_search_criteria(selected->exists, imap_date_n_days_ago(std::min(days, kMaxRecentDays)));
    auto found = run_imap("SEARCH", session, [&](Session& s) -> Result<std::vector<std::uint32_t>> {
      auto r = s.search(criteria);
      if (!r) return std::unexpected("SEARCH failed: " + r.error().message);
      return std::move(*r);
    });
    if (!found) return std::unexpected(found.error());
    // Read before the move on the next line empties `found`. Assigned anew on each run, so the
    // latest search decides.
    none_found = found->empty();
    auto seqs = cap_recent_ids(std::move(*found));
    if (!none_found)
      log_imap("scan.fetch.mode", email, email, fmt::format("provider={} fetch_spec={}", provider, kFetchItems));
    // `session` refers into `connection` and must not be used after this move.
    return OpenedWindow{std::move(*connection), std::move(seqs), selected->uid_validity};
  };
  FetchProgress progress{handle, "scan:progress", progress_base, progress_span};
  auto messages = fetch_window_through_drops(email, open, &progress);
  if (!messages) return std::unexpected(messages.error());
  if (none_found) return std::vector<accounts::SubscriptionCandidate>{};
  return group_subscription_candidates(*messages, email);
}

}  // namespace imap
