// The Outlook contact reader: the personal contacts of the signed-in user
// from Graph, 100 a page. The next-page link is followed, with the bearer,
// only when it is HTTPS on the Graph root's own host and port.
#pragma once
#include "account_list/records.h"
#include "provider/provider.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace contacts::outlook {

struct GraphContact {
  std::optional<std::string> display_name, given_name, surname;
  std::vector<std::optional<std::string>> addresses;
};
struct GraphPage {
  std::vector<GraphContact> value;
  std::optional<std::string> next_link;
};

std::expected<GraphPage, std::string> parse_graph_page(const std::string& body);
std::optional<provider::RawContact> graph_to_raw(GraphContact contact);
// Nothing when the link may carry the token; else why not.
std::optional<std::string> refuse_next_link(const std::string& link, const std::string& graph_base);

asio::awaitable<std::expected<std::vector<provider::RawContact>, std::string>> fetch_contacts_for_account(
    spine::AppHandle h, accounts::Account account, provider::ContactProgress progress);

}  // namespace contacts::outlook
