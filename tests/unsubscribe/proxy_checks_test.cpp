/*
 * Runs the proxy's request checks one by one, without starting a proxy: credentials, CONNECT
 * targets, blanks before a header's colon, the rewriting of an absolute-form head, and the address
 * policy. Larger input sets sit in tables whose rows hold an input and the expected result, and a
 * loop prints the input when a row fails. Results that can fail are asserted to hold a value or an
 * error before either is read. The address policy is awaited through run_sync, so its answer can
 * be checked in line.
 */
#include "platform/util/url.h"
#include "run_sync.h"
#include "unsubscribe/proxy_checks.h"

#include <gtest/gtest.h>

namespace {

using namespace unsubscribe_proxy;

// header_line goes in without its line end; it may hold a "\r\n" of its own, which is how one row
// below gets two headers into the head.
std::string auth_head(const std::string& header_line) {
  return "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n" + header_line + "\r\n\r\n";
}

TEST(ProxyCredentials, OnlyTheFirstExactBasicHeaderCounts) {
  // The nine bytes of "user:pass" encode to twelve characters without padding, so the row ending
  // in AA has fourteen, which is no multiple of four. The header name matches in either case, but
  // "Basic" must be spelled exactly so. A wrong first header is final: the good one after it is
  // not tried.
  const std::string good = util::base64_encode("user:pass");
  struct Case {
    std::string head;
    bool ok;
  } cases[] = {
      {auth_head("Proxy-Authorization: Basic " + good), true},
      {auth_head("proxy-authorization:Basic " + good + "  "), true},
      {auth_head("Proxy-Authorization: Basic  " + good), true},  // the rest is trimmed
      {auth_head("Proxy-Authorization: basic " + good), false},
      {auth_head("Proxy-Authorization: Bearer " + good), false},
      {auth_head("Proxy-Authorization: Basic " + util::base64_encode("user:pasS")), false},
      {auth_head("Proxy-Authorization: Basic " + util::base64_encode("user:pass2")), false},
      {auth_head("Proxy-Authorization: Basic " + util::base64_encode("user:pa")), false},
      {auth_head("Proxy-Authorization: Basic dXNlcjpwYXNz"), true},
      {auth_head("Proxy-Authorization: Basic dXNlcjpwYXNzAA"), false},  // padding missing
      {auth_head("Proxy-Authorization: Basic dXNlc jpwYXNz"), false},   // embedded blank
      {auth_head("Proxy-Authorization: Basic dXNlcjpwYXN="), false},    // stray bits
      {auth_head("Proxy-Authorization: Basic"), false},
      {auth_head("Proxy-Authorization:"), false},
      {auth_head("Proxy-Authorization: Basic x\r\nProxy-Authorization: Basic " + good), false},
      {auth_head("Proxy-Authorization: Basic " + good + "\r\nX-Bad: \xff"), false},  // not UTF-8
      {auth_head("X-Other: 1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_authorization_ok(c.head, "user", "pass"), c.ok) << c.head;
}

// Rows with a doubtful host show the order. "2001:db8::1:443" is cut at its last colon, so 443
// passes as the port and the unbracketed rest fails as a host; ":443" likewise gets as far as
// "empty host". Port 0 is accepted, and 65536 is one past the 16-bit range.
TEST(ProxyConnectTarget, ParsesPortFirstThenTheHost) {
  struct Case {
    const char* target;
    const char* host;  // nullptr: an error
    std::uint16_t port;
    // A prefix of the message, since "invalid host: " goes on with details; nullptr in rows that
    // succeed, so only the failure branch may read it.
    const char* error;
  } cases[] = {
      {"example.com:443", "example.com", 443, nullptr},
      {"Example.COM.:80", "example.com", 80, nullptr},
      {"[2001:DB8::1]:443", "2001:db8::1", 443, nullptr},
      {"0x7f.1:443", "127.0.0.1", 443, nullptr},
      {"example.com:0", "example.com", 0, nullptr},
      {"b\xc3\xbc" "cher.de:443", "xn--bcher-kva.de", 443, nullptr},
      {"[::1]", nullptr, 0, "CONNECT target missing port"},
      {"[::1]x", nullptr, 0, "CONNECT target missing port"},
      {"[::1:443", nullptr, 0, "unterminated IPv6 literal in CONNECT target"},
      {"example.com", nullptr, 0, "CONNECT target missing port"},
      {"example.com:65536", nullptr, 0, "CONNECT target has an invalid port"},
      {"example.com:", nullptr, 0, "CONNECT target has an invalid port"},
      {"example.com:+443", nullptr, 0, "CONNECT target has an invalid port"},
      {"example.com/x:443", nullptr, 0, "malformed CONNECT target"},
      {"exa mple.com:443", nullptr, 0, "malformed CONNECT target"},
      {"exa\xc2\xa0mple.com:443", nullptr, 0, "malformed CONNECT target"},
      {"", nullptr, 0, "malformed CONNECT target"},
      {":443", nullptr, 0, "empty host"},
      {"2001:db8::1:443", nullptr, 0, "invalid host: "},
      {"a<b.example:443", nullptr, 0, "invalid host: "},
  };
  for (const auto& c : cases) {
    auto r = parse_connect_authority(c.target);
    if (c.host) {
      // ASSERT leaves the whole test at the first bad row, because r->first must not be read when
      // r holds an error.
      ASSERT_TRUE(r) << c.target << ": " << r.error();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r) << c.target;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.target << ": " << r.error();
    }
  }
  EXPECT_EQ(normalize_host_str("example.com."), normalize_host_str("example.com"));
}

TEST(ProxyHeaderWhitespace, OnlyTheCharacterBeforeTheFirstColonCounts) {
  EXPECT_TRUE(header_name_has_whitespace_before_colon("Host :x"));
  EXPECT_TRUE(header_name_has_whitespace_before_colon("Host\t:x"));
  // These three bytes are U+3000, the ideographic space, so the check has to look at a whole
  // character and not just the last byte.
  EXPECT_TRUE(header_name_has_whitespace_before_colon("Host\xe3\x80\x80:x"));
  EXPECT_FALSE(header_name_has_whitespace_before_colon("Host: a :b"));
  EXPECT_FALSE(header_name_has_whitespace_before_colon(":x"));
  EXPECT_TRUE(header_name_has_whitespace_before_colon(" :x"));
  EXPECT_FALSE(header_name_has_whitespace_before_colon("no colon"));
  // The request line also has a blank before a colon, but only the lines after it are headers.
  EXPECT_FALSE(head_has_header_line_with_whitespace_before_colon("GET http://a/ :x HTTP/1.1\r\nA: b\r\n\r\n"));
  EXPECT_TRUE(head_has_header_line_with_whitespace_before_colon("GET / HTTP/1.1\r\nA: b\r\nProxy-Authorization : x\r\n\r\n"));
  // A byte that is not UTF-8 must not hide the blank that follows it.
  EXPECT_TRUE(head_has_header_line_with_whitespace_before_colon("GET / HTTP/1.1\r\n\xff :x\r\n\r\n"));
}

TEST(ProxyAbsoluteForm, RewritesTheHeadForOneUpstreamRequest) {
  auto url = weburl::parse("http://Example.com:8080/p/a?q=1");
  ASSERT_TRUE(url);
  std::string head =
      "GET http://Example.com:8080/p/a?q=1 HTTP/1.0\r\nHost: evil.example\r\nX-One: a \r\nConnection: keep-alive\r\n"
      "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic abc=\r\nAccept: */*\r\n\r\n";
  auto r = validate_and_rewrite_absolute_form_head(head, "GET", *url);
  ASSERT_TRUE(r) << r.error();
  // Host comes from the parsed URL, not from the client's "evil.example", and keeps the port
  // because 8080 is not the default for http. The trailing blank of X-One survives, and a request
  // without a body gets an explicit length of 0.
  EXPECT_EQ(r->head,
            "GET /p/a?q=1 HTTP/1.1\r\nX-One: a \r\nAccept: */*\r\nHost: example.com:8080\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(r->body_length, 0u);

  auto v6 = weburl::parse("http://[2001:4860::1]/");
  // "+5" and "5" are the same number, so the two headers agree and leave as one; 5 against 6 is
  // refused below.
  auto post = validate_and_rewrite_absolute_form_head(
      "POST http://[2001:4860::1]/ HTTP/1.1\r\nContent-Length: +5\r\ncontent-length: 5\r\n\r\n", "POST", *v6);
  ASSERT_TRUE(post) << post.error();
  EXPECT_EQ(post->head, "POST / HTTP/1.1\r\nHost: [2001:4860::1]\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(post->body_length, 5u);

  struct Case {
    const char* lines;
    const char* error;
  } refusals[] = {
      {"Content-Length: 5\r\nContent-Length: 6", "conflicting Content-Length values (5 vs 6)"},
      {"Content-Length: -1", "invalid Content-Length"},
      {"Content-Length: +", "invalid Content-Length"},
      {"Content-Length: ++1", "invalid Content-Length"},
      {"Content-Length: 1x", "invalid Content-Length"},
      {"Content-Length:", "invalid Content-Length"},
      {"Content-Length: 99999999999999999999999", "invalid Content-Length"},
      {"Transfer-Encoding: identity", "Transfer-Encoding is not supported"},
      {"Transfer-Encoding: chunked\r\nContent-Length: x", "invalid Content-Length"},
      {"X-A: 1\rX-B: 2", "embedded CR/LF in header line"},
      {"X-A: 1\nX-B: 2", "embedded CR/LF in header line"},
      {"no colon here", "header line missing colon"},
      {"X-A : 1", "whitespace between header name and colon"},
  };
  for (const auto& c : refusals) {
    // The rows leave out the last line end; it is added here with the empty line that ends the
    // head.
    std::string h = std::string("GET http://example.com/ HTTP/1.1\r\n") + c.lines + "\r\n\r\n";
    auto u = weburl::parse("http://example.com/");
    auto out = validate_and_rewrite_absolute_form_head(h, "GET", *u);
    ASSERT_FALSE(out) << c.lines;
    // Compared in full, so the row with both Transfer-Encoding and a bad Content-Length also fixes
    // which error wins.
    EXPECT_EQ(out.error(), c.error) << c.lines;
  }
}

TEST(ProxyAddressPolicy, LiteralsAreJudgedWithoutALookUp) {
  auto refused = run_sync(default_policy("10.1.2.3", 443));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "address 10.1.2.3 is not a public address");
  auto v6 = run_sync(default_policy("::ffff:7f00:1", 80));
  ASSERT_FALSE(v6);
  auto ok = run_sync(default_policy("8.8.8.8", 443));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0], asio::ip::tcp::endpoint(asio::ip::make_address("8.8.8.8"), 443));
  auto local = run_sync(default_policy("localhost", 80));
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().starts_with("localhost resolves to non-public address ")) << local.error();
}

}  // namespace
