/*
 * Walks the Gmail history feed page by page, fetches a single message in raw form, and shapes
 * messages into new-mail events. get_history and get_message_details talk to the API, while
 * read_history_page and parse_message_details work on reply text alone. An id from the feed can go
 * to get_message_details, and its result to history_message_event, which runs the mail analysis on
 * the kept bytes and text. Failures come back as text, and get_history returns nothing from
 * earlier pages when a later one fails.
 */
#include "gmail/history.h"

#include "gmail/inbox.h"
#include "imap/analysis.h"
#include "imap/analysis/text.h"
#include "imap/fetch.h"
#include "platform/http/http.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace gmail {

namespace {

using nlohmann::json;
using Query = std::vector<std::pair<std::string, std::string>>;

// One page of the feed into `feed`; the next page token, or why it cannot be read.
std::expected<std::optional<std::string>, std::string> read_history_page(const std::string& body, HistoryFeed& feed) {
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::unexpected(std::string("the reply is not a JSON object"));
  if (!j.contains("historyId") || !j["historyId"].is_string())
    return std::unexpected(std::string("missing or invalid field `historyId`"));
  // Absent and null both read as an empty list, so a page with no changes is valid. A value of
  // another type is an error, which keeps a malformed page from passing as a quiet one.
  auto list = [](const json& o, const char* key) -> std::expected<json, std::string> {
    if (!o.contains(key) || o[key].is_null()) return json::array();
    if (!o[key].is_array()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a list", key));
    return o[key];
  };
  auto records = list(j, "history");
  if (!records) return std::unexpected(records.error());
  for (const auto& r : *records) {
    if (!r.is_object()) return std::unexpected(std::string("invalid type for a history record"));
    auto added = list(r, "messagesAdded");
    if (!added) return std::unexpected(added.error());
    for (const auto& a : *added) {
      if (!a.is_object() || !a.contains("message") || !a["message"].is_object())
        return std::unexpected(std::string("missing field `message`"));
      const auto& m = a["message"];
      if (!m.contains("id") || !m["id"].is_string()) return std::unexpected(std::string("missing field `id`"));
      // label_ids starts out absent and stays so when the reply has no labels. An empty array sets
      // an empty list instead, and in_inbox answers differently for the two.
      AddedMessage entry{m["id"].get<std::string>(), std::nullopt};
      if (m.contains("labelIds") && !m["labelIds"].is_null()) {
        if (!m["labelIds"].is_array()) return std::unexpected(std::string("invalid type for field `labelIds`"));
        std::vector<std::string> labels;
        for (const auto& l : m["labelIds"]) {
          if (!l.is_string()) return std::unexpected(std::string("invalid type for a label id"));
          labels.push_back(l.get<std::string>());
        }
        entry.label_ids = std::move(labels);
      }
      feed.added.push_back(std::move(entry));
    }
  }
  // Overwritten by each page that reads without error, so the last page's id is the one that
  // remains.
  feed.history_id = j["historyId"].get<std::string>();
  // An empty token counts as no token; returned as one, it would keep get_history looping.
  if (j.contains("nextPageToken") && j["nextPageToken"].is_string() && !j["nextPageToken"].get<std::string>().empty())
    return j["nextPageToken"].get<std::string>();
  return std::optional<std::string>{};
}

}  // namespace

// True for absent labels or a list holding exactly "INBOX"; an empty list gives false. The absent
// case is tested first because the search dereferences the optional.
bool AddedMessage::in_inbox() const {
  return !label_ids || std::ranges::find(*label_ids, std::string("INBOX")) != label_ids->end();
}

asio::awaitable<std::expected<HistoryFeed, std::string>> get_history(ApiClient api, std::string start_history_id,
                                                                     Throttled* throttled) {
  HistoryFeed feed;
  std::optional<std::string> page;
  do {
    // Built anew for each page because the query is moved into send. The start id and filters stay
    // the same, and only the token changes.
    Query q{{"startHistoryId", start_history_id}, {"historyTypes", "messageAdded"}, {"labelId", "INBOX"}};
    if (page) q.emplace_back("pageToken", *page);
    auto reply = co_await api.send("GET", "/history", std::move(q), std::nullopt, "History request: ");
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status == 401) co_return std::unexpected(std::string("AUTH_EXPIRED"));
    if (reply->status == 404) co_return std::unexpected(std::string("HISTORY_EXPIRED"));
    // Only a 429 writes here, and the flow then goes on to the error return below. A caller that
    // reuses the struct must clear it first, as other replies leave it untouched.
    if (reply->status == 429 && throttled) *throttled = {true, reply->retry_after_seconds};
    if (!reply->ok())
      co_return std::unexpected(fmt::format("History {}: {}", http::status_text(reply->status), reply->body));
    auto next = read_history_page(reply->body, feed);
    if (!next) co_return std::unexpected(fmt::format("Parse history: {}: {}", next.error(), reply->body));
    page = *next;
  } while (page);
  co_return feed;
}

std::expected<MessageDetails, std::string> parse_message_details(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("raw") || !j["raw"].is_string())
    return std::unexpected(fmt::format("Parse message: missing field `raw`: {}", body));
  std::string raw = j["raw"].get<std::string>();
  // Refused before the translation below, which itself produces '+' and '/'. Afterwards a
  // standard-alphabet input could no longer be told from a URL-safe one: "-_" becomes "+/".
  if (raw.find_first_of("+/") != std::string::npos)
    return std::unexpected(std::string("Decode raw message: invalid symbol in the URL-safe alphabet"));
  for (char& c : raw) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // The unpadded form is tried first and the padded one second, so "TQ" and "TQ==" can both be
  // read.
  auto decoded = imap::text::base64_decode_strict(raw, imap::text::Padding::None);
  if (!decoded) decoded = imap::text::base64_decode_strict(raw, imap::text::Padding::Canonical);
  if (!decoded) return std::unexpected(std::string("Decode raw message: invalid base64url"));
  MessageDetails d;
  d.raw = std::move(*decoded);
  d.text = imap::text::lossy_utf8(d.raw);
  d.from = imap::decode_header(d.raw, "from");
  auto sender = imap::decode_header(d.raw, "sender");
  if (!sender.empty() && imap::text::unicode_lower(sender) != imap::text::unicode_lower(d.from)) d.sender = sender;
  d.subject = imap::decode_header(d.raw, "subject");
  d.to = imap::decode_header(d.raw, "to");
  auto cc = imap::decode_header(d.raw, "cc");
  if (!cc.empty()) d.cc = cc;
  if (j.contains("threadId") && j["threadId"].is_string()) d.thread_id = j["threadId"].get<std::string>();
  if (j.contains("internalDate") && j["internalDate"].is_string())
    d.internal_date_ms = parse_internal_date(j["internalDate"].get<std::string>());
  return d;
}

asio::awaitable<std::expected<MessageDetails, DetailsFailure>> get_message_details(ApiClient api, std::string id) {
  // The id becomes part of the request path, so it is checked before anything is sent; status 0
  // marks that no reply exists.
  if (!is_api_id(id)) co_return std::unexpected(DetailsFailure{"Invalid Gmail message id: " + id, 0});
  Query q{{"format", "raw"}};
  auto reply = co_await api.send("GET", "/messages/" + id, std::move(q), std::nullopt, "Message request: ");
  if (!reply) co_return std::unexpected(DetailsFailure{reply.error(), 0});
  // The status is checked first: an error reply must never read as mail.
  if (!reply->ok())
    co_return std::unexpected(
        DetailsFailure{fmt::format("Message {}: {}", http::status_text(reply->status), reply->body), reply->status});
  auto details = parse_message_details(reply->body);
  if (!details) co_return std::unexpected(DetailsFailure{details.error(), reply->status});
  co_return std::move(*details);
}

accounts::NewMailEvent history_message_event(const std::string& account_id, const std::string& gmail_id,
                                             const MessageDetails& d) {
  accounts::NewMailEvent e;
  e.account_id = account_id;
  e.seq = 0;
  e.list_id = imap::extract_list_id(d.text);
  e.list_unsubscribe = imap::has_list_unsubscribe(d.text);
  auto in_reply_to = imap::decode_header(d.raw, "in-reply-to");
  if (!in_reply_to.empty()) e.in_reply_to = in_reply_to;
  auto references = imap::decode_header(d.raw, "references");
  if (!references.empty()) e.references = references;
  auto flags = imap::detect_auto_flags(d.raw);
  e.auto_submitted = flags.auto_submitted;
  e.bulk = flags.bulk;
  // Works on the raw bytes together with d.from, which parse_message_details took from the same
  // bytes. Header decoding and the page body also start from raw, while the list and unsubscribe
  // lookups take the UTF-8 text.
  e.inbound_authenticated = imap::detect_inbound_authenticated(d.raw, d.from, imap::gmail_auth_results_trust());
  imap::PageBody body = imap::page_body(d.raw);
  e.body = std::move(body.body);
  e.content_headers = std::move(body.content_headers);
  e.unsubscribe_links = imap::extract_unsubscribe_links(d.text);
  e.one_click_unsubscribe_url = imap::extract_one_click_unsubscribe_url(d.text);
  e.internal_date_ms = d.internal_date_ms;
  e.from = d.from;
  e.sender = d.sender;
  e.subject = d.subject;
  e.to = d.to;
  e.cc = d.cc;
  e.message_id = gmail_id;
  e.thread_id = d.thread_id;
  if (auto rfc822 = imap::decode_header(d.raw, "message-id"); !rfc822.empty()) e.internet_message_id = std::move(rfc822);
  return e;
}

// A listed message is converted by the shared IMAP routine instead of being decoded here, as its
// record already holds the analysed fields.
accounts::NewMailEvent listed_message_event(const accounts::InboxMessage& m) {
  return imap::to_new_mail_event(m, std::nullopt);
}

}  // namespace gmail
