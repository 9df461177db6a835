/*
 * Decides whether a page's call may run and which addresses the URL opener may open.
 * build_permission_authority turns the generated tables into the maps, check_call looks a call's
 * name up in them through resolve_access, and the matching grants travel back in the CallDecision.
 * Those grants are what check_open_url later needs to find the scopes that apply. They are
 * pointers into the authority's own map, so it must outlive the decision, with its grants
 * unchanged.
 */
#include "app_context/permissions.h"

#include "platform/util/url.h"
#include "tandrel_config_gen.h"

namespace app_context {

// Greedy match that backs up only to the latest '*'. With "a*c" on "abcc" the star first takes
// nothing, then "b", then "bc", until the last "c" ends both texts.
bool wildcard_match(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    // Tested before the plain comparison: a '*' that also stands in the text would otherwise be
    // used up as an ordinary character, and "*" would fail on "*b".
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      // Lets the star swallow one more character and retries the rest of the pattern from there.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::string refusal_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

bool is_packaged_origin(std::string_view page_url) {
  auto u = util::parse_url(page_url);
  return u && u->has_authority && u->scheme == kPackagedScheme && u->host == kPackagedHost && !u->port;
}

namespace {

// The origin must fit first; after that a matching webview or window is enough. An entry with both
// lists empty matches nothing.
bool entry_matches(const GrantEntry& e, std::string_view window, std::string_view webview, const CallOrigin& origin) {
  if (e.local != origin.local) return false;
  // A remote entry without an address pattern admits no page.
  if (!e.local && (!e.remote_url || !e.remote_url->matches(origin.url))) return false;
  for (const auto& p : e.webviews)
    if (p.matches(webview)) return true;
  for (const auto& p : e.windows)
    if (p.matches(window)) return true;
  return false;
}

}  // namespace

// A name found in denied is refused whatever its grants say. No match comes back as nullopt, never
// as an empty list, because check_call tests only has_value.
std::optional<std::vector<const GrantEntry*>> PermissionAuthority::resolve_access(std::string_view name,
                                                                                  std::string_view window,
                                                                                  std::string_view webview,
                                                                                  const CallOrigin& origin) const {
  std::string key(name);
  if (denied.count(key)) return std::nullopt;
  auto it = grants.find(key);
  if (it == grants.end()) return std::nullopt;
  std::vector<const GrantEntry*> out;
  for (const auto& e : it->second)
    if (entry_matches(e, window, webview, origin)) out.push_back(&e);
  if (out.empty()) return std::nullopt;
  return out;
}

CallDecision PermissionAuthority::check_call(std::string_view name, std::string_view window, std::string_view webview,
                                             const CallOrigin& origin) const {
  CallDecision d;
  d.kind = CallDecision::Kind::Command;
  // Answered before the lookup, so neither a denial nor a missing grant can stop it.
  if (name == kChannelFetchCommand) {
    d.kind = CallDecision::Kind::Exempt;
    d.allowed = true;
    return d;
  }
  auto resolved = resolve_access(name, window, webview, origin);
  if (name.starts_with("plugin:")) {
    d.kind = CallDecision::Kind::Platform;
    // 7 is the length of "plugin:". "plugin:opener|open_url" gives facility "opener" and operation
    // "open_url"; without a bar the whole rest is the facility.
    auto rest = name.substr(7);
    auto bar = rest.find('|');
    d.facility = rest.substr(0, bar);
    d.operation = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
    d.allowed = resolved.has_value();
  } else {
    // While own_commands_checked is off, a packaged page needs no grant for the program's own
    // commands; a remote page does. An allowed call can therefore carry no entries.
    d.allowed = (origin.local && !own_commands_checked) || resolved.has_value();
  }
  if (resolved) d.entries = std::move(*resolved);
  if (!d.allowed) d.refusal = refusal_text(name);
  return d;
}

const Scope* PermissionAuthority::command_scope(std::uint64_t id) const {
  auto it = command_scopes.find(id);
  return it == command_scopes.end() ? nullptr : &it->second;
}

const Scope* PermissionAuthority::global_scope(std::string_view facility) const {
  auto it = global_scopes.find(std::string(facility));
  return it == global_scopes.end() ? nullptr : &it->second;
}

std::expected<void, std::string> PermissionAuthority::check_open_url(std::string_view url,
                                                                     const std::optional<std::string>& with,
                                                                     const std::vector<const GrantEntry*>& entries) const {
  std::vector<const Scope*> scopes;
  // A scope id without a stored scope adds nothing, and with no scopes at all the address is
  // refused.
  for (const auto* e : entries)
    if (e->scope_id)
      if (const auto* s = command_scope(*e->scope_id)) scopes.push_back(s);
  if (const auto* g = global_scope("opener")) scopes.push_back(g);

  // An entry that names no application admits only a call that names none.
  auto entry_admits = [&](const nlohmann::json& entry) {
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) return false;
    if (!wildcard_match(entry["url"].get<std::string>(), url)) return false;
    // An entry that names an application needs the call to name exactly the same one; wildcards do
    // not apply here.
    if (entry.contains("app")) return with && entry["app"].is_string() && entry["app"].get<std::string>() == *with;
    return !with.has_value();
  };
  auto refuse = [&] {
    std::string text = "Not allowed to open url " + std::string(url);
    if (with) text += " with " + *with;
    return std::unexpected(text);
  };
  // Denials of all scopes are read before any allowance, so one scope's denial beats another's
  // allowance. The application plays no part in them.
  for (const auto* s : scopes)
    for (const auto& d : s->deny)
      if (d.is_object() && d.contains("url") && d["url"].is_string() && wildcard_match(d["url"].get<std::string>(), url))
        return refuse();
  for (const auto* s : scopes)
    for (const auto& a : s->allow)
      if (entry_admits(a)) return {};
  return refuse();
}

std::expected<PermissionAuthority, std::string> build_permission_authority() {
  PermissionAuthority auth;
  for (const auto& f : tandrel_gen::catalogue) {
    Manifest m;
    m.default_set.identifier = "default";
    std::string_view ops = f.operations, defaults = f.default_set;
    auto split = [](std::string_view s, auto&& fn) {
      while (!s.empty()) {
        auto sp = s.find(' ');
        fn(s.substr(0, sp));
        if (sp == std::string_view::npos) break;
        s = s.substr(sp + 1);
      }
    };
    // Permission names use dashes while the operation keeps its underscores: "open_url" becomes
    // "allow-open-url", which allows "open_url".
    split(ops, [&](std::string_view op) {
      std::string dashed(op);
      for (auto& c : dashed)
        if (c == '_') c = '-';
      m.permissions["allow-" + dashed].allow.emplace_back(op);
      m.permissions["deny-" + dashed].deny.emplace_back(op);
    });
    split(defaults, [&](std::string_view id) { m.default_set.permissions.emplace_back(id); });
    if (std::string_view(f.key) == "opener") {
      PermissionDef urls;
      urls.scope_allow.emplace();
      for (auto u : tandrel_gen::opener_global_scope_urls) urls.scope_allow->push_back({{"url", std::string(u)}});
      urls.scope_deny.emplace();
      m.permissions["allow-default-urls"] = urls;
    }
    auth.catalogue.emplace(std::string(f.key), std::move(m));
  }

  std::vector<Pattern> windows;
  for (auto w : tandrel_gen::grant_windows) {
    if (w.empty()) return std::unexpected("empty window pattern in grants");
    windows.push_back(Pattern{std::string(w)});
  }
  // These grants are all local and list no webviews, so they match by window alone. A scope_id of
  // 0 means none.
  for (const auto& g : tandrel_gen::grants) {
    GrantEntry e;
    e.local = true;
    e.windows = windows;
    if (g.scope_id) e.scope_id = g.scope_id;
    auth.grants[std::string(g.address)].push_back(std::move(e));
  }
  // Ids start at 1, leaving 0 free for "no scope", and follow table order: scope_id 2 is the
  // second address. Reordering the table changes what the grants point to.
  std::uint64_t id = 0;
  for (auto u : tandrel_gen::command_scope_urls) auth.command_scopes[++id].allow.push_back({{"url", std::string(u)}});
  Scope opener;
  for (auto u : tandrel_gen::opener_global_scope_urls) opener.allow.push_back({{"url", std::string(u)}});
  auth.global_scopes["opener"] = std::move(opener);
  return auth;
}

}  // namespace app_context
