// The TLS transport and the client against a scripted server on loopback:
// certificate checks, time-outs, a dropped line, literals split over reads.
#include "peers/dovecot_peer.h"
#include "peers/imap_script_server.h"
#include "platform/imap_client/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace imap_client;
using namespace std::chrono_literals;
using peers::ScriptConnection;
using peers::ScriptServer;

namespace {

// good and wrong_name come from the trusted directory, other_ca from a separate one, so each bad
// set differs from good in a single respect: its issuer or its host name.
struct Certs {
  std::string root;
  std::string trusted_ca;
  peers::TlsFiles good, other_ca, wrong_name;
};

// Built on the first call and then shared by all tests. The trusted directory is filled first
// because the wrong_name certificate is made from it.
const Certs& certs() {
  static Certs c = [] {
    Certs out;
    out.root = peers::make_temp_dir("tandrel-tls");
    out.good = peers::make_test_certificates(out.root + "/trusted");
    out.trusted_ca = out.root + "/trusted/ca.pem";
    out.other_ca = peers::make_test_certificates(out.root + "/untrusted");
    out.wrong_name = peers::make_certificate_for(out.root + "/trusted", "other.test");
    return out;
  }();
  return c;
}

class TlsTest : public ::testing::Test {
 protected:
  // Set again before each test, so a suite in the same process that points the variable at its own
  // CA does no harm here.
  void SetUp() override { ::setenv("SSL_CERT_FILE", certs().trusted_ca.c_str(), 1); }
  // Runs once after the last test; removing the tree earlier would delete files that the cached
  // Certs still names.
  static void TearDownTestSuite() { peers::remove_tree(certs().root); }

  static ConnectOptions options(std::uint16_t port, std::chrono::milliseconds read_timeout = 5s) {
    ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.connect_timeout = 5s;
    o.read_timeout = read_timeout;
    return o;
  }
};

// An IMAP server speaks first, so the TLS scripts start with this.
void greet(ScriptConnection& c) { c.send("* OK ready\r\n"); }

}  // namespace

TEST_F(TlsTest, VerifiedConnectionCarriesALiteralSplitAcrossReads) {
  const std::string body = "first line\r\nsecond\r\n\r\nA1 OK not the end\r\n" + std::string(20000, 'x') + "\r\n";
  ScriptServer server(certs().good, [&](ScriptConnection& c) {
    greet(c);
    auto line = c.read_line();
    // Nobody logs in here, so the fetch is the first command and carries tag A1. On any other line
    // the script ends and the client's fetch fails.
    if (!line || *line != "A1 UID FETCH 5 (UID BODY.PEEK[TEXT])") return;
    c.send("* 1 FETCH (UID 5 BODY[TEXT] {" + std::to_string(body.size()) + "}\r\n");
    // Pieces that cut the literal's CRLFs apart, each its own TLS record.
    std::size_t cuts[] = {11, 12, 19, 30, 5000};
    // The cuts at 11 and 19 fall between a CR and its LF, 12 comes just after an LF, and 30 lands
    // inside the fake "A1 OK" line.
    std::size_t at = 0;
    for (auto cut : cuts) {
      c.send(body.substr(at, cut - at));
      at = cut;
      std::this_thread::sleep_for(20ms);
    }
    // The end of the literal, the closing parenthesis and the tagged line travel together, so the
    // client has to keep what it reads past the literal.
    c.send(body.substr(at) + ")\r\nA1 OK done\r\n");
    // Keeps the connection open until the client hangs up.
    c.read_line();
  });
  auto conn = connect_tls(options(server.port()));
  ASSERT_TRUE(conn) << conn.error().text;
  Client client(std::move(conn->stream));
  auto f = client.uid_fetch("5", "(UID BODY.PEEK[TEXT])");
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ(*(*f)[0].text(), body);
}

TEST_F(TlsTest, HostNameIsVerified) {
  ScriptServer server(certs().good, [](ScriptConnection& c) { greet(c); });
  auto o = options(server.port());
  o.host = "localhost";
  auto conn = connect_tls(o);
  ASSERT_TRUE(conn) << conn.error().text;
}

TEST_F(TlsTest, UntrustedOrMisnamedCertificatesAreRefused) {
  // The first set is issued by an unknown CA, the second is made for other.test. Both must fail
  // during the handshake, before any IMAP byte is exchanged.
  for (const auto* files : {&certs().other_ca, &certs().wrong_name}) {
    ScriptServer server(*files, [](ScriptConnection& c) { greet(c); });
    auto conn = connect_tls(options(server.port()));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().stage, ConnectStage::tls_handshake);
    EXPECT_NE(conn.error().text.find("certificate verify failed"), std::string::npos) << conn.error().text;
  }
}

TEST_F(TlsTest, StalledServerTimesOut) {
  // A server that accepts but never starts TLS: the handshake is bounded by
  // the read time-out.
  {
    // With nullopt the server talks no TLS: it swallows the client's first handshake bytes and
    // keeps the line open without answering.
    ScriptServer server(std::nullopt, [](ScriptConnection& c) { c.read_bytes(1 << 20); });
    auto start = std::chrono::steady_clock::now();
    auto conn = connect_tls(options(server.port(), 300ms));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().stage, ConnectStage::tls_handshake);
    EXPECT_NE(conn.error().text.find("timed out"), std::string::npos) << conn.error().text;
    // A wide margin over 300 ms for slow machines, enough to show that the wait is bounded.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // A server that stops answering a command.
  {
    ScriptServer server(certs().good, [](ScriptConnection& c) {
      greet(c);
      // Reads commands without replying until the client goes away, so the time-out comes from
      // silence and not from a closed line.
      while (c.read_line()) {
      }
    });
    auto conn = connect_tls(options(server.port(), 300ms));
    ASSERT_TRUE(conn) << conn.error().text;
    Client client(std::move(conn->stream));
    auto r = client.noop();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::timeout);
    EXPECT_EQ(r.error().message, "read failed: Connection timed out");
  }
}

TEST_F(TlsTest, SecondHandleChangesTheReadTimeout) {
  ScriptServer server(certs().good, [](ScriptConnection& c) {
    greet(c);
    while (c.read_line()) {
    }
  });
  auto conn = connect_tls(options(server.port(), 60s));
  ASSERT_TRUE(conn) << conn.error().text;
  // Done before the stream moves into the client: the handle left in conn still acts on the same
  // connection, even after the handshake.
  ASSERT_TRUE(conn->socket.set_read_timeout(200ms));
  Client client(std::move(conn->stream));
  auto start = std::chrono::steady_clock::now();
  auto r = client.noop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  // Under 30 seconds proves that the 200 ms took effect and not the 60 seconds given at connect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(TlsTest, ConnectionDroppedMidFetch) {
  ScriptServer server(certs().good, [](ScriptConnection& c) {
    greet(c);
    c.read_line();
    // Announces 5000 bytes and sends 13, so the client is inside a literal when the line drops.
    c.send("* 1 FETCH (UID 1 BODY[TEXT] {5000}\r\nonly a little");
    std::this_thread::sleep_for(50ms);
    c.close();
  });
  auto conn = connect_tls(options(server.port()));
  ASSERT_TRUE(conn) << conn.error().text;
  Client client(std::move(conn->stream));
  auto f = client.fetch("1", "(UID BODY.PEEK[TEXT])");
  ASSERT_FALSE(f);
  // A dropped line can show as an orderly end or as a read error, and either is accepted. The
  // half-read response leaves nothing to resume from, so the client must report itself unusable.
  EXPECT_TRUE(f.error().kind == ErrorKind::closed || f.error().kind == ErrorKind::io) << f.error().message;
  EXPECT_FALSE(client.usable());
}

TEST_F(TlsTest, IdleWaitThatRunsOutLeavesTheStreamUsable) {
  ScriptServer server(certs().good, [](ScriptConnection& c) {
    greet(c);
    // The script checks the exact order: IDLE, DONE, then NOOP under the next tag. A stray or
    // missing line makes it return, and the client's next step fails.
    if (c.read_line() != "A1 IDLE") return;
    c.send("+ idling\r\n");
    if (c.read_line() != "DONE") return;
    c.send("A1 OK Idle completed.\r\n");
    if (c.read_line() != "A2 NOOP") return;
    c.send("* 3 EXISTS\r\nA2 OK NOOP completed.\r\n");
  });
  auto conn = connect_tls(options(server.port()));
  ASSERT_TRUE(conn) << conn.error().text;
  Client client(std::move(conn->stream));
  ASSERT_TRUE(client.idle_start());
  // The server stays silent after "+ idling". The wait is shorter than the 5 second read time-out,
  // and running out is a normal result, not an error.
  auto wake = client.idle_wait(300ms);
  ASSERT_TRUE(wake) << wake.error().message;
  EXPECT_TRUE(wake->timed_out);
  ASSERT_TRUE(client.idle_done());
  auto n = client.noop();
  ASSERT_TRUE(n) << n.error().message;
  bool saw_exists = false;
  for (auto& r : *n)
    if (std::holds_alternative<MessageCount>(r)) saw_exists = true;
  EXPECT_TRUE(saw_exists);
}

TEST_F(TlsTest, NothingListeningIsATcpConnectFailure) {
  // Nothing listens on this port, so the failure belongs to the TCP stage and the handshake is
  // never reached.
  auto port = peers::free_port();
  auto conn = connect_tls(options(port));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().stage, ConnectStage::tcp_connect);
  EXPECT_EQ(conn.error().text, "Connection refused");
}
