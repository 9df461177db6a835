// apply_mail_action through the dispatcher, for Gmail against the Google
// stand-in's Gmail REST API and for iCloud against a real Dovecot, with the
// account list's secrets in a private Secret Service: the events in their
// order, the metrics, the failure texts, and the per-account lock.
#include "app/commands.h"
#include "app/dispatcher.h"
#include "gmail/provider.h"
#include "gmail/settings.h"
#include "imap/provider.h"
#include "imap_sweep/mailbox_view.h"
#include "mail/action_lock.h"
#include "peers/icloud_google_env.h"
#include "spine/events.h"

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using namespace sweep_test;
using app::OrderedJson;
using nlohmann::json;

namespace {

// One password serves all test users: SetUp stores it in accounts.json, and the tests use it again
// to look into the mailboxes with view().
const std::string kPassword = "abcd-efgh-ijkl-mnop";
// Indexes 0 to 6 back the accounts ic0 to ic6, and index 7 backs ic-nopw. Each iCloud test takes
// indexes that no other test uses, since nothing here empties a mailbox between tests. A new
// iCloud test needs users of its own.
const std::vector<std::string> kUsers = numbered_users("act", 8);
const std::string kToken = "ya29.a0AfB_mail-action-token";
const std::string kMsgA = "18c9f0a4b2e3d5f1";
const std::string kMsgB = "18c9f0a4b2e3d5f2";
// Equal to the id of the first message, and both messages carry it as their threadId. A row that
// acts on the thread must therefore change kMsgB too, while a row that acts on kMsgA alone must
// not.
const std::string kThread = "18c9f0a4b2e3d5f1";
const std::string kApi = "/gmail/v1/users/me";

using Env = peers::IcloudAndGoogleEnv;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env(kUsers, kPassword, "tandrel-mail-action-data", true));

struct Event {
  std::string name;
  OrderedJson payload;
  // With equality on name and payload, a test can compare the whole recorded list with the wanted
  // one, which checks content, number and order at once.
  bool operator==(const Event&) const = default;
};

// Records the events a test cares about for as long as the object lives. The sink holds a pointer
// to this object, so the object has to stay where it was built until the destructor has removed
// the sink.
class Events {
 public:
  Events() {
    id_ = spine::add_event_sink([this](const std::string& name, const OrderedJson& payload) {
      // Events of other names are dropped, because the tests compare the list exactly and an
      // unrelated event would make them fail.
      if (name != "mail:action" && name != "account:metric") return;
      // Commands may emit from a thread other than the test's, so both the sink and take() go
      // through the lock.
      std::lock_guard lock(mutex_);
      events_.push_back({name, payload});
    });
  }
  ~Events() { spine::remove_event_sink(id_); }
  // Hands over what was recorded and leaves the list empty, so each call answers only the events
  // since the call before it. The table tests also call it just to throw away leftovers.
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  int id_ = 0;
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Builds the full payload wanted for a start or done event. The error field is fixed to null
// because a failing command is expected to answer through its result, not through an event of its
// own.
Event action_event(const std::string& account, const std::string& provider, const std::string& action,
                   const std::string& stage, const OrderedJson& target, bool mark_as_read) {
  return {"mail:action", {{"accountId", account}, {"action", action}, {"error", nullptr}, {"markAsRead", mark_as_read},
                          {"provider", provider}, {"stage", stage}, {"target", target}}};
}
Event metric(const std::string& account, const std::string& kind) {
  return {"account:metric", {{"accountId", account}, {"kind", kind}}};
}

class MailAction : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = peers::make_temp_dir("tandrel-mail-action-app");
    // The handle points at the fixture's own state_, so all commands of a test share one token
    // cache and one set of account locks.
    handle_ = spine::AppHandle{&state_, nullptr, dir_};
    provider::install(imap::make_icloud_provider());
    provider::install(gmail::make_gmail_provider());
    app::register_action_commands(dispatcher_);
    auto& g = *Env::google;
    g.reset();
    // Both messages start in the inbox and unread within one thread. The Message-ID headers are
    // what lets a row name a message by its internet id instead of its Gmail id.
    g.set_state({{"accessTokens", json::array({kToken})},
                 {"refreshTokens", json::array({"1//rt-gmail"})},
                 {"messages",
                  {{kMsgA, {{"threadId", kThread}, {"labelIds", json::array({"INBOX", "UNREAD"})},
                            {"headers", {{"Message-ID", "<a.1@mail.example.com>"}}}}},
                   {kMsgB, {{"threadId", kThread}, {"labelIds", json::array({"INBOX", "UNREAD"})},
                            {"headers", {{"Message-ID", "<b.2@mail.example.com>"}}}}}}}});
    gmail::GmailSettings s;
    s.token_endpoint = g.origin() + "/token";
    s.api_base = g.origin() + kApi;
    s.connect_timeout = 2s;
    s.timeout = 5s;
    gmail::set_gmail_settings(s);
    state_.gmail_tokens.with([](auto& m) { m["gm"] = {kToken, std::numeric_limits<std::int64_t>::max()}; });
    OrderedJson list = OrderedJson::array();
    list.push_back(account("gm", "gmail", "someone@gmail.test", "1//rt-gmail"));
    for (int i = 0; i < 7; ++i) list.push_back(account("ic" + std::to_string(i), "icloud", kUsers[i], kPassword));
    // The empty password leaves the field out of the stored account, which gives the test an
    // account without a secret.
    list.push_back(account("ic-nopw", "icloud", kUsers[7], ""));
    peers::write_file(dir_ + "/accounts.json", list.dump());
  }
  void TearDown() override {
    provider::uninstall("gmail");
    peers::remove_tree(dir_);
  }
  static OrderedJson account(const std::string& id, const std::string& provider, const std::string& email,
                             const std::string& password) {
    OrderedJson a{{"id", id}, {"provider", provider}, {"email", email}, {"status", "connected"}, {"enabled", true}};
    // An absent key, not an empty string, stands for a missing password.
    if (!password.empty()) a["password"] = password;
    return a;
  }

  // Sends the command and returns at once, which the lock tests need because their commands can't
  // finish yet. The callback shares ownership of the promise, since the answer may come long after
  // this function has returned.
  std::future<app::CommandResult> start(json args) {
    auto p = std::make_shared<std::promise<app::CommandResult>>();
    auto f = p->get_future();
    EXPECT_TRUE(dispatcher_.dispatch(handle_, "apply_mail_action", args, [p](const app::CommandResult& r) { p->set_value(r); }));
    return f;
  }
  // Blocks until the command answers. Called for an account whose lock the test itself holds, it
  // would never return.
  app::CommandResult call(json args) { return start(std::move(args)).get(); }
  // Flattens a result into one string to compare. A null success reads "(null)", a string error
  // comes without JSON quotes, and other values are dumped as JSON.
  static std::string outcome(const app::CommandResult& r) {
    if (r) return r->is_null() ? "(null)" : r->dump();
    return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
  }
  static json gmail_args(json extra) {
    json a{{"accountId", "gm"}, {"seq", 0}, {"markAsRead", false}};
    // The row's values win over the defaults, so a row can replace "gm" with "nobody" or turn
    // markAsRead on.
    a.update(extra);
    return a;
  }
  std::set<std::string> labels_of(const std::string& id) {
    std::set<std::string> out;
    const json state = Env::google->state();
    for (auto& l : state["messages"][id]["labelIds"]) out.insert(l.get<std::string>());
    return out;
  }
  // Lists the requests as method and path, for example "POST /gmail/v1/users/me/messages/...", so
  // a test can tell reading from changing.
  std::vector<std::string> gmail_calls() {
    std::vector<std::string> out;
    for (auto& r : Env::google->requests())
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  // The message arrives unread, which the mark-read checks depend on. Its Message-ID must match
  // what the test later passes as messageId.
  void add_icloud(int user, const std::string& subject, const std::string& message_id) {
    Env::peer->add_message(kUsers[user], simple_message("Someone <someone@example.com>", subject,
                                                         "Message-ID: " + message_id + "\r\n"),
                           std::time(nullptr), false);
  }

  spine::AppState state_;
  spine::AppHandle handle_;
  app::Dispatcher dispatcher_;
  std::string dir_;
  // Declared last and so destroyed first: the sink is gone before the dispatcher and the state are
  // taken down.
  Events events_;
};

// Each row is checked three ways: the labels of both messages, the events in their order, and the
// metrics that come after them.
TEST_F(MailAction, GmailActionsReportStartThenDoneAndCountTheirMetrics) {
  using S = std::set<std::string>;
  struct Case {
    const char* name;
    json args;
    S a, b;  // labels after
    // The start event repeats the folder or label as the caller asked for it, and the done event
    // names where the message really went. Quarantine asked for "Elsewhere" starts with that and
    // ends with "Tandrel Quarantine"; the unknown action starts with "X" and ends with null.
    OrderedJson start_target, done_target;
    bool mark_as_read;
  } cases[] = {
      {"archive by Message-ID, read", {{"action", "archive"}, {"messageId", "<a.1@mail.example.com>"}, {"markAsRead", true}},
       {}, {"INBOX", "UNREAD"}, nullptr, nullptr, true},
      {"quarantine ignores the folder", {{"action", "quarantine"}, {"messageId", kMsgA}, {"folder", "Elsewhere"}},
       {"UNREAD", "Label_4815162343"}, {"INBOX", "UNREAD"}, "Elsewhere", "Tandrel Quarantine", false},
      {"mark read alone", {{"action", "label"}, {"messageId", kMsgA}, {"markAsRead", true}},
       {"INBOX"}, {"INBOX", "UNREAD"}, nullptr, nullptr, true},
      {"label the thread", {{"action", "label"}, {"messageId", kMsgA}, {"labelName", "Receipts"}, {"threadId", kThread}, {"applyToThread", true}},
       {"INBOX", "UNREAD", "Label_4815162343"}, {"INBOX", "UNREAD", "Label_4815162343"}, "Receipts", "Receipts", false},
      {"blank thread id is the message", {{"action", "trash"}, {"messageId", kMsgA}, {"threadId", "  "}, {"applyToThread", true}},
       {"UNREAD", "TRASH"}, {"INBOX", "UNREAD"}, nullptr, nullptr, false},
      {"unknown action changes nothing", {{"action", "snooze"}, {"messageId", kMsgA}, {"labelName", "X"}},
       {"INBOX", "UNREAD"}, {"INBOX", "UNREAD"}, "X", nullptr, false},
  };
  for (const auto& c : cases) {
    SetUp();
    events_.take();
    auto action = c.args["action"].get<std::string>();
    EXPECT_EQ(outcome(call(gmail_args(c.args))), "(null)") << c.name;
    EXPECT_EQ(labels_of(kMsgA), c.a) << c.name;
    // The second message shows how far the action reached. It changes only in the row with a
    // usable thread id; with the blank thread id, applyToThread has no effect on it.
    EXPECT_EQ(labels_of(kMsgB), c.b) << c.name;
    std::vector<Event> want = {action_event("gm", "gmail", action, "start", c.start_target, c.mark_as_read),
                               action_event("gm", "gmail", action, "done", c.done_target, c.mark_as_read)};
    // The mark_read metric is wanted before mail_action, and both only after the done event.
    if (c.mark_as_read) want.push_back(metric("gm", "mark_read"));
    want.push_back(metric("gm", "mail_action"));
    EXPECT_EQ(events_.take(), want) << c.name;
    TearDown();
  }
}

TEST_F(MailAction, GmailFailuresLeaveEarlierStepsDoneAndNoDoneEvent) {
  struct Case {
    const char* name;
    json args;
    // Null means no fault. The archive row lets one modify request through and fails the next with
    // a 500: the first has removed INBOX, the second would have removed UNREAD, so UNREAD alone is
    // left and the finished step is not undone.
    json fault;
    std::string error;  // a prefix
    std::set<std::string> a;
    // False only for the unknown account, where the command fails before it can announce a start.
    bool started;
  } cases[] = {
      {"no message id", {{"action", "archive"}}, nullptr, "Missing Gmail message id", {"INBOX", "UNREAD"}, true},
      {"no such account", {{"accountId", "nobody"}, {"action", "archive"}, {"messageId", kMsgA}}, nullptr,
       "Account nobody not found", {"INBOX", "UNREAD"}, false},
      {"not found", {{"action", "archive"}, {"messageId", "<zz@mail.example.com>"}}, nullptr,
       "Message not found in Gmail: <zz@mail.example.com>", {"INBOX", "UNREAD"}, true},
      {"move without folder", {{"action", "move_to_folder"}, {"messageId", kMsgA}, {"markAsRead", true}}, nullptr,
       "No destination folder specified", {"INBOX", "UNREAD"}, true},
      {"archived, mark read refused", {{"action", "archive"}, {"messageId", kMsgA}, {"markAsRead", true}},
       {{"path", kApi + "/messages/" + kMsgA + "/modify"}, {"skip", 1}, {"status", 500}, {"body", "backend"}},
       "Mark as read failed: 500 Internal Server Error: backend", {"UNREAD"}, true},
      {"a 404 is an error", {{"action", "trash"}, {"messageId", "18c9f0a4b2e3ffff"}}, nullptr,
       std::string(provider::kMessageGone), {"INBOX", "UNREAD"}, true},
  };
  for (const auto& c : cases) {
    SetUp();
    events_.take();
    if (!c.fault.is_null()) Env::google->fault(c.fault);
    std::string got;
    got = outcome(call(gmail_args(c.args)));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the text may go on after it.
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.name << ": " << got;
    EXPECT_EQ(labels_of(kMsgA), c.a) << c.name;
    // At most a start event is wanted. Even the row whose archive step went through gets no done
    // event and no metric.
    std::vector<Event> want;
    const std::string action = c.args["action"];
    const OrderedJson target = c.args.contains("folder") ? OrderedJson(c.args["folder"]) : OrderedJson(nullptr);
    if (c.started) want.push_back(action_event("gm", "gmail", action, "start", target, c.args.value("markAsRead", false)));
    EXPECT_EQ(events_.take(), want) << c.name;
    TearDown();
  }
  // The last row's TearDown has removed the folder and the provider, so the fixture is built once
  // more; the framework's own TearDown then takes it down.
  SetUp();
  // Checked before anything is asked of Google, the token included.
  state_.gmail_tokens.with([](auto& m) { m.clear(); });
  // An explicit null message id is treated like an absent one.
  EXPECT_EQ(outcome(call(gmail_args({{"action", "trash"}, {"messageId", nullptr}}))), "Missing Gmail message id");
  EXPECT_TRUE(gmail_calls().empty());
}

// A message the user filed under a label since it was seen (or trashed) is
// no longer in the inbox: no action touches it, and none reports done.
TEST_F(MailAction, GmailLeavesAMessageNoLongerInTheInboxAlone) {
  const std::pair<const char*, json> cases[] = {
      {"archive", {{"action", "archive"}, {"messageId", kMsgA}, {"markAsRead", true}}},
      {"trash", {{"action", "trash"}, {"messageId", kMsgA}}},
      {"trash the thread", {{"action", "trash"}, {"messageId", kMsgA}, {"threadId", kThread}, {"applyToThread", true}}},
      {"move", {{"action", "move_to_folder"}, {"messageId", kMsgA}, {"folder", "Lists"}}},
      {"label", {{"action", "label"}, {"messageId", kMsgA}, {"labelName", "Lists"}}},
      {"mark read alone", {{"action", "label"}, {"messageId", kMsgA}, {"markAsRead", true}}},
  };
  // One set is a message filed under a label and still unread, the other a message in the trash.
  // What they share is the missing INBOX label.
  for (const auto& filed : {std::set<std::string>{"UNREAD", "Label_7"}, std::set<std::string>{"TRASH"}}) {
    for (const auto& [name, args] : cases) {
      SetUp();
      // The whole state is read, changed in one place and put back, so the other message of the
      // thread stays in the inbox and can show whether a thread action touched it.
      json state = Env::google->state();
      state["messages"][kMsgA]["labelIds"] = json(filed);
      Env::google->set_state(state);
      events_.take();
      EXPECT_EQ(outcome(call(gmail_args(args))), provider::kMessageGone) << name;
      EXPECT_EQ(labels_of(kMsgA), filed) << name;
      EXPECT_EQ(labels_of(kMsgB), (std::set<std::string>{"INBOX", "UNREAD"})) << name;
      // Looking the message up is allowed, but the requests that change labels or trash a message
      // are POSTs, so none may have been sent.
      for (const auto& c : gmail_calls()) EXPECT_FALSE(c.starts_with("POST")) << name << ": " << c;
      TearDown();
    }
  }
}

// The rows cover a missing key, a string where a boolean belongs, a negative uid and a number
// where a string belongs. The events and requests are checked once after the loop, because no row
// may cause either.
TEST_F(MailAction, ArgumentsAreCheckedBeforeAnythingHappens) {
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"accountId", "gm"}, {"action", "archive"}, {"markAsRead", false}},
       "command apply_mail_action missing required key seq"},
      {{{"accountId", "gm"}, {"seq", 1}, {"action", "archive"}, {"markAsRead", "yes"}},
       "invalid args `markAsRead` for command `apply_mail_action`: invalid type: string \"yes\", expected a boolean"},
      {{{"accountId", "gm"}, {"seq", 1}, {"action", "archive"}, {"markAsRead", false}, {"uid", -1}},
       "invalid args `uid` for command `apply_mail_action`"},
      {{{"accountId", "gm"}, {"seq", 1}, {"action", "archive"}, {"markAsRead", false}, {"internetMessageId", 5}},
       "invalid args `internetMessageId` for command `apply_mail_action`"},
  };
  for (const auto& c : cases) {
    // The arguments go in as they are, not through gmail_args, which would fill in the missing seq
    // and spoil the first row.
    auto got = outcome(call(c.args));
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
  }
  EXPECT_TRUE(events_.take().empty());
  EXPECT_TRUE(gmail_calls().empty());
}

TEST_F(MailAction, IcloudActionsGoThroughImap) {
  add_icloud(0, "Invoice", "<inv.1@shop.example.com>");
  // No uid is passed, so the message has to be found by its Message-ID.
  auto r = call({{"accountId", "ic0"}, {"seq", 1}, {"messageId", "<inv.1@shop.example.com>"}, {"action", "archive"},
                 {"markAsRead", true}});
  EXPECT_EQ(outcome(r), "(null)");
  EXPECT_TRUE(view(kUsers[0], kPassword, "INBOX").empty());
  auto archived = view(kUsers[0], kPassword, "Archive");
  // Must stop the test on a mismatch, since the next line reads the first element.
  ASSERT_EQ(subjects(archived), std::vector<std::string>{"Invoice"});
  EXPECT_TRUE(archived[0].seen);
  EXPECT_EQ(events_.take(), (std::vector<Event>{action_event("ic0", "icloud", "archive", "start", nullptr, true),
                                                action_event("ic0", "icloud", "archive", "done", nullptr, true),
                                                metric("ic0", "mark_read"), metric("ic0", "mail_action")}));

  add_icloud(1, "Spam-ish", "<q.1@shop.example.com>");
  // As with Gmail, quarantine uses its own folder whatever the caller names: the start event says
  // "Ignored", the done event "Tandrel Quarantine".
  r = call({{"accountId", "ic1"}, {"seq", 1}, {"messageId", "<q.1@shop.example.com>"}, {"action", "quarantine"},
            {"folder", "Ignored"}, {"markAsRead", false}});
  EXPECT_EQ(outcome(r), "(null)");
  EXPECT_EQ(subjects(view(kUsers[1], kPassword, "Tandrel Quarantine")), std::vector<std::string>{"Spam-ish"});
  EXPECT_EQ(events_.take(), (std::vector<Event>{action_event("ic1", "icloud", "quarantine", "start", "Ignored", false),
                                                action_event("ic1", "icloud", "quarantine", "done", "Tandrel Quarantine", false),
                                                metric("ic1", "mail_action")}));

  // The account is in the list, so the start event goes out before the missing password ends the
  // command. No message has to be added for this.
  r = call({{"accountId", "ic-nopw"}, {"seq", 1}, {"messageId", "<x@y.z>"}, {"action", "trash"}, {"markAsRead", false}});
  EXPECT_EQ(outcome(r), "No password stored for account");
  EXPECT_EQ(events_.take(), (std::vector<Event>{action_event("ic-nopw", "icloud", "trash", "start", nullptr, false)}));
}

TEST_F(MailAction, IcloudHasNoLabelsButStillMarksRead) {
  add_icloud(2, "Newsletter", "<nl.1@news.example.com>");
  // Without markAsRead the refusal leaves the message as it was, still unread, and no metric is
  // counted.
  auto r = call({{"accountId", "ic2"}, {"seq", 1}, {"messageId", "<nl.1@news.example.com>"}, {"action", "label"},
                 {"labelName", "Reading"}, {"markAsRead", false}});
  EXPECT_EQ(outcome(r), "Labels are not supported on iCloud");
  EXPECT_EQ(unread(view(kUsers[2], kPassword, "INBOX")), 1u);
  EXPECT_EQ(events_.take(), (std::vector<Event>{action_event("ic2", "icloud", "label", "start", "Reading", false)}));

  // The same request with markAsRead answers an error although the message has changed, so the
  // text has to tell the caller which part was done.
  r = call({{"accountId", "ic2"}, {"seq", 1}, {"messageId", "<nl.1@news.example.com>"}, {"action", "label"},
            {"labelName", "Reading"}, {"markAsRead", true}});
  EXPECT_EQ(outcome(r), "Labels are not supported on iCloud; the message was marked read");
  auto inbox = view(kUsers[2], kPassword, "INBOX");
  ASSERT_EQ(subjects(inbox), std::vector<std::string>{"Newsletter"});
  EXPECT_TRUE(inbox[0].seen);
  // Only the change that was made is counted.
  EXPECT_EQ(events_.take(), (std::vector<Event>{action_event("ic2", "icloud", "label", "start", "Reading", true),
                                                metric("ic2", "mark_read")}));

  // Mark-read alone is "label" without a name: a plain success.
  add_icloud(3, "Unread", "<u.1@news.example.com>");
  // A label name of blanks counts as no name, yet both events repeat it unchanged as " ".
  r = call({{"accountId", "ic3"}, {"seq", 1}, {"messageId", "<u.1@news.example.com>"}, {"action", "label"},
            {"labelName", " "}, {"markAsRead", true}});
  EXPECT_EQ(outcome(r), "(null)");
  EXPECT_EQ(unread(view(kUsers[3], kPassword, "INBOX")), 0u);
  EXPECT_EQ(events_.take(), (std::vector<Event>{action_event("ic3", "icloud", "label", "start", " ", true),
                                                action_event("ic3", "icloud", "label", "done", " ", true),
                                                metric("ic3", "mark_read"), metric("ic3", "mail_action")}));
}

TEST_F(MailAction, ActionsOnOneIcloudAccountWaitForEachOther) {
  add_icloud(4, "First", "<f.1@x.example.com>");
  add_icloud(5, "Other", "<o.1@x.example.com>");
  // Stands for an action already running on the account.
  auto held = mail::icloud_action_lock_for_account(state_, "ic4")->try_acquire();
  ASSERT_TRUE(held);
  // Uses start, not call: the answer can't come before the lock is released further down.
  auto waiting = start({{"accountId", "ic4"}, {"seq", 1}, {"messageId", "<f.1@x.example.com>"}, {"action", "trash"},
                        {"markAsRead", false}});
  // Another account is not held up.
  EXPECT_EQ(outcome(call({{"accountId", "ic5"}, {"seq", 1}, {"messageId", "<o.1@x.example.com>"}, {"action", "trash"},
                          {"markAsRead", false}})),
            "(null)");
  EXPECT_TRUE(view(kUsers[5], kPassword, "INBOX").empty());
  // A timeout here means the command is still waiting. A slow machine can't make this check fail,
  // as it only gives the command less chance to finish.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(subjects(view(kUsers[4], kPassword, "INBOX")), std::vector<std::string>{"First"});
  // Releasing the lock is what lets the waiting command run, so its answer is collected only after
  // this.
  held.reset();
  EXPECT_EQ(outcome(waiting.get()), "(null)");
  EXPECT_TRUE(view(kUsers[4], kPassword, "INBOX").empty());
  EXPECT_EQ(subjects(view(kUsers[4], kPassword, "Deleted Messages")), std::vector<std::string>{"First"});
}

// Archives queued behind a running action of the account go out as one
// UID MOVE when the lock frees, and each command still gets its own answer,
// events and metrics; another action queued after them goes alone, and the
// archives queued after that as one more set.
TEST_F(MailAction, QueuedIcloudArchivesGoOutTogether) {
  const std::vector<std::string> names = {"One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight"};
  // The fifth message is trashed. That splits the archives into the indexes 0 to 3 before it and 5
  // to 7 after it.
  auto action_of = [](std::size_t i) { return i == 4 ? "trash" : "archive"; };
  for (const auto& n : names) add_icloud(6, n, "<" + n + "@x.example.com>");
  // Switched on before the commands connect, because their sessions are the ones whose traffic is
  // searched below.
  Env::peer->enable_rawlog(kUsers[6]);
  auto inbox = view(kUsers[6], kPassword, "INBOX");
  ASSERT_EQ(inbox.size(), names.size());
  std::uint32_t validity = 0;
  {
    // A session of the test's own reads the UIDVALIDITY that the commands must pass along with
    // each uid. The block ends its lifetime before the lock is taken and the commands are queued.
    auto c = imap::connect_sync_inner(kUsers[6], kPassword);
    ASSERT_TRUE(c) << c.error();
    auto m = c->session.select(*imap::imap_mailbox("INBOX"));
    ASSERT_TRUE(m && m->uid_validity);
    validity = *m->uid_validity;
  }
  auto held = mail::icloud_action_lock_for_account(state_, "ic6")->try_acquire();
  ASSERT_TRUE(held);
  std::vector<std::future<app::CommandResult>> runs;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Only the first command asks for mark read, which shows that a command with that wish can
    // still share a set with ones that lack it.
    runs.push_back(start({{"accountId", "ic6"}, {"seq", i + 1}, {"uid", inbox[i].uid}, {"uidValidity", validity},
                          {"messageId", "<" + names[i] + "@x.example.com>"}, {"action", action_of(i)},
                          {"markAsRead", i == 0}}));
    std::this_thread::sleep_for(100ms);  // queued in this order
  }
  held.reset();
  for (auto& run : runs) EXPECT_EQ(outcome(run.get()), "(null)");
  EXPECT_TRUE(view(kUsers[6], kPassword, "INBOX").empty());
  auto archived = view(kUsers[6], kPassword, "Archive");
  // The order is that of the queue, with "Five" absent because it went to the trash folder.
  EXPECT_EQ(subjects(archived), (std::vector<std::string>{"One", "Two", "Three", "Four", "Six", "Seven", "Eight"}));
  EXPECT_EQ(subjects(view(kUsers[6], kPassword, "Deleted Messages")), std::vector<std::string>{"Five"});
  ASSERT_FALSE(archived.empty());
  EXPECT_TRUE(archived[0].seen);
  auto sent = Env::peer->rawlog(kUsers[6]);
  auto uid = [&](std::size_t i) { return std::to_string(inbox[i].uid); };
  // With uids 1 to 8, the log must hold "UID MOVE 1,2,3,4 Archive" here and "UID MOVE 6,7,8
  // Archive" for the second set.
  EXPECT_NE(sent.find("UID MOVE " + uid(0) + "," + uid(1) + "," + uid(2) + "," + uid(3) + " Archive\r\n"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("UID MOVE " + uid(5) + "," + uid(6) + "," + uid(7) + " Archive\r\n"), std::string::npos) << sent;
  // The space after the uid makes this match only a move of that single message, since in a set
  // the first uid is followed by a comma. Index 4 is left out because the trash action does go
  // alone.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (i != 4) EXPECT_EQ(sent.find("UID MOVE " + uid(i) + " "), std::string::npos) << "moved alone: " << names[i] << "\n" << sent;
  auto events = events_.take();
  // Counts equal events instead of comparing the list, as commands answered together need not emit
  // in one fixed order.
  auto count = [&](const Event& e) { return std::ranges::count(events, e); };
  // Seven archives less the first one, which carries markAsRead true and is counted separately
  // below.
  EXPECT_EQ(count(action_event("ic6", "icloud", "archive", "start", nullptr, false)), 6);
  EXPECT_EQ(count(action_event("ic6", "icloud", "archive", "done", nullptr, false)), 6);
  EXPECT_EQ(count(action_event("ic6", "icloud", "archive", "done", nullptr, true)), 1);
  EXPECT_EQ(count(action_event("ic6", "icloud", "trash", "done", nullptr, false)), 1);
  // One for each command, though the seven archives took only two moves.
  EXPECT_EQ(count(metric("ic6", "mail_action")), 8);
  EXPECT_EQ(count(metric("ic6", "mark_read")), 1);
}

}  // namespace
