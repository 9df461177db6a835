/*
 * Checks the permission authority on two levels: the table of grants it is built with, and the
 * decisions drawn from that table. The table cases and the call cases read one shared authority,
 * so the counts pinned in the first case describe the same data the later cases are decided on.
 * Opening a URL takes two steps in order: check_call yields the matching entries, and
 * check_open_url judges the URL against those entries. The packaged-origin test and the wildcard
 * matcher are free functions and are tried with plain strings.
 */
#include "app_context/permissions.h"

#include <gtest/gtest.h>

using namespace app_context;

namespace {

// Built on the first call and kept for the rest of the process; callers get a const reference, so
// one case cannot alter the table for the next.
const PermissionAuthority& authority() {
  static PermissionAuthority a = *build_permission_authority();
  return a;
}

const CallOrigin kLocal{true, "app://localhost/index.html"};
const CallOrigin kRemote{false, "https://example.invalid/"};

TEST(Permissions, GrantTableHasTheListedOperations) {
  const auto& a = authority();
  EXPECT_EQ(a.grants.size(), 129u);
  std::size_t entries = 0;
  for (const auto& [name, list] : a.grants) {
    // Entries are counted apart from names because a name may hold several. The total of 130
    // against 129 names is accounted for by open_url, whose list has two.
    entries += list.size();
    for (const auto& e : list) {
      EXPECT_TRUE(e.local);
      // ASSERT rather than EXPECT: the two index reads below need the size to be right.
      ASSERT_EQ(e.windows.size(), 2u);
      EXPECT_EQ(e.windows[0].text, "settings");
      EXPECT_EQ(e.windows[1].text, "tray-hint");
      EXPECT_TRUE(e.webviews.empty());
    }
  }
  EXPECT_EQ(entries, 130u);
  const auto& open = a.grants.at("plugin:opener|open_url");
  ASSERT_EQ(open.size(), 2u);
  // Order matters here: the entry without a scope comes first, the one tied to scope 1 second.
  EXPECT_FALSE(open[0].scope_id);
  EXPECT_EQ(open[1].scope_id, 1u);
  EXPECT_TRUE(a.denied.empty());
  EXPECT_FALSE(a.own_commands_checked);
  std::map<std::string, int> per_prefix;
  // "plugin:" is 7 characters long, so the prefix starts at index 7 and runs up to the bar. For
  // "plugin:opener|open_url" the bar is at 13, which gives 6 characters, "opener". The expected
  // counts add up to the 129 names above, so a grant added or removed must change both places.
  for (const auto& [name, list] : a.grants) per_prefix[name.substr(7, name.find('|') - 7)]++;
  EXPECT_EQ(per_prefix, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"global-shortcut", 3}, {"image", 5},
                                                    {"menu", 22}, {"notification", 16}, {"opener", 2}, {"path", 8},
                                                    {"process", 2}, {"resources", 1}, {"shell", 1}, {"store", 9},
                                                    {"tray", 12}, {"updater", 4}, {"webview", 4}, {"window", 28}}));
  std::map<std::string, std::size_t> ops;
  // Two permissions count as one operation: 78 for core:window stands for 156 permissions.
  for (const auto& [key, m] : a.catalogue) ops[key] = m.permissions.size() / 2;
  // operator[] gives 0 for a key that is absent, so a missing catalogue entry shows up as a failed
  // count and not as an exception.
  EXPECT_EQ(ops["core:window"], 78u);
  EXPECT_EQ(ops["core:webview"], 18u);
  EXPECT_EQ(ops["store"], 14u);
  EXPECT_EQ(a.catalogue.size(), 18u);
}

// A plugin command needs a grant, a local origin and a window label that matches whole and in the
// same case: "settings2" and "Settings" are refused. A command without the plugin prefix, such as
// get_accounts, passes from any local window label tried here but not from a remote origin. The
// channel fetch command passes even from a remote one.
TEST(Permissions, CallChecks) {
  struct Case {
    const char* name;
    const char* window;
    CallOrigin origin;
    bool allowed;
  } cases[] = {
      {"plugin:window|set_title", "settings", kLocal, false},
      {"plugin:window|inner_size", "settings", kLocal, true},
      {"plugin:window|inner_size", "tray-hint", kLocal, true},
      {"plugin:window|inner_size", "main", kLocal, false},
      {"plugin:window|inner_size", "settings2", kLocal, false},
      {"plugin:window|inner_size", "Settings", kLocal, false},
      {"plugin:window|inner_size", "settings", kRemote, false},
      {"plugin:event|listen", "settings", kRemote, false},
      {"get_accounts", "tray-hint", kLocal, true},
      {"get_accounts", "whatever", kLocal, true},
      {"get_accounts", "settings", kRemote, false},
      {"plugin:store|get_store", "settings", kLocal, false},
      {"plugin:store|values", "settings", kLocal, false},
      {"plugin:store|get", "settings", kLocal, true},
      {"plugin:global-shortcut|register", "settings", kLocal, true},
      {"plugin:global-shortcut|register_all", "settings", kLocal, false},
      {"plugin:opener|open_path", "settings", kLocal, false},
      {"plugin:shell|execute", "settings", kLocal, false},
      {"plugin:shell|open", "settings", kLocal, true},
      {"plugin:opener|reveal_item_in_dir", "settings", kLocal, true},
      {"plugin:notification|is_permission_granted", "tray-hint", kLocal, true},
      {"plugin:autostart|enable", "settings", kLocal, false},
      {"plugin:__tandrel_channel|fetch", "anything", kRemote, true},
  };
  for (const auto& c : cases) {
    auto d = authority().check_call(c.name, c.window, c.window, c.origin);
    EXPECT_EQ(d.allowed, c.allowed) << c.name << " from " << c.window << (c.origin.local ? " local" : " remote");
    if (!c.allowed) {
      // The refusal names the command alone, so a wrong window, a remote origin and a missing
      // grant read the same to the caller.
      EXPECT_EQ(d.refusal, std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
  // Ties the constant to the name in the last row above: 7 + 17 + 1 + 5 = 30 characters.
  EXPECT_EQ(std::string(kChannelFetchCommand).size(), 30u);
}

TEST(Permissions, OpenUrlScopes) {
  struct Case {
    const char* url;
    std::optional<std::string> with;
    const char* error;  // nullptr = opens
  } cases[] = {
      {"message:%3Cabc%40example.com%3E", std::nullopt, nullptr},
      {"https://example.com/a", std::nullopt, nullptr},
      {"http://example.com/", std::nullopt, nullptr},
      {"mailto:someone@example.com", std::nullopt, nullptr},
      {"tel:+15550100", std::nullopt, nullptr},
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"ftp://example.com/x", std::nullopt, "Not allowed to open url ftp://example.com/x"},
      {"HTTPS://example.com/", std::nullopt, "Not allowed to open url HTTPS://example.com/"},
      {"https://example.com/", std::string("firefox"), "Not allowed to open url https://example.com/ with firefox"},
      {"message:x", std::string(""), "Not allowed to open url message:x with "},
  };
  auto d = authority().check_call("plugin:opener|open_url", "settings", "settings", kLocal);
  ASSERT_TRUE(d.allowed);
  ASSERT_EQ(d.entries.size(), 2u);
  for (const auto& c : cases) {
    auto r = authority().check_open_url(c.url, c.with, d.entries);
    if (c.error) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.error);
    } else {
      // The streamed r.error() is evaluated only if the expectation fails, so a success never has
      // its error read.
      EXPECT_TRUE(r) << c.url << ": " << r.error();
    }
  }
}

// Scheme and host are compared without case and the path is ignored, but the host must end where
// expected: a longer host, a port or a user part makes the origin foreign. An empty URL is not
// local either.
TEST(Permissions, PackagedOriginIsComparedExactly) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"app://localhost/index.html", true},  {"app://localhost", true},
      {"APP://LOCALHOST/x", true},            {"app://localhost.evil.example/", false},
      {"app://localhost:8080/", false},       {"app://localhostx/", false},
      {"https://localhost/", false},          {"app://user@evil/", false},
      {"about:blank", false},                 {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_packaged_origin(c.url), c.local) << c.url;
}

// The pattern has to cover the whole text, with case. A star stands for any run of characters,
// slashes and the empty run included, so "*" matches "". "a*b*c" fails on "aXXbYY" because nothing
// is left to match the final "c". An empty pattern matches empty text alone.
TEST(Permissions, WildcardMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"settings", "settings", true}, {"settings", "settings1", false}, {"settings", "Settings", false},
      {"https://*", "https://a/b/c", true}, {"https://*", "http://a", false}, {"*", "", true},
      {"a*b*c", "aXXbYYc", true},  {"a*b*c", "aXXbYY", false},  {"", "", true}, {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
