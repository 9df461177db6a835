// Every command of the client against a real Dovecot on loopback over TLS.
#include "peers/dovecot_peer.h"
#include "platform/imap_client/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace imap_client;
using namespace std::chrono_literals;

namespace {

// Each test that changes a mailbox has a user to itself, because all tests share one server and
// assert exact message counts. Only the two login tests share an account, and they leave its
// mailboxes alone.
const std::vector<std::pair<std::string, std::string>> kUsers = {
    {"tester@localhost", "secret"}, {"names@localhost", "secret"}, {"mail@localhost", "secret"},
    {"idle@localhost", "secret"}};

class DovecotClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers::DovecotOptions o;
    o.users = kUsers;
    // One server serves the whole suite. Its CA path is known only once it is built, so
    // SSL_CERT_FILE is set after this line, and before any test connects, or the certificate check
    // would fail.
    peer_ = new peers::DovecotPeer(o);
    ::setenv("SSL_CERT_FILE", peer_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  // Connects and logs in as one step. A connection failure is folded into ErrorKind::io with the
  // transport's text, while a refused login keeps the client's own kind and code, which
  // WrongPasswordIsRefused reads.
  static std::expected<Client, Error> open(const std::string& user, const std::string& password = "secret") {
    ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = peer_->port();
    o.read_timeout = 20s;
    auto conn = connect_tls(o);
    if (!conn) return std::unexpected(Error{ErrorKind::io, conn.error().text, {}});
    Client c(std::move(conn->stream));
    auto l = c.login(user, password);
    if (!l) return std::unexpected(l.error());
    return c;
  }

  // Unwraps without a check, so pass only names that from_utf8 accepts.
  static MailboxName box(std::string_view n) { return *MailboxName::from_utf8(n); }

  // The subject doubles as the left part of the Message-ID, so keep it free of spaces. The body
  // follows the blank line unchanged and must bring its own CRLF, which lets a test compare
  // BODY[TEXT] with it byte for byte.
  static std::string message(const std::string& subject, const std::string& body = "Hello.\r\n") {
    return "From: Sender <sender@example.com>\r\nTo: tester@localhost\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\n" + body;
  }

  static inline peers::DovecotPeer* peer_ = nullptr;
};

}  // namespace

TEST_F(DovecotClient, LoginCapabilityAndLogout) {
  auto c = open("tester@localhost");
  ASSERT_TRUE(c) << c.error().message;
  auto caps = c->capability();
  ASSERT_TRUE(caps) << caps.error().message;
  // Later tests depend on these: IDLE for idle_start, MOVE for uid_move, UIDPLUS for uid_expunge
  // and for the UID that append returns. Extra capabilities are ignored.
  for (const char* want : {"IDLE", "MOVE", "UIDPLUS", "LITERAL+"})
    EXPECT_NE(std::find(caps->begin(), caps->end(), want), caps->end()) << want;
  EXPECT_TRUE(c->logout());
}

TEST_F(DovecotClient, WrongPasswordIsRefused) {
  auto c = open("tester@localhost", "not-the-password");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::no);
  EXPECT_EQ(c.error().code, "AUTHENTICATIONFAILED");
  // Error messages tend to end up in logs, so the password must not be echoed in them.
  EXPECT_EQ(c.error().message.find("not-the-password"), std::string::npos);
}

// Names with specials and non-ASCII characters reach the server quoted and
// encoded once; LIST gives them back as they were written.
TEST_F(DovecotClient, AwkwardMailboxNamesRoundTrip) {
  // Turned on before the login, so that the session opened next is recorded from its start.
  peer_->enable_rawlog("names@localhost");
  auto c = open("names@localhost");
  ASSERT_TRUE(c) << c.error().message;
  // Each name is awkward in its own way: "{5}" looks like a literal header, "%" and "*" are LIST
  // wildcards, quote and backslash need escaping, and the non-ASCII ones need modified UTF-7, with
  // or without quoting.
  const std::vector<std::string> names = {"Entwürfe", "Projects (2024) {5}", "100% *real*", "Café Notes",
                                          "Quote \" and \\ slash", "受信箱"};
  for (const auto& n : names) {
    auto r = c->create(box(n));
    ASSERT_TRUE(r) << n << ": " << r.error().message;
    auto a = c->append(box(n), message("in-folder"));
    ASSERT_TRUE(a) << n << ": " << a.error().message;
    auto m = c->select(box(n));
    ASSERT_TRUE(m) << n << ": " << m.error().message;
    // A count of 1 proves that CREATE, APPEND and SELECT all meant the same mailbox.
    EXPECT_EQ(m->exists, 1u) << n;
  }
  // A name encoded twice would still pass the loop above, as all three commands would agree on it.
  // LIST decodes once, so "Entwürfe" would then come back as "Entw&APw-rfe" and not match.
  auto listed = c->list("", "*");
  ASSERT_TRUE(listed) << listed.error().message;
  for (const auto& n : names) {
    bool found = std::any_of(listed->begin(), listed->end(), [&](const ListData& l) { return l.name == n; });
    EXPECT_TRUE(found) << n;
  }
  ASSERT_TRUE(c->logout());
  auto sent = peer_->rawlog("names@localhost");
  EXPECT_NE(sent.find("CREATE \"Projects (2024) {5}\"\r\n"), std::string::npos) << sent;
  // U+00FC is the 16 bits 00FC, "APw" in base64. The encoded name holds only atom characters, so
  // it goes out without quotes.
  EXPECT_NE(sent.find("CREATE Entw&APw-rfe\r\n"), std::string::npos) << sent;
}

TEST_F(DovecotClient, MessageCommands) {
  auto c = open("mail@localhost");
  ASSERT_TRUE(c) << c.error().message;
  // A large message with an attachment, and some small ones.
  std::string attachment;
  // 40000 lines of 54 bytes make 2,160,000 bytes, far more than a single TLS record can carry.
  for (int i = 0; i < 40000; ++i) attachment += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xt\r\n";
  std::string big_body = "--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n--b\r\n"
                         "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                         attachment + "--b--\r\n";
  ASSERT_TRUE(c->append(box("INBOX"), message("one")));
  ASSERT_TRUE(c->append(box("INBOX"), message("two"), std::vector<std::string>{"\\Seen"}, "05-Mar-2025 10:00:00 +0000"));
  auto big = c->append(box("INBOX"), message("big", big_body));
  ASSERT_TRUE(big) << big.error().message;
  ASSERT_TRUE(big->uid.has_value());

  auto m = c->select(box("INBOX"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->exists, 3u);
  // UIDs only mean something under one UIDVALIDITY, so the append reply and SELECT have to agree
  // on it before the UIDs are compared.
  EXPECT_EQ(m->uid_validity, big->uid_validity);
  // The big message was appended last, so the next UID is one above its own.
  EXPECT_EQ(m->uid_next, *big->uid + 1);

  auto all = c->search("ALL");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::uint32_t>{1, 2, 3}));
  // A search without hits is a success with an empty list, not an error.
  auto since = c->search("SINCE 01-Jan-2030");
  ASSERT_TRUE(since);
  EXPECT_TRUE(since->empty());

  // PEEK matters: a plain BODY[...] fetch sets \Seen on the server, and the flag is stored
  // explicitly further down.
  auto f = c->fetch("1,2,3", "(UID FLAGS INTERNALDATE BODY.PEEK[HEADER] BODY.PEEK[TEXT])");
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_EQ(f->size(), 3u);
  EXPECT_FALSE((*f)[0].has_flag("\\Seen"));
  EXPECT_TRUE((*f)[1].has_flag("\\Seen"));
  EXPECT_EQ((*f)[1].internal_date, "05-Mar-2025 10:00:00 +0000");
  EXPECT_EQ(*(*f)[2].text(), big_body);
  EXPECT_NE((*f)[2].header()->find("Subject: big\r\n"), std::string::npos);

  // A range up to "*" takes in the highest UID in the mailbox, here the big message itself, so
  // exactly one hit comes back.
  auto uids = c->uid_search("UID " + std::to_string(*big->uid) + ":*");
  ASSERT_TRUE(uids);
  EXPECT_EQ(*uids, (std::vector<std::uint32_t>{*big->uid}));
  auto by_uid = c->uid_fetch(std::to_string(*big->uid), "(UID RFC822.SIZE)");
  ASSERT_TRUE(by_uid);
  ASSERT_EQ(by_uid->size(), 1u);
  EXPECT_EQ((*by_uid)[0].seq, 3u);

  // Kept as UIDs because the move and expunges below renumber the messages, while UIDs stay put.
  std::string first_uid = std::to_string((*f)[0].uid.value());
  std::string second_uid = std::to_string((*f)[1].uid.value());
  // Set before the copy, since COPY carries flags along; the Archive check at the end looks for
  // it.
  auto stored = c->uid_store(first_uid, "+FLAGS (\\Seen)");
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_TRUE(c->create(box("Archive")));
  ASSERT_TRUE(c->uid_copy(first_uid, box("Archive")));
  ASSERT_TRUE(c->uid_move(second_uid, box("Archive")));
  ASSERT_TRUE(c->uid_store(first_uid, "+FLAGS (\\Deleted)"));
  auto gone = c->uid_expunge(first_uid);
  ASSERT_TRUE(gone) << gone.error().message;
  // The result lists sequence numbers, not UIDs. Message two has been moved out by now, so one is
  // number 1 and big is number 2, and after this big is alone.
  EXPECT_EQ(*gone, (std::vector<std::uint32_t>{1}));
  ASSERT_TRUE(c->uid_store(std::to_string(*big->uid), "+FLAGS (\\Deleted)"));
  auto gone2 = c->expunge();
  ASSERT_TRUE(gone2);
  EXPECT_EQ(gone2->size(), 1u);

  auto archive = c->select(box("Archive"));
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->exists, 2u);
  auto flags = c->fetch("1:*", "(FLAGS)");
  ASSERT_TRUE(flags);
  ASSERT_EQ(flags->size(), 2u);
  EXPECT_TRUE((*flags)[0].has_flag("\\Seen"));

  auto missing = c->select(box("No Such Folder"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::no);
  // A tagged NO refuses one command only; the session stays in step.
  EXPECT_TRUE(c->usable());
}

TEST_F(DovecotClient, IdleAndNoopSeeNewMail) {
  auto c = open("idle@localhost");
  // A second session of the same user delivers the mail, since the first can send nothing but DONE
  // while it idles.
  auto other = open("idle@localhost");
  ASSERT_TRUE(c && other);
  ASSERT_TRUE(c->select(box("INBOX")));
  ASSERT_TRUE(c->idle_start());
  ASSERT_TRUE(other->append(box("INBOX"), message("new-one")));
  auto wake = c->idle_wait(15s);
  ASSERT_TRUE(wake) << wake.error().message;
  EXPECT_FALSE(wake->timed_out);
  ASSERT_FALSE(wake->responses.empty());
  auto* exists = std::get_if<MessageCount>(&wake->responses[0]);
  ASSERT_NE(exists, nullptr);
  EXPECT_EQ(exists->number, 1u);
  ASSERT_TRUE(c->idle_done());

  // A wait that runs out, then the session goes on.
  ASSERT_TRUE(c->idle_start());
  auto quiet = c->idle_wait(300ms);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->timed_out);
  ASSERT_TRUE(c->idle_done());

  ASSERT_TRUE(other->append(box("INBOX"), message("new-two")));
  bool saw = false;
  // The other session's append may not show at the first NOOP, so this polls up to 50 times, 100
  // ms apart, about 5 seconds in all. It waits for EXISTS with 2: new-one plus new-two.
  for (int i = 0; i < 50 && !saw; ++i) {
    auto n = c->noop();
    ASSERT_TRUE(n) << n.error().message;
    for (auto& r : *n)
      if (auto* m = std::get_if<MessageCount>(&r); m && m->kind == MessageCount::Kind::exists && m->number == 2)
        saw = true;
    if (!saw) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(saw);
}
