/*
 * Tests SMTP sending from the inside out: address parsing, envelope and relay settings first, then
 * whole deliveries to a local server process. The fixture makes two certificate authorities once
 * per suite and points SSL_CERT_FILE at the first before each test, so a test may change that
 * variable freely. Deliveries go through submit or a relay built in the test, and failures come
 * back as error text in a std::expected. The refusal tests also read the server's own records, to
 * show that no login was tried or no message was stored.
 */
#include "platform/smtp/smtp.h"
#include "smtp_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SmtpAddress, ParsesBareAddressesOnly) {
  // A failed parse yields "<error>", which equals none of the inputs, so it shows up as an
  // ordinary mismatch.
  for (std::string ok : {"me@icloud.com", "first.last+tag@sub.example.org", "x@localhost", "\xC3\xA9@b\xC3\xA9.fr"})
    EXPECT_EQ(smtp::parse_address(ok).value_or(smtp::Address{"<error>"}).text, ok);

  // Several inputs break more than one rule, so the table also fixes which reason wins. The one
  // with "\r\nRCPT TO:" has two '@' signs and a '<' but must report white space; the
  // comma-separated pair has two '@' signs but must report the comma.
  const std::pair<std::string, std::string> bad[] = {
      {"", "the address is empty"},
      {"nobody", "missing '@'"},
      {"a@b@c.com", "more than one '@'"},
      {"@example.com", "nothing before '@'"},
      {"bob@", "no domain after '@'"},
      {"bob@example.com\r\nRCPT TO:<x@y.z>", "white space or a control character in the address"},
      {"bob @example.com", "white space or a control character in the address"},
      {"Bob <bob@example.com>", "white space or a control character in the address"},
      {"<bob@example.com>", "the character '<' is not allowed in an address"},
      {"bob@example.com,eve@example.com", "the character ',' is not allowed in an address"},
      {".bob@example.com", "invalid local part '.bob'"},
      {"bob@-example.com", "invalid domain '-example.com'"},
      {"bob@example..com", "invalid domain 'example..com'"},
      {"bob@exa_mple.com", "invalid domain 'exa_mple.com'"},
      {"b\xFF@example.com", "the address is not valid UTF-8"},
  };
  for (const auto& [text, reason] : bad) {
    auto r = smtp::parse_address(text);
    // Stops here on a wrongly accepted address, because error() may not be called on an expected
    // that holds a value.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), reason) << text;
  }
}

TEST(SmtpEnvelope, NeedsARecipient) {
  EXPECT_EQ(smtp::make_envelope({"a@b.c"}, {}).error(), "no recipient");
  auto e = smtp::make_envelope({"a@b.c"}, {{"d@e.f"}});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->to.size(), 1u);
}

TEST(SmtpRelay, RefusesSettingsThatCouldChangeTheUrl) {
  const std::pair<smtp::RelaySettings, std::string> cases[] = {
      {{.host = ""}, "no SMTP server configured"},
      {{.host = "smtp.example.com/evil"}, "invalid SMTP server name 'smtp.example.com/evil'"},
      {{.host = "user@smtp.example.com"}, "invalid SMTP server name 'user@smtp.example.com'"},
      {{.host = "smtp.example.com", .port = 0}, "invalid SMTP port 0"},
      {{.host = "smtp.example.com", .ehlo_name = "x/../y"}, "invalid EHLO name 'x/../y'"},
  };
  for (const auto& [settings, error] : cases) {
    auto r = smtp::Relay::starttls(settings);
    ASSERT_FALSE(r.has_value()) << settings.host;
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_TRUE(smtp::Relay::starttls({.host = "smtp.mail.me.com"}).has_value());
}

class SmtpPeerTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share the certificates. The second authority signs
  // nothing that a peer here presents; it serves as a trust store that does not match.
  static void SetUpTestSuite() {
    ca_dir_ = new std::string(peers::make_test_ca(peers::make_temp_dir("tandrel-smtp-ca")));
    other_ca_dir_ = new std::string(peers::make_test_ca(peers::make_temp_dir("tandrel-smtp-other-ca")));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*ca_dir_);
    std::filesystem::remove_all(*other_ca_dir_);
  }
  // The final 1 overwrites an existing value, which undoes the change
  // UntrustedCertificateIsRefused makes to the variable.
  void SetUp() override { ::setenv("SSL_CERT_FILE", (*ca_dir_ + "/ca.pem").c_str(), 1); }

  // Sends one message with a fixed sender and recipient, and returns settings errors and send
  // errors in the same form. The default password matches tls_auth, and the default host is one
  // the test certificate names, so a plain call is expected to succeed.
  static std::expected<void, std::string> submit(std::uint16_t port, std::string_view message,
                                                 std::string password = "app-pass", std::string host = "127.0.0.1") {
    auto relay = smtp::Relay::starttls({.host = host, .port = port, .connect_timeout = std::chrono::seconds(5),
                                        .timeout = std::chrono::seconds(20)});
    if (!relay) return std::unexpected(relay.error());
    auto env = smtp::make_envelope({"me@icloud.com"}, {{"bob@example.com"}});
    return relay->send(*env, message, {"me@icloud.com", password});
  }

  static peers::SmtpPeer::Options tls_auth() {
    return {.ca_dir = *ca_dir_, .starttls = true, .user = "me@icloud.com", .password = "app-pass"};
  }

  // Null until SetUpTestSuite has run, so submit and tls_auth work only inside this suite's tests.
  // Both folders must stay until the last peer is gone, since the peers are given file paths into
  // them.
  static inline std::string* ca_dir_ = nullptr;
  static inline std::string* other_ca_dir_ = nullptr;
};

TEST_F(SmtpPeerTest, DeliversTheExactBytesWithTheEnvelope) {
  peers::SmtpPeer peer(tls_auth());
  // Lines starting with "." and a lone "." must survive SMTP's dot-stuffing.
  const std::string message =
      "From: me@icloud.com\r\nTo: bob@example.com\r\nSubject: hi\r\n\r\n.leading dot\r\n.\r\n..two\r\nend\r\n";
  auto r = submit(peer.port(), message);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto got = peer.messages();
  ASSERT_EQ(got.size(), 1u);
  // On the wire ".leading dot" travels as "..leading dot" and the lone "." as "..", since a bare
  // dot line would end the message. The server strips one dot again, so equality shows that the
  // sender added exactly one.
  EXPECT_EQ(got[0].data, message);
  EXPECT_EQ(got[0].meta["mail_from"], "me@icloud.com");
  EXPECT_EQ(got[0].meta["rcpt_tos"], nlohmann::json::array({"bob@example.com"}));
  EXPECT_EQ(got[0].meta["auth_user"], "me@icloud.com");
  EXPECT_EQ(got[0].meta["tls"], true);
}

TEST_F(SmtpPeerTest, WrongPasswordIsRefusedAndNothingDelivered) {
  peers::SmtpPeer peer(tls_auth());
  auto r = submit(peer.port(), "Subject: x\r\n\r\nbody\r\n", "wrong");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("Login denied"));
  EXPECT_THAT(r.error(), HasSubstr("(server: 535"));
  // The password sent is the word "wrong" itself, so this shows that the error text does not
  // repeat it.
  EXPECT_THAT(r.error(), ::testing::Not(HasSubstr("wrong")));
  EXPECT_TRUE(peer.messages().empty());
}

TEST_F(SmtpPeerTest, ServerWithoutStarttlsIsRefusedBeforeLogin) {
  // The peer still gets a certificate, but is told not to offer STARTTLS. The client must then
  // give up instead of logging in unencrypted, which the empty AUTH log confirms.
  peers::SmtpPeer peer({.ca_dir = *ca_dir_, .starttls = false, .user = "me@icloud.com", .password = "app-pass"});
  auto r = submit(peer.port(), "Subject: x\r\n\r\nbody\r\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Requested SSL level failed"));
  EXPECT_EQ(peer.auth_log(), "") << "credentials crossed a plain connection";
  EXPECT_TRUE(peer.messages().empty());
}

// The server's certificate comes from the first authority while the client is switched to trust
// only the second, so the chain check fails before any login.
TEST_F(SmtpPeerTest, UntrustedCertificateIsRefused) {
  peers::SmtpPeer peer(tls_auth());
  ::setenv("SSL_CERT_FILE", (*other_ca_dir_ + "/ca.pem").c_str(), 1);
  auto r = submit(peer.port(), "Subject: x\r\n\r\nbody\r\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("SSL peer certificate or SSH remote key was not OK"));
  EXPECT_EQ(peer.auth_log(), "");
  EXPECT_TRUE(peer.messages().empty());
}

TEST_F(SmtpPeerTest, CertificateMustNameTheServer) {
  // Same trusted CA, but the certificate names another host.
  std::string dir = peers::make_temp_dir("tandrel-smtp-wrongname");
  // Makes a key and a request for wrong.invalid, then signs it with the trusted authority's key.
  // The chain is therefore valid and only the name check can fail. The output names server.key and
  // server.pem are the ones SmtpPeer looks for, and the && links make any failed step fail the
  // command.
  std::string cmd = "cd '" + dir + "' && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                    "-subj /CN=wrong.invalid 2>/dev/null && printf 'subjectAltName=DNS:wrong.invalid\\n' > ext.cnf && "
                    "openssl x509 -req -in server.csr -CA '" + *ca_dir_ + "/ca.pem' -CAkey '" + *ca_dir_ +
                    "/ca.key' -CAcreateserial -out server.pem -days 2 -extfile ext.cnf 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  {
    // The inner block stops this peer before its certificate folder is removed.
    peers::SmtpPeer peer({.ca_dir = dir, .starttls = true, .user = "me@icloud.com", .password = "app-pass"});
    auto r = submit(peer.port(), "Subject: x\r\n\r\nB\r\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), HasSubstr("SSL: no alternative certificate subject name matches"));
    EXPECT_EQ(peer.auth_log(), "");
    EXPECT_TRUE(peer.messages().empty());
  }
  std::filesystem::remove_all(dir);

  // The counterpart: with the usual certificate, connecting by the name localhost succeeds, so the
  // refusal above is down to the name.
  peers::SmtpPeer peer(tls_auth());
  EXPECT_TRUE(submit(peer.port(), "Subject: x\r\n\r\nA\r\n", "app-pass", "localhost").has_value());
}

TEST_F(SmtpPeerTest, ClosedPortAndSilentServerFail) {
  // A listener that accepts and never speaks: the stall time-out ends it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname reads it
  // back for the relay.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto relay = smtp::Relay::starttls({.host = "127.0.0.1", .port = ntohs(addr.sin_port),
                                      .connect_timeout = std::chrono::seconds(2), .timeout = std::chrono::seconds(2)});
  auto env = smtp::make_envelope({"me@icloud.com"}, {{"bob@example.com"}});
  // The kernel completes the connection from the listen queue although accept is never called.
  // Connecting therefore works, and it is the wait for the server's greeting that runs into the
  // two-second limit.
  auto silent = relay->send(*env, "x\r\n", {"me@icloud.com", "p"});
  ASSERT_FALSE(silent.has_value());
  EXPECT_THAT(silent.error(), StartsWith("Timeout was reached"));
  ::close(fd);

  // With the listener closed, the same relay and port now give a connection error instead of a
  // time-out. It also shows that a relay can be used again after a failed send.
  auto closed = relay->send(*env, "x\r\n", {"me@icloud.com", "p"});
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error(), StartsWith("Couldn't connect to server"));
}

}  // namespace
