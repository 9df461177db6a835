/*
 * Lists message ids for a Gmail search, fetches single messages raw and decodes such a reply into
 * an InboxMessage. inbox_query and inbox_since_query build search text that list_messages accepts;
 * its ids can go to fetch_raw, whose body record_from_raw_reply turns into a record. The network
 * functions report failures as text, while decoding gives just an empty optional. Nothing is kept
 * here between calls, so each step can be repeated on its own.
 */
#include "gmail/inbox.h"

#include "imap/analysis.h"
#include "imap/analysis/text.h"
#include "platform/http/http.h"
#include "provider/provider.h"
#include "spine/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace gmail {

namespace {

using accounts::InboxMessage;
using nlohmann::json;

// Maps '-' to '+' and '_' to '/' in one pass, so a '+' found in the input is told apart from one
// written here. Unpadded input is tried first, then padded; the result is nullopt when neither
// decodes.
std::optional<std::string> url_safe_base64_decode(std::string raw) {
  for (char& c : raw) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/') return std::nullopt;  // not the URL-safe alphabet
  }
  if (auto d = imap::text::base64_decode_strict(raw, imap::text::Padding::None)) return d;
  return imap::text::base64_decode_strict(raw, imap::text::Padding::Canonical);
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::optional<std::uint64_t> parse_internal_date(std::string_view text) {
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The sign is removed before this test, so " +42 " gives 42, while "+ 42", "-42" and "+" give
  // nullopt. The empty check is needed because all_of is true for an empty range.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A run of digits too large for 64 bits, such as 18446744073709551616, fails here instead of
  // wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<InboxMessage> record_from_raw_reply(const std::string& account_id, const std::string& gmail_id,
                                                  const std::string& reply_body, bool with_internal_date) {
  auto reply = json::parse(reply_body, nullptr, false);
  if (!reply.is_object() || !reply.contains("raw") || !reply["raw"].is_string()) return std::nullopt;
  auto decoded = url_safe_base64_decode(reply["raw"].get<std::string>());
  if (!decoded) return std::nullopt;
  const std::string& raw = *decoded;

  InboxMessage m;
  m.account_id = account_id;
  m.from = imap::decode_header(raw, "from");
  m.to = imap::decode_header(raw, "to");
  m.subject = imap::decode_header(raw, "subject");
  m.cc = non_empty(imap::decode_header(raw, "cc"));
  m.in_reply_to = non_empty(imap::decode_header(raw, "in-reply-to"));
  m.references = non_empty(imap::decode_header(raw, "references"));
  auto sender = imap::decode_header(raw, "sender");
  if (!m.from.empty() && !sender.empty() && imap::text::ascii_lower(sender) != imap::text::ascii_lower(m.from)) m.sender = sender;
  const std::string text = imap::text::lossy_utf8(raw);
  m.list_id = imap::extract_list_id(text);
  m.list_unsubscribe = imap::has_list_unsubscribe(text);
  m.list_post = non_empty(imap::decode_header(raw, "list-post"));
  m.unsubscribe_links = imap::extract_unsubscribe_links(text);
  m.one_click_unsubscribe_url = imap::extract_one_click_unsubscribe_url(text);
  // Read from the raw bytes: a part's charset is known before any byte is replaced.
  imap::PageBody body = imap::page_body(raw);
  m.body = std::move(body.body);
  m.content_headers = std::move(body.content_headers);
  m.subscription_score = imap::score_subscription(text);
  auto flags = imap::detect_auto_flags(raw);
  m.auto_submitted = flags.auto_submitted;
  m.bulk = flags.bulk;
  m.inbound_authenticated = imap::detect_inbound_authenticated(raw, m.from, imap::gmail_auth_results_trust());
  m.message_id = gmail_id;
  m.internet_message_id = non_empty(imap::decode_header(raw, "message-id"));
  if (reply.contains("threadId") && reply["threadId"].is_string()) m.thread_id = reply["threadId"].get<std::string>();
  // Read unless the UNREAD label is found, so a reply without a label list yields a read message.
  m.is_read = true;
  if (reply.contains("labelIds") && reply["labelIds"].is_array())
    for (const auto& l : reply["labelIds"])
      if (l.is_string() && l.get<std::string>() == "UNREAD") m.is_read = false;
  if (with_internal_date && reply.contains("internalDate") && reply["internalDate"].is_string())
    m.internal_date_ms = parse_internal_date(reply["internalDate"].get<std::string>());
  m.seq = 0;
  return m;
}

asio::awaitable<std::expected<Listing, std::string>> list_messages(ApiClient api, std::string query, std::size_t cap) {
  Listing out;
  std::optional<std::string> page;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> params{{"q", query}, {"maxResults", "500"}};
    if (page) params.emplace_back("pageToken", *page);
    auto reply = co_await api.send("GET", "/messages", std::move(params), std::nullopt, "Messages list: ");
    if (!reply) co_return std::unexpected(reply.error());
    if (!reply->ok())
      co_return std::unexpected(fmt::format("Messages list {}: {}", http::status_text(reply->status), reply->body));
    auto j = json::parse(reply->body, nullptr, false);
    std::string why;
    if (!j.is_object()) why = "the reply is not a JSON object";
    else if (j.contains("messages") && !j["messages"].is_null() && !j["messages"].is_array())
      why = "invalid type for field `messages`: expected a list";
    // The first bad entry stops the scan and fails the whole listing, including ids gathered from
    // earlier pages. A missing or null list is valid and adds none.
    if (why.empty() && j.contains("messages") && j["messages"].is_array())
      for (const auto& e : j["messages"]) {
        if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) {
          why = "missing field `id`";
          break;
        }
        auto id = e["id"].get<std::string>();
        if (!is_api_id(id)) {
          why = fmt::format("invalid message id {}", spine::quote_for_log(id));
          break;
        }
        out.ids.push_back(std::move(id));
      }
    if (!why.empty()) co_return std::unexpected(fmt::format("Parse messages list: {}: {}", why, reply->body));
    // Cleared first so that a last page without a token ends the loop; the old token would request
    // the same page again.
    page.reset();
    if (j.contains("nextPageToken") && j["nextPageToken"].is_string() && !j["nextPageToken"].get<std::string>().empty())
      page = j["nextPageToken"].get<std::string>();
    // The cap is tested after a whole page is in. With cap 600 and two full pages, 1000 ids are
    // cut to 600 and truncated is true; with cap 1000 it is true only if a further page token
    // came.
    if (out.ids.size() >= cap) {
      out.truncated = out.ids.size() > cap || page.has_value();
      out.ids.resize(std::min(out.ids.size(), cap));
      co_return out;
    }
    if (!page) co_return out;
  }
}

asio::awaitable<std::expected<std::string, std::string>> fetch_raw(ApiClient api, std::string id) {
  // The id is spliced into the path, so a malformed one is refused before any request.
  if (!is_api_id(id)) co_return std::unexpected("Invalid Gmail message id: " + spine::quote_for_log(id));
  std::vector<std::pair<std::string, std::string>> query{{"format", "raw"}};
  auto reply = co_await api.send("GET", "/messages/" + id, std::move(query), std::nullopt, "Message request: ");
  if (!reply) co_return std::unexpected(reply.error());
  // Gmail's answer for a message deleted since it was listed or seen.
  if (reply->status == 404) co_return std::unexpected(std::string(provider::kMessageGone));
  if (!reply->ok()) co_return std::unexpected(fmt::format("Message {}: {}", http::status_text(reply->status), reply->body));
  // The body goes out undecoded; record_from_raw_reply does the JSON and base64 work.
  co_return std::move(reply->body);
}

// A value above 90 is lowered to 90: 365 gives "in:inbox newer_than:90d". There is no lower bound,
// so 0 passes through.
std::string inbox_query(std::uint32_t days) { return fmt::format("in:inbox newer_than:{}d", std::min(days, 90u)); }

// Integer division drops the milliseconds: 1700000000999 becomes 1700000000. The bound can thus
// fall up to 999 ms early, never late, so the list may include mail from just before since_ms.
std::string inbox_since_query(std::uint64_t since_ms) { return fmt::format("in:inbox after:{}", since_ms / 1000); }

}  // namespace gmail
