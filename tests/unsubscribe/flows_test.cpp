// The automatic and manual unsubscribe against a real Dovecot (iCloud
// accounts, secrets in a private Secret Service) and, inside a private
// network namespace, a one-click server on a "public" address that records
// every request. The namespace needs root; only the one-click cases are
// skipped without it. The browser is replaced only where a real one would
// be needed (a successful browser run); its refusal is the real step's.
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/kept_messages.h"
#include "imap/provider.h"
#include "imap_sweep/mailbox_view.h"
#include "peers/dovecot_peer.h"
#include "peers/keyring_peer.h"
#include "public_page.h"
#include "run_sync.h"
#include "spine/events.h"
#include "spine/log.h"
#include "unsubscribe/flows.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace sweep_test;
using app::OrderedJson;
using nlohmann::json;
using unsubscribe::AutoUnsubscribeRequest;
using unsubscribe::UnsubscribeSteps;

const std::string kPassword = "abcd-efgh-ijkl-mnop";
// Thirty mailboxes, indexes 0 to 29. Env creates them once for the whole program and nothing
// empties them between tests, so mail that one test leaves behind is still there for the next test
// using the same index. A new test that compares a whole folder needs an index whose folder it can
// account for.
const std::vector<std::string> kUsers = numbered_users("flow", 30);
// The browser step that steps() installs returns this text as its error, and the tests then look
// for it inside the reason. It has no closing full stop, so the expected reasons add one after it.
const std::string kUnavailable =
    "Unsubscribe browser helper is not available in release builds: puppeteer is not bundled";

std::string g_skip;  // why there is no namespace
std::string g_dir;   // the log's data folder

using unsub_test::OneClickPeer;

// Holds the servers that are costly to start and shares them between all tests. A test gets a new
// AppState and data folder from its fixture, but the mailboxes and the one-click server's record
// of requests carry over, which is why tests choose their own user indexes and empty that record
// before they rely on it.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    keyring = std::make_unique<peers::KeyringPeer>();
    peers::DovecotOptions o;
    // Whatever users the options start with are dropped, so the server knows exactly the entries
    // of kUsers, all with the same password. That lets add(), box() and accounts() work from an
    // index alone.
    o.users.clear();
    for (const auto& u : kUsers) o.users.emplace_back(u, kPassword);
    peer = std::make_unique<peers::DovecotPeer>(o);
    ::setenv("SSL_CERT_FILE", peer->ca_file().c_str(), 1);
    // The iCloud provider would otherwise connect to its usual server. This has to be set before a
    // test opens its first connection, and it needs the port that the peer received when it was
    // constructed one step earlier.
    imap::set_imap_settings({"127.0.0.1", peer->port()});
    // The one-click server listens on an address that exists only inside the namespace, so without
    // one it is not started. Tests that talk to it or read its record have to check g_skip first.
    if (g_skip.empty()) one_click.start();
  }
  // stop() runs even when start() was skipped, so it has to accept a server that never ran. The
  // two peers go down in the reverse of the order in which they came up.
  void TearDown() override {
    one_click.stop();
    peer.reset();
    keyring.reset();
  }
  // Static, so that fixtures and tests reach the servers without holding the environment object.
  // The pointers are set only between SetUp and TearDown: nothing may use them from a static
  // initialiser or after RUN_ALL_TESTS has returned.
  static inline std::unique_ptr<peers::KeyringPeer> keyring;
  static inline std::unique_ptr<peers::DovecotPeer> peer;
  static inline OneClickPeer one_click;
};

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

// Reads the whole log of this process. It is opened once in main and not cut between tests, so a
// check that something is absent has to start from a size noted beforehand, and a check that
// something is present is best tied to an account id or a text that only its own test produces.
std::string log_text() { return read_text(g_dir + "/logs/tandrel.log"); }

// Counts what the flow asked of the steps that reach outside.
struct Recorder {
  // The counters are atomic because the flow runs on the runtime's executor while a test may poll
  // them from its own thread, as the cancel test does when it waits for two browser runs to begin.
  std::atomic<int> one_click{0};
  std::atomic<int> browser{0};
  // A missing fill address is written as "-", so a visit without one reads as the link, a space
  // and a dash. The flow appends under the mutex; tests read the list after run() has returned,
  // when no attempt is writing to it.
  std::vector<std::string> browsed;  // "url fill"
  std::mutex mutex;
};

// Gives each test its own application state, command table, data folder and event list, and three
// ways in: run() calls the flow directly with chosen steps, command() goes through the dispatcher
// with JSON, and a few tests start the coroutine themselves to act while it is running.
class Flows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = peers::make_temp_dir("tandrel-unsub-flows");
    // The handle keeps a plain pointer to state_, so no attempt may still be running when the
    // fixture is destroyed. Tests that start a coroutine in the background wait for its future
    // before they end.
    handle_ = spine::AppHandle{&state_, nullptr, dir_};
    provider::install(imap::make_icloud_provider());
    app::register_unsubscribe_commands(dispatcher_);
    // The sink captures this fixture and can be called from the thread on which the flow runs,
    // hence the lock around events_. The returned id is kept because TearDown needs it to take the
    // sink out again.
    sink_ = spine::add_event_sink([this](const std::string& name, const OrderedJson& payload) {
      if (name != "account:metric" && name != "mail:action") return;
      std::lock_guard lock(events_mutex_);
      // Metrics and mail actions share one list so that a test can check their order against each
      // other. A metric is stored as its kind alone, such as "unsubscribe_tried"; a mail action
      // becomes, for example, "mail:action trash start".
      events_.push_back(name == "account:metric" ? payload["kind"].get<std::string>()
                                                  : "mail:action " + payload["action"].get<std::string>() + " " +
                                                        payload["stage"].get<std::string>());
    });
  }
  void TearDown() override {
    // The sink has to go before the fixture does: an event sent later would call a lambda whose
    // captured pointer no longer points to a live object.
    spine::remove_event_sink(sink_);
    peers::remove_tree(dir_);
  }

  // Accounts "a<n>" for the given users (index into kUsers), enabled unless listed.
  void accounts(std::vector<int> users, std::vector<int> disabled = {}) {
    OrderedJson list = OrderedJson::array();
    for (int u : users) {
      // Both lists hold indexes into kUsers, so accounts({13, 14, 15}, {15}) gives a13 and a14
      // enabled and a15 connected but disabled.
      bool enabled = std::find(disabled.begin(), disabled.end(), u) == disabled.end();
      list.push_back({{"id", "a" + std::to_string(u)}, {"provider", "icloud"}, {"email", kUsers[u]},
                      {"status", "connected"}, {"enabled", enabled}, {"password", kPassword}});
    }
    // The flow finds its accounts through this file in the data folder given to the handle. A test
    // may call accounts() again part way through to work with another set of users.
    peers::write_file(dir_ + "/accounts.json", list.dump());
  }
  static void add(int user, const std::string& from, const std::string& subject, const std::string& id) {
    // The From value goes into the header as given, so callers may pass a bare address or a name
    // with an address. The Message-ID matters most, because request() and auto_args() point at a
    // message by it; the Date header is the same for every message and tells none of them apart.
    Env::peer->add_message(kUsers[user],
                           "From: " + from + "\r\nTo: " + kUsers[user] + "\r\nSubject: " + subject +
                               "\r\nMessage-ID: " + id + "\r\nDate: Tue, 15 Dec 2026 09:00:00 +0000\r\n\r\nBody\r\n",
                           std::time(nullptr), false);
  }
  static std::vector<std::string> box(int user, const std::string& folder) {
    // Looks at the folder through the test's own view of the server and not through the flow's
    // answer, so an answer that claims a move which did not happen is caught.
    return subjects(view(kUsers[user], kPassword, folder));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    // Takes the events and leaves the list empty, so each call returns only what happened since
    // the previous one. Calling it and ignoring the result is how a test discards the events of an
    // earlier step.
    return std::exchange(events_, {});
  }

  AutoUnsubscribeRequest request(int user, const std::string& id) {
    AutoUnsubscribeRequest r;
    r.account_id = "a" + std::to_string(user);
    // The sequence number is 1 whichever message is meant, while the Message-ID differs. With
    // "First" and "Second" in INBOX, a request for the second one still says 1 and must trash
    // "Second", so these tests hold the flow to the Message-ID.
    r.message.seq = 1;
    r.message.message_id = id;
    r.from = "News <news@shop.example>";
    r.subject = "Deals";
    // The mailto link comes first on purpose: the tests expect the https link as selected_url,
    // which shows that the flow passes over links a browser cannot visit before it takes the first
    // one.
    r.unsubscribe_links = {"mailto:u@shop.example", "https://shop.example/u/1"};
    return r;
  }
  // Real one-click, and a browser that refuses as a build without it does
  // (the browser itself is tested on its own), both counted; or a browser
  // that reports success.
  UnsubscribeSteps steps(Recorder& rec, bool browser_succeeds = false) {
    auto s = unsubscribe::default_unsubscribe_steps();
    // The real step is copied out before s.one_click is replaced. A wrapper that called
    // s.one_click itself would no longer reach the real step.
    auto one_click = s.one_click;
    // The wrapper holds the Recorder by reference, and so does the browser step below. The
    // Recorder therefore has to outlive the attempt, which run() ensures by blocking and the
    // background tests by waiting for the future.
    s.one_click = [&rec, one_click](std::string url) {
      ++rec.one_click;
      return one_click(std::move(url));
    };
    // This lambda is a coroutine, and its captures live in the lambda object, not in the
    // coroutine's frame. The UnsubscribeSteps that holds it must stay alive until the awaitable
    // has finished; a flow that kept only the awaitable would read freed captures.
    s.browser = [&rec, browser_succeeds](spine::AppHandle, unsubscribe::BrowserUnsubscribeRequest br,
                                          const unsubscribe::UnsubscribeAttempt&)
        -> asio::awaitable<std::expected<void, std::string>> {
      ++rec.browser;
      {
        // The lock has a scope of its own so that it is released before the coroutine returns.
        // Should a co_await be added here, it belongs outside this scope, since a coroutine may
        // resume on another thread than the one that took the mutex.
        std::lock_guard l(rec.mutex);
        rec.browsed.push_back(br.url + " " + br.fill_address.value_or("-"));
      }
      if (browser_succeeds) co_return std::expected<void, std::string>{};
      co_return std::unexpected(std::string(kUnavailable));
    };
    return s;
  }
  std::expected<unsubscribe::AutoUnsubscribeResponse, std::string> run(AutoUnsubscribeRequest r, UnsubscribeSteps s) {
    // Blocks the test's thread until the flow is done, so the mailboxes, counters and events can
    // be checked right after it. A test that has to cancel an attempt cannot use this and starts
    // the coroutine with a future.
    return run_sync(unsubscribe::auto_unsubscribe(handle_, std::move(r), std::move(s)));
  }
  app::CommandResult command(const std::string& name, json args) {
    // The answer may come on another thread, and the callback is copied, so the promise is shared
    // between the copies. The callback has to be called exactly once: a second set_value would
    // throw, and without the first one get() would wait for ever, because p keeps the promise
    // alive here.
    auto p = std::make_shared<std::promise<app::CommandResult>>();
    auto f = p->get_future();
    EXPECT_TRUE(dispatcher_.dispatch(handle_, name, args, [p](const app::CommandResult& r) { p->set_value(r); }));
    return f.get();
  }
  static json auto_args(int user, const std::string& id) {
    // A complete set of arguments that the command accepts; tests then change or erase one key to
    // see the effect of that key alone. The list of links is empty, so an accepted call ends at
    // "No usable unsubscribe links found" without contacting any host.
    return {{"accountId", "a" + std::to_string(user)}, {"seq", 1}, {"messageId", id}, {"from", "n@shop.example"},
            {"subject", "Deals"}, {"unsubscribeLinks", json::array()}, {"markAsRead", false},
            {"inboundAuthenticated", nullptr},
            {"modelConfig", {{"provider", "ollama"}, {"apiKey", ""}, {"model", ""}, {"ollamaModel", "m"}}}};
  }

  spine::AppState state_;
  spine::AppHandle handle_;
  app::Dispatcher dispatcher_;
  std::string dir_;
  int sink_ = 0;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

// ---- automatic unsubscribe ----

TEST_F(Flows, TheFailureActionIsDecodedExactlyAndDefaultsToLeave) {
  accounts({0});
  add(0, "n@shop.example", "Kept", "<kept.0@shop.example>");
  auto args = auto_args(0, "<kept.0@shop.example>");
  // Differs from the accepted "trash" only in its capital letter, so decoding has to be
  // case-sensitive. Accepting it loosely, or falling back to the default, would hide a caller's
  // mistake about what happens to the message.
  args["onFailure"] = "Trash";
  auto refused = command("auto_unsubscribe", args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(Invalid on_failure value "Trash": expected "trash" or "leave")");
  // The value is refused before the attempt is entered in the table, so there is no entry that a
  // later cancel could find or that would have to be removed.
  EXPECT_EQ(state_.unsubscribe_attempts.with([](auto& m) { return m.size(); }), 0u);

  args.erase("onFailure");
  auto left = command("auto_unsubscribe", args);
  ASSERT_TRUE(left) << left.error().dump();
  // Compares the serialised text, which fixes the order of the keys and the explicit null for
  // selectedUrl as well as the values. A failed unsubscribe is a normal answer with success true;
  // what became of the message is told by finalAction.
  EXPECT_EQ(left->dump(), OrderedJson({{"success", true},
                                       {"finalAction", "left"},
                                       {"selectedUrl", nullptr},
                                       {"reason", "Automated unsubscribe failed: No usable unsubscribe links found. "
                                                  "The message was left in place."}})
                              .dump());
  EXPECT_EQ(box(0, "INBOX"), std::vector<std::string>{"Kept"});
  // An attempt that finds no usable link still counts as tried. A sender refused for spam or
  // missing authentication does not, as a later test shows.
  EXPECT_EQ(events(), std::vector<std::string>{"unsubscribe_tried"});

  args["accountId"] = "nobody";
  auto missing = command("auto_unsubscribe", args);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Account nobody not found");
  EXPECT_NE(log_text().find("stage=auto_account_missing account=nobody"), std::string::npos);
  // The permit went back: both are free again.
  auto p1 = state_.unsubscribe_gate->try_acquire();
  // p1 is still held here, so this succeeds only if both slots came back. One permit kept by the
  // refused, failed or missing-account call above would leave this one empty.
  auto p2 = state_.unsubscribe_gate->try_acquire();
  EXPECT_TRUE(p1);
  EXPECT_TRUE(p2);
}

// Only a sender that failed authentication is never visited: a request
// without a verdict (a record older than verdicts) or with null (the
// provider said nothing) is unknown, not a failure.
TEST_F(Flows, OnlyAVerdictOfFalseKeepsALinkFromBeingVisited) {
  struct Case {
    const char* name;
    std::optional<json> verdict;  // nullopt: the key is left out
    // None of the four cases visits anything, since auto_args() gives no links, so the reason is
    // what tells them apart: a verdict of false stops the attempt before the links are looked at,
    // while the other three get as far as finding the list empty.
    const char* reason_start;
  } cases[] = {
      {"no key", std::nullopt, "Automated unsubscribe failed: No usable unsubscribe links found."},
      {"false", json(false), "Not unsubscribed: the sender's mail is not authenticated"},
      {"null", json(nullptr), "Automated unsubscribe failed: No usable unsubscribe links found."},
      {"true", json(true), "Automated unsubscribe failed: No usable unsubscribe links found."},
  };
  int user = 26;  // 26 to 29: no other case uses them
  for (const auto& c : cases) {
    accounts({user});
    add(user, "n@shop.example", c.name, "<v.1@shop.example>");
    auto args = auto_args(user, "<v.1@shop.example>");
    // A null value and a missing key are tested separately because they take different ways
    // through the decoding of the arguments, though both have to end as "unknown".
    if (c.verdict) args["inboundAuthenticated"] = *c.verdict;
    else args.erase("inboundAuthenticated");
    auto r = command("auto_unsubscribe", args);
    ASSERT_TRUE(r) << c.name << ": " << r.error().dump();
    EXPECT_EQ((*r)["finalAction"], "left") << c.name;
    EXPECT_TRUE((*r)["reason"].get<std::string>().starts_with(c.reason_start)) << c.name << ": " << (*r)["reason"].dump();
    EXPECT_EQ(box(user, "INBOX"), std::vector<std::string>{c.name}) << c.name;
    ++user;
  }
}

TEST_F(Flows, ArgumentsAreRefusedBeforeAnAttemptIsMade) {
  accounts({0});
  struct Case {
    const char* key;
    json value;  // null: the key is left out
    const char* error;
  } cases[] = {
      {"modelConfig", nullptr, "command auto_unsubscribe missing required key modelConfig"},
      {"markAsRead", "yes", "invalid args `markAsRead` for command `auto_unsubscribe`: invalid type: string \"yes\""},
      {"inboundAuthenticated", "no", "invalid args `inboundAuthenticated` for command `auto_unsubscribe`"},
      {"postAction", "delete", R"(Invalid postAction value "delete": expected "none", "trash", "archive")"},
      {"postAction", "move_to_folder", "Post-unsubscribe action move_to_folder needs a folder"},
  };
  // Earlier tests have logged "stage=auto_start" already. Searching from this size on limits the
  // check at the end to what these five calls wrote.
  const auto logged = log_text().size();
  for (const auto& c : cases) {
    auto args = auto_args(0, "<a@shop.example>");
    // Because null stands for "leave the key out" in this table, a case cannot send a real null. A
    // test of null as a value needs another marker, such as the optional used in the verdict test.
    if (c.value.is_null()) args.erase(c.key);
    else args[c.key] = c.value;
    auto r = command("auto_unsubscribe", args);
    ASSERT_FALSE(r) << c.key;
    EXPECT_TRUE(r.error().get<std::string>().starts_with(c.error)) << r.error().dump();
  }
  // Not even "unsubscribe_tried" may appear: a call with arguments that cannot be read must not
  // change the account's statistics.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(log_text().find("stage=auto_start", logged), std::string::npos);
}

TEST_F(Flows, AFailedBrowserRunLeavesOrTrashesTheMessageAsAsked) {
  accounts({1});
  add(1, "n@shop.example", "First", "<f.1@shop.example>");
  add(1, "n@shop.example", "Second", "<s.1@shop.example>");
  Recorder rec;
  auto leave = run(request(1, "<f.1@shop.example>"), steps(rec));
  ASSERT_TRUE(leave) << leave.error();
  EXPECT_EQ(leave->final_action, "left");
  EXPECT_EQ(leave->selected_url, "https://shop.example/u/1");
  // The flow puts together three parts: its own opening, the browser's error and the sentence for
  // the chosen failure action. The error has no full stop of its own, so one is added before the
  // last sentence.
  EXPECT_EQ(leave->reason, "Automated unsubscribe failed: " + kUnavailable + ". The message was left in place.");
  EXPECT_EQ(box(1, "INBOX"), (std::vector<std::string>{"First", "Second"}));

  auto rq = request(1, "<s.1@shop.example>");
  rq.on_failure = unsubscribe::UnsubscribeFailureAction::Trash;
  auto trashed = run(rq, steps(rec));
  ASSERT_TRUE(trashed) << trashed.error();
  EXPECT_EQ(trashed->final_action, "trashed");
  EXPECT_EQ(trashed->reason, "Automated unsubscribe failed: " + kUnavailable + ". The message was trashed instead.");
  EXPECT_EQ(box(1, "INBOX"), std::vector<std::string>{"First"});
  EXPECT_EQ(box(1, "Deleted Messages"), std::vector<std::string>{"Second"});
  EXPECT_EQ(rec.browser, 2);
  // The first attempt, which leaves its message, adds only the metric. The second adds the metric
  // and then the start and end of one trash action, so leaving a message causes no mail action at
  // all.
  EXPECT_EQ(events(), (std::vector<std::string>{"unsubscribe_tried", "unsubscribe_tried", "mail:action trash start",
                                                "mail:action trash done"}));

  // Trashing fails too (the message is gone): the command fails.
  auto gone = run(rq, steps(rec));
  // When the fallback the user chose cannot be carried out either, the result is an error and not
  // a response with a final_action. The caller thus cannot take the message for trashed.
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("Automated unsubscribe failed and trashing the message also failed: "))
      << gone.error();
}

// A failure that ends its own sentence keeps one full stop in the reason.
TEST_F(Flows, AFailureThatEndsItsOwnSentenceIsNotGivenASecondFullStop) {
  struct Case {
    int user;  // 7 and 8: no other case uses them
    unsubscribe::UnsubscribeFailureAction on_failure;
    const char* ending;
  } cases[] = {
      {7, unsubscribe::UnsubscribeFailureAction::Leave, " The message was left in place."},
      {8, unsubscribe::UnsubscribeFailureAction::Trash, " The message was trashed instead."},
  };
  for (const auto& c : cases) {
    accounts({c.user});
    add(c.user, "n@shop.example", "Unverified", "<c.1@shop.example>");
    Recorder rec;
    auto s = steps(rec);
    // Replaces the browser step that steps() had put in, so the Recorder counts no browser run in
    // this test. The error text ends with a full stop, which is the case under test.
    s.browser = [](spine::AppHandle, unsubscribe::BrowserUnsubscribeRequest, const unsubscribe::UnsubscribeAttempt&)
        -> asio::awaitable<std::expected<void, std::string>> {
      co_return std::unexpected(std::string("Could not verify unsubscribe completion."));
    };
    auto rq = request(c.user, "<c.1@shop.example>");
    rq.on_failure = c.on_failure;
    auto r = run(rq, s);
    ASSERT_TRUE(r) << r.error();
    // The ending starts with a space and has no full stop before it, so the comparison fails if
    // the flow adds one: "completion.. The message" would not match.
    EXPECT_EQ(r->reason, std::string("Automated unsubscribe failed: Could not verify unsubscribe completion.") + c.ending);
  }
}

// After a success the post action is applied once, by the core: the given
// mail action, or nothing; its failure never undoes the unsubscribe.
TEST_F(Flows, AfterASuccessThePostActionIsAppliedOnceOrNotAtAll) {
  struct Case {
    const char* name;
    std::optional<unsubscribe::PostAction> post;
    const char* folder;  // where the message ends up
    std::string ending;
  } cases[] = {
      {"trash", unsubscribe::PostAction{"trash", std::nullopt}, "Deleted Messages", "The email was deleted afterward."},
      {"archive", unsubscribe::PostAction{"archive", std::nullopt}, "Archive", "The email was archived afterward."},
      {"none", std::nullopt, "INBOX", "The email was left as-is."},
  };
  int user = 2;
  for (const auto& c : cases) {
    accounts({user});
    add(user, "n@shop.example", c.name, "<p.1@shop.example>");
    Recorder rec;
    auto rq = request(user, "<p.1@shop.example>");
    rq.post_action = c.post;
    // The fill address is derived from the message's recipients. With the account's own address in
    // the To value the browser is given that address, which the check of rec.browsed below
    // expects; request() alone leaves To unset.
    rq.to = "Me <" + kUsers[user] + ">";
    auto r = run(rq, steps(rec, true));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->final_action, "unsubscribed") << c.name;
    EXPECT_EQ(r->reason, "Fell back to the first unsubscribe link. " + c.ending) << c.name;
    EXPECT_FALSE(r->post_action_error) << c.name;
    EXPECT_EQ(box(user, c.folder), std::vector<std::string>{c.name}) << c.name;
    if (std::string(c.folder) != "INBOX") {
      EXPECT_TRUE(box(user, "INBOX").empty()) << c.name;
    }
    EXPECT_EQ(rec.browsed, std::vector<std::string>{"https://shop.example/u/1 " + kUsers[user]}) << c.name;
    // The order is part of the check: tried, then the post action's start and end, then completed.
    // The completion is reported after the mail action, and without a post action the two metrics
    // follow each other directly.
    std::vector<std::string> want = {"unsubscribe_tried"};
    if (c.post) {
      want.push_back("mail:action " + c.post->action + " start");
      want.push_back("mail:action " + c.post->action + " done");
    }
    want.push_back("unsubscribe_completed");
    EXPECT_EQ(events(), want) << c.name;
    ++user;
  }
  // The message is already gone: still unsubscribed, the error beside it.
  accounts({user});
  // The loop has moved on to a user to whom this test adds no mail, and the Message-ID matches
  // nothing. post_action is not set, and the reason expected below speaks of Trash, so an unset
  // post action means trash; asking for none takes an explicit nullopt, as in the loop.
  Recorder rec;
  auto r = run(request(user, "<nowhere@shop.example>"), steps(rec, true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->final_action, "unsubscribed");
  // Two facts are kept apart: final_action says that the unsubscribe succeeded, post_action_error
  // says that the move did not. The same error text is also placed in the middle of the reason.
  ASSERT_TRUE(r->post_action_error);
  EXPECT_EQ(r->reason, "Fell back to the first unsubscribe link. The message could not be moved to Trash: " +
                           *r->post_action_error + ". It may still appear in your inbox.");
  EXPECT_NE(log_text().find("stage=auto_post_browser_trash_error account=a" + std::to_string(user)), std::string::npos);
}

// A refused visit is a failed unsubscribe: the message goes where the
// user's failure choice says, "leave" (the default) keeping it in INBOX.
TEST_F(Flows, SpamAndUnauthenticatedSendersAreNeverVisitedAndFollowTheFailureChoice) {
  using unsubscribe::UnsubscribeFailureAction;
  struct Case {
    const char* name;
    std::optional<std::string> category;
    std::optional<bool> authenticated;
    UnsubscribeFailureAction on_failure;
    const char* why;
    const char* final_action;
  } cases[] = {
      {"spam", "spam", true, UnsubscribeFailureAction::Trash, "the message was classified as spam", "trashed"},
      {"conference spam", "conference_spam", std::nullopt, UnsubscribeFailureAction::Trash,
       "the message was classified as conference_spam", "trashed"},
      {"unauthenticated", "newsletter", false, UnsubscribeFailureAction::Trash, "the sender's mail is not authenticated",
       "trashed"},
      {"forwarded, kept", "newsletter", false, UnsubscribeFailureAction::Leave, "the sender's mail is not authenticated",
       "left"},
      {"spam, kept", "spam", std::nullopt, UnsubscribeFailureAction::Leave, "the message was classified as spam", "left"},
  };
  int user = 18;  // 18 to 23: no other case uses them
  for (const auto& c : cases) {
    accounts({user});
    add(user, "n@shop.example", c.name, "<spam.1@shop.example>");
    Recorder rec;
    auto rq = request(user, "<spam.1@shop.example>");
    // Each request carries a one-click URL and the browser step would report success, so both ways
    // out are open. If the refusal were missed, a counter would rise and final_action would be
    // "unsubscribed"; without these the zero counts would prove little.
    rq.one_click_url = "http://news.test/ok";
    rq.category = c.category;
    rq.inbound_authenticated = c.authenticated;
    rq.on_failure = c.on_failure;
    auto r = run(rq, steps(rec, true));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    const bool trashed = std::string(c.final_action) == "trashed";
    EXPECT_EQ(r->final_action, c.final_action) << c.name;
    EXPECT_FALSE(r->selected_url) << c.name;
    // The category is named as it was given, so "conference_spam" keeps its underscore. In the
    // first case the sender is authenticated and still refused, so the category alone is enough.
    EXPECT_TRUE(r->reason->starts_with(std::string("Not unsubscribed: ") + c.why)) << *r->reason;
    EXPECT_TRUE(r->reason->ends_with(trashed ? " The message was trashed instead." : " The message was left in place."))
        << *r->reason;
    EXPECT_EQ(rec.one_click, 0) << c.name;
    EXPECT_EQ(rec.browser, 0) << c.name;
    EXPECT_EQ(box(user, trashed ? "Deleted Messages" : "INBOX"), std::vector<std::string>{c.name}) << c.name;
    EXPECT_EQ(box(user, trashed ? "INBOX" : "Deleted Messages"), std::vector<std::string>{}) << c.name;
    // A refusal is not counted as a try: there is no "unsubscribe_tried", only the trash action
    // when the failure choice asks for it. Keeping the message produces no event.
    EXPECT_EQ(events(), trashed ? (std::vector<std::string>{"mail:action trash start", "mail:action trash done"})
                                : std::vector<std::string>{})
        << c.name;
    // take() returns the requests received and forgets them. It looks from the server's side,
    // beyond the counter in steps(), but works only where the server was started.
    if (g_skip.empty()) {
      EXPECT_TRUE(Env::one_click.take().empty()) << c.name;
    }
    ++user;
  }
  // A message without a verdict is not refused.
  accounts({user});
  add(user, "n@shop.example", "No verdict", "<nv.1@shop.example>");
  Recorder rec;
  auto rq = request(user, "<nv.1@shop.example>");
  // The opposite check: an ordinary category with no verdict goes through to the browser. Without
  // it, a flow that refused every sender would pass the loop above.
  rq.category = "newsletter";
  auto r = run(rq, steps(rec, true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->final_action, "unsubscribed");
  EXPECT_EQ(rec.browser, 1);
}

TEST_F(Flows, OneClickSuccessTrashesTheMessageAndFailureFallsBack) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  accounts({10});
  add(10, "n@shop.example", "Clicked", "<oc.1@shop.example>");
  add(10, "n@shop.example", "Refused", "<oc.2@shop.example>");
  // Drops what earlier tests may have left in the server's record, which is shared by the whole
  // program, so that the comparison below sees this test's request alone.
  Env::one_click.take();
  Recorder rec;
  auto rq = request(10, "<oc.1@shop.example>");
  rq.one_click_url = "http://news.test/ok";
  // The browser step is the one that refuses, so a success here can only have come from the
  // one-click request.
  auto ok = run(rq, steps(rec));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->final_action, "unsubscribed");
  EXPECT_EQ(ok->selected_url, "http://news.test/ok");
  EXPECT_EQ(ok->reason, "Used one-click unsubscribe (RFC 8058). The email was deleted afterward.");
  EXPECT_EQ(Env::one_click.take(), std::vector<std::string>{"/ok List-Unsubscribe=One-Click"});
  EXPECT_EQ(box(10, "Deleted Messages"), std::vector<std::string>{"Clicked"});
  // The message is trashed between the one-click try and the metric that reports its success. No
  // browser run takes part, and the attempt is completed once, at the end.
  EXPECT_EQ(events(), (std::vector<std::string>{"unsubscribe_tried", "unsubscribe_one_click_tried",
                                                "mail:action trash start", "mail:action trash done",
                                                "unsubscribe_one_click_succeeded", "unsubscribe_completed"}));

  // The same URL again, the message already gone: it stands, with the reason.
  auto again = run(rq, steps(rec));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->final_action, "unsubscribed");
  // The server accepted the second request too, so the unsubscribe stands though the move finds
  // nothing. On the one-click path the failure joins the opening sentence with "but", unlike the
  // separate sentence that follows a browser success.
  EXPECT_TRUE(again->reason->starts_with("Used one-click unsubscribe (RFC 8058), but the message could not be moved to "
                                         "Trash: "))
      << *again->reason;
  // Clears the request and the events of the repeated call, so that the checks on the refused URL
  // below do not have to list them.
  Env::one_click.take();
  events();

  // Refused: the browser (not built in) is tried, and the message stays.
  auto refused = request(10, "<oc.2@shop.example>");
  refused.one_click_url = "http://news.test/gone";
  auto left = run(refused, steps(rec));
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->final_action, "left");
  // selected_url names the link that was tried last, the browser's, and not the one-click URL that
  // was refused with status 410. The one-click failure is found in the log and in its metric.
  EXPECT_EQ(left->selected_url, "https://shop.example/u/1");
  EXPECT_EQ(Env::one_click.take(), std::vector<std::string>{"/gone List-Unsubscribe=One-Click"});
  EXPECT_EQ(box(10, "INBOX"), std::vector<std::string>{"Refused"});
  EXPECT_EQ(events(), (std::vector<std::string>{"unsubscribe_tried", "unsubscribe_one_click_tried",
                                                "unsubscribe_one_click_failed"}));
  EXPECT_NE(log_text().find("stage=auto_one_click_fallback account=a10 err=\"One-click POST returned HTTP 410 Gone\""),
            std::string::npos);
}

TEST_F(Flows, AThirdCallWaitsForTheBacklogLimitAndACancelEndsTheWaitAtOnce) {
  accounts({11});
  // The gate has two slots and both permits stay in these variables until the test ends, so every
  // attempt started below has to queue. Ignoring the results would give the slots back at once.
  auto a = state_.unsubscribe_gate->try_acquire();
  auto b = state_.unsubscribe_gate->try_acquire();
  Recorder rec;
  auto s = steps(rec);
  s.backlog_limit = 1s;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(request(11, "<x@shop.example>"), s);
  // Asks for 900 ms and not the full second, leaving room for timer rounding. What matters is that
  // the call waited for the limit and did not fail at once because the slots were taken.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unsubscribe backlog full: timed out after 1s waiting for a browser slot");
  auto log = log_text();
  EXPECT_NE(log.find("stage=auto_backlog_full account=a11 waited_secs=1"), std::string::npos);
  EXPECT_NE(log.find("stage=auto_cancelled_before_start account=a11 err=\"Unsubscribe backlog full"), std::string::npos);

  // These steps keep the default backlog limit and not the one second above, so the end of the
  // wait can be put down to the cancel.
  auto waiting = asio::co_spawn(rt::runtime().executor(),
                                unsubscribe::auto_unsubscribe(handle_, request(11, "<x@shop.example>"), steps(rec)),
                                asio::use_future);
  while (state_.unsubscribe_attempts.with([](auto& m) { return m.size(); }) == 0) std::this_thread::sleep_for(5ms);
  // An attempt is entered in the table before it waits for a slot, so an entry does not yet mean
  // that it is queued. The short pause lets it reach the gate, where the cancel has to wake it.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(command("cancel_automatic_unsubscribes", json::object()));
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Cancelled");
  EXPECT_EQ(rec.browser, 0);
  // Neither the attempt that ran out of time nor the cancelled one counts as tried, because the
  // metric comes only after a slot has been obtained.
  EXPECT_TRUE(events().empty());
}

// The Inbox Cleaner's cancel names its own attempts: the live triage's go on.
// A cancelled attempt answers "Cancelled" wherever it was stopped, and the
// failure choice (trash it) is never applied to its message.
TEST_F(Flows, ACancelStopsOnlyItsGroupAndACancelledAttemptTouchesNothing) {
  accounts({24, 25});
  add(24, "n@shop.example", "Cleaner's", "<g.24@shop.example>");
  add(25, "n@shop.example", "Triage's", "<g.25@shop.example>");
  Recorder rec;
  auto s = steps(rec);
  // A browser run that lasts until its attempt is cancelled.
  s.browser = [&rec](spine::AppHandle, unsubscribe::BrowserUnsubscribeRequest,
                     const unsubscribe::UnsubscribeAttempt& attempt) -> asio::awaitable<std::expected<void, std::string>> {
    ++rec.browser;
    // Waiting on a timer gives the thread back to the executor between checks, so two of these
    // runs can go on side by side. A blocking sleep would hold a runtime thread and could keep the
    // cancel from being handled.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!attempt.cancelled()) {
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return std::unexpected(std::string("Cancelled"));
  };
  auto start = [&](int user, const char* id, std::string group) {
    auto rq = request(user, id);
    // Trashing is chosen so that a mistake leaves a trace: if a cancelled attempt were treated as
    // a failed one, its message would be found in Deleted Messages.
    rq.on_failure = unsubscribe::UnsubscribeFailureAction::Trash;
    rq.cancel_group = std::move(group);
    return asio::co_spawn(rt::runtime().executor(), unsubscribe::auto_unsubscribe(handle_, std::move(rq), s),
                          asio::use_future);
  };
  // One attempt carries the Cleaner's group and the other an empty one. They use different
  // accounts, so each message shows which attempt touched it, and together they fill both slots,
  // so neither waits at the gate.
  auto cleaner = start(24, "<g.24@shop.example>", "inbox-cleaner");
  auto triage = start(25, "<g.25@shop.example>", "");
  while (rec.browser < 2) std::this_thread::sleep_for(5ms);

  ASSERT_TRUE(command("cancel_automatic_unsubscribes", json{{"group", "inbox-cleaner"}}));
  ASSERT_EQ(cleaner.wait_for(5s), std::future_status::ready);
  auto stopped = cleaner.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Cancelled");
  // A timeout is the wanted result: the triage's browser step looks for a cancel every 5 ms, so
  // 300 ms without an answer means that its attempt was not marked as cancelled.
  EXPECT_EQ(triage.wait_for(300ms), std::future_status::timeout) << "the Cleaner's cancel stopped the triage's attempt";

  ASSERT_TRUE(command("cancel_automatic_unsubscribes", json::object()));
  ASSERT_EQ(triage.wait_for(5s), std::future_status::ready);
  auto also = triage.get();
  ASSERT_FALSE(also);
  EXPECT_EQ(also.error(), "Cancelled");
  for (int user : {24, 25}) {
    EXPECT_EQ(box(user, "INBOX").size(), 1u) << user;
    EXPECT_TRUE(box(user, "Deleted Messages").empty()) << user;
  }
  EXPECT_NE(log_text().find("stage=auto_cancelled account=a24"), std::string::npos);
}

// The function compares the account with the To and Cc values and returns the address to type into
// a form, or nothing. Case and outer spaces do not count, a plus tag is allowed on either side,
// and the result is the recipient's form in lower case: account "me+tag" with mail sent to "me"
// gives "me". Text in a display name is not taken for an address, and the domain has to match.
TEST(FillAddress, IsTheAccountsOwnAddressOrItsPlusForm) {
  struct Case {
    const char* account;
    const char* to;
    const char* cc;
    std::optional<std::string> fill;
  } cases[] = {
      {" Me.Self@Mail.Example ", "Me <me.self+news@mail.example>", "", "me.self+news@mail.example"},
      {"me@mail.example", "other@mail.example", "=?utf-8?q?M=C3=A9?= <ME@mail.example>", "me@mail.example"},
      {"me@mail.example", "other@mail.example", "", std::nullopt},
      {"me+tag@mail.example", "\"x@evil.example\" <me@mail.example>", "", "me@mail.example"},
      {"me@mail.example", "me@elsewhere.example", "", std::nullopt},
      {"not-an-address", "me@mail.example", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unsubscribe::derive_unsubscribe_fill_address(c.account, c.to, c.cc), c.fill) << c.account << " " << c.to;
}

// ---- manual unsubscribe ----

class Manual : public Flows {
 protected:
  // The sender key and the sample From value are separate arguments because the clean-up compares
  // them: a key that differs from the From address must not lead to trashing. delivery_kind stays
  // unset here, which counts as not direct, so a test that wants mail removed has to set it.
  unsubscribe::UnsubscribeSubscriptionRequest subscription(std::string sender, std::string sample_from) {
    unsubscribe::UnsubscribeSubscriptionRequest r;
    r.sender_email = std::move(sender);
    r.sample_from = std::move(sample_from);
    r.sample_subject = "Weekly";
    r.unsubscribe_links = {"https://team.example/u"};
    return r;
  }
  std::expected<unsubscribe::UnsubscribeSubscriptionResponse, std::string> run_manual(
      unsubscribe::UnsubscribeSubscriptionRequest r, UnsubscribeSteps s) {
    return run_sync(unsubscribe::unsubscribe_subscription(handle_, std::move(r), std::move(s)));
  }
  // INBOX's UIDVALIDITY and the UID of each subject in it.
  static std::pair<std::uint32_t, std::map<std::string, std::uint32_t>> inbox(int user) {
    // Connects with the test's own IMAP session, because UIDVALIDITY is learned by selecting the
    // mailbox. It is needed next to the UID, since a UID names a message only under the
    // UIDVALIDITY it was given with.
    auto c = imap::connect_sync_inner(kUsers[user], kPassword);
    EXPECT_TRUE(c);
    std::uint32_t validity = 0;
    if (c)
      if (auto m = c->session.select(*imap::imap_mailbox("INBOX"))) validity = m->uid_validity.value_or(0);
    std::map<std::string, std::uint32_t> uids;
    // Subjects are the keys, so they should be unique within the INBOX: of two messages with the
    // same subject only the one listed last would be kept. Looking up an absent subject with []
    // gives 0, which is no valid IMAP UID.
    for (const auto& seen : view(kUsers[user], kPassword, "INBOX")) uids[seen.subject] = seen.uid;
    return std::pair{validity, uids};
  }
};

TEST_F(Manual, WithoutTheBrowserNothingIsMovedAndWithoutALinkNothingRuns) {
  accounts({12});
  add(12, "Team <news@team.example>", "Weekly", "<w.1@team.example>");
  json args{{"senderEmail", "news@team.example"}, {"sampleFrom", "Team <news@team.example>"},
            {"sampleSubject", "Weekly"}, {"unsubscribeLinks", json::array({"mailto:x@team.example"})},
            {"modelConfig", {{"provider", "ollama"}, {"apiKey", ""}, {"model", ""}, {"ollamaModel", "m"}}}};
  auto none = command("unsubscribe_subscription", args);
  ASSERT_TRUE(none) << none.error().dump();
  // Having no usable link is an answer and not a failed command, so the caller still receives
  // every field. The whole text is compared to hold the names and order of the keys, with null for
  // the URL and an empty list for the trashed messages.
  EXPECT_EQ(none->dump(), R"({"unsubscribedUrl":null,"trashedCount":0,"unsubscribeOk":false,"error":"No usable unsubscribe links found","trashed":[]})");
  args["unsubscribeLinks"] = json::array({"https://team.example/u"});
  // The name resolves nowhere here: with the browser path built the link's
  // re-check refuses it, without it the path is unavailable.
  auto unavailable = command("unsubscribe_subscription", args);
  ASSERT_TRUE(unavailable) << unavailable.error().dump();
  const std::string error = (*unavailable)["error"].get<std::string>();
  // Which of the two errors appears depends on how the program was built. The text received is
  // checked against both here and then used to build the full answer and the log line expected
  // below.
  EXPECT_TRUE(error == kUnavailable || error.starts_with("Could not resolve unsubscribe host team.example")) << error;
  EXPECT_EQ(unavailable->dump(), OrderedJson({{"unsubscribedUrl", "https://team.example/u"},
                                              {"trashedCount", 0},
                                              {"unsubscribeOk", false},
                                              {"error", error},
                                              {"trashed", OrderedJson::array()}})
                                     .dump());
  EXPECT_EQ(box(12, "INBOX"), std::vector<std::string>{"Weekly"});
  auto log = log_text();
  // The log shows the link by its host and a short mark after "#", with the path left out, since
  // the path of an unsubscribe link can identify the reader.
  EXPECT_NE(log.find("unsubscribe_ok=false trashed=0 url=Some(\"https://team.example/...#"), std::string::npos);
  EXPECT_NE(log.find("error=Some(\"" + error), std::string::npos);
  args.erase("sampleFrom");
  auto bad = command("unsubscribe_subscription", args);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "command unsubscribe_subscription missing required key sampleFrom");
}

// Only a direct sender's own mail is cleaned up: a newsletter sent to a
// colleague and the user gives a group key, and a forged List-Id can name
// anyone; in both the colleague's one-to-one mail must stay. Disabled
// accounts keep their mail.
TEST_F(Manual, TheCleanUpTrashesOnlyADirectSendersOwnMailInEnabledAccounts) {
  accounts({13, 14, 15}, {15});
  for (int u : {13, 14, 15}) {
    const std::string n = std::to_string(u);
    // All three accounts get the same mix: one digest from the subscription's sender and two
    // personal messages from a colleague. The number in each subject tells the accounts apart.
    add(u, "Team News <news@team.example>", "Digest " + n, "<d." + n + "@team.example>");
    add(u, "Colleague <colleague@corp.example>", "Kickoff " + n, "<k." + n + "@corp.example>");
    add(u, "Colleague <colleague@corp.example>", "Lunch " + n, "<l." + n + "@corp.example>");
  }
  const std::vector<std::string> all = {"Digest 13", "Kickoff 13", "Lunch 13"};
  struct Case {
    const char* name;
    const char* key;
    std::optional<std::string> kind;
    const char* sample_from;
    // The total over all accounts. In the last case it is 2, the digests of a13 and a14; the
    // digest of a15 stays because that account is disabled.
    std::uint32_t trashed;
    std::vector<std::string> inbox_13;
    std::vector<std::string> trash_13;
    const char* reason;
    bool clean_up = true;
  } cases[] = {
      {"group key", "colleague@corp.example", "group", "Team News <news@team.example>", 0, all, {}, "not_a_direct_sender"},
      {"forged List-Id", "colleague@corp.example", "list", "Team News <news@team.example>", 0, all, {}, "not_a_direct_sender"},
      {"list id", "team.lists.corp.example", "list", "Team News <news@team.example>", 0, all, {}, "not_a_direct_sender"},
      {"no kind", "news@team.example", std::nullopt, "Team News <news@team.example>", 0, all, {}, "not_a_direct_sender"},
      {"direct, another From", "colleague@corp.example", "direct", "Team News <news@team.example>", 0, all, {},
       "sender_not_the_sample_from"},
      // Some of the sender's mail was kept as it is.
      {"direct, mail kept", "news@team.example", "direct", "Team News <news@team.example>", 0, all, {}, "mail_kept",
       false},
      {"direct", " News@Team.Example ", "direct", "Team News <NEWS@team.example>", 2, {"Kickoff 13", "Lunch 13"},
       {"Digest 13"}, nullptr},
  };
  // The mail is added once, before this loop, and the six cases that must not trash anything run
  // first, each finding all of it in place. The case that trashes has to stay last, and a new
  // harmless case belongs before it.
  for (const auto& c : cases) {
    Recorder rec;
    auto rq = subscription(c.key, c.sample_from);
    rq.delivery_kind = c.kind;
    rq.clean_up = c.clean_up;
    auto r = run_manual(rq, steps(rec, true));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    // The unsubscribe succeeds in every case. The rules under test decide only about the clean-up,
    // so a sender who may not be cleaned up is still unsubscribed from, and no error is reported
    // for the mail that stays.
    EXPECT_TRUE(r->unsubscribe_ok) << c.name;
    EXPECT_FALSE(r->error) << c.name;
    EXPECT_EQ(r->trashed_count, c.trashed) << c.name;
    // The manual path belongs to no single account here, so the browser is given no address to
    // fill in, shown as "-".
    EXPECT_EQ(rec.browsed, std::vector<std::string>{"https://team.example/u -"}) << c.name;
    EXPECT_EQ(box(13, "INBOX"), c.inbox_13) << c.name;
    EXPECT_EQ(box(13, "Deleted Messages"), c.trash_13) << c.name;
    EXPECT_EQ(box(14, "INBOX").size(), c.inbox_13.size()) << c.name;
    if (c.reason) EXPECT_NE(log_text().find(std::string("reason=") + c.reason), std::string::npos) << c.name;
  }
  EXPECT_EQ(box(15, "INBOX"), (std::vector<std::string>{"Digest 15", "Kickoff 15", "Lunch 15"}));

  // The command reads the kind as a text.
  json args{{"senderEmail", "colleague@corp.example"}, {"deliveryKind", 3},
            {"sampleFrom", "Team News <news@team.example>"}, {"sampleSubject", "Weekly"},
            {"unsubscribeLinks", json::array({"mailto:x@team.example"})},
            {"modelConfig", {{"provider", "ollama"}, {"apiKey", ""}, {"model", ""}, {"ollamaModel", "m"}}}};
  // A number where a text is expected is refused with the key's name in the error. Reading it as
  // "no kind" would hide the caller's mistake. The same goes for cleanUp given as a text further
  // down.
  auto bad = command("unsubscribe_subscription", args);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().dump().find("deliveryKind"), std::string::npos) << bad.error().dump();
  args["deliveryKind"] = "direct";
  args["cleanUp"] = "no";
  auto unread = command("unsubscribe_subscription", args);
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().dump().find("cleanUp"), std::string::npos) << unread.error().dump();
}

// The answer names what the clean-up trashed, each message by its account
// and its INBOX UID under the UIDVALIDITY it had: mail of the sender that
// arrived since the subscription was found is among it, mail moved away
// meanwhile is not, and nobody else's mail is.
TEST_F(Manual, TheCleanUpNamesEachMessageItTrashed) {
  accounts({26, 27});
  add(26, "Team News <news@team.example>", "Digest old", "<d.old@team.example>");
  add(26, "Team News <news@team.example>", "Digest moved", "<d.moved@team.example>");
  add(26, "Colleague <colleague@corp.example>", "Kickoff", "<k.26@corp.example>");
  add(27, "Team News <news@team.example>", "Digest 27", "<d.27@team.example>");
  Recorder rec;
  auto s = steps(rec, true);
  auto browse = s.browser;
  // While the page is visited, a new digest arrives and another client
  // takes one away.
  auto uid_of = [](const std::string& subject) {
    // Returns 0 when the subject is not in INBOX. IMAP UIDs start at 1, so 0 cannot be mistaken
    // for a message; the check on *arrived near the end depends on this.
    for (const auto& seen : view(kUsers[26], kPassword, "INBOX"))
      if (seen.subject == subject) return seen.uid;
    return 0u;
  };
  // The flow works with copies of the steps, so a plain captured value would be changed in a copy
  // the test cannot see. The shared pointer carries the new digest's UID back out.
  auto arrived = std::make_shared<std::uint32_t>(0);
  // Changing the mailbox inside the browser step places the changes after the subscription request
  // was made and before the clean-up, which starts only once the browser has succeeded. The
  // clean-up therefore has to search the mailbox itself at that point.
  s.browser = [browse, uid_of, arrived](spine::AppHandle app, unsubscribe::BrowserUnsubscribeRequest br,
                                        const unsubscribe::UnsubscribeAttempt& attempt) -> asio::awaitable<std::expected<void, std::string>> {
    add(26, "Team News <news@team.example>", "Digest new", "<d.new@team.example>");
    *arrived = uid_of("Digest new");
    const std::string moved = std::to_string(uid_of("Digest moved"));
    auto c = imap::connect_sync_inner(kUsers[26], kPassword);
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_TRUE(c->session.select(*imap::imap_mailbox("INBOX")));
      // Marks the message as deleted and then expunges that UID alone, as another mail program
      // might when it takes a message away. A plain EXPUNGE would also remove anything else in
      // INBOX that carries the flag.
      EXPECT_TRUE(c->session.uid_store(moved, "+FLAGS (\\Deleted)"));
      EXPECT_TRUE(c->session.uid_expunge(moved));
    }
    co_return co_await browse(std::move(app), std::move(br), attempt);
  };
  auto rq = subscription("news@team.example", "Team News <news@team.example>");
  rq.delivery_kind = "direct";
  // The UIDs have to be read before the run, since the digests are gone from INBOX afterwards and
  // get other UIDs in the trash folder. The answer is expected to name the ones from before the
  // move.
  auto [validity_26, before_26] = inbox(26);
  auto [validity_27, before_27] = inbox(27);
  auto r = run_manual(rq, s);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->unsubscribe_ok);
  std::vector<std::string> named;
  for (const auto& t : r->trashed)
    named.push_back(fmt::format("{} {} {}", t.account_id, t.message.uid.value_or(0), t.message.uid_validity.value_or(0)));
  // Nothing here fixes the order in which accounts or messages are reported, so both lists are
  // sorted. They are sorted as text, which is fine as long as both sides are treated alike.
  std::ranges::sort(named);
  std::vector<std::string> expected{fmt::format("a26 {} {}", before_26["Digest old"], validity_26),
                                    fmt::format("a26 {} {}", *arrived, validity_26),
                                    fmt::format("a27 {} {}", before_27["Digest 27"], validity_27)};
  std::ranges::sort(expected);
  EXPECT_EQ(named, expected);
  EXPECT_EQ(r->trashed_count, 3u);
  // If the new digest had not been found, its expected entry would carry UID 0, as would an answer
  // without a UID. This rules out such an empty match.
  EXPECT_NE(*arrived, 0u);
  // Checks by the start of the subject and not by the whole folder, so other mail in this mailbox
  // does not matter. The moved digest must be missing from the trash as well, since it was
  // expunged by the other client and not moved there.
  for (const auto& subject : box(26, "INBOX")) EXPECT_FALSE(subject.starts_with("Digest")) << subject;
  auto trash = box(26, "Deleted Messages");
  for (const char* subject : {"Digest old", "Digest new"}) EXPECT_NE(std::ranges::find(trash, subject), trash.end()) << subject;
  EXPECT_EQ(std::ranges::find(trash, "Digest moved"), trash.end());
}

// Mail the user kept stays in INBOX, though the page's scan never read it;
// the rest of the sender's goes, and the answer names and counts only
// that. An account whose kept marks are of an older UIDVALIDITY can no
// longer tell them apart and keeps all its mail; the others are cleaned up.
TEST_F(Manual, TheCleanUpLeavesWhatTheUserKept) {
  struct Case {
    int user;
    // With 0 the mark matches the mailbox. With 1 it claims a UIDVALIDITY one above the real
    // value, as if the server had renumbered the mailbox since: the UID may then belong to another
    // message, so nothing in that account may be trashed.
    std::int64_t validity_shift;  // of the kept mark, from INBOX's own
    std::vector<std::string> inbox;
    std::vector<std::string> trash;
  } cases[] = {
      {5, 0, {"Digest kept"}, {"Digest other"}},
      {6, 1, {"Digest kept", "Digest other"}, {}},
  };
  accounts({5, 6});
  json keep = json::array();
  std::map<int, std::uint32_t> others;
  for (const auto& c : cases) {
    add(c.user, "Team News <news@team.example>", "Digest kept", fmt::format("<k.{}@team.example>", c.user));
    add(c.user, "Team News <news@team.example>", "Digest other", fmt::format("<o.{}@team.example>", c.user));
    auto [validity, uids] = inbox(c.user);
    // Noted before the run, because this is the UID that the answer must name for account a5 once
    // the message has left INBOX.
    others[c.user] = uids["Digest other"];
    keep.push_back({{"accountId", fmt::format("a{}", c.user)}, {"uid", uids["Digest kept"]},
                    {"uidValidity", validity + c.validity_shift}});
  }
  // A kept message of a provider that names mail by id is of no IMAP account's.
  keep.push_back({{"accountId", "a5"}, {"messageId", "AAMkAGI2"}});
  // Goes through the same reader as the command does, so the marks tested here have the form that
  // a JSON caller would produce. The third mark, by message id, must be accepted and must not stop
  // the clean-up of a5.
  auto kept = app::read_kept_messages({{"keep", keep}});
  ASSERT_TRUE(kept) << kept.error().dump();
  Recorder rec;
  auto rq = subscription("news@team.example", "Team News <news@team.example>");
  rq.delivery_kind = "direct";
  rq.keep = *kept;
  auto r = run_manual(rq, steps(rec, true));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->unsubscribe_ok);
  // One and not two: a5 loses its other digest, while a6 keeps both because of its stale mark. An
  // account that is held back does not turn the whole result into an error.
  EXPECT_EQ(r->trashed_count, 1u);
  ASSERT_EQ(r->trashed.size(), 1u);
  EXPECT_EQ(r->trashed[0].account_id, "a5");
  EXPECT_EQ(r->trashed[0].message.uid, others[5]);
  for (const auto& c : cases) {
    EXPECT_EQ(box(c.user, "INBOX"), c.inbox) << c.user;
    EXPECT_EQ(box(c.user, "Deleted Messages"), c.trash) << c.user;
  }
  EXPECT_NE(log_text().find("trash_sender.kept_unmatched"), std::string::npos);

  // A keep the command cannot read is refused before any attempt is made.
  json args{{"senderEmail", "news@team.example"}, {"deliveryKind", "direct"},
            {"sampleFrom", "Team News <news@team.example>"}, {"sampleSubject", "Weekly"},
            {"unsubscribeLinks", json::array({"mailto:x@team.example"})},
            {"modelConfig", {{"provider", "ollama"}, {"apiKey", ""}, {"model", ""}, {"ollamaModel", "m"}}}};
  // Each entry pairs a value with the end of the expected error. Messages are counted from 0, so a
  // bad second entry is "message 1". The number 4294967296 is 2 to the power of 32, one more than
  // an unsigned 32-bit value can hold, and must be refused instead of wrapping round to 0.
  const std::pair<json, std::string> refused[] = {
      {"a5:uid:1:2", "expected a sequence of messages"},
      {json::array({3}), "message 0: expected a map"},
      {json::array({{{"uid", 1}, {"uidValidity", 2}}}), "message 0: `accountId` must be a non-empty string"},
      {json::array({{{"accountId", "a5"}, {"messageId", "x"}}, {{"accountId", "a5"}, {"uid", 1}}}),
       "message 1: `uid` and `uidValidity` must both be unsigned 32-bit numbers"},
      {json::array({{{"accountId", "a5"}, {"uid", -1}, {"uidValidity", 2}}}),
       "message 0: `uid` and `uidValidity` must both be unsigned 32-bit numbers"},
      {json::array({{{"accountId", "a5"}, {"uid", 1}, {"uidValidity", 4294967296}}}),
       "message 0: `uid` and `uidValidity` must both be unsigned 32-bit numbers"},
      {json::array({{{"accountId", "a5"}, {"uid", 1}, {"uidValidity", 2}, {"messageId", "x"}}}),
       "message 0: expected either `uid` with `uidValidity` or `messageId`"},
      {json::array({{{"accountId", "a5"}}}), "message 0: expected either `uid` with `uidValidity` or `messageId`"},
      {json::array({{{"accountId", "a5"}, {"messageId", ""}}}), "message 0: `messageId` must be a non-empty string"},
  };
  const auto attempts = log_text().size();
  for (const auto& [value, why] : refused) {
    args["keep"] = value;
    auto bad = command("unsubscribe_subscription", args);
    ASSERT_FALSE(bad) << value.dump();
    EXPECT_EQ(bad.error(), "invalid args `keep` for command `unsubscribe_subscription`: " + why) << value.dump();
  }
  // An unchanged size means that none of the refused calls wrote a single log line, so they ended
  // while the arguments were being read.
  EXPECT_EQ(log_text().size(), attempts);
  // Null and an empty list both mean that nothing was kept. The command accepts them and goes on
  // to the links, where the lone mailto link gives the usual answer.
  for (const json& none : {json(nullptr), json::array()}) {
    args["keep"] = none;
    auto ran = command("unsubscribe_subscription", args);
    ASSERT_TRUE(ran) << ran.error().dump();
    EXPECT_EQ((*ran)["error"], "No usable unsubscribe links found");
  }
}

// A candidate whose sender failed authentication is not visited: the
// answer says why, as the automatic path does; an unknown verdict or a
// passed one goes on.
TEST_F(Manual, AnUnauthenticatedSendersLinksAreNotVisited) {
  // The second value says whether the link should be visited. Only a verdict of false prevents it;
  // an unknown one is treated like a pass.
  const std::pair<std::optional<bool>, bool> cases[] = {{std::nullopt, true}, {true, true}, {false, false}};
  for (const auto& [verdict, visited] : cases) {
    SCOPED_TRACE(verdict ? (*verdict ? "passed" : "failed") : "unknown");
    Recorder rec;
    auto rq = subscription("colleague@corp.example", "Team News <news@team.example>");
    // With a group key the clean-up leaves all mail alone, so this test needs no accounts or
    // messages and looks only at the visit.
    rq.delivery_kind = "group";
    rq.inbound_authenticated = verdict;
    auto r = run_manual(rq, steps(rec, true));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->unsubscribe_ok, visited);
    EXPECT_EQ(rec.browsed.empty(), !visited);
    if (!visited) {
      EXPECT_EQ(r->error, std::string(unsubscribe::kUnauthenticatedSenderNote));
      // No URL is reported for a refused sender, since no link was tried. A failed browser run
      // differs: it reports the link together with its error.
      EXPECT_FALSE(r->unsubscribed_url);
    }
  }
  json args{{"senderEmail", "colleague@corp.example"}, {"deliveryKind", "group"},
            {"sampleFrom", "Team News <news@team.example>"}, {"sampleSubject", "Weekly"},
            {"unsubscribeLinks", json::array({"https://team.example/u"})}, {"inboundAuthenticated", false},
            {"modelConfig", {{"provider", "ollama"}, {"apiKey", ""}, {"model", ""}, {"ollamaModel", "m"}}}};
  // Runs the real steps with a link that could be visited, so the refusal has to come from the
  // verdict. It is an answer with an error field, while the unreadable verdict below makes the
  // command itself fail.
  auto refused = command("unsubscribe_subscription", args);
  ASSERT_TRUE(refused) << refused.error().dump();
  EXPECT_EQ((*refused)["error"], std::string(unsubscribe::kUnauthenticatedSenderNote));
  args["inboundAuthenticated"] = "no";
  auto bad = command("unsubscribe_subscription", args);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().dump().find("inboundAuthenticated"), std::string::npos) << bad.error().dump();
}

TEST_F(Manual, BrowserCancelsAndTimeOutsFailTheCommandAndAWaitingCallIsCancelled) {
  accounts({16});
  // These two endings fail the command, whereas other browser errors come back as an answer with
  // unsubscribe_ok false. The step returns nothing but a text, so the flow has to recognise them
  // by their wording: changing it in the browser step changes how the command ends.
  for (const std::string text : {"Cancelled", "Unsubscribe attempt timed out after 60s"}) {
    auto s = unsubscribe::default_unsubscribe_steps();
    s.browser = [text](spine::AppHandle, unsubscribe::BrowserUnsubscribeRequest, const unsubscribe::UnsubscribeAttempt&)
        -> asio::awaitable<std::expected<void, std::string>> { co_return std::unexpected(text); };
    auto r = run_manual(subscription("news@team.example", "news@team.example"), s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
    EXPECT_NE(log_text().find("stage=subscription_error attempt="), std::string::npos);
  }

  // Waiting behind two running attempts: only the manual cancel stops it,
  // at once, and it never runs its flow.
  accounts({16, 17});
  add(16, "news@team.example", "One", "<c.16@team.example>");
  add(17, "news@team.example", "Two", "<c.17@team.example>");
  auto s = unsubscribe::default_unsubscribe_steps();
  // This browser would succeed at once, so an attempt that got past the gate would end in success
  // and not in "Cancelled".
  s.browser = [](spine::AppHandle, unsubscribe::BrowserUnsubscribeRequest, const unsubscribe::UnsubscribeAttempt&)
      -> asio::awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>{}; };
  // Both slots are held for the rest of the test, so the manual attempt waits at the same gate as
  // the automatic ones do.
  auto a = state_.unsubscribe_gate->try_acquire();
  auto b = state_.unsubscribe_gate->try_acquire();
  auto waiting = asio::co_spawn(rt::runtime().executor(),
                                unsubscribe::unsubscribe_subscription(handle_, subscription("news@team.example", "news@team.example"), s),
                                asio::use_future);
  while (state_.unsubscribe_attempts.with([](auto& m) { return m.size(); }) == 0) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(command("cancel_automatic_unsubscribes", json::object()));
  // A timeout is wanted here: the attempt must still be waiting 300 ms after the automatic cancel.
  // The two kinds of attempt share the slots and the table, but not the cancel command.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "an automatic cancel stopped a manual attempt";
  ASSERT_TRUE(command("cancel_unsubscribe_subscription", json::object()));
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cancelled");
  EXPECT_EQ(box(16, "INBOX"), std::vector<std::string>{"One"});
  EXPECT_EQ(box(17, "INBOX"), std::vector<std::string>{"Two"});
}

// The function turns a subscription key into the address whose mail may be trashed, or into
// nothing. It trims and lower-cases, and it refuses whatever is not a bare address: a list id
// without "@", a value with a display name, a domain without a dot and an address containing a
// quote.
TEST(CleanupTarget, IsTheSubscriptionKeyWhenItIsAPlainMailboxAddress) {
  struct Case {
    const char* key;
    std::optional<std::string> target;
  } cases[] = {
      {"NEWS@Team.Example", "news@team.example"},
      {"  news@team.example ", "news@team.example"},
      {"team.lists.corp.example", std::nullopt},  // a List-Id key
      {"Team <news@team.example>", std::nullopt},  // a From value, not a key
      {"a@b", std::nullopt},
      {"bad\"quote@team.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unsubscribe::cleanup_target_for(c.key), c.target) << c.key;
}

}  // namespace

int main(int argc, char** argv) {
  // The process id keeps runs that overlap from sharing a log folder.
  g_dir = std::filesystem::temp_directory_path() / ("unsub-flows-" + std::to_string(getpid()));
  // The folder has to exist before the next steps: make_namespace() is given its path, and the log
  // is opened below it.
  std::filesystem::create_directories(g_dir);
  // Before any thread exists: a namespace change applies to the calling thread.
  g_skip = unsub_test::make_namespace(g_dir);
  // A missing namespace is reported but does not end the program, since the mail and browser-step
  // tests work without it.
  if (!g_skip.empty()) std::fprintf(stderr, "unsubscribe_flows_tests: one-click cases skipped: %s\n", g_skip.c_str());
  spine::init_log_file(g_dir);
  ::testing::InitGoogleTest(&argc, argv);
  // Covers the environment's TearDown too, so the servers have stopped before the folder is
  // removed.
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  // Uses the form that reports through an error code: it does not throw, so a folder that cannot
  // be removed leaves the tests' result as the exit status.
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
