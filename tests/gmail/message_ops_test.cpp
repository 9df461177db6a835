// Gmail message lookup and label operations against the Google stand-in's
// Gmail REST API over HTTPS: which labels each action changes, thread
// variants, labels created once and found by exact name, the Message-ID
// look-up with its read-back check, and every refusal of the service.
#include "gmail/api.h"
#include "gmail/message_ops.h"
#include "gmail/settings.h"
#include "peers/standin_peer.h"
#include "platform/runtime/runtime.h"
#include "provider/provider.h"
#include "spine/app_state.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Created in the environment's SetUp rather than during static initialization, so it is null until
// googletest starts running tests and must not be used to initialise other globals. All tests
// share this one peer and rely on resetting it.
peers::StandinPeer* google = nullptr;

struct GoogleEnvironment : ::testing::Environment {
  void SetUp() override {
    // The peer's CA file exists only once the peer is constructed, so the variable is set straight
    // after it and before any test opens an HTTPS connection. The last argument of setenv
    // overwrites a value inherited from the shell.
    google = new peers::StandinPeer("google", true);
    ::setenv("SSL_CERT_FILE", google->ca_file().c_str(), 1);
  }
  void TearDown() override { delete google; }
};
// Registering from a static initializer needs no custom main. Googletest takes ownership of the
// environment object, so nothing here may delete it.
const auto* const kGoogle = ::testing::AddGlobalTestEnvironment(new GoogleEnvironment);

// The one access token the fixture seeds into the peer. A request with another token, such as
// "ya29.unknown" further down, is answered with 401.
const std::string kToken = "ya29.a0AfB_test-access-token";
const std::string kMsgA = "18c9f0a4b2e3d5f1";  // thread T1
const std::string kMsgB = "18c9f0a4b2e3d5f2";  // thread T1
const std::string kMsgC = "18c9f0a4b2e3d5f3";  // thread T2
// A thread id has the same value as the id of its first message: kT1 equals kMsgA and kT2 equals
// kMsgC. Whether an operation hit the thread or the message therefore shows in the path segment
// and in B's labels, not in the id.
const std::string kT1 = "18c9f0a4b2e3d5f1";
const std::string kT2 = "18c9f0a4b2e3d5f3";

// Starts the coroutine on the runtime's executor and blocks the test thread on the future; get()
// also rethrows an exception that escaped the coroutine. The task is moved because an awaitable
// cannot be copied.
template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the service's error text.
std::string err(const std::expected<void, std::string>& r) { return r ? "(ok)" : r.error(); }

class GmailOps : public ::testing::Test {
 protected:
  // Table tests also call this by hand at the top of each loop pass, so it has to rebuild
  // everything a case may have changed.
  void SetUp() override {
    // The reset has to come first: set_state replaces only the keys it is given, so leftovers such
    // as searchHits would otherwise survive. It also empties the request record that calls()
    // reads.
    google->reset();
    // All three start with the same labels and differ only in thread and Message-ID, so a label
    // difference after an operation comes from that operation.
    json messages = {
        {kMsgA, {{"threadId", kT1}, {"labelIds", json::array({"INBOX", "UNREAD"})}, {"headers", {{"Message-ID", "<a.1@mail.example.com>"}}}}},
        {kMsgB, {{"threadId", kT1}, {"labelIds", json::array({"INBOX", "UNREAD"})}, {"headers", {{"Message-ID", "<b.2@mail.example.com>"}}}}},
        {kMsgC, {{"threadId", kT2}, {"labelIds", json::array({"INBOX", "UNREAD"})}, {"headers", {{"Message-ID", "<c.3@mail.example.com>"}}}}},
    };
    google->set_state({{"accessTokens", json::array({kToken})}, {"messages", messages}});
    // The settings are installed globally, and a client built from a bare token is given no
    // endpoint, so this is what directs it to the peer. The short timeouts keep a stuck connection
    // from hanging the run.
    gmail::GmailSettings s;
    s.token_endpoint = google->origin() + "/token";
    s.api_base = google->origin() + "/gmail/v1/users/me";
    s.connect_timeout = 2s;
    s.timeout = 5s;
    gmail::set_gmail_settings(s);
  }
  // This client holds an access token and no account, so it has nothing to renew with and a 401
  // comes back as the result. The renewal test builds its clients from an app handle and an
  // account instead.
  gmail::ApiClient api() { return gmail::ApiClient(kToken); }
  // Looks at the peer's state directly instead of asking the code under test. The id must be one
  // that is present in the state, because operator[] on a const json object does not insert a
  // missing key. The set makes label order irrelevant.
  std::set<std::string> labels_of(const std::string& id) {
    std::set<std::string> out;
    const json state = google->state();
    for (auto& l : state["messages"][id]["labelIds"]) out.insert(l.get<std::string>());
    return out;
  }
  // Recorded requests as "METHOD path".
  std::vector<std::string> calls() {
    // The query string is recorded under its own key and is not part of the path, so a search
    // reads "GET /gmail/v1/users/me/messages". Entries keep the order in which requests arrived.
    std::vector<std::string> out;
    for (auto& r : google->requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
};

TEST(GmailIds, MessageIdSyntax) {
  // 500 + 1 for the @ + 497 gives exactly 998 bytes, the longest id accepted; the last case adds
  // one b for 999 and is refused. The brackets do not count towards the limit.
  const std::string local(500, 'a'), domain(497, 'b');
  // A missing @ or an empty side gives the "single local@domain token" refusal, while a second @
  // counts as a forbidden character. Dots may lead, trail or repeat, which is looser than a strict
  // dot-atom.
  struct Case {
    std::string id;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"", "Message-ID is empty"},
      {"<>", "Message-ID is empty"},
      {"<<a@b>>", "Message-ID has more than one pair of outer angle brackets"},
      {"<a@b.example>", ""},
      {"a@b.example", ""},
      {"a.b!#$%&'*+-/=?^_`{|}~@x", ""},
      {"..a..@.b.", ""},
      {"a@b@c", "Message-ID contains characters outside the allowed RFC 5322 dot-atom set"},
      {"@b", "Message-ID must be a single local@domain token"},
      {"a@", "Message-ID must be a single local@domain token"},
      {"ab", "Message-ID must be a single local@domain token"},
      {"<", "Message-ID must be a single local@domain token"},
      {"a b@c", "Message-ID contains characters outside the allowed RFC 5322 dot-atom set"},
      {"a@b>", "Message-ID contains characters outside the allowed RFC 5322 dot-atom set"},
      {"a@b\r\nBcc: x", "Message-ID contains characters outside the allowed RFC 5322 dot-atom set"},
      {"caf\xc3\xa9@b", "Message-ID contains characters outside the allowed RFC 5322 dot-atom set"},
      {"<" + local + "@" + domain + ">", ""},  // 998 bytes inside the brackets
      {"<" + local + "@" + domain + "b>", "Message-ID exceeds the maximum allowed length"},
  };
  for (const auto& c : cases) {
    auto r = gmail::validate_rfc822_message_id(c.id);
    EXPECT_EQ(r ? "" : r.error(), c.refusal) << c.id;
  }
  // Bracketed and bare ids give the same query. The id sits inside double quotes, so a quote
  // within it would end the term early; the character check refuses it before a query is built.
  EXPECT_EQ(gmail::build_rfc822msgid_query("<a@b.example>"), "rfc822msgid:\"a@b.example\"");
  EXPECT_EQ(gmail::build_rfc822msgid_query("a@b.example"), "rfc822msgid:\"a@b.example\"");
  EXPECT_EQ(gmail::build_rfc822msgid_query("a\"@b").error(),
            "Message-ID contains characters outside the allowed RFC 5322 dot-atom set");
}

TEST(GmailIds, MatchingAndTargets) {
  // Surrounding whitespace and one pair of brackets are ignored on either side, but letter case
  // counts and a doubled pair does not match.
  EXPECT_TRUE(gmail::message_ids_match("  <a@b.c>\r\n", "a@b.c"));
  EXPECT_TRUE(gmail::message_ids_match("<a@b.c>", "<a@b.c>"));
  EXPECT_FALSE(gmail::message_ids_match("<A@b.c>", "a@b.c"));
  EXPECT_FALSE(gmail::message_ids_match("<<a@b.c>>", "a@b.c"));

  using P = std::pair<std::string, std::string>;
  // The thread is chosen only when it is asked for and its id is present and well formed.
  // Otherwise the call quietly narrows to the single message, so a bad thread id such as
  // "../labels" never becomes part of the target.
  EXPECT_EQ(gmail::gmail_target_resource("m1", "Th_r-3ad", true), P("threads", "Th_r-3ad"));
  EXPECT_EQ(gmail::gmail_target_resource("m1", "Th_r-3ad", false), P("messages", "m1"));
  EXPECT_EQ(gmail::gmail_target_resource("m1", "a b", true), P("messages", "m1"));
  EXPECT_EQ(gmail::gmail_target_resource("m1", "a.b", true), P("messages", "m1"));
  EXPECT_EQ(gmail::gmail_target_resource("m1", "../labels", true), P("messages", "m1"));
  EXPECT_EQ(gmail::gmail_target_resource("m1", std::nullopt, true), P("messages", "m1"));
}

TEST_F(GmailOps, EachActionChangesExactlyItsLabels) {
  using S = std::set<std::string>;
  const S untouched{"INBOX", "UNREAD"};
  // The plain "trash" case asks for the whole thread but passes no thread id, so it also covers
  // the fallback to one message: A changes and B stays as it was.
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::expected<void, std::string>>(gmail::ApiClient)> op;
    S a, b;  // labels of A and of B (A's thread mate) after the operation; C never changes
  } cases[] = {
      {"archive", [](auto api) { return gmail::archive_message(api, kMsgA, kT1, false); }, {"UNREAD"}, untouched},
      {"archive thread", [](auto api) { return gmail::archive_message(api, kMsgA, kT1, true); }, {"UNREAD"}, {"UNREAD"}},
      {"trash", [](auto api) { return gmail::trash_message(api, kMsgA, std::nullopt, true); }, {"UNREAD", "TRASH"}, untouched},
      {"trash thread", [](auto api) { return gmail::trash_message(api, kMsgA, kT1, true); }, {"UNREAD", "TRASH"}, {"UNREAD", "TRASH"}},
      {"mark read", [](auto api) { return gmail::mark_message_read(api, kMsgA, kT1, false); }, {"INBOX"}, untouched},
      {"mark read thread", [](auto api) { return gmail::mark_message_read(api, kMsgA, kT1, true); }, {"INBOX"}, {"INBOX"}},
      {"move", [](auto api) { return gmail::move_to_label(api, kMsgA, std::nullopt, false, "Receipts"); },
       {"UNREAD", "Label_4815162343"}, untouched},
      {"add label thread", [](auto api) { return gmail::add_label(api, kMsgA, kT1, true, "Receipts"); },
       {"INBOX", "UNREAD", "Label_4815162343"}, {"INBOX", "UNREAD", "Label_4815162343"}},
  };
  for (const auto& c : cases) {
    // Without a fresh start the cases would feed into each other: "archive" takes INBOX from A,
    // and the later "mark read" case expects it to be there.
    SetUp();
    EXPECT_EQ(err(run(c.op(api()))), "(ok)") << c.name;
    EXPECT_EQ(labels_of(kMsgA), c.a) << c.name;
    EXPECT_EQ(labels_of(kMsgB), c.b) << c.name;
    EXPECT_EQ(labels_of(kMsgC), untouched) << c.name;
  }
  // This is the final request of the last table entry, "add label thread", so an entry appended
  // after it would break these checks. The body is compared whole: an empty removeLabelIds beside
  // addLabelIds would fail.
  auto sent = google->requests().back();
  EXPECT_EQ(sent["path"], "/gmail/v1/users/me/threads/" + kT1 + "/modify");
  EXPECT_EQ(sent["json"], json({{"addLabelIds", json::array({"Label_4815162343"})}}));
  EXPECT_EQ(sent["headers"]["authorization"], "Bearer " + kToken);
}

TEST_F(GmailOps, ALabelIsCreatedOnFirstUseAndFoundByItsExactNameAfter) {
  ASSERT_EQ(err(run(gmail::add_label(api(), kMsgA, std::nullopt, false, "Tandrel Quarantine"))), "(ok)");
  ASSERT_EQ(err(run(gmail::move_to_label(api(), kMsgC, std::nullopt, false, "Tandrel Quarantine"))), "(ok)");
  // Counted before the clash below, which sends a create request of its own. Two operations used
  // the name, yet only the first had to create it.
  auto posts = std::ranges::count(calls(), std::string("POST /gmail/v1/users/me/labels"));
  EXPECT_EQ(posts, 1);
  EXPECT_TRUE(labels_of(kMsgC).contains("Label_4815162343"));

  // Another letter case is another name to us, and Google refuses it.
  auto clash = run(gmail::add_label(api(), kMsgB, std::nullopt, false, "tandrel quarantine"));
  // rfind with position 0 is a starts-with test: it yields 0 on a match at the front and npos
  // otherwise. The rest of the text is the peer's own error body.
  EXPECT_EQ(err(clash).rfind("Create label 409 Conflict: ", 0), 0u) << err(clash);
  EXPECT_NE(err(clash).find("Label name exists or conflicts"), std::string::npos);
  // A label that could not be created ends the operation before the message is modified.
  EXPECT_EQ(labels_of(kMsgB), (std::set<std::string>{"INBOX", "UNREAD"}));

  EXPECT_EQ(err(run(gmail::add_label(api(), kMsgB, std::nullopt, false, " \t"))), "Label name must not be empty");
}

TEST_F(GmailOps, RefusalsNameTheirStatusAndNeverPassAsSuccess) {
  struct Case {
    // Listing and creating labels share one path, so the label fault also names the method.
    json fault;
    // Despite its name this is compared with the whole error text, and its first word picks the
    // operation to run.
    std::string prefix;
  } cases[] = {
      {{{"path", "/gmail/v1/users/me/messages/" + kMsgA + "/modify"}, {"status", 500}, {"body", "backend error"}},
       "Archive failed: 500 Internal Server Error: backend error"},
      {{{"path", "/gmail/v1/users/me/messages/" + kMsgA + "/modify"}, {"status", 429}, {"retryAfter", 3}, {"body", "slow down"}},
       "Archive failed: 429 Too Many Requests: slow down"},
      {{{"path", "/gmail/v1/users/me/labels"}, {"method", "GET"}, {"status", 401}, {"body", "{}"}},
       "List labels 401 Unauthorized: {}"},
  };
  for (const auto& c : cases) {
    // Each pass clears the request record, so the count after the loop covers only the last case.
    // The label list refusal must therefore stay last in the table.
    SetUp();
    google->fault(c.fault);
    auto r = c.prefix.starts_with("List") ? run(gmail::add_label(api(), kMsgA, std::nullopt, false, "New"))
                                          : run(gmail::archive_message(api(), kMsgA, std::nullopt, false));
    EXPECT_EQ(err(r), c.prefix);
    EXPECT_EQ(labels_of(kMsgA), (std::set<std::string>{"INBOX", "UNREAD"}));
  }
  // A label list refused is no empty list: nothing is created after it.
  EXPECT_EQ(std::ranges::count(calls(), std::string("POST /gmail/v1/users/me/labels")), 0);

  SetUp();
  auto bad_label = run(gmail::mark_message_read(gmail::ApiClient("ya29.unknown"), kMsgA, std::nullopt, false));
  EXPECT_EQ(err(bad_label).rfind("Mark as read failed: 401 Unauthorized: ", 0), 0u) << err(bad_label);
}

// Gmail answers 404 for a message or thread deleted since it was seen:
// every action on it fails as one on a message no longer there.
TEST_F(GmailOps, AMessageDeletedSinceItWasSeenIsNotDone) {
  // Well formed, so it passes the id check and the refusal comes from the service.
  const std::string gone = "18c9f0a4b2e3ffff";
  using Call = std::function<std::expected<void, std::string>()>;
  // The lambdas run only when called, after the loop's SetUp. "archive thread" pairs a message
  // that exists with a thread that does not: it must fail, not fall back to archiving A alone,
  // which the label check on A confirms.
  const std::vector<std::pair<std::string, Call>> cases = {
      {"trash", [&] { return run(gmail::trash_message(api(), gone, std::nullopt, false)); }},
      {"archive", [&] { return run(gmail::archive_message(api(), gone, std::nullopt, false)); }},
      {"archive thread", [&] { return run(gmail::archive_message(api(), kMsgA, gone, true)); }},
      {"move", [&] { return run(gmail::move_to_label(api(), gone, std::nullopt, false, "Lists")); }},
      {"label", [&] { return run(gmail::add_label(api(), gone, std::nullopt, false, "Lists")); }},
      {"mark read", [&] { return run(gmail::mark_message_read(api(), gone, std::nullopt, false)); }},
  };
  for (const auto& [name, call] : cases) {
    SetUp();
    EXPECT_EQ(err(call()), provider::kMessageGone) << name;
    EXPECT_EQ(labels_of(kMsgA), (std::set<std::string>{"INBOX", "UNREAD"})) << name;
  }
}

TEST_F(GmailOps, IdsOutsideGmailsAlphabetNeverReachAUrl) {
  // The percent sign is refused as well, so an already encoded slash cannot slip through. The
  // empty call list after the loop shows that the check runs before any request.
  for (std::string id : {"../labels", "a/b", "a?b", "", "a%2Fb", "m\r\n"}) {
    auto r = run(gmail::archive_message(api(), id, std::nullopt, true));
    EXPECT_EQ(err(r).rfind("Invalid Gmail message id: ", 0), 0u) << id;
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(GmailOps, LookupByMessageIdReadsEveryHitBack) {
  auto found = run(gmail::find_api_id_by_rfc822_message_id(api(), "b.2@mail.example.com"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, kMsgB);
  // Requests pile up across lookups, so indexes 0 and 1 are the search and the read-back of the
  // first one. In the query, the colon, quotes and @ are percent-encoded as %3A, %22 and %40.
  auto search = google->requests()[0];
  EXPECT_EQ(search["query"], "?q=rfc822msgid%3A%22b.2%40mail.example.com%22&maxResults=5");
  EXPECT_EQ(google->requests()[1]["query"], "?format=metadata&metadataHeaders=Message-ID");

  // No hit is a success holding an empty optional, which keeps "not there" apart from "could not
  // find out".
  auto none = run(gmail::find_api_id_by_rfc822_message_id(api(), "<nobody@mail.example.com>"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  // The search is not trusted: a hit whose own header differs is skipped.
  google->set_state({{"searchHits", {{"rfc822msgid:\"b.2@mail.example.com\"", {kMsgA, kMsgC, kMsgB}}}}});
  // The hits are forced for this exact query text while the seeded messages stay in place. A and C
  // are read and passed over because their headers differ, and B, the third, is returned.
  found = run(gmail::find_api_id_by_rfc822_message_id(api(), "<b.2@mail.example.com>"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, kMsgB);

  // Hits that all fail the read-back are an error, unlike a search with no hits. Repeats count as
  // candidates: the five come from just two messages.
  google->set_state({{"searchHits", {{"rfc822msgid:\"b.2@mail.example.com\"", {kMsgA, kMsgC, kMsgA, kMsgC, kMsgA}}}}});
  found = run(gmail::find_api_id_by_rfc822_message_id(api(), "b.2@mail.example.com"));
  EXPECT_EQ(found.error(),
            "Gmail search returned 5 candidate(s) but none had a matching Message-ID: b.2@mail.example.com");

  EXPECT_EQ(run(gmail::find_api_id_by_rfc822_message_id(api(), "<>")).error(), "Message-ID is empty");
}

TEST_F(GmailOps, LookupFailuresEndTheWholeLookup) {
  // Serves both as the search path and, with an id appended, as the path of a metadata read, so a
  // fault can strike either step.
  const std::string search = "/gmail/v1/users/me/messages";
  struct Case {
    json fault;
    std::string refusal;  // a prefix
  } cases[] = {
      {{{"path", search}, {"status", 500}, {"body", "oops"}}, "Gmail search 500 Internal Server Error: oops"},
      {{{"path", search}, {"status", 200}, {"body", "{\"messages\": [{\"threadId\": \"x\"}]}"}},
       "Gmail search parse: missing field `id`: "},
      {{{"path", search}, {"status", 200}, {"body", "{\"messages\": [{\"id\": \"../x\"}]}"}}, "Gmail search parse: invalid message id"},
      {{{"path", search + "/" + kMsgA}, {"status", 404}, {"body", "gone"}}, "Gmail metadata fetch 404 Not Found: gone"},
      {{{"path", search + "/" + kMsgA}, {"status", 200},
        {"body", "{\"payload\": {\"headers\": [{\"name\": \"Message-ID\"}]}}"}},
       "Gmail metadata parse: missing field `value`: "},
  };
  for (const auto& c : cases) {
    SetUp();
    // A comes first and is the true match, so a fault on its read-back tests whether the lookup
    // stops there or moves on to B. Even a 404 on a candidate ends it.
    google->set_state({{"searchHits", {{"rfc822msgid:\"a.1@mail.example.com\"", json::array({kMsgA, kMsgB})}}}});
    google->fault(c.fault);
    auto r = run(gmail::find_api_id_by_rfc822_message_id(api(), "a.1@mail.example.com"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.refusal, 0), 0u) << r.error();
    for (auto& call : calls()) EXPECT_NE(call, "GET " + search + "/" + kMsgB) << "a later candidate was read";
  }
}

TEST_F(GmailOps, A401RenewsTheTokenOnceAndSendsAgain) {
  spine::AppState state;
  spine::AppHandle h;
  // The handle keeps a plain pointer, so state has to outlive h and the clients made from it.
  h.state = &state;
  // The password field carries the refresh token, and the id is the key into the token cache. The
  // same refresh token is registered with the peer, or the renewal would be refused.
  accounts::Account account;
  account.id = "gmail-someone";
  account.email = "someone@gmail.test";
  account.password = "1//rt-refresh";
  google->set_state({{"refreshTokens", json::array({account.password})}});
  // A cached token Google no longer honours, still inside its lifetime.
  state.gmail_tokens.with([&](auto& m) { m[account.id] = {"ya29.revoked", std::numeric_limits<std::int64_t>::max()}; });

  // The far-off expiry gives the client no reason to renew by itself, so only the 401 can trigger
  // it. The expected order is the refused modify, the token request, then the same modify again.
  ASSERT_EQ(err(run(gmail::archive_message(gmail::ApiClient(h, account), kMsgA, std::nullopt, false))), "(ok)");
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /gmail/v1/users/me/messages/" + kMsgA + "/modify", "POST /token",
                                               "POST /gmail/v1/users/me/messages/" + kMsgA + "/modify"}));
  auto cached = state.gmail_tokens.with([&](auto& m) { return m[account.id].access_token; });
  EXPECT_NE(cached, "ya29.revoked");

  // Refused again after the renewal: answered as it came, no third try.
  google->reset();
  // The reset removed the messages and refresh tokens, so both are seeded again. The cache lives
  // in state, outside the peer, and has to be put back to the revoked token separately.
  google->set_state({{"messages", {{kMsgA, {{"threadId", kT1}, {"labelIds", json::array({"INBOX"})}}}}}});
  google->set_state({{"refreshTokens", json::array({account.password})}});
  state.gmail_tokens.with([&](auto& m) { m[account.id] = {"ya29.revoked", std::numeric_limits<std::int64_t>::max()}; });
  // Two uses cover both the first attempt and the one after renewal. The path matches only the
  // modify call, so the token request in between still succeeds, making three calls in all.
  google->fault({{"path", "/gmail/v1/users/me/messages/" + kMsgA + "/modify"}, {"times", 2}, {"status", 401}, {"body", "no"}});
  auto twice = run(gmail::archive_message(gmail::ApiClient(h, account), kMsgA, std::nullopt, false));
  EXPECT_EQ(err(twice), "Archive failed: 401 Unauthorized: no");
  EXPECT_EQ(calls().size(), 3u);

  // A refresh token Google refused: its control word, nothing sent again.
  google->reset();
  // No refresh token is registered after this reset, so the token endpoint turns the renewal down.
  // The word comes back bare, without the "Archive failed" prefix.
  state.gmail_tokens.with([&](auto& m) { m[account.id] = {"ya29.revoked", std::numeric_limits<std::int64_t>::max()}; });
  auto expired = run(gmail::archive_message(gmail::ApiClient(h, account), kMsgA, std::nullopt, false));
  EXPECT_EQ(err(expired), "REFRESH_EXPIRED");
}

}  // namespace
