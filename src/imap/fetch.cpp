#include "imap/fetch.h"

#include "app/events.h"
#include "app/log.h"
#include "imap/analysis.h"
#include "platform/util/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

namespace imap {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

void emit_fraction(const FetchProgress* p, double fraction) {
  if (!p || !p->handle) return;
  app::emit(p->event, nlohmann::json{{"fraction", fraction}});
}

std::expected<std::vector<std::uint32_t>, std::string> guarded_search(Session& session, std::string_view label,
                                                                     const std::string& criteria, bool by_uid) {
  return run_imap(label, session, [&](Session& s) -> std::expected<std::vector<std::uint32_t>, std::string> {
    auto r = by_uid ? s.uid_search(criteria) : s.search(criteria);
    if (!r) return std::unexpected(std::string(label) + " failed: " + r.error().message);
    return std::move(*r);
  });
}

std::uint64_t now_unix_seconds() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

const std::string* fetched_header_block(const imap_client::Fetch& fetch) {
  for (const auto& s : fetch.sections)
    if (s.name.starts_with("BODY[HEADER") && s.data) return &*s.data;
  return fetch.header();
}

std::string id_set(const std::vector<std::uint32_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

std::vector<std::uint32_t> cap_recent_ids(std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  if (ids.size() > kMaxRecentIds) ids.erase(ids.begin(), ids.end() - kMaxRecentIds);
  return ids;
}

Ymd unix_days_to_ymd(std::uint64_t days) {
  auto leap = [](std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  std::uint64_t year = 1970;
  // Whole 400-year cycles first (146,097 days each), then year by year.
  year += (days / 146097) * 400;
  days %= 146097;
  for (;;) {
    std::uint64_t len = leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  static constexpr std::array<unsigned, 12> lengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned month = 1;
  for (unsigned m = 0; m < 12; ++m) {
    unsigned len = lengths[m] + (m == 1 && leap(year) ? 1 : 0);
    if (days < len) break;
    days -= len;
    ++month;
  }
  return Ymd{year, month, static_cast<unsigned>(days) + 1};
}

std::string imap_date_from_unix_seconds(std::uint64_t seconds) {
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Ymd d = unix_days_to_ymd(seconds / 86400);
  return fmt::format("{:02}-{}-{}", d.day, months[d.month - 1], d.year);
}

std::string imap_date_n_days_ago(std::uint64_t days) {
  std::uint64_t now = now_unix_seconds();
  std::uint64_t back = days > now / 86400 ? now : days * 86400;
  return imap_date_from_unix_seconds(now - back);
}

std::string bytes_to_string(std::string_view bytes) {
  std::string s = util::to_valid_utf8(bytes);
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string address_to_string(const imap_client::Address& a) {
  std::string mailbox = a.mailbox ? bytes_to_string(*a.mailbox) : "";
  std::string host = a.host ? bytes_to_string(*a.host) : "";
  std::string address = (!mailbox.empty() && !host.empty()) ? mailbox + "@" + host : (!mailbox.empty() ? mailbox : host);
  std::string name = a.name ? bytes_to_string(*a.name) : "";
  if (name.empty()) return address;
  if (name == address) return address;
  if (address.empty()) return name;
  return name + " <" + address + ">";
}

std::string addresses_to_string(const std::optional<std::vector<imap_client::Address>>& addresses) {
  std::string out;
  if (!addresses) return out;
  for (const auto& a : *addresses) {
    std::string s = address_to_string(a);
    if (s.empty()) continue;
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::optional<accounts::InboxMessage> parse_message(std::string_view account_id, const imap_client::Fetch& fetch) {
  accounts::InboxMessage m;
  m.account_id = std::string(account_id);
  if (fetch.internal_date) {
    if (auto ms = imap_client::parse_internal_date(*fetch.internal_date); ms && *ms >= 0)
      m.internal_date_ms = static_cast<std::uint64_t>(*ms);
  }
  const std::string* header_ptr = fetch.header();
  std::string_view header = header_ptr ? std::string_view(*header_ptr) : std::string_view();
  auto flags = detect_auto_flags(header);
  m.auto_submitted = flags.auto_submitted;
  m.bulk = flags.bulk;
  m.is_read = fetch.has_flag("\\Seen");
  m.uid = fetch.uid;
  m.seq = fetch.seq;

  if (fetch.envelope) {
    const auto& e = *fetch.envelope;
    m.from = addresses_to_string(e.from);
    if (m.from.empty()) return std::nullopt;
    m.subject = e.subject ? normalize_header_value(bytes_to_string(*e.subject)) : "";
    m.to = addresses_to_string(e.to);
    m.cc = non_empty(addresses_to_string(e.cc));
    if (e.message_id) m.message_id = non_empty(bytes_to_string(*e.message_id));
    m.inbound_authenticated = detect_inbound_authenticated(header, m.from, icloud_auth_results_trust());
    return m;
  }

  const std::string* rest = fetch.body();
  if (!rest) rest = fetch.text();
  MessageAnalysis a = analyse_message(header, rest ? std::string_view(*rest) : std::string_view(), icloud_auth_results_trust());
  if (a.from.empty()) return std::nullopt;
  m.from = std::move(a.from);
  m.sender = std::move(a.sender);
  m.subject = std::move(a.subject);
  m.to = std::move(a.to);
  m.cc = std::move(a.cc);
  m.list_id = std::move(a.list_id);
  m.list_post = std::move(a.list_post);
  m.unsubscribe_links = std::move(a.unsubscribe_links);
  m.one_click_unsubscribe_url = std::move(a.one_click_unsubscribe_url);
  m.message_id = std::move(a.message_id);
  m.in_reply_to = std::move(a.in_reply_to);
  m.references = std::move(a.references);
  m.body = std::move(a.body);
  m.subscription_score = a.subscription_score;
  m.inbound_authenticated = a.inbound_authenticated;
  return m;
}

std::expected<std::vector<imap_client::Fetch>, std::string> fetch_bulk_seqs(Session& session, std::string_view set,
                                                                           std::string_view items) {
  return run_imap("FETCH", session, [&](Session& s) -> std::expected<std::vector<imap_client::Fetch>, std::string> {
    auto r = s.fetch(set, items);
    if (!r) return std::unexpected("FETCH failed: " + r.error().message);
    return std::move(*r);
  });
}

std::expected<std::vector<imap_client::Fetch>, std::string> fetch_bulk_uids(Session& session, std::string_view set,
                                                                           std::string_view items) {
  return run_imap("UID FETCH", session,
                  [&](Session& s) -> std::expected<std::vector<imap_client::Fetch>, std::string> {
                    auto r = s.uid_fetch(set, items);
                    if (!r) return std::unexpected("UID FETCH failed: " + r.error().message);
                    return std::move(*r);
                  });
}

std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_messages_by_identifier_set(
    Session& session, std::string_view account_id, const std::vector<std::uint32_t>& ids, std::string_view items,
    const FetchProgress* progress, const FetchOperation& bulk, const FetchOperation& single,
    std::vector<std::uint32_t>* failed) {
  std::vector<accounts::InboxMessage> records;
  const double base = progress ? progress->base : 0;
  const double span = progress ? progress->span : 0;
  if (ids.empty()) {
    emit_fraction(progress, base + span);
    return records;
  }
  auto start = Clock::now();
  std::string set = id_set(ids);
  log_imap("fetch.messages.start", account_id, std::nullopt, fmt::format("fetching {} identifiers", ids.size()));

  auto answers = bulk(session, set, items);
  if (answers) {
    const std::size_t total = answers->size();
    log_imap("fetch.messages.bulk.ok", account_id, std::nullopt,
             fmt::format("bulk fetch returned {} messages in {} ms", total, elapsed_ms(start)));
    for (std::size_t k = 1; k <= total; ++k) {
      if (auto rec = parse_message(account_id, (*answers)[k - 1])) records.push_back(std::move(*rec));
      if (k % 20 == 0 || k == total) emit_fraction(progress, base + span * static_cast<double>(k) / total);
    }
  } else {
    log_imap("fetch.messages.bulk.err", account_id, std::nullopt, fmt::format("bulk fetch error: {}", answers.error()));
    log_imap("fetch.messages.bulk.fallback", account_id, std::nullopt,
             "bulk fetch failed, falling back to single-message fetches");
    const std::size_t n = ids.size();
    for (std::size_t k = 1; k <= n; ++k) {
      std::uint32_t id = ids[k - 1];
      log_imap("fetch.messages.single.start", account_id, std::nullopt, fmt::format("id={} index={}/{}", id, k, n));
      auto one = single(session, std::to_string(id), items);
      if (!one) {
        log_imap("fetch.messages.single.err", account_id, std::nullopt, fmt::format("id={} error={}", id, one.error()));
        if (failed) failed->push_back(id);
        continue;
      }
      for (const auto& f : *one)
        if (auto rec = parse_message(account_id, f)) records.push_back(std::move(*rec));
      log_imap("fetch.messages.single.done", account_id, std::nullopt,
               fmt::format("id={} parsed={} so far={}", id, one->size(), records.size()));
      emit_fraction(progress, base + span * static_cast<double>(k) / n);
    }
  }
  emit_fraction(progress, base + span);
  log_imap("fetch.messages.done", account_id, std::nullopt,
           fmt::format("finished in {} ms with {} parsed messages", elapsed_ms(start), records.size()));
  return records;
}

std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_inbox_messages_sync(
    std::string_view email, std::string_view password, std::string_view account_id, std::string_view provider,
    std::uint32_t days, const app::AppHandle* handle, double progress_base, double progress_span) {
  auto start = Clock::now();
  log_imap("icloud.fetch.start", account_id, email, fmt::format("days={}", days));
  auto conn = connect_sync_inner(email, password);
  if (!conn) return std::unexpected(conn.error());
  conn->socket.close();
  Session& session = conn->session;

  auto select_start = Clock::now();
  auto mailbox = select_inbox(session);
  if (!mailbox) return std::unexpected(mailbox.error());
  log_imap("icloud.fetch.select", account_id, email,
           fmt::format("INBOX exists={} uid_next={} in {} ms", mailbox->exists, format_optional(mailbox->uid_next),
                       elapsed_ms(select_start)));

  std::string date = imap_date_n_days_ago(std::min(days, kMaxRecentDays));
  log_imap("icloud.fetch.search.start", account_id, email, fmt::format("query=SINCE {}", date));
  auto search_start = Clock::now();
  auto found = guarded_search(session, "SEARCH", "SINCE " + date, false);
  if (!found) return std::unexpected(found.error());
  log_imap("icloud.fetch.search.done", account_id, email,
           fmt::format("found {} sequences in {} ms", found->size(), elapsed_ms(search_start)));
  auto seqs = cap_recent_ids(std::move(*found));
  log_imap("icloud.fetch.mode", account_id, email, fmt::format("provider={} fetch_spec={}", provider, kFetchItems));

  FetchProgress progress{handle, "inbox:fetch:progress", progress_base, progress_span};
  auto records = fetch_messages_by_identifier_set(session, account_id, seqs, kFetchItems, &progress, fetch_bulk_seqs,
                                                  fetch_bulk_seqs);
  if (!records) return records;
  for (auto& r : *records) r.uid_validity = mailbox->uid_validity;
  log_imap("icloud.fetch.done", account_id, email, fmt::format("completed in {} ms", elapsed_ms(start)));
  return records;
}

std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_inbox_messages_since_selected_session(
    Session& session, std::string_view account_id, std::string_view provider, std::uint64_t since_ms) {
  std::string date = imap_date_from_unix_seconds(since_ms / 1000);
  log_imap("watch.fetch_since.start", account_id, std::nullopt,
           fmt::format("query=SINCE {} since_ms={}", date, since_ms));
  auto start = Clock::now();
  auto found = guarded_search(session, "SEARCH", "SINCE " + date, false);
  if (!found) return std::unexpected(found.error());
  auto seqs = cap_recent_ids(std::move(*found));
  log_imap("watch.fetch_since.mode", account_id, std::nullopt,
           fmt::format("provider={} fetch_spec={}", provider, kFetchItems));
  auto records =
      fetch_messages_by_identifier_set(session, account_id, seqs, kFetchItems, nullptr, fetch_bulk_seqs, fetch_bulk_seqs);
  if (!records) return records;
  log_imap("watch.fetch_since.done", account_id, std::nullopt, fmt::format("completed in {} ms", elapsed_ms(start)));
  std::erase_if(*records, [&](const accounts::InboxMessage& m) {
    return m.internal_date_ms && *m.internal_date_ms <= since_ms;
  });
  return records;
}

std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_new_mail_since_checkpoint(
    Session& session, std::string_view account_id, std::uint32_t& checkpoint, std::string_view items) {
  if (checkpoint == UINT32_MAX) return std::vector<accounts::InboxMessage>{};
  auto found = guarded_search(session, "UID SEARCH", fmt::format("UID {}:*", checkpoint + 1), true);
  if (!found) return std::unexpected(found.error());
  // "n:*" always includes the highest UID, even one at or below the checkpoint.
  std::vector<std::uint32_t> uids;
  for (auto uid : *found)
    if (uid > checkpoint) uids.push_back(uid);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());

  std::vector<std::uint32_t> failed;
  auto records =
      fetch_messages_by_identifier_set(session, account_id, uids, items, nullptr, fetch_bulk_uids, fetch_bulk_uids, &failed);
  if (!records) return records;
  if (failed.empty()) {
    if (!uids.empty()) checkpoint = uids.back();
  } else {
    // Stop below the first message that could not be fetched.
    std::uint32_t first_failed = *std::min_element(failed.begin(), failed.end());
    for (auto uid : uids)
      if (uid < first_failed) checkpoint = std::max(checkpoint, uid);
  }
  return records;
}

accounts::NewMailEvent to_new_mail_event(const accounts::InboxMessage& m, std::optional<std::uint32_t> uid_validity) {
  accounts::NewMailEvent e;
  e.account_id = m.account_id;
  e.seq = m.seq;
  e.uid = m.uid;
  e.uid_validity = uid_validity;
  e.internal_date_ms = m.internal_date_ms;
  e.from = m.from;
  e.sender = m.sender;
  e.subject = m.subject;
  e.to = m.to;
  e.cc = m.cc;
  e.body = m.body;
  e.message_id = m.message_id;
  e.thread_id = m.thread_id;
  e.unsubscribe_links = m.unsubscribe_links;
  e.one_click_unsubscribe_url = m.one_click_unsubscribe_url;
  e.list_id = m.list_id;
  e.in_reply_to = m.in_reply_to;
  e.references = m.references;
  e.auto_submitted = m.auto_submitted;
  e.bulk = m.bulk;
  e.inbound_authenticated = m.inbound_authenticated;
  return e;
}

void emit_inbox_message(const app::AppHandle&, const accounts::InboxMessage& m,
                        std::optional<std::uint32_t> uid_validity) {
  auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
  log_imap("mail.new", m.account_id, std::nullopt,
           fmt::format("seq={} uid={} uid_validity={} message_id={} from={} subject={}", m.seq, opt(m.uid),
                       opt(uid_validity), m.message_id.value_or("-"), app::quote_for_log(m.from),
                       app::quote_for_log(m.subject)));
  try {
    accounts::Json payload = to_new_mail_event(m, uid_validity);
    app::emit("mail:new", payload);
  } catch (...) {
    // A failure to emit is not the fetch's failure.
  }
}

}  // namespace imap
