// The read side of the Graph client: the provider's diagnostic line, the
// inbox listing, the raw download of one message, the record built from it
// with the shared analysis, and the conversions between epoch milliseconds
// and Graph's date-time text. The access token goes only to the Graph root
// of the settings; redirects are never followed.
#pragma once
#include "account_list/records.h"
#include "platform/http/http.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace outlook {

// "[tandrel:outlook] stage={} email={} {}" to the diagnostic log ("-" when no address).
void log(std::string_view stage, std::optional<std::string_view> email, std::string_view detail);

// Graph ids are URL-safe Base64 text; anything else never enters a path.
bool plausible_graph_id(std::string_view id);

// Graph's answer for an id that names no message any more: the message was
// deleted, or moved (a move gives it a new id). Any other 404 is not.
bool message_gone(const http::Response& res);

// A Graph request with the bearer (sensitive), the settings' time-outs and,
// when given, a JSON body.
http::Request graph_request(std::string method, std::string url, const std::string& access_token,
                            std::optional<std::string> json_body = std::nullopt);

// One Graph request; a 429 or 503 is sent again after its Retry-After
// (capped), up to the settings' attempts, and the last answer is returned.
asio::awaitable<std::expected<http::Response, http::Error>> send_throttled(http::Request request);

std::string ms_to_odata_datetime(std::uint64_t ms);
std::optional<std::uint64_t> odata_datetime_to_ms(std::string_view text);
std::optional<std::uint64_t> ymd_to_days(std::uint64_t year, std::uint64_t month, std::uint64_t day);

struct MessageRef {
  std::string id;
  bool is_read = false;
  std::optional<std::string> received_date_time;
};

// One page of a message list reply.
struct MessagePage {
  std::vector<MessageRef> refs;
  bool more = false;  // Graph offered a next page: more messages match
};

// The "value" of a message list reply; the error is the parser's reason.
std::expected<MessagePage, std::string> parse_message_list(const std::string& body);

// The newest inbox messages, newest first, one page of at most `top` (Graph
// may serve fewer and offer the rest on a next page, never followed here).
// "AUTH_EXPIRED" for a 401, "Message list {}: {}", "Message list: {}",
// the client's text, "Parse message list: {}: {}".
asio::awaitable<std::expected<MessagePage, std::string>> list_inbox_message_ids(
    std::string access_token, std::uint32_t top, std::optional<std::string> filter);

// Why a download gave no message.
struct DownloadFailure {
  std::string reason;
  bool auth_expired = false;  // Graph refused the access token
};

// The raw MIME source of one message; provider::kMessageGone as the reason
// when message_gone. At most a few downloads of one mailbox are in flight
// at once; 429 and 503 are retried after their Retry-After. Ids that could
// change the request path are refused.
asio::awaitable<std::expected<std::string, DownloadFailure>> download_message(std::string access_token,
                                                                             std::string account_id,
                                                                             std::string graph_id);

// Nothing when the message has no From.
std::optional<accounts::InboxMessage> parse_raw_to_inbox_message(std::string_view raw, const std::string& graph_id,
                                                                 bool is_read,
                                                                 std::optional<std::uint64_t> received_ms,
                                                                 const std::string& account_id);

// A message built from a download, with its own Message-ID header (the
// record's messageId is the Graph id).
struct Arrival {
  accounts::InboxMessage message;
  std::optional<std::string> rfc822_message_id;
};

// What one listing and its downloads gave, in list order (newest first).
struct SinceResult {
  std::vector<MessageRef> listed;
  bool truncated = false;  // more messages match than were listed
  std::vector<Arrival> arrivals;
  // Listed entries whose download failed; their messages are not in arrivals.
  std::vector<MessageRef> failed;
  std::vector<std::string> failure_reasons;  // one per entry of `failed`
  bool token_refused = false;  // some download got a 401
  // Asked for by id and named no message any more (deleted, or moved: a
  // move gives the message a new id).
  std::vector<std::string> gone;
  // Downloaded without a usable sender: handled, never announced.
  std::vector<std::string> no_from;
};

inline constexpr std::uint32_t kListTop = 500;
inline constexpr std::size_t kDownloadBatch = 20;

// "receivedDateTime gt " + the bound's date-time text.
std::string received_after_filter(std::uint64_t since_ms);

// Lists the inbox mail received after since_ms and downloads what `wanted`
// accepts (every entry when empty), in batches of 20.
asio::awaitable<std::expected<SinceResult, std::string>> fetch_inbox_messages_since(
    std::string access_token, std::string account_id, std::uint64_t since_ms,
    std::function<bool(const MessageRef&)> wanted = {});

// The messages of these ids, each asked for by itself and downloaded: one
// whose id still answers is where it was, since a move renames it. A failed
// look-up is in `failed` like a failed download; `listed` holds those found.
// Once `stop` answers true nothing more is asked for.
asio::awaitable<SinceResult> fetch_messages_by_id(std::string access_token, std::string account_id,
                                                  std::vector<std::string> graph_ids, std::function<bool()> stop = {});

}  // namespace outlook
