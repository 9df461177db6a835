// The unread-sweep and Sent-lookup commands end to end below the interface:
// the dispatcher, the account list with its secrets in a private Secret
// Service, and a real Dovecot on loopback.
#include "app/commands.h"
#include "app/dispatcher.h"
#include "spine/events.h"
#include "gmail/provider.h"
#include "gmail/settings.h"
#include "imap_sweep/mailbox_view.h"
#include "mail/sweep.h"
#include "peers/icloud_google_env.h"
#include "imap/provider.h"
#include "imap/session.h"
#include "mail/action_lock.h"
#include "platform/runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

using namespace sweep_test;
using namespace std::chrono_literals;
using app::OrderedJson;

namespace {

// The peers are started once for the whole program, so this one password opens every mailbox in
// kUsers; tests that need a refused login pass a different one on purpose.
const std::string kPassword = "abcd-efgh-ijkl-mnop";
// Mailboxes live as long as the test program, and no tear-down here empties them. Tests that count
// or list messages therefore keep a mailbox to themselves; a new test that counts mail needs its
// own name here.
const std::vector<std::string> kUsers = {"live@mail.test", "learning@mail.test", "quiet@mail.test",
                                         "sender@mail.test", "trash@mail.test", "scan@mail.test",
                                         "mixed@mail.test", "body@mail.test"};
const std::string kToken = "ya29.a0AfB_sweep-token";
const std::string kApi = "/gmail/v1/users/me";

using Env = peers::IcloudAndGoogleEnv;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env(kUsers, kPassword, "tandrel-mail-sweep-data", true));
using nlohmann::json;

struct Event {
  std::string name;
  OrderedJson payload;
};

// Collects the events a command emits for as long as the object lives. The sink captures this, so
// the constructor registers it and the destructor must remove it; otherwise a later event would
// write into a dead object. The mutex lets events arrive on a thread other than the one that calls
// take.
class Events {
 public:
  Events() {
    id_ = spine::add_event_sink([this](const std::string& name, const OrderedJson& payload) {
      // Anything other than these two names is dropped, so tests can assert exact event counts and
      // positions without being upset by unrelated events.
      if (name != "mail:sweep" && name != "account:metric") return;
      std::lock_guard lock(mutex_);
      events_.push_back({name, payload});
    });
  }
  ~Events() { spine::remove_event_sink(id_); }
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    // The exchange leaves an empty vector behind, so a second take in the same test returns just
    // what was emitted since the first.
    return std::exchange(events_, {});
  }

 private:
  int id_ = 0;
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Builds one entry of accounts.json. With an empty password the key is left out altogether, which
// is how the tests describe an account with nothing stored.
OrderedJson account(const std::string& id, const std::string& provider, const std::string& email,
                    const std::string& password, bool enabled = true) {
  OrderedJson a{{"id", id}, {"provider", provider}, {"email", email}, {"status", "connected"}, {"enabled", enabled}};
  if (!password.empty()) a["password"] = password;
  return a;
}

// Each test gets a fresh data directory, app state and dispatcher, while the provider registry,
// the mail server and its mailboxes are shared by the whole process.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = peers::make_temp_dir("tandrel-mail-sweep-app");
    handle_ = spine::AppHandle{&state_, nullptr, dir_};
    // Only iCloud is installed here. Until a test or a derived fixture installs a Gmail provider,
    // Gmail accounts answer "Gmail support is not available in this build", and several tests
    // expect exactly that.
    provider::install(imap::make_icloud_provider());
    app::register_sweep_commands(dispatcher_);
  }
  void TearDown() override {
    // The registry outlives the fixture, so a Gmail provider installed by one test would otherwise
    // still answer in the next. This runs even when the test installed none.
    provider::uninstall("gmail");
    peers::remove_tree(dir_);
  }
  // Replaces the whole list on disk; call it before the command that should see it.
  void accounts(const OrderedJson& list) { peers::write_file(dir_ + "/accounts.json", list.dump()); }

  // Turns the callback-style dispatch into a blocking call. The callback holds p by reference, so
  // this function must not return before the reply has come; f.get() keeps it waiting. A promise
  // can be set once, so a command that replied twice would throw.
  app::CommandResult call(const std::string& name, const app::json& args) {
    std::promise<app::CommandResult> p;
    auto f = p.get_future();
    EXPECT_TRUE(dispatcher_.dispatch(handle_, name, args, [&p](const app::CommandResult& r) { p.set_value(r); }));
    return f.get();
  }
  app::CommandResult sent(const std::string& account_id, const std::string& message_id) {
    return call("message_exists_in_sent", {{"accountId", account_id}, {"rfc822MessageId", message_id}});
  }
  // Adds an unread message dated now. With no folder given it lands in INBOX; other folders are
  // named with a leading dot, as in ".Junk".
  void add(const std::string& user, const std::string& subject, const std::string& folder = "") {
    Env::peer->add_message(user, simple_message("Someone <someone@example.com>", subject), std::time(nullptr), false,
                           folder);
  }

  // handle_ points into state_, so state_ is declared first and destroyed after both the handle
  // and the dispatcher.
  spine::AppState state_;
  spine::AppHandle handle_;
  app::Dispatcher dispatcher_;
  std::string dir_;
};

// The summary event expected once per swept account. On success error is null and count is the
// number marked; on failure count is 0 and error holds the text.
OrderedJson sweep_event(const std::string& id, const std::string& provider, std::uint32_t count,
                        const OrderedJson& error) {
  return {{"accountId", id}, {"count", count}, {"error", error}, {"kind", "mark_unread_read"}, {"provider", provider}};
}

// Five accounts give six events: one failure for "bad", nothing for "off", three metrics and a
// summary for "learn", nothing for "nopass", and one failure for "g". The command's own answer is
// the total marked, 3, and a failing account does not stop those after it.
TEST_F(Commands, SweepGoesThroughEveryEnabledAccountInOrder) {
  add("live@mail.test", "live inbox");
  add("learning@mail.test", "learning inbox");
  add("learning@mail.test", "learning junk", ".Junk");
  // Junk and trash are swept as well as the inbox, which is why this account counts 3 and not 1.
  add("learning@mail.test", "learning trash", ".Trash");
  add("quiet@mail.test", "disabled account's mail");
  OrderedJson list = OrderedJson::array();
  list.push_back(account("bad", "icloud", "live@mail.test", "wrong password"));
  list.push_back(account("off", "icloud", "quiet@mail.test", kPassword, false));
  auto learning = account("learn", "icloud", "learning@mail.test", kPassword);
  // An account in learning mode is swept like the others.
  learning["mode"] = "learning";
  list.push_back(learning);
  list.push_back(account("nopass", "icloud", "live@mail.test", ""));
  list.push_back(account("g", "gmail", "someone@gmail.example", ""));
  accounts(list);

  Events events;
  testing::internal::CaptureStderr();
  auto r = call("mark_unread_inboxes_as_read", app::json::object());
  // Capture ends here, before the first ASSERT can leave the test. A capture left open would make
  // the next CaptureStderr in the process abort.
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, OrderedJson(3));

  auto got = events.take();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].name, "mail:sweep");
  EXPECT_EQ(got[0].payload["accountId"], "bad");
  EXPECT_EQ(got[0].payload["count"], 0);
  // Only the prefix is fixed; what follows is the reason for the refusal and may change with the
  // server.
  EXPECT_TRUE(got[0].payload["error"].get<std::string>().starts_with("Login failed: ")) << got[0].payload.dump();
  // One metric per message marked, all of them before the account's summary event.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(got[i].name, "account:metric");
    EXPECT_EQ(got[i].payload, (OrderedJson{{"accountId", "learn"}, {"kind", "mark_read"}}));
  }
  EXPECT_EQ(got[4].payload, sweep_event("learn", "icloud", 3, nullptr));
  // An iCloud account without a password has nothing to sign in with and is
  // skipped; a Gmail account whose token cannot be had says so.
  EXPECT_EQ(got[5].payload, sweep_event("g", "gmail", 0, "Gmail support is not available in this build"));
  EXPECT_NE(lines.find("[tandrel:imap] unread sweep failed for live@mail.test: Login failed: "), std::string::npos) << lines;
  EXPECT_NE(lines.find("[tandrel:gmail] token unavailable for someone@gmail.example: Gmail support is not available in this build"),
            std::string::npos)
      << lines;
  // The account without a password is skipped without a log line, just as it gave no event.
  EXPECT_EQ(lines.find("No password stored"), std::string::npos) << lines;
  // Read back over IMAP: neither the disabled account nor the one whose login failed had its mail
  // touched.
  EXPECT_EQ(unread(view("quiet@mail.test", kPassword, "INBOX")), 1u);
  EXPECT_EQ(unread(view("live@mail.test", kPassword, "INBOX")), 1u);

  // Nothing left unread: one event with 0 and no metric.
  accounts(OrderedJson::array({account("learn", "icloud", "learning@mail.test", kPassword)}));
  auto again = call("mark_unread_inboxes_as_read", app::json::object());
  ASSERT_TRUE(again) << again.error().dump();
  EXPECT_EQ(*again, OrderedJson(0));
  auto quiet = events.take();
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].payload, sweep_event("learn", "icloud", 0, nullptr));
}

TEST_F(Commands, SweepUsesTheCloudHooksOnceFilled) {
  // A provider with just the two hooks the sweep needs. The token carries the account id, so "ok"
  // yields "token-ok", and mark_unread_read refuses any other token; the test thus notices if the
  // wrong account is handed over.
  class Gmail final : public provider::MailProvider {
   public:
    Gmail() : MailProvider("gmail") {}
    provider::Result<std::string> get_valid_token(spine::AppHandle, accounts::Account a) override {
      if (a.id == "expired") co_return std::unexpected(std::string("REFRESH_EXPIRED"));
      co_return std::string("token-") + a.id;
    }
    provider::Result<std::uint32_t> mark_unread_read(spine::AppHandle h, accounts::Account a) override {
      auto token = co_await get_valid_token(h, a);
      // The token error is passed on unchanged, which is how "REFRESH_EXPIRED" reaches the event
      // payload below.
      if (!token) co_return std::unexpected(token.error());
      if (*token != "token-ok") co_return std::unexpected(std::string("wrong token ") + *token);
      co_return 2u;
    }
  };
  provider::install(std::make_shared<Gmail>());
  OrderedJson list = OrderedJson::array();
  list.push_back(account("expired", "gmail", "x@gmail.example", ""));
  list.push_back(account("ok", "gmail", "y@gmail.example", ""));
  accounts(list);
  Events events;
  auto r = call("mark_unread_inboxes_as_read", app::json::object());
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, OrderedJson(2));
  auto got = events.take();
  // One failure, two metrics and one summary. The provider above returns a bare 2 and emits
  // nothing, so the metrics come from the sweep itself, one for each message counted.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].payload, sweep_event("expired", "gmail", 0, "REFRESH_EXPIRED"));
  EXPECT_EQ(got[1].name, "account:metric");
  EXPECT_EQ(got[2].name, "account:metric");
  EXPECT_EQ(got[3].payload, sweep_event("ok", "gmail", 2, nullptr));
}

// A damaged list is set aside by the account store and reads as empty.
TEST_F(Commands, SweepOfNoOrADamagedListAnswersZero) {
  Events events;
  // The first round runs with no accounts.json at all, the second with JSON cut off in the middle
  // of an object.
  for (bool damaged : {false, true}) {
    if (damaged) peers::write_file(dir_ + "/accounts.json", "[{\"id\": ");
    auto r = call("mark_unread_inboxes_as_read", app::json::object());
    ASSERT_TRUE(r) << r.error().dump();
    EXPECT_EQ(*r, OrderedJson(0));
  }
  // The damaged file is no longer under its own name, so the next read starts from no list instead
  // of failing on it again.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/accounts.json"));
  EXPECT_TRUE(events.take().empty());
}

TEST_F(Commands, SentLookupAnswersNullOrRecipientsAndKeepsTheMailboxName) {
  const std::string user = "sender@mail.test";
  // Bob is in both To and Cc, with different capitals. The lookup must lower-case addresses and
  // drop repeats, so these three entries come back as two.
  std::string raw = "From: " + user +
                    "\r\nTo: Bob <Bob@Example.com>\r\nCc: carol@example.org, bob@example.com\r\nSubject: hi\r\n"
                    "Message-ID: <hello@mail.test>\r\n\r\nHi\r\n";
  Env::peer->add_message(user, raw, std::time(nullptr), true, ".Sent");
  OrderedJson list = OrderedJson::array();
  list.push_back(account("s", "icloud", user, kPassword));
  list.push_back(account("wrong", "icloud", user, "wrong password"));
  list.push_back(account("empty", "icloud", "nobody@mail.test", ""));
  // Disabled on purpose: the lookup still gets as far as the provider and fails there, which shows
  // that the enabled flag does not block it as it does the sweep.
  list.push_back(account("g", "gmail", "someone@gmail.example", "", false));
  accounts(list);

  auto found = sent("s", "<hello@mail.test>");
  ASSERT_TRUE(found) << found.error().dump();
  EXPECT_EQ(*found, OrderedJson::array({"bob@example.com", "carol@example.org"}));
  auto cached = [&](const std::string& id) {
    return state_.sent_mailbox_names.with([&](auto& m) { return m.contains(id) ? m.at(id) : std::string("<none>"); });
  };
  EXPECT_EQ(cached("s"), "Sent");

  // The kept name is tried first: no mailbox list this time.
  Env::peer->enable_rawlog(user);
  auto missing = sent("s", "<other@mail.test>");
  ASSERT_TRUE(missing) << missing.error().dump();
  // Null means that no such message is in Sent. It is a successful answer, distinct from both an
  // error and an empty recipient list.
  EXPECT_EQ(*missing, OrderedJson(nullptr));
  EXPECT_EQ(Env::peer->rawlog(user).find("LIST"), std::string::npos);

  struct Case {
    std::string account_id;
    std::string error;
  };
  const std::vector<Case> failures = {
      {"nope", "Account nope not found"},
      {"empty", "No password stored. Please remove and re-add the account"},
      {"g", "Gmail support is not available in this build"},
  };
  for (const auto& c : failures) {
    auto r = sent(c.account_id, "<hello@mail.test>");
    ASSERT_FALSE(r) << c.account_id;
    EXPECT_EQ(r.error(), OrderedJson(c.error));
  }
  auto refused = sent("wrong", "<hello@mail.test>");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get<std::string>().starts_with("Login failed: ")) << refused.error().dump();
  // A lookup that never signed in must not leave a mailbox name behind, or later lookups would
  // start from a guess.
  EXPECT_EQ(cached("wrong"), "<none>");
  EXPECT_EQ(cached("empty"), "<none>");

  auto no_key = call("message_exists_in_sent", {{"accountId", "s"}});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), OrderedJson("command message_exists_in_sent missing required key rfc822MessageId"));
}

// One message's whole body by the identity the page holds.
TEST_F(Commands, FetchMessageBodyAnswersTheWholeBodyOrWhyNot) {
  const std::string user = "body@mail.test";
  // The distinctive words sit after 7000 filler characters, so a body cut short anywhere before
  // the end fails the comparison.
  const std::string body = std::string(7000, 'y') + " invoice 7731";
  Env::peer->add_message(user,
                         "From: Billing <billing@vendor.example>\r\nSubject: Due\r\nMessage-ID: <due@vendor.example>\r\n"
                         "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                             body + " caf\xE9\r\n",
                         std::time(nullptr));
  OrderedJson list = OrderedJson::array();
  list.push_back(account("b", "icloud", user, kPassword));
  list.push_back(account("empty", "icloud", "nobody@mail.test", ""));
  accounts(list);
  // The server picks UIDVALIDITY, so it has to be read from the mailbox. Adding 1 to it later
  // gives a value certain not to match.
  std::uint32_t validity = 0;
  {
    auto conn = imap::connect_sync_inner(user, kPassword);
    ASSERT_TRUE(conn) << conn.error();
    conn->socket.close();
    auto inbox = imap::select_inbox(conn->session);
    ASSERT_TRUE(inbox && inbox->uid_validity);
    validity = *inbox->uid_validity;
  }
  auto fetch = [&](OrderedJson args) { return call("fetch_message_body", args); };
  // UID 1 is right because this mailbox receives a single message in the whole program.
  auto whole = fetch({{"accountId", "b"}, {"uid", 1}, {"uidValidity", validity}});
  ASSERT_TRUE(whole) << whole.error().dump();
  // The single Latin-1 byte E9 comes back as the UTF-8 pair C3 A9 and the final line break is
  // gone. The headers returned with the body must then name utf-8, not the charset the message was
  // sent with.
  EXPECT_EQ((*whole)["body"], body + " caf\xC3\xA9");
  EXPECT_EQ((*whole)["contentHeaders"], "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit");
  // Under another UIDVALIDITY the page's Message-ID finds it.
  auto moved = fetch({{"accountId", "b"}, {"uid", 5}, {"uidValidity", validity + 1}, {"messageId", "<due@vendor.example>"}});
  ASSERT_TRUE(moved) << moved.error().dump();
  EXPECT_TRUE((*moved)["body"].get<std::string>().starts_with(body));

  struct Case {
    OrderedJson args;
    std::string error;
  };
  // The first two rows are the "gone" answers: a changed UIDVALIDITY with an unknown Message-ID,
  // and a matching UIDVALIDITY with a UID that holds no message. The third shows that for iCloud a
  // Message-ID alone, without a UID, is refused even though the message exists. The rest fail
  // before any message is looked for.
  const std::vector<Case> failures = {
      {{{"accountId", "b"}, {"uid", 1}, {"uidValidity", validity + 1}, {"messageId", "<gone@vendor.example>"}}, std::string(provider::kMessageGone)},
      {{{"accountId", "b"}, {"uid", 2}, {"uidValidity", validity}}, std::string(provider::kMessageGone)},
      {{{"accountId", "b"}, {"messageId", "<due@vendor.example>"}}, "The message has no UID to fetch it by."},
      {{{"accountId", "empty"}, {"uid", 1}, {"uidValidity", validity}}, "No password stored. Please remove and re-add the account"},
      {{{"accountId", "nope"}, {"uid", 1}, {"uidValidity", validity}}, "Account nope not found"},
      {{{"uid", 1}}, "command fetch_message_body missing required key accountId"},
  };
  for (const auto& c : failures) {
    auto r = fetch(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), OrderedJson(c.error)) << c.args.dump();
  }
}

// The sender trash waits for a mail action on the same account to finish.
TEST_F(Commands, SenderTrashWaitsForTheAccountsActionLock) {
  const std::string user = "trash@mail.test";
  Env::peer->add_message(user, simple_message("News <news@example.com>", "newsletter"), std::time(nullptr));
  // Built by hand because the trash function is called directly, without the dispatcher or
  // accounts.json. The id must equal the one used for the lock below, since the lock is chosen by
  // account id.
  accounts::Account a;
  a.id = "t";
  a.provider = "icloud";
  a.email = user;
  a.password = kPassword;
  auto held = mail::icloud_action_lock_for_account(state_, "t")->try_acquire();
  ASSERT_TRUE(held);
  auto trash = mail::trash_inbox_messages_from_sender(handle_, a, "news@example.com", {});
  // An asio coroutine does nothing until it is spawned. Running it on the app's runtime leaves
  // this thread free to watch it wait.
  auto done = asio::co_spawn(rt::runtime().executor(), std::move(trash), asio::use_future);
  // After half a second it must still be pending, and the inbox check that follows shows that it
  // has not moved the message before getting the lock.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(subjects(view(user, kPassword, "INBOX")), std::vector<std::string>{"newsletter"});
  // Must come before done.get(): the coroutine cannot finish while the lock is held, so the test
  // would wait on itself.
  held.reset();
  auto moved = done.get();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->size(), 1u);
  EXPECT_TRUE(view(user, kPassword, "INBOX").empty());
  // Trashing moves the message to the "Deleted Messages" mailbox; it is not simply erased from the
  // inbox.
  EXPECT_EQ(subjects(view(user, kPassword, "Deleted Messages")), std::vector<std::string>{"newsletter"});
}

// The same commands with the real Gmail provider against the Google
// stand-in, side by side with iCloud accounts on Dovecot.
class CrossProvider : public Commands {
 protected:
  void SetUp() override {
    // The base set-up comes first, as it creates state_ and the handle's directory. The inherited
    // TearDown removes the Gmail provider installed next.
    Commands::SetUp();
    provider::install(gmail::make_gmail_provider());
    auto& g = *Env::google;
    g.reset();
    g.set_state({{"accessTokens", json::array({kToken})}});
    gmail::GmailSettings s;
    s.token_endpoint = g.origin() + "/token";
    s.api_base = g.origin() + kApi;
    s.connect_timeout = 2s;
    s.timeout = 10s;
    gmail::set_gmail_settings(s);
    // "g" and "g2" get a cached token that never expires, so they need no refresh. Any other Gmail
    // id has no cached token and must obtain one, which is how "g-expired" comes to fail.
    for (const char* id : {"g", "g2"})
      state_.gmail_tokens.with([&](auto& m) { m[id] = {kToken, std::numeric_limits<std::int64_t>::max()}; });
  }
  // "18e" and 13 zero-padded hex digits make a 16-digit id: 1 gives 18e0000000000001. Padding
  // keeps every id the same length.
  static std::string gmail_id(int n) { return fmt::format("18e{:013x}", n); }
};

TEST_F(CrossProvider, SweepReportsEveryAccountInListOrderWhateverItsProvider) {
  json messages = json::object();
  // 250 messages are enough to need two full batches and a partial one.
  for (int n = 0; n < 250; ++n)
    messages[gmail_id(n)] = {{"threadId", gmail_id(n)}, {"labelIds", json::array({"INBOX", "UNREAD"})}};
  Env::google->set_state({{"messages", messages}});
  add("mixed@mail.test", "one");
  add("mixed@mail.test", "two");
  OrderedJson list = OrderedJson::array();
  list.push_back(account("g-expired", "gmail", "expired@gmail.example", "1//rt-revoked"));
  list.push_back(account("g", "gmail", "me@gmail.example", "1//rt"));
  list.push_back(account("i", "icloud", "mixed@mail.test", kPassword));
  accounts(list);
  Events events;
  auto r = call("mark_unread_inboxes_as_read", app::json::object());
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, OrderedJson(252));
  auto got = events.take();
  // Position 0 is the failure of "g-expired", 1 to 250 are the metrics of "g" and 251 its summary,
  // 252 and 253 are the iCloud metrics and 254 the iCloud summary: 255 in all, never interleaved
  // between accounts.
  ASSERT_EQ(got.size(), 1u + 250u + 1u + 2u + 1u);
  EXPECT_EQ(got[0].payload["accountId"], "g-expired");
  EXPECT_EQ(got[0].payload["count"], 0);
  EXPECT_EQ(got[0].payload["error"], "REFRESH_EXPIRED");
  for (int i = 1; i <= 250; ++i) EXPECT_EQ(got[i].payload, (OrderedJson{{"accountId", "g"}, {"kind", "mark_read"}}));
  EXPECT_EQ(got[251].payload, sweep_event("g", "gmail", 250, nullptr));
  EXPECT_EQ(got[254].payload, sweep_event("i", "icloud", 2, nullptr));
  std::vector<std::size_t> sizes;
  for (auto& q : Env::google->requests())
    if (q["path"] == kApi + "/messages/batchModify") sizes.push_back(q["json"]["ids"].size());
  // Ids go to batchModify at most 100 at a time, in three requests, with the remainder of 50 last.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));

  // A refused listing is the account's error, never "0 marked".
  Env::google->fault({{"path", kApi + "/messages"}, {"status", 500}, {"body", "down"}});
  auto again = call("mark_unread_inboxes_as_read", app::json::object());
  ASSERT_TRUE(again);
  auto failed = events.take();
  // Position 0 is again "g-expired", so "g" is at 1. The text joins the step that failed, the HTTP
  // status and the reply body.
  EXPECT_EQ(failed[1].payload, sweep_event("g", "gmail", 0, "Unread inbox list 500 Internal Server Error: down"));
}

// A provider that lists its inbox reads one message by its own id.
TEST_F(CrossProvider, FetchMessageBodyReadsAGmailMessageByItsId) {
  const std::string body = std::string(7000, 'z') + " invoice 7731";
  json messages = json::object();
  messages[gmail_id(1)] = {{"threadId", gmail_id(1)},
                           {"labelIds", json::array({"INBOX"})},
                           {"raw", "From: Billing <billing@vendor.example>\r\nSubject: Due\r\n"
                                   "Content-Type: text/html; charset=utf-8\r\n\r\n" + body + "\r\n"}};
  Env::google->set_state({{"messages", messages}});
  OrderedJson list = OrderedJson::array();
  list.push_back(account("g", "gmail", "me@gmail.example", "1//rt"));
  accounts(list);
  // For Gmail, messageId is the API's own id, not the Message-ID header, and no UID is needed.
  auto whole = call("fetch_message_body", {{"accountId", "g"}, {"messageId", gmail_id(1)}});
  ASSERT_TRUE(whole) << whole.error().dump();
  EXPECT_TRUE((*whole)["body"].get<std::string>().starts_with(body));
  EXPECT_EQ((*whole)["contentHeaders"], "Content-Type: text/html; charset=utf-8");
  // The reverse of the iCloud rule: a UID and UIDVALIDITY mean nothing here, so without messageId
  // the request is refused.
  auto no_id = call("fetch_message_body", {{"accountId", "g"}, {"uid", 1}, {"uidValidity", 1}});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error(), OrderedJson("The message has no id to fetch it by."));

  // Gmail's 404 alone says the message is gone: any other failure leaves
  // the preview owed, to be fetched again.
  auto s = gmail::gmail_settings();
  // Only the timeout changes; the endpoints set in SetUp are kept by starting from the current
  // settings. One second keeps the case that never gets an answer short. The next SetUp writes
  // fresh settings, so the change does not spread.
  s.timeout = 1s;
  gmail::set_gmail_settings(s);
  const std::string path = kApi + "/messages/" + gmail_id(1);
  struct Case {
    const char* name;
    json fault;
    std::string id;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"deleted", nullptr, gmail_id(2), std::string(provider::kMessageGone)},
      {"server error", {{"path", path}, {"status", 500}, {"body", "backend"}}, gmail_id(1), "Message 500 Internal Server Error: backend"},
      {"throttled", {{"path", path}, {"status", 429}, {"retryAfter", 1}}, gmail_id(1), "Message 429 Too Many Requests"},
      {"token refused", {{"path", path}, {"status", 401}}, gmail_id(1), "Message 401 Unauthorized"},
      {"no answer", {{"path", path}, {"stall", "before-headers"}}, gmail_id(1), "Message request: "},
  };
  for (const auto& c : cases) {
    if (!c.fault.is_null()) Env::google->fault(c.fault);
    auto r = call("fetch_message_body", {{"accountId", "g"}, {"messageId", c.id}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().get<std::string>().starts_with(c.error_start)) << c.name << ": " << r.error().dump();
    // Checked apart from the prefix because it is the rule that matters: a passing failure
    // reported as "gone" would make the caller give up on a message that still exists.
    if (c.error_start != provider::kMessageGone) EXPECT_NE(r.error(), OrderedJson(provider::kMessageGone)) << c.name;
  }
  // The message is still there once the faults are over.
  EXPECT_TRUE(call("fetch_message_body", {{"accountId", "g"}, {"messageId", gmail_id(1)}}));
}

TEST_F(CrossProvider, SentLookupFoundNotFoundAndWithoutRecipientsPerProvider) {
  const std::string user = "sender@mail.test";
  const std::string to_cc = "To: Bob <Bob@Example.com>, carol@example.org\r\nCc: bob@example.com\r\n";
  // The same two messages go to both services: x.1 has recipients and x.2 has none. The mailbox is
  // shared with the other Sent test, so the Message-IDs must differ from the one used there.
  Env::peer->add_message(user, "From: " + user + "\r\n" + to_cc + "Subject: hi\r\nMessage-ID: <x.1@mail.test>\r\n\r\nHi\r\n",
                         std::time(nullptr), true, ".Sent");
  Env::peer->add_message(user, "From: " + user + "\r\nSubject: none\r\nMessage-ID: <x.2@mail.test>\r\n\r\nHi\r\n",
                         std::time(nullptr), true, ".Sent");
  Env::google->set_state(
      {{"messages",
        {{gmail_id(1), {{"threadId", gmail_id(1)}, {"labelIds", json::array({"SENT"})},
                        {"headers", {{"Message-ID", "<x.1@mail.test>"}, {"To", "Bob <Bob@Example.com>, carol@example.org"},
                                     {"Cc", "bob@example.com"}}}}},
         {gmail_id(2), {{"threadId", gmail_id(2)}, {"labelIds", json::array({"SENT"})},
                        {"headers", {{"Message-ID", "<x.2@mail.test>"}}}}}}}});
  OrderedJson list = OrderedJson::array();
  list.push_back(account("i", "icloud", user, kPassword));
  list.push_back(account("g", "gmail", "me@gmail.example", "1//rt", false));
  accounts(list);
  for (const char* id : {"i", "g"}) {
    // Turns an answer or an error into one string, so an unexpected failure shows its text in the
    // comparison and an empty result is never dereferenced.
    auto show = [](const app::CommandResult& r) { return r ? r->dump() : "error: " + r.error().dump(); };
    EXPECT_EQ(show(sent(id, "<x.1@mail.test>")), R"(["bob@example.com","carol@example.org"])") << id;
    // Found but without recipients is an empty list, which callers must keep apart from the null
    // of a message not found.
    EXPECT_EQ(show(sent(id, "<x.2@mail.test>")), "[]") << id;
    EXPECT_EQ(show(sent(id, "<x.3@mail.test>")), "null") << id;
  }
}

TEST_F(CrossProvider, SubscriptionCandidatesAgreeAcrossGmailAndIcloud) {
  const std::string user = "scan@mail.test";
  const std::vector<std::string> fixture = {
      "From: Deals <deals@shop.example>\r\nTo: " + user + "\r\nSubject: Deal 1\r\nList-Id: Shop Deals <deals.shop.example>\r\n"
      "List-Unsubscribe: <https://shop.example/u/1>\r\n\r\nBuy\r\n",
      "From: Deals <deals@shop.example>\r\nTo: " + user + "\r\nSubject: Deal 2\r\nList-Id:  <DEALS.shop.example> \r\n"
      "List-Unsubscribe: <https://shop.example/u/2>\r\n\r\nBuy\r\n",
      "From: team@club.example\r\nTo: members@club.example, " + user + "\r\nSubject: Meeting\r\n"
      "List-Unsubscribe: <https://club.example/leave>\r\n\r\nSee you\r\n",
      "From: Poster <poster@lists.example>\r\nTo: " + user + "\r\nSubject: Digest\r\nList-Post: <mailto:talk@lists.example>\r\n"
      "List-Unsubscribe: <https://lists.example/leave>\r\n\r\nDigest\r\n",
      "From: Friend <friend@example.org>\r\nTo: " + user + "\r\nSubject: Hello\r\n\r\nNo list here\r\n",
      "From: Shop <news@shop.example>\r\nTo: " + user + "\r\nSubject: News\r\n"
      "List-Unsubscribe: <https://shop.example/n>\r\n\r\nNews\r\n",
  };
  json messages = json::object();
  std::time_t now = std::time(nullptr);
  for (std::size_t i = 0; i < fixture.size(); ++i) {
    // Message i is dated 6 - i minutes ago, so the first is 6 minutes old and the last 1. Gmail
    // gets the same instant in milliseconds, so dates cannot make the two results differ.
    Env::peer->add_message(user, fixture[i], now - static_cast<std::time_t>(fixture.size() - i) * 60);
    messages[gmail_id(static_cast<int>(i))] = {
        {"threadId", gmail_id(static_cast<int>(i))}, {"labelIds", json::array({"INBOX"})}, {"raw", fixture[i]},
        {"internalDate", std::to_string((now - static_cast<std::time_t>(fixture.size() - i) * 60) * 1000)}};
  }
  Env::google->set_state({{"messages", messages}});
  // Runs one provider's scan directly and waits for it. Each candidate becomes its JSON text, so
  // the comparison covers all that is serialised. A failed scan is recorded as a test failure and
  // gives an empty list.
  auto scan = [&](const std::string& kind, accounts::Account a) {
    auto task = provider::for_kind(kind)->scan_subscriptions(handle_, std::move(a), 30, provider::ProgressShare{});
    auto r = asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
    EXPECT_TRUE(r) << kind << ": " << (r ? "" : r.error());
    std::vector<std::string> out;
    if (r)
      for (const auto& c : *r) out.push_back(accounts::Json(c).dump());
    // Equal counts may come in any order: compare as sets.
    std::ranges::sort(out);
    return out;
  };
  accounts::Account i;
  i.id = "i";
  i.provider = "icloud";
  i.email = user;
  i.password = kPassword;
  // Copied from the iCloud account so that both scans run for the same address. The id must be
  // "g", one of those with a cached token.
  accounts::Account g = i;
  g.id = "g";
  g.provider = "gmail";
  g.password = "1//rt";
  auto from_icloud = scan("icloud", i);
  auto from_gmail = scan("gmail", g);
  // Without this count, two empty results would agree with each other and pass.
  EXPECT_EQ(from_icloud.size(), 4u);
  EXPECT_EQ(from_gmail, from_icloud);
}

}  // namespace
