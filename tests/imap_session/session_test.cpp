/*
 * Exercises the IMAP session layer from connect and login through SELECT, the IDLE check and the
 * exception guard, partly against the shared Dovecot and partly against scripted servers that send
 * fixed bytes. The endpoint settings and SSL_CERT_FILE belong to the whole process, so a test that
 * redirects them has to put them back before a later test talks to Dovecot. Log checks start from
 * a mark taken inside the test, which keeps lines of earlier tests out of the counts.
 */
#include "imap/session.h"

#include "peers/imap_script_server.h"
#include "session_env.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace std::chrono_literals;
using session_env::Env;
using session_env::kPassword;
using session_env::LogMark;

namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

// Points the endpoint somewhere else for one test.
struct EndpointOverride {
  // Initialised before the constructor body runs, so it holds the settings in force before the
  // override. The destructor restores them even when a failed ASSERT returns early from the test.
  imap::ImapSettings saved = imap::imap_settings();
  explicit EndpointOverride(std::uint16_t port) { imap::set_imap_settings({"127.0.0.1", port}); }
  ~EndpointOverride() { imap::set_imap_settings(saved); }
};

}  // namespace

TEST(ImapMailbox, QuotingTable) {
  struct Case {
    std::string name;
    std::string wire;
  };
  // Backslash and quote each gain a backslash inside a quoted name. Non-ASCII text goes out in
  // modified UTF-7: ü is U+00FC, whose bytes 00 FC give "APw" between "&" and "-", and U+00A0
  // gives "AKA" the same way.
  const std::vector<Case> cases = {
      {"Sent Messages", "\"Sent Messages\""},
      {"Archive", "Archive"},
      {"INBOX", "INBOX"},
      {"a\\b\"c", "\"a\\\\b\\\"c\""},
      // Specials that must not go out bare: "{5}" at the end would announce
      // a literal and desynchronise the session.
      {"Lists {5}", "\"Lists {5}\""},
      {"(x)", "\"(x)\""},
      {"50%", "\"50%\""},
      {"a*", "\"a*\""},
      {"Tandrel Quarantine", "\"Tandrel Quarantine\""},
      {"Entwürfe", "Entw&APw-rfe"},
      {"nbsp\u00A0", "nbsp&AKA-"},
  };
  for (const auto& c : cases) {
    auto m = imap::imap_mailbox(c.name);
    ASSERT_TRUE(m) << c.name << ": " << m.error();
    EXPECT_EQ(m->wire(), c.wire) << c.name;
  }
  struct Refused {
    std::string name;
    std::string error;
  };
  // The error names the code point, not the bytes: C2 85 is the UTF-8 form of U+0085, which shows
  // that control characters above ASCII are refused too.
  const std::vector<Refused> refused = {
      {"a\nb", "Invalid mailbox name: control character U+000A is not allowed in an IMAP name"},
      {"x\xC2\x85", "Invalid mailbox name: control character U+0085 is not allowed in an IMAP name"},
      {"\x1F", "Invalid mailbox name: control character U+001F is not allowed in an IMAP name"},
  };
  for (const auto& r : refused) {
    auto m = imap::imap_mailbox(r.name);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), r.error);
  }
}

TEST(ImapSession, ConnectSelectCountAndLogLines) {
  LogMark mark;
  auto conn = imap::connect_sync_inner("tester@mail.test", kPassword);
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_TRUE(conn->socket.is_open());
  auto m = imap::select_inbox(conn->session);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->uid_validity.has_value());
  EXPECT_TRUE(imap::has_idle_capability(conn->session));

  auto start = mark.grep("stage=connect.start");
  ASSERT_EQ(start.size(), 1u);
  // The address is masked to its first letter and three stars before it reaches the log.
  EXPECT_NE(start[0].find("[tandrel:imap] stage=connect.start account_id=- email=t***@mail.test opening IMAP connection"),
            std::string::npos)
      << start[0];
  auto done = mark.grep("stage=connect.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(" connected in "), std::string::npos);
  auto sel = mark.grep("stage=select.done");
  ASSERT_EQ(sel.size(), 1u);
  // select_inbox gets only the session, so its line carries "-" in place of the address.
  EXPECT_NE(sel[0].find("account_id=- email=- INBOX selected in "), std::string::npos) << sel[0];
  // These numbers hold only while no test adds mail to this user's INBOX: an empty, unused mailbox
  // has UIDNEXT 1.
  EXPECT_NE(sel[0].find(" exists=0 uid_next=Some(1)"), std::string::npos) << sel[0];
  EXPECT_EQ(mark.text().find(kPassword), std::string::npos);

  auto count = imap::inbox_count_sync("tester@mail.test", kPassword);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 0u);
}

TEST(ImapSession, FailuresCarryTheirFixedPrefixes) {
  LogMark mark;
  auto wrong = imap::connect_sync_inner("tester@mail.test", "wrong-password");
  ASSERT_FALSE(wrong);
  // rfind with position 0 can match only at the very start, so comparing with 0 is a prefix test.
  EXPECT_EQ(wrong.error().rfind("Login failed: NO [AUTHENTICATIONFAILED]", 0), 0u) << wrong.error();
  // Dovecot delays logins from an address after failures; a success in
  // between keeps the delay from growing.
  ASSERT_TRUE(imap::inbox_count_sync("tester@mail.test", kPassword));
  auto count = imap::inbox_count_sync("tester@mail.test", "wrong-password");
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().rfind("Login failed: ", 0), 0u);
  EXPECT_EQ(mark.text().find("wrong-password"), std::string::npos);

  {
    // Relies on nothing listening on this port when the connect is tried.
    EndpointOverride to(peers::free_port());
    auto refused = imap::connect_sync_inner("tester@mail.test", kPassword);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "TCP connect failed: Connection refused");
  }
  {
    // SSL_CERT_FILE is left alone here, so the new certificate comes from an authority the client
    // does not know and the handshake has to fail.
    std::string dir = peers::make_temp_dir("tandrel-untrusted");
    auto files = peers::make_test_certificates(dir);
    peers::ScriptServer server(files, [](peers::ScriptConnection& c) { c.send("* OK ready\r\n"); });
    EndpointOverride to(server.port());
    auto untrusted = imap::connect_sync_inner("tester@mail.test", kPassword);
    // Removed before the assertions, since a failing ASSERT would return and leave the directory
    // behind.
    peers::remove_tree(dir);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().rfind("TLS handshake failed: ", 0), 0u) << untrusted.error();
    EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos) << untrusted.error();
  }
  // A credential holding a line break never reaches the server.
  auto injected = imap::connect_sync_inner("tester@mail.test", "x\r\nA2 LOGOUT");
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().rfind("Login failed: LOGIN refused", 0), 0u) << injected.error();
}

TEST(ImapSession, StalledSelectFailsWithTheReadTimeout) {
  std::string dir = peers::make_temp_dir("tandrel-stall");
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  auto files = peers::make_test_certificates(dir);
  // Greets, accepts the login, then reads and drops each further line, so SELECT waits for an
  // answer that never comes. The "A1" must equal the tag of the client's first command.
  peers::ScriptServer server(files, [](peers::ScriptConnection& c) {
    c.send("* OK ready\r\n");
    c.read_line();
    c.send("A1 OK logged in\r\n");
    while (c.read_line()) {
    }
  });
  // Declared after the server and so destroyed first: the endpoint is back to its old value before
  // the server goes away.
  EndpointOverride to(server.port());
  auto conn = imap::connect_sync_inner("tester@mail.test", kPassword);
  ::setenv("SSL_CERT_FILE", Env::peer->ca_file().c_str(), 1);
  ASSERT_TRUE(conn) << conn.error();
  // Shortened only after the login, so the 300 ms apply to the SELECT and not to the handshake.
  ASSERT_TRUE(conn->socket.set_read_timeout(300ms));
  auto m = imap::select_inbox(conn->session);
  peers::remove_tree(dir);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "SELECT failed: read failed: Connection timed out");
}

TEST(ImapSession, IdleCheckIsFalseWithoutIdleOrOnFailure) {
  std::string dir = peers::make_temp_dir("tandrel-caps");
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  auto files = peers::make_test_certificates(dir);
  // "IDLEX" guards against a prefix match, and the unclosed parenthesis makes the second answer
  // impossible to parse. Every case must end in false, never in an exception or an error.
  const std::vector<std::string> answers = {
      "* CAPABILITY IMAP4rev1 UIDPLUS MOVE IDLEX\r\nA1 OK done\r\n",  // no IDLE
      "* CAPABILITY IMAP4rev1 (IDLE\r\nA1 OK done\r\n",                // unreadable answer
      "A1 BAD no\r\n",                                                 // refused
      "",                                                              // connection dropped
  };
  for (const auto& answer : answers) {
    // A new server and session per answer, so the client's first command is tagged A1 each time
    // and fits the canned replies.
    peers::ScriptServer server(files, [&](peers::ScriptConnection& c) {
      c.read_line();
      c.send(answer);
      c.close();
    });
    imap_client::ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    auto conn = imap_client::connect_tls(o);
    ASSERT_TRUE(conn) << conn.error().text;
    // Built straight on the TLS stream, without connect_sync_inner and its LOGIN, which makes the
    // capability query the first command the script reads.
    imap::Session session(std::move(conn->stream));
    EXPECT_FALSE(imap::has_idle_capability(session)) << answer;
  }
  ::setenv("SSL_CERT_FILE", Env::peer->ca_file().c_str(), 1);
  peers::remove_tree(dir);
}

TEST(ImapSession, GuardTurnsExceptionsIntoErrorTexts) {
  auto conn = imap::connect_sync_inner("tester@mail.test", kPassword);
  ASSERT_TRUE(conn) << conn.error();
  using R = std::expected<int, std::string>;
  auto ok = imap::run_imap("SELECT", conn->session, [](imap::Session&) -> R { return 7; });
  EXPECT_EQ(ok, R(7));
  auto err = imap::run_imap("SELECT", conn->session, [](imap::Session&) -> R { return std::unexpected("SELECT failed: x"); });
  EXPECT_EQ(err, R(std::unexpected("SELECT failed: x")));
  auto boom = imap::run_imap("UID FETCH", conn->session, [](imap::Session&) -> R { throw std::runtime_error("boom"); });
  EXPECT_EQ(boom, R(std::unexpected("UID FETCH panicked: boom")));
  // An int is neither a std::exception nor a string, so the guard has no text to quote and uses
  // its fixed wording.
  auto odd = imap::run_imap("NOOP", conn->session, [](imap::Session&) -> R { throw 42; });
  EXPECT_EQ(odd, R(std::unexpected("NOOP panicked: unknown panic payload")));
  auto text = imap::run_imap("NOOP", conn->session, [](imap::Session&) -> R { throw std::string("text payload"); });
  EXPECT_EQ(text, R(std::unexpected("NOOP panicked: text payload")));

  // After three exceptions the same connection must still answer a command.
  auto n = imap::noop(conn->session);
  EXPECT_TRUE(n) << n.error();
}
