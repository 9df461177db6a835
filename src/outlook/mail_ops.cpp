/*
 * Acts on a mailbox through Microsoft Graph: moves, archives, tags and marks messages, looks up
 * folders and Message-IDs, and empties one sender's mail from the inbox. Each operation builds a
 * URL under the settings' root, sends it with send_throttled, and turns a transport error, a
 * non-2xx status or an unexpected JSON shape into an error string prefixed with the failing step.
 * The bulk operations collect their complete listing first and change messages only afterwards,
 * one at a time. Nothing is kept between calls; what an operation needs is fetched again each
 * time.
 */
#include "outlook/mail_ops.h"

#include "imap/message_id.h"
#include "imap/analysis/text.h"
#include "provider/provider.h"
#include "provider/trash_target.h"
#include "outlook/graph.h"
#include "outlook/settings.h"
#include "platform/util/url.h"
#include "platform/weburl/weburl.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace outlook {

namespace {

using nlohmann::json;

// Also the yardstick checked_next_link measures page links against, so built URLs and followed
// links are held to the same service.
std::string root() { return graph_root(outlook_settings()); }

// The whole reply body goes into the text, which keeps Graph's own error code and message for the
// caller.
std::string status_error(std::string_view what, const http::Response& res) {
  return fmt::format("{} {}: {}", what, http::status_text(res.status), res.body);
}

// A 3xx counts as a failure here, since redirects are not followed and such a reply carries no
// result.
bool ok(const http::Response& res) { return res.status >= 200 && res.status <= 299; }

// The gone marker is returned bare, without the step's name, because archive_message compares the
// error with it for equality. Adding a prefix here would break that test.
std::string message_error(std::string_view what, const http::Response& res) {
  return message_gone(res) ? std::string(provider::kMessageGone) : status_error(what, res);
}

// The reply as JSON, or the parser's own message.
std::expected<json, std::string> parse_json(const std::string& body) {
  // The parser reports bad input by throwing; catching it here lets the coroutines handle a
  // malformed body as an ordinary error value.
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The object check comes first because find on a non-object simply yields end(), which would be
// reported as a missing field rather than as a wrong type.
std::expected<std::string, std::string> required_text(const json& object, const char* key) {
  if (!object.is_object()) return std::unexpected(std::string("invalid type: expected a map"));
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
  return it->get<std::string>();
}

// The pointer refers into `object`, so the parsed document must outlive it. Callers keep the
// document in a local for as long as they read the array.
std::expected<const json*, std::string> required_array(const json& object, const char* key) {
  if (!object.is_object()) return std::unexpected(std::string("invalid type: expected a map"));
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_array()) return std::unexpected(fmt::format("invalid type for `{}`: expected a sequence", key));
  return &*it;
}

// An absent or null array reads as empty.
std::expected<const json*, std::string> optional_array(const json& object, const char* key) {
  // Static so that the returned pointer stays valid after the call. A non-object also ends up
  // here, as find yields end() for it, so callers must have established that `object` is a map.
  static const json empty = json::array();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return &empty;
  if (!it->is_array()) return std::unexpected(fmt::format("invalid type for `{}`: expected a sequence", key));
  return &*it;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Encodes the complete expression after its literals were quoted. Otherwise an '&' inside a folder
// name or address would end the query parameter early.
std::string encoded_filter(std::string_view filter) { return util::percent_encode(filter); }

// "'<id@host>'": the Message-ID checked, bracketed and quoted.
std::expected<std::string, std::string> message_id_literal(std::string_view message_id) {
  // Validation precedes quoting, so a malformed Message-ID ends the operation before a request is
  // sent.
  if (auto valid = imap::validate_rfc822_message_id(message_id); !valid) return std::unexpected(valid.error());
  std::string bracketed(message_id);
  // Brackets are added unless both are present: "a@b" becomes "<a@b>", while "<a@b>" stays as it
  // is. Graph's internetMessageId includes them, so the filter has to as well.
  if (!(bracketed.starts_with('<') && bracketed.ends_with('>'))) bracketed = "<" + bracketed + ">";
  return odata_quote(bracketed);
}

// The single place where a message id enters a path. Callers put their own step name before the
// error, so the text here stays short.
std::expected<std::string, std::string> message_path(std::string_view id) {
  if (!plausible_graph_id(id)) return std::unexpected(std::string("not a Graph message id"));
  return root() + "/messages/" + util::percent_encode(id);
}

// One listed message: its id and, when selected, its From address.
struct ListedRef {
  std::string id;
  std::optional<std::string> from;
};

// `next` is the link exactly as the reply gave it; it must pass checked_next_link before it is
// requested.
struct ListPage {
  std::vector<ListedRef> refs;
  std::optional<std::string> next;
};

// One entry without a string id rejects the whole page, so a caller never acts on a listing with
// silent holes.
std::expected<ListPage, std::string> parse_list_page(const std::string& body) {
  auto j = parse_json(body);
  if (!j) return std::unexpected(j.error());
  auto value = required_array(*j, "value");
  if (!value) return std::unexpected(value.error());
  ListPage page;
  for (const auto& entry : **value) {
    auto id = required_text(entry, "id");
    if (!id) return std::unexpected(id.error());
    ListedRef ref{std::move(*id), std::nullopt};
    // A missing or oddly shaped From is tolerated and leaves `from` empty. The id check above has
    // already established that `entry` is an object.
    if (auto from = entry.find("from"); from != entry.end() && from->is_object())
      if (auto address = from->find("emailAddress"); address != from->end() && address->is_object())
        if (auto text = address->find("address"); text != address->end() && text->is_string())
          ref.from = text->get<std::string>();
    page.refs.push_back(std::move(ref));
  }
  // An absent or null link marks the last page; any other non-string is an error, because treating
  // it as the end would pass off a partial listing as complete.
  if (auto next = j->find("@odata.nextLink"); next != j->end() && !next->is_null()) {
    if (!next->is_string()) return std::unexpected(std::string("invalid type for `@odata.nextLink`: expected a string"));
    page.next = next->get<std::string>();
  }
  return page;
}

// Every page of a listing, read before anything acts on it. `what` names
// the listing in its errors: "{what}: {error}", "{what} {status}: {body}",
// "Parse {parse_what}: {error}".
Op<std::vector<ListedRef>> list_every_page(std::string token, std::string url, std::string what,
                                           std::string parse_what) {
  // Pages gathered so far are dropped when a later one fails: the caller gets the full listing or
  // an error, never a part.
  std::vector<ListedRef> out;
  for (;;) {
    auto res = co_await send_throttled(graph_request("GET", url, token));
    if (!res) co_return std::unexpected(fmt::format("{}: {}", what, res.error().message));
    if (!ok(*res)) co_return std::unexpected(status_error(what, *res));
    auto page = parse_list_page(res->body);
    if (!page) co_return std::unexpected(fmt::format("Parse {}: {}", parse_what, page.error()));
    for (auto& ref : page->refs) out.push_back(std::move(ref));
    if (!page->next) co_return out;
    // The link comes from a reply body and the next request carries the bearer token, so its
    // destination is checked before the loop uses it.
    auto next = checked_next_link(*page->next);
    if (!next) co_return std::unexpected(fmt::format("{}: {}", what, next.error()));
    url = std::move(*next);
  }
}

// "{failed} of {listed} ..." once some single steps failed, with the first
// failure; the count otherwise.
std::expected<std::uint32_t, std::string> tally(std::uint32_t done, std::size_t listed, std::string_view verb,
                                                const std::optional<std::string>& first_failure) {
  // With 5 listed, 3 done and a failure recorded, the text reads "Marked read 3 of 5 messages; 2
  // failed, the first with: ...". The subtraction is unsigned, so `done` must not exceed `listed`.
  if (!first_failure) return done;
  return std::unexpected(fmt::format("{} {} of {} messages; {} failed, the first with: {}", verb, done, listed,
                                     listed - done, *first_failure));
}

}  // namespace

// OData escapes a single quote inside a literal by doubling it: O'Brien becomes 'O''Brien'.
// Without that, a quote in the text would end the literal and the rest would be read as filter
// syntax.
std::string odata_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Accepts a link only when scheme, host and port equal those of the root and it carries no user
// name or password.
std::expected<std::string, std::string> checked_next_link(std::string_view link) {
  auto base = weburl::parse(root());
  auto next = weburl::parse(link);
  if (!base || !next || !next->host || !base->host)
    return std::unexpected(std::string("refused @odata.nextLink: not an absolute URL"));
  // Ports are compared with the scheme's default filled in, so an https link that spells out :443
  // matches a root that names no port. The error shows only scheme, host and port, which keeps the
  // link's query and credentials out of it.
  if (next->scheme != base->scheme || next->host->serialize() != base->host->serialize() ||
      next->port_or_default() != base->port_or_default() || !next->username.empty() || !next->password.empty())
    return std::unexpected(fmt::format("refused @odata.nextLink outside the Graph service: {}://{}:{}", next->scheme,
                                       next->host->serialize(), next->port_or_default()));
  // The URL is serialized from the parsed form that was just checked, so the request cannot go to
  // a different reading of the original text.
  return next->href();
}

// `destination` is a folder id or one of Graph's well-known names, such as "deleteditems". After
// success the message has a new id, so the one passed in must not be used again. Arguments are
// taken by value because the coroutine still needs them after it suspends.
Op<void> move_message(std::string token, std::string id, std::string destination) {
  auto path = message_path(id);
  if (!path) co_return std::unexpected("Move request: " + path.error());
  json body{{"destinationId", destination}};
  auto res = co_await send_throttled(graph_request("POST", *path + "/move", token, body.dump()));
  if (!res) co_return std::unexpected("Move request: " + res.error().message);
  if (!ok(*res)) co_return std::unexpected(message_error(fmt::format("Move failed ({})", destination), *res));
  co_return std::expected<void, std::string>{};
}

// An empty optional means the complete answer was read without a match, which is distinct from an
// error; get_or_create_folder creates a folder only in the first case.
Op<std::optional<std::string>> find_folder(std::string token, std::string name) {
  // Graph pages its folder list; the filter asks for the one name, and
  // every page of the answer is still read.
  const std::string filter = "displayName eq " + odata_quote(name);
  std::string url = root() + "/mailFolders?$filter=" + encoded_filter(filter) + "&$select=id,displayName";
  for (;;) {
    auto res = co_await send_throttled(graph_request("GET", url, token));
    if (!res) co_return std::unexpected("List folders: " + res.error().message);
    if (!ok(*res)) co_return std::unexpected(status_error("List folders", *res));
    auto j = parse_json(res->body);
    if (!j) co_return std::unexpected("Parse folders: " + j.error());
    auto value = required_array(*j, "value");
    if (!value) co_return std::unexpected("Parse folders: " + value.error());
    for (const auto& entry : **value) {
      // Both fields are required of each entry, even of one that would not match, so a malformed
      // list is an error instead of "not found".
      auto id = required_text(entry, "id");
      auto display = required_text(entry, "displayName");
      if (!id) co_return std::unexpected("Parse folders: " + id.error());
      if (!display) co_return std::unexpected("Parse folders: " + display.error());
      // The comparison is exact, so a folder that the filter matched in another letter case is
      // passed over.
      if (*display == name) co_return std::optional<std::string>(std::move(*id));
    }
    auto next = j->find("@odata.nextLink");
    if (next == j->end() || next->is_null()) co_return std::nullopt;
    if (!next->is_string()) co_return std::unexpected(std::string("Parse folders: invalid type for `@odata.nextLink`"));
    auto checked = checked_next_link(next->get<std::string>());
    if (!checked) co_return std::unexpected("List folders: " + checked.error());
    url = std::move(*checked);
  }
}

Op<std::string> get_or_create_folder(std::string token, std::string name) {
  auto found = co_await find_folder(token, name);
  if (!found) co_return std::unexpected(found.error());
  // The outer expected was checked above; this tests the optional inside it, and the double
  // dereference takes the id out of both layers.
  if (*found) co_return std::move(**found);
  // Reached only when the search succeeded and found nothing. A failed search has already
  // returned, so an outage or a refused token does not lead to a create request.
  json body{{"displayName", name}};
  auto res = co_await send_throttled(graph_request("POST", root() + "/mailFolders", token, body.dump()));
  if (!res) co_return std::unexpected("Create folder: " + res.error().message);
  if (!ok(*res)) co_return std::unexpected(status_error("Create folder", *res));
  auto j = parse_json(res->body);
  if (!j) co_return std::unexpected(fmt::format("Parse created folder: {}: {}", j.error(), res->body));
  auto id = required_text(*j, "id");
  if (!id) co_return std::unexpected(fmt::format("Parse created folder: {}: {}", id.error(), res->body));
  co_return std::move(*id);
}

// Maps a Message-ID header to the Graph id that the other operations take. At most one match is
// requested, so duplicates go unnoticed here; messages_with_message_id is the one that detects
// them.
Op<std::optional<std::string>> find_api_id_by_internet_message_id(std::string token, std::string message_id) {
  auto literal = message_id_literal(message_id);
  if (!literal) co_return std::unexpected(literal.error());
  const std::string url =
      root() + "/messages?$filter=" + encoded_filter("internetMessageId eq " + *literal) + "&$select=id&$top=1";
  auto res = co_await send_throttled(graph_request("GET", url, token));
  if (!res) co_return std::unexpected("Resolve internetMessageId request: " + res.error().message);
  if (!ok(*res)) co_return std::unexpected(status_error("Resolve internetMessageId", *res));
  // Captures `res` by reference to add the reply body to each parse error, so it may be used only
  // while this coroutine's `res` is alive.
  auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("Parse internetMessageId resp: {}: {}", why, res->body));
  };
  auto j = parse_json(res->body);
  if (!j) co_return fail(j.error());
  auto value = required_array(*j, "value");
  if (!value) co_return fail(value.error());
  // No match is a valid answer, not an error. The test also guards front(), which is undefined on
  // an empty array.
  if ((*value)->empty()) co_return std::nullopt;
  auto id = required_text((*value)->front(), "id");
  if (!id) co_return fail(id.error());
  co_return std::optional<std::string>(std::move(*id));
}

// Answers 0, 1 or 2, where 2 stands for "two or more": enough to tell a unique message from an
// ambiguous one without paging. Without a folder the search covers the mailbox's messages as a
// whole.
Op<std::uint32_t> messages_with_message_id(std::string token, std::optional<std::string> folder, std::string message_id) {
  auto literal = message_id_literal(message_id);
  if (!literal) co_return std::unexpected(literal.error());
  const std::string where = folder ? "/mailFolders/" + util::percent_encode(*folder) : std::string();
  const std::string url = root() + where + "/messages?$filter=" + encoded_filter("internetMessageId eq " + *literal) +
                          "&$select=id&$top=2";
  auto res = co_await send_throttled(graph_request("GET", url, token));
  if (!res) co_return std::unexpected("Folder search request: " + res.error().message);
  if (!ok(*res)) co_return std::unexpected(status_error("Folder search", *res));
  auto page = parse_list_page(res->body);
  if (!page) co_return std::unexpected(fmt::format("Parse folder search resp: {}: {}", page.error(), res->body));
  // Holds the promised ceiling even if the reply lists more entries than $top asked for.
  co_return static_cast<std::uint32_t>(std::min<std::size_t>(page->refs.size(), 2));
}

// Tries the well-known archive folder first and falls back to a folder displayed as "Archive",
// which is created when it does not exist.
Op<void> archive_message(std::string token, std::string id) {
  log("archive.start", std::nullopt, "message_id=" + id);
  auto moved = co_await move_message(token, id, "archive");
  // A message that is gone cannot be moved by the fallback either; returning here avoids creating
  // an Archive folder for nothing.
  if (!moved && moved.error() == provider::kMessageGone) co_return moved;
  // Any other failure takes the fallback, and if that fails too, its error is the one reported.
  if (!moved) {
    auto folder = co_await get_or_create_folder(token, "Archive");
    if (!folder) co_return std::unexpected(folder.error());
    auto fallback = co_await move_message(token, id, *folder);
    if (!fallback) co_return fallback;
  }
  log("archive.done", std::nullopt, "message_id=" + id);
  co_return std::expected<void, std::string>{};
}

// The folder is resolved first, so the message stays put when that fails. A folder created here
// remains even if the move then fails.
Op<void> move_to_folder(std::string token, std::string id, std::string folder_name) {
  auto folder = co_await get_or_create_folder(token, std::move(folder_name));
  if (!folder) co_return std::unexpected(folder.error());
  co_return co_await move_message(std::move(token), std::move(id), std::move(*folder));
}

// PATCH replaces the category list as a whole, so the present list is read, extended and written
// back.
Op<void> add_category(std::string token, std::string id, std::string category) {
  log("add_category.start", std::nullopt, fmt::format("message_id={} category={}", id, category));
  auto path = message_path(id);
  if (!path) co_return std::unexpected("Fetch categories: " + path.error());
  auto res = co_await send_throttled(graph_request("GET", *path + "?$select=categories", token));
  if (!res) co_return std::unexpected("Fetch categories: " + res.error().message);
  if (!ok(*res)) co_return std::unexpected(message_error("Fetch categories", *res));
  auto j = parse_json(res->body);
  if (!j) co_return std::unexpected(fmt::format("Parse categories: {}: {}", j.error(), res->body));
  // optional_array would read a non-object as an empty list, and the write below would then erase
  // the message's existing categories.
  if (!j->is_object()) co_return std::unexpected(fmt::format("Parse categories: invalid type: expected a map: {}", res->body));
  auto listed = optional_array(*j, "categories");
  if (!listed) co_return std::unexpected(fmt::format("Parse categories: {}: {}", listed.error(), res->body));
  std::vector<std::string> categories;
  for (const auto& c : **listed) {
    // An unreadable entry stops the operation; skipping it would remove it from the message when
    // the list is written back.
    if (!c.is_string()) co_return std::unexpected(fmt::format("Parse categories: invalid type: expected a string: {}", res->body));
    categories.push_back(c.get<std::string>());
  }
  // Keeps a repeated call from adding the name twice. The comparison is exact, so names that
  // differ in case count as different.
  if (std::find(categories.begin(), categories.end(), category) == categories.end()) categories.push_back(category);
  json body{{"categories", categories}};
  auto written = co_await send_throttled(graph_request("PATCH", *path, token, body.dump()));
  if (!written) co_return std::unexpected("Add category request: " + written.error().message);
  if (!ok(*written)) co_return std::unexpected(status_error("Add category", *written));
  log("add_category.done", std::nullopt, fmt::format("message_id={} category={}", id, category));
  co_return std::expected<void, std::string>{};
}

// Sets the flag without reading it first, so a message that is already read succeeds as well.
Op<void> mark_message_read(std::string token, std::string id) {
  log("mark_read.start", std::nullopt, "message_id=" + id);
  auto path = message_path(id);
  if (!path) co_return std::unexpected("Mark read request: " + path.error());
  json body{{"isRead", true}};
  auto res = co_await send_throttled(graph_request("PATCH", *path, token, body.dump()));
  if (!res) co_return std::unexpected("Mark read request: " + res.error().message);
  if (!ok(*res)) co_return std::unexpected(message_error("Mark read", *res));
  log("mark_read.done", std::nullopt, "message_id=" + id);
  co_return std::expected<void, std::string>{};
}

// An empty optional means no such message is in Sent Items; an empty vector means it is there but
// lists no To or Cc recipient. Callers have to keep the two apart.
Op<std::optional<std::vector<std::string>>> message_exists_in_sent(std::string token, std::string message_id) {
  auto literal = message_id_literal(message_id);
  if (!literal) co_return std::unexpected(literal.error());
  const std::string url = root() + "/mailFolders/SentItems/messages?$filter=" +
                          encoded_filter("internetMessageId eq " + *literal) +
                          "&$select=id,toRecipients,ccRecipients&$top=1";
  auto res = co_await send_throttled(graph_request("GET", url, token));
  if (!res) co_return std::unexpected("Sent search request: " + res.error().message);
  if (!ok(*res)) co_return std::unexpected(status_error("Sent search", *res));
  auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("Parse sent search resp: {}: {}", why, res->body));
  };
  auto j = parse_json(res->body);
  if (!j) co_return fail(j.error());
  auto value = required_array(*j, "value");
  if (!value) co_return fail(value.error());
  if ((*value)->empty()) co_return std::nullopt;
  const json& entry = (*value)->front();
  // The id is not returned. Requiring it proves that `entry` is an object, which optional_array
  // below relies on.
  if (auto id = required_text(entry, "id"); !id) co_return fail(id.error());
  std::vector<std::string> recipients;
  for (const char* key : {"toRecipients", "ccRecipients"}) {
    auto list = optional_array(entry, key);
    if (!list) co_return fail(list.error());
    for (const auto& r : **list) {
      // `r` is const, and operator[] on a const object requires the key to exist, so presence is
      // checked before the access.
      if (!r.is_object() || !r.contains("emailAddress")) co_return fail("missing field `emailAddress`");
      auto address = required_text(r["emailAddress"], "address");
      if (!address) co_return fail(address.error());
      // Lower-cased here, so a caller must compare against lower-cased addresses. To entries come
      // first, then Cc, and an address in both appears twice.
      recipients.push_back(imap::text::unicode_lower(*address));
    }
  }
  co_return std::optional<std::vector<std::string>>(std::move(recipients));
}

Op<std::uint32_t> mark_unread_messages_read(std::string token) {
  const std::string filter = encoded_filter("isRead eq false");
  std::vector<ListedRef> listed;
  // The three folders are listed completely before the first message is marked. Marking while
  // paging would shrink the set that "isRead eq false" selects under the page links, and a failed
  // listing ends the call with nothing changed.
  for (const char* folder : {"Inbox", "JunkEmail", "DeletedItems"}) {
    std::string url = fmt::format("{}/mailFolders/{}/messages?$select=id&$top=500&$filter={}", root(), folder, filter);
    auto page = co_await list_every_page(token, std::move(url), fmt::format("List unread ({})", folder),
                                         fmt::format("list ({})", folder));
    if (!page) co_return std::unexpected(page.error());
    for (auto& ref : *page) listed.push_back(std::move(ref));
  }
  std::uint32_t marked = 0;
  std::optional<std::string> first_failure;
  for (const auto& ref : listed) {
    auto done = co_await mark_message_read(token, ref.id);
    // A failure does not stop the loop; only the first reason is kept. A message deleted since the
    // listing counts as failed too.
    if (done) ++marked;
    else if (!first_failure) first_failure = done.error();
  }
  co_return tally(marked, listed.size(), "Marked read", first_failure);
}

Op<std::uint32_t> inbox_unread_count(std::string token) {
  auto res = co_await send_throttled(graph_request("GET", root() + "/mailFolders/Inbox?$select=unreadItemCount", token));
  if (!res) co_return std::unexpected("Folder request: " + res.error().message);
  if (!ok(*res)) co_return std::unexpected(status_error("Folder", *res));
  auto fail = [&](const std::string& why) { return std::unexpected(fmt::format("Parse folder: {}: {}", why, res->body)); };
  auto j = parse_json(res->body);
  if (!j) co_return fail(j.error());
  if (!j->is_object()) co_return fail("invalid type: expected a map");
  auto count = j->find("unreadItemCount");
  if (count == j->end()) co_return fail("missing field `unreadItemCount`");
  // Negative and fractional numbers fail the first test, and the range test runs on 64 bits before
  // narrowing: 4294967296 is refused instead of wrapping to 0.
  if (!count->is_number_unsigned() || count->get<std::uint64_t>() > UINT32_MAX)
    co_return fail("invalid type for `unreadItemCount`: expected u32");
  co_return count->get<std::uint32_t>();
}

// `kept` holds Graph ids that must stay in the inbox even though their sender matches.
Op<std::vector<std::string>> trash_inbox_messages_from_sender(std::string token, std::string sender,
                                                              std::set<std::string> kept) {
  auto target = provider::trash_target_for(sender);
  if (!target) co_return std::unexpected(std::string("Invalid sender address: one plain mailbox address is required"));
  const std::string filter = encoded_filter("from/emailAddress/address eq " + odata_quote(*target));
  std::string url = root() + "/mailFolders/Inbox/messages?$select=id,from&$top=500&$filter=" + filter;
  auto listed = co_await list_every_page(token, std::move(url), "List from sender", "list");
  if (!listed) co_return std::unexpected(listed.error());
  // The filter only narrows the candidates; the From of each is checked.
  std::vector<std::string> matching;
  // An entry whose From could not be read is left where it is, so a message is moved only on a
  // confirmed address.
  for (const auto& ref : *listed)
    if (ref.from && lower_ascii(*ref.from) == *target && !kept.contains(ref.id)) matching.push_back(ref.id);
  std::vector<std::string> moved;
  std::optional<std::string> first_failure;
  for (const auto& id : matching) {
    auto done = co_await move_message(token, id, "deleteditems");
    // These are the ids from before the move, the ones the caller knows; the messages have new ids
    // in Deleted Items.
    if (done) moved.push_back(id);
    else if (!first_failure) first_failure = done.error();
  }
  // One failed move turns the result into an error with the counts, while messages already moved
  // stay moved. The list of ids is returned only when no move failed.
  auto counted = tally(static_cast<std::uint32_t>(moved.size()), matching.size(), "Moved to Deleted Items", first_failure);
  if (!counted) co_return std::unexpected(counted.error());
  co_return moved;
}

}  // namespace outlook
