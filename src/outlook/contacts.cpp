/*
 * Reads the signed-in user's contacts from Microsoft Graph page by page and turns them into the
 * provider's contact records. fetch_contacts_for_account gets one token, then loops: send, parse
 * the page, convert its entries, report progress, move to the next link. refuse_next_link has to
 * clear a link before it is followed, because the request carries the bearer token. A failure on
 * any page ends the read with an error text, and the contacts gathered so far are dropped.
 */
#include "outlook/contacts.h"

#include "outlook/settings.h"
#include "outlook/tokens.h"
#include "platform/http/http.h"
#include "platform/util/url.h"
#include "platform/weburl/weburl.h"

#include <nlohmann/json.hpp>

namespace contacts::outlook {

namespace {

using nlohmann::json;

// Blank counts as missing, so a display name of spaces gives way to the next choice in
// graph_to_raw.
bool usable(const std::optional<std::string>& s) {
  return s && s->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

// Absent and null mean the same. A wrong type throws, so this has to be called inside the try
// block of parse_graph_page, which turns the exception into its error.
std::optional<std::string> text_field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("invalid type for `") + key + "`");
  return it->get<std::string>();
}

}  // namespace

std::expected<GraphPage, std::string> parse_graph_page(const std::string& body) {
  try {
    const json j = json::parse(body);
    if (!j.is_object()) return std::unexpected(std::string("the reply is not a JSON object"));
    GraphPage page;
    // A reply without `value` is an empty page, but a single malformed entry rejects the whole
    // page.
    if (auto v = j.find("value"); v != j.end()) {
      if (!v->is_array()) throw std::runtime_error("invalid type for `value`, expected a list");
      for (const json& item : *v) {
        if (!item.is_object()) throw std::runtime_error("invalid type for an entry of `value`");
        GraphContact c{text_field(item, "displayName"), text_field(item, "givenName"), text_field(item, "surname"), {}};
        if (auto e = item.find("emailAddresses"); e != item.end()) {
          if (!e->is_array()) throw std::runtime_error("invalid type for `emailAddresses`, expected a list");
          for (const json& address : *e) {
            if (!address.is_object()) throw std::runtime_error("invalid type for an entry of `emailAddresses`");
            // An entry without an address is kept as an empty optional here; graph_to_raw drops
            // it.
            c.addresses.push_back(text_field(address, "address"));
          }
        }
        page.value.push_back(std::move(c));
      }
    }
    page.next_link = text_field(j, "@odata.nextLink");
    return page;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<provider::RawContact> graph_to_raw(GraphContact contact) {
  provider::RawContact raw;
  for (auto& a : contact.addresses)
    if (usable(a)) raw.emails.push_back(std::move(*a));
  // A contact without a usable address yields nothing, whatever names it has.
  if (raw.emails.empty()) return std::nullopt;
  // The display name wins, then both names joined, then either one alone: no display name with
  // "Ann" and "Lee" gives "Ann Lee". With none of them the name stays as it was created.
  if (usable(contact.display_name)) raw.name = *contact.display_name;
  else if (usable(contact.given_name) && usable(contact.surname)) raw.name = *contact.given_name + " " + *contact.surname;
  else if (usable(contact.given_name)) raw.name = *contact.given_name;
  else if (usable(contact.surname)) raw.name = *contact.surname;
  return raw;
}

std::optional<std::string> refuse_next_link(const std::string& link, const std::string& graph_base) {
  auto next = weburl::parse(link);
  auto root = weburl::parse(graph_base);
  if (!next || !root) return "the next page link is not a valid URL";
  // Compares parsed parts, not text, so an explicit port 443 equals no port under https. A link
  // with a user name or password is refused, and the path is not compared. The root must be https
  // as well: an http root refuses its own links.
  const bool same = next->scheme == "https" && root->scheme == "https" && next->host && root->host &&
                    next->host->serialize() == root->host->serialize() &&
                    next->port_or_default() == root->port_or_default() && next->username.empty() &&
                    next->password.empty();
  if (!same) return "refusing a next page link outside the Graph root";
  return std::nullopt;
}

asio::awaitable<std::expected<std::vector<provider::RawContact>, std::string>> fetch_contacts_for_account(
    spine::AppHandle h, accounts::Account account, provider::ContactProgress progress) {
  // The token cache keeps the refresh token the identity platform rotates.
  auto token = co_await ::outlook::get_valid_token(h, account);
  if (!token) co_return std::unexpected(token.error());

  const ::outlook::OutlookSettings s = ::outlook::outlook_settings();
  http::Session client;
  std::optional<std::string> url =
      s.graph_base + "/v1.0/me/contacts?$select=" + util::percent_encode("displayName,givenName,surname,emailAddresses") + "&$top=100";
  std::vector<provider::RawContact> contacts;
  while (url) {
    http::Request r;
    r.url = *url;
    r.headers.push_back({"Authorization", "Bearer " + *token, true});
    r.connect_timeout = s.connect_timeout;
    r.timeout = s.timeout;
    auto res = co_await client.send(std::move(r));
    if (!res) {
      if (res.error().status) co_return std::unexpected(res.error().message);
      co_return std::unexpected("Graph contacts: " + res.error().message);
    }
    // These two are bare code words without the "Graph contacts" prefix the other failures get.
    if (res->status == 403) co_return std::unexpected(std::string("INSUFFICIENT_SCOPE"));
    if (res->status == 401) co_return std::unexpected(std::string("AUTH_EXPIRED"));
    if (res->status < 200 || res->status > 299)
      co_return std::unexpected("Graph contacts " + http::status_text(res->status) + ": " + res->body);
    auto page = parse_graph_page(res->body);
    if (!page) co_return std::unexpected("Parse Graph contacts: " + page.error());
    for (GraphContact& c : page->value)
      if (auto raw = graph_to_raw(std::move(c))) contacts.push_back(std::move(*raw));
    // Called after each page with the running count. A true answer ends the read with ABORTED,
    // even when that page was the last.
    if (progress(contacts.size(), std::nullopt, contacts.size())) co_return std::unexpected(std::string("ABORTED"));
    // Cleared first, so the loop ends unless this page supplies a next link that passes the check.
    url.reset();
    if (page->next_link) {
      if (auto refused = refuse_next_link(*page->next_link, s.graph_base))
        co_return std::unexpected("Graph contacts: " + *refused);
      url = std::move(page->next_link);
    }
  }
  co_return contacts;
}

}  // namespace contacts::outlook
