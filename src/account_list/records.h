// The mail records every subsystem shares, and their JSON forms. Only Account
// is ever read back. The writers never emit `password`: the secret lives in
// memory and in the secret store, never in a file or a reply.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace accounts {

using Json = nlohmann::ordered_json;  // key order is part of every record

struct Account {
  std::string id;
  std::string provider;  // "gmail", "outlook", "icloud"
  std::string email;
  std::string status;
  bool enabled = true;
  std::string password;  // never serialised
  std::optional<bool> auto_unsubscribe_enabled;
  std::optional<std::string> mode;  // "learning", "live"; absent counts as live
  std::optional<std::uint64_t> last_polled_at;    // Unix ms
  std::optional<std::uint64_t> catchup_since_ms;  // Unix ms
  bool contacts_sync_enabled = true;
  std::optional<bool> contacts_scope_granted;
  std::optional<bool> send_scope_granted;
  std::optional<bool> auto_reply_enabled;
  std::optional<std::vector<std::string>> auto_reply_categories;
  std::optional<std::string> auto_reply_template;
  std::optional<std::uint64_t> contacts_last_synced_at;  // Unix SECONDS
  std::optional<std::string> contacts_last_sync_error;

  bool operator==(const Account&) const = default;
};

struct InboxMessage {
  std::string account_id;
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::string> message_id;  // null when absent
  std::optional<std::string> thread_id;
  bool is_read = false;
  std::string from;
  std::optional<std::string> sender;
  std::string to;
  std::optional<std::string> cc;
  std::string subject;
  std::string body;  // as transmitted, 8-bit text parts read into UTF-8 (see imap::page_body)
  // The top-level Content-Type, -Transfer-Encoding and -Disposition fields
  // the body is read with; absent when the message has none.
  std::optional<std::string> content_headers;
  std::vector<std::string> unsubscribe_links;
  std::optional<std::string> one_click_unsubscribe_url;
  std::optional<std::string> list_id;  // null when absent
  bool list_unsubscribe = false;  // a List-Unsubscribe header; written only when true
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::int32_t subscription_score = 0;
  bool auto_submitted = false;
  bool bulk = false;
  std::optional<bool> inbound_authenticated;
  std::optional<std::uint32_t> uid_validity;
  // The Message-ID header where message_id is the provider's API id (Gmail,
  // Graph): replies thread on it, and a move sent again finds by it that it
  // was made.
  std::optional<std::string> internet_message_id;
  // In memory only, never written.
  std::optional<std::uint64_t> internal_date_ms;
  std::optional<std::string> list_post;

  bool operator==(const InboxMessage&) const = default;
};

// Payload of "mail:new".
struct NewMailEvent {
  std::string account_id;
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint64_t> internal_date_ms;
  std::string from;
  std::optional<std::string> sender;
  std::string subject;
  std::string to;
  std::optional<std::string> cc;
  std::string body;
  std::optional<std::string> content_headers;  // see InboxMessage
  std::optional<std::string> message_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> internet_message_id;  // see InboxMessage
  std::vector<std::string> unsubscribe_links;  // left out when empty
  std::optional<std::string> one_click_unsubscribe_url;
  std::optional<std::string> list_id;
  bool list_unsubscribe = false;  // see InboxMessage
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  bool auto_submitted = false;
  bool bulk = false;
  std::optional<bool> inbound_authenticated;

  bool operator==(const NewMailEvent&) const = default;
};

// Payload of "account:status".
struct AccountStatusEvent {
  std::string id;
  std::string status;  // "connecting", "connected", "error", "needs_reauth"
  std::optional<std::string> message;  // null when absent

  bool operator==(const AccountStatusEvent&) const = default;
};

enum class SubscriptionDeliveryKind { List, Group, Direct };

struct SubscriptionCandidate {
  std::string email;
  std::string name;
  std::string domain;
  std::string sample_subject;
  std::string sample_from;
  std::string sample_to;
  std::uint32_t count = 0;
  std::vector<std::string> unsubscribe_links;
  SubscriptionDeliveryKind delivery_kind = SubscriptionDeliveryKind::Direct;
  bool is_list_subscription = false;
  std::optional<std::string> list_id;

  bool operator==(const SubscriptionCandidate&) const = default;
};

// How an iCloud watcher waits for mail; only its text form is ever shown.
enum class WatchMode { Idle, Poll };

std::string_view to_string(SubscriptionDeliveryKind kind);  // "list", "group", "direct"
std::string_view to_string(WatchMode mode);                  // "Idle", "Poll"

// nlohmann conversions (found by ADL): `Json j = record;` also works for
// vectors of records, in list order.
void to_json(Json& j, const Account& a);
void to_json(Json& j, const InboxMessage& m);
void to_json(Json& j, const NewMailEvent& e);
void to_json(Json& j, const AccountStatusEvent& e);
void to_json(Json& j, const SubscriptionCandidate& c);
void to_json(Json& j, SubscriptionDeliveryKind kind);

// JSON text as bytes, as a binary JSON value holds them.
using JsonBytes = std::vector<std::uint8_t>;
// Appends the records as one JSON array: the text write_compact gives for
// their JSON forms, written straight out (a scan's answer carries tens of
// megabytes of bodies, too many to build as a tree first).
void append_json(JsonBytes& out, const std::vector<InboxMessage>& list);

// The two writers. Bytes that are not UTF-8 (a raw body may hold any) are
// written as U+FFFD instead of failing.
std::string write_compact(const Json& j);  // no white space at all
std::string write_pretty(const Json& j);   // two-space indentation

// Reads one Account from a parsed value. Duplicate keys cannot be seen here
// (the parser already kept one); parse_account_list sees them.
std::expected<Account, std::string> account_from_json(const Json& j);
// Reads the text of accounts.json: one array of Account records, only white
// space after it. Any refused record refuses the whole list.
std::expected<std::vector<Account>, std::string> parse_account_list(std::string_view text);

// The same reading, but a refused record is left out with its reason while
// the others are kept; `kept` holds the kept records as the file had them.
// Only text that is not one array fails.
struct AccountRecords {
  std::vector<Account> accounts;
  std::vector<std::string> dropped;
  Json kept = Json::array();
};
std::expected<AccountRecords, std::string> parse_account_records(std::string_view text);

}  // namespace accounts
