/*
 * Builds auto-reply messages and checks them down to the byte: header order, nested parts, base64
 * bodies, encoded subjects and refused values. Most tests start from sample(), change one field,
 * pass it through build() and take the result apart with lines_of(), header_block() or
 * decoded_part(). The boundary is random, so tests that need it read it from the headers first and
 * put it into the expected text. The remaining tests cover the HTML body and the small helpers on
 * their own.
 */
#include "platform/util/url.h"
#include "send/logo.h"
#include "send/mime.h"
#include "send/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::string_literals;

// Message id and date are fixed so that the header block can be compared as a whole. The body ends
// in a line break on purpose, since trailing white space is expected to be dropped.
send::MimeInput sample() {
  return {.from = "me@icloud.com",
          .to = "Bob <bob@example.com>",
          .subject = "Re: lunch",
          .body = "Thanks, I will get back to you.\n",
          .in_reply_to = std::nullopt,
          .message_id = "<id-1@icloud.com>",
          .date = "Thu, 01 Jan 1970 00:00:00 +0000"};
}

// For input that must succeed. On failure it records the error and returns an empty string, so the
// caller's own checks still run; the error is read only in that case.
std::string build(const send::MimeInput& in) {
  auto m = send::build_mime(in);
  EXPECT_TRUE(m.has_value()) << m.error();
  return m.value_or("");
}

// Splits at CR LF only, so a bare LF would stay inside a line. A final CR LF adds no empty line:
// "a\r\n\r\n" gives "a" and "".
std::vector<std::string> lines_of(const std::string& m) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < m.size()) {
    auto end = m.find("\r\n", start);
    if (end == m.npos) end = m.size();
    out.push_back(m.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// Adding 2 keeps the CR LF of the last header and leaves out the empty line after it.
std::string header_block(const std::string& m) { return m.substr(0, m.find("\r\n\r\n") + 2); }

// The base64 body of the part whose headers contain `marker`, decoded.
std::string decoded_part(const std::string& m, std::string_view marker) {
  // Takes the first place the marker occurs. The body lies between the next empty line and the one
  // after it, which works because every part is followed by an empty line before its boundary.
  auto at = m.find(marker);
  if (at == m.npos) return "<no part>";
  auto start = m.find("\r\n\r\n", at) + 4;
  auto end = m.find("\r\n\r\n", start);
  std::string b64 = m.substr(start, end - start);
  // The body is wrapped into lines, and the breaks are taken out before decoding.
  std::erase(b64, '\r');
  std::erase(b64, '\n');
  auto bytes = util::base64_decode(b64);
  return bytes.value_or("<bad base64>");
}

std::string footer() {
  return "Sent automatically on my behalf by Tandrel. Smarter inbox triage at " + send::send_settings().product_web_page;
}

TEST(BuildMime, HeaderBlockInOrder) {
  auto in = sample();
  std::string m = build(in);
  std::smatch u;
  std::string head = header_block(m);
  // The 32 hex digits differ with every build, so they are captured here and put back into the
  // expected block below.
  ASSERT_TRUE(std::regex_search(head, u, std::regex("boundary=\"alt_([0-9a-f]{32})\"")));
  EXPECT_EQ(head,
            "From: me@icloud.com\r\n"
            "To: Bob <bob@example.com>\r\n"
            "Subject: Re: lunch\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
            "Message-ID: <id-1@icloud.com>\r\n"
            "Auto-Submitted: auto-replied\r\n"
            "Precedence: bulk\r\n"
            "X-Tandrel-Auto: 1\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; boundary=\"alt_" +
                u[1].str() + "\"\r\n");
  EXPECT_THAT(head, ::testing::Not(HasSubstr("In-Reply-To")));
  EXPECT_THAT(head, ::testing::Not(HasSubstr("References")));
}

// A single value feeds both In-Reply-To and References, and the pair sits between Message-ID and
// Auto-Submitted.
TEST(BuildMime, ReplyReferenceWritesBothHeaders) {
  auto in = sample();
  in.in_reply_to = "<orig@example.com>";
  std::string head = header_block(build(in));
  EXPECT_THAT(head, HasSubstr("Message-ID: <id-1@icloud.com>\r\n"
                              "In-Reply-To: <orig@example.com>\r\n"
                              "References: <orig@example.com>\r\n"
                              "Auto-Submitted: auto-replied\r\n"));
}

// The structure is an alternative of plain text and a related group, and the group holds the HTML
// with its logo. Clients that prefer the last alternative therefore get the HTML together with its
// image.
TEST(BuildMime, PartsBoundariesAndInlineLogo) {
  std::string m = build(sample());
  std::smatch s;
  ASSERT_TRUE(std::regex_search(m, s, std::regex("boundary=\"alt_([0-9a-f]{32})\"")));
  const std::string u = s[1];
  // Both boundaries share the same digits and are told apart by their prefix alone.
  const std::string alt = "alt_" + u, rel = "rel_" + u;
  const std::string expected_tail =
      "\r\n\r\n--" + alt + "\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  EXPECT_NE(m.find(expected_tail), m.npos);
  EXPECT_NE(m.find("\r\n\r\n--" + alt + "\r\nContent-Type: multipart/related; boundary=\"" + rel + "\"\r\n\r\n--" +
                   rel + "\r\nContent-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"),
            m.npos);
  EXPECT_NE(m.find("\r\n\r\n--" + rel +
                   "\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID: "
                   "<tandrel-logo>\r\nContent-Disposition: inline; filename=\"tandrel.png\"\r\n\r\n"),
            m.npos);
  // The inner group has to be closed before the outer one.
  EXPECT_TRUE(m.ends_with("\r\n\r\n--" + rel + "--\r\n\r\n--" + alt + "--\r\n")) << m.substr(m.size() - 200);

  // The sample's own final line break is dropped, and one empty line is then put between the text
  // and the footer.
  EXPECT_EQ(decoded_part(m, "text/plain"), "Thanks, I will get back to you.\n\n" + footer());
  EXPECT_EQ(decoded_part(m, "text/html"), send::html_body(sample().body));
  std::string logo = decoded_part(m, "image/png");
  EXPECT_EQ(logo, send::logo_png());
  // The cid in the HTML has to equal the Content-ID of the image part, or the logo would not show.
  EXPECT_THAT(send::html_body("x"), HasSubstr("<img src=\"cid:tandrel-logo\""));
}

TEST(BuildMime, LogoIsA320By86RgbaPng) {
  std::string_view png = send::logo_png();
  // The 8-byte signature and the IHDR chunk of 4 + 4 + 13 + 4 bytes make 33, so the fixed offsets
  // used below lie within the data.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // Reads a big-endian number. The casts matter because a plain char may be signed, and a byte
  // above 0x7F would then spread its sign over the higher bits.
  auto be32 = [&](std::size_t at) {
    return (unsigned char)png[at] << 24 | (unsigned char)png[at + 1] << 16 | (unsigned char)png[at + 2] << 8 |
           (unsigned char)png[at + 3];
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // The width begins at 16, after the signature, the chunk length and the chunk type; the height
  // follows four bytes later.
  EXPECT_EQ(be32(16), 320u);
  EXPECT_EQ(be32(20), 86u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // RGBA
}

TEST(BuildMime, LinesAreShortCrlfAndBoundariesFollowEmptyLines) {
  auto in = sample();
  // Mixes a line far beyond the limit, a bare LF and a CR LF, so the result shows whether the
  // output depends on how the body was broken.
  in.body = std::string(5000, 'x') + "\n" + std::string(300, 'y') + "\r\nend";
  std::string m = build(in);
  EXPECT_EQ(m.find('\n'), m.find("\r\n") + 1) << "first line break is CR LF";
  for (std::size_t i = 0; i < m.size(); ++i)
    if (m[i] == '\n') {
      ASSERT_EQ(m[i - 1], '\r') << "bare LF at " << i;
    }
  auto lines = lines_of(m);
  bool in_headers = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) in_headers = false;
    // Only lines after the first header block are measured, and part headers are exempt because
    // they are not wrapped. What is left is base64 and boundaries.
    if (!in_headers && !lines[i].starts_with("Content-")) {
      EXPECT_LE(lines[i].size(), 76u) << "line " << i;
    }
    // The base64 alphabet has no hyphen, so a line starting with two of them can only be a
    // boundary.
    if (lines[i].starts_with("--")) {
      EXPECT_EQ(lines[i - 1], "") << "before line " << i;
    }
  }
  EXPECT_THAT(decoded_part(m, "text/plain"), StartsWith(std::string(5000, 'x') + "\n"));
}

// Printable ASCII is written as it stands. A tab, a DEL or a byte beyond ASCII turns the whole
// subject into one base64 word: the bytes 61 09 62 of "a\tb" become YQli.
TEST(BuildMime, SubjectEncoding) {
  struct Case {
    std::string subject;
    std::string written;
  };
  const Case cases[] = {
      {"Re: lunch", "Re: lunch"},
      {"", ""},
      {"Re: Caf\xC3\xA9", "=?utf-8?B?" + util::base64_encode("Re: Caf\xC3\xA9") + "?="},
      {"a\tb", "=?utf-8?B?YQli?="},
      {"del\x7F", "=?utf-8?B?" + util::base64_encode("del\x7F") + "?="},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "=?utf-8?B?5pel5pys?="},
  };
  for (const auto& c : cases) {
    auto in = sample();
    in.subject = c.subject;
    EXPECT_THAT(build(in), HasSubstr("\r\nSubject: " + c.written + "\r\nDate: ")) << c.subject;
  }
}

// The loop makes 60 times 6, or 360 bytes, which is 480 base64 characters. They are expected on
// the third header line without folding or splitting.
TEST(BuildMime, LongEncodedSubjectStaysOneWord) {
  auto in = sample();
  std::string s;
  for (int i = 0; i < 60; ++i) s += "\xC3\xA9t\xC3\xA9 ";
  in.subject = s;
  std::string m = build(in);
  auto lines = lines_of(header_block(m));
  ASSERT_EQ(lines[2], "Subject: =?utf-8?B?" + util::base64_encode(s) + "?=");
}

// A line break in a header value would start a new header, such as an extra Bcc, so the build is
// refused and not repaired.
TEST(BuildMime, RefusesLineBreaksAndNulInHeaderValues) {
  struct Case {
    std::string field;
    std::string bad;
  };
  // The value with a NUL is built with an explicit length, since a plain C string would end at
  // that byte.
  const Case cases[] = {
      {"from", "me@icloud.com\r\nBcc: x@y.z"}, {"to", "bob@example.com\nBcc: x@y.z"}, {"subject", "hi\rthere"},
      {"message_id", std::string("<a\0b>", 5)}, {"date", "now\n"},          {"in_reply_to", "<a>\r\nX: 1"},
  };
  for (const auto& c : cases) {
    auto in = sample();
    if (c.field == "from") in.from = c.bad;
    if (c.field == "to") in.to = c.bad;
    if (c.field == "subject") in.subject = c.bad;
    if (c.field == "message_id") in.message_id = c.bad;
    if (c.field == "date") in.date = c.bad;
    if (c.field == "in_reply_to") in.in_reply_to = c.bad;
    auto m = send::build_mime(in);
    ASSERT_FALSE(m.has_value()) << c.field;
    // The reply reference is written into two headers, so the error names both; the other fields
    // go by their own name.
    std::string name = c.field == "in_reply_to" ? "'in_reply_to'/'references'" : "'" + c.field + "'";
    EXPECT_EQ(m.error(), "Refusing to build message: " + name + " contains a CR, LF, or NUL byte");
  }

  auto both = sample();
  both.subject = "a\rb";
  both.date = "c\rd";
  // With two bad fields the subject is the one reported, so the check stops at the first failure
  // and takes the subject before the date.
  EXPECT_EQ(send::build_mime(both).error(), "Refusing to build message: 'subject' contains a CR, LF, or NUL byte");

  auto body = sample();
  // The same bytes are allowed in the body because it is sent as base64. The s suffix keeps the
  // NUL as part of the string.
  body.body = "line one\r\nline two\nline three\0"s;
  EXPECT_TRUE(send::build_mime(body).has_value());
}

TEST(BuildMime, EveryBuildHasItsOwnBoundary) {
  std::string a = build(sample()), b = build(sample());
  std::regex re("boundary=\"(alt|rel)_([0-9a-f]{32})\"");
  auto ids = [&](const std::string& m) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(m.begin(), m.end(), re), end; it != end; ++it) out.push_back((*it)[2]);
    return out;
  };
  auto ia = ids(a), ib = ids(b);
  // Each message announces two boundaries, one per multipart level. They share their digits within
  // a message but not between two builds.
  ASSERT_EQ(ia.size(), 2u);
  ASSERT_EQ(ib.size(), 2u);
  EXPECT_EQ(ia[0], ia[1]);
  EXPECT_NE(ia[0], ib[0]);
}

TEST(BuildMime, TrailingWhiteSpaceOfBodyIsDropped) {
  auto in = sample();
  // The tail ends in a no-break space, C2 A0 in UTF-8, so trimming has to know more than ASCII
  // white space. Both the plain and the HTML text must lose it.
  in.body = "Hello\n\n  \t\n\xC2\xA0";
  std::string m = build(in);
  EXPECT_EQ(decoded_part(m, "text/plain"), "Hello\n\n" + footer());
  EXPECT_THAT(decoded_part(m, "text/html"), HasSubstr("white-space:pre-wrap;\">Hello</div>"));
}

// An independent MIME reader sees the structure and the texts we meant.
TEST(BuildMime, ReadBackByPythonEmailPackage) {
  if (std::FILE* f = std::fopen("/usr/bin/python3", "r")) std::fclose(f);
  else GTEST_SKIP() << "no /usr/bin/python3";
  auto in = sample();
  in.subject = "R\xC3\xA9ponse";
  in.body = "a < b & c\n\xE2\x9C\x93";
  std::string path = ::testing::TempDir() + "/reply.eml";
  // The unnamed stream closes the file at the end of this statement, before Python opens it.
  std::ofstream(path, std::ios::binary) << build(in);
  // The script stands in single quotes for the shell, so the Python code inside may use double
  // quotes only.
  std::string cmd = "/usr/bin/python3 -c '"
                    "import email, email.policy, sys\n"
                    "m = email.message_from_bytes(open(sys.argv[1], \"rb\").read(), policy=email.policy.default)\n"
                    "print(m[\"subject\"])\n"
                    "for p in m.walk(): print(p.get_content_type(), p.get(\"Content-ID\"), p.get_filename())\n"
                    "print(m.get_body((\"plain\",)).get_content().splitlines()[0])\n"
                    "' " + path;
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A Python exception gives a non-zero exit status and fails here, before the output is compared.
  ASSERT_EQ(::pclose(p), 0) << out;
  // walk() lists each container before its children, so the order shows the nesting. The last line
  // is the plain text, decoded from base64.
  EXPECT_EQ(out,
            "R\xC3\xA9ponse\n"
            "multipart/alternative None None\n"
            "text/plain None None\n"
            "multipart/related None None\n"
            "text/html None None\n"
            "image/png <tandrel-logo> tandrel.png\n"
            "a < b & c\n");
}

// Markup characters are escaped, but quotes stay as they are because the text goes into element
// content and not into an attribute. Text that already looks escaped is escaped again, so "&lt;"
// appears to the reader exactly as typed.
TEST(HtmlBody, EscapesMarkupAndKeepsLineBreaks) {
  std::string h = send::html_body("a < b & c > \"d\"\nnext\n\n");
  EXPECT_THAT(h, HasSubstr(">a &lt; b &amp; c &gt; \"d\"\nnext</div>"));
  EXPECT_EQ(send::html_body("&lt;"), send::html_body("&lt;  \n"));
  EXPECT_THAT(send::html_body("&lt;"), HasSubstr(">&amp;lt;</div>"));
}

TEST(HtmlBody, WholeDocument) {
  EXPECT_EQ(send::html_body("Hi"),
            "<!DOCTYPE html><html><body style=\"margin:0;font-family:-apple-system,Segoe UI,Roboto,Helvetica,Arial,"
            "sans-serif;color:#1a1a1a;\"><div style=\"font-size:15px;line-height:1.5;white-space:pre-wrap;\">Hi</div>"
            "<div style=\"margin-top:24px;padding-top:16px;border-top:1px solid #eee;\"><img src=\"cid:tandrel-logo\" "
            "alt=\"Tandrel\" width=\"160\" style=\"display:block;width:160px;height:auto;border:0;\"><div "
            "style=\"margin-top:8px;font-size:12px;color:#8a8a8a;\">Sent automatically on my behalf by Tandrel. <a "
            "href=\"" + send::send_settings().product_web_page +
                "\" style=\"color:#db2777;text-decoration:none;\">Smarter inbox triage</a>.</div></div></body></html>");
}

TEST(ReplyHelpers, Wrap76) {
  EXPECT_EQ(send::wrap76(""), "");
  EXPECT_EQ(send::wrap76(std::string(76, 'a')), std::string(76, 'a'));
  // The break comes only when a 77th character follows. At exactly 76 or 152 characters no line
  // break is left at the end.
  EXPECT_EQ(send::wrap76(std::string(77, 'a')), std::string(76, 'a') + "\r\na");
  EXPECT_EQ(send::wrap76(std::string(152, 'b')), std::string(76, 'b') + "\r\n" + std::string(76, 'b'));
}

TEST(ReplyHelpers, HasCrlfOrNul) {
  EXPECT_FALSE(send::has_crlf_or_nul("plain text\t"));
  EXPECT_TRUE(send::has_crlf_or_nul("a\rb"));
  EXPECT_TRUE(send::has_crlf_or_nul("a\nb"));
  // The view is given its length, as otherwise it would end before the NUL and the check would
  // find nothing.
  EXPECT_TRUE(send::has_crlf_or_nul(std::string_view("a\0b", 3)));
}

// White space is trimmed first, including the wide Unicode spaces U+3000 and U+2003. Only a value
// with both brackets is left alone, so "<a@b" gains a second opening one and an empty value
// becomes "<>".
TEST(ReplyHelpers, BracketId) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a@b>", "<a@b>"}, {"a@b", "<a@b>"}, {"  <a@b> \n", "<a@b>"}, {"\xE3\x80\x80" "a@b\xE2\x80\x83", "<a@b>"}, {" a@b ", "<a@b>"}, {"", "<>"}, {"<a@b", "<<a@b>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(send::bracket_id(in), out) << in;
}

// In the quoted name the brackets around x must not be taken for the address, so the later pair
// counts, and its inner spaces are trimmed. Without an opening bracket followed by a closing one
// the trimmed input is returned as it is.
TEST(ReplyHelpers, ExtractEmail) {
  const std::pair<std::string, std::string> cases[] = {
      {"Bob <bob@example.com>", "bob@example.com"},
      {"  bob@example.com  ", "bob@example.com"},
      {"\"A <x>\" < bob@example.com >", "bob@example.com"},
      {"broken > <order", "broken > <order"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(send::extract_email(in), out) << in;
}

// The times cover the epoch itself, the leap day of 2000 and the last second before 2100. The
// weekday has to come out right as well as the date.
TEST(ReplyHelpers, Rfc2822Date) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 +0000"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 +0000"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(send::rfc2822_date(secs), text) << secs;
  EXPECT_GT(send::now_epoch_secs(), 1700000000u);
}

TEST(ReplyHelpers, MessageIdFor) {
  // The pattern of a random version 4 UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  std::regex with_domain("<" + uuid + "@icloud\\.com>");
  std::string a = send::message_id_for("me@old@icloud.com"), b = send::message_id_for("me@icloud.com");
  EXPECT_TRUE(std::regex_match(a, with_domain)) << a;
  EXPECT_TRUE(std::regex_match(b, with_domain)) << b;
  EXPECT_NE(a, b);
  // Without an @ there is no domain to take, so the configured one is used. Its dots are escaped
  // before it goes into the pattern, or they would match any character.
  std::string fallback = send::message_id_for("no-at-sign");
  EXPECT_TRUE(std::regex_match(fallback, std::regex("<" + uuid + "@" +
                                                    std::regex_replace(send::send_settings().fallback_message_id_domain,
                                                                       std::regex("\\."), "\\.") +
                                                    ">")))
      << fallback;
}

}  // namespace
