/*
 * Runs the Gmail searches and bulk label changes: the unread sweep, the unread count, the Sent
 * look-up and the trashing of one sender's messages. The bulk operations first collect every page
 * of ids with list_all and then change labels through modify_in_chunks, so nothing is modified
 * while a search is still being paged. Replies are checked for status first and shape second, and
 * a malformed one is an error rather than an empty result. No state is kept between calls.
 */
#include "gmail/queries.h"

#include "gmail/message_ops.h"
#include "imap/recipients.h"
#include "platform/http/http.h"
#include "platform/runtime/run_all.h"
#include "spine/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace gmail {

namespace {

using nlohmann::json;
using Query = std::vector<std::pair<std::string, std::string>>;

template <class T>
using Task = asio::awaitable<std::expected<T, std::string>>;

// How many From checks run at the same time; trash_inbox_messages_from_sender finishes one group
// before it starts the next.
constexpr std::size_t kMetadataInFlight = 20;

std::string status_text(std::string_view what, const ApiReply& reply) {
  return fmt::format("{} {}: {}", what, http::status_text(reply.status), reply.body);
}

// One page of a search. An empty `next` marks the last page.
struct Page {
  std::vector<std::string> ids;
  std::optional<std::string> next;
};

// A missing or null `messages` is an empty page, which is a valid answer. A wrong type, or a
// single bad entry, refuses the whole page, so no message is left out silently.
std::expected<Page, std::string> parse_page(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::unexpected(std::string("the reply is not a JSON object"));
  Page page;
  if (auto it = j.find("messages"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(std::string("invalid type for field `messages`: expected a list"));
    for (const auto& e : *it) {
      if (!e.is_object() || !e.contains("id") || !e["id"].is_string())
        return std::unexpected(std::string("missing field `id`"));
      auto id = e["id"].get<std::string>();
      // Ids go straight into request paths such as "/messages/" + id, so one that does not have
      // the form of an API id must not get past this point.
      if (!is_api_id(id)) return std::unexpected(fmt::format("invalid message id {}", spine::quote_for_log(id)));
      page.ids.push_back(std::move(id));
    }
  }
  if (auto it = j.find("nextPageToken"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("invalid type for field `nextPageToken`: expected a string"));
    // An empty token counts as no token and ends the paging in list_all.
    if (!it->get<std::string>().empty()) page.next = it->get<std::string>();
  }
  return page;
}

struct ListTexts {
  std::string_view request;  // "Unread inbox list" (": " and the transport error follow)
  std::string_view parse;    // "Parse unread inbox list"
  // When true, the reply body follows the parse error: "Parse unread inbox list: missing field
  // `id`: {...}".
  bool parse_shows_body;
};

// Every page of a search, in reply order.
Task<std::vector<std::string>> list_all(ApiClient& api, Query query, ListTexts texts) {
  // `api` is a reference and `texts` holds views, so what they refer to must live until the
  // coroutine ends; the callers await it at once and use string literals.
  std::vector<std::string> ids;
  std::optional<std::string> token;
  const std::string request_failure = fmt::format("{}: ", texts.request);
  for (;;) {
    // Each round starts from a fresh copy of the base query, because send takes the query over and
    // a request must carry only one pageToken.
    Query q = query;
    if (token) q.emplace_back("pageToken", *token);
    auto reply = co_await api.send("GET", "/messages", std::move(q), std::nullopt, request_failure);
    if (!reply) co_return std::unexpected(reply.error());
    // A refusal carries no list: reading it as an empty one would report
    // "nothing to do" for an account that was never searched.
    if (!reply->ok()) co_return std::unexpected(status_text(texts.request, *reply));
    auto page = parse_page(reply->body);
    if (!page) {
      if (texts.parse_shows_body) co_return std::unexpected(fmt::format("{}: {}: {}", texts.parse, page.error(), reply->body));
      co_return std::unexpected(fmt::format("{}: {}", texts.parse, page.error()));
    }
    ids.insert(ids.end(), page->ids.begin(), page->ids.end());
    if (!page->next) co_return ids;
    // A service that hands back the token it was given would never end.
    if (token && *page->next == *token) co_return std::unexpected(fmt::format("{}: the page token repeats", texts.request));
    token = std::move(page->next);
  }
}

// `request` introduces an error where no reply came; `refused` introduces one where the service
// answered with a failure status.
struct ModifyTexts {
  std::string_view request;  // "Batch trash"
  std::string_view refused;  // "Batch trash failed"
};

// batchModify over the ids in consecutive chunks; the first failure ends it.
Task<void> modify_in_chunks(ApiClient& api, const std::vector<std::string>& ids, std::size_t chunk,
                            const json& labels, ModifyTexts texts) {
  const std::string request_failure = fmt::format("{}: ", texts.request);
  // With 2500 ids and a chunk of 1000 the starts are 0, 1000 and 2000, and std::min cuts the last
  // chunk to 500 ids. The chunk must be above zero or the loop would not advance. No ids means no
  // request. Chunks accepted before a failure stay applied.
  for (std::size_t start = 0; start < ids.size(); start += chunk) {
    // Copied for each chunk, so the caller's shared label object never receives an "ids" field.
    json body = labels;
    body["ids"] = json(std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                                ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + chunk))));
    auto reply = co_await api.send("POST", "/messages/batchModify", Query{}, body.dump(), request_failure);
    if (!reply) co_return std::unexpected(reply.error());
    if (!reply->ok()) co_return std::unexpected(fmt::format("{}: {}", texts.refused, reply->body));
  }
  co_return std::expected<void, std::string>{};
}

// The headers of a metadata reply as (name, value) pairs; no payload or no
// headers is an empty list.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_headers(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::unexpected(std::string("the reply is not a JSON object"));
  std::vector<std::pair<std::string, std::string>> out;
  auto payload = j.find("payload");
  if (payload == j.end() || payload->is_null()) return out;
  if (!payload->is_object()) return std::unexpected(std::string("invalid type for field `payload`: expected an object"));
  auto headers = payload->find("headers");
  if (headers == payload->end() || headers->is_null()) return out;
  if (!headers->is_array()) return std::unexpected(std::string("invalid type for field `headers`: expected a list"));
  // Repeated names are kept in reply order and not merged; from_matches depends on that to notice
  // a second From header.
  for (const auto& h : *headers) {
    if (!h.is_object() || !h.contains("name") || !h["name"].is_string())
      return std::unexpected(std::string("missing field `name`"));
    if (!h.contains("value") || !h["value"].is_string()) return std::unexpected(std::string("missing field `value`"));
    out.emplace_back(h["name"].get<std::string>(), h["value"].get<std::string>());
  }
  return out;
}

// Header names compare without regard to letter case. The size test comes first because std::equal
// reads as many characters from b as a has, and the casts are needed because std::tolower is
// undefined for negative values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Changes A to Z only and does not depend on the locale; other bytes stay as they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Whether the message's From names exactly the sender; nothing for a
// message gone since the search.
Task<std::optional<bool>> from_matches(ApiClient api, std::string id, std::string sender) {
  Query q{{"format", "metadata"}, {"metadataHeaders", "From"}};
  auto reply = co_await api.send("GET", "/messages/" + id, std::move(q), std::nullopt, "Message metadata request: ");
  if (!reply) co_return std::unexpected(reply.error());
  // A message deleted between the search and this read is not an error, so it does not stop the
  // check of the other hits.
  if (reply->status == 404) co_return std::optional<bool>{};
  if (!reply->ok()) co_return std::unexpected(status_text("Message metadata", *reply));
  auto headers = parse_headers(reply->body);
  if (!headers) co_return std::unexpected(fmt::format("Parse message metadata: {}: {}", headers.error(), reply->body));
  std::optional<std::string> from;
  for (const auto& [name, value] : *headers)
    if (same_name(name, "from")) {
      // Two From headers name no single sender.
      if (from) co_return std::optional<bool>(false);
      from = value;
    }
  if (!from) co_return std::optional<bool>(false);
  // The address must be the only one in the header. A From that lists the sender beside a second
  // address is no match, and neither is one from which no address can be read.
  auto addresses = imap::extract_sent_recipients(*from);
  co_return std::optional<bool>(addresses.size() == 1 && addresses.front() == sender);
}

}  // namespace

std::expected<std::string, std::string> checked_sender(std::string_view raw) {
  std::string sender;
  for (char c : raw)
    if (c != '"') sender += c;
  // Text made only of white space becomes an empty string here; the character loop lets that
  // through and the missing "@" then refuses it.
  auto first = sender.find_first_not_of(" \t\r\n");
  auto last = sender.find_last_not_of(" \t\r\n");
  sender = first == std::string::npos ? std::string() : sender.substr(first, last - first + 1);
  // The unsigned type makes bytes from 0x80 up compare as large numbers instead of negative ones.
  // The bound 0x21 also refuses a space left inside the address.
  for (unsigned char c : sender)
    if (c >= 0x80 || c < 0x21 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '(' || c == ')' ||
        c == '\\')
      return std::unexpected(std::string("Invalid sender address: a single plain ASCII address is required"));
  // Exactly one "@" with text on both sides: "@b" fails as at is 0, "a@" as at + 1 equals the
  // size, and "a@b@c" as a second "@" is found at index 3.
  auto at = sender.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == sender.size() || sender.find('@', at + 1) != std::string::npos)
    return std::unexpected(std::string("Invalid sender address: a full address with a local part and a domain is required"));
  return lower(std::move(sender));
}

asio::awaitable<std::expected<std::uint32_t, std::string>> mark_unread_messages_read(ApiClient api) {
  // Gmail leaves spam and trash out of a listing unless includeSpamTrash is set, whatever the
  // search text names.
  Query q{{"q", "(in:inbox OR in:spam OR in:trash) is:unread"}, {"includeSpamTrash", "true"}, {"maxResults", "100"}};
  static constexpr ListTexts texts{"Unread inbox list", "Parse unread inbox list", true};
  // The complete list is taken before the first change, because marking messages read takes them
  // out of the is:unread search and could shift the pages still to come.
  auto ids = co_await list_all(api, std::move(q), texts);
  if (!ids) co_return std::unexpected(ids.error());
  if (ids->empty()) co_return 0u;
  static const json labels{{"removeLabelIds", json::array({"UNREAD"})}};
  static constexpr ModifyTexts modify{"Batch mark unread inbox read", "Batch mark unread inbox read failed"};
  auto done = co_await modify_in_chunks(api, *ids, kMarkReadChunk, labels, modify);
  if (!done) co_return std::unexpected(done.error());
  // Reached only when every chunk was accepted, so the size of the list is the number of messages
  // submitted and accepted.
  co_return static_cast<std::uint32_t>(ids->size());
}

// An empty optional means the message is not in Sent. A list means it was found, even if the list
// is empty because no To or Cc address could be read.
asio::awaitable<std::expected<std::optional<std::vector<std::string>>, std::string>> message_exists_in_sent(
    ApiClient api, std::string m) {
  using Found = std::optional<std::vector<std::string>>;
  auto query = build_rfc822msgid_query(m);
  if (!query) co_return std::unexpected(query.error());
  // The copy without angle brackets serves the log lines only; the search uses the query built
  // from the original text.
  std::string_view bare = m;
  while (!bare.empty() && (bare.front() == '<' || bare.front() == '>')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '<' || bare.back() == '>')) bare.remove_suffix(1);
  const std::string id(bare);
  log_gmail("message_exists_in_sent.start", std::nullopt, fmt::format("rfc822_id={}", id));
  Query sq{{"q", "in:sent " + *query}, {"maxResults", "1"}};
  auto search = co_await api.send("GET", "/messages", std::move(sq), std::nullopt, "Gmail sent search request: ");
  if (!search) co_return std::unexpected(search.error());
  if (!search->ok()) {
    log_gmail("message_exists_in_sent.search_error", std::nullopt,
              fmt::format("rfc822_id={} status={}", id, http::status_text(search->status)));
    co_return std::unexpected(status_text("Gmail sent search", *search));
  }
  auto page = parse_page(search->body);
  if (!page) co_return std::unexpected(fmt::format("Gmail sent search parse: {}: {}", page.error(), search->body));
  if (page->ids.empty()) {
    log_gmail("message_exists_in_sent.done", std::nullopt, fmt::format("rfc822_id={} found=false", id));
    co_return Found{};
  }
  // The query is a list of pairs, not a map, so that metadataHeaders can appear twice and ask for
  // both headers.
  Query mq{{"format", "metadata"}, {"metadataHeaders", "To"}, {"metadataHeaders", "Cc"}};
  auto meta = co_await api.send("GET", "/messages/" + page->ids.front(), std::move(mq), std::nullopt,
                                "Gmail sent metadata request: ");
  if (!meta) co_return std::unexpected(meta.error());
  // Unlike in from_matches, a 404 gets no special treatment here: a message that vanished after
  // the search is reported as a failure, not as "not found".
  if (!meta->ok()) {
    log_gmail("message_exists_in_sent.metadata_error", std::nullopt,
              fmt::format("rfc822_id={} status={}", id, http::status_text(meta->status)));
    co_return std::unexpected(status_text("Gmail sent metadata fetch", *meta));
  }
  auto headers = parse_headers(meta->body);
  if (!headers) co_return std::unexpected(fmt::format("Gmail sent metadata parse: {}: {}", headers.error(), meta->body));
  std::vector<std::string> recipients;
  for (const auto& [name, value] : *headers)
    if (same_name(name, "to") || same_name(name, "cc"))
      for (auto& a : imap::extract_sent_recipients(value)) recipients.push_back(std::move(a));
  // To and Cc are gathered before the repeats are removed, so an address that stands in both is
  // counted once.
  recipients = imap::dedupe_preserve_order(std::move(recipients));
  log_gmail("message_exists_in_sent.done", std::nullopt,
            fmt::format("rfc822_id={} found=true recipients={}", id, recipients.size()));
  co_return Found(std::move(recipients));
}

// Reads the service's resultSizeEstimate instead of paging, so the number is an estimate. The two
// labelIds together select messages that carry both labels, and maxResults stays at 1 because the
// ids are not used. A missing or null estimate counts as 0.
asio::awaitable<std::expected<std::uint32_t, std::string>> inbox_unread_count(ApiClient api) {
  Query q{{"labelIds", "INBOX"}, {"labelIds", "UNREAD"}, {"maxResults", "1"}};
  auto reply = co_await api.send("GET", "/messages", std::move(q), std::nullopt, "Messages list: ");
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->ok()) co_return std::unexpected(status_text("Messages list", *reply));
  auto j = json::parse(reply->body, nullptr, false);
  std::string why;
  if (!j.is_object()) why = "the reply is not a JSON object";
  else if (auto it = j.find("resultSizeEstimate"); it != j.end() && !it->is_null()) {
    // The range is tested in 64 bits before the value is narrowed: 4294967296 would otherwise turn
    // into 0. Negative and fractional numbers already fail the unsigned test.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
      why = "invalid type for field `resultSizeEstimate`: expected an unsigned 32-bit number";
    else co_return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  if (!why.empty()) co_return std::unexpected(fmt::format("Parse messages: {}: {}", why, reply->body));
  co_return 0u;
}

// The search only proposes messages; each hit's own From header decides. All checks finish before
// the first label change, so one failed check ends the run with nothing trashed.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> trash_inbox_messages_from_sender(
    ApiClient api, std::string raw_sender, std::set<std::string> kept) {
  auto sender = checked_sender(raw_sender);
  if (!sender) co_return std::unexpected(sender.error());
  Query q{{"q", fmt::format("from:\"{}\" in:inbox", *sender)}, {"maxResults", "500"}};
  static constexpr ListTexts texts{"List", "Parse list", false};
  auto hits = co_await list_all(api, std::move(q), texts);
  if (!hits) co_return std::unexpected(hits.error());
  // Kept messages drop out before the header checks, so no request is spent on them.
  std::erase_if(*hits, [&](const std::string& id) { return kept.contains(id); });

  std::vector<std::string> exact;
  // With 45 hits the groups are 0 to 19, 20 to 39 and 40 to 44.
  for (std::size_t start = 0; start < hits->size(); start += kMetadataInFlight) {
    const std::size_t end = std::min(hits->size(), start + kMetadataInFlight);
    // Jobs write through pointers into this vector, so it has its full size from the start and
    // must not be resized or destroyed before run_all returns. Hit 23 belongs to the group that
    // starts at 20 and writes slot 3.
    std::vector<std::expected<std::optional<bool>, std::string>> slots(end - start);
    std::vector<asio::awaitable<void>> jobs;
    for (std::size_t i = start; i < end; ++i) {
      // Captures nothing and takes copies, since the lambda object is gone at the end of the
      // iteration while its coroutine runs later.
      auto job = [](ApiClient api, std::string id, std::string sender,
                    std::expected<std::optional<bool>, std::string>* out) -> asio::awaitable<void> {
        *out = co_await from_matches(std::move(api), std::move(id), std::move(sender));
      };
      jobs.push_back(job(api, (*hits)[i], *sender, &slots[i - start]));
    }
    co_await rt::run_all(std::move(jobs), "gmail sender check");
    for (std::size_t i = start; i < end; ++i) {
      // A slot that no job wrote holds an empty optional, which is no match, so that message
      // stays. Reading the slots by index keeps `exact` in the order of the search.
      auto& s = slots[i - start];
      if (!s) co_return std::unexpected(s.error());
      if (*s && **s) exact.push_back((*hits)[i]);
    }
  }
  // Without an exact match the answer is an empty list, and no change request is sent.
  if (exact.empty()) co_return exact;
  static const json labels{{"addLabelIds", json::array({"TRASH"})}, {"removeLabelIds", json::array({"INBOX"})}};
  static constexpr ModifyTexts modify{"Batch trash", "Batch trash failed"};
  auto done = co_await modify_in_chunks(api, exact, kTrashChunk, labels, modify);
  if (!done) co_return std::unexpected(done.error());
  co_return exact;
}

}  // namespace gmail
