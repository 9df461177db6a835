#include <gtest/gtest.h>

#include <tuple>

#include "imap/analysis.h"
#include "mail_fixture.h"

namespace {

using Links = std::vector<std::string>;

// A fixture split the way an IMAP answer carries it: header part, then body part.
imap::MessageAnalysis analyse(const std::string& raw) {
  std::size_t cut = raw.find("\r\n\r\n");
  cut = cut == std::string::npos ? raw.size() : cut + 4;
  return imap::analyse_message(std::string_view(raw).substr(0, cut), std::string_view(raw).substr(cut),
                               imap::icloud_auth_results_trust());
}

struct FixtureCase {
  const char* fixture;
  const char* from;
  const char* subject;
  const char* sender_name;
  std::optional<std::string> sender_email;
  Links links;
  std::optional<bool> inbound_authenticated;
};

class AnalysedFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(AnalysedFixture, Fields) {
  const auto& c = GetParam();
  imap::MessageAnalysis a = analyse(to_crlf(read_mail_fixture(c.fixture)));
  EXPECT_EQ(a.from, c.from);
  EXPECT_EQ(a.subject, c.subject);
  EXPECT_EQ(imap::extract_sender_name(a.from), c.sender_name);
  EXPECT_EQ(imap::extract_sender_email(a.from), c.sender_email);
  EXPECT_EQ(a.unsubscribe_links, c.links);
  EXPECT_EQ(a.inbound_authenticated, c.inbound_authenticated);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AnalysedFixture,
    ::testing::Values(
        // 8-bit bytes written raw inside encoded words are read in the word's charset.
        FixtureCase{"raw8bit_latin1.eml", "Fr\xC3\xB6sch <frosch@example.de>", "Die Hasen und die Fr\xC3\xB6sche",
                    "Fr\xC3\xB6sch", "frosch@example.de", {}, std::nullopt},
        FixtureCase{"raw8bit_windows1252.eml", "Ren\xC3\xA9" "e \xE2\x80\x9CRen\xE2\x80\x9D <renee@example.fr>",
                    "Caf\xC3\xA9 \xE2\x80\x93 Men\xC3\xBC", "Ren\xC3\xA9" "e \xE2\x80\x9CRen\xE2\x80\x9D",
                    "renee@example.fr", {}, std::nullopt},
        FixtureCase{"raw8bit_koi8r.eml", "\xD0\x9E\xD0\xBB\xD1\x8C\xD0\xB3\xD0\xB0 <olga@example.ru>",
                    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\x9E\xD0\xBB\xD1\x8C\xD0\xB3\xD0\xB0",
                    "olga@example.ru", {}, std::nullopt},
        // "address (Name)": the comment is the name, never part of the address.
        FixtureCase{"comment_sender_named.eml", "someone@example.com (Some Name)", "Old-style sender", "Some Name",
                    "someone@example.com", {}, true},
        FixtureCase{"comment_sender_unnamed.eml", "someone@example.com ( )", "Empty comment", "someone",
                    "someone@example.com", {}, true},
        // A row of dashes is no boundary: the soft-broken link after it is joined.
        FixtureCase{"dash_row_qp.eml", "News <news@example.com>", "Issue 7", "News", "news@example.com",
                    {"http://news.example.com/unsubscribe?u=7"}, std::nullopt},
        // Unsubscribe wording in the header block does not make the List-Archive URL a link.
        FixtureCase{"list_archive.eml", "Dev List <dev@lists.example.org>", "Release notes", "Dev List",
                    "dev@lists.example.org", {}, std::nullopt}));

TEST(AnalyseMessage, AgreesWithTheSingleFunctions) {
  for (const char* name : {"newsletter_multipart.eml", "nested_multipart.eml", "html_only.eml", "personal.eml",
                           "auto_reply.eml", "list_post.eml"}) {
    std::string raw = to_crlf(read_mail_fixture(name));
    imap::MessageAnalysis a = analyse(raw);
    auto decoded = [&](const char* h) { return imap::decode_header(raw, h); };
    auto opt = [&](const char* h) -> std::optional<std::string> {
      std::string v = decoded(h);
      if (v.empty()) return std::nullopt;
      return v;
    };
    EXPECT_EQ(a.from, decoded("from")) << name;
    EXPECT_EQ(a.to, decoded("to")) << name;
    EXPECT_EQ(a.cc, opt("cc")) << name;
    EXPECT_EQ(a.message_id, opt("message-id")) << name;
    EXPECT_EQ(a.list_post, opt("list-post")) << name;
    EXPECT_EQ(a.list_id, imap::extract_list_id(raw)) << name;
    EXPECT_EQ(a.unsubscribe_links, imap::extract_unsubscribe_links(raw)) << name;
    EXPECT_EQ(a.one_click_unsubscribe_url, imap::extract_one_click_unsubscribe_url(raw)) << name;
    EXPECT_EQ(a.body, imap::extract_body_text(raw).value_or("")) << name;
    EXPECT_EQ(a.subscription_score, imap::score_subscription(raw)) << name;
    auto flags = imap::detect_auto_flags(raw);
    EXPECT_EQ(a.auto_flags.auto_submitted, flags.auto_submitted) << name;
    EXPECT_EQ(a.auto_flags.bulk, flags.bulk) << name;
    EXPECT_EQ(a.inbound_authenticated,
              imap::detect_inbound_authenticated(raw, a.from, imap::icloud_auth_results_trust()))
        << name;
  }
}

// Header and body in separate buffers (as the IMAP client hands them over)
// are read as the same message as the two joined in one buffer.
TEST(AnalyseMessage, SeparatePartsReadAsTheJoinedMessage) {
  auto fields = [](const imap::MessageAnalysis& a) {
    return std::make_tuple(a.from, a.subject, a.to, a.cc, a.list_id, a.unsubscribe_links, a.one_click_unsubscribe_url,
                           a.message_id, a.body, a.subscription_score, a.auto_flags.bulk, a.inbound_authenticated,
                           a.list_unsubscribe);
  };
  const std::string list = "From: News <news@example.com>\r\nList-Unsubscribe: <https://u.example.com/h>\r\n"
                           "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\nList-Id: <n.example.com>\r\n";
  // Unsubscribe wording just past the scored window, after non-ASCII text.
  std::string long_body = "Gr\xC3\xBC\xC3\x9F" + std::string(20'000, 'x') + " password reset\r\n" +
                          std::string(600'000, 'y') + "\r\nUnsubscribe: https://u.example.com/b\r\n";
  std::vector<std::string> messages;
  for (const char* name : {"nested_multipart.eml", "newsletter_multipart.eml", "personal.eml", "list_post.eml"})
    messages.push_back(to_crlf(read_mail_fixture(name)));
  messages.push_back(list + "\r\n" + long_body);
  messages.push_back(list + "\r\nList-Unsubscribe: <https://u.example.com/in-body>\r\n");
  messages.push_back(list + "\r\n List-Unsubscribe: <https://u.example.com/continued>\r\n");  // body starts with a space
  messages.push_back("From: a@example.com\nList-Unsubscribe: <https://u.example.com/lf>\n\nbody\r\n\r\nmore\r\n");
  messages.push_back(list + "\r\ncaf\xE9 https://u.example.com/latin1 unsubscribe\r\n");
  for (const std::string& raw : messages) {
    std::size_t cut = raw.find("\r\n\r\n");
    if (raw.find("\n\n") < cut) cut = raw.find("\n\n") - 2;
    cut += 4;
    const std::string header = raw.substr(0, cut), rest = raw.substr(cut);
    auto apart = imap::analyse_message(header, rest, imap::icloud_auth_results_trust());
    auto joined = imap::analyse_message(raw, "", imap::icloud_auth_results_trust());
    EXPECT_EQ(fields(apart), fields(joined)) << raw.substr(0, 120);
  }
}

// Only the message's own List-Unsubscribe header makes it a subscription's
// mail: a forward quoting a newsletter's footer or its headers has links
// from its body, and no header of its own.
TEST(AnalyseMessage, OnlyTheHeaderSaysTheMessageHasAListUnsubscribe) {
  struct Case {
    const char* name;
    std::string raw;
    bool list_unsubscribe;
    bool has_links;
  } cases[] = {
      {"the header", "From: n@news.example\r\nList-Unsubscribe: <https://news.example/u>\r\n\r\nHi\r\n", true, true},
      {"a folded header", "From: n@news.example\r\nList-Unsubscribe:\r\n <https://news.example/u>\r\n\r\nHi\r\n", true, true},
      {"an empty header", "From: n@news.example\r\nList-Unsubscribe: \r\n\r\nHi\r\n", false, false},
      {"only the one-click header", "From: n@news.example\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\nHi\r\n",
       false, false},
      {"a forward quoting the headers",
       "From: me@home.example\r\nTo: colleague@corp.example, me@home.example\r\n\r\n---- Forwarded ----\r\n"
       "List-Unsubscribe: <https://news.example/u>\r\n",
       false, true},
      {"a forward quoting the footer",
       "From: colleague@corp.example\r\nTo: me@home.example\r\n\r\n> To unsubscribe, visit https://news.example/u\r\n", false,
       true},
  };
  for (const auto& c : cases) {
    auto a = analyse(c.raw);
    EXPECT_EQ(a.list_unsubscribe, c.list_unsubscribe) << c.name;
    EXPECT_EQ(!a.unsubscribe_links.empty(), c.has_links) << c.name;
  }
}

TEST(AnalyseMessage, BytesThatAreNotUtf8AreReadAsWindows1252AndNoSenderStopsEarly) {
  // Under a utf-8 label, each byte outside a UTF-8 sequence is windows-1252.
  imap::MessageAnalysis a =
      analyse("From: a@example.com\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ncaf\xE9 \xE2\x82\xAC\r\n");
  EXPECT_EQ(a.body, "caf\xC3\xA9 \xE2\x82\xAC");
  // Without a charset, bytes that are not UTF-8 are read as windows-1252.
  EXPECT_EQ(analyse("From: a@example.com\r\n\r\ncaf\xE9 \x80\r\n").body, "caf\xC3\xA9 \xE2\x82\xAC");
  imap::MessageAnalysis none = analyse("To: a@example.com\r\nSubject: x\r\n\r\nbody\r\n");
  EXPECT_EQ(none.from, "");
  EXPECT_EQ(none.subject, "");
}

TEST(AnalyseMessage, SenderDifferingOnlyInCaseIsLeftOut) {
  EXPECT_EQ(analyse("From: A <a@example.com>\r\nSender: a <A@EXAMPLE.COM>\r\n\r\nx").sender, std::nullopt);
  EXPECT_EQ(analyse("From: A <a@example.com>\r\nSender: list@example.com\r\n\r\nx").sender, "list@example.com");
}

}  // namespace
