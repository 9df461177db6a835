// The iCloud contact reader: CardDAV discovery (principal, address-book home,
// collections) and the download of every contact card, eight at a time.
// Every URL taken from a reply or a redirect must be HTTPS on the default
// port, without user information, on a host of the trusted domain; only the
// configured service root is requested without that test. The XML replies
// are read with a small tag scanner that ignores namespace prefixes and the
// letter case of tag names.
#pragma once
#include "account_list/records.h"
#include "platform/http/http.h"
#include "provider/provider.h"
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace weburl {
struct Url;
}

namespace contacts::icloud {

struct CardDavSettings {
  std::string service_root = "https://contacts.icloud.com/";
  std::string trusted_domain = "icloud.com";
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // each request, redirects and body included
  std::size_t cards_in_flight = 8;
  unsigned max_redirects = 5;
};

CardDavSettings carddav_settings();
void set_carddav_settings(CardDavSettings settings);

// The request bodies of the discovery chain.
extern const std::string_view kBodyPrincipal;
extern const std::string_view kBodyHomeSet;
extern const std::string_view kBodyResourceType;
extern const std::string_view kBodyContentType;

std::expected<void, std::string> validate_carddav_url(const weburl::Url& url);
// A redirect target is followed only when this passes.
std::expected<void, std::string> carddav_redirect_policy(const weburl::Url& target);
std::expected<std::string, std::string> absolute_url(std::string_view base, std::string_view href);

struct TagSpan {
  std::size_t start = 0;  // the "<"
  std::size_t end = 0;    // just after the ">"
};
std::optional<TagSpan> find_open_tag(std::string_view xml, std::string_view name);
std::optional<TagSpan> find_close_tag(std::string_view xml, std::string_view name);
std::optional<std::string> find_inner_text(std::string_view xml, std::string_view name);
std::optional<std::string> extract_href(std::string_view xml, std::string_view property);
std::vector<std::string> iter_blocks(std::string_view xml);
std::expected<std::vector<std::string>, std::string> extract_addressbook_collections(std::string_view xml,
                                                                                     std::string_view base);
std::expected<std::vector<std::string>, std::string> extract_vcard_hrefs(std::string_view xml, std::string_view base);

// Nothing when the card has no usable e-mail address.
std::optional<provider::RawContact> parse_vcard(std::string_view card);

asio::awaitable<std::expected<std::string, std::string>> propfind(const http::Session& client, std::string url, std::string depth,
                                                                 std::string_view body, std::string user,
                                                                 std::string password);
asio::awaitable<std::expected<std::string, std::string>> get_vcard(const http::Session& client, std::string url, std::string user,
                                                                  std::string password);

// The contacts in the order their downloads finished; progress is reported
// (and the stop asked) every 10 cards and after a collection's last card.
asio::awaitable<std::expected<std::vector<provider::RawContact>, std::string>> fetch_contacts_for_account(
    spine::AppHandle h, accounts::Account account, provider::ContactProgress progress);

}  // namespace contacts::icloud
