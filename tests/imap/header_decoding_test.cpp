/*
 * Checks how raw header bytes become readable UTF-8 text. parse_header_raw finds a field in the
 * header block and unfolds it, normalize_header_value then decodes encoded words and collapses
 * white space, and decode_header does both from the raw bytes, which matters when those bytes are
 * not UTF-8. Most checks are table rows run through a parameterized suite. The last parts cover
 * charset decoding of plain bytes, the three functions that strip comments, quoted strings and
 * encoded words, and whole fixture messages.
 */
#include <gtest/gtest.h>

#include "imap/analysis.h"
#include "mail_fixture.h"

namespace {

struct HeaderCase {
  const char* raw;
  const char* name;
  // Empty both for a field that is not there and for one in a block that ended before it; the
  // function does not tell these apart.
  const char* expected;
};

class ParseHeaderRaw : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ParseHeaderRaw, FindsFirstUnfoldedValueInHeaderBlock) {
  const auto& c = GetParam();
  EXPECT_EQ(imap::parse_header_raw(c.raw, c.name), c.expected) << c.raw;
  // Each row runs a second time with CRLF line ends and must give the same value, so no carriage
  // return may be left at a fold or at the end.
  EXPECT_EQ(imap::parse_header_raw(to_crlf(c.raw), c.name), c.expected) << "CRLF: " << c.raw;
}

// A line break with the white space after it becomes one space, and the ends are trimmed, so
// "a\n\tb\n  c  " gives "a b c". The first field of a name wins. Names match in any case but must
// be whole and touch the colon: "X-Subject" and "Subject " are not "subject".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHeaderRaw,
    ::testing::Values(HeaderCase{"Subject: Hello\n World\n\n", "subject", "Hello World"},
                      HeaderCase{"Subject:\n  Hello\n", "subject", "Hello"},
                      HeaderCase{"Subject: a\n\tb\n  c  \nTo: d\n", "subject", "a b c"},
                      HeaderCase{"Subject: first\nSubject: second\n", "subject", "first"},
                      HeaderCase{"From: a\n", "subject", ""},
                      HeaderCase{"SUBJECT: x\n", "subject", "x"},
                      HeaderCase{"Subject : x\n", "subject", ""},
                      HeaderCase{"X-Subject: y\nSubject: z", "subject", "z"},
                      HeaderCase{"Subject: no final line break", "subject", "no final line break"},
                      HeaderCase{"Subject: a\n\n b\n", "subject", "a"},
                      // The header block ends at the first empty line.
                      HeaderCase{"From: a\n\nSubject: from the body\n", "subject", ""},
                      HeaderCase{"\nSubject: x\n", "subject", ""},
                      // A line of white space amid the fields is a fold; one
                      // before text that is neither a field nor a fold ends the block.
                      HeaderCase{"From: a\nTo: b,\n \n c\nSubject: s\n\n", "subject", "s"},
                      HeaderCase{"From: a\nTo: b,\n \n c\nSubject: s\n\n", "to", "b, c"},
                      HeaderCase{"To: b,\n\t \nFrom: a\n\n", "from", "a"},
                      HeaderCase{"From: a\n  \nSubject line: in the body\n", "subject", ""},
                      HeaderCase{"From: a\n  \nHello\nSubject: x\n", "subject", ""},
                      HeaderCase{"From: a\n  \n", "from", "a"}));

TEST(ParseHeaderRaw, InvalidBytesBecomeReplacementCharacters) {
  // E9 opens a three-byte sequence in UTF-8, but the next byte is no continuation. Just that byte
  // is replaced by U+FFFD, and the exclamation mark must survive.
  EXPECT_EQ(imap::parse_header_raw("Subject: caf\xE9!\r\n", "subject"), "caf\xEF\xBF\xBD!");
}

struct NormalizeCase {
  const char* input;
  const char* expected;
};

// Shared by the tables below, which differ only in what they stress: word syntax, charsets, labels
// and white space.
class NormalizeHeaderValue : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeHeaderValue, DecodesEncodedWordsAndCollapsesSpace) {
  EXPECT_EQ(imap::normalize_header_value(GetParam().input), GetParam().expected) << GetParam().input;
}

// White space between two encoded words is dropped, while before ordinary text it is kept. In Q an
// underscore is a space and a broken escape such as =zz stays as written. Base64 is read strictly:
// YQ lacks its padding, and in YR== the R is 17, binary 010001, whose last four bits should be
// zero, so both words stay literal. After a false start the search goes on, so the inner word of
// "=?=?utf-8?Q?a?=" is still decoded. A word with sound syntax but bad bytes is not left literal;
// it gives U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    EncodedWords, NormalizeHeaderValue,
    ::testing::Values(
        NormalizeCase{"=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab"},
        NormalizeCase{"=?utf-8?Q?a?=  x", "a x"},
        NormalizeCase{"abc=?utf-8?B?ZGVm?=ghi", "abcdefghi"},
        NormalizeCase{"=?UTF-8?q?caf=C3=A9?=", "caf\xC3\xA9"},
        NormalizeCase{"=?utf-8?b?w6k=?=", "\xC3\xA9"},
        NormalizeCase{"=?utf-8?Q?a_b?= =?utf-8?Q?a b?=", "a ba b"},
        NormalizeCase{"=?utf-8?Q?=zz?=", "=zz"},
        NormalizeCase{"=?utf-8?Q?a=4?=", "a=4"},
        NormalizeCase{"=?utf-8?Q?a?= =?x", "a=?x"},
        NormalizeCase{"=?utf-8?Q?" "?=", ""},
        // Words that do not decode stay literal text.
        NormalizeCase{"=?utf-8?B?YQ?=", "=?utf-8?B?YQ?="},
        NormalizeCase{"=?utf-8?B?YR==?=", "=?utf-8?B?YR==?="},
        NormalizeCase{"=?utf-8?B?YW Jj?=", "=?utf-8?B?YW Jj?="},
        NormalizeCase{"=?utf-8?QQ?x?=", "=?utf-8?QQ?x?="},
        NormalizeCase{"=?utf-8??x?=", "=?utf-8??x?="},
        NormalizeCase{"=?utf-8?Q?x", "=?utf-8?Q?x"},
        NormalizeCase{"=?=?utf-8?Q?a?=", "=?a"},
        NormalizeCase{"=?utf-8?Q?=FF?=", "\xEF\xBF\xBD"}));

// The expected values are UTF-8 whatever the source charset. Byte A4 shows that ISO-8859-15 is not
// read as Latin-1: it must give the euro sign. A language tag after an asterisk in the label is
// cut off. The bytes of neighbouring words in one charset are joined before decoding, even if one
// word is Q and the other B, so C3 and A9 make one é. Ordinary text between them breaks the join,
// and each half becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Charsets, NormalizeHeaderValue,
    ::testing::Values(NormalizeCase{"=?iso-8859-1?Q?J=FCrgen?=", "J\xC3\xBCrgen"},
                      NormalizeCase{"=?latin1?Q?=E9?=", "\xC3\xA9"},
                      NormalizeCase{"=?iso-8859-15?Q?=A4?=", "\xE2\x82\xAC"},
                      NormalizeCase{"=?windows-1252?Q?=E9?=", "\xC3\xA9"},
                      NormalizeCase{"=?windows-1252?B?R3L832U=?=", "Gr\xC3\xBC\xC3\x9F" "e"},
                      NormalizeCase{"=?iso-8859-7?B?xevr5+3p6tw=?=", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC"},
                      NormalizeCase{"=?koi8-r?B?8NLJ18XU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
                      NormalizeCase{"=?shift_jis?B?k/qWe4zq?=", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
                      NormalizeCase{"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
                      NormalizeCase{"=?us-ascii*en?Q?Keith_Moore?=", "Keith Moore"},
                      // Unknown labels: UTF-8 when the bytes are UTF-8, else windows-1252.
                      NormalizeCase{"=?x-no-such-set?Q?caf=C3=A9?=", "caf\xC3\xA9"},
                      NormalizeCase{"=?x-latin1-variant?Q?=E9?=", "\xC3\xA9"},
                      NormalizeCase{"=?utf-8/../../x?Q?=C3=A9?=", "\xC3\xA9"},
                      // A character split across two words of one charset.
                      NormalizeCase{"=?utf-8?Q?caf=C3?= =?utf-8?B?qQ==?=", "caf\xC3\xA9"},
                      NormalizeCase{"=?utf-8?Q?Caf=C3=A9?= =?iso-8859-1?Q?_cr=E8me?=", "Caf\xC3\xA9 cr\xC3\xA8me"},
                      NormalizeCase{"=?utf-8?Q?caf=C3?= x =?utf-8?Q?=A9?=", "caf\xEF\xBF\xBD x \xEF\xBF\xBD"}));

// Labels as the web's encoding table reads them (the page reads the same
// table), and words of a stateful charset decoded one by one.
INSTANTIATE_TEST_SUITE_P(
    WebLabels, NormalizeHeaderValue,
    ::testing::Values(NormalizeCase{"=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?= =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=",
                                    "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
                      NormalizeCase{"=?utf-7?Q?Fr+APY-?= =?utf-7?Q?sche?=", "Fr\xC3\xB6sche"},
                      NormalizeCase{"=?gb2312?B?goOCgw==?=", "\xE5\x80\x91\xE5\x80\x91"},
                      NormalizeCase{"=?us-ascii?Q?caf=E9_=80?=", "caf\xC3\xA9 \xE2\x82\xAC"},
                      NormalizeCase{"=?iso-8859-1?Q?=80_=96?=", "\xE2\x82\xAC \xE2\x80\x93"},
                      NormalizeCase{"=?ks_c_5601-1987?B?yLjAxw==?=", "\xED\x9A\x8C\xEC\x9D\x98"},
                      // A stateless charset still joins a character split across words.
                      NormalizeCase{"=?gbk?B?goM=?= =?gbk?B?goM=?=", "\xE5\x80\x91\xE5\x80\x91"},
                      NormalizeCase{"=?gbk?Q?=82?= =?gbk?Q?=83?=", "\xE5\x80\x91"}));

// Collapsing happens after decoding, so a tab and line feed written as =09=0A also shrink to one
// space. No-break (C2 A0), narrow no-break (E2 80 AF) and ideographic (E3 80 80) spaces count as
// white space too.
INSTANTIATE_TEST_SUITE_P(
    WhiteSpace, NormalizeHeaderValue,
    ::testing::Values(NormalizeCase{"  a\t\tb \xC2\xA0 c\r\n d  ", "a b c d"},
                      NormalizeCase{"=?utf-8?Q?a=09=0Ab=C2=A0c?=", "a b c"},
                      NormalizeCase{"x\xE3\x80\x80y\xE2\x80\xAFz", "x y z"},
                      NormalizeCase{"", ""}));

TEST(NormalizeHeaderValue, NulBytesBecomeSpaceLikeOtherControlBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the whole literal; passed as a plain C string it would end at the first
  // NUL, after "Fr". The two NULs and the space after "om" become one space, and the last NUL is
  // trimmed.
  EXPECT_EQ(imap::normalize_header_value("Fr\0om\0\0 x\0"s), "Fr om x");
  EXPECT_EQ(imap::normalize_header_value("=?utf-8?Q?a=00b?="s), "a b");
  // The same rule has to hold on the path that starts from raw bytes.
  EXPECT_EQ(imap::decode_header("Subject: Hi\0there\r\n\r\n"s, "subject"), "Hi there");
}

TEST(DecodeHeader, EncodedWordsAreDecodedFromTheRawBytes) {
  // The byte F6 stands once inside an encoded word and once in ordinary text, since the two are
  // decoded by different rules.
  const std::string raw = "Subject: =?iso-8859-1?Q?Fr\xF6sche?= und \xF6\r\n\r\n";
  // A raw byte that is not UTF-8, in a message that names no charset, is windows-1252.
  EXPECT_EQ(imap::decode_header(raw, "subject"), "Fr\xC3\xB6sche und \xC3\xB6");
  // parse_header_raw gives text, where the byte is already U+FFFD: read as Latin-1 it is "ï¿½".
  EXPECT_EQ(imap::normalize_header_value(imap::parse_header_raw(raw, "subject")),
            "Fr\xC3\xAF\xC2\xBF\xC2\xBDsche und \xEF\xBF\xBD");
  // Ordinary text next to a word is read on its own: a stray lead byte does
  // not combine with the word's decoded bytes.
  EXPECT_EQ(imap::normalize_header_value("\xC3=?utf-8?Q?=A9?="), "\xC3\x83\xEF\xBF\xBD");
  // A field that is not there gives an empty string here too.
  EXPECT_EQ(imap::decode_header(raw, "to"), "");
}

// A raw header byte that is not UTF-8 is read in the charset of the
// message's first part that names one, looked for on Content-Type lines and
// their folds only.
TEST(DecodeHeader, RawBytesOfAMultipartAreReadInItsFirstPartsCharset) {
  // The byte F0 shows which charset was used: it is D0 9F in UTF-8 when read as KOI8-R, CF 80 as
  // ISO-8859-7 and C3 B0 as windows-1252, the fallback. The top-level Content-Type names no
  // charset, so one can come only from a part.
  const std::string head = "Subject: \xF0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  // Four such lines with their CRLFs put 80,008 bytes before the part. The search has to have
  // given up by then, so that row expects the fallback although the part names KOI8-R.
  const std::string many(20'000, 'x');
  const struct {
    const char* name;
    std::string body;
    const char* subject;
  } cases[] = {
      {"on the Content-Type line", "--b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\nx\r\n--b--\r\n", "\xD0\x9F"},
      {"on a fold", "--b\r\nContent-Type: text/plain;\r\n\tcharset=\"iso-8859-7\"\r\n\r\nx\r\n--b--\r\n", "\xCF\x80"},
      {"after text that names one elsewhere",
       "charset=koi8-r and charset=koi8-r\r\n--b\r\nX-Note: charset=koi8-r\r\nContent-Type: text/plain; charset=iso-8859-7\r\n\r\nx\r\n--b--\r\n",
       "\xCF\x80"},
      {"after a long line of many mentions",
       [&] {
         std::string line;
         // Adds 15 bytes a turn, 30,000 in all, on one line that is not a Content-Type line. The
         // search must get past these mentions and still find the part behind them.
         for (int i = 0; i < 2'000; ++i) line += "charset=koi8-r ";
         return line + "\r\n--b\r\nContent-Type: text/plain; charset=iso-8859-7\r\n\r\nx\r\n--b--\r\n";
       }(),
       "\xCF\x80"},
      {"beyond the first lines", many + "\r\n" + many + "\r\n" + many + "\r\n" + many + "\r\n--b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\nx\r\n",
       "\xC3\xB0"},
      {"named nowhere", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--\r\n", "\xC3\xB0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imap::decode_header(head + c.body, "subject"), c.subject) << c.name;
  }
}

TEST(DecodeBytesWithCharset, InvalidBytesOfAnyCharsetBecomeReplacementCharacters) {
  // The literal is split because a hex escape takes as many hex digits as follow, so an adjoining
  // b would become part of it.
  EXPECT_EQ(imap::decode_bytes_with_charset("a\xFF" "b", "utf-8"), "a\xEF\xBF\xBD" "b");
  // In Shift_JIS 82 is the first byte of a pair; cut off at the end of the input it becomes a
  // single U+FFFD.
  EXPECT_EQ(imap::decode_bytes_with_charset("a\x82", "shift_jis"), "a\xEF\xBF\xBD");
  // The label is trimmed and matched in any case.
  EXPECT_EQ(imap::decode_bytes_with_charset("\xFF", "  ISO-8859-1 "), "\xC3\xBF");
}

struct StripCase {
  // The three strippers have the same signature, so a plain function pointer lets one table cover
  // them.
  std::string (*strip)(std::string_view);
  const char* input;
  const char* expected;
};

class Strippers : public ::testing::TestWithParam<StripCase> {};

TEST_P(Strippers, RemoveOnlyTheirOwnSyntax) {
  EXPECT_EQ(GetParam().strip(GetParam().input), GetParam().expected) << GetParam().input;
}

// Only the construct itself goes, so the spaces on both sides of a comment stay: "a (b (c) d) e"
// gives "a  e". Comments nest, a backslash escapes the next character, and an unclosed comment or
// string runs to the end. strip_comments pays no heed to quotes, so the order of calls matters:
// for "\"a(\" b" it leaves "\"a", which strip_quoted_strings then empties, while the other order
// keeps " b". Encoded words go by shape alone, whether or not the charset exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, Strippers,
    ::testing::Values(StripCase{imap::strip_comments, "a (b (c) d) e", "a  e"},
                      StripCase{imap::strip_comments, "(x\\)y) z", " z"},
                      StripCase{imap::strip_comments, "a) b", "a) b"},
                      StripCase{imap::strip_comments, "a (b\\", "a "},
                      StripCase{imap::strip_comments, "\"(quoted)\" x", "\"\" x"},
                      StripCase{imap::strip_quoted_strings, "\"Doe, Jane\" <jane@example.com>", " <jane@example.com>"},
                      StripCase{imap::strip_quoted_strings, "\"a \\\" b\" c", " c"},
                      StripCase{imap::strip_quoted_strings, "x \"open", "x "},
                      StripCase{imap::strip_quoted_strings, "x \"a\\", "x "},
                      StripCase{imap::strip_encoded_words, "=?utf-8?Q?Jane_Doe?= <jane@example.com>", " <jane@example.com>"},
                      StripCase{imap::strip_encoded_words, "a =?x?y?z?= b", "a  b"},
                      StripCase{imap::strip_encoded_words, "a =?x?y b", "a =?x?y b"}));

TEST(HeaderDecoding, FixtureHeadersDecodeToReadableText) {
  std::string raw = to_crlf(read_mail_fixture("newsletter_multipart.eml"));
  // Takes the same two steps a caller would, first the unfolded raw value and then its decoding.
  auto decoded = [&](const char* name) { return imap::normalize_header_value(imap::parse_header_raw(raw, name)); };
  EXPECT_EQ(decoded("from"), "Caf\xC3\xA9 Weekly <news@example.com>");
  EXPECT_EQ(decoded("subject"), "This week at the caf\xC3\xA9");
  EXPECT_EQ(decoded("list-unsubscribe"),
            "<mailto:unsubscribe@news.example.com?subject=unsubscribe>, "
            "<https://news.example.com/unsubscribe?u=abc&id=123>");
  // A long trace header comes out as a single line, with each fold reduced to one space.
  EXPECT_EQ(decoded("received"),
            "from mail123.atl11.mcsv.net (mail123.atl11.mcsv.net [198.2.139.123]) by mx.example.org with ESMTPS id "
            "abc123 for <alice@example.org>; Tue, 03 Jun 2025 14:02:11 +0000");

  // Used with its stored line ends, unlike the newsletter above.
  std::string nested = read_mail_fixture("nested_multipart.eml");
  EXPECT_EQ(imap::normalize_header_value(imap::parse_header_raw(nested, "cc")),
            "J\xC3\xBCrgen M\xC3\xBCller <juergen@example.net>");
  EXPECT_EQ(imap::normalize_header_value(imap::parse_header_raw(nested, "subject")),
            "Ihre Bestellung \xE2\x82\xAC unterwegs");
  // MIME part headers below the top-level block are not headers of the message.
  EXPECT_EQ(imap::parse_header_raw(nested, "content-transfer-encoding"), "");
}

}  // namespace
