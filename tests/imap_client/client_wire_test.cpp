// The client against a scripted byte stream: the server's exact bytes in,
// the exact bytes the client wrote out.
#include "platform/imap_client/client.h"

#include <gtest/gtest.h>

#include <deque>

using namespace imap_client;

namespace {

// Plays the server's side from one string, front to back, without looking at what the client has
// written. Replies to later commands may therefore reach the client early, so a script has to list
// them in the order the commands are sent, with matching tags A1, A2 and so on.
class ScriptStream : public Stream {
 public:
  // chunk caps every read and must not be zero: a read of 0 bytes is how this stream reports that
  // the server closed.
  ScriptStream(std::string server, std::size_t chunk, std::string* written)
      : server_(std::move(server)), chunk_(chunk), written_(written) {}

  std::expected<std::size_t, std::error_code> read_some(std::span<char> buf,
                                                        std::optional<std::chrono::milliseconds>) override {
    // The end of the script is either a closed connection (0 bytes) or a silent one (timed_out).
    // The client reports these as ErrorKind::closed and ErrorKind::timeout.
    if (pos_ >= server_.size()) {
      if (stall_at_end) return std::unexpected(std::make_error_code(std::errc::timed_out));
      return 0;
    }
    // With chunk 5 and 12 bytes left, three reads give 5, 5 and 2 bytes, so lines and literals can
    // be cut anywhere.
    std::size_t n = std::min({chunk_, buf.size(), server_.size() - pos_});
    std::copy_n(server_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Accepts everything at once and joins it up, so a test compares the whole conversation but
  // cannot see where one write ended and the next began.
  std::expected<void, std::error_code> write_all(std::string_view b) override {
    written_->append(b);
    return {};
  }
  bool stall_at_end = false;

 private:
  std::string server_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  // Not owned: it points into the Wire that built the stream, which has to outlive it.
  std::string* written_;
};

// The order of the members matters. written is constructed before client, because make() hands its
// address to the stream while client is being initialised, and it is destroyed after it. Moving a
// Wire would leave the stream appending to the old object's string.
struct Wire {
  std::string written;
  Client client;
  Wire(std::string server, std::size_t chunk = 4096, bool stall = false)
      : client(make(std::move(server), chunk, stall)) {}
  // Runs while client is still under construction, so it may touch nothing but its arguments and
  // written. The stream keeps its concrete type until stall_at_end is set, since Stream is what
  // the caller gets back.
  std::unique_ptr<Stream> make(std::string server, std::size_t chunk, bool stall) {
    auto s = std::make_unique<ScriptStream>(std::move(server), chunk, &written);
    s->stall_at_end = stall;
    return s;
  }
};

// Dereferenced without a check, so pass only names that from_utf8 accepts.
MailboxName box(std::string_view n) { return *MailboxName::from_utf8(n); }

}  // namespace

TEST(ClientWire, LoginQuotesCredentialsAndReadsGreetingAsData) {
  // The greeting has no read of its own: it is untagged data met on the way to the A1 line.
  Wire w("* OK [CAPABILITY IMAP4rev1 LITERAL+ IDLE] ready\r\n"
         "A1 OK [CAPABILITY IMAP4rev1 IDLE MOVE] Logged in\r\n");
  ASSERT_TRUE(w.client.login("me@icloud.example", "pa\"ss\\word"));
  // Without the C++ escapes the password is pa"ss\word. Both the quote and the backslash get a
  // backslash in front on the wire, or the quoted string would end early.
  EXPECT_EQ(w.written, "A1 LOGIN \"me@icloud.example\" \"pa\\\"ss\\\\word\"\r\n");
  // Asked in lower case and found as MOVE, so the lookup ignores case.
  EXPECT_TRUE(w.client.has_known_capability("move"));
  EXPECT_FALSE(w.client.has_known_capability("LITERAL+"));  // the later list replaces the earlier
}

TEST(ClientWire, LoginRefusalCarriesServerText) {
  Wire w("* OK ready\r\nA1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
  auto r = w.client.login("me", "wrong");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::no);
  EXPECT_EQ(r.error().code, "AUTHENTICATIONFAILED");
  EXPECT_EQ(r.error().message, "NO [AUTHENTICATIONFAILED] Authentication failed.");
  // The password given was "wrong": an error text may end up in a log and must not repeat it.
  EXPECT_EQ(r.error().message.find("wrong"), std::string::npos);
  // A tagged NO is a complete answer, so the stream is still in step and another command can
  // follow.
  EXPECT_TRUE(w.client.usable());
}

// No argument can end the command line and start another one.
TEST(ClientWire, LineBreaksInArgumentsAreRefusedBeforeSending) {
  // With an empty script any read would meet the end of the stream, so the refusal has to come
  // before any traffic for usable() to hold at the end.
  Wire w("");
  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  // The lambdas share one Wire by reference. The NUL case gives the length 3 because a string
  // built from the bare literal would stop at the zero byte and hold just "a".
  const std::vector<Case> cases = {
      {"login user", [&] { return w.client.login("a\r\nA2 DELETE INBOX", "x").has_value(); }},
      {"login password", [&] { return w.client.login("a", "x\nA2 LOGOUT").has_value(); }},
      {"login NUL", [&] { return w.client.login(std::string("a\0b", 3), "x").has_value(); }},
      {"search", [&] { return w.client.search("ALL\r\nA9 EXPUNGE").has_value(); }},
      {"uid search", [&] { return w.client.uid_search("UID 1:*\n").has_value(); }},
      {"fetch set", [&] { return w.client.fetch("1\r\nA9 EXPUNGE", "(UID)").has_value(); }},
      {"fetch items", [&] { return w.client.fetch("1", "(UID)\r\nA9 EXPUNGE").has_value(); }},
      {"store", [&] { return w.client.uid_store("1", "+FLAGS (\\Deleted)\r\nA9 EXPUNGE").has_value(); }},
      {"raw", [&] { return w.client.run_command("NOOP\r\nA9 LOGOUT").has_value(); }},
      {"append flag", [&] {
         // The parenthesis would close the flag list and the line break would end the command,
         // leaving EXPUNGE as a line of its own.
         std::vector<std::string> flags = {"\\Seen)\r\nA9 EXPUNGE"};
         return w.client.append(box("INBOX"), "x", flags).has_value();
       }},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.call()) << c.what;
  // Checked once after the loop: a single byte sent by any of the cases would show here.
  EXPECT_EQ(w.written, "");
  EXPECT_TRUE(w.client.usable());
}

TEST(ClientWire, SelectReadsMailboxValues) {
  Wire w("* FLAGS (\\Answered \\Seen)\r\n"
         "* OK [PERMANENTFLAGS (\\Answered \\Seen \\*)] Flags permitted.\r\n"
         "* 18 EXISTS\r\n* 2 RECENT\r\n"
         "* OK [UNSEEN 17] First unseen.\r\n"
         "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n"
         "* OK [UIDNEXT 4392] Predicted next UID\r\n"
         "* OK [HIGHESTMODSEQ 715194045007] Highest\r\n"
         "A1 OK [READ-WRITE] Select completed.\r\n");
  auto m = w.client.select(box("Sent Messages"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(w.written, "A1 SELECT \"Sent Messages\"\r\n");
  EXPECT_EQ(m->exists, 18u);
  EXPECT_EQ(m->recent, 2u);
  EXPECT_EQ(m->unseen, 17u);
  // Above 2147483647, so a signed 32-bit value on the way would spoil it. HIGHESTMODSEQ below
  // needs more than 32 bits.
  EXPECT_EQ(m->uid_validity, 3857529045u);
  EXPECT_EQ(m->uid_next, 4392u);
  EXPECT_EQ(m->highest_modseq, 715194045007u);
  EXPECT_EQ(m->permanent_flags, (std::vector<std::string>{"\\Answered", "\\Seen", "\\*"}));
  // Taken from the READ-WRITE code on the tagged line, not from the untagged data.
  EXPECT_FALSE(m->read_only);
}

TEST(ClientWire, FetchMergesPiecesAndKeepsOtherDataAside) {
  // Reads of 5 bytes split lines and the literal alike. Message 7 comes in two answers with an
  // EXISTS between them, so the pieces have to be joined by message and not by being neighbours.
  Wire w("* 7 FETCH (UID 70 BODY[HEADER] {4}\r\nH: x)\r\n"
         "* 9 EXISTS\r\n"
         "* 7 FETCH (FLAGS (\\Seen))\r\n"
         "* 8 FETCH (UID 80 FLAGS ())\r\n"
         "A1 OK Fetch completed.\r\n",
         5);
  auto f = w.client.uid_fetch("70,80", "(UID FLAGS BODY.PEEK[HEADER])");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(w.written, "A1 UID FETCH 70,80 (UID FLAGS BODY.PEEK[HEADER])\r\n");
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ((*f)[0].uid, 70u);
  EXPECT_TRUE((*f)[0].has_flag("\\Seen"));
  // Asked for as BODY.PEEK[HEADER] but answered as BODY[HEADER]: the server leaves PEEK out, and
  // the lookup has to find the section anyway.
  EXPECT_EQ(*(*f)[0].header(), "H: x");
  EXPECT_EQ((*f)[1].seq, 8u);
  auto aside = w.client.take_unsolicited();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(std::get<MessageCount>(aside[0]).number, 9u);
}

namespace {

// One FETCH answer and what the command gives of it: the UIDs in order, or
// the fault it fails with (the session stays usable).
struct FetchCase {
  const char* name;
  std::string server;
  std::vector<std::uint32_t> uids;
  // Empty means the command must succeed, and uids is then compared, where an empty list means
  // success with no messages. When it is set, uids is not looked at.
  std::string error = {};
};

void expect_fetch(const FetchCase& c, bool by_uid) {
  SCOPED_TRACE(c.name);
  Wire w(c.server);
  // Both forms ask for the same two messages in the scripts: UIDs 12 and 13, or numbers 2 and 3.
  auto f = by_uid ? w.client.uid_fetch("12:13", "(UID FLAGS)") : w.client.fetch("2,3", "(UID FLAGS)");
  if (!c.error.empty()) {
    // A failed ASSERT leaves this helper only, so the remaining cases still run.
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, ErrorKind::protocol);
    EXPECT_NE(f.error().message.find(c.error), std::string::npos) << f.error().message;
    EXPECT_TRUE(w.client.usable());  // a fault of this answer only
    return;
  }
  ASSERT_TRUE(f) << f.error().message;
  std::vector<std::uint32_t> uids;
  // A missing UID becomes 0, which no case expects, so it shows up as a mismatch instead of being
  // skipped.
  for (const auto& one : *f) uids.push_back(one.uid.value_or(0));
  EXPECT_EQ(uids, c.uids);
}

}  // namespace

// A plain FETCH keeps the answers for the numbers it asked for, as they
// were when it asked, whatever the server adds or expunges meanwhile.
TEST(ClientWire, PlainFetchKeepsOnlyTheRequestedNumbers) {
  // An EXPUNGE moves every higher number down by one. In "a stray after an EXPUNGE", 2 and 3 were
  // asked for and "* 1 EXPUNGE" makes them 1 and 2. The next "* 3" was number 4 at the start and
  // is dropped, while "* 2" is the old 3 and gives UID 13. The error texts use the shifted numbers
  // too: UID 13, answered at 2, is named "at 1".
  const FetchCase cases[] = {
      // UIDs rise with sequence numbers: one of the two is tied to the
      // other's UID, and nothing tells which.
      {"UIDs against the sequence order", "* 2 FETCH (UID 13 FLAGS ())\r\n* 3 FETCH (UID 12 FLAGS ())\r\nA1 OK done\r\n", {},
       "puts UID 12 at sequence number 3 after UID 13 at 2"},
      {"UIDs against the order once renumbered by an EXPUNGE",
       "* 2 FETCH (UID 13 FLAGS ())\r\n* 1 EXPUNGE\r\n* 2 FETCH (UID 12 FLAGS ())\r\nA1 OK done\r\n", {},
       "puts UID 12 at sequence number 2 after UID 13 at 1"},
      {"a stray before any EXPUNGE",
       "* 2 FETCH (UID 12 FLAGS ())\r\n* 9 FETCH (UID 99 FLAGS ())\r\n* 3 FETCH (UID 13 FLAGS ())\r\nA1 OK done\r\n",
       {12, 13}},
      {"a stray after an EXPUNGE",
       "* 2 FETCH (UID 12 FLAGS ())\r\n* 1 EXPUNGE\r\n* 3 FETCH (UID 14 FLAGS ())\r\n"
       "* 2 FETCH (UID 13 FLAGS ())\r\nA1 OK done\r\n",
       {12, 13}},
      {"an EXPUNGE first, then the renumbered answers and a stray",
       "* 1 EXPUNGE\r\n* 1 FETCH (UID 12 FLAGS ())\r\n* 2 FETCH (UID 13 FLAGS ())\r\n"
       "* 3 FETCH (UID 14 FLAGS ())\r\nA1 OK done\r\n",
       {12, 13}},
      // A message that cannot be tied to one UID is left out.
      {"a second answer for one number naming another UID",
       "* 2 FETCH (UID 12 FLAGS ())\r\n* 3 FETCH (UID 14 FLAGS ())\r\n* 2 FETCH (UID 13 FLAGS (\\Seen))\r\nA1 OK done\r\n",
       {14}},
      {"two numbers claiming one UID", "* 2 FETCH (UID 12 FLAGS ())\r\n* 3 FETCH (UID 12 FLAGS ())\r\nA1 OK done\r\n", {}},
      {"a second answer for one number repeating its UID",
       "* 2 FETCH (UID 12 FLAGS ())\r\n* 3 FETCH (UID 13 FLAGS ())\r\n* 2 FETCH (UID 12 FLAGS (\\Seen))\r\nA1 OK done\r\n",
       {12, 13}},
      {"an EXPUNGE between two answers for what is now one number",
       "* 2 FETCH (UID 12 FLAGS ())\r\n* 2 EXPUNGE\r\n* 2 FETCH (UID 13 FLAGS ())\r\nA1 OK done\r\n",
       {12, 13}},
  };
  for (const auto& c : cases) expect_fetch(c, false);
}

// A UID FETCH answer names each message's number too: one that puts the
// UIDs against the numbers' order ties a message to another's UID.
TEST(ClientWire, UidFetchRefusesUidsAgainstTheNumbers) {
  // Order here means that a higher UID has a higher number, whatever order the answers come in;
  // results keep the order of arrival, hence {13, 12}. One number under two UIDs fails the
  // command, where a plain FETCH just leaves that message out. UID 99 at number 1 would break the
  // order against 12 at 2, but it was not asked for and is not compared.
  const FetchCase cases[] = {
      {"two messages given each other's UIDs",
       "* 2 FETCH (UID 13 FLAGS ())\r\n* 3 FETCH (UID 12 FLAGS ())\r\nA1 OK done\r\n", {},
       "puts UID 12 at sequence number 3 after UID 13 at 2"},
      {"one number under two UIDs", "* 2 FETCH (UID 12 FLAGS ())\r\n* 2 FETCH (UID 13 FLAGS ())\r\nA1 OK done\r\n",
       {}, "at sequence number 2 after UID 12 at 2"},
      {"against the order once renumbered by an EXPUNGE",
       "* 2 FETCH (UID 13 FLAGS ())\r\n* 1 EXPUNGE\r\n* 2 FETCH (UID 12 FLAGS ())\r\nA1 OK done\r\n", {},
       "puts UID 12 at sequence number 2 after UID 13 at 1"},
      {"in order, answered backwards", "* 3 FETCH (UID 13 FLAGS ())\r\n* 2 FETCH (UID 12 FLAGS ())\r\nA1 OK done\r\n",
       {13, 12}},
      {"renumbered by an EXPUNGE in between",
       "* 3 FETCH (UID 13 FLAGS ())\r\n* 1 EXPUNGE\r\n* 1 FETCH (UID 12 FLAGS ())\r\nA1 OK done\r\n", {13, 12}},
      {"a stray against the order is kept aside",
       "* 2 FETCH (UID 12 FLAGS ())\r\n* 1 FETCH (UID 99 FLAGS ())\r\n* 3 FETCH (UID 13 FLAGS ())\r\nA1 OK done\r\n",
       {12, 13}},
  };
  for (const auto& c : cases) expect_fetch(c, true);
}

// A server that floods one command with untagged data: the newest 10,000
// are kept in order, and dropping the oldest costs the same at every size
// (dropping from the front of an array made 60,000 take seconds).
TEST(ClientWire, UnsolicitedDataKeepsTheNewest10000) {
  std::string server;
  for (int i = 1; i <= 60000; ++i) server += "* " + std::to_string(i) + " EXISTS\r\n";
  server += "* SEARCH 4\r\nA1 OK done\r\n";
  Wire w(std::move(server), 65536);
  auto found = w.client.search("ALL");
  ASSERT_TRUE(found) << found.error().message;
  // The SEARCH line is the command's own result and takes no place among the data kept aside. If
  // it did, the oldest count kept would be 50002.
  EXPECT_EQ(*found, (std::vector<std::uint32_t>{4}));
  auto aside = w.client.take_unsolicited();
  ASSERT_EQ(aside.size(), 10000u);
  // 60000 - 10000 + 1 = 50001.
  EXPECT_EQ(std::get<MessageCount>(aside.front()).number, 50001u);
  EXPECT_EQ(std::get<MessageCount>(aside.back()).number, 60000u);
  // Taking the data also empties the store.
  EXPECT_TRUE(w.client.take_unsolicited().empty());
}

TEST(ClientWire, OneBadAnswerFailsTheCommandButNotTheSession) {
  // "UID x" cannot be parsed, yet the client has to read on to the A1 line before it fails. If it
  // stopped at the bad answer, the NOOP would find the old command's ending in its way.
  Wire w("* 1 FETCH (UID 1)\r\n* 2 FETCH (UID x)\r\nA1 OK done\r\n* 3 EXISTS\r\nA2 OK NOOP done\r\n");
  auto f = w.client.fetch("1:2", "(UID)");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, ErrorKind::parse);
  EXPECT_NE(f.error().message.find("expected a number"), std::string::npos) << f.error().message;
  auto n = w.client.noop();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(w.written, "A1 FETCH 1:2 (UID)\r\nA2 NOOP\r\n");
}

TEST(ClientWire, AppendWaitsForGoAheadWithoutLiteralPlus) {
  // Without LITERAL+ the client announces {20} and holds the message back until the "+" line.
  Wire w("+ Ready for literal data\r\nA1 OK [APPENDUID 38505 3955] APPEND completed\r\n");
  std::vector<std::string> flags = {"\\Seen"};
  auto r = w.client.append(box("Entwürfe"), "Subject: x\r\n\r\nbody\r\n", flags, "05-Mar-2025 10:00:00 +0000");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(w.written,
            "A1 APPEND Entw&APw-rfe (\\Seen) \"05-Mar-2025 10:00:00 +0000\" {20}\r\n"
            "Subject: x\r\n\r\nbody\r\n\r\n");
  EXPECT_EQ(r->uid_validity, 38505u);
  EXPECT_EQ(r->uid, 3955u);
}

TEST(ClientWire, AppendUsesLiteralPlusWhenOffered) {
  // The script has no "+" line, so a client that waited for one would fail. The A1 reply has to
  // repeat LITERAL+, because its list replaces the greeting's.
  Wire w("* OK [CAPABILITY IMAP4rev1 LITERAL+] hi\r\nA1 OK [CAPABILITY IMAP4rev1 LITERAL+] in\r\nA2 OK done\r\n");
  ASSERT_TRUE(w.client.login("u", "p"));
  ASSERT_TRUE(w.client.append(box("INBOX"), "abc"));
  EXPECT_EQ(w.written, "A1 LOGIN \"u\" \"p\"\r\nA2 APPEND INBOX {3+}\r\nabc\r\n");
}

TEST(ClientWire, AppendRefusedBeforeLiteral) {
  Wire w("A1 NO [TRYCREATE] Mailbox doesn't exist: Nope\r\n");
  auto r = w.client.append(box("Nope"), "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "TRYCREATE");
  // The NO came in place of the go-ahead, so the three bytes of the message must not follow: the
  // server would read them as a new command.
  EXPECT_EQ(w.written, "A1 APPEND Nope {3}\r\n");
}

TEST(ClientWire, MailboxCommandsCarryTheEncodedName) {
  // The replies for A1 to A8 match the calls below one by one. Adding or moving a call means
  // moving its reply and its tag as well.
  Wire w("A1 OK\r\nA2 OK\r\n* 2 EXPUNGE\r\nA3 OK\r\n* 1 EXPUNGE\r\nA4 OK\r\nA5 OK\r\n"
         "* LIST (\\HasNoChildren) \"/\" \"Projects (2024) {5}\"\r\nA6 OK\r\n* 4 FETCH (FLAGS (\\Seen))\r\nA7 OK\r\n"
         "* SEARCH 4 9\r\nA8 OK\r\n");
  // The name ends like a literal announcement. Inside quotes it is plain text, both in the
  // commands sent and in the LIST reply, where the reader must not wait for 5 more bytes.
  auto name = box("Projects (2024) {5}");
  EXPECT_TRUE(w.client.create(name));
  EXPECT_TRUE(w.client.uid_copy("5", name));
  auto moved = w.client.uid_move("6", name);
  EXPECT_TRUE(moved);
  auto ex = w.client.uid_expunge("7");
  ASSERT_TRUE(ex);
  // These are sequence numbers, not UIDs: 1 for the message asked for as UID 7. The "* 2 EXPUNGE"
  // before it belonged to the move and must not turn up here.
  EXPECT_EQ(*ex, (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(w.client.expunge());
  auto l = w.client.list("", "*");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].name, "Projects (2024) {5}");
  auto st = w.client.uid_store("4", "+FLAGS (\\Seen)");
  ASSERT_TRUE(st);
  // The answer gives number 4 and no UID, and is returned all the same.
  EXPECT_EQ(st->size(), 1u);
  auto s = w.client.uid_search("UID 101:*");
  ASSERT_TRUE(s);
  // Passed on as the server sent them, although 4 and 9 lie below the 101 asked for.
  EXPECT_EQ(*s, (std::vector<std::uint32_t>{4, 9}));
  EXPECT_EQ(w.written,
            "A1 CREATE \"Projects (2024) {5}\"\r\n"
            "A2 UID COPY 5 \"Projects (2024) {5}\"\r\n"
            "A3 UID MOVE 6 \"Projects (2024) {5}\"\r\n"
            "A4 UID EXPUNGE 7\r\n"
            "A5 EXPUNGE\r\n"
            "A6 LIST \"\" \"*\"\r\n"
            "A7 UID STORE 4 +FLAGS (\\Seen)\r\n"
            "A8 UID SEARCH UID 101:*\r\n");
}

TEST(ClientWire, IdleSkipsKeepAliveAndEndsWithDone) {
  Wire w("+ idling\r\n* OK Still here\r\n* 5 EXISTS\r\nA1 OK Idle completed.\r\nA2 OK\r\n");
  ASSERT_TRUE(w.client.idle_start());
  // Refused without writing anything or using up a tag: the NOOP that is sent after DONE is still
  // A2.
  EXPECT_FALSE(w.client.noop());  // nothing else while idling
  auto wake = w.client.idle_wait(std::chrono::seconds(5));
  ASSERT_TRUE(wake) << wake.error().message;
  EXPECT_FALSE(wake->timed_out);
  // "* OK Still here" must neither end the wait nor be reported; the EXISTS after it does both.
  ASSERT_EQ(wake->responses.size(), 1u);
  EXPECT_EQ(std::get<MessageCount>(wake->responses[0]).number, 5u);
  // DONE goes out without a tag, and the A1 line that answers it completes the IDLE command
  // itself.
  ASSERT_TRUE(w.client.idle_done());
  EXPECT_TRUE(w.client.noop());
  EXPECT_EQ(w.written, "A1 IDLE\r\nDONE\r\nA2 NOOP\r\n");
}

TEST(ClientWire, IdleWaitThatRunsOutIsNotAFailure) {
  // The stream ignores the time limit and reports timed_out at once when the script runs out, so
  // the test does not really wait 50 ms.
  Wire w("+ idling\r\n", 4096, true);
  ASSERT_TRUE(w.client.idle_start());
  auto wake = w.client.idle_wait(std::chrono::milliseconds(50));
  ASSERT_TRUE(wake);
  EXPECT_TRUE(wake->timed_out);
  // While idling, silence is normal. The same timed_out during a NOOP ends the session, as the
  // next test shows.
  EXPECT_TRUE(w.client.usable());
}

TEST(ClientWire, ClosedConnectionAndTimeoutMakeTheSessionUnusable) {
  {
    // The literal promises 100 bytes and 9 arrive before the end, so the rest of the answer can
    // never be read.
    Wire w("* 1 FETCH (UID 1 BODY[TEXT] {100}\r\nonly part");
    auto f = w.client.fetch("1", "(UID BODY.PEEK[TEXT])");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, ErrorKind::closed);
    EXPECT_FALSE(w.client.usable());
    auto again = w.client.noop();
    ASSERT_FALSE(again);
    // Not closed a second time: the client turns the command away because of its own state.
    EXPECT_EQ(again.error().kind, ErrorKind::unusable);
  }
  {
    Wire w("* BYE going away\r\n");
    auto r = w.client.noop();
    ASSERT_FALSE(r);
    // The BYE line itself is not the failure. Its text is kept and explains the end of the stream
    // that follows.
    EXPECT_EQ(r.error().message, "connection closed by the server (BYE going away)");
  }
  {
    Wire w("", 4096, true);
    auto r = w.client.noop();
    ASSERT_FALSE(r);
    // A late reply could still arrive and be taken for the answer to the next command, so a
    // timeout inside a command costs the session.
    EXPECT_EQ(r.error().kind, ErrorKind::timeout);
    EXPECT_FALSE(w.client.usable());
  }
}

TEST(ClientWire, CapabilityAndLogout) {
  Wire w("* CAPABILITY IMAP4rev1 IDLE\r\nA1 OK\r\n* BYE Logging out\r\nA2 OK Logout completed.\r\n");
  auto caps = w.client.capability();
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, (std::vector<std::string>{"IMAP4rev1", "IDLE"}));
  // The BYE is expected here, so logout succeeds on its tagged OK, and the session is unusable
  // afterwards even though nothing went wrong.
  EXPECT_TRUE(w.client.logout());
  EXPECT_FALSE(w.client.usable());
  EXPECT_EQ(w.written, "A1 CAPABILITY\r\nA2 LOGOUT\r\n");
}
