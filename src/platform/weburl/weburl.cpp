/*
 * Turns URL text into a Url record and back, keeping no state between calls. parse cleans the text
 * and looks for a scheme: a scheme without a default port keeps its remainder as one opaque text,
 * while the others go to parse_authority_and_rest or, for a reference, to parse_relative, which
 * edits a copy of the base. The host passes through parse_host, which settles on IPv6, IPv4 or a
 * domain name. Components are escaped and normalised while parsing, so href and
 * path_query_fragment only join them. Failures travel back as the text inside std::expected.
 */
#include "platform/weburl/weburl.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstring>

namespace weburl {

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a byte that passed is_hex. Setting bit 0x20 folds upper case into lower, so 'B' becomes
// 'b' and gives 11.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

enum class Set { Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  // Controls, DEL and the bytes of non-ASCII UTF-8 are escaped in every set; the switch only
  // decides about printable characters.
  if (c < 0x20 || c > 0x7E) return true;
  auto has = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::Fragment: return has(" \"<>`");
    case Set::Query: return has(" \"#<>");
    case Set::SpecialQuery: return has(" \"#<>'");
    case Set::Path: return has(" \"#<>?^`{}");
    case Set::Userinfo: return has(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes. No set contains '%', so
// an escape already in the input, such as "%41", passes through unchanged and is not escaped
// twice.
std::string encode(std::string_view s, Set set) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: in "a%4" the '%' is at 1 and index 3 is past the end,
    // so the '%' is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Rejects stray continuation bytes, truncated sequences, overlong forms, surrogates and values
// past U+10FFFF. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    unsigned cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point each length may carry, indexed by length. The bytes C0 80 decode to 0,
    // below 0x80, and are refused as overlong.
    static const unsigned min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Compares the raw segment, since encode leaves "%2e" as it is and the escaped spelling must still
// climb a directory.
bool double_dot(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), lower);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// WHATWG "domain to ASCII" with beStrict false: hyphen and length rules off.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](unsigned char c) { return c < 0x80; });
  if (ascii) {
    std::string l = domain;
    std::transform(l.begin(), l.end(), l.begin(), lower);
    // Plain ASCII needs only lower-casing, but a label starting with "xn--" claims to be Punycode
    // and must go through ICU to be validated.
    bool punycode = l.starts_with("xn--") || l.find(".xn--") != std::string::npos;
    if (!punycode) return l;
  }
  // The input was percent-decoded, so it can hold any bytes; ill-formed UTF-8 is refused before
  // ICU sees it.
  if (!valid_utf8(domain)) return std::unexpected("invalid international domain name");
  UErrorCode status = U_ZERO_ERROR;
  const uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                           UIDNA_NONTRANSITIONAL_TO_UNICODE;
  UIDNA* idna = uidna_openUTS46(options, &status);
  if (U_FAILURE(status)) return std::unexpected("invalid international domain name");
  // If the result does not fit, ICU sets a failing status, and the name is rejected rather than
  // cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // ICU reports faults in the name itself through info.errors, not through status, so both are
  // checked. These bits are the hyphen, length and empty-label rules that are deliberately let
  // through.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || n <= 0)
    return std::unexpected("invalid international domain name");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Checked on the decoded name, so "a%2Fb" is refused for its '/'. '%' is listed too, which refuses
// a doubly escaped name such as "%2541", still "%41" after one decoding.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Returns at least one part, an empty one for empty text, so callers may use back() directly. The
// parts are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == s.npos ? s.npos : at - start));
    if (at == s.npos) break;
    start = at + 1;
  }
  return parts;
}

// Decides whether parse_host must read the name as IPv4. Only the last label counts, after
// dropping one trailing dot: "1.2.3.4." and "foo.0x1" both qualify, and the second then fails in
// parse_ipv4 instead of passing as a domain.
bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_digit(c); }))
    return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), [](unsigned char c) { return is_hex(c); });
  return false;
}

// One part of an IPv4 address; values past 2^32 saturate (they fail anyway).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x10" is 16, "010" is 8, and "08" fails because 8 is no octal
  // digit. A bare "0x" counts as 0, while a lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (unsigned char c : s) {
    int d = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    // The cap lies above the largest limit in parse_ipv4, 2^32, so a capped value is still
    // refused, and v * radix cannot overflow however long the digits run.
    if (v > (1ull << 33)) v = 1ull << 33;
  }
  return v;
}

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  // The last number fills all the bytes the earlier ones leave. "1.2.3" has three numbers, so the
  // last may reach 65535, and the result is 1.2.0.3.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

// Fills the pieces from left to right and remembers where "::" stood; the pieces after it are
// moved to the end once their number is known.
std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view in) {
  const std::string fail = "invalid IPv6 address";
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(fail);
    p += 2;
    // The "::" takes up one zero piece itself; compress holds the index of the piece after it. A
    // second "::" is refused because its length would be ambiguous.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::unexpected(fail);
    if (at(p) == ':') {
      if (compress) return std::unexpected(fail);
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::unexpected(fail);
      // The digits just read as hex belong to a dotted IPv4 tail, so they are read again as
      // decimal. The tail fills two pieces, hence the limit on piece.
      p -= length;
      if (piece > 6) return std::unexpected(fail);
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::unexpected(fail);
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::unexpected(fail);
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int n = at(p) - '0';
          // A number that starts with 0 may have no further digit, so "01" is refused here, unlike
          // in parse_ipv4.
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return std::unexpected(fail);
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return std::unexpected(fail);
          ++p;
        }
        // Two decimal numbers share one piece: 1 and then 2 give 0x0102. piece moves on after the
        // second and the fourth.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::unexpected(fail);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something: "1:" fails, while "1::" goes on to the
      // compression branch.
      if (at(p) == -1) return std::unexpected(fail);
    } else if (at(p) != -1) {
      return std::unexpected(fail);
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Swaps the pieces after "::" to the end, last one first. "1::2" has 2 at index 2 with
    // compress 2 and piece 3, so one swap moves it to index 7 and leaves zeros between.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(fail);
  }
  return a;
}

// The parts of a special URL after its authority, or of a path-only reference.
void parse_path_query_fragment(std::string_view rest, Url& url, bool keep_base_path) {
  // The fragment is cut off before the query, because a '?' after the '#' belongs to the fragment.
  if (auto hash = rest.find('#'); hash != rest.npos) {
    url.fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != rest.npos) {
    url.query = encode(rest.substr(q + 1), Set::SpecialQuery);
    rest = rest.substr(0, q);
  }
  if (!keep_base_path) url.path.clear();
  if (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Running to i == size closes the last segment, even an empty one. So "/a/" gives "a" and "",
  // and an empty path gives one empty segment, written back as "/".
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_slash(rest[i])) {
      segments.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    bool last = i + 1 == segments.size();
    auto seg = segments[i];
    if (double_dot(seg)) {
      // At the root there is nothing to remove, so "/../a" becomes "/a". A final dot segment
      // leaves an empty one, keeping the trailing slash: "/a/b/.." becomes "/a/".
      if (!url.path.empty()) url.path.pop_back();
      if (last) url.path.emplace_back();
    } else if (single_dot(seg)) {
      if (last) url.path.emplace_back();
    } else {
      url.path.push_back(encode(seg, Set::Path));
    }
  }
}

// Expects s without its leading slashes and url.scheme already set. url may be a copy of a base,
// so each part the base could have left is cleared or replaced. On failure url is half-filled, and
// both callers drop it.
std::expected<void, std::string> parse_authority_and_rest(std::string_view s, Url& url) {
  std::size_t end = 0;
  while (end < s.size() && !is_slash(s[end]) && s[end] != '?' && s[end] != '#') ++end;
  std::string_view authority = s.substr(0, end);
  std::string_view rest = s.substr(end);
  url.username.clear();
  url.password.clear();
  // The last '@' ends the credentials; earlier ones belong to them and are escaped as %40. The
  // first ':' splits name from password.
  if (auto at = authority.rfind('@'); at != authority.npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = info.find(':');
    url.username = encode(info.substr(0, colon), Set::Userinfo);
    if (colon != info.npos) url.password = encode(info.substr(colon + 1), Set::Userinfo);
    if (authority.empty()) return std::unexpected("invalid credentials");
  }
  std::string_view host_text = authority, port_text;
  bool in_brackets = false, has_port = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    // Colons inside brackets belong to an IPv6 address: in "[::1]:80" only the last one starts the
    // port.
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      has_port = true;
      break;
    }
  }
  if (host_text.empty()) return std::unexpected("empty host");
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  url.port.reset();
  if (has_port && !port_text.empty()) {
    std::uint32_t p = 0;
    for (unsigned char c : port_text) {
      if (!is_digit(c)) return std::unexpected("invalid port");
      p = p * 10 + (c - '0');
      // Checking after each digit keeps p small, so a long run of digits cannot wrap round to a
      // valid port.
      if (p > 65535) return std::unexpected("port out of range");
    }
    if (p != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(p);
  }
  url.query.reset();
  url.fragment.reset();
  parse_path_query_fragment(rest, url, false);
  return {};
}

// What the reference does not replace stays from the base, credentials and port included. The
// fragment is never inherited, so an empty reference yields the base without it.
std::expected<Url, std::string> parse_relative(std::string_view s, const Url& base) {
  Url url = base;
  url.fragment.reset();
  if (s.empty()) return url;
  if (is_slash(s[0])) {
    // Two leading slashes, of either kind, bring a new authority; only the scheme then remains
    // from the base.
    if (s.size() >= 2 && is_slash(s[1])) {
      while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);
      url.path.clear();
      if (auto r = parse_authority_and_rest(s, url); !r) return std::unexpected(r.error());
      return url;
    }
    url.query.reset();
    parse_path_query_fragment(s, url, false);
    return url;
  }
  if (s[0] == '?') {
    s.remove_prefix(1);
    auto hash = s.find('#');
    url.query = encode(s.substr(0, hash), Set::SpecialQuery);
    if (hash != s.npos) url.fragment = encode(s.substr(hash + 1), Set::Fragment);
    return url;
  }
  if (s[0] == '#') {
    url.fragment = encode(s.substr(1), Set::Fragment);
    return url;
  }
  url.query.reset();
  // The base's last segment is its file name and gives way to the reference: "../x" against
  // "/a/b/c" starts from a, b, then drops b and yields "/a/x".
  if (!url.path.empty()) url.path.pop_back();
  parse_path_query_fragment(s, url, true);
  return url;
}

}  // namespace

// This table also defines which schemes are special: one missing here makes Url::special false,
// and parse then keeps the rest of the URL opaque.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return default_port(scheme).has_value(); }

std::uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme).value_or(0); }

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Starting at length 1 means a lone zero piece is written as "0" and not compressed; the strict
  // comparison below picks the first of equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written its colon, so one more completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out;
}

std::string Host::serialize() const {
  switch (kind) {
    case Kind::Ipv4: return serialize_ipv4(ipv4);
    case Kind::Ipv6: return "[" + serialize_ipv6(ipv6) + "]";
    case Kind::Domain: break;
  }
  return domain;
}

// The order matters: decoding and IDNA come first, so the character check and the IPv4 test see
// the final ASCII name. "0x7f.1" thus becomes 127.0.0.1.
std::expected<Host, std::string> parse_host(std::string_view input) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected("invalid IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(v6.error());
    host.kind = Host::Kind::Ipv6;
    host.ipv6 = *v6;
    return host;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::unexpected(ascii.error());
  if (ascii->empty()) return std::unexpected("empty host");
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c)) return std::unexpected("invalid domain character");
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    host.kind = Host::Kind::Ipv4;
    host.ipv4 = *v4;
    return host;
  }
  host.domain = std::move(*ascii);
  return host;
}

std::string Url::path_query_fragment() const {
  std::string out;
  // parse leaves query and fragment unset for an opaque URL, as any '?' or '#' is still inside
  // opaque; nothing is written twice.
  if (!special()) {
    out = opaque;
  } else {
    for (const auto& seg : path) out += "/" + seg;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->serialize();
    if (port) out += ":" + std::to_string(*port);
  }
  return out + path_query_fragment();
}

std::expected<Url, std::string> parse(std::string_view raw, const Url* base) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // Tabs and line breaks are dropped anywhere in the text, even inside the scheme or host. The
  // views below point into this local copy; the Url owns its own strings.
  std::string text;
  text.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  std::string_view s = text;

  std::size_t i = 0;
  if (!s.empty() && is_alpha(s[0])) {
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  }
  // The colon must directly follow the scheme characters. "localhost:80" therefore reads as scheme
  // "localhost" with the opaque text "80", not as a host and port.
  bool has_scheme = i > 0 && i < s.size() && s[i] == ':';
  if (!has_scheme) {
    // An opaque base has no host or path segments to resolve against, so it counts as no base.
    if (!base || !base->special()) return std::unexpected("relative URL without a base");
    return parse_relative(s, *base);
  }
  Url url;
  url.scheme.resize(i);
  std::transform(s.begin(), s.begin() + i, url.scheme.begin(), lower);
  std::string_view rest = s.substr(i + 1);
  if (!url.special()) {
    // Kept whole; only the C0 controls and non-ASCII bytes are escaped.
    url.opaque = encode(rest, Set::Fragment);
    return url;
  }
  if (base && base->scheme == url.scheme && !(rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])))
    return parse_relative(rest, *base);
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  if (auto r = parse_authority_and_rest(rest, url); !r) return std::unexpected(r.error());
  return url;
}

}  // namespace weburl
