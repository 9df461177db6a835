// The Outlook provider's mail operations, reply transport and subscription
// scan against the Graph stand-in over HTTPS: folders on many pages, failing
// and throttled requests, listings of several pages and a next page
// announced on another host; the subscription scan across accounts, with a
// real Dovecot for the iCloud account; and an automatic unsubscribe whose
// one-click page is on a "public" address in this program's own network
// namespace.
#include "account_list/account_store.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "imap/fetch.h"
#include "imap/mail_fixture.h"
#include "imap/provider.h"
#include "imap/session.h"
#include "imap/subscription_scan.h"
#include "mail/mail_action.h"
#include "mail/subscription_scan.h"
#include "mail/sweep.h"
#include "outlook/graph.h"
#include "outlook/mail_ops.h"
#include "outlook/provider.h"
#include "outlook/reply.h"
#include "outlook/reply_body.h"
#include "outlook/settings.h"
#include "outlook/tokens.h"
#include "peers/dovecot_peer.h"
#include "peers/standin_peer.h"
#include "platform/oauth_loopback/oauth_loopback.h"
#include "platform/runtime/runtime.h"
#include "platform/util/url.h"
#include "send/auto_reply.h"
#include "send/reply_message.h"
#include "account_list/keyring_env.h"
#include "unsubscribe/public_page.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <map>
#include <set>

using namespace std::chrono_literals;
using accounts::Account;
using accounts::SubscriptionCandidate;
using accounts_test::KeyringEnvironment;
using accounts_test::SecretFixture;
using nlohmann::json;

namespace {

// Both pointers are null until PeersEnvironment::SetUp and again belong to it alone: TearDown
// deletes them. Tests may use them, static initialisers may not.
peers::StandinPeer* microsoft = nullptr;
peers::DovecotPeer* dovecot = nullptr;
const std::string kImapUser = "alice@example.org";
const std::string kImapPassword = "abcd-efgh-ijkl-mnop";
// main() fills this in before any test or environment runs. Empty means the namespace exists.
std::string g_skip;  // why there is no network namespace, for the one-click page
// Started only when g_skip is empty, so a test that needs it must check g_skip first and skip.
unsub_test::OneClickPeer one_click;

// Both peers' CAs in one trust file: the stand-in's and Dovecot's.
class PeersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (g_skip.empty()) one_click.start();
    microsoft = new peers::StandinPeer("microsoft", true);
    peers::DovecotOptions o;
    o.users = {{kImapUser, kImapPassword}};
    dovecot = new peers::DovecotPeer(o);
    // The iCloud provider takes its IMAP host and port from these settings, so its scan reaches
    // this Dovecot instead of the real service.
    imap::set_imap_settings({"127.0.0.1", dovecot->port()});
    bundle_ = dovecot->dir() + "/trust.pem";
    // SSL_CERT_FILE names a single file, and PEM certificates can simply follow one another in it.
    // With only one of the two CAs there, TLS to the other peer would fail its certificate check.
    peers::write_file(bundle_, peers::read_file(microsoft->ca_file()) + peers::read_file(dovecot->ca_file()));
    ::setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
  }
  // stop() is called even when start() was skipped for want of a namespace, so it has to accept a
  // peer that was not started.
  void TearDown() override {
    one_click.stop();
    delete microsoft;
    delete dovecot;
  }

 private:
  // The path lies inside Dovecot's own directory, so the Dovecot peer must outlive the use of the
  // file.
  std::string bundle_;
};
// googletest owns both environments, sets them up in order of registration and tears them down in
// reverse. Initialisers in one file run from top to bottom, so the keyring is ready before the
// peers start and goes after them.
const auto* const kKeyring = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);
const auto* const kPeers = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

// Turns a coroutine into a plain call: it runs on the runtime's executor while the test thread
// waits in get(), which also rethrows what the coroutine threw. The waiting thread must not be one
// the executor needs.
template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}

const std::string kToken = "EwB.at-graph-test";

std::string message(const std::string& subject, const std::string& from = "Ada <ada@example.com>",
                    const std::string& extra = "") {
  return "From: " + from + "\r\nTo: someone@outlook.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.com>\r\n" + extra + "\r\nHello about " + subject + ".\r\n";
}

class OutlookMail : public SecretFixture {
 protected:
  // The base goes first because data_dir_, used below, is inherited from it.
  void SetUp() override {
    SecretFixture::SetUp();
    accounts::reset_account_store_for_tests();
    microsoft->reset();
    microsoft->set_state({{"accessTokens", json::array({kToken})}});
    outlook::OutlookSettings s;
    s.client_id = "test-client";
    s.authority = microsoft->origin() + "/consumers";
    s.graph_base = microsoft->origin();
    // Short limits keep the stalled and throttled cases quick: a request that gets no answer has
    // to fail within these few seconds.
    s.connect_timeout = 2s;
    s.timeout = 3s;
    s.download_timeout = 3s;
    s.max_retry_after = 2s;
    outlook::set_outlook_settings(s);
    // Registered in a process-wide table under "outlook", where outlook() and the code under test
    // look it up; TearDown takes it out again.
    provider::install(outlook::make_outlook_provider());
    app_.state = &state_;
    app_.data_dir = data_dir_ + "/data";
    account_.id = "a1";
    account_.provider = "outlook";
    account_.email = "someone@outlook.test";
    account_.password = "M.R3-unused";
    account_.send_scope_granted = true;
    // Expires 3'600'000 ms from now, one hour, so the token stays valid for the length of a test.
    outlook::cache_token(state_, account_.id, kToken, oauth::wall_clock_ms() + 3'600'000);
  }
  // The provider is removed before the base cleans up, so a later test cannot find one made for
  // this test's settings.
  void TearDown() override {
    provider::uninstall("outlook");
    SecretFixture::TearDown();
  }

  json deliver(const std::string& raw, json extra = json::object()) {
    json body = std::move(extra);
    body["raw"] = raw;
    if (!body.contains("isRead")) body["isRead"] = false;
    return microsoft->post("/test/deliver", body);
  }
  std::string id_of(const json& delivered) { return delivered["id"]; }
  // A copy of the state as it is now: call it again after a change, as an earlier result does not
  // follow.
  json state_of(const std::string& key) { return microsoft->state()[key]; }
  json messages() { return state_of("messages"); }
  // By its id when delivered: a move gives the message a new one.
  json stored(const std::string& id) {
    for (auto& m : messages())
      if (m["id"] == id || (m.contains("formerIds") && std::ranges::find(m["formerIds"], json(id)) != m["formerIds"].end()))
        return m;
    // Converts to a JSON null, which callers can index without an exception.
    return nullptr;
  }
  // A message without a folder field is in the Inbox, so that id is the default. An id that is not
  // stored gives null as well and reads the same way.
  std::string folder_of(const std::string& id) { return stored(id)["folder"].is_string() ? std::string(stored(id)["folder"]) : "AQMkWKinbox"; }
  // The log grows from the last reset, so counts add up over a test. The path matches by its
  // beginning: path_of(id) also takes in requests below it, such as its /move, and an empty start
  // matches any path.
  json requests(const std::string& method, const std::string& path_start = "") {
    json out = json::array();
    for (auto& r : microsoft->requests())
      if (r["method"] == method && std::string(r["path"]).starts_with(path_start)) out.push_back(r);
    return out;
  }
  // Translates a display name to the id that messages carry. Empty when there is no such folder,
  // so an expectation against a real folder id then fails.
  std::string folder_id(const std::string& name) {
    for (auto& f : state_of("folders"))
      if (f["displayName"] == name) return f["id"];
    return "";
  }
  // Ids such as "AAMkF1=" hold characters that are escaped in a URL. Encoding them here lets
  // faults and request counts name the same path the provider asks for.
  std::string path_of(const std::string& id) { return "/v1.0/me/messages/" + util::percent_encode(id); }

  // The result is dereferenced unchecked: valid only while the fixture's provider is installed.
  provider::MailProvider& outlook() { return *provider::for_kind("outlook"); }
  // Runs an action through the account-level entry point instead of the provider itself, so the
  // steps in between are tested too. The options follow the names of the JSON fields, and those
  // left out stay unset in the request.
  std::expected<void, std::string> act(std::string action, std::string id, json opts = json::object()) {
    provider::MailActionRequest rq;
    rq.action = std::move(action);
    rq.message_id = std::move(id);
    // A table row written with {} holds a JSON null, and value() below throws on anything but an
    // object.
    if (!opts.is_object()) opts = json::object();
    if (opts.contains("folder")) rq.folder = opts["folder"];
    if (opts.contains("label")) rq.label = opts["label"];
    if (opts.contains("internetMessageId")) rq.internet_message_id = opts["internetMessageId"];
    rq.mark_as_read = opts.value("markAsRead", false);
    return run(mail::execute_mail_action_for_account(app_, account_, std::move(rq)));
  }

  spine::AppState state_;
  spine::AppHandle app_;
  Account account_;
};

// Each case gets its own message, while a bystander delivered first shows that nothing else was
// moved or marked.
TEST_F(OutlookMail, EachActionChangesExactlyItsMessage) {
  auto keep = id_of(deliver(message("bystander")));
  struct Case {
    std::string action;
    json opts;
    std::string folder;  // display name it ends in
    // Stays false unless a row sets it: a move without markAsRead must leave the message unread.
    bool read = false;
  } cases[] = {
      {"trash", {}, "Deleted Items"},
      {"trash", {{"markAsRead", true}}, "Deleted Items", true},
      {"archive", {}, "Archive"},
      {"move_to_folder", {{"folder", "Projects"}}, "Projects"},
      {"move_to_folder", {{"folder", "Projects"}}, "Projects"},
      {"quarantine", {}, "Tandrel Quarantine"},
  };
  for (const auto& c : cases) {
    auto id = id_of(deliver(message("m" + c.action)));
    auto done = act(c.action, id, c.opts);
    ASSERT_TRUE(done) << c.action << ": " << done.error();
    EXPECT_EQ(folder_of(id), folder_id(c.folder)) << c.action;
    EXPECT_EQ(stored(id)["isRead"], c.read) << c.action;
  }
  // A missing folder is created once; the second move finds it.
  EXPECT_EQ(requests("POST", "/v1.0/me/mailFolders").size(), 2u);  // Projects, Tandrel Quarantine
  EXPECT_EQ(folder_of(keep), "AQMkWKinbox");
  EXPECT_EQ(stored(keep)["isRead"], false);

  // Without an "@" the text is taken for a Graph id, and one with slashes and dots could change
  // the request path, so it is refused.
  EXPECT_EQ(act("trash", "../mailFolders").error(), "Move request: not a Graph message id");
  // act() always fills in a message id, so the request without one goes to the provider directly.
  provider::MailActionRequest none;
  none.action = "trash";
  EXPECT_EQ(run(outlook().apply_action(app_, account_, none)).error(), "Missing Outlook message id");
  // A missing destination is found out before anything is sent for the message, which the next
  // line confirms by its folder.
  EXPECT_EQ(act("move_to_folder", keep).error(), "No destination folder specified");
  EXPECT_EQ(folder_of(keep), "AQMkWKinbox");
}

TEST_F(OutlookMail, FoldersAreFoundByExactNameOnAnyPage) {
  json folders = json::array({{{"id", "AQMkWKinbox"}, {"displayName", "Inbox"}, {"wellKnownName", "inbox"}}});
  // With the Inbox before them and two folders after, this makes 28 folders. The quarantine folder
  // is the 27th, which at three a page is the end of the ninth page of the whole list.
  for (int i = 0; i < 25; ++i) folders.push_back({{"id", "AAMkF" + std::to_string(i) + "="}, {"displayName", "Folder " + std::to_string(i)}});
  folders.push_back({{"id", "AAMkQuarantine="}, {"displayName", "Tandrel Quarantine"}});
  folders.push_back({{"id", "AQMkWKdeleteditems"}, {"displayName", "Deleted Items"}, {"wellKnownName", "deleteditems"}});
  microsoft->set_state({{"folders", folders}, {"folderPageSize", 3}});
  auto id = id_of(deliver(message("q")));
  ASSERT_TRUE(act("quarantine", id));
  EXPECT_EQ(folder_of(id), "AAMkQuarantine=");
  // No folder was created, so the existing one was found. Looking at the first page alone would
  // have made a second folder of the same name.
  EXPECT_TRUE(requests("POST", "/v1.0/me/mailFolders").empty());
  // The well-known archive refused: "Archive" is created, once, and used.
  microsoft->set_state({{"refuseWellKnown", {"archive"}}});
  auto first = id_of(deliver(message("a1")));
  auto second = id_of(deliver(message("a2")));
  ASSERT_TRUE(act("archive", first));
  ASSERT_TRUE(act("archive", second));
  EXPECT_EQ(folder_of(first), folder_id("Archive"));
  EXPECT_EQ(folder_of(second), folder_id("Archive"));
  // The first archive creates the folder and the second finds it: two moves, one POST.
  EXPECT_EQ(requests("POST", "/v1.0/me/mailFolders").size(), 1u);
  // The look-up asks for the one name, quoted.
  auto lookups = requests("GET", "/v1.0/me/mailFolders");
  ASSERT_FALSE(lookups.empty());
  // Decoded, this reads $filter=displayName eq 'Archive': %20 is a space and %27 the single quote
  // around the name.
  EXPECT_NE(std::string(lookups.back()["query"]).find("$filter=displayName%20eq%20%27Archive%27"), std::string::npos)
      << lookups.back()["query"];
}

TEST_F(OutlookMail, CategoriesAppendOnceAndMessageIdsResolveQuoted) {
  auto id = id_of(deliver(message("c"), {{"categories", {"Blue"}}}));
  ASSERT_TRUE(act("label", id, {{"label", "Newsletters"}}));
  ASSERT_TRUE(act("label", id, {{"label", "Newsletters"}}));
  // The label joins the category already there instead of replacing it, and the second request
  // does not add it again.
  EXPECT_EQ(stored(id)["categories"], json({"Blue", "Newsletters"}));
  EXPECT_EQ(requests("PATCH", path_of(id)).size(), 2u);  // also when already present
  // The same on a message that has no categories to begin with.
  auto bare = id_of(deliver(message("n")));
  ASSERT_TRUE(act("label", bare, {{"label", "Only"}}));
  EXPECT_EQ(stored(bare)["categories"], json({"Only"}));

  // A Message-ID with a single quote; with and without its brackets.
  auto quoted = id_of(deliver(message("x", "Ada <ada@example.com>", ""), {{"internetMessageId", "<o'neil@example.com>"}}));
  for (std::string given : {"<o'neil@example.com>", "o'neil@example.com"}) {
    // There are two layers to the answer: the outer one fails when the look-up did, the inner one
    // is empty when no message matched. Hence the double dereference below.
    auto found = run(outlook::find_api_id_by_internet_message_id(kToken, given));
    ASSERT_TRUE(found && *found) << given;
    EXPECT_EQ(**found, quoted);
  }
  auto queries = requests("GET", "/v1.0/me/messages");
  ASSERT_GE(queries.size(), 2u);
  // Brackets are added when they are missing, so both spellings must end in the same query.
  EXPECT_EQ(queries[queries.size() - 1]["query"], queries[queries.size() - 2]["query"]);
  EXPECT_NE(std::string(queries.back()["query"]).find("%27%3Co%27%27neil%40example.com%3E%27"), std::string::npos);
  // Text with an "@" is a Message-ID: the action first looks up the Graph id and then moves that
  // message.
  ASSERT_TRUE(act("trash", "<o'neil@example.com>"));
  EXPECT_EQ(folder_of(quoted), "AQMkWKdeleteditems");
  auto before = microsoft->requests().size();
  EXPECT_EQ(act("trash", "<nobody@example.com>").error(), "Message not found in Outlook: <nobody@example.com>");
  EXPECT_FALSE(run(outlook::find_api_id_by_internet_message_id(kToken, "not an id@")));
  EXPECT_EQ(microsoft->requests().size(), before + 1);  // the refused Message-ID sent nothing
}

TEST_F(OutlookMail, FailuresAndThrottlingAreReportedOrWaitedOut) {
  auto id = id_of(deliver(message("f")));
  // The fault names one message's move, so the folder look-ups and other messages answer as usual.
  microsoft->fault({{"path", path_of(id) + "/move"}, {"status", 500}, {"json", {{"error", "boom"}}}});
  auto failed = act("trash", id);
  ASSERT_FALSE(failed);
  // The error carries the step, the destination, the status and the body, so it can be traced
  // without the request itself.
  EXPECT_EQ(failed.error(), "Move failed (deleteditems) 500 Internal Server Error: {\"error\":\"boom\"}");
  EXPECT_EQ(folder_of(id), "AQMkWKinbox");
  // A failed mark leaves the message where it was.
  microsoft->fault({{"path", path_of(id)}, {"method", "PATCH"}, {"status", 404}});
  // Marking comes before the move, so its failure ends the action with the message still in place.
  // This 404 has no Graph error code, so it is reported as it is and not as a message that has
  // gone.
  EXPECT_TRUE(act("trash", id, {{"markAsRead", true}}).error().starts_with("Mark read 404 Not Found"));
  EXPECT_EQ(folder_of(id), "AQMkWKinbox");
  // Throttled twice, then done.
  microsoft->fault({{"path", path_of(id) + "/move"}, {"status", 429}, {"retryAfter", 0}, {"times", 2}});
  ASSERT_TRUE(act("trash", id));
  EXPECT_EQ(folder_of(id), "AQMkWKdeleteditems");
  // One move answered with 500 and not repeated, none after the failed mark, then two throttled
  // and one that worked: 1 + 0 + 3 = 4.
  EXPECT_EQ(requests("POST", path_of(id) + "/move").size(), 4u);
}

// A move gives a Graph message a new id: the old one, like that of a deleted
// message, answers 404 and no action on it is done.
TEST_F(OutlookMail, AMessageMovedOrDeletedSinceItWasSeenIsNotDone) {
  // Every row is tried on two ids that Graph no longer knows, one of a moved message and one of a
  // deleted message.
  struct Case {
    std::string action;
    json opts;
  } cases[] = {
      {"trash", {}},
      {"archive", {}},
      {"move_to_folder", {{"folder", "Projects"}}},
      {"label", {{"label", "Blue"}}},
      {"archive", {{"markAsRead", true}}},
  };
  for (const auto& c : cases) {
    auto moved = id_of(deliver(message("moved " + c.action)));
    // From here on the value in moved is the old id, since the archive gave the message a new one.
    ASSERT_TRUE(act("archive", moved));
    auto deleted = id_of(deliver(message("deleted " + c.action)));
    json kept = json::array();
    for (auto& m : messages())
      if (m["id"] != deleted) kept.push_back(m);
    microsoft->set_state({{"messages", kept}});
    // Taken after the preparing moves, so a folder made by those does not count.
    const auto folders = state_of("folders").size();
    for (const auto& id : {moved, deleted}) {
      auto r = act(c.action, id, c.opts);
      ASSERT_FALSE(r) << c.action;
      // The same constant for both ids: a caller can recognise a message that has gone without
      // reading Graph's error text.
      EXPECT_EQ(r.error(), provider::kMessageGone) << c.action;
    }
    EXPECT_EQ(folder_of(moved), "AQMkWKarchive") << c.action;
    // A case that asks for markAsRead must not reach the message under its new id either.
    EXPECT_EQ(stored(moved)["isRead"], false) << c.action;
    // The archive's fallback folder is not made for a message that has gone.
    if (c.action == "archive") EXPECT_EQ(state_of("folders").size(), folders);
  }
}

// A move sent again after Graph took it (a run stopped meanwhile) finds its
// old id gone; its Message-ID in the destination says it was done. Moved
// anywhere else, deleted, or not a move, it is gone.
TEST_F(OutlookMail, AMoveGraphTookBeforeARestartIsDoneWhenSentAgain) {
  struct Case {
    std::string action;
    json opts;
    std::string folder;  // display name it ends in
  } cases[] = {
      {"trash", {}, "Deleted Items"},
      {"archive", {}, "Archive"},
      {"archive", {{"markAsRead", true}}, "Archive"},
      {"move_to_folder", {{"folder", "Projects"}}, "Projects"},
      {"quarantine", {}, "Tandrel Quarantine"},
  };
  int n = 0;
  // A copy, because the options are changed for each message below.
  for (auto c : cases) {
    const std::string name = fmt::format("again{}", ++n);
    auto id = id_of(deliver(message(name)));
    // Names the message whatever its Graph id becomes. Writing a key into a row's null options
    // turns them into an object.
    c.opts["internetMessageId"] = "<" + name + "@example.com>";
    ASSERT_TRUE(act(c.action, id, c.opts)) << c.action;
    // Sends the same old id once more. Graph answers that it is unknown, and the Message-ID found
    // in the destination turns that into success.
    auto again = act(c.action, id, c.opts);
    EXPECT_TRUE(again) << c.action << ": " << (again ? "" : again.error());
    EXPECT_EQ(folder_of(id), folder_id(c.folder)) << c.action;

    // Moved by the user to another folder, or deleted: not done here.
    auto elsewhere = id_of(deliver(message(name + "elsewhere")));
    c.opts["internetMessageId"] = "<" + name + "elsewhere@example.com>";
    // On the first round this also creates "Elsewhere", ahead of the folder count below.
    ASSERT_TRUE(act("move_to_folder", elsewhere, {{"folder", "Elsewhere"}}));
    // Delivered to two of the user's addresses: the copy in the destination
    // is the other's.
    const std::string twin = name + "twin";
    // Two deliveries of one mail have the same Message-ID but different Graph ids. One goes to the
    // destination and the other to "Elsewhere", so finding the Message-ID in the destination
    // proves nothing about the second.
    auto moved_twin = id_of(deliver(message(twin)));
    auto left_twin = id_of(deliver(message(twin)));
    c.opts["internetMessageId"] = "<" + twin + "@example.com>";
    ASSERT_TRUE(act(c.action, moved_twin, c.opts)) << c.action;
    ASSERT_TRUE(act("move_to_folder", left_twin, {{"folder", "Elsewhere"}}));
    auto deleted = id_of(deliver(message(name + "deleted")));
    json kept = json::array();
    for (auto& m : messages())
      if (m["id"] != deleted) kept.push_back(m);
    microsoft->set_state({{"messages", kept}});
    // By now the destination and "Elsewhere" both exist, so a higher count afterwards means a
    // folder was made for a message that has gone.
    const auto folders = state_of("folders").size();
    for (const auto& [gone, mid] :
         {std::pair{elsewhere, name + "elsewhere"}, std::pair{deleted, name + "deleted"}, std::pair{left_twin, twin}}) {
      c.opts["internetMessageId"] = "<" + mid + "@example.com>";
      auto r = act(c.action, gone, c.opts);
      ASSERT_FALSE(r) << c.action;
      EXPECT_EQ(r.error(), provider::kMessageGone) << c.action;
    }
    EXPECT_EQ(folder_of(elsewhere), folder_id("Elsewhere")) << c.action;
    EXPECT_EQ(folder_of(left_twin), folder_id("Elsewhere")) << c.action;
    EXPECT_EQ(state_of("folders").size(), folders) << c.action;
  }
  // A label is no move: the message having left its id is gone.
  auto labelled = id_of(deliver(message("labelled")));
  ASSERT_TRUE(act("archive", labelled));
  // The Message-ID is given and would be found in the archive, and the answer must still be that
  // the message is gone.
  auto r = act("label", labelled, {{"label", "Blue"}, {"internetMessageId", "<labelled@example.com>"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), provider::kMessageGone);
}

// The move an automatic unsubscribe makes after it, or the trash after it
// failed, sent again after Graph took it (the program stopped before the
// page recorded it): the Message-ID in the destination says it was done.
TEST_F(OutlookMail, AnUnsubscribesMoveGraphTookBeforeARestartIsDoneWhenSentAgain) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  // The command's arguments name the account by its id alone, so it has to be in the account
  // store.
  ASSERT_TRUE(accounts::save_accounts(app_, {account_}));
  app::Dispatcher dispatcher;
  app::register_unsubscribe_commands(dispatcher);
  // Makes the dispatcher's callback into a plain call: the callback fulfils a promise and the test
  // waits for it. The promise is shared because the callback holds on to it as well.
  auto command = [&](const json& args) {
    auto p = std::make_shared<std::promise<app::CommandResult>>();
    auto f = p->get_future();
    EXPECT_TRUE(dispatcher.dispatch(app_, "auto_unsubscribe", args, [p](const app::CommandResult& r) { p->set_value(r); }));
    return f.get();
  };
  // The reason is compared as a whole, so both rounds must tell the user the same thing about what
  // was done.
  struct Case {
    std::string subject;
    json args;
    std::string folder;  // display name it ends in
    std::string final_action;
    std::string reason;
  } cases[] = {
      {"archived", {{"oneClickUnsubscribeUrl", "http://news.test/ok"}, {"postAction", "archive"}}, "Archive",
       "unsubscribed", "Used one-click unsubscribe (RFC 8058). The email was archived afterward."},
      {"moved",
       {{"oneClickUnsubscribeUrl", "http://news.test/ok"}, {"postAction", "move_to_folder"}, {"postFolder", "Deals"}},
       "Deals", "unsubscribed", "Used one-click unsubscribe (RFC 8058). The email was moved afterward."},
      {"trashed", {{"oneClickUnsubscribeUrl", "http://news.test/gone"}, {"onFailure", "trash"}}, "Deleted Items",
       "trashed",
       "Automated unsubscribe failed: No usable unsubscribe links found. The message was trashed instead."},
  };
  // A newsletter delivered, and the page's request for it.
  auto delivered = [&](const std::string& subject, std::string& id) {
    // Hands back the Graph id as it was on delivery. The arguments keep that id, so the second
    // round sends one that the first round's move has made old.
    id = id_of(deliver(message(subject, "News <news@shop.example>")));
    // The list of links is empty, which leaves the one-click address added by each case as the
    // only way to unsubscribe. When that page fails, the command finds no usable link and follows
    // onFailure.
    return json{{"accountId", account_.id}, {"seq", 0}, {"messageId", id},
                {"internetMessageId", "<" + subject + "@example.com>"}, {"from", "News <news@shop.example>"},
                {"subject", subject}, {"unsubscribeLinks", json::array()}, {"markAsRead", false},
                {"modelConfig", {{"provider", "ollama"}, {"apiKey", ""}, {"model", ""}, {"ollamaModel", "m"}}}};
  };
  for (auto c : cases) {
    std::string id;
    json args = delivered(c.subject, id);
    // Adds the case's own fields to the common ones, replacing any of the same name.
    args.update(c.args);
    for (const char* run : {"first", "again"}) {
      auto r = command(args);
      ASSERT_TRUE(r) << c.subject << " " << run << ": " << r.error().dump();
      EXPECT_EQ((*r)["finalAction"], c.final_action) << c.subject << " " << run;
      EXPECT_EQ((*r)["reason"], c.reason) << c.subject << " " << run;
      // A move that failed after a successful unsubscribe shows up in this field, not as a failed
      // command.
      EXPECT_FALSE(r->contains("postActionError")) << c.subject << " " << run << ": " << r->dump();
    }
    EXPECT_EQ(folder_of(id), folder_id(c.folder)) << c.subject;
    // Empties the page's list of requests, so the count at the end covers the last message alone.
    one_click.take();
  }
  // Without the Message-ID the message that left its id is gone, as before.
  std::string id;
  json args = delivered("bare", id);
  args.erase("internetMessageId");
  args.update(cases[0].args);
  ASSERT_TRUE(command(args));
  auto again = command(args);
  ASSERT_TRUE(again) << again.error().dump();
  // The unsubscribe itself went through, so the command succeeds and reports the lost message
  // beside its result.
  EXPECT_EQ((*again)["postActionError"], provider::kMessageGone);
  // One request from each round: the unsubscribe is sent again even though the move was already
  // done.
  EXPECT_EQ(one_click.take().size(), 2u);
}

// The go-live replay reads a preview's whole body by its Graph id. Graph's
// "no such item" alone says the message is gone (it was deleted, or moved,
// which gives it a new id): any other failure leaves the preview owed.
TEST_F(OutlookMail, AWholeBodyIsReadByItsIdOrFoundGone) {
  // The reference holds nothing but the Graph id, its third field, so the body cannot be found any
  // other way.
  auto fetch = [&](const std::string& id) {
    return run(outlook().fetch_message_body(app_, account_, provider::MessageRef{std::nullopt, std::nullopt, id}));
  };
  // 7013 characters with the number at the very end: a body cut short anywhere would fail the
  // search for it.
  const std::string body = std::string(7000, 'w') + " invoice 7731";
  auto id = id_of(deliver(message("due", "Billing <billing@vendor.example>") + body + "\r\n"));
  auto whole = fetch(id);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_NE(whole->body.find(body), std::string::npos);

  auto moved = id_of(deliver(message("moved")));
  ASSERT_TRUE(act("archive", moved));
  auto deleted = id_of(deliver(message("deleted")));
  json kept = json::array();
  for (auto& m : messages())
    if (m["id"] != deleted) kept.push_back(m);
  // The message "due" is still in kept, which is put back after each reset below.
  microsoft->set_state({{"messages", kept}});
  for (const auto& gone : {moved, deleted}) {
    auto r = fetch(gone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), provider::kMessageGone);
  }

  // Graph's address for the message as raw MIME, the request that the faults below have to hit.
  const std::string path = path_of(id) + "/$value";
  struct Case {
    const char* name;
    json fault;
    std::string error_start;
  };
  // Each row is a failure that says nothing about whether the message exists, so none may end in
  // kMessageGone. The first is the closest call: a 404 with a different error code.
  const std::vector<Case> cases = {
      {"another 404", {{"path", path}, {"status", 404}, {"json", {{"error", {{"code", "ErrorInvalidUser"}}}}}}, "Download 404 Not Found"},
      {"server error", {{"path", path}, {"status", 500}, {"body", "down"}}, "Download 500 Internal Server Error"},
      {"throttled past its retries", {{"path", path}, {"status", 429}, {"retryAfter", 0}, {"times", 10}}, "Download 429 Too Many Requests"},
      {"token refused", {{"path", path}, {"status", 401}}, "AUTH_EXPIRED"},
      {"no answer", {{"path", path}, {"stall", "before-headers"}}, "Download: "},
  };
  for (const auto& c : cases) {
    // Clears what is left of the previous fault, such as unused repeats of the 429. The token and
    // the messages go with it and are set again.
    microsoft->reset();
    microsoft->set_state({{"accessTokens", json::array({kToken})}, {"messages", kept}});
    microsoft->fault(c.fault);
    auto r = fetch(id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
  }
  microsoft->reset();
  microsoft->set_state({{"accessTokens", json::array({kToken})}, {"messages", kept}});
  // With the faults gone the same id is readable, so none of the failures was the message's own.
  EXPECT_TRUE(fetch(id));
}

TEST_F(OutlookMail, TheUnreadSweepReadsEveryPageFirstAndCountsOnlyWhatItMarked) {
  // Two a page, so the five unread messages in the Inbox cannot come in one answer.
  microsoft->set_state({{"pageSize", 2}});
  std::vector<std::string> unread;
  for (int i = 0; i < 5; ++i) unread.push_back(id_of(deliver(message("u" + std::to_string(i)))));
  unread.push_back(id_of(deliver(message("junk"), {{"folder", "junkemail"}})));
  unread.push_back(id_of(deliver(message("deleted"), {{"folder", "deleteditems"}})));
  auto read = id_of(deliver(message("r"), {{"isRead", true}}));
  auto sent = id_of(deliver(message("s"), {{"folder", "sentitems"}}));

  auto marked = run(outlook().mark_unread_read(app_, account_));
  ASSERT_TRUE(marked) << marked.error();
  // Five in the Inbox, one in junk and one in deleted items. The message already read is not
  // counted, and Sent Items are not swept.
  EXPECT_EQ(*marked, 7u);
  for (const auto& id : unread) EXPECT_EQ(stored(id)["isRead"], true);
  EXPECT_EQ(stored(sent)["isRead"], false);
  // Every listing before the first mark, three pages of the Inbox.
  auto all = microsoft->requests();
  // first_patch starts past the end and is lowered to the earliest PATCH, while last_get ends as
  // the latest GET.
  std::size_t first_patch = all.size(), last_get = 0, inbox_pages = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i]["method"] == "PATCH") first_patch = std::min(first_patch, i);
    if (all[i]["method"] == "GET") last_get = i;
    // The path is compared without its query, so the first page and the ones after it count alike.
    inbox_pages += all[i]["path"] == "/v1.0/me/mailFolders/Inbox/messages";
  }
  // Marking between pages would take messages out of a listing of unread mail, shift the rest
  // forward and so pass some over.
  EXPECT_LT(last_get, first_patch);
  EXPECT_EQ(inbox_pages, 3u);
  (void)read;

  // One message that cannot be marked: the sweep says so, with the others' count.
  auto again = id_of(deliver(message("again")));
  auto other = id_of(deliver(message("other")));
  microsoft->fault({{"path", path_of(again)}, {"method", "PATCH"}, {"status", 500}});
  auto partial = run(outlook().mark_unread_read(app_, account_));
  ASSERT_FALSE(partial);
  // The seven from before are already read, so the total here is two. One failure does not stop
  // the other message from being marked.
  EXPECT_TRUE(partial.error().starts_with("Marked read 1 of 2 messages; 1 failed")) << partial.error();
  EXPECT_EQ(stored(other)["isRead"], true);

  // A refused listing is an error, never "0 marked".
  microsoft->fault({{"path", "/v1.0/me/mailFolders/JunkEmail/messages"}, {"status", 401}, {"json", {{"error", "no"}}}});
  // Here a 401 keeps its step, folder and body, where the body download and the subscription scan
  // answer AUTH_EXPIRED.
  EXPECT_EQ(run(outlook().mark_unread_read(app_, account_)).error(), "List unread (JunkEmail) 401 Unauthorized: {\"error\":\"no\"}");
}

TEST_F(OutlookMail, ANextPageOnAnotherHostNeverGetsTheToken) {
  microsoft->set_state({{"pageSize", 1}, {"nextLinkOrigin", "https://127.0.0.1:" + std::to_string(microsoft->port())}});
  auto a = id_of(deliver(message("p1")));
  auto b = id_of(deliver(message("p2")));
  auto swept = run(outlook().mark_unread_read(app_, account_));
  ASSERT_FALSE(swept);
  // The error shows the link's origin without its path or query.
  EXPECT_EQ(swept.error(), "List unread (Inbox): refused @odata.nextLink outside the Graph service: https://127.0.0.1:" +
                               std::to_string(microsoft->port()));
  EXPECT_EQ(requests("GET", "/v1.0/me/mailFolders/Inbox/messages").size(), 1u);
  // The first page was read without trouble, but an incomplete listing marks nothing.
  EXPECT_TRUE(requests("PATCH").empty());
  EXPECT_EQ(stored(a)["isRead"], false);
  EXPECT_EQ(stored(b)["isRead"], false);
  // In turn: another port, no TLS, a user name and password in the address, and a link without
  // scheme and host. Each differs from the Graph service's origin in just that part.
  for (std::string link : std::vector<std::string>{"https://localhost:1/v1.0/me/x", "http://localhost:" + std::to_string(microsoft->port()) + "/x",
                           "https://user:pw@localhost:" + std::to_string(microsoft->port()) + "/x", "/v1.0/me/x"})
    EXPECT_FALSE(outlook::checked_next_link(link)) << link;
  EXPECT_TRUE(outlook::checked_next_link(microsoft->origin() + "/v1.0/me/messages?$skip=2"));
}

TEST_F(OutlookMail, SenderTrashMovesOnlyMailFromExactlyThatAddress) {
  microsoft->set_state({{"looseSenderFilter", true}, {"pageSize", 1}});
  auto one = id_of(deliver(message("t1", "Ada <ADA@example.com>")));
  auto two = id_of(deliver(message("t2", "ada@example.com")));
  auto near = id_of(deliver(message("t3", "Mada <mada@example.com>")));
  auto elsewhere = id_of(deliver(message("t4", "ada@example.com"), {{"folder", "archive"}}));
  auto kept = id_of(deliver(message("t7", "ada@example.com")));
  auto moved = run(outlook().trash_from_sender(app_, account_, " Ada@Example.com ", {{}, {kept}}));
  ASSERT_TRUE(moved) << moved.error();
  std::vector<std::string> ids;
  for (const auto& m : *moved) ids.push_back(m.id.value_or(""));
  // Sorted on both sides, as the order of the moves is not part of what is promised.
  std::ranges::sort(ids);
  std::vector<std::string> expected{one, two};
  std::ranges::sort(expected);
  // The ids handed back are the ones the messages had before the move, not their new ones.
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(folder_of(one), "AQMkWKdeleteditems");
  EXPECT_EQ(folder_of(two), "AQMkWKdeleteditems");
  EXPECT_EQ(folder_of(near), "AQMkWKinbox");
  // Mail from the same sender outside the Inbox stays where it is.
  EXPECT_EQ(folder_of(elsewhere), "AQMkWKarchive");
  EXPECT_EQ(folder_of(kept), "AQMkWKinbox");
  auto before = microsoft->requests().size();
  // A display name, two addresses, a quote that would end the filter's string, and nothing at all.
  // The unchanged request count below shows that each is refused before Graph is asked.
  for (std::string bad : {"Ada <ada@example.com>", "a@b.com, c@d.com", "x'@example.com", ""})
    EXPECT_TRUE(run(outlook().trash_from_sender(app_, account_, bad, {})).error().starts_with("Invalid sender address")) << bad;
  EXPECT_EQ(microsoft->requests().size(), before);
  // A move that fails is not counted and is reported.
  auto three = id_of(deliver(message("t5", "ada@example.com")));
  auto four = id_of(deliver(message("t6", "ada@example.com")));
  // Ten repeats, so that trying again does not get past the fault.
  microsoft->fault({{"path", path_of(three) + "/move"}, {"status", 503}, {"retryAfter", 0}, {"times", 10}});
  auto partial = run(outlook().trash_from_sender(app_, account_, "ada@example.com", {{}, {kept}}));
  ASSERT_FALSE(partial);
  // Only the two new messages count: the earlier ones have left the Inbox and kept is excluded
  // again.
  EXPECT_TRUE(partial.error().starts_with("Moved to Deleted Items 1 of 2 messages; 1 failed")) << partial.error();
  EXPECT_EQ(folder_of(four), "AQMkWKdeleteditems");
}

TEST_F(OutlookMail, SentLookupAndUnreadCount) {
  deliver(message("out"), {{"folder", "sentitems"}, {"internetMessageId", "<out@example.com>"},
                           {"toRecipients", {"Bob@Example.com", "ÉLODIE@example.com"}}, {"ccRecipients", {"Carol@x.test"}}});
  deliver(message("in1"));
  deliver(message("in2"));
  deliver(message("in3"), {{"isRead", true}});
  auto found = run(outlook().message_exists_in_sent(app_, account_, "out@example.com"));
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  // To comes before Cc, and the addresses are in lower case beyond ASCII as well: É becomes é.
  EXPECT_EQ(**found, (std::vector<std::string>{"bob@example.com", "élodie@example.com", "carol@x.test"}));
  // The message exists, but in the Inbox. The answer is a successful "no", an empty optional,
  // unlike the malformed id below, which is an error.
  auto missing = run(outlook().message_exists_in_sent(app_, account_, "<in1@example.com>"));  // not in Sent Items
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(run(outlook().message_exists_in_sent(app_, account_, "no-at-sign")));

  auto count = run(outlook().inbox_count(app_, account_));
  ASSERT_TRUE(count) << count.error();
  // in1 and in2; in3 was delivered as read and the sent message lies in another folder.
  EXPECT_EQ(*count, 2u);
  // A success without the number must become an error: taken as 0 it would look like an empty
  // Inbox.
  microsoft->fault({{"path", "/v1.0/me/mailFolders/Inbox"}, {"status", 200}, {"json", json::object()}});
  EXPECT_EQ(run(outlook().inbox_count(app_, account_)).error(), "Parse folder: missing field `unreadItemCount`: {}");
}

TEST_F(OutlookMail, ARepliesDraftIsSentWhole) {
  // The Cc is there to show that a reply goes to the sender alone: the draft's Cc must come out
  // empty.
  auto original = id_of(deliver(message("ask", "Ada <ada@example.com>", "Cc: team@example.com\r\n")));
  provider::OutgoingReply reply;
  reply.recipient = "ada@example.com";
  reply.body_text = "Thanks <b>, back Monday.";
  reply.original_message_id = "ask@example.com";
  // Completes the reply from the recipient and text set above; send_reply is given the finished
  // result.
  ASSERT_TRUE(auto_reply::build_outgoing_reply(reply, account_.email));
  auto sent = run(outlook().send_reply(app_, account_, reply));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->starts_with("AAMkDraft"));
  json out;
  for (auto& m : messages())
    if (m.value("replyOf", "") == original) out = m;
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["folder"], "AQMkWKsentitems");
  // The reply was given no subject of the original, so the general wording appears.
  EXPECT_EQ(out["subject"], "Re: your message");
  EXPECT_EQ(out["toRecipients"], json({"ada@example.com"}));
  EXPECT_EQ(out["ccRecipients"], json::array());
  EXPECT_EQ(out["internetMessageHeaders"],
            json::parse(R"([{"name":"x-auto-response-suppress","value":"All"},{"name":"x-tandrel-auto","value":"1"}])"));
  EXPECT_EQ(out["body"]["contentType"], "HTML");
  // The text was plain, so its "<b>" must reach the HTML body escaped and not as a tag.
  EXPECT_NE(std::string(out["body"]["content"]).find("Thanks &lt;b&gt;, back Monday."), std::string::npos);
  ASSERT_EQ(out["attachments"].size(), 1u);
  EXPECT_EQ(out["attachments"][0]["contentId"], "tandrel-logo");
  EXPECT_EQ(out["attachments"][0]["isInline"], true);
  auto png = util::base64_decode(std::string(out["attachments"][0]["contentBytes"]));
  ASSERT_TRUE(png);
  // Compared after decoding, byte for byte, so damage from the base64 step would show.
  EXPECT_EQ(*png, auto_reply::inline_logo().png);
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n"));
}

// The watcher announces the Graph id (no "@"): the reply is made on it
// directly, as the mail actions are, whether or not a Message-ID came too.
TEST_F(OutlookMail, AReplyToTheAnnouncedGraphIdNeedsNoLookUp) {
  auto original = id_of(deliver(message("byid", "Ada <ada@example.com>")));
  // The test rests on this: an id with an "@" would be taken for a Message-ID and looked up.
  ASSERT_EQ(original.find('@'), std::string::npos) << original;
  struct Case {
    const char* name;
    std::optional<std::string> message_id;
  } cases[] = {{"with the header", "<byid@example.com>"}, {"without it", std::nullopt}};
  for (const auto& c : cases) {
    provider::OutgoingReply reply;
    reply.recipient = "ada@example.com";
    reply.body_text = "Back Monday.";
    reply.original_message_id = c.message_id;
    reply.original_api_id = original;
    ASSERT_TRUE(auto_reply::build_outgoing_reply(reply, account_.email));
    auto before = microsoft->requests().size();
    auto sent = run(outlook().send_reply(app_, account_, reply));
    ASSERT_TRUE(sent) << c.name << ": " << sent.error();
    // The log covers both rounds, so the first expects one createReply and the second expects two.
    EXPECT_EQ(requests("POST", path_of(original) + "/createReply").size(), &c == cases ? 1u : 2u) << c.name;
    for (std::size_t i = before; i < microsoft->requests().size(); ++i)
      EXPECT_EQ(microsoft->requests()[i]["path"].get<std::string>().find("$filter"), std::string::npos) << c.name;
  }
  // An id that could change the request path is refused before any request.
  provider::OutgoingReply bad;
  bad.recipient = "ada@example.com";
  bad.body_text = "x";
  bad.original_api_id = "../drafts";
  ASSERT_TRUE(auto_reply::build_outgoing_reply(bad, account_.email));
  auto made = requests("POST", "/v1.0/").size();
  // The caller sees the same error as for a message that cannot be found, and the count below
  // confirms that no POST was sent.
  EXPECT_EQ(run(outlook().send_reply(app_, account_, bad)).error(), "Original message not found; cannot reply");
  EXPECT_EQ(requests("POST", "/v1.0/").size(), made);
}

// A missing id, a null one and a body that is no object are all errors, so no later request is
// built on an empty draft id.
TEST(OutlookReplyBody, DraftIdRequired) {
  EXPECT_EQ(*outlook::read_draft_id(R"({"id":"AAMk","subject":"x"})"), "AAMk");
  auto missing = outlook::read_draft_id(R"({"subject":"x"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `id`");
  EXPECT_FALSE(outlook::read_draft_id(R"({"id":null})").has_value());
  EXPECT_FALSE(outlook::read_draft_id("[]").has_value());
}

TEST_F(OutlookMail, AFailedReplyLeavesNoDraftBehind) {
  deliver(message("ask"));
  provider::OutgoingReply reply;
  reply.recipient = "ada@example.com";
  reply.body_text = "Hi";
  reply.original_message_id = "<ask@example.com>";
  ASSERT_TRUE(auto_reply::build_outgoing_reply(reply, account_.email));
  // Counts what is in Drafts now; each comparison adds 0 or 1.
  auto drafts = [&] {
    std::size_t n = 0;
    for (auto& m : messages()) n += m.value("folder", "") == "AQMkWKdrafts";
    return n;
  };
  // Fault the step after createReply by skipping the requests before it.
  struct Step {
    std::string method;
    std::string suffix;
    json fault;
    std::string error_start;
  } steps[] = {
      {"PATCH", "", {{"status", 400}, {"json", {{"error", "bad"}}}}, "Draft patch 400 Bad Request: {\"error\":\"bad\"}"},
      {"POST", "/attachments", {{"stall", "before-headers"}}, "Attach logo request: "},
      {"POST", "/send", {{"status", 500}}, "Draft send 500 Internal Server Error"},
  };
  for (const auto& step : steps) {
    // The next draft's id is predictable from the stand-in's counter.
    auto counter = microsoft->state()["counter"].get<int>();
    // With a counter of 4 the next draft is "AAMkDraft5=". Nothing may be created between reading
    // the counter and sending the reply, or the fault would name the wrong draft.
    std::string draft = "AAMkDraft" + std::to_string(counter + 1) + "=";
    json f = step.fault;
    // The DELETE that removes the draft has the same path as the PATCH, so the fault must be tied
    // to its method to leave the clean-up working.
    f["method"] = step.method;
    f["path"] = path_of(draft) + step.suffix;
    microsoft->fault(f);
    outlook::OutlookSettings s = outlook::outlook_settings();
    // Shortens the wait for the stalled attachment request. It holds for the rest of the test; the
    // next SetUp sets the full limits again.
    s.timeout = 1s;
    outlook::set_outlook_settings(s);
    auto sent = run(outlook().send_reply(app_, account_, reply));
    ASSERT_FALSE(sent) << step.suffix;
    EXPECT_TRUE(sent.error().starts_with(step.error_start)) << sent.error();
    EXPECT_EQ(drafts(), 0u) << step.suffix;
    // Exactly one DELETE for this draft, so it went because the provider removed it.
    EXPECT_EQ(requests("DELETE", path_of(draft)).size(), 1u) << step.suffix;
  }
  // The logo refused with a status: logged, and the reply still goes out.
  auto counter = microsoft->state()["counter"].get<int>();
  std::string draft = "AAMkDraft" + std::to_string(counter + 1) + "=";
  // A refusal with a status costs only the logo, whereas the unanswered request above ended the
  // whole reply.
  microsoft->fault({{"method", "POST"}, {"path", path_of(draft) + "/attachments"}, {"status", 413}, {"body", "too big"}});
  auto sent = run(outlook().send_reply(app_, account_, reply));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, draft);
  bool logged = false;
  for (const auto& line : log_lines()) logged |= line == "[tandrel:send] outlook inline logo attach failed 413 Payload Too Large: too big";
  EXPECT_TRUE(logged);

  // Nothing found: no draft is made.
  auto before = microsoft->requests().size();
  reply.original_message_id = "<gone@example.com>";
  EXPECT_EQ(run(outlook().send_reply(app_, account_, reply)).error(), "Original message not found; cannot reply");
  // The one request is the look-up by Message-ID.
  EXPECT_EQ(microsoft->requests().size(), before + 1);
  reply.original_message_id.reset();
  EXPECT_EQ(run(outlook().send_reply(app_, account_, reply)).error(), "Missing original message id for Outlook reply");

  // Permission has three states, and only an explicit true allows sending. An account for which it
  // is not known is refused like one that said no.
  for (auto [granted, refused] : std::vector<std::pair<std::optional<bool>, bool>>{
           {true, false}, {false, true}, {std::nullopt, true}}) {
    Account a = account_;
    a.send_scope_granted = granted;
    auto why = outlook().reply_precondition(a);
    EXPECT_EQ(why.has_value(), refused);
    if (why) EXPECT_EQ(*why, "Account is not authorized to send. Reconnect to grant send access.");
  }
}

// ---- Subscription scan ----

const char* kScanFixtures[] = {"list_archive.eml", "list_capitals.eml", "list_post.eml", "group_announce.eml",
                               "direct_promo.eml", "newsletter_multipart.eml", "html_only.eml", "personal.eml"};

// Keeps the fractions in the order they were reported, so a comparison checks the sequence as well
// as the values.
std::vector<double> fractions(const std::vector<std::pair<std::string, json>>& events) {
  std::vector<double> out;
  for (const auto& [name, payload] : events)
    if (name == "scan:progress") out.push_back(payload["fraction"]);
  return out;
}

TEST_F(OutlookMail, TheScanGroupsLikeTheImapPathAndReportsEachChunk) {
  // 41 messages: the fixtures, then plain mail without links.
  // Graph lists newest first: the records in that order.
  std::vector<accounts::InboxMessage> expected_records;
  // Counts down with each fixture: the first is 120 minutes old, the next 119. Later fixtures are
  // newer, which is why the expected records are inserted at the front.
  int minutes = 120;
  for (const char* name : kScanFixtures) {
    std::string raw = to_crlf(read_mail_fixture(name));
    deliver(raw, {{"receivedDateTime", outlook::ms_to_odata_datetime(oauth::wall_clock_ms() - minutes-- * 60'000)}});
    imap_client::Fetch f;
    // Splits the raw mail as an IMAP server would hand it over. The header part keeps the blank
    // line, hence the 4; mail without one is all header with an empty body.
    auto split = raw.find("\r\n\r\n");
    std::size_t cut = split == std::string::npos ? raw.size() : split + 4;
    f.sections.push_back({"BODY[HEADER]", std::nullopt, raw.substr(0, cut)});
    f.sections.push_back({"BODY[TEXT]", std::nullopt, raw.substr(cut)});
    auto m = imap::parse_message("acct", f);
    // The Graph scan leaves out mail without an unsubscribe link, so the expectation does too.
    if (m && !m->unsubscribe_links.empty()) expected_records.insert(expected_records.begin(), *m);
  }
  for (int i = 0; i < 33; ++i) deliver(message("plain" + std::to_string(i)));
  auto scanned = run(outlook().scan_subscriptions(app_, account_, 30, {0.5, 0.25}));
  ASSERT_TRUE(scanned) << scanned.error();
  auto expected = imap::group_subscription_candidates(expected_records, account_.email);
  ASSERT_FALSE(expected.empty());
  // Compared as JSON text, so each field and the order of the candidates must agree.
  EXPECT_EQ(accounts::Json(*scanned).dump(), accounts::Json(expected).dump());
  // The scan owns the quarter from 0.5 to 0.75 and reports after 20, 40 and all 41 messages: about
  // 0.622, 0.744 and 0.75.
  EXPECT_EQ(fractions(events()), (std::vector<double>{0.5 + 0.25 * 20 / 41, 0.5 + 0.25 * 40 / 41, 0.75}));

  // days 0: nothing is listed, no progress.
  auto before = fractions(events()).size();
  auto none = run(outlook().scan_subscriptions(app_, account_, 0, {0, 1}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fractions(events()).size(), before);
  microsoft->fault({{"path", "/v1.0/me/mailFolders/Inbox/messages"}, {"status", 401}});
  EXPECT_EQ(run(outlook().scan_subscriptions(app_, account_, 30, {0, 1})).error(), "AUTH_EXPIRED");
}

// A provider that answers from a table, for the kinds this test has no peer of.
class TableProvider final : public provider::MailProvider {
 public:
  TableProvider(std::string kind, std::vector<SubscriptionCandidate> answer, bool fail)
      : MailProvider(std::move(kind)), answer_(std::move(answer)), fail_(fail) {}
  provider::Result<std::vector<SubscriptionCandidate>> scan_subscriptions(spine::AppHandle, Account, std::uint32_t days,
                                                                          provider::ProgressShare share) override {
    // Kept so that the test can see which number of days the scan command passed on.
    days_seen = days;
    // Reports the end of its share at once, as a scan that has finished would.
    spine::emit("scan:progress", json{{"fraction", share.base + share.span}});
    if (fail_) co_return std::unexpected(std::string("REFRESH_EXPIRED"));
    co_return answer_;
  }
  std::uint32_t days_seen = 0;

 private:
  std::vector<SubscriptionCandidate> answer_;
  bool fail_;
};

TEST_F(OutlookMail, TheScanCommandMergesEveryAccountAndNeverFailsForOne) {
  // Later fixtures arrive later in both mailboxes; both scans read newest first.
  int minutes = 60;
  for (const char* name : kScanFixtures) {
    std::string raw = to_crlf(read_mail_fixture(name));
    // The same age on both sides, in milliseconds for Graph and in seconds for Dovecot, so that
    // the two mailboxes hold the same mail at the same times.
    deliver(raw, {{"receivedDateTime", outlook::ms_to_odata_datetime(oauth::wall_clock_ms() - minutes * 60'000)}});
    dovecot->add_message(kImapUser, raw, std::time(nullptr) - minutes * 60);
    --minutes;
  }
  provider::install(imap::make_icloud_provider());
  SubscriptionCandidate extra;
  // Deliberately a key that the fixtures produce as well, with a different link, so the table's
  // answer has to be merged and not just appended.
  extra.email = "news.example.com";
  extra.count = 10;
  extra.unsubscribe_links = {"https://example.com/u/other"};
  auto gmail = std::make_shared<TableProvider>("gmail", std::vector<SubscriptionCandidate>{extra}, false);
  provider::install(gmail);

  std::vector<Account> list;
  Account outlook_account = account_;
  list.push_back(outlook_account);
  Account icloud;
  icloud.id = "a2";
  icloud.provider = "icloud";
  icloud.email = kImapUser;
  icloud.password = kImapPassword;
  icloud.enabled = false;  // scanned all the same
  list.push_back(icloud);
  Account g;
  g.id = "a3";
  g.provider = "gmail";
  g.email = "g@gmail.test";
  g.password = "r";
  list.push_back(g);
  // An account without a password adds no candidates, yet it must still report its start and its
  // end.
  Account nopass = icloud;
  nopass.id = "a4";
  nopass.email = "empty@example.org";
  nopass.password = "";
  list.push_back(nopass);
  ASSERT_TRUE(accounts::save_accounts(app_, list));

  auto merged = run(mail::scan_all_subscriptions(app_, 365));
  // The command was asked for 365 days and passes on 90, its upper limit.
  EXPECT_EQ(gmail->days_seen, 90u);

  // Each side alone, for the same fixture mail to the same owner, gives the
  // same candidates; the iCloud scan also keeps high-scoring mail without a
  // link, which the Graph scan leaves out.
  Account same_owner = outlook_account;
  // Grouping takes the owner's address into account, so both scans must have the same one to be
  // comparable.
  same_owner.email = kImapUser;
  // 30 days are enough here: the oldest fixture is one hour old.
  auto graph = run(outlook().scan_subscriptions(app_, same_owner, 30, {0, 1}));
  auto imap_side = run(provider::for_kind("icloud")->scan_subscriptions(app_, icloud, 30, {0, 1}));
  ASSERT_TRUE(graph) << graph.error();
  ASSERT_TRUE(imap_side) << imap_side.error();
  // Samples come from each group's first message, and the two services list
  // in opposite orders: the groups themselves must agree.
  auto groups = [](const std::vector<SubscriptionCandidate>& list) {
    std::set<std::string> out;
    for (const auto& c : list) {
      if (c.unsubscribe_links.empty()) continue;
      out.insert(fmt::format("{} {} {} {}", c.email, c.count, accounts::to_string(c.delivery_kind), c.name.empty()));
    }
    return out;
  };
  EXPECT_EQ(groups(*graph), groups(*imap_side));
  // Nothing was dropped or folded together on the Graph side, so every candidate there has a link.
  EXPECT_EQ(groups(*graph).size(), graph->size());
  // Scanned again under the account's own address, which is the one the merged scan used.
  graph = run(outlook().scan_subscriptions(app_, account_, 30, {0, 1}));
  ASSERT_TRUE(graph);

  // The merge is by key whatever order the accounts end in; the answer is
  // sorted by count.
  std::map<std::string, std::uint32_t> want;
  // The expected sums are built from the separate scans, independently of the merge under test.
  for (const auto* side : {&*graph, &*imap_side})
    for (const auto& c : *side) want[c.email] += c.count;
  want[extra.email] += extra.count;
  std::map<std::string, std::uint32_t> got;
  for (const auto& c : merged) got[c.email] += c.count;
  EXPECT_EQ(got, want);
  // Equal sizes mean no key appears twice in the merged list; the sums alone would hide that.
  EXPECT_EQ(got.size(), merged.size());
  EXPECT_TRUE(std::ranges::is_sorted(merged, std::ranges::greater{}, &SubscriptionCandidate::count));
  auto weekly = std::ranges::find(merged, "weekly.news.example.com", &SubscriptionCandidate::email);
  ASSERT_NE(weekly, merged.end());
  // The Gmail table has no such entry, so the 4 come from the two real mailboxes together.
  EXPECT_EQ(weekly->count, 4u);
  // The table alone gives this key 10, which puts it ahead of the others.
  EXPECT_EQ(merged.front().email, "news.example.com");

  // Events: 0.0 first, 1.0 last; every account "fetching" before its "done".
  std::vector<std::string> seen;
  std::vector<double> progress;
  // Events of different accounts may mix, so the checks below look at the order within one account
  // and at the first and last progress values.
  for (const auto& [name, payload] : events()) {
    if (name == "scan:account") seen.push_back(std::string(payload["accountId"]) + ":" + std::string(payload["status"]));
    if (name == "scan:progress") progress.push_back(payload["fraction"]);
    if (name == "scan:account" && payload["status"] == "fetching")
      EXPECT_EQ(payload["message"], "Scanning subscriptions for " + std::string(payload["email"]));
  }
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_EQ(progress.back(), 1.0);
  for (std::string id : {"a1", "a2", "a3", "a4"}) {
    auto fetching = std::ranges::find(seen, id + ":fetching");
    auto done = std::ranges::find(seen, id + ":done");
    ASSERT_NE(fetching, seen.end()) << id;
    EXPECT_LT(fetching, done) << id;
  }
  // TearDown removes the Outlook provider only, so the two installed by this test are taken out
  // here.
  provider::uninstall("icloud");
  provider::uninstall("gmail");
}

// Merging works in place over several calls: a new key is appended, and a known one gets its count
// added and its unseen links put at the end.
TEST(SubscriptionMerge, CountsAddAndLinksJoinWithoutRepeats) {
  SubscriptionCandidate a;
  a.email = "list.example.com";
  a.name = "First";
  a.count = 2;
  a.unsubscribe_links = {"https://x.test/1", "https://x.test/2"};
  // The copy keeps the key, so b has to land in the entry made for a.
  SubscriptionCandidate b = a;
  b.name = "Second";
  b.count = 3;
  b.unsubscribe_links = {"https://x.test/2", "https://x.test/3"};
  SubscriptionCandidate c;
  c.email = "other@example.com";
  c.count = 1;
  std::vector<SubscriptionCandidate> merged;
  mail::merge_subscription_candidates(merged, {a, c});
  mail::merge_subscription_candidates(merged, {b});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].count, 5u);
  // The name that came first stays.
  EXPECT_EQ(merged[0].name, "First");
  EXPECT_EQ(merged[0].unsubscribe_links, (std::vector<std::string>{"https://x.test/1", "https://x.test/2", "https://x.test/3"}));
}

}  // namespace

// The one-click page is reached on a "public" address only inside a network
// namespace of this program's own (root); without one its case is skipped.
int main(int argc, char** argv) {
  // The namespace is made before RUN_ALL_TESTS, because the peers open their sockets in the
  // environment's SetUp and those must already be inside it.
  const std::string dir = peers::make_temp_dir("tandrel-outlook-mail-ns");
  g_skip = unsub_test::make_namespace(dir);
  if (!g_skip.empty()) std::fprintf(stderr, "outlook_mail_test: one-click case skipped: %s\n", g_skip.c_str());
  ::testing::InitGoogleTest(&argc, argv);
  // Kept in a variable so that the directory can be removed before the result is returned.
  int rc = RUN_ALL_TESTS();
  peers::remove_tree(dir);
  return rc;
}
