// Connecting, changing, checking and removing accounts, and the inbox fetch
// over several accounts, against a real Dovecot and a real Secret Service.
#include "accounts/account_commands.h"
#include "failing_mail/failing_mail.h"
#include "account_list/account_store.h"
#include "accounts/watchers.h"
#include "imap/provider.h"
#include "imap/session.h"
#include "gmail/inbox.h"
#include "mail/inbox_fetch.h"
#include "peers/dovecot_peer.h"
#include "platform/runtime/runtime.h"
#include "platform/util/url.h"
#include "send/auto_reply_limits.h"
#include "account_list/keyring_env.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <csignal>
#include <thread>
#include <map>

namespace {

using accounts::Account;
using accounts_test::KeyringEnvironment;
using accounts_test::SecretFixture;
using accounts_test::stored;
using nlohmann::json;

const std::string kPassword = "app-specific-1";
// One Dovecot server lives for the whole run, so mail added for a user outlasts the test that
// added it. A new test that counts messages needs a user whose inbox no other test fills.
const std::vector<std::string> kUsers = {"ann@icloud.test", "bob@icloud.test", "cat@icloud.test", "dan@icloud.test",
                                         "eve@icloud.test", "fay@icloud.test", "gus@icloud.test", "hal@icloud.test",
                                         "ivy@icloud.test"};

// Dovecot comes up after the keyring, so the log and the bus are set once.
class DovecotEnvironment : public ::testing::Environment {
 public:
  // The default users are replaced by kUsers, all with the same password. The CA file and the port
  // come from the constructed peer, so the certificate variable and the IMAP settings follow it.
  // Both must be in place before the first connection.
  void SetUp() override {
    peers::DovecotOptions o;
    o.users.clear();
    for (const auto& u : kUsers) o.users.emplace_back(u, kPassword);
    peer = new peers::DovecotPeer(o);
    ::setenv("SSL_CERT_FILE", peer->ca_file().c_str(), 1);
    imap::set_imap_settings({"127.0.0.1", peer->port()});
  }
  void TearDown() override { delete peer; }
  static inline peers::DovecotPeer* peer = nullptr;
};

// GoogleTest sets environments up in the order they were added and tears them down in reverse.
// These two initialisers run top to bottom, so the keyring is up before Dovecot and goes down
// after it. The framework owns both objects.
const auto* const kKeyring = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);
const auto* const kDovecot = ::testing::AddGlobalTestEnvironment(new DovecotEnvironment);

// Starts the coroutine on the runtime's executor and blocks the calling thread until it ends; an
// exception thrown inside comes out of get(). Call it only from the test's own thread: on a
// runtime thread it would block an executor the task may need.
template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}

// The subject doubles as the left part of the Message-ID, so subjects should be unique and free of
// spaces for messages to be told apart.
std::string message(const std::string& subject) {
  return "From: News <news@shop.test>\r\nTo: me@icloud.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@shop.test>\r\n\r\nHello.\r\n";
}

// A token provider whose operations are the test's own; an operation left
// empty answers as a provider without it.
class FakeProvider final : public provider::MailProvider {
 public:
  struct Ops {
    std::function<mail::Await<std::string>(Account)> token;
    std::function<mail::Await<std::vector<provider::ListedMessage>>(std::string, std::uint32_t, std::uint32_t)> list;
    std::function<asio::awaitable<provider::ListedFetch>(std::string, provider::ListedMessage, std::string)> fetch;
    std::function<asio::awaitable<void>(Account)> revoke;
  };
  FakeProvider(std::string kind, Ops ops) : MailProvider(std::move(kind)), ops_(std::move(ops)) {}

  provider::Result<std::string> get_valid_token(spine::AppHandle h, Account a) override {
    if (!ops_.token) return MailProvider::get_valid_token(h, a);
    return ops_.token(a);
  }
  provider::Result<std::vector<provider::ListedMessage>> list_inbox(std::string token, std::uint32_t days,
                                                                    std::uint32_t max) override {
    if (!ops_.list) return MailProvider::list_inbox(token, days, max);
    return ops_.list(token, days, max);
  }
  asio::awaitable<provider::ListedFetch> fetch_listed(std::string token, provider::ListedMessage e,
                                                      std::string account_id) override {
    if (!ops_.fetch) return MailProvider::fetch_listed(token, e, account_id);
    return ops_.fetch(token, e, account_id);
  }
  asio::awaitable<void> revoke_on_removal(spine::AppHandle h, Account removed) override {
    if (!ops_.revoke) return MailProvider::revoke_on_removal(h, removed);
    return ops_.revoke(removed);
  }

 private:
  Ops ops_;
};

class AccountCommands : public SecretFixture {
 protected:
  void SetUp() override {
    SecretFixture::SetUp();
    accounts::reset_account_store_for_tests();
    // Clean-up hooks and fake providers installed by a test capture that test's locals by
    // reference, so what an earlier test left behind has to go before this one runs. Only the
    // iCloud provider is put back; a test that wants Gmail installs its own.
    accounts::removal_cleanups() = {};
    provider::uninstall("gmail");
    provider::uninstall("outlook");
    provider::install(imap::make_icloud_provider());
    app_.state = &state_;
    app_.data_dir = data_dir_ + "/data";
  }
  void TearDown() override {
    // The watcher map is copied out under its lock, so the loop runs without the lock and over a
    // map that stopping a watcher cannot change. Stopping comes before the base TearDown because a
    // running watcher still writes its bookkeeping to the account list.
    for (const auto& [id, w] : state_.watchers.with([](auto& m) { return m; }))
      accounts::stop_account_watcher(state_, id);
    SecretFixture::TearDown();
  }

  std::string file() { return peers::read_file(app_.data_dir + "/accounts.json"); }
  // The stored records without the watcher's own bookkeeping, which it may
  // write at any time.
  std::vector<Account> settled() {
    auto l = list();
    for (auto& a : l) {
      a.last_polled_at.reset();
      a.catchup_since_ms.reset();
    }
    return l;
  }
  json secrets() {
    accounts::wait_for_secret_jobs();  // a connect hands its secret to the keyring thread
    auto text = stored("account-secrets");
    return text == "<none>" ? json::object() : json::parse(text);
  }
  std::vector<Account> list() {
    auto l = accounts::load_accounts(app_);
    if (!l) throw std::runtime_error(l.error());
    return *l;
  }
  Account connect(const std::string& email, const std::string& password = kPassword) {
    auto r = run(accounts::connect_icloud_account(app_, email, password));
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }
  // Events pile up over the whole test, so a count here covers every command run so far. Skip the
  // earlier ones when only the last command matters.
  std::vector<json> payloads(const std::string& name) {
    std::vector<json> out;
    for (const auto& [event, payload] : events())
      if (event == name) out.push_back(payload);
    return out;
  }
  bool has_watcher(const std::string& id) {
    return state_.watchers.with([&](auto& m) { return m.count(id) > 0; });
  }

  // app_ points at state_, so state_ is declared first and destroyed last.
  spine::AppState state_;
  spine::AppHandle app_;
};

TEST_F(AccountCommands, ConnectStoresTheSecretInTheKeyringOnly) {
  auto a = connect("ann@icloud.test");
  EXPECT_EQ(a.provider, "icloud");
  EXPECT_EQ(a.status, "connected");
  EXPECT_TRUE(a.password.empty());
  // A version 4 UUID in text form: 32 hex digits and 4 hyphens make 36 characters, and the digit
  // at index 14, the first of the third group, holds the version.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  // secrets() first waits for the queued keyring write, so this check cannot run too early. The
  // checks after it make sure the password reached neither the list file nor the event.
  EXPECT_EQ(secrets().value(a.id, ""), kPassword);
  EXPECT_EQ(file().find(kPassword), std::string::npos);
  auto added = payloads("account:added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["id"], a.id);
  EXPECT_FALSE(added[0].contains("password"));
  EXPECT_EQ(added[0]["contactsScopeGranted"], true);
  EXPECT_FALSE(added[0].contains("mode"));
  EXPECT_TRUE(has_watcher(a.id));
}

TEST_F(AccountCommands, FailedConnectLeavesNoTrace) {
  struct Case {
    std::string email, password, error_part;
  };
  // A Gmail account with the same address (other case) blocks the iCloud one.
  Account gmail;
  gmail.id = "g1";
  gmail.provider = "gmail";
  gmail.email = "Dan@icloud.test";
  gmail.status = "connected";
  ASSERT_TRUE(accounts::save_accounts(app_, {gmail}));
  const std::vector<Case> cases = {
      {"ann@icloud.test", "wrong", "AUTHENTICATIONFAILED"},
      {"dan@icloud.test", kPassword,
       "dan@icloud.test is already connected as Gmail. Remove that account first if you want to reconnect it as "
       "iCloud."},
  };
  for (const auto& c : cases) {
    auto r = run(accounts::connect_icloud_account(app_, c.email, c.password));
    ASSERT_FALSE(r) << c.email;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(secrets().size(), 0u);
  EXPECT_TRUE(payloads("account:added").empty());
  EXPECT_TRUE(state_.watchers.with([](auto& m) { return m.empty(); }));
}

TEST_F(AccountCommands, ReconnectKeepsIdPlaceAndPreferences) {
  auto first = connect("ann@icloud.test");
  auto second = connect("bob@icloud.test");
  auto changed = accounts::update_account_preferences(
      app_, first.id, {.enabled = false, .auto_unsubscribe_enabled = true, .mode = "learning"});
  ASSERT_TRUE(changed) << changed.error();
  // A different letter case still finds the listed account. Its id and place are kept, and its
  // address takes the new spelling.
  auto again = connect("ANN@icloud.test");
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.email, "ANN@icloud.test");
  // The account was disabled above, which stops its watcher. Signing in again switches it back on
  // and starts a watcher, while the mode and the unsubscribe choice stay as set.
  EXPECT_TRUE(again.enabled);
  EXPECT_EQ(again.mode, "learning");
  EXPECT_EQ(again.auto_unsubscribe_enabled, true);
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].id, first.id);
  EXPECT_EQ(l[1].id, second.id);
  EXPECT_TRUE(has_watcher(first.id));
}

// The page asks for learning mode on every sign-in: an account already
// listed keeps its own mode, and only a new one starts learning.
TEST_F(AccountCommands, ASignInAskingForLearningKeepsTheModeOfAListedAccount) {
  auto live = connect("ann@icloud.test");
  ASSERT_TRUE(accounts::update_account_preferences(app_, live.id, {.mode = "live"}));
  auto again = run(accounts::connect_icloud_account(app_, "ann@icloud.test", kPassword, "learning"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->mode, "live");
  auto fresh = run(accounts::connect_icloud_account(app_, "bob@icloud.test", kPassword, "learning"));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->mode, "learning");
  EXPECT_EQ(list()[0].mode, "live");
}

TEST_F(AccountCommands, PreferencesRoundTrip) {
  auto a = connect("ann@icloud.test");
  auto r = accounts::update_account_preferences(
      app_, a.id,
      {.auto_unsubscribe_enabled = false, .mode = "live", .auto_reply_enabled = true,
       .auto_reply_categories = std::vector<std::string>{"meeting", "question"}, .auto_reply_template = " Thanks! "});
  ASSERT_TRUE(r) << r.error();
  auto stored_account = list()[0];
  EXPECT_EQ(stored_account.mode, "live");
  EXPECT_EQ(stored_account.auto_unsubscribe_enabled, false);
  EXPECT_EQ(stored_account.auto_reply_template, " Thanks! ");
  EXPECT_EQ(stored_account.auto_reply_categories, (std::vector<std::string>{"meeting", "question"}));
  EXPECT_FALSE(payloads("account:updated").back().contains("password"));

  // Only the id: the auto-unsubscribe choice is cleared, the rest stays;
  // a blank template removes the stored one.
  ASSERT_TRUE(accounts::update_account_preferences(app_, a.id, {.auto_reply_template = "   "}));
  stored_account = list()[0];
  EXPECT_FALSE(stored_account.auto_unsubscribe_enabled);
  // This asks for an empty optional; a stored empty string would fail.
  EXPECT_FALSE(stored_account.auto_reply_template);
  EXPECT_EQ(stored_account.mode, "live");
  EXPECT_EQ(stored_account.auto_reply_enabled, true);

  struct Bad {
    std::string id, mode, error;
  };
  const std::vector<Bad> bad = {
      {a.id, "Live", R"(Invalid account mode: "Live" (must be "learning" or "live"))"},
      {a.id, R"(a"b\)", R"(Invalid account mode: "a\"b\\" (must be "learning" or "live"))"},
      {"nope", "live", "Account nope not found"},
  };
  const auto before = settled();
  for (const auto& b : bad) {
    auto e = accounts::update_account_preferences(app_, b.id, {.mode = b.mode});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), b.error);
  }
  EXPECT_EQ(settled(), before);
}

TEST_F(AccountCommands, EnablingStartsAndDisablingStopsTheWatcher) {
  auto a = connect("ann@icloud.test");
  ASSERT_TRUE(has_watcher(a.id));
  ASSERT_TRUE(accounts::update_account_preferences(app_, a.id, {.enabled = false}));
  EXPECT_FALSE(has_watcher(a.id));
  state_.gmail_tokens.with([&](auto& m) { m[a.id] = {"tok", 1}; });
  ASSERT_TRUE(accounts::update_account_preferences(app_, a.id, {.enabled = true}));
  // The watcher starts once the secret was read off the calling thread.
  for (int i = 0; i < 200 && !has_watcher(a.id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait gives up after 200 rounds of 10 ms, about two seconds, so a watcher that never starts
  // fails here instead of hanging the run.
  EXPECT_TRUE(has_watcher(a.id));
  // The generation tells one start of a watcher from the next. Enabling an account that is already
  // enabled must leave the running watcher alone, so the number stays the same.
  auto generation = state_.watchers.with([&](auto& m) { return m.at(a.id).generation; });
  ASSERT_TRUE(accounts::update_account_preferences(app_, a.id, {.enabled = true}));
  EXPECT_EQ(state_.watchers.with([&](auto& m) { return m.at(a.id).generation; }), generation);
}

// Both accounts get data in the stores before ann alone is removed, so the checks can ask both
// that hers is gone and that bob's is untouched.
TEST_F(AccountCommands, RemoveCleansEveryStore) {
  auto a = connect("ann@icloud.test");
  auto b = connect("bob@icloud.test");
  // Auto-reply counters of both accounts.
  const std::string state_file = app_.data_dir + "/auto_reply_state.json";
  auto_reply::AutoReplyState replies;
  replies.accounts[a.id] = {};
  replies.accounts[b.id] = {};
  ASSERT_TRUE(auto_reply::save_auto_reply_state_to(state_file, replies));
  // Failing mail of both, on disk.
  auto record = failing_mail::store_of(app_);
  record->note_failure(a.id, "1:7", 5, 0);
  record->note_failure(b.id, "1:8", 6, 0);
  record->flush();
  std::vector<std::string> dropped_briefings;
  // Stands in for the briefings store and notes which ids it is told to drop.
  accounts::removal_cleanups().briefings_drop_records_for_account =
      [&](const spine::AppHandle&, const std::string& id) -> std::expected<void, std::string> {
    dropped_briefings.push_back(id);
    return {};
  };

  auto r = run(accounts::remove_account(app_, a.id));
  ASSERT_TRUE(r) << r.error();
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].id, b.id);
  EXPECT_FALSE(secrets().contains(a.id));
  EXPECT_EQ(secrets().value(b.id, ""), kPassword);
  EXPECT_FALSE(has_watcher(a.id));
  EXPECT_TRUE(has_watcher(b.id));
  auto left = auto_reply::load_auto_reply_state_from(state_file);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->accounts.count(a.id));
  EXPECT_TRUE(left->accounts.count(b.id));
  EXPECT_EQ(dropped_briefings, std::vector<std::string>{a.id});
  // The file is read back separately from the record in memory, because the two could disagree:
  // the entry must be gone from both.
  auto failing = failing_mail::load_failing_mail(app_.data_dir + "/" + std::string(failing_mail::kFileName));
  ASSERT_TRUE(failing) << failing.error();
  EXPECT_FALSE(failing->contains(a.id)) << "the removed account's failing mail is still on disk";
  EXPECT_TRUE(failing->contains(b.id));
  EXPECT_TRUE(record->of(a.id).empty());
  // What its stopping watcher may still note is not kept.
  record->note_failure(a.id, "1:9", 7, 0);
  record->flush();
  EXPECT_FALSE(failing_mail::load_failing_mail(app_.data_dir + "/" + std::string(failing_mail::kFileName))->contains(a.id));
  auto removed = payloads("account:removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], (json{{"id", a.id}}));

  // An id that matches nothing still runs every clean-up and answers success.
  ASSERT_TRUE(run(accounts::remove_account(app_, "ghost")));
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(payloads("account:removed").size(), 2u);
}

TEST_F(AccountCommands, GmailRemovalRevokesWithATimeLimit) {
  Account g;
  g.id = "g1";
  g.provider = "gmail";
  g.email = "me@gmail.test";
  g.status = "connected";
  g.password = "refresh-token";
  ASSERT_TRUE(run([](spine::AppHandle h, Account g) -> asio::awaitable<std::expected<void, std::string>> {
    auto job = [h, g] { return accounts::save_accounts(h, {g}); };
    co_return co_await rt::on_blocking(std::move(job));
  }(app_, g)));
  std::string revoked;
  // The limit is 200 ms while the fake below waits an hour. The 30-second check at the end lies
  // far from both: wide enough for a slow machine, yet out of reach if the removal waited for the
  // answer.
  accounts::removal_cleanups().revoke_timeout = std::chrono::milliseconds(200);
  FakeProvider::Ops ops;
  ops.revoke = [&](Account removed) -> asio::awaitable<void> {
    revoked = removed.password;
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);  // a server that never answers
  };
  provider::install(std::make_shared<FakeProvider>("gmail", std::move(ops)));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(accounts::remove_account(app_, "g1")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(revoked, "refresh-token");
  EXPECT_TRUE(list().empty());
  EXPECT_FALSE(secrets().contains("g1"));
}

// While it lives, no file of this process can grow past one byte, so
// every write of the account list fails while reading still works.
class WritesFail {
 public:
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Once the signal is
  // ignored, the write fails with EFBIG instead and the code under test sees an ordinary error.
  WritesFail() {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit tiny = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    tiny.rlim_cur = 1;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~WritesFail() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

TEST_F(AccountCommands, SaveFailuresAreReportedAndChangeNothing) {
  auto a = connect("ann@icloud.test");
  const auto before = settled();
  {
    // The guard ends with this block, so the checks after it run with the normal limit. The
    // password for bob is right, so his connect gets as far as the save.
    WritesFail fail;
    auto c = run(accounts::connect_icloud_account(app_, "bob@icloud.test", kPassword));
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("Could not save the account list"), std::string::npos) << c.error();
    auto p = accounts::update_account_preferences(app_, a.id, {.enabled = false});
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().find("Could not save the account list"), std::string::npos) << p.error();
    auto r = run(accounts::remove_account(app_, a.id));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Could not save the account list"), std::string::npos) << r.error();
  }
  EXPECT_EQ(settled(), before);
  EXPECT_EQ(payloads("account:added").size(), 1u);
  EXPECT_TRUE(payloads("account:updated").empty());
  EXPECT_TRUE(payloads("account:removed").empty());
  // ann keeps her secret and her watcher; bob left nothing behind.
  auto s = secrets();
  // The server had accepted bob before the save failed, so a secret and a watcher are what a
  // half-finished connect could leave behind. The failed disable and removal could likewise have
  // stopped ann's watcher.
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.value(a.id, ""), kPassword);
  EXPECT_TRUE(has_watcher(a.id));
  EXPECT_EQ(state_.watchers.with([](auto& m) { return m.size(); }), 1u);
}

TEST_F(AccountCommands, CheckAccountCountsTheInbox) {
  auto a = connect("cat@icloud.test");
  DovecotEnvironment::peer->add_message("cat@icloud.test", message("one"), std::time(nullptr));
  DovecotEnvironment::peer->add_message("cat@icloud.test", message("two"), std::time(nullptr));
  auto n = run(accounts::check_account(app_, a.id));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);

  auto missing = run(accounts::check_account(app_, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Account nope not found");

  // The connect's own write of the secret may still be queued, and the
  // watcher's bookkeeping writes the secrets back with the account list:
  // either would land after the removal.
  accounts::stop_account_watcher(state_, a.id);
  accounts::wait_for_secret_jobs();
  accounts_test::remove("account-secrets");
  // The keyring entry was deleted behind the account store's back, so secret state kept in the
  // process is reset too before the next check looks for the password.
  accounts::reset_secret_state_for_tests();
  auto no_secret = run(accounts::check_account(app_, a.id));
  ASSERT_FALSE(no_secret);
  EXPECT_EQ(no_secret.error(), "No password stored. Please remove and re-add the account");
}


// ---- inbox fetch ----

Account stored_account(std::string id, std::string email, std::string provider = "icloud",
                       std::string password = kPassword, bool enabled = true) {
  Account a;
  a.id = std::move(id);
  a.email = std::move(email);
  a.provider = std::move(provider);
  a.status = "connected";
  a.password = std::move(password);
  a.enabled = enabled;
  return a;
}

// Accounts are written straight to the store instead of being connected, so a test can set up
// wrong or missing passwords and disabled accounts.
class InboxFetch : public AccountCommands {
 protected:
  void save(std::vector<Account> list) {
    auto saved = run([](spine::AppHandle h, std::vector<Account> l) -> asio::awaitable<std::expected<void, std::string>> {
      auto job = [h, l] { return accounts::save_accounts(h, l); };
      co_return co_await rt::on_blocking(std::move(job));
    }(app_, std::move(list)));
    if (!saved) throw std::runtime_error(saved.error());
  }
  // The default is no selection at all. An empty list is a separate case with the same outcome:
  // every enabled account is fetched.
  std::vector<accounts::InboxMessage> fetch(std::uint32_t days, std::optional<std::vector<std::string>> ids = {}) {
    auto r = run(mail::fetch_inbox_messages(app_, days, std::move(ids)));
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
  }
  std::vector<double> fractions() {
    std::vector<double> out;
    for (auto& p : payloads("inbox:fetch:progress")) out.push_back(p["fraction"].get<double>());
    return out;
  }
  // "<accountId>:<status>" of every "inbox:fetch:account", in order.
  std::vector<std::string> account_events() {
    std::vector<std::string> out;
    for (auto& p : payloads("inbox:fetch:account"))
      out.push_back(p["accountId"].get<std::string>() + ":" + p["status"].get<std::string>());
    return out;
  }
};

TEST_F(InboxFetch, SeveralAccountsThreeAtATime) {
  auto* peer = DovecotEnvironment::peer;
  const std::time_t now = std::time(nullptr);
  peer->add_message("eve@icloud.test", message("eve-1"), now - 3600);
  peer->add_message("eve@icloud.test", message("eve-old"), now - 100 * 86400);  // beyond the 90-day cap
  peer->add_message("eve@icloud.test", message("eve-2"), now - 60);
  peer->add_message("fay@icloud.test", message("fay-1"), now - 10 * 86400);
  peer->add_message("hal@icloud.test", message("hal-1"), now - 120);
  // Five accounts, so the limit of three has something to hold back. The wrong and the missing
  // password sit before hal, whose mail must still arrive.
  save({stored_account("e", "eve@icloud.test"), stored_account("f", "fay@icloud.test"),
        stored_account("g", "gus@icloud.test", "icloud", "wrong-password"), stored_account("x", "nobody@icloud.test", "icloud", ""),
        stored_account("h", "hal@icloud.test")});

  auto got = fetch(365);
  std::vector<std::string> subjects;
  for (auto& m : got) subjects.push_back(m.account_id + "/" + m.subject);
  // The result follows the order of the account list, whatever order the accounts finish in, with
  // eve's older message first. The failed accounts add nothing.
  EXPECT_EQ(subjects, (std::vector<std::string>{"e/eve-1", "e/eve-2", "f/fay-1", "h/hal-1"}));

  // Each account opens with "fetching" and closes once; no more than three are open at once.
  std::map<std::string, std::vector<std::string>> per_account;
  int open = 0, most = 0;
  for (auto& p : payloads("inbox:fetch:account")) {
    auto status = p["status"].get<std::string>();
    per_account[p["accountId"].get<std::string>()].push_back(status);
    // "fetching" opens an account and any other status closes it: fetching, fetching, ok, fetching
    // counts 1, 2, 1, 2, a peak of 2. A missing closing event would leave the count too high from
    // then on.
    open += status == "fetching" ? 1 : -1;
    most = std::max(most, open);
    if (status == "error") {
      EXPECT_EQ(p["count"], 0);
    }
  }
  EXPECT_LE(most, 3);
  EXPECT_EQ(per_account["e"], (std::vector<std::string>{"fetching", "ok"}));
  EXPECT_EQ(per_account["f"], (std::vector<std::string>{"fetching", "ok"}));
  EXPECT_EQ(per_account["g"], (std::vector<std::string>{"fetching", "error"}));
  EXPECT_EQ(per_account["x"], (std::vector<std::string>{"fetching", "error"}));
  EXPECT_EQ(per_account["h"], (std::vector<std::string>{"fetching", "ok"}));
  for (auto& p : payloads("inbox:fetch:account")) {
    if (p["accountId"] == "x" && p["status"] == "error") {
      EXPECT_EQ(p["error"], "No password stored for IMAP account");
    }
    if (p["accountId"] == "e" && p["status"] == "ok") EXPECT_EQ(p["count"], 2);
  }
  auto f = fractions();
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f.front(), 0.0);
  EXPECT_EQ(f.back(), 1.0);
  for (double v : f) EXPECT_TRUE(v >= 0.0 && v <= 1.0) << v;
}

// Past the bound only the newest are read: the account's closing event says
// so and how far back the read went; one under it says nothing of a bound.
TEST_F(InboxFetch, SaysWhenOnlyTheNewestWereRead) {
  auto* peer = DovecotEnvironment::peer;
  // Message i is dated 60 * (i + 1) seconds back. With i from 501 down to 0 that makes 502
  // messages, two above the bound of 500. The newest is i = 0, one minute old; the 500th newest is
  // i = 499, dated 60 * 500 seconds back, which is the expected oldestMs. All lie well within the
  // 30 days asked for.
  const std::time_t now = std::time(nullptr);
  // Delivered oldest first, a minute apart, as mail arrives.
  for (int i = 501; i >= 0; --i) peer->add_message("ivy@icloud.test", message("ivy-" + std::to_string(i)), now - 60 * (i + 1));
  peer->add_message("hal@icloud.test", message("hal-few"), now - 60);
  save({stored_account("i", "ivy@icloud.test"), stored_account("h", "hal@icloud.test")});
  const auto got = fetch(30);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& m) { return m.account_id == "i"; }), 500);
  for (auto& p : payloads("inbox:fetch:account")) {
    if (p["status"] != "ok") continue;
    if (p["accountId"] == "i") {
      EXPECT_EQ(p.value("capped", 0), 500) << p.dump();
      // The 500th newest, to the second of its internal date.
      EXPECT_EQ(p.value("oldestMs", std::int64_t{0}), static_cast<std::int64_t>(now - 60 * 500) * 1000) << p.dump();
    } else {
      EXPECT_FALSE(p.contains("capped")) << p.dump();
      EXPECT_FALSE(p.contains("oldestMs")) << p.dump();
    }
  }
}

TEST_F(InboxFetch, AccountSelection) {
  // Without a password a chosen account sends "fetching" and then an error, so the opening events
  // alone tell which accounts were chosen.
  save({stored_account("a", "ann@icloud.test", "icloud", ""), stored_account("b", "bob@icloud.test", "icloud", ""),
        stored_account("d", "dan@icloud.test", "icloud", "", false)});
  struct Case {
    std::optional<std::vector<std::string>> ids;
    std::vector<std::string> fetched;
  };
  // No selection and an empty list both mean all enabled accounts. A list with ids narrows that
  // set: unknown ids are ignored, and a list that matches nothing fetches nothing instead of
  // falling back to all.
  const std::vector<Case> cases = {
      {std::nullopt, {"a", "b"}},
      {std::vector<std::string>{}, {"a", "b"}},
      {std::vector<std::string>{"b", "zzz"}, {"b"}},
      {std::vector<std::string>{"d"}, {}},  // disabled, even when named
      {std::vector<std::string>{"zzz"}, {}},
  };
  for (const auto& c : cases) {
    const auto skip = events().size();
    EXPECT_TRUE(fetch(7, c.ids).empty());
    std::vector<std::string> fetched;
    std::vector<double> progress;
    auto all = events();
    for (std::size_t i = skip; i < all.size(); ++i) {
      if (all[i].first == "inbox:fetch:account" && all[i].second["status"] == "fetching")
        fetched.push_back(all[i].second["accountId"]);
      if (all[i].first == "inbox:fetch:progress") progress.push_back(all[i].second["fraction"]);
    }
    // Accounts run side by side, so their opening events have no fixed order.
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, c.fetched);
    if (c.fetched.empty()) {
      EXPECT_EQ(progress, (std::vector<double>{0.0, 1.0}));
    }
  }
}

// An account list that cannot be read (an I/O error, not damage) is the
// command's error with its reason, never an empty inbox.
TEST_F(InboxFetch, AnUnreadableAccountListIsAnError) {
  using FailOpens = void (*)(const char*, int, int);
  // The function comes from a library loaded through LD_PRELOAD, so it is looked up at run time; a
  // direct call would not link without it.
  auto fail = reinterpret_cast<FailOpens>(::dlsym(RTLD_DEFAULT, "tandrel_fail_opens"));
  if (!fail) GTEST_SKIP() << "run without the failing-open shim in LD_PRELOAD";
  save({stored_account("a", "ann@icloud.test", "icloud", "")});
  // Switched on after the list is saved and off again right after the one command, so that the
  // save and the later fetch open the file normally.
  fail("/accounts.json", 100, EIO);
  auto r = run(mail::fetch_inbox_messages(app_, 7, std::nullopt));
  fail("/accounts.json", 0, 0);
  ASSERT_FALSE(r) << r->size() << " messages";
  EXPECT_TRUE(r.error().starts_with("Could not read the account list: ")) << r.error();
  EXPECT_NE(r.error().find("Input/output error"), std::string::npos) << r.error();
  // No account was announced, so the command failed before it opened any. It also means that the
  // two events checked at the end come from the second fetch.
  EXPECT_TRUE(account_events().empty());
  // The list was left where it was.
  EXPECT_EQ(fetch(7).size(), 0u);
  EXPECT_EQ(account_events(), std::vector<std::string>({"a:fetching", "a:error"}));  // no password stored
}

// URL-safe Base64 without padding, as the Gmail API sends it.
std::string b64url(const std::string& bytes) {
  std::string out;
  for (char c : util::base64_encode(bytes)) {
    if (c == '=') continue;
    out += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

std::string gmail_reply(const std::string& raw, json labels = json::array({"INBOX"}), bool padded = false) {
  auto text = b64url(raw);
  // Padded Base64 comes in groups of four: a 25-byte message gives 34 characters, and two "="
  // bring it to 36. The decoder has to take both forms.
  if (padded)
    while (text.size() % 4) text += '=';
  return json{{"raw", text}, {"threadId", "t-1"}, {"labelIds", labels}}.dump();
}

TEST(GmailRecord, BuiltFromTheRawReply) {
  const std::string raw =
      "From: Shop <news@shop.test>\r\nSender: NEWS@shop.test\r\nTo: me@gmail.test\r\nSubject: =?UTF-8?Q?Sale_=E2=82=AC?=\r\n"
      "List-Id: <deals.shop.test>\r\nList-Unsubscribe: <https://shop.test/u?x=1>\r\n\r\nBody text\r\n";
  auto m = gmail::record_from_raw_reply("acc", "gm-1", gmail_reply(raw, json::array({"INBOX", "UNREAD"})), false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->account_id, "acc");
  EXPECT_EQ(m->message_id, "gm-1");
  EXPECT_EQ(m->thread_id, "t-1");
  EXPECT_FALSE(m->is_read);
  // A Gmail record carries no IMAP position: the sequence number is 0 and both UID fields are
  // empty, so message_id is what names the message.
  EXPECT_EQ(m->seq, 0u);
  EXPECT_FALSE(m->uid);
  EXPECT_FALSE(m->uid_validity);
  // In the Q encoding "_" is a space, and E2 82 AC are the UTF-8 bytes of the euro sign.
  EXPECT_EQ(m->subject, "Sale €");
  EXPECT_EQ(m->list_id, "deals.shop.test");
  EXPECT_EQ(m->unsubscribe_links, std::vector<std::string>{"https://shop.test/u?x=1"});
  EXPECT_FALSE(m->cc);
  // A Sender that differs from From (here: a bare address against a named one) is kept.
  EXPECT_EQ(m->sender, "NEWS@shop.test");

  struct Case {
    std::string name, raw;
    json labels;
    bool padded;
    bool record;
    std::optional<std::string> sender;
    std::string from;
    bool is_read;
  };
  // A Sender that equals From apart from letter case is dropped; without a From it is ignored, and
  // from stays empty.
  const std::vector<Case> cases = {
      {"sender same as from but case", "From: a@x.test\r\nSender: A@X.TEST\r\n\r\nb\r\n", json::array(), false, true,
       std::nullopt, "a@x.test", true},
      {"no from: sender ignored", "Sender: s@x.test\r\nSubject: hi\r\n\r\nb\r\n", json::array(), false, true,
       std::nullopt, "", true},
      {"padded base64 also decodes", "From: a@x.test\r\n\r\nbody!\r\n", json::array({"UNREAD"}), true, true,
       std::nullopt, "a@x.test", false},
      {"labels missing counts as read", "From: a@x.test\r\n\r\nb\r\n", json(nullptr), false, true, std::nullopt,
       "a@x.test", true},
  };
  for (const auto& c : cases) {
    auto reply = json::parse(gmail_reply(c.raw, c.labels, c.padded));
    // A null in the table stands for a reply without the key, so the key is erased instead of
    // being sent as null.
    if (c.labels.is_null()) reply.erase("labelIds");
    auto r = gmail::record_from_raw_reply("acc", "id", reply.dump(), false);
    ASSERT_EQ(r.has_value(), c.record) << c.name;
    EXPECT_EQ(r->sender, c.sender) << c.name;
    EXPECT_EQ(r->from, c.from) << c.name;
    EXPECT_EQ(r->is_read, c.is_read) << c.name;
  }
  // In turn: no JSON at all, an error object without "raw", text that is not Base64, and a "raw"
  // of the wrong type. Each has to give no record instead of an exception.
  for (const std::string bad : {"not json", R"({"error":{"code":404}})", R"({"raw":"***"})", R"({"raw":5})"})
    EXPECT_FALSE(gmail::record_from_raw_reply("acc", "id", bad, false)) << bad;
}

TEST_F(InboxFetch, GmailChunksOfTwentyAndTheirProgress) {
  save({stored_account("g", "me@gmail.test", "gmail", "refresh"), stored_account("o", "me@outlook.test", "outlook", "r")});
  std::string query;
  std::atomic<int> in_flight{0}, most{0};
  FakeProvider::Ops ops;
  ops.token = [](Account) -> mail::Await<std::string> { co_return std::string("access"); };
  ops.list = [&](std::string token, std::uint32_t days,
                 std::uint32_t max) -> mail::Await<std::vector<provider::ListedMessage>> {
    // The arguments are kept as text so that one comparison covers them: the 365 days asked for
    // arrive as 90, the bound as 500, and the token is the one ops.token gave.
    query = "in:inbox newer_than:" + std::to_string(days) + "d max=" + std::to_string(max) + " token=" + token;
    std::vector<provider::ListedMessage> ids;
    // 45 ids make chunks of 20, 20 and 5.
    for (int i = 0; i < 45; ++i) ids.push_back({"m" + std::to_string(i)});
    co_return ids;
  };
  ops.fetch = [&](std::string, provider::ListedMessage entry,
                  std::string account_id) -> asio::awaitable<provider::ListedFetch> {
    int now = ++in_flight;
    // Raises the peak without a lock: if another fetch changed it first, the exchange fails and
    // reloads seen, and the loop tries again until now is no longer higher.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Each fetch holds its place for 5 ms so that those started together overlap; if they returned
    // at once, a chunk larger than 20 might go unseen.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
    --in_flight;
    if (entry.id == "m7") co_return std::nullopt;  // skipped without trace
    co_return gmail::record_from_raw_reply(
        account_id, entry.id, gmail_reply("From: a@x.test\r\nSubject: " + entry.id + "\r\n\r\nb\r\n"), false);
  };
  provider::install(std::make_shared<FakeProvider>("gmail", std::move(ops)));
  // Outlook has no services yet: a clear error, the others go on.
  auto got = fetch(365);
  EXPECT_EQ(query, "in:inbox newer_than:90d max=500 token=access");
  ASSERT_EQ(got.size(), 44u);
  EXPECT_EQ(got[0].subject, "m0");
  // The skipped m7 leaves no gap: 45 ids give 44 messages, and m8 moves up to index 7 with the
  // order kept.
  EXPECT_EQ(got[7].subject, "m8");
  EXPECT_EQ(got[43].subject, "m44");
  EXPECT_LE(most.load(), 20);
  // Two accounts: gmail has base 0 and span 0.5.
  auto f = fractions();
  // The opening 0 and the closing 1 belong to the whole command and are filtered out. The three
  // values left follow the chunks: 20, 40 and 45 of 45 done, times 0.5, or about 0.222, 0.444 and
  // 0.5. The skipped m7 counts as done.
  std::vector<double> gmail_steps;
  for (double v : f)
    if (v > 0 && v < 1) gmail_steps.push_back(v);
  ASSERT_EQ(gmail_steps.size(), 3u);
  EXPECT_DOUBLE_EQ(gmail_steps[0], 0.5 * 20 / 45);
  EXPECT_DOUBLE_EQ(gmail_steps[1], 0.5 * 40 / 45);
  EXPECT_DOUBLE_EQ(gmail_steps[2], 0.5);
  for (auto& p : payloads("inbox:fetch:account")) {
    if (p["accountId"] == "o" && p["status"] == "error") {
      EXPECT_EQ(p["error"], "Outlook support is not available in this build");
    }
    if (p["accountId"] == "g" && p["status"] == "ok") {
      EXPECT_EQ(p["count"], 44);
    }
  }
}

TEST_F(InboxFetch, RefusedRefreshTokenNeedsReauthorization) {
  save({stored_account("g", "me@gmail.test", "gmail", "refresh")});
  FakeProvider::Ops ops;
  // This error from the token step is what moves the account to needs_reauth; the fetch itself
  // still succeeds, with no messages.
  ops.token = [](Account) -> mail::Await<std::string> { co_return std::unexpected(std::string("REFRESH_EXPIRED")); };
  provider::install(std::make_shared<FakeProvider>("gmail", std::move(ops)));
  EXPECT_TRUE(fetch(3).empty());
  EXPECT_EQ(list()[0].status, "needs_reauth");
  // Both kinds of event go into one list because their order matters: the new status has to be
  // announced after the account opens and before its closing error.
  std::vector<std::string> order;
  for (const auto& [name, p] : events())
    if (name == "account:status" || name == "inbox:fetch:account")
      order.push_back(name + ":" + p.value("status", ""));
  EXPECT_EQ(order, (std::vector<std::string>{"inbox:fetch:account:fetching", "account:status:needs_reauth",
                                             "inbox:fetch:account:error"}));
  EXPECT_EQ(payloads("account:status")[0], (json{{"id", "g"}, {"status", "needs_reauth"},
                                                  {"message", "Re-authorization required"}}));
}

}  // namespace
