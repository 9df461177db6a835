/*
 * Checks which links of a message are offered for unsubscribing and which single URL qualifies for
 * one-click use. Each LinksCase goes through both functions with LF and with CRLF line ends, and
 * the two answers are independent: a message can have links without a one-click URL, or the
 * reverse. Links come from the List-Unsubscribe header and from body text, where a link needs
 * unsubscribe wording close by or as the text of its anchor. The cases are grouped into headers,
 * body and anchors; plain tests add base64 parts, stored messages and the wording check itself.
 */
#include <gtest/gtest.h>

#include "imap/analysis.h"
#include "mail_fixture.h"

namespace {

using Links = std::vector<std::string>;

struct LinksCase {
  const char* what;
  // Written with LF line ends, because the test derives the CRLF form from it.
  std::string message;
  // Compared in order: header links come before body links, and a URL found again later is not
  // repeated.
  Links links;
  // Has a value only when the header block holds both the List-Unsubscribe-Post field and an https
  // URL in List-Unsubscribe.
  std::optional<std::string> one_click;
};

// Instantiated three times. The prefixes Headers, Body and Anchors keep the instances apart, so a
// further group needs a prefix of its own.
class UnsubscribeLinks : public ::testing::TestWithParam<LinksCase> {};

TEST_P(UnsubscribeLinks, LinksAndOneClickUrl) {
  const auto& c = GetParam();
  EXPECT_EQ(imap::extract_unsubscribe_links(c.message), c.links) << c.what;
  EXPECT_EQ(imap::extract_one_click_unsubscribe_url(c.message), c.one_click) << c.what;
  // Folded headers, soft line breaks and boundary lines now end in two bytes, and the URLs must
  // come out the same, with no carriage return in them.
  EXPECT_EQ(imap::extract_unsubscribe_links(to_crlf(c.message)), c.links) << "CRLF: " << c.what;
  EXPECT_EQ(imap::extract_one_click_unsubscribe_url(to_crlf(c.message)), c.one_click) << "CRLF: " << c.what;
}

// Filler that is longer than the distance at which wording still vouches for a URL. Rows put it
// between the two to show that nearness alone does not explain a result.
const std::string kFar(600, 'x');

INSTANTIATE_TEST_SUITE_P(
    Headers, UnsubscribeLinks,
    ::testing::Values(
        LinksCase{"mailto then https, one-click",
                  "List-Unsubscribe: <mailto:u@x.example>, <https://x.example/u?id=1>\n"
                  "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n\nhello\n",
                  {"https://x.example/u?id=1"},
                  "https://x.example/u?id=1"},
        LinksCase{"no Post header, no one-click",
                  "List-Unsubscribe: <https://x.example/u>\n\nhello\n",
                  {"https://x.example/u"},
                  std::nullopt},
        LinksCase{"Post value with spaces and other case",
                  "List-Unsubscribe-Post: list-unsubscribe = ONE-click\nList-Unsubscribe: <HTTPS://X.example/U>\n\nhi\n",
                  {},
                  "HTTPS://X.example/U"},
        LinksCase{"http only: a link but no one-click",
                  "List-Unsubscribe: <http://x.example/u>\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\n\nhi\n",
                  {"http://x.example/u"},
                  std::nullopt},
        LinksCase{"folded over two lines",
                  "List-Unsubscribe: <mailto:u@x.example>,\n <https://x.example/u/2>\n"
                  "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n\nhi\n",
                  {"https://x.example/u/2"},
                  "https://x.example/u/2"},
        LinksCase{"https before http on one line: both found",
                  "List-Unsubscribe: <https://a.example/u>, <http://b.example/u>\n\nhi\n",
                  {"https://a.example/u", "http://b.example/u"},
                  std::nullopt},
        LinksCase{"header line ending in = is not joined to the next header",
                  "DKIM-Signature: v=1; b=abc=\nList-Unsubscribe: <https://x.example/u?t=>\n"
                  "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n\nhi\n",
                  {"https://x.example/u?t="},
                  "https://x.example/u?t="},
        LinksCase{"one-click only from the header block",
                  "Subject: x\n\nList-Unsubscribe: <https://x.example/u>\n"
                  "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n",
                  {"https://x.example/u"},
                  std::nullopt}));

// Each part is decoded and searched by itself, so wording never vouches for a URL in another part.
// In quoted-printable, "a=3D1&=" and the next line "b=3D2" become "a=1&b=2"; elsewhere = is left
// alone. A line such as "--b-x" or "-- " is not the boundary, which shows in that the =3D after it
// is still decoded. Attached messages, attached files, calendars and types other than text are
// skipped. A host must be an ASCII name with a dot, so localhost and an IPv6 literal fail, while
// user and port are allowed.
INSTANTIATE_TEST_SUITE_P(
    Body, UnsubscribeLinks,
    ::testing::Values(
        LinksCase{"near wording", "Subject: x\n\nTo unsubscribe visit https://x.example/bye now.\n",
                  {"https://x.example/bye"}, std::nullopt},
        LinksCase{"far from wording", "Subject: x\n\nSee https://x.example/far " + kFar + " unsubscribe\n", {},
                  std::nullopt},
        LinksCase{"no wording at all", "Subject: x\n\nSee https://x.example/page\n", {}, std::nullopt},
        LinksCase{"listed once, at its first place",
                  "List-Unsubscribe: <https://x.example/u>\n\nunsubscribe: https://x.example/other "
                  "or https://x.example/u\n",
                  {"https://x.example/u", "https://x.example/other"}, std::nullopt},
        LinksCase{"ends before ) and >; trailing , and ; removed",
                  "Subject: x\n\nopt out (https://x.example/a) <https://x.example/b> https://x.example/c, "
                  "https://x.example/d;\n",
                  {"https://x.example/a", "https://x.example/b", "https://x.example/c", "https://x.example/d"},
                  std::nullopt},
        LinksCase{"rejected hosts and schemes",
                  "Subject: x\n\nunsubscribe http://localhost/u https://[::1]/u HTTPS://x.example/u "
                  "https://b\xC3\xBC" "cher.example/u https://user@h.example:8443/ok\n",
                  {"https://user@h.example:8443/ok"}, std::nullopt},
        LinksCase{"=XX in a part that is not quoted-printable stays as written",
                  "Subject: x\n\nunsubscribe: https://x.example/u?u=abc&id=123\n",
                  {"https://x.example/u?u=abc&id=123"}, std::nullopt},
        LinksCase{"soft line break and encoded = in a QP body",
                  "Content-Transfer-Encoding: quoted-printable\n\nunsubscribe: https://x.example/u?a=3D1&=\nb=3D2\n",
                  {"https://x.example/u?a=1&b=2"}, std::nullopt},
        LinksCase{"only text parts are read",
                  "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nhi\n--b\n"
                  "Content-Type: application/octet-stream\n\nunsubscribe https://x.example/att\n--b--\n",
                  {}, std::nullopt},
        LinksCase{"wording in one part says nothing of a URL in another",
                  "Content-Type: multipart/alternative; boundary=\"b\"\n\n--b\n\nunsubscribe\n--b\n"
                  "Content-Type: text/html\n\n<p>https://x.example/article</p>\n--b--\n",
                  {}, std::nullopt},
        LinksCase{"a longer boundary does not end a part",
                  "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                  "Content-Transfer-Encoding: quoted-printable\n\n--b-x\nunsubscribe: "
                  "https://x.example/u?a=3D1\n--b--\n",
                  {"https://x.example/u?a=1"}, std::nullopt},
        // A forwarded newsletter's links are its list's, not this message's.
        LinksCase{"an attached message's text is not read",
                  "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nsee below\n--b\n"
                  "Content-Type: message/rfc822\n\nSubject: fwd\n\nunsubscribe: https://x.example/fwd\n--b--\n",
                  {}, std::nullopt},
        LinksCase{"an attached message's own List-Unsubscribe is its list's",
                  "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nsee below\n--b\n"
                  "Content-Type: message/rfc822\n\nList-Unsubscribe: <https://x.example/fwd>\nSubject: fwd\n\nhi\n--b--\n",
                  {}, std::nullopt},
        LinksCase{"a digest's messages are attached messages",
                  "Content-Type: multipart/digest; boundary=b\n\n--b\nSubject: one\n\nunsubscribe: https://x.example/d\n--b--\n",
                  {}, std::nullopt},
        LinksCase{"a calendar's links are its organiser's",
                  "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\nMeet at ten\n--b\n"
                  "Content-Type: text/calendar\n\nDESCRIPTION:to unsubscribe https://x.example/cal\n--b--\n",
                  {}, std::nullopt},
        LinksCase{"a text file attached is not read",
                  "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nhi\n--b\n"
                  "Content-Type: text/plain\nContent-Disposition: attachment; filename=links.txt\n\n"
                  "unsubscribe https://x.example/att\n--b--\n",
                  {}, std::nullopt},
        LinksCase{"a multipart whose boundary never occurs is read as it stands",
                  "Content-Type: multipart/mixed; boundary=zz\n\nunsubscribe https://x.example/u\n",
                  {"https://x.example/u"}, std::nullopt},
        LinksCase{"a signature separator does not end a QP part",
                  "Content-Transfer-Encoding: quoted-printable\n\nhi\n-- \nunsubscribe https://x.example/u?a=3D1\n",
                  {"https://x.example/u?a=1"}, std::nullopt}));

// Tag names, attribute names and wording match in any case, and href may be in single quotes,
// double quotes or none, with spaces around the =. In the second row the style attribute puts 600
// characters between each URL and its wording, so only the anchor text can account for the links.
// In the third the anchor says "Shop now" and the wording lies beyond the filler, so nothing is
// listed.
INSTANTIATE_TEST_SUITE_P(
    Anchors, UnsubscribeLinks,
    ::testing::Values(
        LinksCase{"anchor text in capitals, href without wording, far from other wording",
                  "Subject: x\n\n<A style=\"" + kFar + "\" HREF=\"https://x.example/r?id=9\">UNSUBSCRIBE</A>\n",
                  {"https://x.example/r?id=9"}, std::nullopt},
        LinksCase{"tab and line break after <a",
                  "Subject: x\n\n<a\thref='https://x.example/one' style=\"" + kFar + "\">Opt out</a>" + kFar +
                      "<a\nhref = https://x.example/two style=\"" + kFar + "\">manage preferences</a>\n",
                  {"https://x.example/one", "https://x.example/two"}, std::nullopt},
        LinksCase{"anchor without wording yields nothing",
                  "Subject: x\n\n<a style=\"" + kFar + "\" href=\"https://x.example/shop\">Shop now</a>\n" + kFar +
                      " unsubscribe\n",
                  {}, std::nullopt}));

TEST(UnsubscribeLinks, Base64HtmlParts) {
  // "<a href="https://x.example/b64">Unsubscribe</a>"
  const std::string part =
      "PGEgaHJlZj0iaHR0cHM6Ly94LmV4YW1wbGUvYjY0Ij5VbnN1YnNjcmliZTwvYT4=";
  const std::string head = "Content-Type: text/html\nContent-Transfer-Encoding: base64\n\n";
  // The 64 characters are split after 40, inside the encoded text, so the lines must be joined
  // before decoding for the URL to come out whole.
  EXPECT_EQ(imap::extract_unsubscribe_links(head + part.substr(0, 40) + "\n" + part.substr(40) + "\n"),
            Links{"https://x.example/b64"});
  // Unpadded base64 is accepted as well.
  EXPECT_EQ(imap::extract_unsubscribe_links(head + part.substr(0, part.size() - 1) + "\n"), Links{"https://x.example/b64"});
  // A line outside the alphabet ends the part: what follows is scanned as it stands.
  EXPECT_EQ(imap::extract_unsubscribe_links(head + part + "\nnot base64: unsubscribe https://x.example/plain\n"),
            (Links{"https://x.example/b64", "https://x.example/plain"}));
  // Text that is not base64 at all is left out.
  EXPECT_EQ(imap::extract_unsubscribe_links(head + "QUJD=QUJD\n"), Links{});
}

TEST(UnsubscribeLinks, FixtureMessages) {
  std::string newsletter = to_crlf(read_mail_fixture("newsletter_multipart.eml"));
  // A path such as /issues/42 says nothing of unsubscribing and is still listed, since the wording
  // may stand outside the URL.
  EXPECT_EQ(imap::extract_unsubscribe_links(newsletter),
            (Links{"https://news.example.com/unsubscribe?u=abc&id=123", "https://news.example.com/issues/42",
                   "https://news.example.com/prefs?u=abc&id=123", "https://track.example.com/click?x=99"}));
  // The same URL also leads the list of links.
  EXPECT_EQ(imap::extract_one_click_unsubscribe_url(newsletter), "https://news.example.com/unsubscribe?u=abc&id=123");

  EXPECT_EQ(imap::extract_unsubscribe_links(read_mail_fixture("nested_multipart.eml")),
            Links{"https://shop.example.de/abmelden?k=77"});

  std::string html = read_mail_fixture("html_only.eml");
  // The second link keeps "&amp;" as it stands: entities in a URL are not turned into plain
  // characters, so a caller that opens it has to deal with them.
  EXPECT_EQ(imap::extract_unsubscribe_links(html),
            (Links{"https://promo.example.com/u/5521", "https://promo.example.com/shop?c=summer&amp;s=1",
                   "https://promo.example.com/optout?id=5521&t=x"}));
  EXPECT_EQ(imap::extract_one_click_unsubscribe_url(html), std::nullopt);

  // Ordinary mail must give an empty list.
  EXPECT_EQ(imap::extract_unsubscribe_links(read_mail_fixture("personal.eml")), Links{});
}

// The phrase may stand anywhere in the text, as in "click to opt-out", but it must match in case.
TEST(UnsubscribeLinks, Wording) {
  EXPECT_TRUE(imap::is_unsubscribe_text("click to opt-out"));
  EXPECT_TRUE(imap::is_unsubscribe_text("email settings"));
  EXPECT_FALSE(imap::is_unsubscribe_text("UNSUBSCRIBE"));  // callers lower-case first
  // "subscribe" alone is the opposite request and must not count as a match.
  EXPECT_FALSE(imap::is_unsubscribe_text("subscribe now"));
}

}  // namespace
