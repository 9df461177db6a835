// The Gmail mailbox queries, the subscription scan and the reply transport
// against the Google stand-in's Gmail REST API: batch sizes, the exact
// sender check, the Sent lookup's answers and every refusal reported as one.
#include "gmail/api.h"
#include "gmail/queries.h"
#include "gmail/send.h"
#include "gmail/settings.h"
#include "gmail/subscription_scan.h"
#include "peers/standin_peer.h"
#include "platform/runtime/runtime.h"
#include "spine/events.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <set>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The peer is shared by the whole test program: the environment below creates it before the first
// test and deletes it after the last. It is null during static initialisation, so no global
// initialiser may use it.
peers::StandinPeer* google = nullptr;

struct GoogleEnvironment : ::testing::Environment {
  void SetUp() override {
    // The peer has to exist before its CA file can be named, and the variable has to be set before
    // the first test opens a TLS connection to it.
    google = new peers::StandinPeer("google", true);
    ::setenv("SSL_CERT_FILE", google->ca_file().c_str(), 1);
  }
  void TearDown() override { delete google; }
};
// The initialiser is what matters here, not the variable: it registers the environment before main
// runs the tests. GoogleTest takes ownership of the object, so nothing here may delete it.
const auto* const kGoogle = ::testing::AddGlobalTestEnvironment(new GoogleEnvironment);

const std::string kToken = "ya29.a0AfB_queries-token";
const std::string kApi = "/gmail/v1/users/me";

// Starts the coroutine on the runtime's executor and blocks the test thread until it ends; get()
// also rethrows an exception that left the coroutine. Call it from the test thread only, since
// blocking an executor thread could stop the very task it waits for.
template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}

// Pads to thirteen hex digits, so ids have one length and sort as text in the order of their
// numbers: n = 250 gives 18d, eleven zeros, then fa.
std::string gmail_id(int n) { return fmt::format("18d{:013x}", n); }

json message(std::vector<std::string> labels, json headers = json::object()) {
  return {{"threadId", "18d0000000000fff"}, {"labelIds", labels}, {"headers", headers}};
}

class GmailQueries : public ::testing::Test {
 protected:
  // Some tests call this again halfway to start over, so it must stay repeatable. The settings are
  // global to the program and are therefore installed anew for each test, with the peer's own
  // address in them.
  void SetUp() override {
    google->reset();
    // This comes after the reset, which drops the state; without the token the peer would refuse
    // the requests that follow.
    google->set_state({{"accessTokens", json::array({kToken})}});
    gmail::GmailSettings s;
    s.token_endpoint = google->origin() + "/token";
    s.api_base = google->origin() + kApi;
    s.connect_timeout = 2s;
    s.timeout = 10s;
    gmail::set_gmail_settings(s);
  }
  gmail::ApiClient api() { return gmail::ApiClient(kToken); }
  // The patch names only the messages, so the access token from SetUp stays valid.
  void messages(const json& m) { google->set_state({{"messages", m}}); }
  json labels_of(const std::string& id) { return google->state()["messages"][id]["labelIds"]; }
  // Compares method and path exactly and keeps the order of arrival, so index 0 is the first such
  // request. The query is a separate field: a listing does not match the path of a single message
  // or of batchModify.
  std::vector<json> calls(const std::string& method, const std::string& path) {
    std::vector<json> out;
    for (auto& r : google->requests())
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    return out;
  }
};

TEST_F(GmailQueries, SweepMarksInBatchesOfAHundredAcrossInboxSpamAndTrash) {
  const std::vector<std::vector<std::string>> places = {{"INBOX", "UNREAD"}, {"SPAM", "UNREAD"}, {"TRASH", "UNREAD"}};
  json m = json::object();
  // The remainder spreads the 250 ids as 84 in the inbox, 83 in spam and 83 in trash, so a sweep
  // that missed one place would change the total.
  for (int n = 0; n < 250; ++n) m[gmail_id(n)] = message(places[n % 3]);
  m[gmail_id(900)] = message({"INBOX"});              // already read
  m[gmail_id(901)] = message({"Label_1", "UNREAD"});  // archived: not swept
  messages(m);

  auto marked = run(gmail::mark_unread_messages_read(api()));
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(*marked, 250u);
  auto batches = calls("POST", kApi + "/messages/batchModify");
  ASSERT_EQ(batches.size(), 3u);
  std::vector<std::size_t> sizes;
  for (auto& b : batches) sizes.push_back(b["json"]["ids"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(batches[0]["json"]["removeLabelIds"], json::array({"UNREAD"}));
  auto lists = calls("GET", kApi + "/messages");
  ASSERT_EQ(lists.size(), 3u);  // pages of 100
  // The query is compared in its encoded form, which pins the escaping and the parameter order
  // too. Gmail leaves spam and trash out of listings unless includeSpamTrash is set, whatever the
  // search says.
  EXPECT_EQ(lists[0]["query"],
            "?q=%28in%3Ainbox%20OR%20in%3Aspam%20OR%20in%3Atrash%29%20is%3Aunread&includeSpamTrash=true&maxResults=100");
  // 1 % 3 picks the spam row: only UNREAD goes, and the message stays where it was.
  EXPECT_EQ(labels_of(gmail_id(1)), json::array({"SPAM"}));
  EXPECT_EQ(labels_of(gmail_id(901)), json::array({"Label_1", "UNREAD"}));

  // Nothing left: one listing, no change, 0.
  google->reset();
  SetUp();
  messages({{gmail_id(1), message({"INBOX"})}});
  auto none = run(gmail::mark_unread_messages_read(api()));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);
  // Counts requests of every kind, so a batchModify with an empty id list would show up here.
  EXPECT_EQ(google->requests().size(), 1u);
}

TEST_F(GmailQueries, RefusalsAreErrorsNeverZero) {
  json m = json::object();
  for (int n = 0; n < 250; ++n) m[gmail_id(n)] = message({"INBOX", "UNREAD"});
  messages(m);
  // The second of three chunks refused: the first stays applied, the third is never sent.
  google->fault({{"path", kApi + "/messages/batchModify"}, {"skip", 1}, {"status", 500}, {"body", "backend error"}});
  auto r = run(gmail::mark_unread_messages_read(api()));
  ASSERT_FALSE(r);
  // This error carries the reply's body without the status, unlike the listing errors in the table
  // below.
  EXPECT_EQ(r.error(), "Batch mark unread inbox read failed: backend error");
  // One applied and one refused. A third request would mean that the sweep went on after the
  // refusal.
  EXPECT_EQ(calls("POST", kApi + "/messages/batchModify").size(), 2u);
  EXPECT_EQ(labels_of(gmail_id(0)), json::array({"INBOX"}));
  EXPECT_EQ(labels_of(gmail_id(249)), json::array({"INBOX", "UNREAD"}));

  // The calls are closures so that each runs only after its fault is set. On success they return
  // "ok", which equals none of the expected errors, so a refusal mistaken for an empty result
  // fails the row.
  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string error;
  } cases[] = {
      {"sweep", [&] { auto x = run(gmail::mark_unread_messages_read(api())); return x ? "ok" : x.error(); },
       "Unread inbox list 401 Unauthorized: denied"},
      {"count", [&] { auto x = run(gmail::inbox_unread_count(api())); return x ? "ok" : x.error(); },
       "Messages list 401 Unauthorized: denied"},
      {"trash", [&] { auto x = run(gmail::trash_inbox_messages_from_sender(api(), "a@b.example")); return x ? "ok" : x.error(); },
       "List 401 Unauthorized: denied"},
      {"sent", [&] { auto x = run(gmail::message_exists_in_sent(api(), "<a@b.example>")); return x ? "ok" : x.error(); },
       "Gmail sent search 401 Unauthorized: denied"},
      {"scan", [&] { auto x = run(gmail::scan_subscriptions(api(), "me@gmail.example", 30, 0, 1)); return x ? "ok" : x.error(); },
       "Messages list 401 Unauthorized: denied"},
  };
  for (const auto& c : cases) {
    // Set again for each row, because a fault without "times" is used up by one request.
    google->fault({{"path", kApi + "/messages"}, {"method", "GET"}, {"status", 401}, {"body", "denied"}});
    EXPECT_EQ(c.call(), c.error) << c.name;
  }
}

TEST_F(GmailQueries, UnreadCountIsTheServiceEstimate) {
  json m = json::object();
  for (int n = 0; n < 7; ++n) m[gmail_id(n)] = message({"INBOX", "UNREAD"});
  m[gmail_id(50)] = message({"INBOX"});
  m[gmail_id(51)] = message({"SPAM", "UNREAD"});
  messages(m);
  auto n = run(gmail::inbox_unread_count(api()));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 7u);
  // With maxResults=1 the listing holds at most one id, so the 7 can only come from the estimate.
  // The read message and the one in spam each lack one of the two labels.
  EXPECT_EQ(google->requests().back()["query"], "?labelIds=INBOX&labelIds=UNREAD&maxResults=1");
  // No estimate at all reads as 0; a wrong type is unreadable.
  google->fault({{"path", kApi + "/messages"}, {"status", 200}, {"json", json::object()}});
  // An expected equals a plain value only if it holds one, so an error would fail here and not
  // pass as 0.
  EXPECT_EQ(run(gmail::inbox_unread_count(api())), 0u);
  google->fault({{"path", kApi + "/messages"}, {"status", 200}, {"body", "{\"resultSizeEstimate\": \"many\"}"}});
  auto bad = run(gmail::inbox_unread_count(api()));
  ASSERT_FALSE(bad);
  // Only the prefix is pinned; the rest of the text is the detail of the parse error.
  EXPECT_TRUE(bad.error().starts_with("Parse messages: ")) << bad.error();
}

TEST_F(GmailQueries, SentLookupFoundNotFoundAndWithoutRecipients) {
  json m = json::object();
  // Bob stands in To and Cc in different case and must come out once, in lower case. Dave's quoted
  // name contains a comma that must not split the address. Cc gives bob and dave, then To adds
  // only carol.
  m[gmail_id(1)] = message({"SENT"}, {{"Message-ID", "<hello@mail.example>"},
                                      {"To", "Bob <Bob@Example.com>, carol@example.org"},
                                      {"Cc", "bob@example.com, \"Dave, D.\" <dave@example.net>"}});
  m[gmail_id(2)] = message({"SENT"}, {{"Message-ID", "<bare@mail.example>"}});
  m[gmail_id(3)] = message({"INBOX"}, {{"Message-ID", "<received@mail.example>"}, {"To", "me@gmail.example"}});
  messages(m);

  using Found = std::optional<std::vector<std::string>>;
  // The answer has three levels: an error, an empty optional for a message not in Sent, and a list
  // that may itself be empty when the message was found but names no recipients.
  struct Case {
    std::string id;
    std::expected<Found, std::string> answer;
  } cases[] = {
      // In the order the headers come: the stand-in lists them by name, Cc first.
      {"<hello@mail.example>", Found(std::vector<std::string>{"bob@example.com", "dave@example.net", "carol@example.org"})},
      {"hello@mail.example", Found(std::vector<std::string>{"bob@example.com", "dave@example.net", "carol@example.org"})},
      {"<bare@mail.example>", Found(std::vector<std::string>{})},
      {"<received@mail.example>", Found()},
      {"<<hello@mail.example>>", std::unexpected(std::string("Message-ID has more than one pair of outer angle brackets"))},
      {"a\"b@x OR in:inbox", std::unexpected(std::string(
                                 "Message-ID contains characters outside the allowed RFC 5322 dot-atom set"))},
  };
  for (const auto& c : cases) {
    // Each row starts with an empty request log, so the counts below belong to this row alone.
    google->reset();
    SetUp();
    messages(m);
    auto r = run(gmail::message_exists_in_sent(api(), c.id));
    // Turns the three levels into text, so a mismatch prints readably and "not found" stays
    // distinct from an empty list, which shows as [].
    auto show = [](const std::expected<Found, std::string>& x) {
      if (!x) return "error: " + x.error();
      if (!*x) return std::string("not found");
      return json(**x).dump();
    };
    EXPECT_EQ(show(r), show(c.answer)) << c.id;
    auto searches = calls("GET", kApi + "/messages");
    // A malformed id has to be refused before any request goes out, so its quotes and spaces never
    // reach the search.
    if (!c.answer) {
      EXPECT_TRUE(google->requests().empty()) << c.id;
      continue;
    }
    ASSERT_EQ(searches.size(), 1u);
    std::string bare = c.id.starts_with("<") ? c.id.substr(1, c.id.size() - 2) : c.id;
    bare.replace(bare.find('@'), 1, "%40");
    EXPECT_EQ(searches[0]["query"], "?q=in%3Asent%20rfc822msgid%3A%22" + bare + "%22&maxResults=1");
  }
  // The last row left the full mailbox loaded, so the search still finds the message and only the
  // second step, fetching its headers, is refused. That must not read as a message without
  // recipients.
  google->fault({{"path", kApi + "/messages/" + gmail_id(1)}, {"status", 503}, {"body", "later"}});
  auto refused = run(gmail::message_exists_in_sent(api(), "<hello@mail.example>"));
  EXPECT_EQ(refused, std::unexpected(std::string("Gmail sent metadata fetch 503 Service Unavailable: later")));
}

TEST_F(GmailQueries, SenderTrashMovesOnlyExactFromMatches) {
  // The outcome expected for one message: the row's index becomes its id, and rows marked kept are
  // passed to the call as ids to leave alone.
  struct Case {
    std::string from;
    std::vector<std::string> labels;
    bool trashed;
    bool kept = false;  // kept by the user as it is
  } cases[] = {
      {"news@example.com", {"INBOX"}, true},
      {"News <news@example.com>", {"INBOX"}, false, true},
      {"The News <NEWS@Example.com>", {"INBOX", "UNREAD"}, true},
      {"xnews@example.com", {"INBOX"}, false},                      // the search matches inside addresses
      {"news@example.com.evil", {"INBOX"}, false},
      {"\"news@example.com\" <phish@evil.example>", {"INBOX"}, false},  // the address in the name only
      {"news@example.com, other@example.com", {"INBOX"}, false},   // two senders
      {"news@example.com", {"Label_7"}, false},                     // not in the inbox
  };
  json m = json::object();
  std::set<std::string> kept;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    m[gmail_id(static_cast<int>(i))] = message(cases[i].labels, {{"From", cases[i].from}});
    if (cases[i].kept) kept.insert(gmail_id(static_cast<int>(i)));
  }
  messages(m);

  // The sender is given quoted and with a capital, while the query below shows it bare and in
  // lower case.
  auto moved = run(gmail::trash_inbox_messages_from_sender(api(), "\"News@example.com\"", kept));
  ASSERT_TRUE(moved) << moved.error();
  // Rows 0 and 2. Row 1 matches the sender exactly but is in the kept set.
  EXPECT_EQ(moved->size(), 2u);
  EXPECT_EQ(calls("GET", kApi + "/messages")[0]["query"],
            "?q=from%3A%22news%40example.com%22%20in%3Ainbox&maxResults=500");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto labels = labels_of(gmail_id(static_cast<int>(i)));
    bool trash = std::ranges::find(labels, json("TRASH")) != labels.end();
    EXPECT_EQ(trash, cases[i].trashed) << cases[i].from;
    // Not being in the trash is not enough: a kept message must also still carry INBOX.
    if (cases[i].kept) EXPECT_NE(std::ranges::find(labels, json("INBOX")), labels.end()) << cases[i].from;
  }
  auto batches = calls("POST", kApi + "/messages/batchModify");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["json"]["addLabelIds"], json::array({"TRASH"}));
  EXPECT_EQ(batches[0]["json"]["removeLabelIds"], json::array({"INBOX"}));

  // Only one bare ASCII address is accepted: empty text, a missing or second @, a list, a display
  // name and an accented letter are all refused.
  for (std::string bad : {"", "news", "a@b, c@d", "Name <a@b.example>", "a@b@c", "caf\xc3\xa9@b.example"}) {
    auto r = run(gmail::trash_inbox_messages_from_sender(api(), bad));
    EXPECT_FALSE(r) << bad;
  }
}

TEST_F(GmailQueries, SenderTrashOfThousandsGoesInChunksOfAThousand) {
  json m = json::object();
  for (int n = 0; n < 2500; ++n) m[gmail_id(n)] = message({"INBOX"}, {{"From", "Bulk <bulk@example.com>"}});
  messages(m);
  auto moved = run(gmail::trash_inbox_messages_from_sender(api(), "bulk@example.com"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->size(), 2500u);
  // 2500 fills the fifth page exactly, so this also shows that no sixth, empty page is asked for.
  EXPECT_EQ(calls("GET", kApi + "/messages").size(), 5u);  // pages of 500
  std::vector<std::size_t> sizes;
  for (auto& b : calls("POST", kApi + "/messages/batchModify")) sizes.push_back(b["json"]["ids"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
}

// A missing or null id still counts as success and gives an empty string; an id of the wrong type
// or a reply that is not JSON is an error.
TEST(GmailSend, SendAnswerId) {
  EXPECT_EQ(*gmail::read_send_id(R"({"id":"abc","threadId":"t"})"), "abc");
  EXPECT_EQ(*gmail::read_send_id(R"({"id":null})"), "");
  EXPECT_EQ(*gmail::read_send_id(R"({"labelIds":[]})"), "");
  EXPECT_FALSE(gmail::read_send_id(R"({"id":5})").has_value());
  EXPECT_FALSE(gmail::read_send_id("not json").has_value());
}

TEST_F(GmailQueries, SendBodyIsUnpaddedUrlSafeBase64WithThreadOnlyWhenGiven) {
  // 2 bytes need padding in standard base64; 0xfb 0xff use both URL-safe letters.
  const std::string raw = "\xfb\xff";
  // A thread that is absent, empty or only blanks is left out of the body, but one with other
  // characters goes in untrimmed, leading space included.
  struct Case {
    std::optional<std::string> thread;
    json body;
  } cases[] = {
      {std::nullopt, {{"raw", "-_8"}}},
      {"", {{"raw", "-_8"}}},
      {"  \t", {{"raw", "-_8"}}},
      {" 18d0000000000fff", {{"raw", "-_8"}, {"threadId", " 18d0000000000fff"}}},
  };
  // The bits of 0xfb 0xff split into 62, 63 and, filled up with two zero bits, 60: the letters -,
  // _ and 8. The bodies are compared as parsed JSON, so key order does not matter.
  for (const auto& c : cases) EXPECT_EQ(json::parse(gmail::send_body(raw, c.thread)), c.body);

  messages({{gmail_id(1), message({"INBOX"})}});
  const std::string mime = "From: me@gmail.example\r\nTo: bob@example.com\r\nSubject: Re: your message\r\n\r\nhi?\r\n";
  auto id = run(gmail::send_gmail(api(), mime, "18d0000000000fff"));
  ASSERT_TRUE(id) << id.error();
  auto sent = google->state()["sent"];
  ASSERT_EQ(sent.size(), 1u);
  // The peer's state holds the message decoded, so this checks the round trip; the recorded
  // request below still has the encoded form.
  EXPECT_EQ(sent[0]["raw"], mime);
  EXPECT_EQ(sent[0]["threadId"], "18d0000000000fff");
  EXPECT_EQ(sent[0]["id"], *id);
  auto request = calls("POST", kApi + "/messages/send").at(0);
  EXPECT_EQ(request["json"]["raw"].get<std::string>().find('='), std::string::npos);

  // The last row is no failure: a 200 whose body has no id counts as sent, with an empty id.
  struct Failure {
    json fault;
    std::string error;
  } failures[] = {
      {{{"path", kApi + "/messages/send"}, {"status", 400}, {"body", "bad raw"}}, "Gmail send 400 Bad Request: bad raw"},
      {{{"path", kApi + "/messages/send"}, {"status", 200}, {"body", "not json"}}, "Gmail send parse: invalid JSON: not json"},
      {{{"path", kApi + "/messages/send"}, {"status", 200}, {"json", json::object()}}, ""},
  };
  for (const auto& f : failures) {
    google->fault(f.fault);
    auto r = run(gmail::send_gmail(api(), mime, std::nullopt));
    EXPECT_EQ(r ? *r : r.error(), f.error);
  }
}

struct Progress {
  Progress() {
    // The callback holds this, so the object has to stay in place until its destructor removes the
    // sink. The lock is there because events may arrive on a runtime thread while the test thread
    // owns the object.
    id = spine::add_event_sink([this](const std::string& name, const nlohmann::ordered_json& payload) {
      if (name != "scan:progress") return;
      std::lock_guard lock(mutex);
      fractions.push_back(payload["fraction"].get<double>());
    });
  }
  ~Progress() { spine::remove_event_sink(id); }
  int id = 0;
  std::mutex mutex;
  std::vector<double> fractions;
};

TEST_F(GmailQueries, ScanCountsOnlyMessagesWithUnsubscribeLinksAndReportsEachBatch) {
  json m = json::object();
  for (int n = 0; n < 45; ++n) {
    // Every fifth message gets no List-Unsubscribe line, so 9 of the 45 have none and 36 should be
    // counted. The empty insert still leaves the blank line that ends the headers.
    std::string raw = fmt::format(
        "From: Deals <deals@shop.example>\r\nTo: me@gmail.example\r\nSubject: Deal {}\r\n"
        "List-Id: <Deals.Shop.Example>\r\n{}\r\nhello\r\n",
        n, n % 5 == 0 ? "" : "List-Unsubscribe: <https://shop.example/u>\r\n");
    m[gmail_id(n)] = {{"threadId", gmail_id(n)}, {"labelIds", json::array({"INBOX"})}, {"raw", raw},
                      {"internalDate", std::to_string(1765000000000 + n)}};
  }
  messages(m);
  Progress progress;
  // The last two arguments are where this scan's share of the progress starts and how wide it is:
  // 0.25 and 0.5, so it ends at 0.75.
  auto found = run(gmail::scan_subscriptions(api(), "me@gmail.example", 200, 0.25, 0.5));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  // The group goes by the List-Id in lower case, not by the From address.
  EXPECT_EQ((*found)[0].email, "deals.shop.example");
  EXPECT_EQ((*found)[0].count, 36u);
  // 200 days were asked for, but the search is capped at 90.
  EXPECT_EQ(calls("GET", kApi + "/messages")[0]["query"], "?q=newer_than%3A90d&maxResults=500");
  // Batches of 20 report after 20, 40 and 45 messages, about 0.472, 0.694 and 0.75. The doubles
  // are compared exactly, which works because the expected values are computed in the same way.
  EXPECT_EQ(progress.fractions, (std::vector<double>{0.25 + 0.5 * 20 / 45, 0.25 + 0.5 * 40 / 45, 0.75}));

  google->reset();
  SetUp();
  // A second recorder, because the first keeps its three fractions. An empty mailbox must report
  // no progress at all.
  Progress quiet;
  auto empty = run(gmail::scan_subscriptions(api(), "me@gmail.example", 0, 0, 1));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(quiet.fractions.empty());
  // Zero days goes into the search as it is and is not raised to a minimum.
  EXPECT_EQ(google->requests()[0]["query"], "?q=newer_than%3A0d&maxResults=500");
}

}  // namespace
