/*
 * Pins the exact JSON text of the mail records: key names, key order, and whether an absent value
 * is left out or written as null. Small builders make the records, compact() or write_pretty()
 * turns them into text, and the text is compared with literals. Accounts are also read back,
 * through a strict parser that refuses the whole list for one bad record and a lenient one that
 * drops bad records singly. The inbox list has a second writer that appends bytes directly, and it
 * is held to the text of the ordinary one. The tests share no state, since each builder returns a
 * fresh value.
 */
#include "account_list/records.h"

#include <gtest/gtest.h>

namespace accounts {
namespace {

// Works for whatever converts to Json, so the tests pass single records as well as vectors through
// it.
template <class T>
std::string compact(const T& record) {
  return write_compact(Json(record));
}

// Sets each key that is written, and gives the two flags that default to true the value false, so
// a flag lost on the way out or back shows up. The password stays empty because it is not written
// and could not survive the round trip.
Account full_account() {
  Account a;
  a.id = "acc-1";
  a.provider = "icloud";
  a.email = "ann@icloud.com";
  a.status = "connected";
  a.enabled = false;
  a.auto_unsubscribe_enabled = false;
  a.mode = "learning";
  // Larger than 4294967295, so a reader or writer that narrowed the value to 32 bits would fail
  // the comparison.
  a.last_polled_at = 1700000000123ULL;
  a.catchup_since_ms = 1700000000000ULL;
  a.contacts_sync_enabled = false;
  a.contacts_scope_granted = true;
  a.send_scope_granted = false;
  a.auto_reply_enabled = true;
  a.auto_reply_categories = std::vector<std::string>{"cold_email", "sales"};
  a.auto_reply_template = "Thanks";
  a.contacts_last_synced_at = 1700000000ULL;
  a.contacts_last_sync_error = "timeout";
  return a;
}

// Leaves each optional field unset. The status is empty but still expected in the text, because it
// is a required key and not an optional one.
Account minimal_account() {
  Account a;
  a.id = "g1";
  a.provider = "gmail";
  a.email = "bob@gmail.com";
  a.status = "";
  return a;
}

struct AccountCase {
  const char* name;
  Account record;
  const char* json;
};

TEST(AccountRecord, WritesKeysInOrderAndReadsBack) {
  const AccountCase cases[] = {
      {"every key",
       full_account(),
       R"({"id":"acc-1","provider":"icloud","email":"ann@icloud.com","status":"connected","enabled":false,)"
       R"("autoUnsubscribeEnabled":false,"mode":"learning","lastPolledAt":1700000000123,"catchupSinceMs":1700000000000,)"
       R"("contactsSyncEnabled":false,"contactsScopeGranted":true,"sendScopeGranted":false,"autoReplyEnabled":true,)"
       R"("autoReplyCategories":["cold_email","sales"],"autoReplyTemplate":"Thanks","contactsLastSyncedAt":1700000000,)"
       R"("contactsLastSyncError":"timeout"})"},
      {"optional keys left out, both flags always written",
       minimal_account(),
       R"({"id":"g1","provider":"gmail","email":"bob@gmail.com","status":"","enabled":true,"contactsSyncEnabled":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(c.record), c.json);
    // The parser takes only a list, so the single object is wrapped in brackets.
    auto back = parse_account_list(std::string("[") + c.json + "]");
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), 1u);
    // Compares whole records, so a field that is written correctly but not read back fails here
    // even though the text matched.
    EXPECT_EQ((*back)[0], c.record);
  }
}

TEST(AccountRecord, PasswordIsNeverWritten) {
  Account a = minimal_account();
  a.password = "app-specific-secret";
  EXPECT_EQ(compact(a).find("password"), std::string::npos);
  // Looks for the value as well as the key name; a password written under some other key would
  // pass the first check alone.
  EXPECT_EQ(compact(a).find("app-specific-secret"), std::string::npos);
  EXPECT_EQ(write_pretty(Json(std::vector<Account>{a})).find("app-specific-secret"), std::string::npos);
}

TEST(AccountRecord, PrettyListFormat) {
  Account a = minimal_account();
  // A list that is present but empty is written as [], whereas the unset list of minimal_account()
  // leaves the key out.
  a.auto_reply_categories = std::vector<std::string>{};
  EXPECT_EQ(write_pretty(Json(std::vector<Account>{a})),
            "[\n"
            "  {\n"
            "    \"id\": \"g1\",\n"
            "    \"provider\": \"gmail\",\n"
            "    \"email\": \"bob@gmail.com\",\n"
            "    \"status\": \"\",\n"
            "    \"enabled\": true,\n"
            "    \"contactsSyncEnabled\": true,\n"
            "    \"autoReplyCategories\": []\n"
            "  }\n"
            "]");
  // An empty list stays on one line, with no line break between the brackets.
  EXPECT_EQ(write_pretty(Json(std::vector<Account>{})), "[]");
}

TEST(AccountRecord, ReadingRules) {
  // Has no braces, so a case can add keys behind it before closing the object. Cases about a
  // missing key spell out their own object instead.
  const std::string base = R"("id":"a","provider":"icloud","email":"e@x.com","status":"s")";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Null stands for absence only where the field is optional, as with mode or lastPolledAt. It is
  // refused for enabled and password, which have plain defaults (true and the empty text) and may
  // be left out but not nulled.
  const Case cases[] = {
      {"defaults", "[{" + base + "}]", true},
      {"unknown keys of any type skipped", "[{" + base + R"(,"extra":{"a":[1,{"b":null}]},"Enabled":"x"}])", true},
      {"null optional reads as absent", "[{" + base + R"(,"mode":null,"lastPolledAt":null,"autoReplyCategories":null}])", true},
      {"legacy password read", "[{" + base + R"(,"password":"old"}])", true},
      {"white space after the array", "[{" + base + "}]  \n\t", true},
      {"empty list", "[] ", true},
      {"missing status", R"([{"id":"a","provider":"icloud","email":"e@x.com"}])", false},
      {"missing id", R"([{"provider":"icloud","email":"e@x.com","status":"s"}])", false},
      {"null enabled", "[{" + base + R"(,"enabled":null}])", false},
      {"null password", "[{" + base + R"(,"password":null}])", false},
      {"enabled as text", "[{" + base + R"(,"enabled":"true"}])", false},
      {"negative milliseconds", "[{" + base + R"(,"lastPolledAt":-1}])", false},
      {"fractional milliseconds", "[{" + base + R"(,"lastPolledAt":1.5}])", false},
      {"category that is not text", "[{" + base + R"(,"autoReplyCategories":["a",1]}])", false},
      {"duplicate key", "[{" + base + R"(,"id":"b"}])", false},
      {"second record refused refuses all", "[{" + base + R"(},{"id":"b"}])", false},
      {"text after the array", "[]x", false},
      {"not an array", "{" + base + "}", false},
      {"element not an object", "[1]", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_account_list(c.text);
    // The message picks its text by outcome, because error() may be read only when parsing failed.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? std::string("parsed") : r.error());
  }

  // The table shows only that a text is accepted; these checks show which values the left-out keys
  // take.
  auto defaults = parse_account_list("[{" + base + "}]");
  ASSERT_TRUE(defaults);
  EXPECT_TRUE((*defaults)[0].enabled);
  EXPECT_TRUE((*defaults)[0].contacts_sync_enabled);
  EXPECT_EQ((*defaults)[0].password, "");
  EXPECT_FALSE((*defaults)[0].mode);

  // A password in an older list is still read into the record although it is not written again, so
  // callers can take it from there.
  auto legacy = parse_account_list("[{" + base + R"(,"password":"old"}])");
  ASSERT_TRUE(legacy);
  EXPECT_EQ((*legacy)[0].password, "old");

  // A repeated key inside a skipped value is not the record's own key.
  EXPECT_TRUE(parse_account_list("[{" + base + R"(,"extra":{"k":1,"k":2}}])"));
}

// A refused record is dropped alone, whatever comes before it; the kept
// records are the file's own values, unknown keys included.
TEST(AccountRecord, RefusedRecordsAreDroppedOneByOne) {
  // Lacks the id, so each record brings its own and kept_ids can tell which records survived.
  const std::string base = R"("provider":"icloud","email":"e@x.com","status":"s")";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> kept_ids;
    std::size_t dropped;
  };
  // In the second case the bare 1 is no object and record b repeats status, so two elements are
  // dropped and only d stays. The duplicate behind a non-object checks that repeated keys are
  // charged to the right element.
  const Case cases[] = {
      {"duplicate key in the second record", "[{\"id\":\"a\"," + base + "},{\"id\":\"b\"," + base + ",\"id\":\"c\"},{\"id\":\"d\"," + base + "}]",
       {"a", "d"}, 1},
      {"a number before a record with a duplicate", "[1,{\"id\":\"b\"," + base + ",\"status\":\"t\"},{\"id\":\"d\"," + base + "}]",
       {"d"}, 2},
      {"wrong type", "[{\"id\":\"a\"," + base + ",\"enabled\":\"yes\"},{\"id\":\"b\"," + base + ",\"x\":[1]}]", {"b"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Succeeds even when records were dropped; the losses are reported in dropped and not as an
    // error.
    auto r = parse_account_records(c.text);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> ids;
    for (const auto& a : r->accounts) ids.push_back(a.id);
    EXPECT_EQ(ids, c.kept_ids);
    EXPECT_EQ(r->dropped.size(), c.dropped);
    // kept holds the JSON values that belong to the entries of accounts, so the two have the same
    // length.
    ASSERT_EQ(r->kept.size(), c.kept_ids.size());
  }
  auto extra = parse_account_records("[{\"id\":\"b\"," + base + ",\"x\":[1]}]");
  ASSERT_TRUE(extra);
  // The Account has no field for x. Only the kept JSON value still carries it, so a list rebuilt
  // from kept loses no unknown keys.
  EXPECT_EQ(extra->kept[0]["x"], Json::array({1}));
  // Dropping works on elements only; a text whose outermost value is no array is refused as a
  // whole.
  EXPECT_FALSE(parse_account_records("{}"));
}

// The record with every optional key present.
InboxMessage with_every_key(InboxMessage m) {
  // The record arrives by value, so the caller's bare copy stays unchanged and can be compared
  // beside the full one.
  m.uid = 77;
  m.message_id = "<m@x>";
  m.thread_id = "th";
  m.is_read = true;
  m.sender = "snd";
  m.cc = "c";
  m.unsubscribe_links = {"https://u/1", "mailto:u@x.com"};
  m.one_click_unsubscribe_url = "https://u/1";
  m.list_id = "<list.x>";
  m.in_reply_to = "<p@x>";
  m.references = "<r@x>";
  m.auto_submitted = true;
  m.bulk = true;
  // An optional flag that is present and false must still be written; only an unset one leaves the
  // key out.
  m.inbound_authenticated = false;
  m.uid_validity = 9;
  m.internet_message_id = "<h@x>";
  return m;
}

TEST(InboxMessageRecord, KeyOrderNullsAndEmptyList) {
  InboxMessage bare;
  bare.account_id = "a";
  bare.seq = 4;
  bare.from = "f";
  bare.to = "t";
  bare.subject = "s";
  bare.body = "b";
  bare.subscription_score = -3;
  bare.internal_date_ms = 1700000000000ULL;  // never written
  bare.list_post = "<mailto:x@y.z>";         // never written

  InboxMessage full = with_every_key(bare);

  struct Case {
    const char* name;
    InboxMessage record;
    const char* json;
  };
  // Absence has two forms here: messageId and listId become null, while uid, threadId, sender, cc
  // and the other optional keys vanish. unsubscribeLinks is written even when empty.
  const Case cases[] = {
      {"absent optional keys",
       bare,
       R"({"accountId":"a","seq":4,"messageId":null,"isRead":false,"from":"f","to":"t","subject":"s","body":"b",)"
       R"("unsubscribeLinks":[],"listId":null,"subscriptionScore":-3,"autoSubmitted":false,"bulk":false})"},
      {"every key",
       full,
       R"({"accountId":"a","seq":4,"uid":77,"messageId":"<m@x>","threadId":"th","isRead":true,"from":"f",)"
       R"("sender":"snd","to":"t","cc":"c","subject":"s","body":"b","unsubscribeLinks":["https://u/1","mailto:u@x.com"],)"
       R"("oneClickUnsubscribeUrl":"https://u/1","listId":"<list.x>","inReplyTo":"<p@x>","references":"<r@x>",)"
       R"("subscriptionScore":-3,"autoSubmitted":true,"bulk":true,"inboundAuthenticated":false,"uidValidity":9,)"
       R"("internetMessageId":"<h@x>"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(c.record), c.json);
  }
}

TEST(InboxMessageRecord, BodyThatIsNotUtf8StillWrites) {
  InboxMessage m;
  // The length counts c, a, f, the byte E9, the space and the byte FF. E9 announces a three-byte
  // sequence, but a space follows, so neither high byte is valid UTF-8.
  m.body = std::string("caf\xE9 \xFF", 6);
  std::string out;
  ASSERT_NO_THROW(out = compact(m));
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, which stands where the bad
  // byte was.
  EXPECT_NE(out.find("caf\xEF\xBF\xBD"), std::string::npos);
}

// The list written straight out is the very text of the records' JSON
// forms, whatever their texts hold.
TEST(InboxMessageRecord, ListWrittenDirectlyIsTheDumpedText) {
  InboxMessage bare;
  bare.account_id = "a";
  bare.from = "f";
  InboxMessage full = with_every_key(bare);
  // The ends of each number's range.
  full.seq = 4294967295u;
  // Zero is a value and not absence, so the key must still appear.
  full.uid = 0;
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the minimum cannot
  // be spelled directly as an int literal.
  full.subscription_score = -2147483647 - 1;
  full.inbound_authenticated = true;
  full.uid_validity = 4294967295u;
  // Covers what a hand-written escaper can get wrong: control characters, DEL, valid sequences of
  // two to four bytes, and several kinds of malformed UTF-8. The nul is appended as a char because
  // a C string literal would end at it.
  const std::string texts[] = {
      "",
      "plain text",
      "quote \" backslash \\ slash / tab \t newline \n return \r",
      std::string("controls \x01\x08\x0b\x0c\x1f\x7f and nul ") + '\0' + " end",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xA8",
      "lone byte \xFF",
      "cut short \xE6\x97",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "past the last code point \xF4\x90\x80\x80",
      "quote \" after bad \xE9 and \x01",
      std::string(5000, '\x01') + std::string(3000, '"'),  // far more escapes than room set aside
  };
  std::vector<InboxMessage> list;
  for (const auto& t : texts) {
    // Each of the 12 texts goes into both shapes, which makes 24 records.
    for (InboxMessage m : {bare, full}) {
      m.body = t;
      m.subject = t;
      // Changed only where already set, so the bare record keeps testing the left-out key. The
      // same holds for the links below.
      if (m.cc) m.cc = t;
      if (!m.unsubscribe_links.empty()) m.unsubscribe_links.push_back(t);
      list.push_back(std::move(m));
    }
  }
  // No record tests the bare brackets, one tests a list without separators, and the full list
  // tests the commas between records.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, list.size()}) {
    SCOPED_TRACE(n);
    std::vector<InboxMessage> part(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    // The buffer starts with a byte of its own, which shows that append_json adds behind existing
    // content and does not clear it.
    JsonBytes out = {'x'};
    append_json(out, part);
    EXPECT_EQ(std::string(out.begin(), out.end()), "x" + write_compact(Json(part)));
  }
}

TEST(NewMailEventRecord, KeyOrderAndLeftOutKeys) {
  // Differs from InboxMessage in its absent values: messageId and listId are left out instead of
  // null, and an empty unsubscribeLinks is left out too. internalDateMs is written here, unlike
  // there.
  NewMailEvent bare;
  bare.account_id = "a";
  bare.seq = 1;
  bare.from = "f";
  bare.subject = "s";
  bare.to = "t";
  bare.body = "b";

  NewMailEvent full = bare;
  full.uid = 5;
  full.uid_validity = 6;
  full.internal_date_ms = 1700000000000ULL;
  full.sender = "snd";
  full.cc = "c";
  full.message_id = "<m@x>";
  full.thread_id = "th";
  full.internet_message_id = "<h@x>";
  full.unsubscribe_links = {"https://u"};
  full.one_click_unsubscribe_url = "https://u";
  full.list_id = "<l>";
  full.in_reply_to = "<p>";
  full.references = "<r>";
  full.auto_submitted = true;
  full.bulk = true;
  full.inbound_authenticated = true;

  struct Case {
    const char* name;
    NewMailEvent record;
    const char* json;
  };
  const Case cases[] = {
      {"no messageId, listId or empty unsubscribeLinks",
       bare,
       R"({"accountId":"a","seq":1,"from":"f","subject":"s","to":"t","body":"b","autoSubmitted":false,"bulk":false})"},
      {"every key",
       full,
       R"({"accountId":"a","seq":1,"uid":5,"uidValidity":6,"internalDateMs":1700000000000,"from":"f","sender":"snd",)"
       R"("subject":"s","to":"t","cc":"c","body":"b","messageId":"<m@x>","threadId":"th","internetMessageId":"<h@x>",)"
       R"("unsubscribeLinks":["https://u"],)"
       R"("oneClickUnsubscribeUrl":"https://u","listId":"<l>","inReplyTo":"<p>","references":"<r>","autoSubmitted":true,)"
       R"("bulk":true,"inboundAuthenticated":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(c.record), c.json);
  }
}

// The key is always present in the event, as null when there is no text, so a reader need not tell
// a missing key from an empty message.
TEST(AccountStatusEventRecord, MessageNullWhenAbsent) {
  EXPECT_EQ(compact(AccountStatusEvent{"a", "connecting", std::nullopt}),
            R"({"id":"a","status":"connecting","message":null})");
  EXPECT_EQ(compact(AccountStatusEvent{"a", "connecting", "Reconnecting after network restoration"}),
            R"({"id":"a","status":"connecting","message":"Reconnecting after network restoration"})");
}

TEST(SubscriptionCandidateRecord, KeyOrderAndKinds) {
  // The values are given by position, so reordering the members of SubscriptionCandidate would
  // break this line. The last one is list_id, whose absence leaves the key out.
  SubscriptionCandidate c{"news@shop.com", "Shop", "shop.com", "Sale", "Shop <news@shop.com>", "me@x.com", 12,
                          {"https://shop.com/u"}, SubscriptionDeliveryKind::List, true, std::nullopt};
  EXPECT_EQ(compact(c),
            R"({"email":"news@shop.com","name":"Shop","domain":"shop.com","sampleSubject":"Sale",)"
            R"("sampleFrom":"Shop <news@shop.com>","sampleTo":"me@x.com","count":12,)"
            R"("unsubscribeLinks":["https://shop.com/u"],"deliveryKind":"list","isListSubscription":true})");
  // Now listId appears as the last key, and the cleared links are written as [] where an absent
  // listId was omitted.
  c.list_id = "<news.shop.com>";
  c.delivery_kind = SubscriptionDeliveryKind::Group;
  c.unsubscribe_links.clear();
  EXPECT_EQ(compact(c),
            R"({"email":"news@shop.com","name":"Shop","domain":"shop.com","sampleSubject":"Sale",)"
            R"("sampleFrom":"Shop <news@shop.com>","sampleTo":"me@x.com","count":12,)"
            R"("unsubscribeLinks":[],"deliveryKind":"group","isListSubscription":true,"listId":"<news.shop.com>"})");
  EXPECT_EQ(compact(std::vector<SubscriptionDeliveryKind>{SubscriptionDeliveryKind::List, SubscriptionDeliveryKind::Group,
                                                         SubscriptionDeliveryKind::Direct}),
            R"(["list","group","direct"])");
  // The watch modes are capitalised, unlike the lower-case delivery kinds above.
  EXPECT_EQ(to_string(WatchMode::Idle), "Idle");
  EXPECT_EQ(to_string(WatchMode::Poll), "Poll");
}

}  // namespace
}  // namespace accounts
