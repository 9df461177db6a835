#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "imap/analysis.h"
#include "imap/analysis/charsets.h"

namespace {

TEST(CharsetLabels, TheTableIsTheSharedFixture) {
  std::ifstream in(std::string(TANDREL_SOURCE_DIR) + "/tests/fixtures/charset_labels.json");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  auto labels = nlohmann::json::parse(text.str()).at("labels");
  ASSERT_GT(labels.size(), 200u);
  for (auto& [label, encoding] : labels.items()) {
    EXPECT_EQ(imap::charset_encoding(label), encoding.get<std::string>()) << label;
    // Every encoding the table names can be read, not only labelled.
    const std::string e = encoding.get<std::string>();
    if (e != "replacement" && !e.starts_with("utf-16")) EXPECT_EQ(imap::decode_in_encoding("a-b", e), "a-b") << e;
  }
  using namespace std::string_literals;
  EXPECT_EQ(imap::decode_in_encoding("\x61\x00"s, "utf-16le"), "a");
  EXPECT_EQ(imap::decode_in_encoding("\x00\x61"s, "utf-16be"), "a");
  EXPECT_EQ(imap::decode_in_encoding("\xFE\xFF\x00\x61"s, "utf-16le", true), "a");
  EXPECT_EQ(imap::charset_encoding("  Latin1 "), "windows-1252");
  EXPECT_EQ(imap::charset_encoding("x-no-such-set"), std::nullopt);
  EXPECT_EQ(imap::charset_encoding("utf-8/../x"), std::nullopt);
}

struct BodyCase {
  const char* name;
  std::string raw;
  std::string body;
  std::optional<std::string> content_headers;
};

TEST(PageBody, EightBitTextIsReadInItsCharsetAndEverythingElseStaysAsSent) {
  const std::string b64 = "Content-Transfer-Encoding: base64\r\n\r\nY2Fm6Q==\r\n";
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
  for (const auto& c : cases) {
    imap::PageBody p = imap::page_body(c.raw);
    EXPECT_EQ(p.body, c.body) << c.name;
    EXPECT_EQ(p.content_headers, c.content_headers) << c.name;
    EXPECT_EQ(imap::extract_body_text(c.raw).value_or(""), c.body) << c.name;
    // The page reading a whole message itself reads what the fetch hands it.
    imap::PageBody whole = imap::page_body(imap::page_message(c.raw));
    EXPECT_EQ(whole.body, c.body) << c.name;
    EXPECT_EQ(whole.content_headers, c.content_headers) << c.name;
  }
}

TEST(PageMessage, KeepsTheWholeTextAsTheFileHasIt) {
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
  for (const auto& c : cases) EXPECT_EQ(imap::page_message(c.raw), c.text) << c.name;
}

}  // namespace
