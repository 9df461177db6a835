/*
 * Checks how server bytes become typed responses. Most tests hand one complete line to
 * parse_response and look into the variant it returns; the rest drive a ResponseParser through
 * feed() and next(), where framing, recovery and limits show. A result from next() is one of three
 * things: an error, an empty optional when more bytes are needed, or a response. Errors come in
 * two sorts: after a plain one the parser carries on with the next response, after a fatal one the
 * stream is finished. The last table covers parse_internal_date on its own.
 */
#include "platform/imap_client/response_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace imap_client;

namespace {

// Every response in `bytes`, fed in pieces of `chunk` bytes.
std::vector<Response> parse_all(std::string_view bytes, std::size_t chunk = 1 << 20, ParseLimits limits = {}) {
  ResponseParser p(limits);
  std::vector<Response> out;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    p.feed(bytes.substr(i, chunk));
    // Drained after each piece and not once at the end, so next() is also asked while a response
    // is only half there and has to answer "not yet" without losing bytes.
    for (;;) {
      auto r = p.next();
      EXPECT_TRUE(r.has_value()) << r.error().render();
      if (!r || !*r) break;
      out.push_back(std::move(**r));
    }
  }
  // Leftover bytes would mean that a response was framed too short, or that the transcript itself
  // stops in the middle of one.
  EXPECT_EQ(p.buffered(), 0u);
  return out;
}

// On a parse failure this records the failure and returns an empty OtherData in place of reading a
// missing value. A std::get for another type in the caller then throws, which fails that test
// only.
Response one(std::string_view line) {
  auto r = parse_response(line);
  EXPECT_TRUE(r.has_value()) << line << ": " << r.error().render();
  return r ? *r : Response{OtherData{}};
}

}  // namespace

TEST(ResponseParser, StatusLinesWithCodes) {
  struct Case {
    std::string line;
    std::string tag;
    Status status;
    std::string code, args, text;
  };
  // An empty tag stands for an untagged line. The code ends at the first space and the rest up to
  // the bracket is kept unparsed as its arguments. Without a closing bracket there is no code and
  // everything stays text. Lower-case status words and a bare LF at the end are accepted too.
  const std::vector<Case> cases = {
      {"* OK [CAPABILITY IMAP4rev1 IDLE LITERAL+] Dovecot ready.\r\n", "", Status::ok, "CAPABILITY",
       "IMAP4rev1 IDLE LITERAL+", "Dovecot ready."},
      {"A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", "A1", Status::no, "AUTHENTICATIONFAILED", "",
       "Authentication failed."},
      {"a2 bad Error in IMAP command: Unknown\r\n", "a2", Status::bad, "", "", "Error in IMAP command: Unknown"},
      {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Flags permitted.\r\n", "", Status::ok, "PERMANENTFLAGS",
       "(\\Deleted \\Seen \\*)", "Flags permitted."},
      {"* BYE Server shutting down \"now\r\n", "", Status::bye, "", "", "Server shutting down \"now"},
      {"* OK [ALERT without a closing bracket\r\n", "", Status::ok, "", "", "[ALERT without a closing bracket"},
      {"* OK\r\n", "", Status::ok, "", "", ""},
      {"A3 OK [READ-WRITE] Select completed (0.001 + 0.000 secs).\n", "A3", Status::ok, "READ-WRITE", "",
       "Select completed (0.001 + 0.000 secs)."},
  };
  for (const auto& c : cases) {
    auto r = one(c.line);
    auto* st = std::get_if<StatusResponse>(&r);
    ASSERT_NE(st, nullptr) << c.line;
    EXPECT_EQ(st->tag, c.tag) << c.line;
    EXPECT_EQ(st->status, c.status) << c.line;
    EXPECT_EQ(st->text.code, c.code) << c.line;
    EXPECT_EQ(st->text.code_args, c.args) << c.line;
    EXPECT_EQ(st->text.text, c.text) << c.line;
  }
}

TEST(ResponseParser, UntaggedData) {
  auto caps = std::get<CapabilityData>(one("* CAPABILITY IMAP4rev1 AUTH=PLAIN LITERAL+ IDLE\r\n"));
  EXPECT_EQ(caps.capabilities, (std::vector<std::string>{"IMAP4rev1", "AUTH=PLAIN", "LITERAL+", "IDLE"}));

  // 4294967295 is the largest 32-bit value and has to fit without wrapping.
  auto search = std::get<SearchData>(one("* SEARCH 2 84 4294967295\r\n"));
  EXPECT_EQ(search.ids, (std::vector<std::uint32_t>{2, 84, 4294967295u}));
  EXPECT_TRUE(std::get<SearchData>(one("* SEARCH\r\n")).ids.empty());
  // The trailing MODSEQ group is not a message number and must not end up among the ids.
  EXPECT_EQ(std::get<SearchData>(one("* SEARCH 3 5 (MODSEQ 917162500)\r\n")).ids, (std::vector<std::uint32_t>{3, 5}));

  auto exists = std::get<MessageCount>(one("* 172 EXISTS\r\n"));
  EXPECT_EQ(exists.kind, MessageCount::Kind::exists);
  EXPECT_EQ(exists.number, 172u);
  EXPECT_EQ(std::get<MessageCount>(one("* 3 EXPUNGE\r\n")).kind, MessageCount::Kind::expunge);

  auto flags = std::get<FlagsData>(one("* FLAGS (\\Answered \\Seen $Forwarded)\r\n"));
  EXPECT_EQ(flags.flags, (std::vector<std::string>{"\\Answered", "\\Seen", "$Forwarded"}));

  // An unknown keyword is no error: it is kept with the rest of its line, so server extensions do
  // not break the session.
  auto other = std::get<OtherData>(one("* ENABLED CONDSTORE\r\n"));
  EXPECT_EQ(other.keyword, "ENABLED");
  EXPECT_EQ(other.rest, "CONDSTORE");

  auto cont = std::get<Continuation>(one("+ idling\r\n"));
  EXPECT_EQ(cont.text, "idling");
  EXPECT_EQ(std::get<Continuation>(one("+\r\n")).text, "");
}

TEST(ResponseParser, ListNamesAreDecoded) {
  struct Case {
    std::string line;
    std::vector<std::string> flags;
    std::optional<char> delimiter;
    std::string raw, name;
  };
  // raw is the name with quoting or literal framing removed, name is raw decoded from modified
  // UTF-7. A NIL delimiter gives nullopt. In the literal case {11} counts "Projects {5", whose own
  // brace must not be taken for another literal.
  const std::vector<Case> cases = {
      {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n", {"\\HasNoChildren"}, '/', "INBOX", "INBOX"},
      {"* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Messages\"\r\n", {"\\HasNoChildren", "\\Sent"}, '/',
       "Sent Messages", "Sent Messages"},
      {"* LIST () \"/\" Entw&APw-rfe\r\n", {}, '/', "Entw&APw-rfe", "Entwürfe"},
      {"* LIST () NIL \"a \\\"b\\\\c\"\r\n", {}, std::nullopt, "a \"b\\c", "a \"b\\c"},
      {"* LIST () \"/\" {11}\r\nProjects {5\r\n", {}, '/', "Projects {5", "Projects {5"},
      {"* LIST () \".\" Bad&-name&Zz\r\n", {}, '.', "Bad&-name&Zz", "Bad&-name&Zz"},  // not valid: kept raw
  };
  for (const auto& c : cases) {
    auto r = one(c.line);
    auto* l = std::get_if<ListData>(&r);
    ASSERT_NE(l, nullptr) << c.line;
    EXPECT_EQ(l->flags, c.flags) << c.line;
    EXPECT_EQ(l->delimiter, c.delimiter) << c.line;
    EXPECT_EQ(l->raw_name, c.raw) << c.line;
    EXPECT_EQ(l->name, c.name) << c.line;
  }
}

TEST(ResponseParser, FetchItems) {
  const std::string header = "From: a@b.example\r\nSubject: hi\r\n\r\n";
  // Holds a closing parenthesis, a fake FETCH and a fake tagged line. Only counting the announced
  // bytes gets past them; looking for the end of the list would stop early.
  const std::string text = "line one\r\n) * 5 FETCH {3}\r\nA1 OK not really\r\n";
  // The wire mixes both literal forms, {n} and {n+}, with a NIL section, a field list containing
  // spaces and quotes, and items such as X-GM-LABELS that add no section.
  std::string wire = "* 12 FETCH (UID 4827313 FLAGS (\\Seen \\Flagged) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
                     "RFC822.SIZE 44827 MODSEQ (12121231000) BODY[HEADER] {" +
                     std::to_string(header.size()) + "}\r\n" + header + " BODY[TEXT]<0> {" +
                     std::to_string(text.size()) + "+}\r\n" + text +
                     " BODY[HEADER.FIELDS (FROM \"TO\")] NIL BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" "
                     "\"utf-8\") NIL NIL \"7BIT\" 10 1) X-GM-LABELS (\\Inbox foo))\r\n";
  auto r = one(wire);
  auto& f = std::get<Fetch>(r);
  EXPECT_EQ(f.seq, 12u);
  EXPECT_EQ(f.uid, 4827313u);
  // Flags are compared without regard to case: the server sent \Seen.
  EXPECT_TRUE(f.has_flag("\\SEEN"));
  EXPECT_FALSE(f.has_flag("\\Deleted"));
  EXPECT_EQ(f.internal_date, "17-Jul-1996 02:44:25 -0700");
  EXPECT_EQ(f.rfc822_size, 44827u);
  EXPECT_EQ(f.modseq, 12121231000u);
  ASSERT_NE(f.header(), nullptr);
  EXPECT_EQ(*f.header(), header);
  // An origin marks a partial body: it is not the whole text item.
  EXPECT_EQ(f.text(), nullptr);
  ASSERT_EQ(f.sections.size(), 3u);
  EXPECT_EQ(f.sections[1].name, "BODY[TEXT]");
  EXPECT_EQ(f.sections[1].origin, 0u);
  EXPECT_EQ(f.sections[1].data, text);
  EXPECT_EQ(f.sections[2].name, "BODY[HEADER.FIELDS (FROM \"TO\")]");
  // A NIL section stays in the list without data, so it can be told apart from an empty one.
  EXPECT_FALSE(f.sections[2].data.has_value());
}

TEST(ResponseParser, FetchEnvelope) {
  // The ten envelope fields are known by position alone: date, subject, from, sender, reply-to,
  // to, cc, bcc, in-reply-to, message-id. A NIL still takes up its place.
  auto r = one(
      "* 2 FETCH (ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700\" \"=?utf-8?q?caf=C3=A9?=\" "
      "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) NIL NIL "
      "((NIL NIL \"imap\" \"cac.washington.edu\")(\"Ann\" NIL \"ann\" \"x.example\")) NIL NIL NIL "
      "\"<B27397-0100000@cac.washington.edu>\") UID 7)\r\n");
  auto& f = std::get<Fetch>(r);
  ASSERT_TRUE(f.envelope.has_value());
  const auto& e = *f.envelope;
  // Encoded words are passed on as they came; decoding them is left to the caller.
  EXPECT_EQ(e.subject, "=?utf-8?q?caf=C3=A9?=");
  ASSERT_TRUE(e.from.has_value());
  ASSERT_EQ(e.from->size(), 1u);
  EXPECT_EQ((*e.from)[0].name, "Terry Gray");
  EXPECT_FALSE((*e.from)[0].adl.has_value());
  EXPECT_EQ((*e.from)[0].host, "cac.washington.edu");
  EXPECT_FALSE(e.sender.has_value());
  ASSERT_TRUE(e.to.has_value());
  EXPECT_EQ(e.to->size(), 2u);
  EXPECT_EQ(e.message_id, "<B27397-0100000@cac.washington.edu>");
  // UID follows the envelope, so reading it shows that the nested lists were closed at the right
  // parenthesis.
  EXPECT_EQ(f.uid, 7u);
}

// The same transcript gives the same responses however the bytes arrive,
// including a literal whose CRLFs fall on read boundaries.
TEST(ResponseParser, PiecesDoNotChangeTheResult) {
  std::string body = "a\r\nb\r\n\r\nA9 OK fake\r\n{5}\r\n";
  std::string wire = "* 1 FETCH (UID 1 BODY[TEXT] {" + std::to_string(body.size()) + "}\r\n" + body +
                     ")\r\n* 2 FETCH (UID 2 BODY[TEXT] {0}\r\n)\r\nA9 OK done\r\n";
  auto whole = parse_all(wire);
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(*std::get<Fetch>(whole[0]).text(), body);
  // An empty literal gives an empty string, not a missing one.
  EXPECT_EQ(*std::get<Fetch>(whole[1]).text(), "");
  // With a chunk of 1 there is a cut between every two bytes, so also inside "{n}", between CR and
  // LF, and just before the closing parenthesis.
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 13u}) {
    auto parts = parse_all(wire, chunk);
    ASSERT_EQ(parts.size(), 3u) << chunk;
    EXPECT_EQ(*std::get<Fetch>(parts[0]).text(), body) << chunk;
    EXPECT_EQ(std::get<StatusResponse>(parts[2]).tag, "A9") << chunk;
  }
  // After a message larger than the room the parser keeps between responses.
  std::string large(3 << 20, 'x');
  std::string first = "* 3 FETCH (UID 3 BODY[TEXT] {" + std::to_string(large.size()) + "}\r\n" + large + ")\r\n";
  // The first size ends a piece exactly where the large response ends. With 65536 the tail of the
  // large response shares its piece with the ones after it, which have to survive whatever the
  // parser does with its buffer.
  for (std::size_t chunk : {first.size(), std::size_t{65536}}) {
    auto parts = parse_all(first + wire, chunk);
    ASSERT_EQ(parts.size(), 4u) << chunk;
    EXPECT_EQ(*std::get<Fetch>(parts[0]).text(), large) << chunk;
    EXPECT_EQ(*std::get<Fetch>(parts[1]).text(), body) << chunk;
    EXPECT_EQ(std::get<StatusResponse>(parts[3]).tag, "A9") << chunk;
  }
}

TEST(ResponseParser, MalformedResponseIsReportedWithPlaceAndSkipped) {
  ResponseParser p;
  p.feed("* 3 FETCH (UID abc)\r\n* 4 EXISTS\r\n");
  auto bad = p.next();
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().fatal);
  // Offsets count from 0 within the response: "* 3 FETCH (UID " is 15 bytes, so the "a" of "abc"
  // is byte 15.
  EXPECT_EQ(bad.error().offset, 15u);
  EXPECT_NE(bad.error().render().find("expected a number at byte 15"), std::string::npos) << bad.error().render();
  EXPECT_NE(bad.error().render().find("* 3 FETCH (UID abc)\\x0d"), std::string::npos) << bad.error().render();
  // The line end was still found, so only the bad response is dropped and the next one parses
  // normally.
  auto good = p.next();
  ASSERT_TRUE(good.has_value() && good->has_value());
  EXPECT_EQ(std::get<MessageCount>(**good).number, 4u);
}

// Each line ends in a proper CRLF, so it is the content that gets refused. The nested case has 40
// opening and 40 closing parentheses: it is balanced and fails for its depth alone.
TEST(ResponseParser, BrokenInputTable) {
  const std::vector<std::string> lines = {
      "* 1 FETCH (UID 1\r\n",                     // unterminated list
      "* 1 FETCH (FLAGS (\\Seen)\r\n",            // list never closed
      "* 99999999999 EXISTS\r\n",                 // number out of range
      "* LIST () \"ab\" INBOX\r\n",               // two-character delimiter
      "* 1 FETCH (BODY[TEXT] \"abc)\r\n",         // unterminated quoted string
      "* 1 FETCH (ENVELOPE (NIL))\r\n",           // short envelope
      "A1 MAYBE done\r\n",                        // not a status
      "* 1 FETCH (UID 1) trailing\r\n",           // data after the response
      "* 1 FETCH (X " + std::string(40, '(') + std::string(40, ')') + ")\r\n",  // too deep
  };
  for (const auto& l : lines) {
    auto r = parse_response(l);
    EXPECT_FALSE(r.has_value()) << l;
  }
}

TEST(ResponseParser, LimitsEndTheStream) {
  ParseLimits small;
  small.max_literal = 100;
  small.max_line = 64;
  {
    ResponseParser p(small);
    // One byte over the limit of 100. It is refused on the announcement, before any of the literal
    // has arrived or been stored.
    p.feed("* 1 FETCH (BODY[] {101}\r\n");
    auto r = p.next();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().fatal);
    // With the literal's bytes not taken in, there is no telling where the next response starts,
    // so each later call has to fail as well.
    EXPECT_FALSE(p.next().has_value());  // stays broken
  }
  {
    ResponseParser p(small);
    // Waiting for the line end first would let a server that never sends one grow the buffer
    // without bound.
    p.feed("* OK " + std::string(100, 'x'));  // no line end yet, already too long
    auto r = p.next();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().fatal);
  }
  {
    ResponseParser p(small);
    // The number does not fit in 64 bits; wrapped around, it could look like a small, acceptable
    // size.
    p.feed("* 1 FETCH (BODY[] {99999999999999999999}\r\n");
    EXPECT_FALSE(p.next().has_value());
  }
}

TEST(InternalDate, Table) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  // Values are milliseconds since 1970 in UTC. The zone offset is subtracted, so 01:30 at +0130 is
  // the same instant as 00:00 at +0000. A one-digit day may come with or without its padding
  // space, and month names match in any case. A missing zone is refused, not taken as UTC.
  const std::vector<Case> cases = {
      {"17-Jul-1996 02:44:25 -0700", 837596665000},
      {" 5-Mar-2025 00:00:00 +0000", 1741132800000},
      {"5-mar-2025 01:30:00 +0130", 1741132800000},
      {"01-Jan-1970 00:00:00 +0000", 0},
      {"29-Feb-2024 23:59:59 +0000", 1709251199000},
      {"17-Jul-1996 02:44:25", std::nullopt},
      {"17-Foo-1996 02:44:25 -0700", std::nullopt},
      {"", std::nullopt},
      {"32-Jul-1996 02:44:25 -0700", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_internal_date(c.text), c.ms) << c.text;
}
