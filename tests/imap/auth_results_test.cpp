/*
 * Checks how the Authentication-Results header of a received message becomes a verdict: true,
 * false or no value. Table rows feed two parameterized suites, one for the parser of a single
 * header value and one for the whole path from raw headers and a From value. A trust policy
 * decides first whether the header may be believed at all, and after that a passing result counts
 * only if its domain is aligned with the From domain. False means there was evidence that does not
 * hold, while no value means there was nothing to judge. The small tag and domain helpers are
 * tested on their own, and fixture messages close the file.
 */
#include <gtest/gtest.h>

#include "imap/analysis.h"
#include "mail_fixture.h"

namespace {

using Verdict = std::optional<bool>;
// These are references, so &kGmail in the tables is the address of the object the function
// returned, which must live as long as the tests.
const imap::AuthResultsTrust& kGmail = imap::gmail_auth_results_trust();
const imap::AuthResultsTrust& kIcloud = imap::icloud_auth_results_trust();
const imap::AuthResultsTrust& kOutlook = imap::outlook_auth_results_trust();

struct ResultsCase {
  const char* what;
  // A pointer because the row is copied into the test parameter and a reference member would make
  // it unassignable; it is dereferenced without a check, so it may not be null.
  const imap::AuthResultsTrust* trust;
  const char* value;
  // The bare domain of the sender, already cut out of the address, unlike the from field of
  // InboundCase.
  const char* from_domain;
  Verdict expected;
};

// Holds no state; it gives the Trust and Alignment tables a common test body.
class ParseAuthenticationResults : public ::testing::TestWithParam<ResultsCase> {};

TEST_P(ParseAuthenticationResults, Verdict) {
  const auto& c = GetParam();
  EXPECT_EQ(imap::parse_authentication_results(c.value, c.from_domain, *c.trust), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Trust, ParseAuthenticationResults,
    ::testing::Values(
        ResultsCase{"gmail id, other case", &kGmail, "MX.Google.COM; dkim=pass header.d=x.com", "x.com", true},
        ResultsCase{"gmail, other server", &kGmail, "mx.evil.example; dkim=pass header.d=x.com", "x.com", false},
        ResultsCase{"gmail id with version", &kGmail, "mx.google.com 1; dkim=pass header.d=x.com", "x.com", false},
        ResultsCase{"icloud host under domain", &kIcloud, "dkim-verifier.icloud.com; dkim=pass header.d=x.com", "x.com",
                    true},
        ResultsCase{"icloud bare domain, trailing dot", &kIcloud, "ME.com.; spf=pass smtp.mailfrom=x.com", "x.com", true},
        ResultsCase{"icloud, other domain", &kIcloud, "mx.notmyicloud.com; dkim=pass header.d=x.com", "x.com", false},
        ResultsCase{"icloud, look-alike suffix", &kIcloud, "evilicloud.com; dkim=pass header.d=x.com", "x.com", false},
        ResultsCase{"icloud id with version", &kIcloud, "mx.icloud.com 1; dkim=pass header.d=x.com", "x.com", false},
        ResultsCase{"no authserv-id", &kIcloud, "dkim=pass header.d=x.com", "x.com", false},
        ResultsCase{"empty authserv-id", &kGmail, "; dkim=pass header.d=x.com", "x.com", false},
        ResultsCase{"authserv-id none", &kOutlook, "none; compauth=pass", "x.com", false},
        ResultsCase{"outlook starts with a result", &kOutlook,
                    "spf=pass smtp.mailfrom=x.com; compauth=pass reason=100", "x.com", true},
        ResultsCase{"outlook any compauth result opens the gate", &kOutlook,
                    "spf=none; dkim=pass header.d=x.com; compauth=fail", "x.com", true},
        ResultsCase{"outlook without compauth", &kOutlook, "spf=pass smtp.mailfrom=x.com", "x.com", false},
        ResultsCase{"outlook empty first element", &kOutlook, "; dkim=pass header.d=x.com compauth=pass", "x.com",
                    true}));

// Alignment works in both directions: mail.x.com signs for x.com, and x.com for news.x.com, but
// evilx.com is not below x.com. If header.d is present, header.i is not consulted, so d=y.com with
// i=@x.com fails. One unrelated pass does not end the search, since an aligned spf after it still
// gives true. A semicolon inside a comment or a quoted string does not split the results. Property
// names are case-sensitive, so Header.D is not found and the pass has no domain to align.
INSTANTIATE_TEST_SUITE_P(
    Alignment, ParseAuthenticationResults,
    ::testing::Values(
        ResultsCase{"dkim subdomain of from", &kGmail, "mx.google.com; dkim=pass header.d=mail.x.com", "x.com", true},
        ResultsCase{"dkim parent of from", &kGmail, "mx.google.com; dkim=pass header.d=x.com", "news.x.com", true},
        ResultsCase{"case and trailing dot", &kGmail, "mx.google.com; dkim=pass header.d=X.COM.", "x.com", true},
        ResultsCase{"dkim header.i", &kGmail, "mx.google.com; dkim=pass header.i=@x.com", "x.com", true},
        ResultsCase{"header.d wins over header.i", &kGmail, "mx.google.com; dkim=pass header.d=y.com header.i=@x.com",
                    "x.com", false},
        ResultsCase{"unrelated dkim, aligned spf later", &kGmail,
                    "mx.google.com; dkim=pass header.d=esp.example; spf=pass smtp.mailfrom=bounce@x.com", "x.com",
                    true},
        ResultsCase{"dmarc header.from", &kGmail, "mx.google.com; dmarc=pass (p=NONE) header.from=x.com", "x.com",
                    true},
        ResultsCase{"look-alike domain", &kGmail, "mx.google.com; dkim=pass header.d=evilx.com", "x.com", false},
        ResultsCase{"dkim fail", &kGmail, "mx.google.com; dkim=fail header.d=x.com", "x.com", false},
        ResultsCase{"only arc", &kGmail, "mx.google.com; arc=pass", "x.com", std::nullopt},
        ResultsCase{"no method results", &kGmail, "mx.google.com", "x.com", std::nullopt},
        ResultsCase{"capitalised property", &kGmail, "mx.google.com; dkim=pass Header.D=x.com", "x.com", false},
        ResultsCase{"quoted value", &kGmail, "mx.google.com; dkim=pass header.d=\"x.com\";", "x.com", true},
        ResultsCase{"';' in a comment", &kGmail, "mx.google.com; dkim=pass (a; b) header.d=x.com", "x.com", true},
        ResultsCase{"';' in a quoted string", &kGmail, "mx.google.com; dkim=pass reason=\"a;b\" header.d=x.com",
                    "x.com", true},
        ResultsCase{"white space only", &kGmail, "   ", "x.com", std::nullopt}));

TEST(AuthTags, ValuesAndDomains) {
  std::vector<std::string_view> tokens = {"dkim=pass", "header.d=\"x.com\",", "header.i=", "Header.b=abc"};
  // The quotes and the comma after them are cut off, leaving the bare value.
  EXPECT_EQ(imap::extract_auth_tag(tokens, "header.d"), "x.com");
  // A tag that is there but empty gives an empty string; no value is kept for a tag that is not
  // found, as with the capitalised name below.
  EXPECT_EQ(imap::extract_auth_tag(tokens, "header.i"), "");
  EXPECT_EQ(imap::extract_auth_tag(tokens, "header.b"), std::nullopt);
  // Spaces, the leading @ and the final dot go, and the rest is lower-cased. With a local part in
  // front, what follows the @ is kept.
  EXPECT_EQ(imap::domain_from_tag_value(" @X.com. "), "x.com");
  EXPECT_EQ(imap::domain_from_tag_value("bounce@mail.X.com"), "mail.x.com");
  // Nothing is left after the @, so there is no domain, rather than an empty one that could later
  // be compared.
  EXPECT_EQ(imap::domain_from_tag_value("@"), std::nullopt);
  EXPECT_TRUE(imap::domains_aligned("a.b.x.com", "X.com."));
  // Two empty names are equal but must not count as aligned, or a result without a domain would
  // match a sender without one.
  EXPECT_FALSE(imap::domains_aligned("", ""));
  // The ending matches but no dot comes before it, so this is a different domain.
  EXPECT_FALSE(imap::domains_aligned("ax.com", "x.com"));
}

struct InboundCase {
  const char* what;
  const imap::AuthResultsTrust* trust;
  const char* headers;
  // The From value is passed on its own and not read from headers, which is why the rows have no
  // From line there.
  const char* from;
  Verdict expected;
};

class DetectInboundAuthenticated : public ::testing::TestWithParam<InboundCase> {};

TEST_P(DetectInboundAuthenticated, Verdict) {
  const auto& c = GetParam();
  // Rows are written with bare line feeds and get the CRLF line ends of mail here.
  EXPECT_EQ(imap::detect_inbound_authenticated(to_crlf(c.headers), c.from, *c.trust), c.expected) << c.what;
}

// Only the topmost Authentication-Results header is read: the receiving server puts its own on
// top, so one further down may have come with the message. Hence fail above pass gives false. More
// than one From address gives false even when both are aligned, whereas a From value without an
// address gives no verdict. An address inside the display name is ignored and the real one is
// compared. Outlook needs a second header besides compauth, and without it the verdict is false.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectInboundAuthenticated,
    ::testing::Values(
        InboundCase{"no header", &kGmail, "Subject: x\n", "a@x.com", std::nullopt},
        InboundCase{"folded header", &kGmail, "Authentication-Results: mx.google.com;\n dkim=pass header.d=x.com\n",
                    "Ann <a@x.com>", true},
        InboundCase{"only the first header counts", &kGmail,
                    "Authentication-Results: mx.google.com; dkim=fail header.d=x.com\n"
                    "Authentication-Results: mx.google.com; dkim=pass header.d=x.com\n",
                    "a@x.com", false},
        InboundCase{"two From addresses", &kGmail, "Authentication-Results: mx.google.com; dkim=pass header.d=x.com\n",
                    "a@x.com, b@x.com", false},
        InboundCase{"address hidden in display name", &kGmail,
                    "Authentication-Results: mx.google.com; dkim=pass header.d=x.com\n",
                    "\"a@x.com\" <attacker@evil.example>", false},
        InboundCase{"bracketed address in display name", &kGmail,
                    "Authentication-Results: mx.google.com; dkim=pass header.d=x.com\n",
                    "\"<a@x.com>\" <attacker@evil.example>", false},
        InboundCase{"no From address", &kGmail, "Authentication-Results: mx.google.com; dkim=pass header.d=x.com\n",
                    "Undisclosed", std::nullopt},
        InboundCase{"outlook without required header", &kOutlook,
                    "Authentication-Results: spf=pass smtp.mailfrom=x.com; compauth=pass\n", "a@x.com", false},
        InboundCase{"outlook with required header", &kOutlook,
                    "Authentication-Results: spf=pass smtp.mailfrom=x.com; compauth=pass\n"
                    "X-MS-Exchange-Organization-AuthAs: Anonymous\n",
                    "a@x.com", true},
        // Header lines that appear only in the body are not headers.
        InboundCase{"header posing in the body", &kGmail,
                    "Subject: x\n\nAuthentication-Results: mx.google.com; dkim=pass header.d=x.com\n", "a@x.com",
                    std::nullopt},
        InboundCase{"required header posing in the body", &kOutlook,
                    "Authentication-Results: spf=pass smtp.mailfrom=x.com; compauth=pass\n\n"
                    "X-MS-Exchange-Organization-AuthAs: Anonymous\n",
                    "a@x.com", false}));

TEST(DetectInboundAuthenticated, FixtureMessages) {
  std::string newsletter = to_crlf(read_mail_fixture("newsletter_multipart.eml"));
  // Unfolds the header and then decodes its encoded words, in that order, to get the From value
  // the detector expects.
  std::string from = imap::normalize_header_value(imap::parse_header_raw(newsletter, "from"));
  EXPECT_EQ(imap::detect_inbound_authenticated(newsletter, from, kIcloud), true);
  // The message is the same as above; only the policy differs, so this false comes from the trust
  // gate and not from alignment.
  EXPECT_EQ(imap::detect_inbound_authenticated(newsletter, from, kGmail), false);
  EXPECT_EQ(imap::detect_inbound_authenticated(newsletter, from, kOutlook), false);

  std::string personal = read_mail_fixture("personal.eml");
  // This fixture goes in with the line ends it is stored with, not through to_crlf.
  EXPECT_EQ(imap::detect_inbound_authenticated(personal, "Dave <dave@example.net>", kGmail), true);
  // Here the policy fits and only the sender's domain has changed, so alignment alone turns the
  // verdict.
  EXPECT_EQ(imap::detect_inbound_authenticated(personal, "Dave <dave@other.example>", kGmail), false);
  EXPECT_EQ(imap::detect_inbound_authenticated(personal, "Dave <dave@example.net>", kIcloud), false);

  std::string forged = read_mail_fixture("forged_in_body.eml");
  // No value, as in the row without a header, and not false: lines in the body are no evidence
  // either way.
  EXPECT_EQ(imap::detect_inbound_authenticated(forged, "\"Your Bank\" <alerts@bank.example>", kIcloud),
            std::nullopt);
}

}  // namespace
