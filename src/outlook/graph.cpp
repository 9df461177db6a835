/*
 * Lists Outlook inbox messages through Microsoft Graph, downloads them as raw mail and turns them
 * into inbox records. fetch_inbox_messages_since asks for the newest entries after a given time,
 * fetch_messages_by_id looks up the ids it is given; both pass pointers into their own `listed`
 * entries to download_into, which works in batches and sorts the outcomes into one SinceResult.
 * Downloads from one mailbox share a semaphore across callers, and throttled ones are repeated
 * after a pause. The date functions convert between Unix milliseconds and Graph's date text, for
 * the filter and for the received time.
 */
#include "outlook/graph.h"

#include "imap/analysis.h"
#include "imap/fetch.h"
#include "outlook/settings.h"
#include "platform/http/http.h"
#include "platform/runtime/async_semaphore.h"
#include "platform/runtime/run_all.h"
#include "platform/util/url.h"
#include "provider/provider.h"
#include "spine/log.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace outlook {

namespace {

using nlohmann::json;

// graph_request fills in the general time-out; it is replaced here because downloads have one of
// their own.
http::Request graph_get(const std::string& url, const std::string& access_token, std::chrono::milliseconds timeout) {
  auto r = graph_request("GET", url, access_token);
  r.timeout = timeout;
  return r;
}

// Accepts digits with at most one leading plus: "+7" gives 7, while "", "-7" and "7a" give
// nothing. A number too large for 64 bits also gives nothing instead of wrapping round.
std::optional<std::uint64_t> parse_unsigned(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// Keeps empty pieces and returns at least one: "a::b" split at ':' gives "a", "" and "b". The
// pieces are views, so the text behind them must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t at; (at = text.find(sep)) != std::string_view::npos; text.remove_prefix(at + 1))
    out.push_back(text.substr(0, at));
  out.push_back(text);
  return out;
}

// One mailbox's download permits, shared by every caller.
std::shared_ptr<rt::AsyncSemaphore> download_permits(const std::string& account_id) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>> permits;
  std::lock_guard lock(mutex);
  auto& slot = permits[account_id];
  // The number of permits is fixed when an account is first seen; a later change of the setting
  // does not alter it. At least one is granted, as a semaphore without permits would let no
  // download start.
  if (!slot) slot = std::make_shared<rt::AsyncSemaphore>(std::max<std::size_t>(1, outlook_settings().downloads_in_flight));
  return slot;
}

// Retry-After in seconds; an absent or unreadable one doubles from 1 s.
std::chrono::milliseconds throttle_wait(const http::Response& res, unsigned attempt, std::chrono::milliseconds cap) {
  // `attempt` counts from 0 here: 1 s, 2 s, 4 s and so on up to 32 s. A Retry-After value replaces
  // that figure and is held to one day before the multiplication, so it cannot overflow. The cap
  // has the last word: Retry-After 120 with a cap of 60 s waits 60 s.
  std::chrono::milliseconds wait{1000LL << std::min(attempt, 5u)};
  if (auto seconds = res.retry_after_seconds()) wait = std::chrono::milliseconds(std::min<std::uint64_t>(*seconds, 86400) * 1000);
  return std::min(wait, cap);
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  // A cancelled wait lands in `ec`, which is not read, so the pause ends early instead of
  // throwing.
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await timer.async_wait(token);
}

}  // namespace

// Slashes, question marks and percent signs fail the test, so an id cannot add a path segment or a
// query to the request URL. The loop uses unsigned char because isalnum is undefined for negative
// values.
bool plausible_graph_id(std::string_view id) {
  if (id.empty() || id.size() > 1024) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '=' && c != '+' && c != '.') return false;
  return true;
}

bool message_gone(const http::Response& res) {
  // A 404 alone does not count as a deleted message: the body must also carry Graph's
  // ErrorItemNotFound code. A 404 with an unreadable body is therefore an ordinary failure.
  if (res.status != 404) return false;
  auto j = json::parse(res.body, nullptr, false);
  auto error = j.is_object() ? j.find("error") : j.end();
  return error != j.end() && error->is_object() && error->value("code", "") == "ErrorItemNotFound";
}

http::Request graph_request(std::string method, std::string url, const std::string& access_token,
                            std::optional<std::string> json_body) {
  auto s = outlook_settings();
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back({"Authorization", "Bearer " + access_token, true});
  // The content type is sent only along with a body, so plain GET requests go out without one.
  if (json_body) {
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(*json_body);
  }
  r.connect_timeout = s.connect_timeout;
  r.timeout = s.timeout;
  return r;
}

asio::awaitable<std::expected<http::Response, http::Error>> send_throttled(http::Request request) {
  auto s = outlook_settings();
  for (unsigned attempt = 1;; ++attempt) {
    // Sending consumes the request, so the original is kept for the next round.
    auto copy = request;
    auto res = co_await http::send(std::move(copy));
    if (!res) co_return res;
    const bool throttled = res->status == 429 || res->status == 503;
    // With request_attempts at 3 there are at most three sends and two pauses. The last throttled
    // reply is returned as a normal response, so callers still have to check the status. Transport
    // errors are returned at once, without a retry.
    if (!throttled || attempt >= s.request_attempts) co_return res;
    co_await pause(throttle_wait(*res, attempt - 1, s.max_retry_after));
  }
}

void log(std::string_view stage, std::optional<std::string_view> email, std::string_view detail) {
  spine::write_log_line(fmt::format("[tandrel:outlook] stage={} email={} {}", stage, email ? *email : "-", detail));
}

std::string ms_to_odata_datetime(std::uint64_t ms) {
  // Milliseconds are dropped, so the text names the start of the second.
  const std::uint64_t s = ms / 1000;
  const std::uint64_t second = s % 60, minute = (s / 60) % 60, hour = (s / 3600) % 24;
  const double d = static_cast<double>(s / 86400);
  // 2440588 is the Julian day number of 1970-01-01, which turns days since 1970 into Julian days.
  const double z = d + 2440588;
  // Counts the centuries of the Gregorian calendar. Adding them back, less every fourth, restores
  // the leap days that calendar skips, so the steps below can work with plain years of 365.25
  // days.
  const auto alpha = static_cast<std::uint64_t>((z - 1867216.25) / 36524.25);
  const double b = d + static_cast<double>(alpha) - static_cast<double>(alpha / 4) + 2442113;
  const auto c = static_cast<std::uint64_t>((b - 122.1) / 365.25);
  const auto dd = static_cast<std::uint64_t>(365.25 * static_cast<double>(c));
  // Months are counted in a year that begins in March: 4 is March, 14 January and 15 February.
  // That puts the leap day at the end of the year.
  const auto e = static_cast<std::uint64_t>((b - static_cast<double>(dd)) / 30.6001);
  const auto day = static_cast<std::uint64_t>(b - static_cast<double>(dd) - std::floor(30.6001 * static_cast<double>(e)));
  // Day 11016 traced: b is 2453141, c is 6715, dd is 2452653 and e is 15, which leaves day 29.
  // Month is 15 - 13 = 2 and year 6715 - 4715 = 2000, so the date is 2000-02-29.
  const std::uint64_t month = e < 14 ? e - 1 : e - 13;
  const std::uint64_t year = month < 3 ? c - 4715 : c - 4716;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, hour, minute, second);
}

std::optional<std::uint64_t> ymd_to_days(std::uint64_t year, std::uint64_t month, std::uint64_t day) {
  if (day == 0 || month < 1 || month > 12) return std::nullopt;
  // January and February belong to the previous year below, and year 0 has none: the unsigned
  // subtraction would wrap.
  if (month < 3 && year == 0) return std::nullopt;
  // These bounds keep the products and sums below within 64 bits.
  if (year > (1ULL << 40) || day > (1ULL << 40)) return std::nullopt;
  const std::uint64_t y = month < 3 ? year - 1 : year;
  const std::uint64_t era = y / 400, yoe = y % 400;
  // Days since 1 March, again so that the leap day comes last. The 153/5 term gives the month
  // starts: 0 for March, 31 for April, 61 for May.
  const std::uint64_t doy = month < 3 ? (153 * (month + 9) + 2) / 5 + day - 1 : (153 * (month - 3) + 2) / 5 + day - 1;
  // For 1970-01-01 the year is 1969, so era 4, yoe 369 and doy 306: 584388 + 134685 + 92 - 3 + 306
  // = 719468. That is the offset taken off below, giving day 0; earlier dates give nothing, as the
  // result is unsigned.
  const std::uint64_t n = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy;
  if (n < 719468) return std::nullopt;
  return n - 719468;
}

std::optional<std::uint64_t> odata_datetime_to_ms(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  while (text.ends_with('Z')) text.remove_suffix(1);
  // Drops the fraction of a second. Without a dot, find returns npos and the whole text is kept.
  text = text.substr(0, text.find('.'));
  const auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = split(text.substr(0, t), '-');
  auto time = split(text.substr(t + 1), ':');
  if (date.size() < 3 || time.size() < 2) return std::nullopt;
  auto year = parse_unsigned(date[0]), month = parse_unsigned(date[1]), day = parse_unsigned(date[2]);
  auto hour = parse_unsigned(time[0]), minute = parse_unsigned(time[1]);
  // Seconds may be left out: "2024-05-01T10:30" is read as 10:30:00. Seconds that are present but
  // unreadable fail the whole text.
  auto second = time.size() > 2 ? parse_unsigned(time[2]) : std::optional<std::uint64_t>(0);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  auto days = ymd_to_days(*year, *month, *day);
  if (!days) return std::nullopt;
  std::uint64_t total = 0, part = 0;
  // The order matters, since `part` holds the minutes first and is reused for the days once they
  // have been added. For 1970-01-02T01:00 this makes 3600 + 0 + 86400 = 90000 s, so 90000000 ms.
  // Any overflow gives nothing.
  if (__builtin_mul_overflow(*hour, 3600u, &total) || __builtin_mul_overflow(*minute, 60u, &part) ||
      __builtin_add_overflow(total, part, &total) || __builtin_add_overflow(total, *second, &total) ||
      __builtin_mul_overflow(*days, 86400u, &part) || __builtin_add_overflow(total, part, &total) ||
      __builtin_mul_overflow(total, 1000u, &total))
    return std::nullopt;
  return total;
}

std::expected<MessagePage, std::string> parse_message_list(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected("the reply is not JSON");
  if (!j.is_object()) return std::unexpected("the reply is not a JSON object");
  auto value = j.find("value");
  if (value == j.end() || !value->is_array()) return std::unexpected("missing or invalid field `value`");
  MessagePage out;
  // The link itself is not followed; its presence merely tells the caller that the list was cut
  // off.
  if (auto next = j.find("@odata.nextLink"); next != j.end() && !next->is_null()) {
    if (!next->is_string()) return std::unexpected("invalid field `@odata.nextLink`");
    out.more = true;
  }
  // One malformed entry fails the whole list. The read flag and the received time may be absent or
  // null, in which case MessageRef keeps its defaults.
  for (const auto& item : *value) {
    if (!item.is_object()) return std::unexpected("a `value` entry is not an object");
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) return std::unexpected("missing or invalid field `id`");
    MessageRef ref;
    ref.id = id->get<std::string>();
    if (auto read = item.find("isRead"); read != item.end() && !read->is_null()) {
      if (!read->is_boolean()) return std::unexpected("invalid field `isRead`");
      ref.is_read = read->get<bool>();
    }
    if (auto at = item.find("receivedDateTime"); at != item.end() && !at->is_null()) {
      if (!at->is_string()) return std::unexpected("invalid field `receivedDateTime`");
      ref.received_date_time = at->get<std::string>();
    }
    out.refs.push_back(std::move(ref));
  }
  return out;
}

asio::awaitable<std::expected<MessagePage, std::string>> list_inbox_message_ids(
    std::string access_token, std::uint32_t top, std::optional<std::string> filter) {
  auto s = outlook_settings();
  // Sorted newest first, so when there are more than `top` matches it is the older ones that are
  // left out.
  std::string url = fmt::format(
      "{}/mailFolders/Inbox/messages?$select=id,isRead,receivedDateTime&$top={}&$orderby=receivedDateTime%20desc",
      graph_root(s), top);
  if (filter) url += "&$filter=" + util::percent_encode(*filter);
  auto request = graph_get(url, access_token, s.timeout);
  auto res = co_await http::send(std::move(request));
  if (!res) {
    if (res.error().status) co_return std::unexpected(res.error().message);
    co_return std::unexpected("Message list: " + res.error().message);
  }
  // A bare code word, unlike the other failures, whose texts carry a prefix or the transport's
  // message.
  if (res->status == 401) co_return std::unexpected("AUTH_EXPIRED");
  if (res->status < 200 || res->status > 299)
    co_return std::unexpected(fmt::format("Message list {}: {}", http::status_text(res->status), res->body));
  auto parsed = parse_message_list(res->body);
  if (!parsed) co_return std::unexpected(fmt::format("Parse message list: {}: {}", parsed.error(), res->body));
  co_return std::move(*parsed);
}

asio::awaitable<std::expected<std::string, DownloadFailure>> download_message(std::string access_token,
                                                                             std::string account_id,
                                                                             std::string graph_id) {
  // Checked before a permit is taken, so a bad id does not wait behind real downloads.
  if (!plausible_graph_id(graph_id)) co_return std::unexpected(DownloadFailure{"not a Graph message id"});
  auto s = outlook_settings();
  const std::string url = graph_root(s) + "/messages/" + util::percent_encode(graph_id) + "/$value";
  // `permits` is declared before `permit` and so destroyed after it, which keeps the semaphore
  // alive for as long as the permit exists. The permit stays held through the retries and pauses
  // below.
  auto permits = download_permits(account_id);
  auto permit = co_await permits->acquire();
  for (unsigned attempt = 1;; ++attempt) {
    // Built anew in each round, because sending consumes it. The loop has its own attempt limit
    // and stops at once on an expired token or a deleted message.
    auto request = graph_get(url, access_token, s.download_timeout);
    request.headers.push_back({"Accept", "application/octet-stream"});
    auto res = co_await http::send(std::move(request));
    if (!res) co_return std::unexpected(DownloadFailure{"Download: " + res.error().message});
    if (res->status >= 200 && res->status <= 299) co_return std::move(res->body);
    if (res->status == 401) co_return std::unexpected(DownloadFailure{"AUTH_EXPIRED", true});
    // Tested before the general failure, so a deleted message gets the shared reason text instead
    // of a status line.
    if (message_gone(*res)) co_return std::unexpected(DownloadFailure{std::string(provider::kMessageGone)});
    const bool throttled = res->status == 429 || res->status == 503;
    if (!throttled || attempt >= s.download_attempts)
      co_return std::unexpected(DownloadFailure{"Download " + http::status_text(res->status)});
    co_await pause(throttle_wait(*res, attempt - 1, s.max_retry_after));
  }
}

std::optional<accounts::InboxMessage> parse_raw_to_inbox_message(std::string_view raw, const std::string& graph_id,
                                                                 bool is_read,
                                                                 std::optional<std::uint64_t> received_ms,
                                                                 const std::string& account_id) {
  // The header part ends with its blank line, as an IMAP server hands it over.
  std::size_t cut = raw.size();
  // For "A: 1\r\n\r\nhi" the blank line is found at 4, so the cut is 8: the header part keeps its
  // blank line and the body is "hi". Without any blank line the whole text counts as header and
  // the body is empty.
  if (auto crlf = raw.find("\r\n\r\n"); crlf != std::string_view::npos) cut = crlf + 4;
  else if (auto lf = raw.find("\n\n"); lf != std::string_view::npos) cut = lf + 2;
  auto a = imap::analyse_message(raw.substr(0, cut), raw.substr(cut), imap::outlook_auth_results_trust());
  // Without a sender there is no record; download_into notes such a message under `no_from`, not
  // as a failure.
  if (a.from.empty()) return std::nullopt;
  accounts::InboxMessage m;
  m.account_id = account_id;
  m.seq = 0;
  // The Graph id identifies the record here; the Message-ID from the mail's own header goes into
  // the next field.
  m.message_id = graph_id;
  m.internet_message_id = std::move(a.message_id);
  m.is_read = is_read;
  m.from = std::move(a.from);
  m.sender = std::move(a.sender);
  m.to = std::move(a.to);
  m.cc = std::move(a.cc);
  m.subject = std::move(a.subject);
  m.in_reply_to = std::move(a.in_reply_to);
  m.references = std::move(a.references);
  m.body = std::move(a.body);
  m.content_headers = std::move(a.content_headers);
  m.unsubscribe_links = std::move(a.unsubscribe_links);
  m.one_click_unsubscribe_url = std::move(a.one_click_unsubscribe_url);
  m.list_id = std::move(a.list_id);
  m.list_unsubscribe = a.list_unsubscribe;
  m.subscription_score = a.subscription_score;
  m.auto_submitted = a.auto_flags.auto_submitted;
  m.bulk = a.auto_flags.bulk;
  m.inbound_authenticated = a.inbound_authenticated;
  // The caller's received time, not the date the mail's own header claims.
  m.internal_date_ms = received_ms;
  return m;
}

std::string received_after_filter(std::uint64_t since_ms) {
  // The filter's time has whole seconds: 1500 ms becomes 00:00:01. The limit can thus move earlier
  // but not later, so a message from just before `since_ms` may be listed while none after it is
  // excluded.
  return "receivedDateTime gt " + ms_to_odata_datetime(since_ms);
}

namespace {

// Downloads the entries `todo` names, in batches, into `out`.
asio::awaitable<void> download_into(const std::string& access_token, const std::string& account_id,
                                    const std::vector<const MessageRef*>& todo, SinceResult& out) {
  // The outcome of one job. Each job writes to its own slot alone, so the jobs need no lock among
  // themselves.
  struct Slot {
    std::optional<Arrival> arrival;
    bool failed = false;
    std::string reason;
    bool refused = false;
    bool no_from = false;
  };
  std::vector<std::string> no_from;
  // The last batch may be smaller: with a batch size of 20, 45 entries run as 20, 20 and 5.
  for (std::size_t start = 0; start < todo.size(); start += kDownloadBatch) {
    const std::size_t end = std::min(todo.size(), start + kDownloadBatch);
    // Created at full size, because the jobs hold pointers to the slots and a growing vector would
    // move them.
    std::vector<Slot> slots(end - start);
    std::vector<asio::awaitable<void>> jobs;
    for (std::size_t i = start; i < end; ++i) {
      // Everything is passed as a parameter and nothing captured: parameters are copied into the
      // coroutine's frame, while captures would vanish with the lambda at the end of this loop
      // step.
      auto job = [](std::string token, std::string account, const MessageRef* ref, Slot* slot) -> asio::awaitable<void> {
        auto raw = co_await download_message(token, account, ref->id);
        if (!raw) {
          slot->failed = true;
          slot->reason = raw.error().reason;
          slot->refused = raw.error().auth_expired;
          co_return;
        }
        // A missing or unreadable date leaves the time empty; the message is still kept.
        std::optional<std::uint64_t> received;
        if (ref->received_date_time) received = odata_datetime_to_ms(*ref->received_date_time);
        auto record = parse_raw_to_inbox_message(*raw, ref->id, ref->is_read, received, account);
        if (!record) {
          slot->no_from = true;
          co_return;
        }
        auto rfc822 = imap::parse_header_raw(*raw, "message-id");
        // A mail without a Message-ID header is passed on with an empty optional, not an empty
        // string.
        slot->arrival = Arrival{std::move(*record), rfc822.empty() ? std::nullopt : std::optional(rfc822)};
      };
      jobs.push_back(job(access_token, account_id, todo[i], &slots[i - start]));
    }
    std::string name = "outlook download";
    co_await rt::run_all(std::move(jobs), std::move(name));
    for (std::size_t i = start; i < end; ++i) {
      auto& slot = slots[i - start];
      if (slot.refused) out.token_refused = true;
      if (slot.failed) {
        // Both vectors grow together, so the reason at an index belongs to the failed message at
        // the same index. The `fail` helper in fetch_messages_by_id keeps the same rule.
        out.failed.push_back(*todo[i]);
        out.failure_reasons.push_back(std::move(slot.reason));
      }
      else if (slot.arrival) out.arrivals.push_back(std::move(*slot.arrival));
      else if (slot.no_from) no_from.push_back(todo[i]->id);
    }
  }
  imap::report_no_from(account_id, "outlook", no_from);
  out.no_from.insert(out.no_from.end(), no_from.begin(), no_from.end());
}

}  // namespace

asio::awaitable<std::expected<SinceResult, std::string>> fetch_inbox_messages_since(
    std::string access_token, std::string account_id, std::uint64_t since_ms,
    std::function<bool(const MessageRef&)> wanted) {
  std::optional<std::string> filter = received_after_filter(since_ms);
  auto listed = co_await list_inbox_message_ids(access_token, kListTop, std::move(filter));
  // A failed listing is the one error returned as such; failed downloads are reported inside the
  // result.
  if (!listed) co_return std::unexpected(listed.error());
  SinceResult out;
  out.listed = std::move(listed->refs);
  out.truncated = listed->more;
  // Points into `out.listed`, which must not change until the downloads are done; download_into
  // appends to the other fields only.
  std::vector<const MessageRef*> todo;
  for (const auto& ref : out.listed)
    if (!wanted || wanted(ref)) todo.push_back(&ref);
  co_await download_into(access_token, account_id, todo, out);
  co_return out;
}

asio::awaitable<SinceResult> fetch_messages_by_id(std::string access_token, std::string account_id,
                                                  std::vector<std::string> graph_ids, std::function<bool()> stop) {
  auto s = outlook_settings();
  SinceResult out;
  for (auto& id : graph_ids) {
    // Asked before each lookup and once more before the downloads, so a stop takes effect between
    // requests and does not interrupt one.
    if (stop && stop()) break;
    // Starts as unread and without a time; the reply fills in both when it has them.
    MessageRef asked{id, false, std::nullopt};
    auto fail = [&](std::string reason) {
      out.failed.push_back(asked);
      out.failure_reasons.push_back(std::move(reason));
    };
    if (!plausible_graph_id(id)) {
      fail("not a Graph message id");
      continue;
    }
    const std::string url =
        graph_root(s) + "/messages/" + util::percent_encode(id) + "?$select=id,isRead,receivedDateTime";
    auto res = co_await http::send(graph_get(url, access_token, s.timeout));
    if (!res) {
      fail("Message: " + res.error().message);
      continue;
    }
    if (res->status == 401) {
      out.token_refused = true;
      fail("AUTH_EXPIRED");
      continue;
    }
    if (message_gone(*res)) {
      // Kept apart from the failures: a deleted message appears in neither `failed` nor `listed`.
      // `asked` has its own copy of the id, so moving this one is harmless.
      out.gone.push_back(std::move(id));
      continue;
    }
    if (res->status < 200 || res->status > 299) {
      fail("Message " + http::status_text(res->status));
      continue;
    }
    // An unreadable reply is not a failure here: the message keeps the starting values and is
    // still downloaded.
    auto j = json::parse(res->body, nullptr, false);
    if (j.is_object()) {
      if (auto read = j.find("isRead"); read != j.end() && read->is_boolean()) asked.is_read = read->get<bool>();
      if (auto at = j.find("receivedDateTime"); at != j.end() && at->is_string())
        asked.received_date_time = at->get<std::string>();
    }
    out.listed.push_back(std::move(asked));
  }
  // The pointers are taken only once `listed` has stopped growing, since another push_back could
  // move its entries.
  std::vector<const MessageRef*> todo;
  for (const auto& ref : out.listed) todo.push_back(&ref);
  // After a stop the entries looked up so far are still returned, without any downloads.
  if (!stop || !stop()) co_await download_into(access_token, account_id, todo, out);
  co_return out;
}

}  // namespace outlook
