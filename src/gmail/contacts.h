// The Gmail contact reader: every connection of the signed-in user from the
// People API, 1,000 a page, as provider-neutral contacts. The page token
// only ever travels as a query value to the configured People root.
#pragma once
#include "account_list/records.h"
#include "provider/provider.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace contacts::gmail {

struct NameField {
  std::optional<std::string> display_name, given_name, family_name;
};
struct PhotoField {
  std::optional<std::string> url;
  bool is_default = false;
};
struct Person {
  std::vector<NameField> names;
  std::vector<std::optional<std::string>> email_values;
  std::vector<PhotoField> photos;
};
struct ConnectionsResponse {
  std::vector<Person> connections;
  std::optional<std::string> next_page_token;
  std::optional<std::uint32_t> total_people;
};

// The JSON reader's message on a page that cannot be read.
std::expected<ConnectionsResponse, std::string> parse_connections(const std::string& body);
std::optional<provider::RawContact> person_to_raw(Person person);

// The contacts, and whether the contacts scope was granted (true when the
// token reply made no statement).
asio::awaitable<std::expected<provider::ContactRead, std::string>> fetch_contacts_for_account(
    spine::AppHandle h, accounts::Account account, provider::ContactProgress progress);

}  // namespace contacts::gmail
