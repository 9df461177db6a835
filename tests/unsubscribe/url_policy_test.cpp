#include "platform/http/http.h"
#include "platform/weburl/weburl.h"
#include "run_sync.h"
#include "unsubscribe/proxy_checks.h"
#include "unsubscribe/url_policy.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

namespace {

using unsubscribe::check_unsubscribe_url;
using unsubscribe::is_blocked_unsubscribe_ip;

TEST(WebUrl, ParsesAndSerialisesAsBrowsersDo) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: the parse fails
  } cases[] = {
      {"HTTP://EXAMPLE.COM", "http://example.com/"},
      {"https://example.com:443/a/../b/./c?x y#f g", "https://example.com/b/c?x%20y#f%20g"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", "http://127.0.0.1/"},  // full-width digits
      {"http://[0:0::1]:80/", "http://[::1]/"},
      {"http://[::ffff:192.168.1.1]/", "http://[::ffff:c0a8:101]/"},
      {"http://b\xc3\xbc" "cher.de/", "http://xn--bcher-kva.de/"},
      {"http://Example.COM./p", "http://example.com./p"},
      {"http://user:pa ss@host.example/", "http://user:pa%20ss@host.example/"},
      {"http:\\\\host.example\\a\\b", "http://host.example/a/b"},
      {"  http://host.example/\t\n ", "http://host.example/"},
      {"mailto:a@b.example", "mailto:a@b.example"},
      {"http://exa mple.com/", nullptr},
      {"http://[::1/", nullptr},
      {"http://1.2.3.256/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://example.com:99999/", nullptr},
      {"http://example.com:8o/", nullptr},
      {"http:///", nullptr},
      {"http://a@/", nullptr},
      {"no scheme", nullptr},
  };
  for (const auto& c : cases) {
    auto url = weburl::parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(url) << c.input << " -> " << (url ? url->href() : "");
    } else {
      ASSERT_TRUE(url) << c.input << ": " << url.error();
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

TEST(WebUrl, ResolvesReferencesAgainstABase) {
  auto base = weburl::parse("https://a.example/x/y?q#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* href;
  } cases[] = {
      {"z", "https://a.example/x/z"},        {"../z", "https://a.example/z"},
      {"/p?n", "https://a.example/p?n"},     {"//b.example/c", "https://b.example/c"},
      {"?n#h", "https://a.example/x/y?n#h"},     {"#g", "https://a.example/x/y?q#g"},
      {"https:d", "https://a.example/x/d"},  {"http://c.example", "http://c.example/"},
      {"", "https://a.example/x/y?q"},       {"\\\\evil.example\\", "https://evil.example/"},
  };
  for (const auto& c : cases) {
    auto url = weburl::parse(c.ref, &*base);
    ASSERT_TRUE(url) << c.ref << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.ref;
  }
}

// One table of cases for every check that judges an address: the core's,
// the one-click link's and the validating proxy's here, the browser
// helper's in its own test.
TEST(UnsubscribeIpPolicy, RefusesEveryNonPublicRangeInOneClickAndTheProxy) {
  const auto cases = nlohmann::json::parse(read_text(TANDREL_SOURCE_DIR "/tests/fixtures/non_public_addresses.json"));
  ASSERT_FALSE(cases["cases"].empty());
  for (const auto& c : cases["cases"]) {
    const std::string ip = c["address"];
    const bool blocked = c["blocked"];
    SCOPED_TRACE(ip);
    const auto address = asio::ip::make_address(ip);
    EXPECT_EQ(is_blocked_unsubscribe_ip(address), blocked);
    const std::string host = address.is_v6() ? "[" + ip + "]" : ip;
    auto link = run_sync(check_unsubscribe_url("https://" + host + "/unsubscribe?u=1"));
    EXPECT_EQ(!link, blocked) << (link ? "accepted" : link.error());
    auto proxied = run_sync(unsubscribe_proxy::default_policy(address.to_string(), 443));
    EXPECT_EQ(!proxied, blocked) << (proxied ? "accepted" : proxied.error());
  }
}

TEST(UnsubscribeUrlPolicy, RefusesHostileTargets) {
  const std::string non_public = "Unsubscribe URL resolves to non-public address ";
  struct Case {
    const char* url;
    std::string refusal;  // the whole text, or its start when it ends in a space
  } cases[] = {
      {"ftp://example.com/x", "Unsubscribe URL scheme ftp is not allowed"},
      {"mailto:list@example.com", "Unsubscribe URL scheme mailto is not allowed"},
      {"file:///etc/passwd", "Unsubscribe URL scheme file is not allowed"},
      {"javascript:alert(1)", "Unsubscribe URL scheme javascript is not allowed"},
      {"not a url", "Unsubscribe URL is not a valid URL: "},
      {"http://[::1/", "Unsubscribe URL is not a valid URL: "},
      {"https://8.8.8.8:8443/", "Unsubscribe URL port 8443 is not allowed"},
      {"http://8.8.8.8:22/", "Unsubscribe URL port 22 is not allowed"},
      {"http://127.0.0.1/", non_public + "127.0.0.1; refusing to connect"},
      {"http://0.0.0.0/", non_public + "0.0.0.0; refusing to connect"},
      {"http://[::1]/", non_public + "::1; refusing to connect"},
      {"http://[::]/", non_public + "::; refusing to connect"},
      {"http://[::ffff:192.168.1.1]/", non_public + "::ffff:192.168.1.1; refusing to connect"},
      {"http://[64:ff9b::a00:1]/", non_public + "64:ff9b::a00:1; refusing to connect"},
      {"http://[2002:c0a8:101::1]/", non_public + "2002:c0a8:101::1; refusing to connect"},
      {"http://[::ffff:0:7f00:1]/", non_public + "::ffff:0:7f00:1; refusing to connect"},
      {"http://[::ffff:0:a9fe:a9fe]/", non_public + "::ffff:0:a9fe:a9fe; refusing to connect"},
      {"http://[fe80::1]/", non_public + "fe80::1; refusing to connect"},
      {"http://[fd00::1]/", non_public + "fd00::1; refusing to connect"},
      {"http://169.254.169.254/latest/meta-data", non_public + "169.254.169.254; refusing to connect"},
      {"http://10.1.2.3/", non_public + "10.1.2.3; refusing to connect"},
      {"http://172.16.5.4/", non_public + "172.16.5.4; refusing to connect"},
      {"http://192.168.0.1/", non_public + "192.168.0.1; refusing to connect"},
      {"http://100.64.0.1/", non_public + "100.64.0.1; refusing to connect"},
      {"http://2130706433/", non_public + "127.0.0.1; refusing to connect"},
      {"http://0177.0.0.1/", non_public + "127.0.0.1; refusing to connect"},
      {"http://0x7f.0x0.0x0.0x1/", non_public + "127.0.0.1; refusing to connect"},
      {"http://0x7f000001/", non_public + "127.0.0.1; refusing to connect"},
      {"http://127.1/", non_public + "127.0.0.1; refusing to connect"},
      {"http://%31%30.0.0.1/", non_public + "10.0.0.1; refusing to connect"},
      {"http://evil.example@127.0.0.1/", non_public + "127.0.0.1; refusing to connect"},
      {"http://evil.example:80@10.0.0.1/", non_public + "10.0.0.1; refusing to connect"},
      {"http://127.0.0.1#@evil.example/", non_public + "127.0.0.1; refusing to connect"},
      {"http://127.0.0.1\\@evil.example/", non_public + "127.0.0.1; refusing to connect"},
      {"http://localhost/", non_public},
      {"http://LocalHost/", non_public},
  };
  for (const auto& c : cases) {
    auto r = run_sync(check_unsubscribe_url(c.url));
    ASSERT_FALSE(r) << c.url << " was accepted";
    const std::string& want = c.refusal;
    if (want.ends_with(' '))
      EXPECT_TRUE(r.error().starts_with(want)) << c.url << ": " << r.error();
    else
      EXPECT_EQ(r.error(), want) << c.url;
  }
}

TEST(UnsubscribeUrlPolicy, AcceptsPublicLiteralsWithTheirPort) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* href;
  } cases[] = {
      {"HTTPS://8.8.8.8/x", "8.8.8.8", 443, "https://8.8.8.8/x"},
      {"https://8.8.8.8:443/", "8.8.8.8", 443, "https://8.8.8.8/"},
      {"https://8.8.8.8:80/", "8.8.8.8", 80, "https://8.8.8.8:80/"},
      {"http://8.8.8.8:443/", "8.8.8.8", 443, "http://8.8.8.8:443/"},
      {"http://[2002:808:808::1]/u?t=1", "2002:808:808::1", 80, "http://[2002:808:808::1]/u?t=1"},
  };
  for (const auto& c : cases) {
    auto r = run_sync(check_unsubscribe_url(c.url));
    ASSERT_TRUE(r) << c.url << ": " << r.error();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->url.href(), c.href);
    ASSERT_EQ(r->addresses.size(), 1u);
    EXPECT_EQ(r->addresses[0], asio::ip::make_address(c.host));
  }
}

TEST(UnsubscribeUrlPolicy, LogFormHidesThePathAndQuery) {
  auto shown = unsubscribe::url_for_log("https://list.example.com/u/9f8e7d?token=SECRET123");
  EXPECT_TRUE(shown.starts_with("https://list.example.com/...#")) << shown;
  EXPECT_EQ(shown.find("SECRET123"), std::string::npos);
  EXPECT_EQ(shown.find("9f8e7d"), std::string::npos);
  EXPECT_NE(shown, unsubscribe::url_for_log("https://list.example.com/u/other"));
  EXPECT_EQ(unsubscribe::url_for_log("https://u:pw@h.example/"), unsubscribe::url_for_log("https://u:pw@h.example/"));
  EXPECT_EQ(unsubscribe::url_for_log("https://u:pw@h.example/").find("pw"), std::string::npos);
}

// The fingerprint of a link whose token is short must not give the token
// back to whoever hashes each guess of it.
TEST(UnsubscribeUrlPolicy, LogFormCannotBeMatchedByHashingGuesses) {
  const auto url = [](int token) { return fmt::format("https://list.example.com/u?t={:04}", token); };
  const std::string shown = unsubscribe::url_for_log(url(4821));
  const std::string fingerprint = shown.substr(shown.find('#'));
  std::vector<int> found;
  for (int guess = 0; guess < 10000; ++guess) {
    const std::string text = url(guess);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    if (fmt::format("#{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]) == fingerprint)
      found.push_back(guess);
  }
  EXPECT_TRUE(found.empty()) << found.front();
  EXPECT_EQ(shown, unsubscribe::url_for_log(url(4821)));
}

// Links quoted in free text (errors, reasons) take the same form, each
// hashed over the link alone, the text around them kept.
TEST(UnsubscribeUrlPolicy, LinksInTextTakeTheLogForm) {
  using unsubscribe::url_for_log;
  const std::string a = "http://private.test/x?t=SECRET", b = "HTTPS://list.example/u/(1)?t=SECRET";
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"Unsubscribe page redirected to a non-public address (" + a + "); stopped.",
       "Unsubscribe page redirected to a non-public address (" + url_for_log(a) + "); stopped."},
      {"net::ERR_NAME_NOT_RESOLVED at " + a, "net::ERR_NAME_NOT_RESOLVED at " + url_for_log(a)},
      {"Completed browser flow at " + b + ".", "Completed browser flow at " + url_for_log(b) + "."},
      {"two: " + a + "\n\tthen \"" + b + "\"", "two: " + url_for_log(a) + "\n\tthen \"" + url_for_log(b) + "\""},
      {"no link: mailto:x@y.test, xhttp://a.test, http:/a", "no link: mailto:x@y.test, xhttp://a.test, http:/a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unsubscribe::links_for_log(c.text), c.expected) << c.text;
}

// The HTTP layer's connect-time vetting: a refused address sees no connection.
TEST(HttpConnectVetting, RefusedAddressIsNeverConnected) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  http::Request r;
  r.method = "POST";
  r.url = "http://pinned.example:" + std::to_string(port) + "/";
  r.resolve.push_back("pinned.example:" + std::to_string(port) + ":127.0.0.1");
  r.connect_timeout = std::chrono::seconds(2);
  r.timeout = std::chrono::seconds(2);
  std::string seen;
  r.allow_peer = [&seen](std::string_view ip, std::uint16_t) {
    seen = ip;
    return false;
  };
  auto answer = http::perform(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(seen, "127.0.0.1");  // pinned: the name was never looked up elsewhere
  EXPECT_NE(answer.error().message.find("not a checked address"), std::string::npos) << answer.error().message;
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "the refused address received a connection";
  close(fd);
}

}  // namespace
