/*
 * Pins down what the extraction functions read from mail: sender, recipients, list id, list post
 * address, body text and automatic-mail flags. The tables of cases run through parameterised
 * tests, so a new rule is a new row. An address, id or body that cannot be found is std::nullopt,
 * while recipients give an empty list. The sender and recipient functions take one header value,
 * which the last test obtains by passing the result of parse_header_raw through
 * normalize_header_value; list id, body and flags are read from the raw text.
 */
#include <gtest/gtest.h>

#include "imap/analysis.h"
#include "mail_fixture.h"

namespace {

using Opt = std::optional<std::string>;

// The name keeps its case while the address is lower-cased, so the two expected values can differ
// for the same letters.
struct SenderCase {
  const char* from;
  const char* name;
  // std::nullopt when nothing in the value has an @, even inside angle brackets: "Team <noreply>"
  // has a name but no address.
  Opt email;
};

class Sender : public ::testing::TestWithParam<SenderCase> {};

TEST_P(Sender, NameAndAddress) {
  EXPECT_EQ(imap::extract_sender_name(GetParam().from), GetParam().name) << GetParam().from;
  EXPECT_EQ(imap::extract_sender_email(GetParam().from), GetParam().email) << GetParam().from;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Sender,
    ::testing::Values(SenderCase{"\"Jane Doe\" <Jane.Doe@Example.COM>", "Jane Doe", "jane.doe@example.com"},
                      SenderCase{"jane@example.com", "jane", "jane@example.com"},
                      SenderCase{"Undisclosed sender", "Undisclosed sender", std::nullopt},
                      SenderCase{"\"\" <bob@example.com>", "bob", "bob@example.com"},
                      SenderCase{"  <bob@example.com>", "bob", "bob@example.com"},
                      SenderCase{"Bob <bob@example.com", "Bob", "bob@example.com"},
                      SenderCase{"Team <noreply>", "Team", std::nullopt},
                      SenderCase{"\xC3\x89mile <\xC3\x89MILE@example.fr>", "\xC3\x89mile", "\xC3\xA9mile@example.fr"},
                      // Comments: the old "address (Name)" form, nested and escaped ones, none in quotes.
                      SenderCase{"Someone@Example.com (Some Name)", "Some Name", "someone@example.com"},
                      SenderCase{"(Some Name) someone@example.com", "Some Name", "someone@example.com"},
                      SenderCase{"a@example.com (Ann (Sales) \\) B)", "Ann (Sales) ) B", "a@example.com"},
                      SenderCase{"a@example.com (unclosed", "unclosed", "a@example.com"},
                      SenderCase{"<a@example.com> (Ann)", "Ann", "a@example.com"},
                      SenderCase{"Ann <a@example.com> (Sales)", "Ann", "a@example.com"},
                      SenderCase{"\"Bob (\" <bob@example.com>", "Bob (", "bob@example.com"},
                      SenderCase{"Undisclosed (none)", "Undisclosed (none)", std::nullopt}));

struct EmailsCase {
  const char* value;
  // Order and repetition count: the same address twice in the value gives two entries.
  std::vector<std::string> expected;
};

class EmailsFromHeader : public ::testing::TestWithParam<EmailsCase> {};

TEST_P(EmailsFromHeader, CollectsAddressesInOrder) {
  EXPECT_EQ(imap::extract_emails_from_header(GetParam().value), GetParam().expected) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmailsFromHeader,
    ::testing::Values(
        EmailsCase{"A <a@x.com>, \"B, C\" <B@Y.com>", {"a@x.com", "b@y.com"}},
        EmailsCase{"a@x.com, B@y.com", {"a@x.com", "b@y.com"}},
        EmailsCase{"Jane jane@x.com, bob@y.com", {"bob@y.com"}},
        // Once a bracketed address exists, bare ones are not collected.
        EmailsCase{"bare@x.com, Bob <bob@y.com>", {"bob@y.com"}},
        EmailsCase{"a@x.com, a@x.com", {"a@x.com", "a@x.com"}},
        EmailsCase{"Team <noreply>, <not-an-address>", {}},
        EmailsCase{"", {}}));

struct ListIdCase {
  const char* headers;
  Opt expected;
};

class ListId : public ::testing::TestWithParam<ListIdCase> {};

// Each block is read with LF and again with CRLF line ends, and no carriage return may show up in
// the id.
TEST_P(ListId, ReadsTheFirstListIdField) {
  EXPECT_EQ(imap::extract_list_id(GetParam().headers), GetParam().expected) << GetParam().headers;
  EXPECT_EQ(imap::extract_list_id(to_crlf(GetParam().headers)), GetParam().expected) << GetParam().headers;
}

// The text in angle brackets wins over the description before it, and its case is kept, unlike
// that of addresses. Without a proper pair of brackets the trimmed value is the id, as in "> odd
// <". The first field decides even when it is empty, so a later List-Id does not stand in for it.
// The block needs no closing blank line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListId,
    ::testing::Values(ListIdCase{"List-Id: Weekly News <Weekly.News.Example.com>\n", "Weekly.News.Example.com"},
                      ListIdCase{"list-id:   plain-id.example.org  \n", "plain-id.example.org"},
                      // Folded: the id is on the continuation line.
                      ListIdCase{"List-Id: Name\n <folded.example.org>\n", "folded.example.org"},
                      ListIdCase{"List-Id: Bug tracker changes - HIGH VOLUME\n\t<bugs.lists.example.org>\nTo: x\n",
                                 "bugs.lists.example.org"},
                      ListIdCase{"List-Id:\n <on-the-next-line.example.org>\n", "on-the-next-line.example.org"},
                      ListIdCase{"List-Id:\nList-Id: <later.example.org>\n", std::nullopt},
                      ListIdCase{"List-Id: > odd <\n", "> odd <"},
                      ListIdCase{"Subject: x\n", std::nullopt},
                      // A List-Id line in the body is not a header.
                      ListIdCase{"Subject: x\n\nList-Id: <posing.example.org>\n", std::nullopt}));

TEST(ListPostEmail, FindsTheMailtoAddress) {
  EXPECT_EQ(imap::extract_list_post_email("<mailto:Team@Lists.Example.org>"), "team@lists.example.org");
  // The scheme matches in any case, but the query is not cut off, so a caller gets "?subject=hi"
  // as part of the result.
  EXPECT_EQ(imap::extract_list_post_email("<MAILTO:post@x.org?subject=hi>"), "post@x.org?subject=hi");
  EXPECT_EQ(imap::extract_list_post_email("NO"), std::nullopt);
  EXPECT_EQ(imap::extract_list_post_email("<mailto:nobody>"), std::nullopt);
}

// Only the first blank line separates; later ones belong to the body. White space is trimmed at
// both ends, while the inner line ends keep their CRLF.
TEST(BodyText, IsTheRawBodyAfterTheFirstBlankLine) {
  EXPECT_EQ(imap::extract_body_text("Subject: x\r\n\r\n  Hello\r\n\r\nWorld \r\n"), "Hello\r\n\r\nWorld");
  EXPECT_EQ(imap::extract_body_text("Subject: x\n\nLF only\n"), "LF only");
  // Without a blank line there is no body, which gives the same result as a body of nothing but
  // white space.
  EXPECT_EQ(imap::extract_body_text("Subject: x\nTo: y\n"), std::nullopt);
  EXPECT_EQ(imap::extract_body_text("Subject: x\n\n \t\n"), std::nullopt);
}

TEST(BodyText, MultipartAndEncodedBodiesStayAsTransmitted) {
  // Converted to CRLF because the expected opening below is written with CRLF.
  std::string raw = to_crlf(read_mail_fixture("newsletter_multipart.eml"));
  auto body = imap::extract_body_text(raw);
  // Stops the test here on an empty result, since the lines below dereference it.
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->starts_with("This is a multi-part message in MIME format\r\n\r\n--_----------=_MCPart_1\r\n"));
  EXPECT_NE(body->find("caf=C3=A9"), std::string::npos);
  EXPECT_NE(body->find("PGh0bWw+PGJvZHk+"), std::string::npos);
  // The closing boundary is the very end because the line break after it is trimmed.
  EXPECT_TRUE(body->ends_with("--_----------=_MCPart_1--"));
}

// The limit is 500,000 characters, not bytes.
TEST(BodyText, LongBodiesAreCutAtACharacterBoundary) {
  std::string ascii = "Subject: x\n\n" + std::string(600'000, 'a');
  EXPECT_EQ(imap::extract_body_text(ascii)->size(), 500'000u);

  // Two-byte characters: 500,000 characters are 1,000,000 bytes.
  std::string wide = "Subject: x\n\n";
  // 300,000 characters are below the limit although they take 600,000 bytes, so nothing is cut. A
  // limit in bytes would have stopped at 250,000 characters.
  for (int i = 0; i < 300'000; ++i) wide += "\xC3\xA9";
  auto body = imap::extract_body_text(wide);
  EXPECT_EQ(body->size(), 600'000u);

  // The euro sign is character number 500,000 and takes three bytes: it is kept whole, giving
  // 500,002 bytes, and "tail" is dropped.
  std::string mixed = "Subject: x\n\n" + std::string(499'999, 'a') + "\xE2\x82\xAC" + "tail";
  body = imap::extract_body_text(mixed);
  EXPECT_EQ(body->size(), 499'999u + 3);
  EXPECT_TRUE(body->ends_with("\xE2\x82\xAC"));
}

// The two flags are independent: Precedence sets only bulk, the other two headers only
// auto_submitted.
struct AutoFlagsCase {
  const char* headers;
  bool auto_submitted;
  bool bulk;
};

class AutoFlags : public ::testing::TestWithParam<AutoFlagsCase> {};

TEST_P(AutoFlags, ReadsAutoSubmittedOwnMarkerAndPrecedence) {
  auto flags = imap::detect_auto_flags(GetParam().headers);
  EXPECT_EQ(flags.auto_submitted, GetParam().auto_submitted) << GetParam().headers;
  EXPECT_EQ(flags.bulk, GetParam().bulk) << GetParam().headers;
}

// Auto-Submitted counts unless its value is "no" in any case, and an encoded word is decoded
// before that comparison. The marker header works by presence: any value that is not blank sets
// the flag, even 0. For Precedence the words bulk, list and junk count, and others do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoFlags,
    ::testing::Values(AutoFlagsCase{"Auto-Submitted: no\n", false, false},
                      AutoFlagsCase{"Auto-Submitted: No\n", false, false},
                      AutoFlagsCase{"Auto-Submitted: auto-replied\n", true, false},
                      AutoFlagsCase{"Auto-Submitted: =?utf-8?Q?no?=\n", false, false},
                      AutoFlagsCase{"X-Tandrel-Auto: 0\n", true, false},
                      AutoFlagsCase{"X-Tandrel-Auto:   \n", false, false},
                      AutoFlagsCase{"Precedence: Bulk\n", false, true},
                      AutoFlagsCase{"Precedence: list\n", false, true},
                      AutoFlagsCase{"Precedence: junk\n", false, true},
                      AutoFlagsCase{"Precedence: first-class\n", false, false},
                      AutoFlagsCase{"Subject: hi\n", false, false}));

// The table above registers as Cases/AutoFlags, so this plain suite can share the name without
// mixing fixture classes.
TEST(AutoFlags, FixtureMessages) {
  auto reply = imap::detect_auto_flags(read_mail_fixture("auto_reply.eml"));
  EXPECT_TRUE(reply.auto_submitted);
  EXPECT_TRUE(reply.bulk);
  // The same headers written in the body count for nothing.
  auto forged = imap::detect_auto_flags(to_crlf(read_mail_fixture("forged_in_body.eml")));
  EXPECT_FALSE(forged.auto_submitted);
  EXPECT_FALSE(forged.bulk);
  EXPECT_EQ(imap::extract_list_id(read_mail_fixture("forged_in_body.eml")), std::nullopt);
}

TEST(Signals, FixtureSenderAndRecipients) {
  std::string raw = read_mail_fixture("nested_multipart.eml");
  // Two steps: the raw field is looked up by its lower-case name, then normalised into the text
  // that the extractors expect.
  std::string from = imap::normalize_header_value(imap::parse_header_raw(raw, "from"));
  // The comma is part of the name and must not be taken for a separator between addresses.
  EXPECT_EQ(imap::extract_sender_name(from), "Shop, Beispiel");
  EXPECT_EQ(imap::extract_sender_email(from), "info@shop.example.de");
  std::string to = imap::normalize_header_value(imap::parse_header_raw(raw, "to"));
  EXPECT_EQ(imap::extract_emails_from_header(to), std::vector<std::string>{"anna@example.net"});
  // The list id is taken from the whole message, without the two steps above.
  EXPECT_EQ(imap::extract_list_id(raw), "shop-news.example.de");

  std::string newsletter = read_mail_fixture("newsletter_multipart.eml");
  EXPECT_EQ(imap::extract_sender_name(imap::normalize_header_value(imap::parse_header_raw(newsletter, "from"))),
            "Caf\xC3\xA9 Weekly");
}

}  // namespace
