/*
 * Checks the conversion of mailbox names between UTF-8 and their form on the wire. One table
 * drives the modified UTF-7 encoder and decoder in both directions; the others go through
 * MailboxName::from_utf8, which yields either a name with its ready-made wire form or a complete
 * error text.
 */
#include "platform/imap_client/mailbox_name.h"

#include <gtest/gtest.h>

using namespace imap_client;

TEST(ModifiedUtf7, RoundTripTable) {
  struct Case {
    std::string utf8, wire;
  };
  // "&" opens an encoded run, so a plain one becomes "&-". U+1F600 goes through its surrogate pair
  // D83D DE00, which gives "2D3eAA".
  const std::vector<Case> cases = {
      {"INBOX", "INBOX"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"A&B", "A&-B"},
      {"&", "&-"},
      {"😀 fun", "&2D3eAA- fun"},
      {"\u00A0", "&AKA-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto enc = encode_mutf7(c.utf8);
    ASSERT_TRUE(enc.has_value()) << c.utf8;
    EXPECT_EQ(*enc, c.wire) << c.utf8;
    EXPECT_EQ(decode_mutf7(c.wire), c.utf8) << c.wire;
  }
  EXPECT_FALSE(encode_mutf7("bad \xC3").has_value());
  // Refused in turn: runs never closed, too few bits for a UTF-16 unit, a lone surrogate, raw
  // non-ASCII bytes, and an open run at the end.
  for (std::string bad : {"&", "&U,BTFw", "&Zz-", "&2D0-", "caf\xC3\xA9", "&-&"}) EXPECT_EQ(decode_mutf7(bad), std::nullopt) << bad;
}

TEST(MailboxName, QuotedOnceWhenNotAnAtom) {
  struct Case {
    std::string name, wire;
  };
  const std::vector<Case> cases = {
      {"INBOX", "INBOX"},
      {"Archive", "Archive"},
      {"Sent Messages", "\"Sent Messages\""},
      {"a\\b\"c", "\"a\\\\b\\\"c\""},
      {"Projects (2024)", "\"Projects (2024)\""},
      {"Lists {5}", "\"Lists {5}\""},
      {"100%", "\"100%\""},
      {"star*", "\"star*\""},
      {"odd]", "\"odd]\""},
      {"Entwürfe", "Entw&APw-rfe"},
      {"Café Notes", "\"Caf&AOk- Notes\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    auto m = MailboxName::from_utf8(c.name);
    ASSERT_TRUE(m.has_value()) << c.name;
    // The wire form already has its quotes and escapes, so it must be sent as it is.
    EXPECT_EQ(m->wire(), c.wire) << c.name;
    EXPECT_EQ(m->name(), c.name);
  }
}

TEST(MailboxName, ControlCharactersRefused) {
  struct Case {
    std::string name, error;
  };
  // The explicit length 4 keeps the NUL inside the string; without it the name would be just "n".
  const std::vector<Case> cases = {
      {"a\nb", "Invalid mailbox name: control character U+000A is not allowed in an IMAP name"},
      {"x\r", "Invalid mailbox name: control character U+000D is not allowed in an IMAP name"},
      {std::string("n\0ul", 4), "Invalid mailbox name: control character U+0000 is not allowed in an IMAP name"},
      {"del\x7F", "Invalid mailbox name: control character U+007F is not allowed in an IMAP name"},
      {"nel\xC2\x85", "Invalid mailbox name: control character U+0085 is not allowed in an IMAP name"},
      {"bad\xFF", "Invalid mailbox name: not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto m = MailboxName::from_utf8(c.name);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), c.error);
  }
  // U+00A0 comes right after the last C1 control, U+009F, and must stay allowed.
  EXPECT_TRUE(MailboxName::from_utf8("nbsp\xC2\xA0").has_value());
}
