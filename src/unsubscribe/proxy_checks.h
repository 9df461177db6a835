// The validating proxy's request checks: the credential check, the CONNECT
// target, host keys, the absolute-form head check and rewrite, the rule
// against whitespace before a header colon, and the address policy. All but
// the policy are pure; each refusal is a short text.
#pragma once
#include "platform/weburl/weburl.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace unsubscribe_proxy {

using PolicyAnswer = std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>;
// Host key and port to the addresses the proxy may connect to, in order.
using ProxyPolicy = std::shared_ptr<const std::function<asio::awaitable<PolicyAnswer>(std::string, std::uint16_t)>>;

bool proxy_authorization_ok(std::string_view head, std::string_view username, std::string_view password);
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_connect_authority(std::string_view target);
std::expected<std::string, std::string> normalize_host_str(std::string_view host);
std::string host_to_key(const weburl::Host& host);
bool header_name_has_whitespace_before_colon(std::string_view line);
bool head_has_header_line_with_whitespace_before_colon(std::string_view head);

struct RewrittenHead {
  std::string head;
  std::size_t body_length = 0;
};
std::expected<RewrittenHead, std::string> validate_and_rewrite_absolute_form_head(std::string_view head,
                                                                                  std::string_view method,
                                                                                  const weburl::Url& url);

asio::awaitable<PolicyAnswer> default_policy(std::string host, std::uint16_t port);

// Unicode White_Space at the two ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

}  // namespace unsubscribe_proxy
