/*
 * Decides whether a link may be connected to, and gives links a form fit for logs.
 * check_unsubscribe_url parses the text, checks scheme and port, turns the host into addresses
 * (directly for a literal, through resolve_host for a domain) and refuses the link if
 * is_blocked_unsubscribe_ip matches one of them. That test compares bit prefixes against a table
 * parsed from JSON on first use and kept for the rest of the run. The log side stands apart:
 * links_for_log finds links in a text, url_for_log shortens each one, and fingerprint_for_log
 * supplies the keyed hash.
 */
#include "unsubscribe/url_policy.h"

#include "platform/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <random>

namespace unsubscribe {

namespace {

// One range of the table: an IPv4 one is kept as its v4-mapped form.
struct Range {
  // Splits the table in two: blocked_v4 looks only at rows with this set, blocked_v6 only at the
  // others.
  bool v4 = false;
  asio::ip::address_v6::bytes_type prefix{};
  // Counted from the start of the 16-byte form, so an IPv4 /8 is held as 104.
  int bits = 0;
  // Negative means the whole range is blocked; otherwise the embedded IPv4 address decides.
  int ipv4_at = -1;  // the bit an embedded IPv4 address starts at
};

// Compares whole bytes first, then the leftover bits under a mask. A 10-bit prefix compares one
// byte and then the top two bits of the next, with mask 0xC0.
bool starts_with(const asio::ip::address_v6::bytes_type& b, const Range& r) {
  const int whole = r.bits / 8, rest = r.bits % 8;
  for (int i = 0; i < whole; ++i)
    if (b[i] != r.prefix[i]) return false;
  // Needed for a 128-bit prefix too: whole is then 16, and b[16] would lie past the end.
  if (rest == 0) return true;
  const unsigned mask = 0xFFu << (8 - rest) & 0xFFu;
  return (b[whole] & mask) == (r.prefix[whole] & mask);
}

asio::ip::address_v6::bytes_type mapped(std::uint32_t v4) {
  asio::ip::address_v6::bytes_type b{};
  b[10] = b[11] = 0xFF;
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<unsigned char>(v4 >> (24 - 8 * i));
  return b;
}

// The table the browser's helper is handed too: read once.
const std::vector<Range>& ranges() {
  // Built on the first call; a function-local static is initialised once even if threads race. A
  // row that fails to parse throws, which leaves the table unset, and the next call tries again.
  static const std::vector<Range> table = [] {
    std::vector<Range> out;
    const auto parsed = nlohmann::json::parse(non_public_address_table());
    for (const auto& row : parsed["ranges"]) {
      const std::string text = row["range"].get<std::string>();
      const auto slash = text.find('/');
      Range r;
      const auto address = asio::ip::make_address(text.substr(0, slash));
      r.bits = std::stoi(text.substr(slash + 1));
      r.v4 = address.is_v4();
      r.prefix = r.v4 ? mapped(address.to_v4().to_uint()) : address.to_v6().to_bytes();
      // The mapped form puts 96 fixed bits in front of the IPv4 address, so the prefix length
      // grows by as much.
      if (r.v4) r.bits += 96;
      if (auto at = row.find("ipv4At"); at != row.end()) r.ipv4_at = at->get<int>();
      out.push_back(r);
    }
    return out;
  }();
  return table;
}

bool blocked_v4(std::uint32_t a) {
  const auto b = mapped(a);
  for (const auto& r : ranges())
    if (r.v4 && starts_with(b, r)) return true;
  return false;
}

// Gathers 32 bits, highest first, from a start that need not fall on a byte; bit may be at most
// 96. With bytes 20 02 0A 00 00 01 and bit 16 the result is 0x0A000001, or 10.0.0.1.
std::uint32_t v4_at_bit(const asio::ip::address_v6::bytes_type& b, int bit) {
  std::uint32_t out = 0;
  for (int i = 0; i < 32; ++i) {
    const int at = bit + i;
    out = out << 1 | ((b[at / 8] >> (7 - at % 8)) & 1u);
  }
  return out;
}

bool blocked_v6(const asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  for (const auto& r : ranges()) {
    if (r.v4 || !starts_with(b, r)) continue;
    // The first matching IPv6 row settles the answer, so the table's order matters where ranges
    // overlap.
    return r.ipv4_at < 0 || blocked_v4(v4_at_bit(b, r.ipv4_at));
  }
  return false;
}

}  // namespace

bool is_blocked_unsubscribe_ip(const asio::ip::address& address) {
  if (address.is_v4()) return blocked_v4(address.to_v4().to_uint());
  return blocked_v6(address.to_v6());
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> resolve_host(std::string host,
                                                                                     std::uint16_t port) {
  // getaddrinfo blocks its thread, so the look-up is packed into a job that owns its host string
  // and runs off the coroutine's thread.
  auto job = [host = std::move(host), port]() -> std::expected<std::vector<asio::ip::address>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    // For EAI_SYSTEM the cause is in errno and gai_strerror has nothing specific to say, so a
    // fixed text is used.
    if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? "system error" : gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    std::vector<asio::ip::address> out;
    for (auto* ai = found; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        // s_addr is in network byte order, while address_v4 takes a host-order number.
        out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
      } else if (ai->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::copy(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16, bytes.begin());
        out.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
      }
    }
    return out;
  };
  auto result = co_await rt::on_blocking(std::move(job));
  co_return result;
}

asio::awaitable<std::expected<CheckedUrl, std::string>> check_unsubscribe_url(std::string text) {
  auto parsed = weburl::parse(text);
  if (!parsed) co_return std::unexpected(fmt::format("Unsubscribe URL is not a valid URL: {}", parsed.error()));
  CheckedUrl checked;
  checked.url = std::move(*parsed);
  const auto& url = checked.url;
  if (url.scheme != "http" && url.scheme != "https")
    co_return std::unexpected(fmt::format("Unsubscribe URL scheme {} is not allowed", url.scheme));
  // A URL without an explicit port passes. The port is not tied to the scheme, so http on 443
  // passes as well.
  if (url.port && *url.port != 80 && *url.port != 443)
    co_return std::unexpected(fmt::format("Unsubscribe URL port {} is not allowed", *url.port));
  checked.port = url.port_or_default();
  const auto& host = *url.host;
  switch (host.kind) {
    case weburl::Host::Kind::Ipv4:
      checked.host = weburl::serialize_ipv4(host.ipv4);
      checked.addresses.emplace_back(asio::ip::address_v4(host.ipv4));
      break;
    case weburl::Host::Kind::Ipv6: {
      checked.host = weburl::serialize_ipv6(host.ipv6);
      asio::ip::address_v6::bytes_type bytes;
      // Each 16-bit group is written high byte first: 0x2001 becomes 0x20, 0x01.
      for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<unsigned char>(host.ipv6[i] >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(host.ipv6[i] & 0xFF);
      }
      checked.addresses.emplace_back(asio::ip::address_v6(bytes));
      break;
    }
    case weburl::Host::Kind::Domain: {
      checked.host = host.domain;
      auto found = co_await resolve_host(host.domain, checked.port);
      if (!found)
        co_return std::unexpected(fmt::format("Could not resolve unsubscribe host {}: {}", host.domain, found.error()));
      // An empty answer must fail here, since the loop below would find nothing to refuse.
      if (found->empty()) co_return std::unexpected(std::string("Unsubscribe host did not resolve"));
      checked.addresses = std::move(*found);
      break;
    }
  }
  // Literal and resolved addresses both pass through here. One blocked address refuses the whole
  // link, even beside public ones. The checked list is what the caller receives, because a second
  // look-up could answer differently.
  for (const auto& address : checked.addresses)
    if (is_blocked_unsubscribe_ip(address))
      co_return std::unexpected(
          fmt::format("Unsubscribe URL resolves to non-public address {}; refusing to connect", address.to_string()));
  co_return checked;
}

std::string fingerprint_for_log(std::string_view text) {
  // Keyed afresh each run: a plain hash of a link with a short token gives
  // the token back to whoever hashes each guess; lines of one run still match.
  static const auto key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      std::random_device device;
      for (auto& byte : k) byte = static_cast<unsigned char>(device());
    }
    return k;
  }();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &digest_len);
  // Four of the digest's 32 bytes are shown, so equal marks suggest equal texts but do not prove
  // it.
  return fmt::format("#{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

std::string url_for_log(std::string_view text) {
  // The hash covers the whole text, so two log lines about one link match.
  auto parsed = weburl::parse(text);
  // Three shapes come out: scheme, host and explicit port for a URL with a host, the scheme alone
  // for one without, and this fixed word for text that does not parse.
  std::string shown = "invalid-url:";
  if (parsed && parsed->host) {
    shown = parsed->scheme + "://" + parsed->host->serialize();
    if (parsed->port) shown += ":" + std::to_string(*parsed->port);
    shown += "/...";
  } else if (parsed) {
    shown = parsed->scheme + ":...";
  }
  return shown + fingerprint_for_log(text);
}

std::string links_for_log(std::string_view text) {
  auto starts_link = [&](std::size_t at) {
    for (std::string_view scheme : {"http://", "https://"}) {
      if (text.size() - at < scheme.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < scheme.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(text[at + i])) == scheme[i];
      if (same) return true;
    }
    return false;
  };
  // Bytes of 0x80 and above do not end a link, so UTF-8 text inside one stays with it.
  auto ends_link = [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == 0x7f;
  };
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!starts_link(at) || (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1])))) continue;
    std::size_t end = at;
    while (end < text.size() && !ends_link(text[end])) ++end;
    // Punctuation that ends the sentence around the link, and a closing
    // parenthesis the link did not open.
    while (end > at) {
      char last = text[end - 1];
      auto link = text.substr(at, end - at);
      if (std::string_view(".,;:!?'").find(last) != std::string_view::npos ||
          (last == ')' && std::count(link.begin(), link.end(), '(') < std::count(link.begin(), link.end(), ')')))
        --end;
      else
        break;
    }
    out.append(text.substr(copied, at - copied));
    out += url_for_log(text.substr(at, end - at));
    copied = end;
    // The loop's own step then lands on end, the first character after the link.
    at = end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace unsubscribe
