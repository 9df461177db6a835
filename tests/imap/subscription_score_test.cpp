/*
 * Checks the number that score_subscription gives a message: headers typical of bulk mail raise
 * it, while wording typical of transactional mail lowers it, even below zero. Each table row is
 * scored with LF and with CRLF line ends and must give the same sum. The plain tests add stored
 * messages and Unicode lower-casing.
 */
#include <gtest/gtest.h>

#include "imap/analysis.h"
#include "mail_fixture.h"

namespace {

struct ScoreCase {
  const char* what;
  std::string message;
  int expected;
};

class ScoreSubscription : public ::testing::TestWithParam<ScoreCase> {};

// The second run prefixes "CRLF: " so that a failure shows which line ends caused it.
TEST_P(ScoreSubscription, Score) {
  EXPECT_EQ(imap::score_subscription(GetParam().message), GetParam().expected) << GetParam().what;
  EXPECT_EQ(imap::score_subscription(to_crlf(GetParam().message)), GetParam().expected) << "CRLF: " << GetParam().what;
}

// Ends in a line break so that rows can append header lines directly. The rows fit weights of 50,
// 40, 30 and 20 in this order, which add up to 140.
const std::string kList =
    "List-Unsubscribe: <https://x.example/u>\nList-Id: <l.x.example>\nPrecedence: bulk\nFeedback-ID: 1:2:3\n";

// Signals and penalties add up: 50 for List-Unsubscribe and 40 for List-Id, less 60 for "order",
// leave 30. Body wording counts only near the start: a phrase after 4,000 characters is found, one
// after 5,000 is not. In the "mfa" row a colon or a line break follows the word instead of a
// space, so it scores 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScoreSubscription,
    ::testing::Values(
        ScoreCase{"list headers", kList + "Subject: news\n\nbody\n", 140},
        ScoreCase{"plus mailer and return path",
                  kList + "X-Mailer: Mailchimp Mailer\nReturn-Path: <b@mail1.sendgrid.net>\nSubject: news\n\nbody\n",
                  170},
        ScoreCase{"everything",
                  kList + "X-Mailer: Mailchimp Mailer\nReturn-Path: <b@mail1.sendgrid.net>\n"
                          "Auto-Submitted: auto-generated\nSubject: news\n\nbody\n",
                  180},
        ScoreCase{"all penalties",
                  "Subject: password reset for your order\n\nYour bank statement is ready.\n", -240},
        ScoreCase{"personal", "From: a@x.com\nSubject: Lunch?\n\nAre you free on Friday?\n", 0},
        ScoreCase{"order in subject",
                  "List-Unsubscribe: <https://x.example/u>\nList-Id: <l>\nSubject: Your order shipped\n\nhi\n", 30},
        ScoreCase{"password reset in subject",
                  "List-Unsubscribe: <https://x.example/u>\nList-Id: <l>\nSubject: Password reset\n\nhi\n", -10},
        ScoreCase{"mfa needs spaces on both sides", "Subject: mfa: setup\n\nturn on mfa\n", 0},
        ScoreCase{"mfa with spaces", "Subject: about mfa here\n\nx\n", -100},
        ScoreCase{"phrase after the body window", "Subject: x\n\n" + std::string(5000, 'a') + " receipt\n", 0},
        ScoreCase{"phrase inside the body window", "Subject: x\n\n" + std::string(4000, 'a') + " receipt\n", -60},
        ScoreCase{"no blank line: no header signals, body searched",
                  "List-Unsubscribe: <https://x.example/u>\nSubject: invoice\n", -60},
        ScoreCase{"List-Unsubscribe-Post line first answers for List-Unsubscribe",
                  "List-Unsubscribe-Post: List-Unsubscribe=One-Click\nSubject: x\n\nhi\n", 50},
        ScoreCase{"empty X-Mailer falls back to User-Agent",
                  "X-Mailer:\nUser-Agent: HubSpot\nSubject: x\n\nhi\n", 10},
        ScoreCase{"unknown X-Mailer hides User-Agent", "X-Mailer: Outlook\nUser-Agent: HubSpot\nSubject: x\n\nhi\n",
                  0},
        ScoreCase{"upper-case names and values", "LIST-ID: <L>\nPRECEDENCE: BULK\nSUBJECT: RECEIPT\n\nhi\n", 10},
        ScoreCase{"encoded subject is not decoded", "Subject: =?utf-8?B?UmVjZWlwdA==?=\n\nhi\n", 0},
        ScoreCase{"empty List-Id is absent", "List-Id:\nSubject: x\n\nhi\n", 0},
        // The body is the text after the header block only.
        ScoreCase{"header lines in the body", "Subject: x\n\nList-Id: <l>\nList-Unsubscribe: <https://x/u>\n", 0}));

TEST(ScoreSubscription, FixtureMessages) {
  EXPECT_EQ(imap::score_subscription(to_crlf(read_mail_fixture("newsletter_multipart.eml"))), 170);
  EXPECT_EQ(imap::score_subscription(read_mail_fixture("personal.eml")), 0);
  EXPECT_EQ(imap::score_subscription(read_mail_fixture("html_only.eml")), 60);
}

TEST(ScoreSubscription, NonAsciiTextIsLowerCasedAsUnicode) {
  // KELVIN SIGN lower-cases to "k".
  EXPECT_EQ(imap::score_subscription("Subject: trac\xE2\x84\xAAing number\n\nhi\n"), -60);
}

}  // namespace
