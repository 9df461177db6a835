// Whether the receiving service recorded an SPF, DKIM or DMARC pass aligned
// with the From domain (RFC 8601), trusting only the provider's own servers.
#include "imap/analysis.h"
#include "imap/analysis/header_index.h"
#include "imap/analysis/text.h"

namespace imap {

using std::string_view;
constexpr auto npos = string_view::npos;

// The static local is built on the first call and lives until the program ends, so callers may
// keep the reference. AuthservId asks for the whole first element of the header to equal this id,
// ASCII case aside.
const AuthResultsTrust& gmail_auth_results_trust() {
  static const AuthResultsTrust trust = AuthservId{"mx.google.com"};
  return trust;
}

// AuthservDomains accepts either domain itself or a host beneath it, so one entry covers many
// server names.
const AuthResultsTrust& icloud_auth_results_trust() {
  static const AuthResultsTrust trust = AuthservDomains{{"icloud.com", "me.com"}};
  return trust;
}

// RequiredHeader names no server. It asks for a "compauth=" token in the results, checked in
// parse_authentication_results, and for a non-blank second header, checked in
// detect_inbound_authenticated.
const AuthResultsTrust& outlook_auth_results_trust() {
  static const AuthResultsTrust trust = RequiredHeader{"compauth", "x-ms-exchange-organization-authas"};
  return trust;
}

namespace {

// Gives both sides of a comparison one spelling: " Example.COM. " becomes "example.com". A value
// of dots or blanks alone becomes empty, which callers must test for.
std::string normalized_domain(string_view d) {
  string_view t = text::trim(d);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return text::ascii_lower(t);
}

// Splits at ";" outside quoted strings and (nested) comments.
std::vector<string_view> split_elements(string_view v) {
  std::vector<string_view> elements;
  std::size_t start = 0;
  bool quoted = false;
  int depth = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quoted) {
      // Skipping the escaped character keeps \" from closing the string, so a ";" after it still
      // counts as quoted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (depth > 0) {
      if (c == '\\')
        ++i;
      else if (c == '(')
        ++depth;
      else if (c == ')')
        --depth;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      depth = 1;
    } else if (c == ';') {
      elements.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is pushed even when empty, so the result has at least one element and front()
  // is valid. "a; b;" gives "a", " b" and "". An unclosed quote or comment keeps the rest of the
  // value in this piece.
  elements.push_back(v.substr(std::min(start, v.size())));
  return elements;
}

// Tokens separated by Unicode white space (and by any of `extra`).
std::vector<string_view> tokens_of(string_view s, string_view extra = {}) {
  std::vector<string_view> tokens;
  std::size_t i = 0, start = 0;
  // Returns how many bytes the separator at k takes, 0 if there is none. A Unicode space can take
  // several bytes, so the loop must advance by this length rather than by one.
  auto sep_len = [&](std::size_t k) -> std::size_t {
    if (extra.find(s[k]) != npos) return 1;
    return text::space_len(s, k);
  };
  while (i < s.size()) {
    if (std::size_t n = sep_len(i)) {
      // Runs of separators and leading ones yield no empty tokens; blank input gives an empty
      // vector.
      if (i > start) tokens.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) tokens.push_back(s.substr(start));
  return tokens;
}

bool is_judged_method(string_view method) { return method == "spf" || method == "dkim" || method == "dmarc"; }

}  // namespace

// The name must be followed directly by "=", so "header.d" does not match "header.domain=x". The
// first match wins, and surrounding quotes, commas and semicolons are cut: header.d="example.com";
// gives example.com.
std::optional<std::string> extract_auth_tag(const std::vector<string_view>& tokens, string_view name) {
  for (string_view token : tokens) {
    if (token.size() > name.size() && token.substr(0, name.size()) == name && token[name.size()] == '=')
      return std::string(text::trim_chars(token.substr(name.size() + 1), "\",;"));
  }
  return std::nullopt;
}

std::optional<std::string> domain_from_tag_value(string_view value) {
  string_view v = text::trim(value);
  if (!v.empty() && v.front() == '@') v.remove_prefix(1);
  if (std::size_t at = v.rfind('@'); at != npos) v = v.substr(at + 1);
  v = text::trim(v);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return text::ascii_lower(v);
}

// Aligned means equal, or one a subdomain of the other in either direction. "mail.example.com"
// aligns with "example.com", but two siblings such as "a.example.com" and "b.example.com" do not.
bool domains_aligned(string_view a, string_view b) {
  std::string x = normalized_domain(a), y = normalized_domain(b);
  if (x.empty() || y.empty()) return false;
  auto is_sub = [](const std::string& sub, const std::string& parent) {
    // The dot test makes the suffix start at a label: "badexample.com" ends with "example.com" but
    // has "d" before it.
    return sub.size() > parent.size() + 1 && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
  };
  return x == y || is_sub(x, y) || is_sub(y, x);
}

// True means an aligned pass; false means an unaccepted source, or judged results without such a
// pass; absent means the value is empty or judges none of the three methods. The source is settled
// before any result is read.
std::optional<bool> parse_authentication_results(string_view value, string_view from_domain,
                                                 const AuthResultsTrust& trust) {
  string_view v = text::trim(value);
  if (v.empty()) return std::nullopt;
  const bool required_header = std::holds_alternative<RequiredHeader>(trust);
  std::vector<string_view> elements = split_elements(v);

  string_view first = text::trim(elements.front());
  std::vector<string_view> first_tokens = tokens_of(first);
  bool no_authserv_id = false;
  if (!first_tokens.empty()) {
    string_view token = first_tokens.front();
    // A first element such as "spf=pass" is already a result, so the server id was left out. Other
    // names before "=" do not count as one.
    if (std::size_t eq = token.find('='); eq != npos) {
      std::string method = text::ascii_lower(text::trim(token.substr(0, eq)));
      no_authserv_id = is_judged_method(method) || method == "compauth";
    }
  }

  std::size_t first_result = 1;
  if (no_authserv_id) {
    if (!required_header) return false;
    // Without an id, element 0 holds a result and must be read too.
    first_result = 0;
  } else if (first.empty()) {
    if (!required_header) return false;
  } else if (text::iequals(first, "none")) {
    return false;
  } else if (auto* id = std::get_if<AuthservId>(&trust)) {
    if (!text::iequals(first, id->id)) return false;
  } else if (auto* domains = std::get_if<AuthservDomains>(&trust)) {
    std::string authserv = normalized_domain(first);
    bool trusted = false;
    for (const std::string& d : domains->domains) {
      std::string domain = normalized_domain(d);
      if (domain.empty()) continue;
      // The added dot lets "mx.me.com" match "me.com" while "acme.com" does not.
      if (authserv == domain || (authserv.size() > domain.size() && authserv.ends_with("." + domain))) trusted = true;
    }
    if (!trusted) return false;
  }

  if (auto* required = std::get_if<RequiredHeader>(&trust)) {
    std::string gate = required->method + "=";
    bool seen = false;
    // Only the presence of the method counts here, not its result. Splitting at ";" as well finds
    // it in "spf=pass;compauth=fail".
    for (string_view token : tokens_of(v, ";"))
      if (text::ascii_lower(text::trim(token)).starts_with(gate)) seen = true;
    if (!seen) return false;
  }

  if (first_result >= elements.size()) return std::nullopt;
  bool judged = false;
  for (std::size_t e = first_result; e < elements.size(); ++e) {
    string_view element = text::trim(elements[e]);
    if (element.empty()) continue;
    std::vector<string_view> tokens = tokens_of(element);
    std::size_t eq = tokens.front().find('=');
    if (eq == npos) continue;
    std::string method = text::ascii_lower(text::trim(tokens.front().substr(0, eq)));
    std::string result = text::ascii_lower(text::trim(tokens.front().substr(eq + 1)));
    if (!is_judged_method(method)) continue;
    // Set before the result is looked at, so that "spf=fail" alone ends in false rather than
    // absent.
    judged = true;
    if (result != "pass") continue;
    std::optional<std::string> tag;
    if (method == "dkim") {
      tag = extract_auth_tag(tokens, "header.d");
      // header.i is read only when header.d is missing; a header.d that does not align is not
      // given a second try.
      if (!tag) tag = extract_auth_tag(tokens, "header.i");
    } else if (method == "spf") {
      tag = extract_auth_tag(tokens, "smtp.mailfrom");
    } else {
      tag = extract_auth_tag(tokens, "header.from");
    }
    if (!tag) continue;
    // One aligned pass is enough, whatever the other methods say. With From domain "example.com",
    // "spf=fail; dkim=pass header.i=@mail.example.com" returns true.
    if (auto domain = domain_from_tag_value(*tag); domain && domains_aligned(*domain, from_domain)) return true;
  }
  if (judged) return false;
  return std::nullopt;
}

std::optional<bool> detect_inbound_authenticated(const HeaderIndex& headers, string_view from,
                                                 const AuthResultsTrust& trust) {
  // HeaderIndex answers with the first field of this name, so later Authentication-Results fields
  // are not consulted.
  std::string results = headers.decoded("authentication-results");
  if (text::trim(results).empty()) return std::nullopt;
  if (auto* required = std::get_if<RequiredHeader>(&trust)) {
    std::string header = headers.decoded(text::ascii_lower(required->header));
    // False rather than absent: results exist, but the header that must vouch for them does not.
    if (text::trim(header).empty()) return false;
  }
  // "address (Name)": the comment is no part of the address. Only this form,
  // as in extract_sender_email, so that both always name the same address.
  std::string uncommented =
      from.find('<') == string_view::npos ? text::strip_comments_outside_quotes(from) : std::string(from);
  std::vector<std::string> addresses = extract_emails_from_header(uncommented);
  std::vector<std::string> unquoted = extract_emails_from_header(strip_quoted_strings(uncommented));
  // Exactly one address may remain, with and without quoted strings; with two or more, no single
  // domain could be checked.
  if (addresses.size() >= 2 || addresses.size() != unquoted.size()) return false;
  if (addresses.empty()) return std::nullopt;
  // An address hidden in a quoted display name must not pass for the sender.
  if (addresses.front() != unquoted.front()) return false;
  const std::string& address = addresses.front();
  string_view domain = text::trim(string_view(address).substr(address.rfind('@') + 1));
  if (domain.empty()) return std::nullopt;
  return parse_authentication_results(results, domain, trust);
}

std::optional<bool> detect_inbound_authenticated(string_view raw, string_view from, const AuthResultsTrust& trust) {
  // The index keeps views into raw; the temporary lives until the inner call has returned.
  return detect_inbound_authenticated(HeaderIndex(raw), from, trust);
}

}  // namespace imap
