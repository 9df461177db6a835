/*
 * Reads the signed-in user's contacts page by page from the People API and reduces them to
 * provider contacts. fetch_contacts_for_account renews the access token, then loops: request a
 * page, parse it with parse_connections, convert each entry with person_to_raw, report progress,
 * follow the page token. Parsing helpers signal a wrong type by throwing, and parse_connections
 * turns that into an error text. Any failure or abort gives up the whole read, so a caller never
 * receives a partial list.
 */
#include "gmail/contacts.h"

#include "gmail/settings.h"
#include "gmail/tokens.h"
#include "platform/http/http.h"

#include <nlohmann/json.hpp>

#include <sstream>

namespace contacts::gmail {

namespace {

using nlohmann::json;

// An empty string counts as blank too.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// A key that is missing or null is absent; any other type than the wanted
// one makes the page unreadable.
std::optional<std::string> text_field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("invalid type for `") + key + "`");
  return it->get<std::string>();
}

// Stricter than text_field: only a missing key counts as absent, while a null is refused like any
// other type that is not a list.
const json* list_field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return nullptr;
  if (!it->is_array()) throw std::runtime_error(std::string("invalid type for `") + key + "`, expected a list");
  return &*it;
}

// Needed because find on a JSON value that is no object just reports "not found", so a stray
// number in a list would pass as an entry with no fields.
const json& object(const json& j, const char* what) {
  if (!j.is_object()) throw std::runtime_error(std::string("invalid type for an entry of `") + what + "`");
  return j;
}

}  // namespace

// All or nothing: malformed JSON or one field of the wrong type discards the page. Missing lists
// are fine, so "{}" gives a page without people and without a next token.
std::expected<ConnectionsResponse, std::string> parse_connections(const std::string& body) {
  try {
    const json j = json::parse(body);
    if (!j.is_object()) return std::unexpected(std::string("the reply is not a JSON object"));
    ConnectionsResponse page;
    if (const json* list = list_field(j, "connections")) {
      for (const json& item : *list) {
        // The resourceName read next is dropped; the call remains as a type check, since it throws
        // when the value is not text.
        const json& p = object(item, "connections");
        (void)text_field(p, "resourceName");
        Person person;
        if (const json* names = list_field(p, "names"))
          for (const json& n : *names) {
            const json& o = object(n, "names");
            person.names.push_back({text_field(o, "displayName"), text_field(o, "givenName"), text_field(o, "familyName")});
          }
        if (const json* emails = list_field(p, "emailAddresses"))
          for (const json& e : *emails) person.email_values.push_back(text_field(object(e, "emailAddresses"), "value"));
        if (const json* photos = list_field(p, "photos"))
          for (const json& ph : *photos) {
            const json& o = object(ph, "photos");
            PhotoField field{text_field(o, "url"), false};
            // A missing or null flag leaves the photo marked as not default.
            if (auto d = o.find("default"); d != o.end() && !d->is_null()) {
              if (!d->is_boolean()) throw std::runtime_error("invalid type for `default`");
              field.is_default = d->get<bool>();
            }
            person.photos.push_back(std::move(field));
          }
        page.connections.push_back(std::move(person));
      }
    }
    page.next_page_token = text_field(j, "nextPageToken");
    if (auto t = j.find("totalPeople"); t != j.end() && !t->is_null()) {
      // The range is checked before the narrowing read, which would otherwise cut a larger number
      // down silently. Negative and fractional values are refused as well.
      if (!t->is_number_unsigned() || t->get<std::uint64_t>() > 0xFFFFFFFFu)
        throw std::runtime_error("invalid type for `totalPeople`");
      page.total_people = t->get<std::uint32_t>();
    }
    return page;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Gives nothing for a person without a usable address. Names and photos are optional: when none
// qualifies, the contact keeps the initial values of those fields.
std::optional<provider::RawContact> person_to_raw(Person person) {
  provider::RawContact raw;
  for (auto& value : person.email_values)
    if (value && !blank(*value)) raw.emails.push_back(std::move(*value));
  if (raw.emails.empty()) return std::nullopt;
  // The first entry that yields a name wins. Within an entry the display name goes before the
  // composed one: a display name of " " with given name "Ann" and no family name gives "Ann". An
  // entry with nothing usable passes the turn to the next.
  for (const NameField& n : person.names) {
    if (n.display_name && !blank(*n.display_name)) {
      raw.name = *n.display_name;
      break;
    }
    std::string composed;
    if (n.given_name && n.family_name) composed = *n.given_name + " " + *n.family_name;
    else if (n.given_name) composed = *n.given_name;
    else if (n.family_name) composed = *n.family_name;
    if (!blank(composed)) {
      raw.name = std::move(composed);
      break;
    }
  }
  // The first photo not marked default settles the matter, even if it has no url.
  for (const PhotoField& p : person.photos) {
    if (p.is_default) continue;
    raw.photo = p.url;
    break;
  }
  return raw;
}

namespace {

bool scope_lists_contacts(const std::string& scope) {
  std::istringstream pieces(scope);
  std::string piece;
  // Compares whole pieces split at white space, so a longer scope that merely contains the wanted
  // one does not match.
  while (pieces >> piece)
    if (piece == ::gmail::kScopeContacts) return true;
  return false;
}

}  // namespace

asio::awaitable<std::expected<provider::ContactRead, std::string>> fetch_contacts_for_account(
    spine::AppHandle h, accounts::Account account, provider::ContactProgress progress) {
  auto renewed = co_await ::gmail::refresh_access_token_with_scope(account.password);
  if (!renewed) co_return std::unexpected(renewed.error());
  // The renewal may rotate the refresh token: keep it, as every renewal does.
  co_await ::gmail::adopt_renewed_token(h, account, *renewed);
  // Stays unset when the renewal reply names no scopes, which is different from a list that lacks
  // the contacts scope.
  std::optional<bool> granted;
  if (renewed->scope) granted = scope_lists_contacts(*renewed->scope);

  // One copy serves the whole read, so every page uses the same base address and time-outs.
  const ::gmail::GmailSettings s = ::gmail::gmail_settings();
  http::Session client;
  std::optional<std::string> page_token;
  std::uint64_t seen = 0;
  std::optional<std::uint64_t> total;
  std::vector<provider::RawContact> contacts;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> query{
        {"personFields", "names,emailAddresses,photos"}, {"pageSize", "1000"}};
    if (page_token) query.emplace_back("pageToken", *page_token);
    http::Request r;
    r.url = s.people_base + "/v1/people/me/connections?" + http::form_body(query);
    r.headers.push_back({"Authorization", "Bearer " + renewed->access_token, true});
    r.connect_timeout = s.connect_timeout;
    r.timeout = s.timeout;
    auto res = co_await client.send(std::move(r));
    if (!res) {
      // With a status set, a reply had begun, and the transport's text is passed on without the
      // prefix.
      if (res.error().status) co_return std::unexpected(res.error().message);
      co_return std::unexpected("People API: " + res.error().message);
    }
    const long status = res->status;
    // Two known causes are recognised by markers in the body and become fixed codes; other
    // refusals carry the body text.
    if (status == 403) {
      if (res->body.find("SERVICE_DISABLED") != std::string::npos) co_return std::unexpected(std::string("PEOPLE_API_DISABLED"));
      if (res->body.find("ACCESS_TOKEN_SCOPE_INSUFFICIENT") != std::string::npos ||
          res->body.find("insufficientPermissions") != std::string::npos)
        co_return std::unexpected(std::string("INSUFFICIENT_SCOPE"));
      co_return std::unexpected("People API 403: " + res->body);
    }
    // The token was renewed at the start and is not renewed again between pages, so a 401 ends the
    // read.
    if (status == 401) co_return std::unexpected(std::string("AUTH_EXPIRED"));
    if (status < 200 || status > 299) co_return std::unexpected("People API " + std::to_string(status) + ": " + res->body);
    auto page = parse_connections(res->body);
    if (!page) co_return std::unexpected("Parse connections: " + page.error());
    // The first total that a page states is kept for the remaining progress reports.
    if (!total && page->total_people) total = *page->total_people;
    for (Person& person : page->connections) {
      // Counts everyone, including people dropped for lack of an address: 1000 entries of which
      // 400 have one report 1000 seen and 400 contacts.
      ++seen;
      if (auto raw = person_to_raw(std::move(person))) contacts.push_back(std::move(*raw));
    }
    // Called after every page, the last included; a true result discards what was gathered.
    if (progress(seen, total, contacts.size())) co_return std::unexpected(std::string("ABORTED"));
    // An empty token ends the loop just as a missing one does.
    if (!page->next_page_token || page->next_page_token->empty()) break;
    page_token = std::move(page->next_page_token);
  }
  // Unknown scopes are reported as granted, since by now every page request has succeeded.
  co_return provider::ContactRead{std::move(contacts), granted.value_or(true)};
}

}  // namespace contacts::gmail
