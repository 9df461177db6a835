/*
 * Sends replies over SMTP to a local peer and checks that a copy is then appended to the user's
 * Sent mailbox on a real Dovecot. A send runs in that order, and the tests hold it to one rule: a
 * failure at SMTP or earlier fails the call, while a failure of the later IMAP copy is only
 * logged. The SMTP and IMAP settings are shared by the process, so start_smtp() points them at the
 * peers and TearDown() puts them back. The log is shared too, so each test reads only what was
 * added after its own start_smtp().
 */
#include "spine/log.h"
#include "imap/session.h"
#include "peers/dovecot_peer.h"
#include "peers/icloud_imap_env.h"
#include "imap/reply_transport.h"
#include "send/mime.h"
#include "imap/sent_mailbox.h"
#include "smtp_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPassword = "app-pass";
// The delivery tests have a user each, so the mailboxes and raw logs of one cannot show up in
// another. The last user serves the tests that fail before anything is sent.
const std::vector<std::string> kUsers = {"sent@icloud.test", "named@icloud.test", "nosent@icloud.test",
                                         "down@icloud.test", "badpass@icloud.test", "smtp@icloud.test"};

// raw_name is copied before name is moved from; the other way round it would be left with an
// unspecified value.
imap_client::ListData listed(std::string name, std::vector<std::string> flags = {}) {
  imap_client::ListData d;
  d.flags = std::move(flags);
  d.raw_name = name;
  d.name = std::move(name);
  return d;
}

// The \Sent attribute wins wherever it stands in the list. Without it the names rank "sent
// messages", "sent", "sent items", whatever the list order and letter case, and the result keeps
// the server's spelling. The attribute itself must match in case, so "\sent" on Outbox picks
// nothing, and neither do names that merely contain "Sent".
TEST(PickSentMailbox, AttributeFirstThenNamesInOrder) {
  struct Case {
    std::vector<imap_client::ListData> list;
    std::optional<std::string> picked;
  };
  const Case cases[] = {
      {{listed("INBOX"), listed("Sent Messages"), listed("Gesendet", {"\\HasNoChildren", "\\Sent"})}, "Gesendet"},
      {{listed("Sent Items"), listed("SENT"), listed("sent messages")}, "sent messages"},
      {{listed("Sent Items"), listed("sent")}, "sent"},
      {{listed("INBOX"), listed("Sent Items")}, "Sent Items"},
      {{listed("Outbox", {"\\sent"}), listed("Sentinel"), listed("Archive/Sent")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(imap::pick_sent_mailbox(c.list), c.picked);
}

// One Dovecot for the program; each test has its own user and SMTP peer.
using Env = peers::IcloudImapEnv;
::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env(kUsers, kPassword, "tandrel-send-data"));

std::string log_text() { return peers::read_file(Env::data_dir + "/logs/tandrel.log"); }

class IcloudTransportTest : public ::testing::Test {
 protected:
  // Has to run before the send: it starts the peer that accepts this one user, points the SMTP
  // settings at it and marks the current end of the log.
  void start_smtp(const std::string& user) {
    smtp_ = std::make_unique<peers::SmtpPeer>(peers::SmtpPeer::Options{
        .ca_dir = Env::peer->dir() + "/tls", .starttls = true, .user = user, .password = kPassword});
    imap::set_smtp_settings({"127.0.0.1", smtp_->port()});
    log_start_ = log_text().size();
  }
  // One test points IMAP at a dead port and another spoils the SMTP host, so both settings are
  // restored after every test.
  void TearDown() override {
    imap::set_smtp_settings({});
    imap::set_imap_settings({"127.0.0.1", Env::peer->port()});
  }

  // Skips the part of the log that existed at start_smtp() and returns the later lines containing
  // needle.
  std::vector<std::string> new_log_lines(std::string_view needle) const {
    std::vector<std::string> out;
    std::istringstream in(log_text().substr(log_start_));
    for (std::string l; std::getline(in, l);)
      if (l.find(needle) != l.npos) out.push_back(l);
    return out;
  }

  // Dereferences the result of build_mime() directly, so from must be a value it accepts. Tests
  // with bad addresses pass those to the transport and not to this helper.
  static std::string reply(const std::string& from) {
    return *send::build_mime({.from = from,
                              .to = "bob@example.com",
                              .subject = "Re: hello",
                              .body = "Thanks!",
                              .in_reply_to = "<orig@example.com>",
                              .message_id = send::message_id_for(from),
                              .date = send::rfc2822_date(send::now_epoch_secs())});
  }

  // A failed ASSERT ends only this helper; the calling test is marked as failed but carries on.
  static void create_mailboxes(const std::string& user, std::initializer_list<std::string_view> names) {
    auto c = imap::connect_sync_inner(user, kPassword);
    ASSERT_TRUE(c) << c.error();
    for (auto n : names) ASSERT_TRUE(c->session.create(*imap::imap_mailbox(n))) << n;
    c->session.logout();
  }

  // Every message of the mailbox: its bytes and whether it is \Seen.
  static std::vector<std::pair<std::string, bool>> mailbox_contents(const std::string& user, std::string_view name) {
    // Failures are returned as a single entry with the error text, so they cannot be mistaken for
    // an empty mailbox and are visible in the failing check.
    std::vector<std::pair<std::string, bool>> out;
    auto c = imap::connect_sync_inner(user, kPassword);
    if (!c) return {{"connect: " + c.error(), false}};
    auto box = c->session.select(*imap::imap_mailbox(name));
    if (!box) return {{"select: " + box.error().message, false}};
    if (box->exists == 0) return out;
    // PEEK matters here: a plain BODY[] fetch would itself set \Seen, and the flag could no longer
    // tell how the copy was appended.
    auto f = c->session.uid_fetch("1:*", "(FLAGS BODY.PEEK[])");
    if (!f) return {{"fetch: " + f.error().message, false}};
    for (const auto& m : *f) out.emplace_back(m.body() ? *m.body() : "", m.has_flag("\\Seen"));
    c->session.logout();
    return out;
  }

  std::unique_ptr<peers::SmtpPeer> smtp_;
  std::size_t log_start_ = 0;
};

TEST_F(IcloudTransportTest, DeliversAndCopiesIntoTheSentMailboxAsSeen) {
  const std::string user = "sent@icloud.test";
  start_smtp(user);
  // Dovecot marks "Sent" \Sent; the attribute wins over the name.
  create_mailboxes(user, {"Sent", "Sent Messages"});
  const std::string message = reply(user);
  auto r = imap::send_reply_blocking(user, kPassword, message, user, "bob@example.com");
  ASSERT_TRUE(r.has_value()) << r.error();

  auto got = smtp_->messages();
  ASSERT_EQ(got.size(), 1u);
  // The message must reach the peer byte for byte, so the transport may neither add headers nor
  // change line ends.
  EXPECT_EQ(got[0].data, message);
  EXPECT_EQ(got[0].meta["mail_from"], user);
  EXPECT_EQ(got[0].meta["rcpt_tos"], nlohmann::json::array({"bob@example.com"}));
  EXPECT_EQ(got[0].meta["auth_user"], user);
  EXPECT_EQ(got[0].meta["tls"], true);

  auto sent = mailbox_contents(user, "Sent");
  ASSERT_EQ(sent.size(), 1u) << (sent.empty() ? "" : sent[0].first);
  EXPECT_EQ(sent[0].first, message);
  EXPECT_TRUE(sent[0].second);
  // By name alone this mailbox would rank first, so finding it empty shows that the attribute
  // decided.
  EXPECT_TRUE(mailbox_contents(user, "Sent Messages").empty());
  EXPECT_TRUE(new_log_lines("[tandrel:send]").empty());
}

TEST_F(IcloudTransportTest, SentMailboxFoundByNameWithoutAttribute) {
  const std::string user = "named@icloud.test";
  start_smtp(user);
  // "Sent Items" is created first, yet "sent" stands higher in the name order and must receive the
  // copy.
  create_mailboxes(user, {"Sent Items", "sent"});
  const std::string message = reply(user);
  ASSERT_TRUE(imap::send_reply_blocking(user, kPassword, message, user, "bob@example.com").has_value());
  auto sent = mailbox_contents(user, "sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, message);
  EXPECT_TRUE(mailbox_contents(user, "Sent Items").empty());
}

TEST_F(IcloudTransportTest, RefusedAppendIsLoggedAfterLogoutAndStillSuccess) {
  const std::string user = "nosent@icloud.test";
  start_smtp(user);
  // Switched on before the send, since the IMAP dialogue to be inspected takes place inside it.
  Env::peer->enable_rawlog(user);
  // No Sent mailbox at all: the fallback "Sent Messages" does not exist.
  auto r = imap::send_reply_blocking(user, kPassword, reply(user), user, "bob@example.com");
  // The reply is already delivered by now. Reporting an error would invite a second send, so the
  // failed copy goes to the log alone.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(smtp_->messages().size(), 1u);
  auto lines = new_log_lines("[tandrel:send]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" [tandrel:send] icloud Sent append failed: APPEND to Sent failed: "));
  std::string raw = Env::peer->rawlog(user);
  // The fallback name is really tried, with \Seen set, and the session still ends with LOGOUT
  // after the refusal.
  EXPECT_THAT(raw, HasSubstr("APPEND \"Sent Messages\" (\\Seen) {"));
  EXPECT_THAT(raw, HasSubstr("LOGOUT"));
}

TEST_F(IcloudTransportTest, UnreachableImapIsLoggedAndStillSuccess) {
  const std::string user = "down@icloud.test";
  start_smtp(user);
  // Nothing is expected to listen on this port, so the connection fails at once while SMTP keeps
  // working.
  imap::set_imap_settings({"127.0.0.1", peers::free_port()});
  auto r = imap::send_reply_blocking(user, kPassword, reply(user), user, "bob@example.com");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(smtp_->messages().size(), 1u);
  auto lines = new_log_lines("[tandrel:send]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" [tandrel:send] icloud Sent append failed: TCP connect failed: "));
}

TEST_F(IcloudTransportTest, WrongPasswordFailsAtSmtpAndNeverReachesImap) {
  const std::string user = "badpass@icloud.test";
  start_smtp(user);
  Env::peer->enable_rawlog(user);
  auto r = imap::send_reply_blocking(user, "wrong", reply(user), user, "bob@example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("SMTP send: Login denied"));
  EXPECT_TRUE(smtp_->messages().empty());
  // An empty raw log means no IMAP session was opened for this user: the copy is attempted only
  // after SMTP has accepted the message.
  EXPECT_EQ(Env::peer->rawlog(user), "");
  EXPECT_TRUE(new_log_lines("[tandrel:send]").empty());
}

// Addresses are checked before connecting. A line break in the recipient would otherwise put a
// second RCPT TO line into the SMTP dialogue, and the sender must be a bare address without a
// display name.
TEST_F(IcloudTransportTest, BadAddressesFailBeforeAnyConnection) {
  const std::string user = "smtp@icloud.test";
  start_smtp(user);
  struct Case {
    std::string from, to, error;
  };
  const Case cases[] = {
      {user, "bob.example.com", "Invalid recipient address 'bob.example.com': missing '@'"},
      {user, "bob@example.com\r\nRCPT TO:<eve@example.com>",
       "Invalid recipient address 'bob@example.com\r\nRCPT TO:<eve@example.com>': white space or a control character "
       "in the address"},
      {"Me <" + user + ">", "bob@example.com",
       "Invalid from address 'Me <" + user + ">': white space or a control character in the address"},
  };
  for (const auto& c : cases) {
    // The message itself is built from the valid user; only the envelope addresses vary, so the
    // error can come from nowhere else.
    auto r = imap::send_reply_blocking(user, kPassword, reply(user), c.from, c.to);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(smtp_->auth_log(), "");
  EXPECT_TRUE(smtp_->messages().empty());
}

TEST_F(IcloudTransportTest, BadServerSettingIsASetupError) {
  start_smtp("smtp@icloud.test");
  // Starts from the current settings and changes only the host, so the slash in the name is the
  // one thing wrong.
  auto s = imap::smtp_settings();
  s.host = "smtp.example.com/x";
  imap::set_smtp_settings(s);
  auto r = imap::send_reply_blocking("smtp@icloud.test", kPassword, reply("smtp@icloud.test"), "smtp@icloud.test",
                                      "bob@example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "SMTP relay setup: invalid SMTP server name 'smtp.example.com/x'");
}

}  // namespace
