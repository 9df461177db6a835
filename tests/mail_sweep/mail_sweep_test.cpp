// The unread-sweep and Sent-lookup commands end to end below the interface:
// the dispatcher, the account list with its secrets in a private Secret
// Service, and a real Dovecot on loopback.
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "imap_sweep/mailbox_view.h"
#include "mail/sweep.h"
#include "peers/icloud_imap_env.h"
#include "peers/keyring_peer.h"
#include "mail/action_lock.h"
#include "platform/runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

using namespace sweep_test;
using app::OrderedJson;

namespace {

const std::string kPassword = "abcd-efgh-ijkl-mnop";
const std::vector<std::string> kUsers = {"live@mail.test", "learning@mail.test", "quiet@mail.test",
                                         "sender@mail.test", "trash@mail.test"};

class Env : public peers::IcloudImapEnv {
 public:
  Env() : IcloudImapEnv(kUsers, kPassword, "tandrel-mail-sweep-data") {}
  void SetUp() override {
    // The keyring first: the bus connection is cached for the process.
    keyring = std::make_unique<peers::KeyringPeer>();
    IcloudImapEnv::SetUp();
  }
  void TearDown() override {
    IcloudImapEnv::TearDown();
    keyring.reset();
  }
  std::unique_ptr<peers::KeyringPeer> keyring;
};

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

struct Event {
  std::string name;
  OrderedJson payload;
};

class Events {
 public:
  Events() {
    id_ = app::add_event_sink([this](const std::string& name, const OrderedJson& payload) {
      if (name != "mail:sweep" && name != "account:metric") return;
      std::lock_guard lock(mutex_);
      events_.push_back({name, payload});
    });
  }
  ~Events() { app::remove_event_sink(id_); }
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  int id_ = 0;
  std::mutex mutex_;
  std::vector<Event> events_;
};

OrderedJson account(const std::string& id, const std::string& provider, const std::string& email,
                    const std::string& password, bool enabled = true) {
  OrderedJson a{{"id", id}, {"provider", provider}, {"email", email}, {"status", "connected"}, {"enabled", enabled}};
  if (!password.empty()) a["password"] = password;
  return a;
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = peers::make_temp_dir("tandrel-mail-sweep-app");
    handle_ = app::AppHandle{&state_, nullptr, dir_};
    app::register_sweep_commands(dispatcher_);
  }
  void TearDown() override {
    mail::cloud_mail_hooks("gmail") = {};
    peers::remove_tree(dir_);
  }
  void accounts(const OrderedJson& list) { peers::write_file(dir_ + "/accounts.json", list.dump()); }

  app::CommandResult call(const std::string& name, const app::json& args) {
    std::promise<app::CommandResult> p;
    auto f = p.get_future();
    EXPECT_TRUE(dispatcher_.dispatch(handle_, name, args, [&p](const app::CommandResult& r) { p.set_value(r); }));
    return f.get();
  }
  app::CommandResult sent(const std::string& account_id, const std::string& message_id) {
    return call("message_exists_in_sent", {{"accountId", account_id}, {"rfc822MessageId", message_id}});
  }
  void add(const std::string& user, const std::string& subject, const std::string& folder = "") {
    Env::peer->add_message(user, simple_message("Someone <someone@example.com>", subject), std::time(nullptr), false,
                           folder);
  }

  app::AppState state_;
  app::AppHandle handle_;
  app::Dispatcher dispatcher_;
  std::string dir_;
};

OrderedJson sweep_event(const std::string& id, const std::string& provider, std::uint32_t count,
                        const OrderedJson& error) {
  return {{"accountId", id}, {"count", count}, {"error", error}, {"kind", "mark_unread_read"}, {"provider", provider}};
}

TEST_F(Commands, SweepGoesThroughEveryEnabledAccountInOrder) {
  add("live@mail.test", "live inbox");
  add("learning@mail.test", "learning inbox");
  add("learning@mail.test", "learning junk", ".Junk");
  add("learning@mail.test", "learning trash", ".Trash");
  add("quiet@mail.test", "disabled account's mail");
  OrderedJson list = OrderedJson::array();
  list.push_back(account("bad", "icloud", "live@mail.test", "wrong password"));
  list.push_back(account("off", "icloud", "quiet@mail.test", kPassword, false));
  auto learning = account("learn", "icloud", "learning@mail.test", kPassword);
  learning["mode"] = "learning";
  list.push_back(learning);
  list.push_back(account("nopass", "icloud", "live@mail.test", ""));
  list.push_back(account("g", "gmail", "someone@gmail.example", ""));
  accounts(list);

  Events events;
  auto r = call("mark_unread_inboxes_as_read", app::json::object());
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, OrderedJson(3));

  auto got = events.take();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0].name, "mail:sweep");
  EXPECT_EQ(got[0].payload["accountId"], "bad");
  EXPECT_EQ(got[0].payload["count"], 0);
  EXPECT_TRUE(got[0].payload["error"].get<std::string>().starts_with("Login failed: ")) << got[0].payload.dump();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(got[i].name, "account:metric");
    EXPECT_EQ(got[i].payload, (OrderedJson{{"accountId", "learn"}, {"kind", "mark_read"}}));
  }
  EXPECT_EQ(got[4].payload, sweep_event("learn", "icloud", 3, nullptr));
  // An iCloud account without a password is reported like any other failure.
  EXPECT_EQ(got[5].payload,
            sweep_event("nopass", "icloud", 0, "No password stored. Please remove and re-add the account"));
  EXPECT_EQ(got[6].payload, sweep_event("g", "gmail", 0, "Gmail support is not available in this build"));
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
  auto& gmail = mail::cloud_mail_hooks("gmail");
  gmail.get_valid_token = [](app::AppHandle, accounts::Account a) -> mail::Task<std::string> {
    if (a.id == "expired") co_return std::unexpected(std::string("REFRESH_EXPIRED"));
    co_return std::string("token-") + a.id;
  };
  gmail.mark_unread_messages_read = [](accounts::Account, std::string token) -> mail::Task<std::uint32_t> {
    if (token != "token-ok") co_return std::unexpected(std::string("wrong token ") + token);
    co_return 2u;
  };
  OrderedJson list = OrderedJson::array();
  list.push_back(account("expired", "gmail", "x@gmail.example", ""));
  list.push_back(account("ok", "gmail", "y@gmail.example", ""));
  accounts(list);
  Events events;
  auto r = call("mark_unread_inboxes_as_read", app::json::object());
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, OrderedJson(2));
  auto got = events.take();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].payload, sweep_event("expired", "gmail", 0, "REFRESH_EXPIRED"));
  EXPECT_EQ(got[1].name, "account:metric");
  EXPECT_EQ(got[2].name, "account:metric");
  EXPECT_EQ(got[3].payload, sweep_event("ok", "gmail", 2, nullptr));
}

// A damaged list is set aside by the account store and reads as empty.
TEST_F(Commands, SweepOfNoOrADamagedListAnswersZero) {
  Events events;
  for (bool damaged : {false, true}) {
    if (damaged) peers::write_file(dir_ + "/accounts.json", "[{\"id\": ");
    auto r = call("mark_unread_inboxes_as_read", app::json::object());
    ASSERT_TRUE(r) << r.error().dump();
    EXPECT_EQ(*r, OrderedJson(0));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/accounts.json"));
  EXPECT_TRUE(events.take().empty());
}

TEST_F(Commands, SentLookupAnswersNullOrRecipientsAndKeepsTheMailboxName) {
  const std::string user = "sender@mail.test";
  std::string raw = "From: " + user +
                    "\r\nTo: Bob <Bob@Example.com>\r\nCc: carol@example.org, bob@example.com\r\nSubject: hi\r\n"
                    "Message-ID: <hello@mail.test>\r\n\r\nHi\r\n";
  Env::peer->add_message(user, raw, std::time(nullptr), true, ".Sent");
  OrderedJson list = OrderedJson::array();
  list.push_back(account("s", "icloud", user, kPassword));
  list.push_back(account("wrong", "icloud", user, "wrong password"));
  list.push_back(account("empty", "icloud", "nobody@mail.test", ""));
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
  EXPECT_EQ(cached("wrong"), "<none>");
  EXPECT_EQ(cached("empty"), "<none>");

  auto no_key = call("message_exists_in_sent", {{"accountId", "s"}});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), OrderedJson("command message_exists_in_sent missing required key rfc822MessageId"));
}

// The sender trash waits for a mail action on the same account to finish.
TEST_F(Commands, SenderTrashWaitsForTheAccountsActionLock) {
  const std::string user = "trash@mail.test";
  Env::peer->add_message(user, simple_message("News <news@example.com>", "newsletter"), std::time(nullptr));
  accounts::Account a;
  a.id = "t";
  a.provider = "icloud";
  a.email = user;
  a.password = kPassword;
  auto held = mail::icloud_action_lock_for_account(state_, "t")->try_acquire();
  ASSERT_TRUE(held);
  auto trash = mail::trash_inbox_messages_from_sender(state_, a, "news@example.com");
  auto done = asio::co_spawn(rt::runtime().executor(), std::move(trash), asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(subjects(view(user, kPassword, "INBOX")), std::vector<std::string>{"newsletter"});
  held.reset();
  auto moved = done.get();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, 1u);
  EXPECT_TRUE(view(user, kPassword, "INBOX").empty());
  EXPECT_EQ(subjects(view(user, kPassword, "Deleted Messages")), std::vector<std::string>{"newsletter"});
}

}  // namespace
