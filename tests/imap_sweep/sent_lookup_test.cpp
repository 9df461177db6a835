// The Sent lookup against a real Dovecot on loopback, whose configuration
// also marks "Outbox Copies" \Sent, and the address extraction it uses.
#include "imap/sent_lookup.h"

#include "imap/recipients.h"
#include "imap_sweep/mailbox_view.h"
#include "peers/icloud_imap_env.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace sweep_test;

namespace {

const std::string kPassword = "abcd-efgh-ijkl-mnop";
// Upper limit on the SentLookup tests in one run, as each takes a user of its own; raise it when
// adding tests beyond that.
constexpr int kUsers = 12;

std::string user_name(int n) { return numbered_user("sent", n); }

// The extra configuration only gives "Outbox Copies" its \Sent mark. A test has to put a message
// there before the lookup can find that mailbox.
class Env : public peers::IcloudImapEnv {
 public:
  Env()
      : IcloudImapEnv(numbered_users("sent", kUsers), kPassword, "tandrel-sent-data",
                      "namespace inbox {\n  mailbox \"Outbox Copies\" {\n    special_use = \\Sent\n  }\n}\n") {}
};

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

// Returns the whole log so far; to look at one test's lines, remember the size first and cut
// there.
std::string log_text() { return peers::read_file(Env::data_dir + "/logs/tandrel.log"); }

using Recipients = std::vector<std::string>;

// Gives each test a fresh user, so folders and messages of one test cannot change which Sent
// mailbox another one finds.
class SentLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so it keeps counting across the fixture objects that gtest creates per test. Running
    // past kUsers fails here instead of using an account that Dovecot was not given.
    static int next = 0;
    ASSERT_LT(next, kUsers);
    user_ = user_name(next++);
    peer_ = Env::peer;
  }
  // The headers go in unchanged, so each needs its own CRLF; an empty string makes a message with
  // neither To nor Cc. Folders are written with a leading dot here, while the lookup reports
  // ".Sent" as "Sent".
  void sent(const std::string& folder, const std::string& message_id, const std::string& headers,
            const std::string& subject = "sent") {
    std::string raw = "From: " + user_ + "\r\n" + headers + "Subject: " + subject + "\r\nMessage-ID: " + message_id +
                      "\r\nDate: Tue, 15 Dec 2026 09:00:00 +0000\r\n\r\nHello\r\n";
    peer_->add_message(user_, raw, std::time(nullptr), false, folder);
  }
  std::expected<imap::SentLookup, std::string> lookup(const std::string& id,
                                                      std::optional<std::string> preferred = std::nullopt) {
    return imap::message_exists_in_sent_sync(user_, kPassword, id, std::move(preferred));
  }

  peers::DovecotPeer* peer_ = nullptr;
  std::string user_;
};

TEST(SentRecipients, AddressesOfOneHeaderValue) {
  struct Case {
    std::string value;
    Recipients expected;
  };
  const std::vector<Case> cases = {
      {"Bob Example <BOB@Example.com>, carol@example.org", {"bob@example.com", "carol@example.org"}},
      {"Team: a@example.com, b@example.com;", {"a@example.com", "b@example.com"}},
      {"Undisclosed recipients:;", {}},
      {"a@@example.com, @example.com, example.com@, a b@example.com", {}},
      {"\"x@evil.example\" <real@example.com>", {"real@example.com"}},
      {"=?utf-8?q?x@evil.example?= <real@example.com>", {"real@example.com"}},
      {"real@example.com (x@evil.example)", {"real@example.com"}},
      {"a@example.com; A@EXAMPLE.com", {"a@example.com"}},
      {"<broken@example.com", {"broken@example.com"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(imap::extract_sent_recipients(c.value), c.expected) << c.value;
  // Compares exact text and keeps the first of each: the second "b" and the second "a" go, while
  // "A" stays beside "a".
  EXPECT_EQ(imap::dedupe_preserve_order({"b", "a", "b", "A", "a"}), (Recipients{"b", "a", "A"}));
}

TEST_F(SentLookup, FoundGivesToThenCcOnceEachAndLeavesTheMessageUnread) {
  // Bob is in To and again in Cc with different case, so the result shows both the merging and the
  // order, To before Cc.
  sent(".Sent", "<r1@mail.test>",
       "To: Bob Example <BOB@Example.com>, carol@example.org\r\nCc: bob@example.com, dan@example.net\r\n");
  auto r = lookup("<r1@mail.test>");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mailbox, "Sent");
  ASSERT_TRUE(r->recipients);
  EXPECT_EQ(*r->recipients, (Recipients{"bob@example.com", "carol@example.org", "dan@example.net"}));
  // The lookup must read headers without setting \Seen on the user's own mail.
  EXPECT_EQ(unread(view(user_, kPassword, "Sent")), 1u);

  // Without brackets it is the same Message-ID.
  auto bare = lookup("r1@mail.test");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->recipients, r->recipients);
}

TEST_F(SentLookup, NotFoundNoHeadersAndTheLowestUid) {
  // Added in this order so that "first" gets the lower UID.
  sent(".Sent", "<twice@mail.test>", "To: first@example.com\r\n", "first");
  sent(".Sent", "<twice@mail.test>", "To: second@example.com\r\n", "second");
  sent(".Sent", "<nobody@mail.test>", "", "no recipients");

  auto missing = lookup("<elsewhere@mail.test>");
  ASSERT_TRUE(missing) << missing.error();
  // No value in recipients means that the message was not found, which is a successful lookup. A
  // message found without recipients gives an empty list instead, as the last case below shows.
  EXPECT_FALSE(missing->recipients);
  EXPECT_EQ(missing->mailbox, "Sent");

  auto twice = lookup("<twice@mail.test>");
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->recipients, Recipients{"first@example.com"});

  auto none = lookup("<nobody@mail.test>");
  ASSERT_TRUE(none) << none.error();
  ASSERT_TRUE(none->recipients);
  EXPECT_TRUE(none->recipients->empty());
}

TEST_F(SentLookup, SpecialUseMailboxUnderAnotherNameBeatsTheUsualNames) {
  // "Sent Messages" would match by name, so only the \Sent mark can lead the lookup to the other
  // folder.
  sent(".Sent Messages", "<decoy@mail.test>", "To: decoy@example.com\r\n");
  sent(".Outbox Copies", "<real@mail.test>", "To: real@example.com\r\n");
  auto r = lookup("<real@mail.test>");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mailbox, "Outbox Copies");
  EXPECT_EQ(r->recipients, Recipients{"real@example.com"});
}

TEST_F(SentLookup, UnmarkedMailboxesAreFoundByNameInOrder) {
  // Both folders hold the same Message-ID with different recipients, so the result tells which one
  // was read. "sent" is created first, yet "SENT MESSAGES" wins: the order of names decides, and
  // case does not matter.
  sent(".sent", "<m@mail.test>", "To: plain@example.com\r\n");
  sent(".SENT MESSAGES", "<m@mail.test>", "To: messages@example.com\r\n");
  auto r = lookup("<m@mail.test>");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mailbox, "SENT MESSAGES");
  EXPECT_EQ(r->recipients, Recipients{"messages@example.com"});
}

TEST_F(SentLookup, PreferredMailboxSkipsTheListUnlessItIsGone) {
  sent(".Outbox Copies", "<p@mail.test>", "To: p@example.com\r\n");
  sent(".Sent Messages", "<p@mail.test>", "To: cached@example.com\r\n");
  // Switched on before the first lookup logs in, so that its whole session is recorded.
  peer_->enable_rawlog(user_);
  auto cached = lookup("<p@mail.test>", "Sent Messages");
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(cached->mailbox, "Sent Messages");
  EXPECT_EQ(cached->recipients, Recipients{"cached@example.com"});
  // Taken before the second lookup, whose fallback needs a mailbox list and would put a LIST in
  // the log.
  auto wire = peer_->rawlog(user_);
  EXPECT_EQ(wire.find("LIST"), std::string::npos) << wire;
  EXPECT_NE(wire.find("SELECT \"Sent Messages\"\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("LOGOUT"), std::string::npos) << wire;

  // No folder has this name, so the lookup starts over with its normal search, where the \Sent
  // mark beats "Sent Messages".
  auto gone = lookup("<p@mail.test>", "Sent Items");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->mailbox, "Outbox Copies");
  EXPECT_EQ(gone->recipients, Recipients{"p@example.com"});
}

TEST_F(SentLookup, NoSentMailbox) {
  // This user got no mail and so has no Sent folder. Unlike a message that is not found, that is
  // an error.
  auto r = lookup("<x@mail.test>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not locate a Sent mailbox on this account");
}

// Message-IDs come from received mail; a refused one never reaches a server.
TEST_F(SentLookup, RefusedMessageIdsOpenNoConnection) {
  struct Case {
    std::string id;
    std::string error;
  };
  // "<>" is empty once its brackets are gone, a quote would end the quoted search string early,
  // and a CR would end the command line.
  const std::vector<Case> cases = {
      {"<>", "Message-ID is empty"},
      {"<a\"b@mail.test>", "Message-ID contains characters not allowed in an IMAP search"},
      {"<a\r\nb@mail.test>", "Invalid message id: control character U+000D is not allowed in an IMAP name"},
  };
  auto before = log_text().size();
  for (const auto& c : cases) {
    auto r = lookup(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id;
  }
  // Only text added since the size was taken is searched, as earlier tests have logged connects of
  // their own.
  EXPECT_EQ(log_text().substr(before).find("connect.start"), std::string::npos);
}

}  // namespace
