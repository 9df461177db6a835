/*
 * Changes messages and threads through the Gmail API and looks up a message's API id from its
 * Message-ID. Archive, trash, mark-read, move and label calls differ just in a ModifyOp, a JSON
 * body and a label name; run_modify does the shared work of picking the target, checking its id,
 * resolving the label, sending and logging. get_or_create_label runs inside that path before the
 * change is sent, so a label failure leaves the message untouched. The small parsers at the top
 * turn reply text into values or a reason, to which the callers add the context and the body.
 */
#include "gmail/message_ops.h"

#include "platform/http/http.h"
#include "provider/provider.h"
#include "spine/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace gmail {

namespace {

using nlohmann::json;

// Named before a co_await: GCC 12 cannot take a braced list there.
using Query = std::vector<std::pair<std::string, std::string>>;

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string or_dash(const std::optional<std::string>& v) { return v ? *v : "-"; }

// A required string member, or why the record cannot be read.
std::expected<std::string, std::string> text_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a string", key));
  return it->get<std::string>();
}

// An optional list member: absent or null reads as empty.
std::expected<std::vector<json>, std::string> list_field(const json& object, const char* key) {
  // Absent and null give an empty list, any other non-array an error. The elements are copied, so
  // the result stays valid after the parsed object is gone.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::vector<json>{};
  if (!it->is_array()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a list", key));
  return std::vector<json>(it->begin(), it->end());
}

std::expected<json, std::string> parse_object(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("the reply is not JSON"));
  if (!j.is_object()) return std::unexpected(std::string("the reply is not a JSON object"));
  return j;
}

// The ids of a search reply, in reply order.
std::expected<std::vector<std::string>, std::string> parse_list_resp(const std::string& body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(j.error());
  auto entries = list_field(*j, "messages");
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> ids;
  for (const auto& e : *entries) {
    if (!e.is_object()) return std::unexpected(std::string("invalid type for a message entry: expected an object"));
    auto id = text_field(e, "id");
    if (!id) return std::unexpected(id.error());
    // Each id later becomes part of a request path, so one malformed id fails the whole reply
    // instead of being skipped.
    if (!is_api_id(*id)) return std::unexpected(fmt::format("invalid message id {}", spine::quote_for_log(*id)));
    ids.push_back(std::move(*id));
  }
  return ids;
}

// The first Message-ID header of a metadata reply, or nothing.
std::expected<std::optional<std::string>, std::string> parse_msg_meta(const std::string& body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(j.error());
  auto payload = j->find("payload");
  if (payload == j->end() || payload->is_null()) return std::optional<std::string>{};
  if (!payload->is_object()) return std::unexpected(std::string("invalid type for field `payload`: expected an object"));
  auto headers = list_field(*payload, "headers");
  if (!headers) return std::unexpected(headers.error());
  std::optional<std::string> found;
  for (const auto& h : *headers) {
    if (!h.is_object()) return std::unexpected(std::string("invalid type for a header: expected an object"));
    auto name = text_field(h, "name");
    if (!name) return std::unexpected(name.error());
    auto value = text_field(h, "value");
    if (!value) return std::unexpected(value.error());
    // Ten is the length of "message-id", so the fixed-index comparison below stays within both
    // strings. Letter case is ignored: "Message-Id" matches. After a hit the loop still runs on,
    // so a malformed later header fails the reply, but a second Message-ID does not replace the
    // first.
    if (!found && name->size() == 10) {
      bool same = true;
      for (std::size_t i = 0; i < 10; ++i)
        same = same && std::tolower(static_cast<unsigned char>((*name)[i])) ==
                           static_cast<unsigned char>("message-id"[i]);
      if (same) found = std::move(*value);
    }
  }
  return found;
}

struct LabelEntry {
  std::string id;
  std::string name;
};

std::expected<LabelEntry, std::string> parse_label_entry(const json& j) {
  if (!j.is_object()) return std::unexpected(std::string("invalid type for a label: expected an object"));
  auto id = text_field(j, "id");
  if (!id) return std::unexpected(id.error());
  auto name = text_field(j, "name");
  if (!name) return std::unexpected(name.error());
  return LabelEntry{std::move(*id), std::move(*name)};
}

std::string status_failure(std::string_view what, const ApiReply& reply) {
  return fmt::format("{} {}: {}", what, http::status_text(reply.status), reply.body);
}

// What sets one operation apart. The views do not own their text and run_modify holds the object
// by reference across suspensions, so both must outlive the call; the callers use string literals
// in static objects.
struct ModifyOp {
  std::string_view stage;              // "archive", "mark_read", ...
  std::string_view request_failure;    // "Archive request: "
  std::string_view status_failure;     // "Archive failed: "
  std::string_view verb = "modify";    // or "trash"
};

// One modify or trash request on the chosen message or thread.
Op<void> run_modify(ApiClient api, const ModifyOp& op, std::string message_id, std::optional<std::string> thread_id,
                    bool apply_to_thread, std::optional<json> body, std::optional<std::string> label_name) {
  // The target is chosen first and the check below applies to that choice. With a thread as
  // target, the message id serves for the log lines alone.
  auto [resource, id] = gmail_target_resource(message_id, thread_id, apply_to_thread);
  const std::string thread = or_dash(thread_id);
  const std::string label_part = label_name ? fmt::format(" label_name={}", *label_name) : "";
  log_gmail(fmt::format("{}.start", op.stage), std::nullopt,
            fmt::format("message_id={} thread_id={}{} target={}/{}", message_id, thread, label_part, resource, id));
  // Stops before the label step, so a bad id cannot leave a new, unused label behind.
  if (!is_api_id(id))
    co_return std::unexpected(fmt::format("Invalid Gmail {} id: {}", resource == "threads" ? "thread" : "message",
                                          spine::quote_for_log(id)));
  std::string label_id;
  // A label name needs a body to be present, since addLabelIds is written into it; both callers
  // that pass a name also pass an object. The modify request takes label ids, not names, hence the
  // lookup. api is copied here because it is used again for the change itself.
  if (label_name) {
    auto got = co_await get_or_create_label(api, *label_name);
    if (!got) co_return std::unexpected(got.error());
    label_id = *got;
    (*body)["addLabelIds"] = json::array({label_id});
  }
  // Stays absent when there is no JSON body, which is the trash case; an empty object would still
  // be sent as "{}".
  std::optional<std::string> text;
  if (body) text = body->dump();
  auto reply = co_await api.send("POST", fmt::format("/{}/{}/{}", resource, id, op.verb), Query{}, std::move(text),
                                 op.request_failure);
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->ok()) {
    log_gmail(fmt::format("{}.error", op.stage), std::nullopt,
              fmt::format("message_id={} thread_id={}{} status={} body={}", message_id, thread, label_part,
                          http::status_text(reply->status), spine::quote_for_log(reply->body)));
    // Gmail's answer for a message or thread deleted since it was seen.
    if (reply->status == 404) co_return std::unexpected(std::string(provider::kMessageGone));
    // The status leads: a refusal must never read like an empty success.
    co_return std::unexpected(
        fmt::format("{}{}: {}", op.status_failure, http::status_text(reply->status), reply->body));
  }
  const std::string label_done = label_name ? fmt::format("{} label_id={}", label_part, label_id) : "";
  log_gmail(fmt::format("{}.done", op.stage), std::nullopt,
            fmt::format("message_id={} thread_id={}{} target={}/{}", message_id, thread, label_done, resource, id));
  co_return std::expected<void, std::string>{};
}

}  // namespace

// The id is validated as given, then loses all leading '<' and trailing '>' characters. The quotes
// keep what is left together as a single search term.
std::expected<std::string, std::string> build_rfc822msgid_query(std::string_view id) {
  if (auto ok = validate_rfc822_message_id(id); !ok) return std::unexpected(ok.error());
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  return fmt::format("rfc822msgid:\"{}\"", id);
}

// Compares ids after trimming space and removing one complete bracket pair from each: " <abc> "
// equals "abc", but "<abc" does not, as a lone bracket stays. The comparison is case-sensitive.
bool message_ids_match(std::string_view a, std::string_view b) {
  auto bare = [](std::string_view s) {
    s = trim(s);
    if (s.size() > 1 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
    return s;
  };
  return bare(a) == bare(b);
}

// The thread is chosen only when it is asked for, present and well formed; otherwise the call
// quietly narrows to the single message. The message id is returned unchecked, so the caller has
// to validate it, as run_modify does.
std::pair<std::string, std::string> gmail_target_resource(const std::string& message_id,
                                                          const std::optional<std::string>& thread_id,
                                                          bool apply_to_thread) {
  if (apply_to_thread && thread_id && is_api_id(*thread_id)) return {"threads", *thread_id};
  return {"messages", message_id};
}

void log_gmail(std::string_view stage, const std::optional<std::string>& email, std::string_view detail) {
  spine::write_log_line(fmt::format("[tandrel:gmail] stage={} email={} {}", stage, or_dash(email), detail));
}

// Search, then confirm. The search result only proposes candidates; their Message-ID headers are
// fetched and compared one by one in reply order, and the first match wins. No candidates gives an
// empty optional, while candidates that all mismatch give an error, so a caller can tell an absent
// message from a doubtful search.
Op<std::optional<std::string>> find_api_id_by_rfc822_message_id(ApiClient api, std::string m) {
  auto query = build_rfc822msgid_query(m);
  if (!query) co_return std::unexpected(query.error());
  log_gmail("find_by_rfc822.start", std::nullopt, fmt::format("rfc822_id={}", m));
  Query search_query{{"q", *query}, {"maxResults", "5"}};
  auto search = co_await api.send("GET", "/messages", std::move(search_query), std::nullopt, "Gmail search request: ");
  if (!search) co_return std::unexpected(search.error());
  if (!search->ok()) {
    log_gmail("find_by_rfc822.search_error", std::nullopt,
              fmt::format("rfc822_id={} status={}", m, http::status_text(search->status)));
    co_return std::unexpected(status_failure("Gmail search", *search));
  }
  auto ids = parse_list_resp(search->body);
  if (!ids) co_return std::unexpected(fmt::format("Gmail search parse: {}: {}", ids.error(), search->body));
  if (ids->empty()) {
    log_gmail("find_by_rfc822.done", std::nullopt, fmt::format("rfc822_id={} found=false", m));
    co_return std::optional<std::string>{};
  }
  for (const auto& id : *ids) {
    Query meta_query{{"format", "metadata"}, {"metadataHeaders", "Message-ID"}};
    auto meta = co_await api.send("GET", "/messages/" + id, std::move(meta_query), std::nullopt, "Gmail metadata request: ");
    if (!meta) co_return std::unexpected(meta.error());
    // A failed or unreadable candidate ends the whole lookup, even if a later one might match;
    // only a mismatch or a missing header moves on to the next.
    if (!meta->ok()) {
      log_gmail("find_by_rfc822.metadata_error", std::nullopt,
                fmt::format("rfc822_id={} candidate={} status={}", m, id, http::status_text(meta->status)));
      co_return std::unexpected(status_failure("Gmail metadata fetch", *meta));
    }
    auto header = parse_msg_meta(meta->body);
    if (!header) co_return std::unexpected(fmt::format("Gmail metadata parse: {}: {}", header.error(), meta->body));
    if (*header && message_ids_match(**header, m)) {
      log_gmail("find_by_rfc822.done", std::nullopt, fmt::format("rfc822_id={} found={}", m, id));
      co_return id;
    }
    // The header value comes from the mail itself, so line breaks become spaces to keep the log
    // entry on one line; "-" stands for no header.
    std::string actual = "-";
    if (*header) {
      actual = **header;
      for (char& c : actual)
        if (c == '\r' || c == '\n') c = ' ';
    }
    log_gmail("find_by_rfc822.candidate_mismatch", std::nullopt,
              fmt::format("rfc822_id={} candidate={} actual={}", m, id, actual));
  }
  log_gmail("find_by_rfc822.mismatch", std::nullopt, fmt::format("rfc822_id={} checked={}", m, ids->size()));
  co_return std::unexpected(fmt::format(
      "Gmail search returned {} candidate(s) but none had a matching Message-ID: {}", ids->size(), m));
}

Op<void> archive_message(ApiClient api, std::string message_id, std::optional<std::string> thread_id,
                         bool apply_to_thread) {
  static const ModifyOp op{"archive", "Archive request: ", "Archive failed: "};
  // Archiving is the removal of the INBOX label, and the other labels stay. The body reads
  // {"removeLabelIds":["INBOX"]}.
  std::optional<json> body = json{{"removeLabelIds", json::array({"INBOX"})}};
  co_return co_await run_modify(std::move(api), op, std::move(message_id), std::move(thread_id), apply_to_thread,
                                std::move(body), std::nullopt);
}

Op<void> trash_message(ApiClient api, std::string message_id, std::optional<std::string> thread_id,
                       bool apply_to_thread) {
  // The fourth value replaces the default verb, so the path ends in "/trash"; that path alone says
  // what to do, and no body is passed.
  static const ModifyOp op{"trash", "Trash request: ", "Trash failed: ", "trash"};
  co_return co_await run_modify(std::move(api), op, std::move(message_id), std::move(thread_id), apply_to_thread,
                                std::nullopt, std::nullopt);
}

Op<void> mark_message_read(ApiClient api, std::string message_id, std::optional<std::string> thread_id,
                           bool apply_to_thread) {
  static const ModifyOp op{"mark_read", "Mark as read request: ", "Mark as read failed: "};
  // Gmail keeps the unread state as a label, so marking as read is the removal of UNREAD.
  std::optional<json> body = json{{"removeLabelIds", json::array({"UNREAD"})}};
  co_return co_await run_modify(std::move(api), op, std::move(message_id), std::move(thread_id), apply_to_thread,
                                std::move(body), std::nullopt);
}

Op<void> move_to_label(ApiClient api, std::string message_id, std::optional<std::string> thread_id,
                       bool apply_to_thread, std::string label_name) {
  static const ModifyOp op{"move_to_label", "Move to label request: ", "Move to label failed: "};
  // Only the removal is set here; run_modify adds addLabelIds, so leaving the inbox and gaining
  // the label go out in one request.
  std::optional<json> body = json{{"removeLabelIds", json::array({"INBOX"})}};
  co_return co_await run_modify(std::move(api), op, std::move(message_id), std::move(thread_id), apply_to_thread,
                                std::move(body), std::move(label_name));
}

Op<void> add_label(ApiClient api, std::string message_id, std::optional<std::string> thread_id, bool apply_to_thread,
                   std::string label_name) {
  static const ModifyOp op{"add_label", "Add label request: ", "Add label failed: "};
  // Starts as an empty object, not as an absent body, because run_modify writes addLabelIds into
  // it. INBOX is not removed, which is the difference from move_to_label.
  std::optional<json> body = json::object();
  co_return co_await run_modify(std::move(api), op, std::move(message_id), std::move(thread_id), apply_to_thread,
                                std::move(body), std::move(label_name));
}

// Succeeds only when the message's labels include INBOX. A message that is gone and one that has
// left the inbox both yield kMessageGone, so the caller cannot tell them apart; other failures
// keep their own text.
Op<void> require_in_inbox(ApiClient api, std::string message_id) {
  if (!is_api_id(message_id))
    co_return std::unexpected(fmt::format("Invalid Gmail message id: {}", spine::quote_for_log(message_id)));
  Query query{{"format", "minimal"}};
  auto reply = co_await api.send("GET", "/messages/" + message_id, std::move(query), std::nullopt, "Gmail message request: ");
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status == 404) co_return std::unexpected(std::string(provider::kMessageGone));
  if (!reply->ok()) co_return std::unexpected(status_failure("Gmail message fetch", *reply));
  auto j = parse_object(reply->body);
  // Folds a bad body and a bad label list into one result, so the next line reports both. A reply
  // without labelIds gives an empty list and ends as not in the inbox.
  auto labels = j ? list_field(*j, "labelIds") : std::expected<std::vector<json>, std::string>(std::unexpected(j.error()));
  if (!labels) co_return std::unexpected(fmt::format("Gmail message parse: {}: {}", labels.error(), reply->body));
  for (const auto& label : *labels)
    if (label.is_string() && label.get<std::string>() == "INBOX") co_return std::expected<void, std::string>{};
  log_gmail("require_in_inbox.not_in_inbox", std::nullopt, fmt::format("message_id={}", message_id));
  co_return std::unexpected(std::string(provider::kMessageGone));
}

Op<std::string> get_or_create_label(ApiClient api, std::string name) {
  // The trimmed form is used for this test alone; the name is compared and created with its
  // surrounding space intact.
  if (trim(name).empty()) co_return std::unexpected(std::string("Label name must not be empty"));
  auto listed = co_await api.send("GET", "/labels", Query{}, std::nullopt, "List labels: ");
  if (!listed) co_return std::unexpected(listed.error());
  // An error reply is no list: reading it as one would create a duplicate.
  if (!listed->ok()) co_return std::unexpected(status_failure("List labels", *listed));
  auto j = parse_object(listed->body);
  std::expected<std::vector<json>, std::string> labels =
      j ? list_field(*j, "labels") : std::expected<std::vector<json>, std::string>(std::unexpected(j.error()));
  if (!labels) co_return std::unexpected(fmt::format("Parse labels: {}: {}", labels.error(), listed->body));
  for (const auto& entry : *labels) {
    auto label = parse_label_entry(entry);
    if (!label) co_return std::unexpected(fmt::format("Parse labels: {}: {}", label.error(), listed->body));
    // The match is exact, including case, and returns before later entries are read. An unreadable
    // entry ahead of it fails the call, since that entry might be the label sought.
    if (label->name == name) co_return label->id;
  }
  const std::string create_body = json{{"name", name}}.dump();
  auto created = co_await api.send("POST", "/labels", Query{}, create_body, "Create label: ");
  if (!created) co_return std::unexpected(created.error());
  if (!created->ok()) co_return std::unexpected(status_failure("Create label", *created));
  auto cj = parse_object(created->body);
  // The new label's id is taken from the reply, which is read in the same shape as a list entry,
  // so no second listing is needed.
  auto label = cj ? parse_label_entry(*cj) : std::expected<LabelEntry, std::string>(std::unexpected(cj.error()));
  if (!label) co_return std::unexpected(fmt::format("Parse created label: {}: {}", label.error(), created->body));
  co_return label->id;
}

}  // namespace gmail
