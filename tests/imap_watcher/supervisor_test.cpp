#include "accounts/watchers.h"

#include "app/commands.h"
#include "app/dispatcher.h"
#include "spine/emitters.h"
#include "app/setup.h"
#include "imap/provider.h"
#include "app/frontend_ready.h"
#include "watch_env.h"

#include <gtest/gtest.h>

#include <map>

using namespace std::chrono_literals;
using namespace watch_env;

namespace {

Env* const env = static_cast<Env*>(::testing::AddGlobalTestEnvironment(
    new Env({"sup-a@mail.test", "sup-b@mail.test", "sup-c@mail.test"})));

// Gmail and Outlook watchers that only record what happens to them, in one
// sequence shared with the "account:status" events.
class FakeProviders {
 public:
  FakeProviders() {
    sink_ = spine::add_event_sink([this](const std::string& name, const nlohmann::ordered_json& p) {
      if (name == "account:status" && p.at("message").is_string())
        record("status:" + p.at("id").get<std::string>() + ":" + p.at("message").get<std::string>());
    });
  }
  ~FakeProviders() {
    spine::remove_event_sink(sink_);
    provider::uninstall("gmail");
    provider::uninstall("outlook");
  }
  void install();
  spine::TaskHandle task(const accounts::Account& a) {
    record("start:" + a.id);
    return spine::TaskHandle{[this, id = a.id] { record("stop:" + id); }, 0};
  }
  std::vector<std::string> sequence() {
    std::lock_guard lock(mutex_);
    return sequence_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sequence_.clear();
  }

 private:
  void record(std::string s) {
    std::lock_guard lock(mutex_);
    sequence_.push_back(std::move(s));
  }
  int sink_;
  std::mutex mutex_;
  std::vector<std::string> sequence_;
};

// A provider whose watcher only records its start and stop.
class Watching final : public provider::MailProvider {
 public:
  Watching(std::string kind, FakeProviders& fakes) : MailProvider(std::move(kind)), fakes_(fakes) {}
  bool has_watcher() const override { return true; }
  std::optional<spine::TaskHandle> start_watcher(const spine::AppHandle&, const accounts::Account& a) override {
    return fakes_.task(a);
  }

 private:
  FakeProviders& fakes_;
};

void FakeProviders::install() {
  for (const char* kind : {"gmail", "outlook"}) provider::install(std::make_shared<Watching>(kind, *this));
}

accounts::Account provider_account(const std::string& id, const std::string& provider, bool enabled = true) {
  accounts::Account a;
  a.id = id;
  a.provider = provider;
  a.email = id + "@example.com";
  a.status = "connected";
  a.enabled = enabled;
  a.password = "refresh-" + id;
  return a;
}

std::vector<std::string> running(spine::AppState& state) {
  return state.watchers.with([](auto& map) {
    std::vector<std::string> ids;
    for (auto& [id, task] : map) ids.push_back(id);
    return ids;
  });
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No mark write of an earlier case may land in this one.
    accounts::reset_account_store_for_tests();
    imap::set_watch_timings(quick_timings());
    provider::install(imap::make_icloud_provider());
  }
  void TearDown() override {
    for (auto& id : running(data.state)) accounts::stop_account_watcher(data.state, id);
    imap::set_watch_timings({});
  }
  DataDir data;
  EventCapture events;
  FakeProviders fakes;
};

// The interface's ready call, twice: one watcher per enabled account, the
// second call starts nothing; disabling or removing an account stops it.
TEST_F(SupervisorTest, FrontendReadyTwiceStartsOneWatcherPerEnabledAccount) {
  fakes.install();
  data.save({icloud_account("a", "sup-a@mail.test"), provider_account("g", "gmail"),
             provider_account("o", "outlook", false), [] {
               auto b = icloud_account("b", "sup-b@mail.test");
               b.enabled = false;
               return b;
             }()});
  app::frontend_ready(data.handle);
  app::frontend_ready(data.handle);
  EXPECT_EQ(running(data.state), (std::vector<std::string>{"a", "g"}));
  EXPECT_EQ(fakes.sequence(), (std::vector<std::string>{"start:g"}));
  EXPECT_EQ(accounts::ensure_enabled_watchers(data.handle), 0u);
  std::string log = peers::read_file(Env::data_dir + "/logs/tandrel.log");
  EXPECT_NE(log.find("stage=frontend_ready watchers_started=2"), std::string::npos);
  EXPECT_NE(log.find("stage=frontend_ready watchers_started=0"), std::string::npos);

  // The iCloud watcher runs with the password from the keyring.
  ASSERT_TRUE(events.wait_count(is_status("a", "connected"), 1));
  EXPECT_EQ(events.named("account:status", "id", "a").size(), 2u);  // connecting, connected
  EXPECT_TRUE(events.named("account:status", "id", "b").empty());

  // Disable the iCloud account, remove the Gmail one.
  auto list = data.load();
  list[0].enabled = false;
  list.erase(list.begin() + 1);
  data.save(list);
  data.state.gmail_tokens.with([](auto& m) { m["g"] = {"token", 1}; });
  data.state.outlook_tokens.with([](auto& m) { m["g"] = {"token", 1}; });
  accounts::stop_account_watcher(data.state, "a");
  accounts::stop_account_watcher(data.state, "g");
  EXPECT_TRUE(running(data.state).empty());
  EXPECT_EQ(fakes.sequence(), (std::vector<std::string>{"start:g", "stop:g"}));
  EXPECT_FALSE(data.state.gmail_tokens.with([](auto& m) { return m.contains("g"); }));
  EXPECT_FALSE(data.state.outlook_tokens.with([](auto& m) { return m.contains("g"); }));
  // The stopped iCloud watcher sees no more mail.
  Env::peer->deliver("sup-a@mail.test", message("After disable"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(events.count_subject("a", "After disable"), 0u);
  EXPECT_EQ(accounts::ensure_enabled_watchers(data.handle), 0u);
}

// A watcher stopped through the supervisor, as disabling or removing its
// account does, leaves the marks it moved in the account list at once, not
// at the next timed write (an hour away here), which a program that quits
// or an account list read from the file would miss.
TEST_F(SupervisorTest, StoppingAWatcherWritesTheMarksItMoved) {
  accounts::set_mark_write_interval_for_tests(std::chrono::hours(1));
  struct Restore {
    ~Restore() { accounts::set_mark_write_interval_for_tests(accounts::kMarkWriteInterval); }
  } restore;
  Env::peer->deliver("sup-c@mail.test", message("Before the start"));
  auto account = icloud_account("c", "sup-c@mail.test");
  data.save({account});
  accounts::start_account_watcher(data.handle, account);
  ASSERT_TRUE(events.wait_count(is_named("mail:catchup", "c"), 1));
  std::this_thread::sleep_for(300ms);  // the catch-up's own marks are in
  const auto caught_up = data.load("c").last_polled_at;
  // Mail after the catch-up moves the marks, which wait for the timed write.
  Env::peer->deliver("sup-c@mail.test", message("After the catch-up"));
  ASSERT_TRUE(events.wait_count(
      [](const Event& e) {
        return e.name == "mail:new" && e.payload.value("subject", std::string()) == "After the catch-up";
      },
      1));
  auto moved = data.load("c");  // with the marks not written yet
  for (int i = 0; i < 250 && moved.last_polled_at == caught_up; ++i) {
    std::this_thread::sleep_for(20ms);
    moved = data.load("c");
  }
  ASSERT_NE(moved.last_polled_at, caught_up);
  ASSERT_TRUE(moved.last_polled_at);
  const auto writes = accounts::account_file_replacements_for_tests();

  accounts::stop_account_watcher(data.state, "c");
  for (int i = 0; i < 250 && accounts::account_file_replacements_for_tests() == writes; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(accounts::account_file_replacements_for_tests(), writes) << "the stop wrote nothing";
  accounts::discard_pending_marks_for_tests();
  const auto stored = data.load("c");
  ASSERT_TRUE(stored.last_polled_at);
  EXPECT_GE(*stored.last_polled_at, *moved.last_polled_at);
  EXPECT_EQ(stored.catchup_since_ms, moved.catchup_since_ms);
}

// Until their providers have watchers, Gmail and Outlook accounts get no
// task, no entry and no "connecting", and are not counted as started.
TEST_F(SupervisorTest, AccountsWithoutAProviderWatcherGetNoTask) {
  data.save({provider_account("g", "gmail"), provider_account("o", "outlook")});
  EXPECT_EQ(accounts::ensure_enabled_watchers(data.handle), 0u);
  EXPECT_EQ(accounts::restart_enabled_watchers(data.handle), 0u);
  EXPECT_TRUE(running(data.state).empty());
  EXPECT_TRUE(events.named("account:status").empty());
  // A watcher that answers no stop function counts as no task either.
  class NoStop final : public provider::MailProvider {
   public:
    NoStop() : MailProvider("gmail") {}
    bool has_watcher() const override { return true; }
    std::optional<spine::TaskHandle> start_watcher(const spine::AppHandle&, const accounts::Account&) override {
      return spine::TaskHandle{};
    }
  };
  provider::install(std::make_shared<NoStop>());
  EXPECT_EQ(accounts::ensure_enabled_watchers(data.handle), 0u);
  EXPECT_TRUE(running(data.state).empty());
}

TEST_F(SupervisorTest, StartingAgainReplacesAndStopsTheOlderTask) {
  fakes.install();
  auto g = provider_account("g", "gmail");
  accounts::start_account_watcher(data.handle, g);
  auto first = data.state.watchers.with([](auto& m) { return m.at("g").generation; });
  accounts::start_account_watcher(data.handle, g);
  auto second = data.state.watchers.with([](auto& m) { return m.at("g").generation; });
  EXPECT_NE(first, second);
  EXPECT_EQ(running(data.state), (std::vector<std::string>{"g"}));
  EXPECT_EQ(fakes.sequence(), (std::vector<std::string>{"start:g", "start:g", "stop:g"}));
  // Disabled: nothing starts. An id without a watcher still loses its tokens.
  accounts::start_account_watcher(data.handle, provider_account("d", "gmail", false));
  EXPECT_EQ(running(data.state), (std::vector<std::string>{"g"}));
  data.state.gmail_tokens.with([](auto& m) { m["x"] = {"token", 1}; });
  data.state.outlook_tokens.with([](auto& m) { m["x"] = {"token", 1}; });
  accounts::stop_account_watcher(data.state, "x");
  EXPECT_TRUE(data.state.gmail_tokens.with([](auto& m) { return m.empty(); }));
  EXPECT_TRUE(data.state.outlook_tokens.with([](auto& m) { return m.empty(); }));
}

// A wake from sleep restarts every enabled watcher: all old ones stopped
// first, then for each in list order "connecting" just before its start; a
// disabled account's recorded task is left alone.
TEST_F(SupervisorTest, WakeRestartsEveryEnabledWatcher) {
  fakes.install();
  data.save({icloud_account("c", "sup-c@mail.test"), provider_account("g", "gmail"), provider_account("o", "outlook"),
             provider_account("d", "gmail", false)});
  ASSERT_EQ(accounts::ensure_enabled_watchers(data.handle), 3u);
  accounts::start_account_watcher(data.handle, provider_account("d", "gmail"));  // recorded before it was disabled
  ASSERT_TRUE(events.wait_count(is_status("c", "connected"), 1));
  fakes.clear();

  app::SetupHooks hooks;
  hooks.restart_enabled_watchers = [](const spine::AppHandle& h) { return accounts::restart_enabled_watchers(h); };
  app::handle_run_event(data.handle, hooks, app::RunEvent::Resumed);

  const std::string why = ":Reconnecting after network restoration";
  EXPECT_EQ(fakes.sequence(), (std::vector<std::string>{"stop:g", "stop:o", "status:c" + why, "status:g" + why,
                                                        "start:g", "status:o" + why, "start:o"}));
  EXPECT_EQ(running(data.state), (std::vector<std::string>{"c", "d", "g", "o"}));
  // The iCloud watcher comes back: a second connected after the restart.
  ASSERT_TRUE(events.wait_count(is_status("c", "connected"), 2));
  auto c_status = events.named("account:status", "id", "c");
  std::vector<std::string> seen;
  for (auto& e : c_status) seen.push_back(e.payload.at("status"));
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connected", "connecting", "connecting", "connected"}));
}

// The restart asked for by the interface says why: the network came back,
// or the model answers again and missed mail is announced again.
TEST_F(SupervisorTest, ARestartSaysWhy) {
  struct Case {
    app::json args;
    std::string why;
  };
  const Case cases[] = {
      {app::json::object(), ":Reconnecting after network restoration"},
      {{{"reason", "model_answers"}}, ":Reconnecting to announce mail again now that the model answers"},
  };
  fakes.install();
  data.save({provider_account("g", "gmail")});
  ASSERT_EQ(accounts::ensure_enabled_watchers(data.handle), 1u);
  app::Dispatcher d;
  app::register_watchers_commands(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    fakes.clear();
    ASSERT_TRUE(d.dispatch(data.handle, "restart_active_watchers", c.args, [](const app::CommandResult&) {}));
    EXPECT_EQ(fakes.sequence(), (std::vector<std::string>{"stop:g", "status:g" + c.why, "start:g"}));
  }
}

TEST_F(SupervisorTest, CommandsAnswerNull) {
  app::Dispatcher d;
  app::register_watchers_commands(d);
  for (const std::string name : {"ensure_active_watchers", "restart_active_watchers"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(app::command_kind(name), app::CommandKind::Sync);
    std::optional<app::CommandResult> answer;
    ASSERT_TRUE(d.dispatch(data.handle, name, app::json::object(), [&](const app::CommandResult& r) { answer = r; }));
    ASSERT_TRUE(answer && *answer);
    EXPECT_TRUE((*answer)->is_null());
  }
}

}  // namespace
