/*
 * Converts accounts, messages, events and subscription candidates to JSON, and account records
 * back from it. Writing mostly builds a library tree, while a list of inbox messages can also go
 * straight into a byte buffer; both routes walk one shared field list, so they agree on keys.
 * Reading parses the text into a tree while a callback notes repeated keys, then checks each
 * record for types and required keys. A bad record is dropped with its reason and the others are
 * kept, unless the caller asks for the strict form. Nothing is remembered between calls.
 */
#include "account_list/records.h"

#include "platform/kv_store/stored_json.h"
#include "platform/util/unicode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <set>

namespace accounts {

namespace {

// An empty value leaves the key out altogether, whereas put_or_null keeps the key with a null.
// Swapping one for the other changes what a reader of the JSON sees.
template <class T>
void put_if(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

template <class T>
void put_or_null(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
  else j[key] = nullptr;
}

// The replace handler turns invalid UTF-8 into the replacement character; the library's default
// handler would throw on such text instead.
std::string dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// One reader per JSON type of the Account table; each answers false when
// the value has the wrong type.
bool read(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
// Accepts only what the parser stored as an unsigned integer, so -1 and 5.0 are refused, not
// converted.
bool read(const Json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}
bool read(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  // Collected aside, so that out keeps its old value when a later item turns out not to be a
  // string.
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return true;
}
template <class T>
bool read(const Json& v, std::optional<T>& out) {
  // A null counts as a valid empty value, so a null under an optional key does not cost the
  // record; a wrong type still does.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read(v, value)) return false;
  out = std::move(value);
  return true;
}

}  // namespace

std::string_view to_string(SubscriptionDeliveryKind kind) {
  switch (kind) {
    case SubscriptionDeliveryKind::List: return "list";
    case SubscriptionDeliveryKind::Group: return "group";
    case SubscriptionDeliveryKind::Direct: return "direct";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator is not handled.
  return "direct";
}

std::string_view to_string(WatchMode mode) { return mode == WatchMode::Idle ? "Idle" : "Poll"; }

// The library finds this overload by argument-dependent look-up; without it an enum would be
// stored as its number.
void to_json(Json& j, SubscriptionDeliveryKind kind) { j = std::string(to_string(kind)); }

// The password is not written, although account_from_json reads one: a tree made here never
// carries the secret, and code that must keep it in the file has to add it itself.
void to_json(Json& j, const Account& a) {
  j = Json::object();
  j["id"] = a.id;
  j["provider"] = a.provider;
  j["email"] = a.email;
  j["status"] = a.status;
  j["enabled"] = a.enabled;
  put_if(j, "autoUnsubscribeEnabled", a.auto_unsubscribe_enabled);
  put_if(j, "mode", a.mode);
  put_if(j, "lastPolledAt", a.last_polled_at);
  put_if(j, "catchupSinceMs", a.catchup_since_ms);
  j["contactsSyncEnabled"] = a.contacts_sync_enabled;
  put_if(j, "contactsScopeGranted", a.contacts_scope_granted);
  put_if(j, "sendScopeGranted", a.send_scope_granted);
  put_if(j, "autoReplyEnabled", a.auto_reply_enabled);
  put_if(j, "autoReplyCategories", a.auto_reply_categories);
  put_if(j, "autoReplyTemplate", a.auto_reply_template);
  put_if(j, "contactsLastSyncedAt", a.contacts_last_synced_at);
  put_if(j, "contactsLastSyncError", a.contacts_last_sync_error);
}

namespace {

// An InboxMessage's keys in order, for the tree and for the direct writer.
template <class Sink>
void inbox_message_fields(const InboxMessage& m, Sink& s) {
  // Every call here must compile against both TreeSink and RecordWriter, so a field of a new type
  // may need a new form in the latter.
  s.field("accountId", m.account_id);
  s.field("seq", m.seq);
  s.field_if("uid", m.uid);
  s.field_or_null("messageId", m.message_id);
  s.field_if("threadId", m.thread_id);
  s.field("isRead", m.is_read);
  s.field("from", m.from);
  s.field_if("sender", m.sender);
  s.field("to", m.to);
  s.field_if("cc", m.cc);
  s.field("subject", m.subject);
  s.field("body", m.body);
  s.field_if("contentHeaders", m.content_headers);
  s.field("unsubscribeLinks", m.unsubscribe_links);
  s.field_if("oneClickUnsubscribeUrl", m.one_click_unsubscribe_url);
  s.field_or_null("listId", m.list_id);
  // Written only when true, so a missing key means false.
  if (m.list_unsubscribe) s.field("listUnsubscribe", true);
  s.field_if("inReplyTo", m.in_reply_to);
  s.field_if("references", m.references);
  s.field("subscriptionScore", m.subscription_score);
  s.field("autoSubmitted", m.auto_submitted);
  s.field("bulk", m.bulk);
  s.field_if("inboundAuthenticated", m.inbound_authenticated);
  s.field_if("uidValidity", m.uid_validity);
  s.field_if("internetMessageId", m.internet_message_id);
}

struct TreeSink {
  Json& j;
  template <class T>
  void field(const char* key, const T& value) {
    j[key] = value;
  }
  template <class T>
  void field_if(const char* key, const std::optional<T>& value) {
    put_if(j, key, value);
  }
  template <class T>
  void field_or_null(const char* key, const std::optional<T>& value) {
    put_or_null(j, key, value);
  }
};

}  // namespace

void to_json(Json& j, const InboxMessage& m) {
  j = Json::object();
  TreeSink sink{j};
  inbox_message_fields(m, sink);
}

namespace {

// What each byte is inside a JSON string: 0 written as it is, 1 escaped,
// 2 the start of a sequence to check.
constexpr std::array<unsigned char, 256> kByteKinds = [] {
  // Starts all zero, so 0x7F stays a plain byte and is written unescaped.
  std::array<unsigned char, 256> kinds{};
  for (int c = 0; c < 0x20; ++c) kinds[c] = 1;
  kinds['"'] = kinds['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) kinds[c] = 2;
  return kinds;
}();

// Writes one record's fields in the order and form of its JSON form, into
// a buffer that grows by doubling and is cut to size at the end.
class RecordWriter {
 public:
  // at_ counts the bytes really written, while out may be longer. Starting from out.size() appends
  // after whatever the buffer already holds.
  explicit RecordWriter(JsonBytes& out) : out_(out), at_(out.size()) {}
  // Cuts off the unused tail. Until this runs the size of out is not the length of the text, so
  // out must not be read while the writer lives.
  ~RecordWriter() { out_.resize(at_); }

  void reserve(std::size_t bytes) { room(bytes); }
  // The text must not point into the buffer itself, because room may move it before the copy.
  void raw(std::string_view text) {
    room(text.size());
    std::memcpy(out_.data() + at_, text.data(), text.size());
    at_ += text.size();
  }
  // Resets the comma state for a new record; commas between records are left to the caller.
  void begin() { raw("{"); first_ = true; }
  void end() { raw("}"); }

  void field(std::string_view key, const std::string& value) {
    name(key);
    string(value);
  }
  void field(std::string_view key, bool value) {
    name(key);
    raw(value ? "true" : "false");
  }
  void field(std::string_view key, std::uint32_t value) { number(key, value); }
  void field(std::string_view key, std::int32_t value) { number(key, value); }
  void number(std::string_view key, std::int64_t value) {
    name(key);
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of space and ec needs no check.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  void field(std::string_view key, const std::vector<std::string>& values) {
    name(key);
    raw("[");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) raw(",");
      string(values[i]);
    }
    raw("]");
  }
  // A field of any other type must not reach the bool or number forms by
  // conversion: a new one needs its own form here.
  template <class T>
  void field(std::string_view key, const T& value) = delete;
  template <class T>
  void field_if(std::string_view key, const std::optional<T>& value) {
    if (value) field(key, *value);
  }
  template <class T>
  void field_or_null(std::string_view key, const std::optional<T>& value) {
    if (value) return field(key, *value);
    name(key);
    raw("null");
  }

 private:
  // Makes sure that `more` bytes fit after at_. With size 100 and at_ 90, asking for 20 grows the
  // buffer to 200, and asking for 500 grows it to 590. Pointers into the buffer taken earlier may
  // be invalid afterwards.
  void room(std::size_t more) {
    if (at_ + more <= out_.size()) return;
    out_.resize(std::max(at_ + more, out_.size() * 2));
  }

  // Keys are plain ASCII.
  void name(std::string_view key) {
    if (!first_) raw(",");
    first_ = false;
    raw("\"");
    raw(key);
    raw("\":");
  }

  // Escaped as the library escapes: quote, backslash and the control
  // characters, everything else as it is. A text that is not valid UTF-8
  // goes through the library, so that its replacements are the same. One
  // pass over the bytes, written in place: bodies run to tens of megabytes.
  void string(const std::string& s) {
    // Remembered so that the fallback for invalid UTF-8 can throw away all that this call has
    // written.
    const std::size_t start = at_;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    // Enough for both quotes and every byte unescaped; only an escape needs more, and it asks for
    // it then.
    room(n + 2);
    char* o = reinterpret_cast<char*>(out_.data()) + at_;
    *o++ = '"';
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    for (std::size_t i = 0; i < n; ++i) {
      // Eight plain bytes at a time: none at or above 0x80, below 0x20, a
      // quote or a backslash (a false alarm only sends them byte by byte).
      if (i + 8 <= n) {
        std::uint64_t w;
        // Copied rather than read through a cast pointer, since p + i need not be aligned. Byte
        // order does not matter, as the word is stored back unchanged.
        std::memcpy(&w, p + i, 8);
        std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        // Each term sets a byte's top bit for one reason. For 0x0A, 0x0A - 0x20 gives 0xEA, and
        // masking with ~0x0A leaves 0xE0: flagged. For 'A', 0x21 masked with 0xBE leaves 0x20:
        // plain. In q and b a quote or backslash has become zero, and 0 - 1 gives 0xFF: flagged.
        if (((w | ((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs) == 0) {
          std::memcpy(o, &w, 8);
          o += 8;
          // The loop's own increment adds the eighth.
          i += 7;
          continue;
        }
      }
      unsigned char c = p[i];
      unsigned char kind = kByteKinds[c];
      if (kind == 0) {
        *o++ = static_cast<char>(c);
        continue;
      }
      if (kind == 2) {
        std::size_t len = util::valid_sequence_at(s, i);
        if (len == 0) {
          at_ = start;
          // Rewound to before the opening quote, because the library's text brings its own quotes.
          // Escapes already written are dropped too, so nothing appears twice.
          return raw(write_compact(Json(s)));
        }
        std::memcpy(o, p + i, len);
        o += len;
        i += len - 1;
        continue;
      }
      // Room for this escape and one byte for each byte still to come.
      at_ = static_cast<std::size_t>(o - reinterpret_cast<char*>(out_.data()));
      room(6 + (n - i) + 1);
      // room may have moved the buffer, so the old o must not be used again.
      o = reinterpret_cast<char*>(out_.data()) + at_;
      *o++ = '\\';
      switch (c) {
        case '"': *o++ = '"'; break;
        case '\\': *o++ = '\\'; break;
        case '\b': *o++ = 'b'; break;
        case '\f': *o++ = 'f'; break;
        case '\n': *o++ = 'n'; break;
        case '\r': *o++ = 'r'; break;
        case '\t': *o++ = 't'; break;
        default: {
          static const char* hex = "0123456789abcdef";
          const char u[] = {'u', '0', '0', hex[c >> 4], hex[c & 15]};
          std::memcpy(o, u, sizeof u);
          o += sizeof u;
        }
      }
    }
    *o++ = '"';
    at_ = static_cast<std::size_t>(o - reinterpret_cast<char*>(out_.data()));
  }

  JsonBytes& out_;
  std::size_t at_;
  bool first_ = true;
};

}  // namespace

void append_json(JsonBytes& out, const std::vector<InboxMessage>& list) {
  // An estimate, not a limit: two brackets, the main texts, and 512 bytes per message for keys and
  // the other fields. Guessing too low only costs a further growth, and the excess is cut when the
  // writer is destroyed.
  std::size_t bytes = 2;
  for (const auto& m : list) bytes += m.body.size() + m.subject.size() + m.from.size() + m.to.size() + 512;
  RecordWriter w(out);
  w.reserve(bytes);
  w.raw("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) w.raw(",");
    w.begin();
    inbox_message_fields(list[i], w);
    w.end();
  }
  w.raw("]");
}

// Differs from the InboxMessage form: messageId and listId are left out when empty instead of
// being null, and an empty unsubscribeLinks is left out instead of being an empty array.
void to_json(Json& j, const NewMailEvent& e) {
  j = Json::object();
  j["accountId"] = e.account_id;
  j["seq"] = e.seq;
  put_if(j, "uid", e.uid);
  put_if(j, "uidValidity", e.uid_validity);
  put_if(j, "internalDateMs", e.internal_date_ms);
  j["from"] = e.from;
  put_if(j, "sender", e.sender);
  j["subject"] = e.subject;
  j["to"] = e.to;
  put_if(j, "cc", e.cc);
  j["body"] = e.body;
  put_if(j, "contentHeaders", e.content_headers);
  put_if(j, "messageId", e.message_id);
  put_if(j, "threadId", e.thread_id);
  put_if(j, "internetMessageId", e.internet_message_id);
  if (!e.unsubscribe_links.empty()) j["unsubscribeLinks"] = e.unsubscribe_links;
  put_if(j, "oneClickUnsubscribeUrl", e.one_click_unsubscribe_url);
  put_if(j, "listId", e.list_id);
  if (e.list_unsubscribe) j["listUnsubscribe"] = true;
  put_if(j, "inReplyTo", e.in_reply_to);
  put_if(j, "references", e.references);
  j["autoSubmitted"] = e.auto_submitted;
  j["bulk"] = e.bulk;
  put_if(j, "inboundAuthenticated", e.inbound_authenticated);
}

void to_json(Json& j, const AccountStatusEvent& e) {
  j = Json::object();
  j["id"] = e.id;
  j["status"] = e.status;
  // The key is present even without a message, as null.
  put_or_null(j, "message", e.message);
}

void to_json(Json& j, const SubscriptionCandidate& c) {
  j = Json::object();
  j["email"] = c.email;
  j["name"] = c.name;
  j["domain"] = c.domain;
  j["sampleSubject"] = c.sample_subject;
  j["sampleFrom"] = c.sample_from;
  j["sampleTo"] = c.sample_to;
  j["count"] = c.count;
  j["unsubscribeLinks"] = c.unsubscribe_links;
  j["deliveryKind"] = c.delivery_kind;
  j["isListSubscription"] = c.is_list_subscription;
  put_if(j, "listId", c.list_id);
}

std::string write_compact(const Json& j) { return dump(j, -1); }
std::string write_pretty(const Json& j) { return dump(j, 2); }

// Unknown keys are passed over, and absent optional ones keep the defaults of Account. A known key
// of the wrong type refuses the whole record, even if that key is optional.
std::expected<Account, std::string> account_from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected("account record is not a JSON object");
  Account a;
  bool has_id = false, has_provider = false, has_email = false, has_status = false;
  for (const auto& [key, value] : j.items()) {
    bool ok = true;
    // Sets the required-key flag and the type check together. An empty string counts as present,
    // since only the type is tested.
    if (key == "id") ok = has_id = read(value, a.id);
    else if (key == "provider") ok = has_provider = read(value, a.provider);
    else if (key == "email") ok = has_email = read(value, a.email);
    else if (key == "status") ok = has_status = read(value, a.status);
    else if (key == "enabled") ok = read(value, a.enabled);
    else if (key == "password") ok = read(value, a.password);
    else if (key == "autoUnsubscribeEnabled") ok = read(value, a.auto_unsubscribe_enabled);
    else if (key == "mode") ok = read(value, a.mode);
    else if (key == "lastPolledAt") ok = read(value, a.last_polled_at);
    else if (key == "catchupSinceMs") ok = read(value, a.catchup_since_ms);
    else if (key == "contactsSyncEnabled") ok = read(value, a.contacts_sync_enabled);
    else if (key == "contactsScopeGranted") ok = read(value, a.contacts_scope_granted);
    else if (key == "sendScopeGranted") ok = read(value, a.send_scope_granted);
    else if (key == "autoReplyEnabled") ok = read(value, a.auto_reply_enabled);
    else if (key == "autoReplyCategories") ok = read(value, a.auto_reply_categories);
    else if (key == "autoReplyTemplate") ok = read(value, a.auto_reply_template);
    else if (key == "contactsLastSyncedAt") ok = read(value, a.contacts_last_synced_at);
    else if (key == "contactsLastSyncError") ok = read(value, a.contacts_last_sync_error);
    if (!ok) return std::unexpected("account record: invalid type for key `" + key + "`");
  }
  // The first missing key in this order is the one reported, so {} names `id`.
  if (!has_id) return std::unexpected("account record: missing key `id`");
  if (!has_provider) return std::unexpected("account record: missing key `provider`");
  if (!has_email) return std::unexpected("account record: missing key `email`");
  if (!has_status) return std::unexpected("account record: missing key `status`");
  return a;
}

std::expected<AccountRecords, std::string> parse_account_records(std::string_view text) {
  // The parser keeps only one value of a repeated key, so repeats are caught
  // while parsing: containers[0] is the list, containers[1] a record.
  std::vector<bool> is_object;
  std::vector<std::set<std::string>> keys;
  std::size_t records_seen = 0;
  std::map<std::size_t, std::string> duplicates;  // by record number, counting objects only
  // The two stacks grow and shrink together, one entry per open container. For
  // [{"id":"a","id":"b"}] the array pushes false, the object makes the depth 2 and records_seen 1,
  // and the second "id" fails to insert, which stores "id" under record number 0.
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        is_object.push_back(true);
        keys.emplace_back();
        if (is_object.size() == 2 && !is_object[0]) ++records_seen;
        break;
      case Json::parse_event_t::array_start:
        is_object.push_back(false);
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        is_object.pop_back();
        keys.pop_back();
        break;
      case Json::parse_event_t::key:
        // Depth 2 inside an array means a record's own keys; repeats in objects nested deeper are
        // not looked for. Only the first repeated key of a record is kept.
        if (is_object.size() == 2 && !is_object[0] && !keys.back().insert(parsed.get<std::string>()).second)
          duplicates.try_emplace(records_seen - 1, parsed.get<std::string>());
        break;
      case Json::parse_event_t::value:
        break;
    }
    // Returning false would make the parser discard the value.
    return true;
  };
  auto parsed = kv::parse_stored_json<Json>(text, watch);
  if (!parsed) return std::unexpected("account list is not valid JSON: " + parsed.error());
  Json doc = std::move(*parsed);
  if (!doc.is_array()) return std::unexpected("account list is not a JSON array");
  AccountRecords out;
  std::size_t object_number = 0;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const Json& item = doc[i];
    std::expected<Account, std::string> a = std::unexpected(std::string());
    // Counts objects only, to match records_seen. In [7, {...}] the number 7 does not advance it,
    // so the object is looked up as 0, though its error text says record 1.
    auto dup = item.is_object() ? duplicates.find(object_number++) : duplicates.end();
    if (dup != duplicates.end()) a = std::unexpected("account record: duplicate key `" + dup->second + "`");
    else a = account_from_json(item);
    if (!a) {
      out.dropped.push_back("record " + std::to_string(i) + ": " + a.error());
      continue;
    }
    out.accounts.push_back(std::move(*a));
    // Kept in step with accounts, index for index. The raw record still holds keys that Account
    // does not know.
    out.kept.push_back(item);
  }
  return out;
}

// The strict form: a single dropped record fails the whole list, with the first reason as the
// error.
std::expected<std::vector<Account>, std::string> parse_account_list(std::string_view text) {
  auto records = parse_account_records(text);
  if (!records) return std::unexpected(records.error());
  if (!records->dropped.empty()) return std::unexpected(records->dropped.front());
  return std::move(records->accounts);
}

}  // namespace accounts
