/*
 * Checks how raw mail text, rightly or wrongly labelled, becomes the UTF-8 body and content fields
 * that a page is given. The charset label table is first held against a JSON fixture. Tables of
 * literal messages then go through page_body, page_message, extract_body_text and analyse_message,
 * and each route must give the same body. The last tests build texts of several megabytes to pin
 * the limits of 500,000 characters and 1,000,000 bytes. Expected values are spelled as UTF-8 bytes
 * in hex escapes, so they do not depend on the encoding of the source.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "imap/analysis.h"
#include "imap/analysis/charsets.h"
#include "imap/analysis/text.h"

namespace {

TEST(CharsetLabels, TheTableIsTheSharedFixture) {
  std::ifstream in(std::string(TANDREL_SOURCE_DIR) + "/tests/fixtures/charset_labels.json");
  // Stops the test here when the fixture cannot be opened; the parser would otherwise be given
  // empty text and throw.
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  auto labels = nlohmann::json::parse(text.str()).at("labels");
  // The loop below passes without checking anything when the object is empty, so a fixture that
  // lost its entries has to fail here.
  ASSERT_GT(labels.size(), 200u);
  for (auto& [label, encoding] : labels.items()) {
    EXPECT_EQ(imap::charset_encoding(label), encoding.get<std::string>()) << label;
    // Every encoding the table names can be read, not only labelled.
    const std::string e = encoding.get<std::string>();
    // "replacement" and the UTF-16 encodings are left out because they do not read ASCII bytes as
    // themselves: in UTF-16 the three bytes of "a-b" would be one two-byte unit and a stray byte.
    if (e != "replacement" && !e.starts_with("utf-16")) EXPECT_EQ(imap::decode_in_encoding("a-b", e), "a-b") << e;
  }
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes: a plain literal would end at the first one, leaving one byte
  // here and none at all in the big-endian line below.
  EXPECT_EQ(imap::decode_in_encoding("\x61\x00"s, "utf-16le"), "a");
  EXPECT_EQ(imap::decode_in_encoding("\x00\x61"s, "utf-16be"), "a");
  // With the third argument true, a byte order mark in the text wins over the named encoding: FE
  // FF announces big-endian, so 00 61 is "a" although utf-16le was asked for, and the mark itself
  // is not in the result.
  EXPECT_EQ(imap::decode_in_encoding("\xFE\xFF\x00\x61"s, "utf-16le", true), "a");
  // Surrounding spaces and letter case do not matter in a label, and Latin-1 labels resolve to
  // windows-1252. That is why byte 80 under iso-8859-1 is expected as a euro sign in the cases
  // further down.
  EXPECT_EQ(imap::charset_encoding("  Latin1 "), "windows-1252");
  EXPECT_EQ(imap::charset_encoding("x-no-such-set"), std::nullopt);
  // A label has to match as a whole; one that merely begins with a known name gives nullopt.
  EXPECT_EQ(imap::charset_encoding("utf-8/../x"), std::nullopt);
}

// One message and what the page must get for it. raw is the complete message with CR LF line ends
// and needs an empty line in it, since expect_page_body cuts there. body is the expected text with
// white space at its ends trimmed, so the closing CR LF of raw is missing from it.
struct BodyCase {
  const char* name;
  std::string raw;
  std::string body;
  // The expected content fields of the top-level header, in message order, joined by CR LF with
  // none after the last. nullopt stands for a message that has no such field and needs none added,
  // which differs from an empty string.
  std::optional<std::string> content_headers;
};

// Every way a message reaches the page hands it the same body.
void expect_page_body(const BodyCase& c) {
  // The direct route: the body and the fields are taken from the raw message in one call.
  imap::PageBody p = imap::page_body(c.raw);
  EXPECT_EQ(p.body, c.body) << c.name;
  EXPECT_EQ(p.content_headers, c.content_headers) << c.name;
  EXPECT_EQ(imap::extract_body_text(c.raw).value_or(""), c.body) << c.name;
  // The page reading a whole message itself reads what the fetch hands it.
  imap::PageBody whole = imap::page_body(imap::page_message(c.raw));
  // page_message has already rewritten charset labels to match its converted text, so reading its
  // result again must change nothing. A label left at iso-8859-1 over UTF-8 bytes would risk
  // converting them twice.
  EXPECT_EQ(whole.body, c.body) << c.name;
  EXPECT_EQ(whole.content_headers, c.content_headers) << c.name;
  // The fetch hands the header section and the text apart, cut where the server cuts them.
  std::size_t cut = c.raw.find("\r\n\r\n") + 4;
  // The cut is at the first empty line, which need not be the end of the headers. Where a line of
  // spaces ends the header block, as in the "First." and "Second." message, the first argument
  // also carries "First." and the body must still come out whole.
  imap::MessageAnalysis a = imap::analyse_message(c.raw.substr(0, cut), c.raw.substr(cut), imap::icloud_auth_results_trust());
  EXPECT_EQ(a.body, c.body) << c.name;
}

// Covers which parts are converted and relabelled and which are passed on untouched. A label is
// rewritten only where the bytes under it were converted; pure 7-bit text and encoded parts keep
// theirs.
TEST(PageBody, EightBitTextIsReadInItsCharsetAndEverythingElseStaysAsSent) {
  // Two uses in one string: the whole of it ends a message with its last field, the empty line and
  // the body, while substr(0, 33) is just "Content-Transfer-Encoding: base64", the field as it is
  // expected back. The body is "caf\xE9" in base64.
  const std::string b64 = "Content-Transfer-Encoding: base64\r\n\r\nY2Fm6Q==\r\n";
  // In the multipart case each 8-bit byte follows its own part: KOI8-R text becomes UTF-8, a raw
  // E9 inside quoted-printable becomes the escape =E9, E9 in a part without a header is read as
  // windows-1252, and E9 in the epilogue, outside the parts, becomes U+FFFD. The line "--bb" is no
  // delimiter for boundary "b" and stays text. Literals are split, as in "\xDF" "e", where a hex
  // escape would swallow the next letter, and those holding NUL bytes are given with their length.
  const BodyCase cases[] = {
      {"a top-level Latin-1 part, its quoted label rewritten",
       "From: a@x\r\nContent-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"; format=flowed\r\n"
       "Content-Transfer-Encoding: 8bit\r\n\r\npr\xE9sence 249,00 \x80\r\n",
       "pr\xC3\xA9sence 249,00 \xE2\x82\xAC",
       "Content-Type: text/plain;\r\n\tcharset=utf-8; format=flowed\r\nContent-Transfer-Encoding: 8bit"},
      {"no Content-Type: windows-1252, and a field that says utf-8 is added",
       "From: a@x\r\n\r\ncaf\xE9\r\n", "caf\xC3\xA9", "Content-Type: text/plain; charset=utf-8"},
      {"no charset parameter: one is added", "From: a@x\r\nContent-Type: text/plain\r\n\r\ncaf\xE9\r\n",
       "caf\xC3\xA9", "Content-Type: text/plain; charset=utf-8"},
      {"UTF-8 as declared is left alone",
       "From: a@x\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\ncaf\xC3\xA9\r\n", "caf\xC3\xA9",
       "Content-Type: text/plain; charset=UTF-8"},
      {"base64 is left to the page, its fields kept in message order",
       "From: a@x\r\nContent-Disposition: inline\r\nContent-Type: text/plain; charset=iso-8859-1\r\n" + b64,
       "Y2Fm6Q==", "Content-Disposition: inline\r\nContent-Type: text/plain; charset=iso-8859-1\r\n" + b64.substr(0, 33)},
      {"7-bit ISO-2022-JP keeps its label", "From: a@x\r\nContent-Type: text/plain; charset=iso-2022-jp\r\n\r\n\x1B$B%F%9%H\x1B(B\r\n",
       "\x1B$B%F%9%H\x1B(B", "Content-Type: text/plain; charset=iso-2022-jp"},
      {"a message with none of the fields", "From: a@x\r\n\r\nplain text\r\n", "plain text", std::nullopt},
      {"parts of a multipart, each by its own header",
       "From: a@x\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\npre\r\n--b\r\n"
       "Content-Type: text/plain; charset=koi8-r\r\n\r\n\xF0\xD2\xC9\xD7\xC5\xD4\r\n--bb\r\n--b\r\n"
       "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9 \xE9\r\n"
       "--b\r\n\r\nno header \xE9\r\n--b--\r\nepilogue \xE9\r\n",
       "pre\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\r\n--bb\r\n--b\r\n"
       "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9 =E9\r\n"
       "--b\r\n\r\nno header \xC3\xA9\r\n--b--\r\nepilogue \xEF\xBF\xBD",
       "Content-Type: multipart/mixed; boundary=\"b\""},
      {"an attached message's text",
       "From: a@x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n"
       "From: c@y\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n\xC0\r\n--b--\r\n",
       "--b\r\nContent-Type: message/rfc822\r\n\r\nFrom: c@y\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "\xD0\x90\r\n--b--",
       "Content-Type: multipart/mixed; boundary=b"},
      {"a UTF-16 part sent as binary",
       "From: a@x\r\nContent-Type: text/plain; charset=utf-16\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
           std::string("\xFE\xFF\x00\xE9\x00!", 6),
       "\xC3\xA9!", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: binary"},
      {"a one-line part with no MIME field is body, to its end",
       "From: a@x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nX-Note: \xE9\r\n\r\n--b--\r\n",
       "--b\r\nX-Note: \xC3\xA9\r\n\r\n--b--", "Content-Type: multipart/mixed; boundary=b"},
      // What the page reads as a part's headers decides what is read here.
      {"a part without headers, in paragraphs",
       "From: a@x\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nGr\xFC\xDF" "e aus K\xF6ln\r\n\r\n"
       "Bis bald \xE9\r\n--b--\r\n",
       "--b\r\nGr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\r\n\r\nBis bald \xC3\xA9\r\n--b--",
       "Content-Type: multipart/alternative; boundary=b"},
      {"a blank line before a part's headers",
       "From: a@x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n"
       "Content-Type: text/plain; charset=koi8-r\r\n\r\n\xF0\xD2\xC9\r\n--b--\r\n",
       "--b\r\n\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\xD0\x9F\xD1\x80\xD0\xB8\r\n--b--",
       "Content-Type: multipart/mixed; boundary=b"},
      // A field added to a part's text would change what the page takes the
      // part for: a digest's message would read as a text part.
      {"a digest's messages, with and without a blank line before them",
       "From: a@x\r\nContent-Type: multipart/digest; boundary=b\r\n\r\n--b\r\nFrom: c@y\r\nSubject: s\r\n\r\n"
       "caf\xE9\r\n--b\r\n\r\nFrom: d@y\r\n\r\nn\xE9\r\n--b--\r\n",
       "--b\r\nFrom: c@y\r\nSubject: s\r\n\r\ncaf\xC3\xA9\r\n--b\r\n\r\nFrom: d@y\r\n\r\nn\xC3\xA9\r\n--b--",
       "Content-Type: multipart/digest; boundary=b"},
      {"a part's header block ended by a line of spaces",
       "From: a@x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
       "Content-Type: text/plain; charset=iso-8859-15\r\n \r\n\xA4 5\r\nTotal: 5\r\n--b--\r\n",
       "--b\r\nContent-Type: text/plain; charset=utf-8\r\n \r\n\xE2\x82\xAC 5\r\nTotal: 5\r\n--b--",
       "Content-Type: multipart/mixed; boundary=b"},
      {"a comment after an unquoted charset is no part of it",
       "From: a@x\r\nContent-Type: text/plain; charset=koi8-r (Cyrillic)\r\n\r\n\xF0\xD2\xC9\r\n", "\xD0\x9F\xD1\x80\xD0\xB8",
       "Content-Type: text/plain; charset=utf-8 (Cyrillic)"},
      {"a non-text part is left as sent",
       "From: a@x\r\nContent-Type: application/octet-stream\r\n\r\n\xE9\xFF\r\n", "\xEF\xBF\xBD\xEF\xBF\xBD",
       "Content-Type: application/octet-stream"},
  };
  // The checks are EXPECTs, so a failing case is reported by name and the remaining ones still
  // run.
  for (const auto& c : cases) expect_page_body(c);
}

// Unlike the body from page_body, the text from page_message keeps its headers, its leading and
// trailing blank lines and its own kind of line end.
TEST(PageMessage, KeepsTheWholeTextAsTheFileHasIt) {
  // The limit counts the text after the header, white space included. In the first case CR, LF and
  // a space are three characters, so 499,997 letters fill up the 500,000, and the E9 behind them
  // is cut off. The second case has the same shape below the limit and keeps its last blank lines.
  const struct {
    const char* name;
    std::string raw;
    std::string text;
  } cases[] = {
      {"a text part is not trimmed, and cut to the characters the page keeps",
       "Subject: x\r\nContent-Type: text/plain; charset=latin1\r\n\r\n\r\n " + std::string(600'000, 'a') + "\xE9\r\n\r\n",
       "Subject: x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\r\n " + std::string(499'997, 'a')},
      {"a short one is kept whole",
       "Subject: x\r\nContent-Type: text/plain; charset=latin1\r\n\r\n\r\n a\xE9\r\n\r\n",
       "Subject: x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\r\n a\xC3\xA9\r\n\r\n"},
      {"headers only, raw bytes read as windows-1252", "Subject: caf\xE9\r\n", "Subject: caf\xC3\xA9\r\n"},
      {"LF line ends", "Subject: x\nContent-Type: text/plain; charset=koi8-r\n\n\xF0\n",
       "Subject: x\nContent-Type: text/plain; charset=utf-8\n\n\xD0\x9F\n"},
  };
  // Compared exactly, so a lost or added line end fails.
  for (const auto& c : cases) EXPECT_EQ(imap::page_message(c.raw), c.text) << c.name;
}

}  // namespace

namespace {

// What the page is handed of text parts whose bytes or labels mislead.
TEST(PageBody, TextPartsAreReadAsTheirSenderWroteThem) {
  // Ends just after the opening delimiter line, so a case continues with the part's header fields
  // and has to bring its own closing "--b--".
  const std::string mp = "From: a@x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
  // The bytes 20 00 48 00 69 00 are " Hi" in little-endian UTF-16. Trimming has to wait until
  // after decoding: if byte 20 went first, the rest would pair up as 00 48 and 00 69, two
  // unrelated characters. The length is given because of the NULs.
  const std::string utf16 = std::string(" \0H\0i\0", 6);
  // Valid UTF-8 wins over a legacy label, but the GBK case shows the limit: EF BB BF A1 is not
  // UTF-8 as a whole, so it is read as the pairs EF BB and BF A1, and dropping the first three
  // bytes as a mark would leave half a character. Where base64 or quoted-printable hides an HZ or
  // ISO-2022-CN text, the part is decoded, so its transfer encoding must change to 8bit along with
  // the label: the base64 here holds "~{Dc:C~}", two Chinese characters.
  const BodyCase cases[] = {
      {"UTF-8 under a Latin-1 label, 8-bit: the bytes stay, the label says utf-8",
       "From: a@x\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nEnvoy\xC3\xA9 \xE2\x82\xAC\r\n",
       "Envoy\xC3\xA9 \xE2\x82\xAC", "Content-Type: text/plain; charset=utf-8"},
      {"UTF-8 under gb2312 in a part", mp + "Content-Type: text/plain; charset=gb2312\r\n\r\n\xE4\xBD\xA0\r\n--b--\r\n",
       "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\xE4\xBD\xA0\r\n--b--", "Content-Type: multipart/mixed; boundary=b"},
      {"GB2312 that is not UTF-8 keeps its label's reading",
       "From: a@x\r\nContent-Type: text/plain; charset=gb2312\r\n\r\n\xC4\xE3\xBA\xC3\r\n", "\xE4\xBD\xA0\xE5\xA5\xBD",
       "Content-Type: text/plain; charset=utf-8"},
      {"UTF-16 opening with a space, no byte order mark, is not shifted",
       "From: a@x\r\nContent-Type: text/plain; charset=utf-16le\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + utf16,
       "Hi", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit"},
      {"GBK opening with the bytes of a UTF-8 byte order mark",
       "From: a@x\r\nContent-Type: text/plain; charset=gbk\r\n\r\n\xEF\xBB\xBF\xA1\r\n", "\xE9\x94\x98\xE4\xBF\x8A",
       "Content-Type: text/plain; charset=utf-8"},
      {"a UTF-8 byte order mark over UTF-8 under a legacy label",
       "From: a@x\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\n\xEF\xBB\xBF" "caf\xC3\xA9\r\n", "caf\xC3\xA9",
       "Content-Type: text/plain; charset=utf-8"},
      {"a UTF-16 byte order mark against a UTF-16 label",
       "From: a@x\r\nContent-Type: text/plain; charset=utf-16le\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
           std::string("\xFE\xFF\x00\xE9", 4),
       "\xC3\xA9", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: binary"},
      {"ISO-2022-KR, 7-bit", "From: a@x\r\nContent-Type: text/plain; charset=ISO-2022-KR\r\n\r\n\x1B$)C\x0E\x47\x51\x0F\r\n",
       "\xED\x95\x9C", "Content-Type: text/plain; charset=utf-8"},
      {"HZ-GB-2312 in base64 reaches the page as 8-bit UTF-8",
       "From: a@x\r\nContent-Type: text/plain; charset=hz-gb-2312\r\nContent-Transfer-Encoding: base64\r\n\r\nfntEYzpDfn0=\r\n",
       "\xE4\xBD\xA0\xE5\xA5\xBD", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit"},
      {"ISO-2022-CN in quoted-printable",
       mp + "Content-Type: text/plain; charset=iso-2022-cn\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=1B$)A=0EDc=0F\r\n--b--\r\n",
       "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xE4\xBD\xA0\r\n--b--",
       "Content-Type: multipart/mixed; boundary=b"},
      {"the label eucgb2312_cn", "From: a@x\r\nContent-Type: text/plain; charset=eucgb2312_cn\r\n\r\n\xC4\xE3\r\n",
       "\xE4\xBD\xA0", "Content-Type: text/plain; charset=utf-8"},
      {"a language after the label", "From: a@x\r\nContent-Type: text/plain; charset=koi8-r*ru\r\n\r\n\xF0\r\n", "\xD0\x9F",
       "Content-Type: text/plain; charset=utf-8"},
      {"raw 8-bit bytes inside quoted-printable are kept as escapes",
       "From: a@x\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9 caf\xE9\r\n",
       "caf=E9 caf=E9", "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable"},
      {"a raw 8-bit file name, read in the message's charset",
       "From: a@x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\nok\r\n"
       "--b\r\nContent-Type: application/pdf; name=\"\xF0.pdf\"\r\n\r\nJVBE\r\n--b--\r\n",
       "--b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\nok\r\n--b\r\nContent-Type: application/pdf; name=\"\xD0\x9F.pdf\"\r\n\r\nJVBE\r\n--b--",
       "Content-Type: multipart/mixed; boundary=b"},
      {"a header block ended by a line of spaces, at the top",
       "From: a@x\r\nContent-Type: text/plain; charset=utf-8\r\n  \r\nFirst.\r\n\r\nSecond.\r\n", "First.\r\n\r\nSecond.",
       "Content-Type: text/plain; charset=utf-8"},
      {"a blank fold before Content-Type",
       "From: a@x\r\nTo: b@y,\r\n \r\n c@z\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\ncaf\xE9\r\n",
       "caf\xC3\xA9", "Content-Type: text/plain; charset=utf-8"},
      {"a blank fold in a part's header block",
       "From: a@x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Disposition: inline\r\n\t\r\n"
       "Content-Type: text/plain; charset=koi8-r\r\n\r\n\xF0\r\n--b--\r\n",
       "--b\r\nContent-Disposition: inline\r\n\t\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\xD0\x9F\r\n--b--",
       "Content-Type: multipart/mixed; boundary=b"},
  };
  for (const auto& c : cases) expect_page_body(c);
}

// A big message costs what is kept of it, and what is kept is what reading
// all of it and then cutting would keep.
TEST(PageBody, OnlyTheKeptStartOfABigTextIsRead) {
  // Five bytes and five characters per round, 1,500,000 in all, three times the limit. The UTF-8
  // twin below has six bytes per round for the same five characters, so a limit counted in bytes
  // would give a different result.
  std::string latin1;
  for (int i = 0; i < 300'000; ++i) latin1 += "caf\xE9 ";
  std::string utf8;
  for (int i = 0; i < 300'000; ++i) utf8 += "caf\xC3\xA9 ";
  std::string cjk;
  // C4 E3 is one character in GBK and takes three bytes in UTF-8.
  for (int i = 0; i < 600'000; ++i) cjk += "\xC4\xE3";
  const std::string head = "From: a@x\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n";
  imap::PageBody p = imap::page_body(head + latin1 + "\r\n");
  // The 500,000 characters are exactly 100,000 rounds, so the expected body ends in a space: the
  // text is not trimmed again after the cut.
  EXPECT_EQ(p.body, std::string(imap::text::first_chars(utf8, 500'000)));
  // Half a million characters of GBK are 1.5 MB of UTF-8: the bytes are capped too.
  imap::PageBody wide = imap::page_body("From: a@x\r\nContent-Type: text/plain; charset=gbk\r\n\r\n" + cjk + "\r\n");
  // The byte limit is 1,000,000 and a character here takes three bytes: 333,333 of them make
  // 999,999, and one more would not fit whole.
  EXPECT_EQ(wide.body.size(), 999'999u);
  EXPECT_TRUE(wide.body.starts_with("\xE4\xBD\xA0\xE4\xBD\xA0"));
  // Fails if the byte limit splits the last character.
  EXPECT_TRUE(imap::text::is_valid_utf8(wide.body));
  // The dropped file keeps the first half million characters of each text part.
  std::string dropped = imap::page_message(head + latin1 + "\r\n");
  // The header comes on top of the 500,000 characters, and the closing CR LF falls behind the cut.
  EXPECT_EQ(dropped, "From: a@x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(imap::text::first_chars(utf8, 500'000)));
}

// A big encoded text part costs what the page keeps of it, and reads as the
// whole part would.
TEST(PageBody, OnlyTheKeptStartOfABigEncodedPartIsEscapedOrHandedOn) {
  std::string qp;
  for (int i = 0; i < 2'500'000; ++i) qp += "caf\xE9 caf=E9\r\n";  // 30 MB of raw 8-bit quoted-printable
  std::string b64;
  // Each line has 72 base64 characters, whole groups of four, and decodes by itself to words of
  // "caf\xE9". All lines together are 14.8 MB.
  for (int i = 0; i < 200'000; ++i) b64 += "Y2Fm6SBjYWbpIGNhZukgY2Fm6SBjYWbpIGNhZukgY2Fm6SBjYWbpIGNhZukgY2Fm6SBjYWbp\r\n";
  const struct {
    const char* name;
    std::string raw;
    std::size_t most;  // bytes of the dropped file at most
  } cases[] = {
      {"quoted-printable",
       "From: a@x\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + qp,
       20'000'000},
      {"base64", "From: a@x\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64,
       4'000'000},
  };
  for (const auto& c : cases) {
    imap::PageBody p = imap::page_body(c.raw);
    // The limit applies to the text in its encoded form, as the page receives it, not to what it
    // decodes to.
    EXPECT_LE(p.body.size(), 1'000'000u) << c.name;
    // The raw E9 in the first word is expected as =E9, so both words of a quoted-printable line
    // look alike, while base64 is passed on as it stands. The comparison with a std::string
    // compares the characters, not two pointers.
    EXPECT_TRUE(p.body.starts_with(c.name == std::string("base64") ? "Y2Fm6SBj" : "caf=E9 caf=E9\r\n")) << c.name;
    const std::string dropped = imap::page_message(c.raw);
    EXPECT_LE(dropped.size(), c.most) << c.name;
    // The cut made for the dropped file must leave at least as much as page_body keeps; a tighter
    // one would show up here as a shorter body.
    EXPECT_TRUE(imap::page_body(dropped).body == p.body) << c.name;
  }
}

// Only the start of a big part is read, cut wherever it falls: UTF-8 under a
// legacy label must still read as UTF-8 when the cut splits a character.
TEST(PageBody, BigUtf8UnderALegacyLabelIsReadAsUtf8WhereverItIsCut) {
  // Six bytes a word, with the two bytes of the accented letter in fifth and, before it, fourth
  // place; 9 MB in all.
  std::string words;
  for (int i = 0; i < 1'500'000; ++i) words += "caf\xC3\xA9 ";
  const std::string head = "From: a@x\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n";
  // The leads are 0, 1, 2, 3 and 4 bytes long, a byte order mark being three. A cut at a fixed
  // offset therefore meets the six-byte word at five different places, among them places inside or
  // beside the two-byte letter.
  const struct {
    const char* name;
    std::string lead;  // bytes before the text, moving where the cut falls
    std::string kept;  // what of them is read
  } cases[] = {
      {"no lead", "", ""}, {"one byte", "a", "a"}, {"two bytes", "ab", "ab"},
      {"a byte order mark", "\xEF\xBB\xBF", ""}, {"a byte order mark and a byte", "\xEF\xBB\xBF" "a", "a"},
  };
  for (const auto& c : cases) {
    const std::string raw = head + c.lead + words + "\r\n";
    // The mark is absent from kept because it is neither part of the body nor counted: 500,000
    // characters are still expected after it.
    const std::string want(imap::text::first_chars(c.kept + words, 500'000));
    // Compared whole, not printed: a failure would print megabytes.
    EXPECT_TRUE(imap::page_body(raw).body == want) << c.name;
    // extract_body_text has to stop at the same character as page_body.
    EXPECT_TRUE(imap::extract_body_text(raw).value_or("") == want) << c.name;
  }
}

}  // namespace
