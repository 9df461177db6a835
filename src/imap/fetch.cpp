#include "imap/fetch.h"

#include "spine/events.h"
#include "spine/log.h"
#include "imap/analysis.h"
#include "provider/provider.h"
#include "platform/runtime/runtime.h"
#include "platform/util/url.h"

#include <asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace imap {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

void emit_fraction(const FetchProgress* p, double fraction) {
  if (!p || !p->handle) return;
  spine::emit(p->event, nlohmann::json{{"fraction", fraction}});
}

std::expected<std::vector<std::uint32_t>, std::string> guarded_search(Session& session, std::string_view label,
                                                                     const std::string& criteria, bool by_uid) {
  return run_imap(label, session, [&](Session& s) -> std::expected<std::vector<std::uint32_t>, std::string> {
    auto r = by_uid ? s.uid_search(criteria) : s.search(criteria);
    if (!r) return std::unexpected(std::string(label) + " failed: " + r.error().message);
    return std::move(*r);
  });
}

constexpr std::string_view kSizeItems = "(UID RFC822.SIZE)";
constexpr std::string_view kSizeAndDateItems = "(UID RFC822.SIZE INTERNALDATE)";
// A message whose size the server did not tell counts as this many bytes.
constexpr std::uint64_t kUnknownSize = 1u << 20;
// Chunks of this many messages when the sizes cannot be asked.
constexpr std::size_t kChunkWithoutSizes = 20;
constexpr std::size_t kParseHelpers = 3;
// The identifiers a line about failing messages names; the rest is a count.
constexpr std::size_t kRefusedShown = 5;

using Records = std::vector<accounts::InboxMessage>;

std::optional<std::uint32_t> key_of(const imap_client::Fetch& f, IdKind kind) {
  return kind == IdKind::uid ? f.uid : std::optional<std::uint32_t>(f.seq);
}

// Parses the answers of one chunk on threads of the blocking pool and on the
// caller's, in their order. The caller joins by parsing what is left, so the
// work ends even when every pool thread is busy.
class ParseBatch : public std::enable_shared_from_this<ParseBatch> {
 public:
  ParseBatch(std::string_view account_id, std::vector<imap_client::Fetch> answers)
      : account_id_(account_id), answers_(std::move(answers)), n_(answers_.size()), out_(n_) {
    ids_.reserve(n_);
    for (const auto& f : answers_) ids_.push_back(f.uid ? *f.uid : f.seq);
  }

  // The UID (else the sequence number) of each answer, in order.
  const std::vector<std::uint32_t>& ids() const { return ids_; }

  void start() {
    std::size_t helpers = std::min(kParseHelpers, n_ / 4);
    for (std::size_t i = 0; i < helpers; ++i)
      asio::post(rt::runtime().blocking(), [self = shared_from_this()] { self->work(); });
  }

  std::vector<std::optional<accounts::InboxMessage>> join() {
    work();
    std::unique_lock lock(mutex_);
    all_done_.wait(lock, [&] { return done_ == n_; });
    answers_.clear();
    answers_.shrink_to_fit();
    if (error_) std::rethrow_exception(error_);
    return std::move(out_);
  }

 private:
  void work() {
    for (;;) {
      std::size_t i = next_.fetch_add(1);
      if (i >= n_) return;
      std::exception_ptr error;
      try {
        out_[i] = parse_message(account_id_, answers_[i]);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      if (error && !error_) error_ = error;
      if (++done_ == n_) all_done_.notify_all();
    }
  }

  std::string account_id_;
  std::vector<imap_client::Fetch> answers_;
  std::vector<std::uint32_t> ids_;
  const std::size_t n_;
  std::vector<std::optional<accounts::InboxMessage>> out_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable all_done_;
  std::size_t done_ = 0;
  std::exception_ptr error_;
};

// True when the answer dates the message at or before the window's start,
// read exactly as parse_message reads the date.
bool dated_before(const imap_client::Fetch& f, const DateWindow& window) {
  if (!f.internal_date) return false;
  auto ms = imap_client::parse_internal_date(*f.internal_date);
  return ms && *ms >= 0 && static_cast<std::uint64_t>(*ms) <= window.after_ms;
}

// The identifiers in chunks of at most kFetchChunkBytes (one message at
// least), from the sizes the server tells first, so that no bulk answer
// holds more than that in memory. With a window the same answer tells the
// dates: what it dates before the window goes to `older`, not to a chunk.
std::expected<std::vector<std::vector<std::uint32_t>>, std::string> plan_chunks(
    Session& session, std::string_view account_id, const std::vector<std::uint32_t>& ids, const FetchOperation& bulk,
    IdKind kind, std::vector<std::pair<std::uint32_t, std::uint32_t>>& told, bool always_sized, DateWindow* window,
    std::vector<std::uint32_t>& older) {
  std::vector<std::vector<std::uint32_t>> chunks;
  if (ids.empty() || (ids.size() == 1 && !always_sized && !window)) {
    chunks.push_back(ids);
    return chunks;
  }
  auto sized = bulk(session, id_set(ids), window ? kSizeAndDateItems : kSizeItems);
  if (!sized) {
    if (!session.usable()) return std::unexpected(sized.error());
    log_imap("fetch.messages.sizes.err", account_id, std::nullopt,
             fmt::format("size query error: {}; fetching {} messages at a time", sized.error(), kChunkWithoutSizes));
    for (std::size_t i = 0; i < ids.size(); i += kChunkWithoutSizes)
      chunks.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i),
                          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kChunkWithoutSizes)));
    return chunks;
  }
  std::unordered_map<std::uint32_t, std::uint64_t> sizes;
  std::unordered_set<std::uint32_t> before_window;
  for (const auto& f : *sized) {
    auto key = key_of(f, kind);
    if (key && f.rfc822_size) sizes[*key] = *f.rfc822_size;
    if (f.uid) told.emplace_back(f.seq, *f.uid);
    if (key && window && dated_before(f, *window)) {
      before_window.insert(*key);
      if (f.uid) window->older.push_back(*f.uid);
    }
  }
  std::uint64_t bytes = 0;
  for (auto id : ids) {
    if (before_window.contains(id)) {
      older.push_back(id);
      continue;
    }
    auto it = sizes.find(id);
    std::uint64_t size = it == sizes.end() ? kUnknownSize : it->second;
    if (chunks.empty() || (bytes > 0 && bytes + size > kFetchChunkBytes)) {
      chunks.emplace_back();
      bytes = 0;
    }
    chunks.back().push_back(id);
    bytes += size;
  }
  return chunks;
}

// A sequence number and UID one answer tied together: the number as at the
// answer's end, and how many EXPUNGE notices the session had heard then.
struct Tie {
  std::uint32_t seq;
  std::uint32_t uid;
  std::uint64_t heard;
  bool of_record;  // from a message's own answer, not the sizes
};

// Answers from separate FETCH commands (the sizes, chunks, single fetches)
// must agree too: a later number names a later message. Each tie is first
// brought to today's numbering through the EXPUNGEs heard after its answer
// (`expunged`: those heard after the first `from`), so that a message
// expunged meanwhile neither hides a swap nor looks like one. Takes out
// every record whose tie stands against another; answers their identifiers.
std::vector<std::uint32_t> drop_disordered(Records& records, const std::vector<Tie>& ties, std::uint64_t from,
                                           const std::vector<std::uint32_t>& expunged, IdKind kind) {
  using Pair = std::pair<std::uint32_t, std::uint32_t>;  // sequence number, UID
  std::vector<std::optional<Pair>> now(ties.size());
  for (std::size_t t = 0; t < ties.size(); ++t) {
    std::uint32_t seq = ties[t].seq;
    for (std::size_t e = static_cast<std::size_t>(ties[t].heard - from); seq != 0 && e < expunged.size(); ++e) {
      if (seq == expunged[e]) seq = 0;
      else if (seq > expunged[e]) --seq;
    }
    if (seq != 0) now[t] = Pair{seq, ties[t].uid};
  }
  std::vector<Pair> pairs;
  for (const auto& p : now)
    if (p) pairs.push_back(*p);
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  const std::size_t n = pairs.size();
  // Per pair: the highest UID at any lower number, the lowest at any higher
  // number, and whether its own number is claimed by another UID.
  std::vector<std::int64_t> top_before(n, -1), low_after(n, INT64_MAX);
  std::vector<bool> shared(n, false);
  std::int64_t top = -1;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j < n && pairs[j].first == pairs[i].first) ++j;
    for (std::size_t k = i; k < j; ++k) {
      top_before[k] = top;
      shared[k] = j - i > 1;
    }
    for (std::size_t k = i; k < j; ++k) top = std::max<std::int64_t>(top, pairs[k].second);
    i = j;
  }
  std::int64_t low = INT64_MAX;
  for (std::size_t j = n; j > 0;) {
    std::size_t i = j;
    while (i > 0 && pairs[i - 1].first == pairs[j - 1].first) --i;
    for (std::size_t k = i; k < j; ++k) low_after[k] = low;
    for (std::size_t k = i; k < j; ++k) low = std::min<std::int64_t>(low, pairs[k].second);
    j = i;
  }
  std::set<Pair> bad_now;
  for (std::size_t k = 0; k < n; ++k) {
    if (shared[k] || top_before[k] >= pairs[k].second || low_after[k] <= pairs[k].second) bad_now.insert(pairs[k]);
  }
  // The records go by the number their own answer gave them.
  std::set<Pair> bad;
  for (std::size_t t = 0; t < ties.size(); ++t)
    if (ties[t].of_record && now[t] && bad_now.contains(*now[t])) bad.insert({ties[t].seq, ties[t].uid});
  std::vector<std::uint32_t> ids;
  if (bad.empty()) return ids;
  Records kept;
  for (auto& m : records) {
    if (m.uid && bad.contains({m.seq, *m.uid})) ids.push_back(kind == IdKind::uid ? *m.uid : m.seq);
    else kept.push_back(std::move(m));
  }
  records = std::move(kept);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::uint64_t now_unix_seconds() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

namespace {

// What was reported as left out, by account and message, for the program's
// run; the oldest are forgotten first.
constexpr std::size_t kRememberedSkips = 20'000;
std::mutex g_skipped_mutex;
std::unordered_set<std::string> g_skipped;
std::deque<std::string> g_skipped_order;

// The keys not reported before, each now remembered.
std::vector<bool> first_reports(const std::vector<std::string>& keys) {
  std::lock_guard lock(g_skipped_mutex);
  std::vector<bool> out;
  for (const auto& k : keys) {
    out.push_back(g_skipped.insert(k).second);
    if (!out.back()) continue;
    g_skipped_order.push_back(k);
    if (g_skipped_order.size() > kRememberedSkips) {
      g_skipped.erase(g_skipped_order.front());
      g_skipped_order.pop_front();
    }
  }
  return out;
}

void emit_skipped(nlohmann::ordered_json payload) {
  try {
    spine::emit("mail:skipped", payload);
  } catch (...) {
    // A failure to report is not the fetch's failure.
  }
}

}  // namespace

void report_no_from(std::string_view account_id, std::optional<std::uint32_t> uid_validity,
                    const std::vector<std::uint32_t>& uids) {
  std::vector<std::string> keys;
  for (auto uid : uids)
    keys.push_back(fmt::format("{}\n{}:{}", account_id, format_optional(uid_validity), uid));
  auto first = first_reports(keys);
  std::vector<std::uint32_t> fresh;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (!first[i]) continue;
    fresh.push_back(uids[i]);
    log_imap("fetch.messages.no_from", account_id, std::nullopt,
             fmt::format("uid={} left out: the message has no From header", uids[i]));
  }
  if (fresh.empty()) return;
  log_imap("fetch.messages.no_from.total", account_id, std::nullopt,
           fmt::format("count={} uids={}", fresh.size(), id_set(fresh)));
  emit_skipped({{"accountId", std::string(account_id)}, {"count", fresh.size()}, {"reason", "no_from"}, {"uids", fresh}});
}

void report_no_from(std::string_view account_id, std::string_view provider, const std::vector<std::string>& ids) {
  std::vector<std::string> keys;
  for (const auto& id : ids) keys.push_back(fmt::format("{}\n{}", account_id, id));
  auto first = first_reports(keys);
  std::vector<std::string> fresh;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!first[i]) continue;
    fresh.push_back(ids[i]);
    spine::write_log_line(fmt::format("[tandrel:{}] stage=fetch.messages.no_from account_id={} message_id={} left out: "
                                      "the message has no From header",
                                      provider, account_id, spine::quote_for_log(ids[i])));
  }
  if (fresh.empty()) return;
  emit_skipped(
      {{"accountId", std::string(account_id)}, {"count", fresh.size()}, {"messageIds", fresh}, {"reason", "no_from"}});
}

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

std::string recent_search_criteria(std::uint32_t exists, std::string_view date) {
  if (exists <= kMaxRecentIds) return fmt::format("SINCE {}", date);
  return fmt::format("{}:* SINCE {}", exists - (kMaxRecentIds - 1), date);
}

std::vector<std::uint32_t> cap_recent_ids(std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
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
  m.list_unsubscribe = a.list_unsubscribe;
  m.list_post = std::move(a.list_post);
  m.unsubscribe_links = std::move(a.unsubscribe_links);
  m.one_click_unsubscribe_url = std::move(a.one_click_unsubscribe_url);
  m.message_id = std::move(a.message_id);
  m.in_reply_to = std::move(a.in_reply_to);
  m.references = std::move(a.references);
  m.body = std::move(a.body);
  m.content_headers = std::move(a.content_headers);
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
    Session& session, std::string_view account_id, const std::vector<std::uint32_t>& requested, std::string_view items,
    const FetchProgress* progress, const FetchOperation& bulk, const FetchOperation& single,
    std::vector<std::uint32_t>* failed, IdKind kind, std::vector<std::uint32_t>* untried, Narrowing* narrow,
    std::size_t* refused_count, DateWindow* window) {
  Records records;
  const double base = progress ? progress->base : 0;
  const double span = progress ? progress->span : 0;
  std::vector<std::uint32_t> ids;
  {
    std::unordered_set<std::uint32_t> seen;
    for (auto id : requested)
      if (seen.insert(id).second) ids.push_back(id);
  }
  if (ids.empty()) {
    emit_fraction(progress, base + span);
    return records;
  }
  auto start = Clock::now();
  log_imap("fetch.messages.start", account_id, std::nullopt, fmt::format("fetching {} identifiers", ids.size()));

  // The numbers and UIDs the size answer tied together: every later answer
  // must agree with them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> told;
  const std::uint64_t expunges_before_sizes = session.expunges_heard();
  // Narrowing goes by UID: numbers need the size answer's UIDs, also for one.
  std::vector<std::uint32_t> older;
  auto chunks = plan_chunks(session, account_id, ids, bulk, kind, told, narrow && kind == IdKind::seq, window, older);
  if (!chunks) return std::unexpected(chunks.error());
  if (!older.empty()) {
    const std::unordered_set<std::uint32_t> left(older.begin(), older.end());
    std::erase_if(ids, [&](std::uint32_t id) { return left.contains(id); });
    log_imap("fetch.messages.before_window", account_id, std::nullopt,
             fmt::format("{} messages dated before the window, not fetched", older.size()));
  }
  // A plain FETCH answer numbers each message as things stood when its
  // line came: beside an EXPUNGE, which stood before it is not known.
  if (kind == IdKind::seq && session.expunges_heard() != expunges_before_sizes) told.clear();
  std::vector<Tie> ties;
  for (const auto& [seq, uid] : told)
    if (seq != 0) ties.push_back({seq, uid, session.expunges_heard(), false});
  bool numbers_unknown = false;
  auto note_answer = [&](const std::vector<imap_client::Fetch>& answer, std::uint64_t heard_before) {
    const std::uint64_t heard = session.expunges_heard();
    if (kind == IdKind::seq && heard != heard_before) numbers_unknown = true;
    for (const auto& f : answer)
      if (f.uid && f.seq != 0) ties.push_back({f.seq, *f.uid, heard, true});
  };
  std::unordered_map<std::uint32_t, std::uint32_t> uid_at;
  for (const auto& [seq, uid] : told) uid_at.emplace(seq, uid);
  auto uid_of = [&](std::uint32_t id) -> std::optional<std::uint32_t> {
    if (kind == IdKind::uid) return id;
    auto it = uid_at.find(id);
    return it == uid_at.end() ? std::nullopt : std::optional(it->second);
  };
  // Not asked for in this call: held, or left when the session died.
  std::vector<std::uint32_t> not_asked;
  if (narrow) {
    narrow->died.reset();
    narrow->isolated.reset();
    std::vector<std::vector<std::uint32_t>> planned;
    std::vector<std::uint32_t> suspects;
    for (const auto& chunk : *chunks) {
      std::vector<std::uint32_t> rest;
      for (auto id : chunk) {
        auto uid = uid_of(id);
        if (uid && narrow->done.contains(*uid)) continue;
        if (uid && narrow->held.contains(*uid)) not_asked.push_back(id);
        else if (uid && narrow->suspects.contains(*uid)) suspects.push_back(id);
        else rest.push_back(id);
      }
      if (!rest.empty()) planned.push_back(std::move(rest));
    }
    // After the rest: what one of them kills takes nothing else with it.
    const std::size_t width = std::max<std::size_t>(narrow->width, 1);
    for (std::size_t i = 0; i < suspects.size(); i += width)
      planned.emplace_back(suspects.begin() + static_cast<std::ptrdiff_t>(i),
                           suspects.begin() + static_cast<std::ptrdiff_t>(std::min(suspects.size(), i + width)));
    *chunks = std::move(planned);
  }
  // The session died while these were asked for: with a narrowing, what was
  // read so far is kept and the suspects are narrowed.
  auto session_died = [&](const std::string& error, const std::vector<std::uint32_t>& asked) {
    if (!narrow) return false;
    narrow->died = error;
    std::set<std::uint32_t> in_flight;
    for (auto id : asked)
      if (auto uid = uid_of(id)) in_flight.insert(*uid);
    if (in_flight.size() == 1) {
      narrow->isolated = *in_flight.begin();
      narrow->suspects.erase(*in_flight.begin());
    } else if (in_flight.size() > 1) {
      // Added to those suspected before: two that kill sessions in separate
      // chunks would otherwise take turns clearing each other.
      narrow->width = std::max<std::size_t>(in_flight.size() / 2, 1);
      narrow->suspects.insert(in_flight.begin(), in_flight.end());
    }
    log_imap("fetch.messages.died", account_id, std::nullopt,
             fmt::format("the session ended while {} messages were asked for ({}); {}", asked.size(), id_set(asked),
                         narrow->isolated ? fmt::format("uid={} failed alone", *narrow->isolated)
                                          : fmt::format("next asked apart, {} at a time", narrow->width)));
    return true;
  };
  std::vector<std::uint32_t> no_from;

  // One FETCH per identifier; a session that died ends the whole fetch.
  std::size_t refused = 0;
  std::string last_refusal;
  // Refused on a living session: said in one line at the end, since the same
  // messages fail again at every pass.
  std::vector<std::uint32_t> refused_shown;
  std::size_t refused_asked = 0;
  auto refuse = [&](std::uint32_t id, const std::string& error) {
    ++refused;
    ++refused_asked;
    last_refusal = error;
    if (refused_shown.size() < kRefusedShown) refused_shown.push_back(id);
    if (failed) failed->push_back(id);
  };
  // Answers where in `list` the session died, its error in `dead_error`.
  std::string dead_error;
  auto fetch_singly = [&](const std::vector<std::uint32_t>& list, bool with_progress) -> std::optional<std::size_t> {
    const std::size_t n = list.size();
    for (std::size_t k = 1; k <= n; ++k) {
      std::uint32_t id = list[k - 1];
      const std::uint64_t heard_before = session.expunges_heard();
      auto one = single(session, std::to_string(id), items);
      if (one) note_answer(*one, heard_before);
      if (one && one->empty()) one = std::unexpected(std::string("the server sent no answer for it"));
      if (!one) {
        if (!session.usable()) {
          log_imap("fetch.messages.single.err", account_id, std::nullopt, fmt::format("id={} error={}", id, one.error()));
          dead_error = one.error();
          return k - 1;
        }
        refuse(id, one.error());
        continue;
      }
      for (const auto& f : *one) {
        if (auto rec = parse_message(account_id, f)) {
          records.push_back(std::move(*rec));
        } else {
          no_from.push_back(f.uid ? *f.uid : f.seq);
        }
      }
      if (with_progress) emit_fraction(progress, base + span * static_cast<double>(k) / n);
    }
    return std::nullopt;
  };

  std::size_t singles_left = untried ? kMaxLeftOutSingles : ids.size();
  // The answers of one chunk are parsed while the next chunk is read.
  std::shared_ptr<ParseBatch> pending;
  std::size_t answered = 0;
  std::size_t expected_answers = ids.size();
  auto collect = [&] {
    if (!pending) return;
    auto parsed = pending->join();
    const auto& parsed_ids = pending->ids();
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      auto& rec = parsed[i];
      ++answered;
      if (rec) {
        records.push_back(std::move(*rec));
      } else {
        no_from.push_back(parsed_ids[i]);
      }
      if (answered % 20 == 0 || answered == expected_answers)
        emit_fraction(progress, base + span * static_cast<double>(std::min(answered, expected_answers)) /
                                    static_cast<double>(expected_answers));
    }
    pending.reset();
  };

  // What a dead session leaves from `list` on: not asked for, or fatal.
  auto leave_from = [&](const std::vector<std::uint32_t>& list, std::size_t at, const std::string& error,
                        const std::vector<std::uint32_t>& asked) -> bool {
    if (!session_died(error, asked)) return false;
    not_asked.insert(not_asked.end(), list.begin() + static_cast<std::ptrdiff_t>(at), list.end());
    return true;
  };
  // The dates tie numbers to messages as the size answer stood. A server
  // that sends EXPUNGE while numbers are in use (the rules forbid it) may
  // have moved them since that answer began: the numbers passed over may
  // now name mail inside the window, so they are asked for after all.
  auto ask_older_after_all = [&] {
    if (older.empty() || session.expunges_heard() == expunges_before_sizes) return;
    log_imap("fetch.messages.before_window.renumbered", account_id, std::nullopt,
             fmt::format("an EXPUNGE moved the numbers; fetching the {} passed over after all", older.size()));
    std::vector<std::uint32_t> asked;
    for (auto id : older) {
      auto uid = uid_of(id);
      if (narrow && uid && narrow->held.contains(*uid)) not_asked.push_back(id);
      else asked.push_back(id);
    }
    ids.insert(ids.end(), older.begin(), older.end());
    if (!untried) singles_left += older.size();
    expected_answers += older.size();
    for (std::size_t i = 0; i < asked.size(); i += kChunkWithoutSizes)
      chunks->emplace_back(asked.begin() + static_cast<std::ptrdiff_t>(i),
                           asked.begin() + static_cast<std::ptrdiff_t>(std::min(asked.size(), i + kChunkWithoutSizes)));
    older.clear();
  };
  std::size_t next_chunk = 0;
  bool dead = false;
  for (; (ask_older_after_all(), next_chunk < chunks->size()) && !dead; ++next_chunk) {
    const auto& chunk = (*chunks)[next_chunk];
    auto chunk_start = Clock::now();
    const std::uint64_t heard_before = session.expunges_heard();
    auto answers = bulk(session, id_set(chunk), items);
    if (answers) note_answer(*answers, heard_before);
    if (!answers) {
      if (!session.usable()) {
        collect();
        if (!leave_from(chunk, 0, answers.error(), chunk)) return std::unexpected(answers.error());
        dead = true;
        continue;
      }
      if (chunk.size() == 1) {
        // Asked alone already: the same command again would be a second attempt.
        refuse(chunk[0], answers.error());
        continue;
      }
      log_imap("fetch.messages.bulk.err", account_id, std::nullopt, fmt::format("bulk fetch error: {}", answers.error()));
      log_imap("fetch.messages.bulk.fallback", account_id, std::nullopt,
               "bulk fetch failed, falling back to single-message fetches");
      collect();
      if (auto at = fetch_singly(chunk, true)) {
        if (!leave_from(chunk, *at, dead_error, {chunk[*at]})) return std::unexpected(dead_error);
        dead = true;
      }
      continue;
    }
    log_imap("fetch.messages.bulk.ok", account_id, std::nullopt,
             fmt::format("bulk fetch returned {} messages in {} ms", answers->size(), elapsed_ms(chunk_start)));
    std::unordered_set<std::uint32_t> got;
    for (const auto& f : *answers)
      if (auto key = key_of(f, kind)) got.insert(*key);
    std::vector<std::uint32_t> left_out;
    for (auto id : chunk)
      if (!got.contains(id)) left_out.push_back(id);
    if (chunks->size() == 1) expected_answers = answers->size();
    auto batch = std::make_shared<ParseBatch>(account_id, std::move(*answers));
    batch->start();
    collect();
    pending = std::move(batch);
    if (!left_out.empty()) {
      collect();
      const std::size_t singly = std::min(left_out.size(), singles_left);
      singles_left -= singly;
      std::vector<std::uint32_t> shown(left_out.begin(), left_out.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(left_out.size(), 20)));
      log_imap("fetch.messages.bulk.missing", account_id, std::nullopt,
               fmt::format("bulk answer left out {} identifiers: {}{}; fetching {} of them one by one", left_out.size(),
                           id_set(shown), shown.size() < left_out.size() ? ",..." : "", singly));
      // Only a caller that carries them over has a cap.
      if (untried) untried->insert(untried->end(), left_out.begin() + static_cast<std::ptrdiff_t>(singly), left_out.end());
      left_out.resize(singly);
      if (auto at = fetch_singly(left_out, false)) {
        if (!leave_from(left_out, *at, dead_error, {left_out[*at]})) return std::unexpected(dead_error);
        dead = true;
      }
    }
  }
  collect();
  if (refused_asked > 0) {
    std::vector<std::uint32_t> shown = refused_shown;
    log_imap("fetch.messages.refused", account_id, std::nullopt,
             fmt::format("count={} ids={}{} error={}", refused_asked, id_set(shown),
                         refused_asked > shown.size() ? ",..." : "", last_refusal));
  }
  if (narrow) {
    for (; next_chunk < chunks->size(); ++next_chunk)
      not_asked.insert(not_asked.end(), (*chunks)[next_chunk].begin(), (*chunks)[next_chunk].end());
    // Read, refused or left by a living session: no longer suspects.
    if (!dead)
      for (const auto& chunk : *chunks)
        for (auto id : chunk)
          if (auto uid = uid_of(id)) narrow->suspects.erase(*uid);
    if (untried) untried->insert(untried->end(), not_asked.begin(), not_asked.end());
    // A caller that keeps no list of them reads the whole set again after a
    // death; what it holds back on a living session could not be read.
    if (!failed && !untried && !dead && !not_asked.empty()) {
      refused += not_asked.size();
      last_refusal = "its answer ends the connection";
    }
  }
  // Without the numbers (or with EXPUNGEs no longer kept) only each
  // answer on its own could be checked, as the client did.
  std::vector<std::uint32_t> disordered;
  auto expunged = session.expunged_since(expunges_before_sizes);
  if (numbers_unknown || !expunged)
    log_imap("fetch.messages.unchecked", account_id, std::nullopt,
             "an EXPUNGE renumbered the answers: each checked on its own only");
  else disordered = drop_disordered(records, ties, expunges_before_sizes, *expunged, kind);
  if (!disordered.empty()) {
    log_imap("fetch.messages.disordered", account_id, std::nullopt,
             fmt::format("UIDs against sequence order, left out: {}={}", kind == IdKind::uid ? "uids" : "seqs",
                         id_set(disordered)));
    refused += disordered.size();
    last_refusal = "the server tied UIDs to sequence numbers against their order";
    if (failed) failed->insert(failed->end(), disordered.begin(), disordered.end());
  }
  report_no_from(account_id, session.selected_uid_validity(), no_from);
  // A dead session's part is read again by the caller: nothing to say yet.
  if (narrow && dead) {
    if (refused_count) *refused_count = refused;
    return records;
  }
  // Not one message could be read: that is the server's failure, never an
  // empty inbox. A caller that keeps its own failures decides for itself.
  if (!failed && !ids.empty() && refused == ids.size())
    return std::unexpected(fmt::format("no message could be fetched ({} refused): {}", refused, last_refusal));
  // A caller that keeps no list of them (a scan, the recent inbox) hands on
  // what it read; how many it could not read is said here.
  if (!failed && refused > 0) {
    log_imap("fetch.messages.unread", account_id, std::nullopt,
             fmt::format("{} of {} messages could not be read: {}", refused, ids.size(), last_refusal));
    emit_skipped({{"accountId", std::string(account_id)}, {"count", refused}, {"reason", "unreadable"}});
  }
  if (refused_count) *refused_count = refused;
  emit_fraction(progress, base + span);
  log_imap("fetch.messages.done", account_id, std::nullopt,
           fmt::format("finished in {} ms with {} parsed messages", elapsed_ms(start), records.size()));
  return records;
}

std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_window_through_drops(
    std::string_view account_id, const std::function<std::expected<OpenedWindow, std::string>()>& open,
    const FetchProgress* progress, std::size_t* unreadable, std::optional<std::uint32_t>* uid_validity) {
  Narrowing narrow;
  std::optional<std::optional<std::uint32_t>> validity;
  std::string last_death;
  // What the connections that died read: kept, and not asked for again.
  Records kept;
  // Connections that died having taught nothing: what they read is kept, a
  // killer found alone is held, and the suspects narrow by halves, so that
  // many killers cost one connection each and a few more; a server that
  // drops every line gets this many.
  std::size_t wasted = 0;
  for (std::size_t connection = 1;; ++connection) {
    auto opened = open();
    if (!opened) return std::unexpected(opened.error());
    // Under a new UIDVALIDITY the UIDs held and read name other messages.
    if (validity && *validity != opened->uid_validity) {
      narrow = {};
      kept.clear();
    }
    validity = opened->uid_validity;
    if (uid_validity) *uid_validity = opened->uid_validity;
    const std::size_t suspects_before = narrow.suspects.size(), width_before = narrow.width;
    auto records = fetch_messages_by_identifier_set(opened->conn.session, account_id, opened->seqs, kFetchItems,
                                                    progress, fetch_bulk_seqs, fetch_bulk_seqs, nullptr, IdKind::seq,
                                                    nullptr, &narrow, unreadable);
    if (!records) return records;
    if (!narrow.died) {
      kept.insert(kept.end(), std::make_move_iterator(records->begin()), std::make_move_iterator(records->end()));
      return kept;
    }
    last_death = *narrow.died;
    const bool learned = !records->empty() || narrow.isolated || narrow.suspects.size() > suspects_before ||
                         narrow.width < width_before;
    for (auto& r : *records) {
      if (r.uid) narrow.done.insert(*r.uid);
      kept.push_back(std::move(r));
    }
    if (narrow.isolated) narrow.held.insert(*narrow.isolated);
    log_imap("fetch.window.again", account_id, std::nullopt,
             fmt::format("connection {} ended: {}; reading the rest of the window, {} read, {} held back", connection,
                         last_death, narrow.done.size(), narrow.held.size()));
    if (!learned && ++wasted >= kMaxWindowConnections) break;
  }
  return std::unexpected(fmt::format("the connection kept closing while the inbox was read: {}", last_death));
}

std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_inbox_messages_sync(
    std::string_view email, std::string_view password, std::string_view account_id, std::string_view provider,
    std::uint32_t days, const spine::AppHandle* handle, double progress_base, double progress_span,
    std::size_t* unreadable, std::size_t* asked) {
  auto start = Clock::now();
  log_imap("icloud.fetch.start", account_id, email, fmt::format("days={}", days));
  auto open = [&]() -> std::expected<OpenedWindow, std::string> {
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
    auto found = guarded_search(session, "SEARCH", recent_search_criteria(mailbox->exists, date), false);
    if (!found) return std::unexpected(found.error());
    log_imap("icloud.fetch.search.done", account_id, email,
             fmt::format("found {} sequences in {} ms", found->size(), elapsed_ms(search_start)));
    auto seqs = cap_recent_ids(std::move(*found));
    if (asked) *asked = seqs.size();
    log_imap("icloud.fetch.mode", account_id, email, fmt::format("provider={} fetch_spec={}", provider, kFetchItems));
    return OpenedWindow{std::move(*conn), std::move(seqs), mailbox->uid_validity};
  };

  FetchProgress progress{handle, "inbox:fetch:progress", progress_base, progress_span};
  std::optional<std::uint32_t> uid_validity;
  auto records = fetch_window_through_drops(account_id, open, &progress, unreadable, &uid_validity);
  if (!records) return records;
  for (auto& r : *records) r.uid_validity = uid_validity;
  log_imap("icloud.fetch.done", account_id, email, fmt::format("completed in {} ms", elapsed_ms(start)));
  return records;
}

std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_inbox_messages_since_selected_session(
    Session& session, std::string_view account_id, std::string_view provider, std::uint64_t since_ms,
    std::uint32_t exists, std::vector<std::uint32_t>* unread, Narrowing* narrow) {
  // SINCE compares the day of a message's internal date in that date's own
  // zone, which may lie up to 12 hours behind UTC: a message from the
  // window's first hours can carry the day before. Asked from that day,
  // the search misses none; what is older is left out below.
  constexpr std::uint64_t kZoneBehind = 12 * 3600;
  const std::uint64_t since_s = since_ms / 1000;
  std::string date = imap_date_from_unix_seconds(since_s > kZoneBehind ? since_s - kZoneBehind : 0);
  log_imap("watch.fetch_since.start", account_id, std::nullopt,
           fmt::format("query=SINCE {} since_ms={}", date, since_ms));
  auto start = Clock::now();
  const std::string criteria = recent_search_criteria(exists, date);
  auto found = guarded_search(session, "SEARCH", criteria, false);
  if (!found) return std::unexpected(found.error());
  auto seqs = cap_recent_ids(std::move(*found));
  log_imap("watch.fetch_since.mode", account_id, std::nullopt,
           fmt::format("provider={} fetch_spec={}", provider, kFetchItems));
  // A message that cannot be read must not keep the watcher from its
  // mailbox: it is logged and left out. The search reaches a day further
  // back than the window: those messages have only their dates read.
  std::vector<std::uint32_t> failed;
  DateWindow window{since_ms, {}};
  auto records = fetch_messages_by_identifier_set(session, account_id, seqs, kFetchItems, nullptr, fetch_bulk_seqs,
                                                  fetch_bulk_seqs, &failed, IdKind::seq, nullptr, narrow, nullptr,
                                                  &window);
  if (!records) return records;
  // A dead session answers no search: what it left is found by the next one.
  if (!failed.empty() && !(narrow && narrow->died)) {
    std::vector<std::uint32_t> shown(failed.begin(), failed.begin() + static_cast<std::ptrdiff_t>(std::min(failed.size(), kRefusedShown)));
    log_imap("watch.fetch_since.skipped", account_id, std::nullopt,
             fmt::format("unreadable count={} seqs={}{}", failed.size(), id_set(shown), shown.size() < failed.size() ? ",..." : ""));
    // Their UIDs, so that they can be asked for again after the numbers
    // change: the window's UIDs less those read or dated before it. A server that refuses
    // FETCH, or ties UIDs to the wrong numbers, still answers this.
    if (unread) {
      auto uids = guarded_search(session, "UID SEARCH", criteria, true);
      if (!uids)
        return std::unexpected(fmt::format("could not read {} messages, nor find their UIDs: {}", failed.size(),
                                           uids.error()));
      std::unordered_set<std::uint32_t> read(window.older.begin(), window.older.end());
      for (const auto& m : *records)
        if (m.uid) read.insert(*m.uid);
      for (auto uid : cap_recent_ids(std::move(*uids)))
        if (!read.contains(uid)) unread->push_back(uid);
    }
  }
  log_imap("watch.fetch_since.done", account_id, std::nullopt, fmt::format("completed in {} ms", elapsed_ms(start)));
  std::erase_if(*records, [&](const accounts::InboxMessage& m) {
    return m.internal_date_ms && *m.internal_date_ms <= since_ms;
  });
  return records;
}

std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_new_mail_since_checkpoint(
    Session& session, std::string_view account_id, UidCheckpoint& checkpoint, std::string_view items,
    Narrowing* narrow) {
  checkpoint.given_up.clear();
  checkpoint.given_up_attempts = 0;
  if (checkpoint.uid == UINT32_MAX && checkpoint.behind.empty()) return Records{};
  std::vector<std::uint32_t> behind;
  for (const auto& [uid, tries] : checkpoint.behind) behind.push_back(uid);
  std::string criteria = fmt::format("UID {}:*", checkpoint.uid == UINT32_MAX ? UINT32_MAX : checkpoint.uid + 1);
  if (!behind.empty()) criteria = fmt::format("UID {},{}", id_set(behind), criteria.substr(4));
  auto found = guarded_search(session, "UID SEARCH", criteria, true);
  if (!found) return std::unexpected(found.error());
  // "n:*" always includes the highest UID, even one at or below the checkpoint.
  std::vector<std::uint32_t> present;
  std::set<std::uint32_t> still_behind;
  for (auto uid : *found) {
    if (uid > checkpoint.uid) present.push_back(uid);
    else if (checkpoint.behind.contains(uid)) still_behind.insert(uid);
  }
  // What is no longer in the mailbox has nothing to announce.
  std::erase_if(checkpoint.behind, [&](const auto& e) { return !still_behind.contains(e.first); });
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  std::vector<std::uint32_t> uids(still_behind.begin(), still_behind.end());
  for (auto uid : present)
    if (!checkpoint.handled.contains(uid)) uids.push_back(uid);
  // Never tried first, then the longest untried: what a pass leaves over
  // comes first in the next.
  auto tries_of = [&](std::uint32_t uid) -> const FetchTries* {
    const auto& map = uid <= checkpoint.uid ? checkpoint.behind : checkpoint.failures;
    auto it = map.find(uid);
    return it == map.end() || it->second.attempts == 0 ? nullptr : &it->second;
  };
  std::stable_sort(uids.begin(), uids.end(), [&](std::uint32_t a, std::uint32_t b) {
    const FetchTries* ta = tries_of(a);
    const FetchTries* tb = tries_of(b);
    if (!ta || !tb) return !ta && tb;
    return ta->last < tb->last;
  });

  std::vector<std::uint32_t> failed;
  std::vector<std::uint32_t> untried;
  auto records = fetch_messages_by_identifier_set(session, account_id, uids, items, nullptr, fetch_bulk_uids,
                                                  fetch_bulk_uids, &failed, IdKind::uid, &untried, narrow);
  if (!records) return records;
  // Read, but older than the window of the catch-up that left them behind.
  std::erase_if(*records, [&](const accounts::InboxMessage& m) {
    return m.uid && still_behind.contains(*m.uid) && m.internal_date_ms && *m.internal_date_ms <= checkpoint.behind_since_ms;
  });
  std::unordered_set<std::uint32_t> failed_now(failed.begin(), failed.end());
  std::unordered_set<std::uint32_t> untried_now(untried.begin(), untried.end());
  const auto now = std::chrono::steady_clock::now();
  for (auto uid : uids) {
    const bool is_behind = uid <= checkpoint.uid;
    auto& tries = is_behind ? checkpoint.behind : checkpoint.failures;
    if (untried_now.contains(uid)) {
      // Neither read nor failed: kept as it is for the next pass.
      if (is_behind) tries.try_emplace(uid);
      continue;
    }
    if (!failed_now.contains(uid)) {
      if (!is_behind) checkpoint.handled.insert(uid);
      checkpoint.assigned = std::max(checkpoint.assigned, uid);
      tries.erase(uid);
      continue;
    }
    auto& t = tries[uid];
    if (!note_failed_fetch(t, now, checkpoint.give_up_span)) continue;
    log_imap("fetch.checkpoint.skip", account_id, std::nullopt,
             fmt::format("uid={} failed {} times over {} s; passed without a record", uid, t.attempts,
                         std::chrono::duration_cast<std::chrono::seconds>(t.last - t.first).count()));
    checkpoint.given_up_attempts =
        checkpoint.given_up.empty() ? t.attempts : std::min(checkpoint.given_up_attempts, t.attempts);
    tries.erase(uid);
    if (!is_behind) checkpoint.handled.insert(uid);
    checkpoint.given_up.push_back(uid);
  }
  std::sort(checkpoint.given_up.begin(), checkpoint.given_up.end());
  for (auto uid : present) {
    if (uid > checkpoint.assigned || !checkpoint.handled.contains(uid)) break;
    checkpoint.uid = uid;
  }
  checkpoint.handled.erase(checkpoint.handled.begin(), checkpoint.handled.upper_bound(checkpoint.uid));
  checkpoint.failures.erase(checkpoint.failures.begin(), checkpoint.failures.upper_bound(checkpoint.uid));
  return records;
}

std::expected<provider::MessageBody, std::string> fetch_message_body_sync(std::string_view email, std::string_view password,
                                                                std::string_view account_id, std::uint32_t uid,
                                                                std::uint32_t uid_validity,
                                                                std::optional<std::string> quoted_message_id) {
  auto conn = connect_sync_inner(email, password);
  if (!conn) return std::unexpected(conn.error());
  conn->socket.close();
  auto inbox = select_inbox(conn->session);
  if (!inbox) return std::unexpected(inbox.error());
  if (inbox->uid_validity != uid_validity) {
    // The UID may name another message now; the message itself may still be
    // there under a new one, which only its Message-ID can find.
    if (!quoted_message_id || quoted_message_id->empty())
      return std::unexpected(std::string("The message's UID is from an earlier UIDVALIDITY and it has no Message-ID to find it by."));
    auto hits = guarded_search(conn->session, "UID SEARCH", fmt::format("HEADER Message-ID {}", *quoted_message_id), true);
    if (!hits) return std::unexpected(hits.error());
    if (hits->empty()) return std::unexpected(std::string(provider::kMessageGone));
    if (hits->size() > 1)
      return std::unexpected(fmt::format("Message-ID search matched {} messages instead of one.", hits->size()));
    uid = hits->front();
  }
  std::vector<std::uint32_t> unread;
  auto records = fetch_uids_again(conn->session, account_id, {uid}, unread);
  if (!records) return std::unexpected(records.error());
  for (auto& m : *records)
    if (m.uid == uid) return provider::MessageBody{std::move(m.body), std::move(m.content_headers)};
  if (!unread.empty()) return std::unexpected(fmt::format("The server would not let message UID {} be read.", uid));
  return std::unexpected(std::string(provider::kMessageGone));
}

std::expected<std::vector<accounts::InboxMessage>, std::string> fetch_uids_again(
    Session& session, std::string_view account_id, const std::vector<std::uint32_t>& uids,
    std::vector<std::uint32_t>& still_unread, Narrowing* narrow) {
  std::vector<std::uint32_t> unread;
  std::vector<std::uint32_t> untried;
  auto records = fetch_messages_by_identifier_set(session, account_id, uids, kFetchItems, nullptr, fetch_bulk_uids,
                                                  fetch_bulk_uids, &unread, IdKind::uid, &untried, narrow);
  if (!records) return records;
  unread.insert(unread.end(), untried.begin(), untried.end());
  if (unread.empty()) return records;
  std::sort(unread.begin(), unread.end());
  unread.erase(std::unique(unread.begin(), unread.end()), unread.end());
  if (narrow && narrow->died) {
    // Whether they are still there is for the next session to tell.
    still_unread.insert(still_unread.end(), unread.begin(), unread.end());
    return records;
  }
  // No answer may also mean expunged: only what the server still names is kept.
  auto held = guarded_search(session, "UID SEARCH", "UID " + id_set(unread), true);
  if (!held) return std::unexpected(held.error());
  std::unordered_set<std::uint32_t> present(held->begin(), held->end());
  for (auto uid : unread)
    if (present.contains(uid)) still_unread.push_back(uid);
  log_imap("fetch.given_up.again", account_id, std::nullopt,
           fmt::format("asked={} read={} still_unread={}", uids.size(), records->size(), still_unread.size()));
  return records;
}

bool note_failed_fetch(FetchTries& tries, std::chrono::steady_clock::time_point now, std::chrono::milliseconds span) {
  if (tries.attempts++ == 0) tries.first = now;
  tries.last = now;
  return tries.attempts >= kMinFetchAttempts && now - tries.first >= span;
}

void UidCheckpoint::raise_to(std::uint32_t answered) {
  uid = std::max(uid, answered);
  assigned = std::max(assigned, answered);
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
  e.content_headers = m.content_headers;
  e.message_id = m.message_id;
  e.thread_id = m.thread_id;
  e.internet_message_id = m.internet_message_id;
  e.unsubscribe_links = m.unsubscribe_links;
  e.one_click_unsubscribe_url = m.one_click_unsubscribe_url;
  e.list_id = m.list_id;
  e.list_unsubscribe = m.list_unsubscribe;
  e.in_reply_to = m.in_reply_to;
  e.references = m.references;
  e.auto_submitted = m.auto_submitted;
  e.bulk = m.bulk;
  e.inbound_authenticated = m.inbound_authenticated;
  return e;
}

void emit_inbox_message(const spine::AppHandle&, const accounts::InboxMessage& m,
                        std::optional<std::uint32_t> uid_validity) {
  auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
  log_imap("mail.new", m.account_id, std::nullopt,
           fmt::format("seq={} uid={} uid_validity={} message_id={} from={} subject={}", m.seq, opt(m.uid),
                       opt(uid_validity), m.message_id.value_or("-"), spine::quote_for_log(m.from),
                       spine::quote_for_log(m.subject)));
  try {
    accounts::Json payload = to_new_mail_event(m, uid_validity);
    spine::emit("mail:new", payload);
  } catch (...) {
    // A failure to emit is not the fetch's failure.
  }
}

}  // namespace imap
