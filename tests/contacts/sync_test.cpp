// The sync queue, its worker and the per-account sync, with a private Secret
// Service behind the account list and scripted contact readers in place of
// the providers' (which talk to services of their own).
#include "account_list/account_store.h"
#include "account_list/keyring_env.h"
#include "contacts/queue.h"
#include "contacts/store.h"
#include "contacts/sync.h"
#include "platform/runtime/runtime.h"
#include "provider/provider.h"
#include "spine/events.h"
#include "spine/stored_file.h"

#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

using accounts::Account;
using accounts_test::KeyringEnvironment;
using contacts::ContactState;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Registered while statics are being initialised, so it is in place before main starts the tests;
// gtest owns the object from then on. The variable only gives the call somewhere to run.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// What one account's address book answers.
struct Script {
  // Handed back as it stands on success. Its size is also the number given for all three counts of
  // the progress report.
  std::vector<provider::RawContact> contacts{};
  // Returned after the progress report and after any hold, so a failing read has still reported
  // progress once.
  std::optional<std::string> error{};
  // Left empty, the read says nothing about scope. The sync then takes the scope as granted for a
  // provider that has one (outlook below) and leaves the account's field empty for icloud.
  std::optional<bool> scope{};
  // Wait for release() before the progress report (a cancel then stops the
  // read) or after it (the read then ends normally).
  bool hold_before_progress = false;
  bool hold_after_progress = false;
};

// Shared by the test thread and the reader coroutines. The mutex guards the map alone; the
// counters are atomic so the test can poll them while a read is suspended. Once released is set it
// stays set for the rest of the test, so a later run with the same holding script passes straight
// through.
struct Scripts {
  std::mutex mutex;
  std::map<std::string, Script> by_email;
  std::atomic<int> holding{0};
  std::atomic<bool> released{false};
  std::atomic<int> reads{0};
  std::atomic<int> concurrent{0};
  std::atomic<int> max_concurrent{0};
};

// Parks a reader by polling a timer instead of blocking, which leaves the executor's thread free
// for other work during the hold. The holding count goes up before the first check of released,
// and that is what wait_holding watches for.
asio::awaitable<void> wait_until_released(Scripts& s) {
  s.holding++;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!s.released.load()) {
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  s.holding--;
}

// The account and the progress callback are taken by value because they must live in the
// coroutine's frame across the suspensions. Steps run in a fixed order: copy the script, count the
// read, hold, report progress, hold, then fail or answer.
asio::awaitable<std::expected<provider::ContactRead, std::string>> scripted_read(Scripts* s, Account account,
                                                                                provider::ContactProgress progress) {
  // The script is copied in a scope of its own so the mutex is free before the first co_await;
  // held across a suspension, it would block script() and might be unlocked on another thread. An
  // address with no script gets a default one here: no contacts, no error, no stated scope.
  Script script;
  {
    std::lock_guard lock(s->mutex);
    script = s->by_email[account.email];
  }
  s->reads++;
  int now = ++s->concurrent;
  // Raises the maximum without a lock. A failed exchange reloads seen and the condition is tested
  // again: with now 2 and seen 1 it stores 2, but if another reader has stored 3 meanwhile, seen
  // becomes 3 and the loop ends.
  for (int seen = s->max_concurrent; now > seen && !s->max_concurrent.compare_exchange_weak(seen, now);) {
  }
  // Lowers the concurrent count on whichever way the coroutine ends: aborted, failed, finished, or
  // destroyed while suspended.
  struct Leave {
    Scripts* s;
    ~Leave() { s->concurrent--; }
  } leave{s};
  if (script.hold_before_progress) co_await wait_until_released(*s);
  // A true answer from progress means stop. A cancel made during the first hold is therefore
  // noticed here and turns into ABORTED, while one made during the second hold comes too late for
  // the reader to see.
  if (progress(script.contacts.size(), script.contacts.size(), script.contacts.size()))
    co_return std::unexpected(std::string("ABORTED"));
  if (script.hold_after_progress) co_await wait_until_released(*s);
  if (script.error) co_return std::unexpected(*script.error);
  co_return provider::ContactRead{script.contacts, script.scope};
}

class ScriptedReader final : public provider::MailProvider {
 public:
  ScriptedReader(std::string kind, bool scoped, Scripts* scripts)
      : MailProvider(std::move(kind)), scoped_(scoped), scripts_(scripts) {}
  // An ordinary function that passes on the awaitable of scripted_read. The coroutine keeps the
  // Scripts pointer and not this object, so the Scripts must outlive the read; TearDown waits for
  // the worker for that reason.
  provider::Result<provider::ContactRead> read_contacts(spine::AppHandle, Account account,
                                                        provider::ContactProgress progress) override {
    return scripted_read(scripts_, std::move(account), std::move(progress));
  }
  // True for gmail and outlook and false for icloud, as SetUp installs them. The tests expect the
  // stored scope field to stay empty where this is false, whatever the read returned.
  bool has_contacts_scope() const override { return scoped_; }

 private:
  bool scoped_;
  Scripts* scripts_;
};

// Fields not set here keep their defaults, and the tests rely on those defaults making the account
// eligible for sync: an account is taken out of a run by clearing enabled or
// contacts_sync_enabled.
Account account(const std::string& id, const std::string& provider, const std::string& email) {
  Account a;
  a.id = id;
  a.provider = provider;
  a.email = email;
  a.status = "connected";
  return a;
}

provider::RawContact person(const std::string& name, const std::string& email) { return {name, {email}, std::nullopt}; }

class ContactSync : public ::testing::Test {
 protected:
  // The secret and account stores keep state for the whole process, so both are reset before the
  // test gets its own directory and an empty AppState.
  void SetUp() override {
    accounts::reset_secret_state_for_tests();
    accounts::reset_account_store_for_tests();
    // Must be a writable array, because mkdtemp replaces the X characters in place and returns a
    // pointer to the same buffer. Assigning it to dir_ copies the name before the array goes away.
    char templ[] = "/tmp/tandrel-contacts-XXXXXX";
    dir_ = ::mkdtemp(templ);
    app_.state = &state_;
    app_.data_dir = dir_;
    // install hands back the provider it displaced, or null if there was none; these are kept so
    // TearDown can put them back.
    for (const char* kind : {"gmail", "outlook", "icloud"})
      previous_.push_back(provider::install(std::make_shared<ScriptedReader>(kind, std::string(kind) != "icloud", &scripts_)));
    // Called on whichever thread emits, usually the worker's, hence the lock. The filter drops
    // events the tests do not compare, so exact lists of names stay stable.
    sink_ = spine::add_event_sink([this](const std::string& name, const ordered_json& payload) {
      if (!name.starts_with("contacts:") && name != "account:updated") return;
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(name, payload);
    });
  }
  // The order matters. Releasing first lets a held reader finish, and waiting for the worker comes
  // next because it still uses the sink, the providers and state_. Only then are those taken down
  // and the directory removed.
  void TearDown() override {
    scripts_.released = true;
    wait_idle();
    spine::remove_event_sink(sink_);
    for (const char* kind : {"gmail", "outlook", "icloud"}) provider::uninstall(kind);
    for (auto& p : previous_)
      if (p) provider::install(p);
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Replaces the whole account list, so leaving an account out of the argument removes it.
  void save(const std::vector<Account>& list) {
    auto saved = accounts::save_accounts(app_, list);
    ASSERT_TRUE(saved) << saved.error();
  }
  // Throws instead of using ASSERT, which can only be used in functions returning void; gtest
  // reports the exception as a failure of the test.
  std::vector<Account> list() {
    auto l = accounts::load_accounts(app_);
    if (!l) throw std::runtime_error(l.error());
    return *l;
  }
  // Loads the list anew on each call, so a test sees what the worker has saved since the last
  // look.
  Account stored(const std::string& id) {
    for (auto& a : list())
      if (a.id == id) return a;
    throw std::runtime_error("no account " + id);
  }
  // Takes effect with the next read of that address. A read already under way has its own copy and
  // does not notice.
  void script(const std::string& email, Script s) {
    std::lock_guard lock(scripts_.mutex);
    scripts_.by_email[email] = std::move(s);
  }

  // Returns a copy taken under the lock, so a test can go through it while the worker goes on
  // emitting. The default prefix leaves out account:updated.
  std::vector<std::pair<std::string, ordered_json>> events(const std::string& prefix = "contacts:") {
    std::lock_guard lock(events_mutex_);
    std::vector<std::pair<std::string, ordered_json>> out;
    for (const auto& e : events_)
      if (e.first.starts_with(prefix)) out.push_back(e);
    return out;
  }
  // events() matches by prefix, so the exact comparison is needed to drop longer names that merely
  // begin with this one. The payloads keep the order in which they were emitted.
  std::vector<ordered_json> payloads(const std::string& name) {
    std::vector<ordered_json> out;
    for (const auto& [n, p] : events(name))
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& [n, p] : events()) out.push_back(n);
    return out;
  }
  // Polls every 2 ms for up to 20 seconds. On a timeout the ASSERT records the failure and returns
  // from this helper only; the calling test carries on with its next line.
  template <class Pred>
  void wait_for(Pred pred, const char* what) {
    for (auto end = std::chrono::steady_clock::now() + 20s; !pred();) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "timed out waiting for " << what;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Here n counts the runs ended since the test began, not new ones, so the second run is awaited
  // with 2. Completed and canceled runs both count.
  void wait_runs(std::size_t n) {
    wait_for([&] { return payloads("contacts:sync_completed").size() + payloads("contacts:sync_canceled").size() >= n; },
             "the end of a run");
  }
  // Returns once a reader is parked, which needs a script with a hold and released still false.
  // From then on the test can act in the middle of a known sync.
  void wait_holding() {
    wait_for([&] { return scripts_.holding.load() > 0; }, "a reader to hold");
  }
  // An end event does not by itself show that the worker has stopped. Tests that start a second
  // run wait here first, since a call made while the worker is running joins that run instead of
  // starting one.
  void wait_idle() {
    wait_for([&] { return !state_.contacts_worker_running.load(); }, "the worker to end");
  }
  std::deque<std::string> queue() { return state_.contacts_queue.with([](auto& q) { return q; }); }

  // Runs the coroutine on the runtime's executor and blocks the test thread until it ends. An
  // exception from the task comes out of get().
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
  }

  std::string dir_;
  spine::AppState state_;
  spine::AppHandle app_;
  Scripts scripts_;

 private:
  std::vector<std::shared_ptr<provider::MailProvider>> previous_;
  int sink_ = 0;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, ordered_json>> events_;
};

}  // namespace

// Five accounts are saved, one switched off and one with contact sync off, which leaves three for
// the run. The first is held so that the second sync_all arrives while all three are already
// scheduled.
TEST_F(ContactSync, SyncAllRunsEligibleAccountsInOrderWithOneWorkerAndReportsEveryStep) {
  Account off = account("d", "gmail", "off@gmail.test");
  off.enabled = false;
  Account nosync = account("n", "outlook", "nosync@outlook.test");
  nosync.contacts_sync_enabled = false;
  save({account("g", "gmail", "me@gmail.test"), off, account("o", "outlook", "me@outlook.test"), nosync,
        account("i", "icloud", "me@icloud.test")});
  script("me@gmail.test", {.contacts = {person("Ann", "Ann@x.test"), person("", " bob@x.test")}, .scope = false, .hold_before_progress = true});
  script("me@outlook.test", {.contacts = {person("Ann Smith", "ann@x.test")}});
  // The second entry has only a blank address. It counts towards fetched, which is 2 for this
  // account, but no contact is stored for it.
  script("me@icloud.test", {.contacts = {person("Cy", "cy@x.test"), {"none", {" "}, std::nullopt}}});

  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_holding();
  ASSERT_TRUE(contacts::contacts_sync_all(app_));  // everything is scheduled already
  scripts_.released = true;
  wait_runs(1);

  // Compared as one exact sequence, so an interleaved account or a second start would show. The
  // absence of contacts:sync_queue_appended proves that the repeated sync_all added nothing.
  EXPECT_EQ(names(), (std::vector<std::string>{
                         "contacts:sync_started",
                         "contacts:sync_account_started", "contacts:sync_account_progress", "contacts:sync_account_completed",
                         "contacts:sync_account_started", "contacts:sync_account_progress", "contacts:sync_account_completed",
                         "contacts:sync_account_started", "contacts:sync_account_progress", "contacts:sync_account_completed",
                         "contacts:sync_completed"}));
  EXPECT_EQ(payloads("contacts:sync_started")[0].dump(),
            R"({"accountEmails":["me@gmail.test","me@outlook.test","me@icloud.test"],"totalAccounts":3})");
  EXPECT_EQ(payloads("contacts:sync_account_started")[1].dump(),
            R"({"accountEmail":"me@outlook.test","index":1,"provider":"outlook","total":3})");
  EXPECT_EQ(payloads("contacts:sync_account_progress")[0].dump(),
            R"({"accountEmail":"me@gmail.test","fetched":2,"provider":"gmail","total":2,"valid":2})");
  auto completed = payloads("contacts:sync_account_completed");
  EXPECT_EQ(completed[2].dump(),
            R"({"accountEmail":"me@icloud.test","error":null,"fetched":2,"index":2,"provider":"icloud","total":3})");
  // A maximum of 1 shows that the reads never overlapped, and three reads show that no account was
  // read twice.
  EXPECT_EQ(scripts_.max_concurrent.load(), 1);
  EXPECT_EQ(scripts_.reads.load(), 3);

  auto report = payloads("contacts:sync_completed")[0];
  // ordered_json keeps insertion order, so the position of a key is part of what is checked. The
  // results likewise have provider, fetched and error in an order of their own, unlike the sorted
  // keys of the events.
  EXPECT_EQ(report.begin().key(), "state");
  EXPECT_EQ(report["results"].dump(),
            R"([{"accountEmail":"me@gmail.test","provider":"gmail","fetched":2,"error":null},)"
            R"({"accountEmail":"me@outlook.test","provider":"outlook","fetched":1,"error":null},)"
            R"({"accountEmail":"me@icloud.test","provider":"icloud","fetched":2,"error":null}])");
  auto saved = contacts::load_state(app_);
  EXPECT_EQ(ordered_json(saved), report["state"]);
  ASSERT_EQ(saved.contacts.size(), 3u);
  EXPECT_EQ(saved.contacts[0].id, "ann@x.test");
  EXPECT_EQ(saved.contacts[0].name, "Ann Smith");
  EXPECT_EQ(saved.contacts[0].sources.size(), 2u);
  EXPECT_EQ(saved.contacts[2].id, "cy@x.test");

  // Taken after the run, so it is not earlier than the stamps. The subtraction below is unsigned:
  // a stamp in milliseconds would be far larger than now, wrap round to a huge number and fail the
  // 60 second limit.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  for (const char* id : {"g", "o", "i"}) {
    auto a = stored(id);
    ASSERT_TRUE(a.contacts_last_synced_at) << id;
    EXPECT_LE(now - *a.contacts_last_synced_at, 60u) << id;  // whole seconds, not milliseconds
    EXPECT_FALSE(a.contacts_last_sync_error) << id;
  }
  EXPECT_EQ(stored("g").contacts_scope_granted, false);
  EXPECT_EQ(stored("o").contacts_scope_granted, true);  // a read without a stated scope counts as granted
  EXPECT_EQ(stored("i").contacts_scope_granted, std::nullopt);
  EXPECT_FALSE(stored("d").contacts_last_synced_at);
  EXPECT_FALSE(stored("n").contacts_last_synced_at);
  // The scheduled list has to be empty once the run has ended, or the next sync_all would take
  // these accounts as still pending.
  EXPECT_TRUE(state_.contacts_scheduled.with([](auto& l) { return l.empty(); }));
}

// No account is saved, yet the run still announces its start and its end, so a listener that waits
// for the end is not left hanging. The results are an empty array, not null.
TEST_F(ContactSync, AnEmptyRunAnnouncesNoAccountsAndEnds) {
  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_runs(1);
  wait_idle();
  EXPECT_EQ(names(), (std::vector<std::string>{"contacts:sync_started", "contacts:sync_completed"}));
  EXPECT_EQ(payloads("contacts:sync_started")[0].dump(), R"({"accountEmails":[],"totalAccounts":0})");
  EXPECT_EQ(payloads("contacts:sync_completed")[0]["results"], ordered_json::array());
}

TEST_F(ContactSync, EnqueueChecksTheAddressExactlyAndJoinsARunningWorker) {
  save({account("a", "gmail", "a@gmail.test"), account("b", "gmail", "b@gmail.test")});
  script("a@gmail.test", {.contacts = {person("P", "p@x.test")}, .scope = true, .hold_before_progress = true});
  // Differs from the saved address only in the case of its first letter, so the lookup must not
  // fold case.
  auto wrong = contacts::contacts_enqueue_sync_account(app_, "A@gmail.test");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Account A@gmail.test not found");

  ASSERT_TRUE(contacts::contacts_enqueue_sync_account(app_, "a@gmail.test"));
  wait_holding();
  ASSERT_TRUE(contacts::contacts_enqueue_sync_account(app_, "b@gmail.test"));
  ASSERT_TRUE(contacts::contacts_enqueue_sync_account(app_, "a@gmail.test"));  // synced in this run already
  // enqueue_emails takes addresses without looking them up, so an unknown one gets into the queue;
  // given twice, it is queued once. The address being read has already left the queue, which is
  // why only b and x are waiting.
  EXPECT_TRUE(contacts::enqueue_emails(app_, {"x@y.test", "x@y.test"}) );
  EXPECT_EQ(queue(), (std::deque<std::string>{"b@gmail.test", "x@y.test"}));
  scripts_.released = true;
  wait_runs(1);
  auto appended = payloads("contacts:sync_queue_appended");
  // Only the call for b emits this event. Its payload lists the accounts of the whole run, a and
  // b, and not just the one added.
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(appended[0].dump(), R"({"accountEmails":["a@gmail.test","b@gmail.test"],"totalAccounts":2})");
  auto completed = payloads("contacts:sync_account_completed");
  ASSERT_EQ(completed.size(), 3u);
  // The total follows the growing queue: it is 3 by the time the unknown address comes up with
  // index 2. The provider is empty because no account was found to supply one.
  EXPECT_EQ(completed[2].dump(),
            R"({"accountEmail":"x@y.test","error":"account_not_found","fetched":0,"index":2,"provider":"","total":3})");
  EXPECT_EQ(payloads("contacts:sync_completed")[0]["results"].size(), 2u);  // no result for an unknown address
}

TEST_F(ContactSync, CancelStopsTheRunningAccountAndLeavesTheWaitingOnesQueued) {
  save({account("a", "gmail", "a@gmail.test"), account("b", "outlook", "b@outlook.test"),
        account("c", "icloud", "c@icloud.test"), account("d", "gmail", "d@gmail.test")});
  // Held before the progress report, so the cancel is already set when the reader asks whether to
  // go on, and the read stops with ABORTED.
  script("a@gmail.test", {.contacts = {person("P", "p@x.test")}, .scope = true, .hold_before_progress = true});
  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_holding();
  contacts::contacts_cancel_sync(app_);
  scripts_.released = true;
  wait_runs(1);
  wait_idle();

  // The event calls it canceled, while the run's result and the stored account keep the reader's
  // own ABORTED.
  EXPECT_EQ(payloads("contacts:sync_account_completed")[0].dump(),
            R"({"accountEmail":"a@gmail.test","error":"canceled","fetched":0,"index":0,"provider":"gmail","total":4})");
  ASSERT_EQ(payloads("contacts:sync_canceled").size(), 1u);
  EXPECT_EQ(payloads("contacts:sync_canceled")[0]["results"].dump(),
            R"([{"accountEmail":"a@gmail.test","provider":"gmail","fetched":0,"error":"ABORTED"}])");
  EXPECT_EQ(stored("a").contacts_last_sync_error, "ABORTED");
  EXPECT_FALSE(stored("a").contacts_last_synced_at);
  // The address taken when the cancel was seen is dropped; the others wait.
  EXPECT_EQ(queue(), (std::deque<std::string>{"c@icloud.test", "d@gmail.test"}));
  EXPECT_TRUE(contacts::load_state(app_).contacts.empty());
  // The flag must be cleared by the end of the run, or the next run would be canceled as soon as
  // it started.
  EXPECT_FALSE(state_.contacts_cancel.load());

  // The next run syncs the addresses left waiting first, every account once,
  // and counts them all.
  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_runs(2);
  auto completed = payloads("contacts:sync_account_completed");
  std::vector<std::string> order;
  // Starts at 1 because entry 0 belongs to the canceled run. The first account's script still asks
  // for a hold, but released is set, so it does not stop this run.
  for (std::size_t i = 1; i < completed.size(); ++i) {
    order.push_back(completed[i]["accountEmail"]);
    EXPECT_LT(completed[i]["index"].get<int>(), completed[i]["total"].get<int>()) << completed[i].dump();
    EXPECT_EQ(completed[i]["total"], 4) << completed[i].dump();
  }
  // c and d were still queued and go first; a and b are added behind them. Being dropped by the
  // cancel does not keep b out of a later run.
  EXPECT_EQ(order, (std::vector<std::string>{"c@icloud.test", "d@gmail.test", "a@gmail.test", "b@outlook.test"}));
  EXPECT_EQ(payloads("contacts:sync_started")[1]["totalAccounts"], 4);
  EXPECT_TRUE(queue().empty());
}

// The reader has had its go-ahead before the cancel, so it ends normally with one contact. The
// check after the read must catch the cancel, and the event and the result then differ: canceled
// with 0 in the one, no error and 1 in the other.
TEST_F(ContactSync, ACancelAfterTheLastProgressReportDiscardsTheContactsAndDoesNotStampTheAccount) {
  save({account("a", "gmail", "a@gmail.test")});
  script("a@gmail.test", {.contacts = {person("P", "p@x.test")}, .scope = true, .hold_after_progress = true});
  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_holding();
  contacts::contacts_cancel_sync(app_);
  scripts_.released = true;
  wait_runs(1);
  EXPECT_EQ(payloads("contacts:sync_completed").size(), 1u);  // the last account: the run itself completed
  EXPECT_EQ(payloads("contacts:sync_account_completed")[0]["error"], "canceled");
  EXPECT_EQ(payloads("contacts:sync_account_completed")[0]["fetched"], 0);
  EXPECT_EQ(payloads("contacts:sync_completed")[0]["results"][0]["error"], nullptr);
  EXPECT_EQ(payloads("contacts:sync_completed")[0]["results"][0]["fetched"], 1);
  EXPECT_TRUE(contacts::load_state(app_).contacts.empty());
  EXPECT_FALSE(stored("a").contacts_last_synced_at);
}

TEST_F(ContactSync, SwitchingAnAccountOffWhileItWaitsOrSyncs) {
  save({account("a", "gmail", "a@gmail.test"), account("b", "outlook", "b@outlook.test")});
  // Held after the report, so switching the account off cannot stop the read; it can only be
  // noticed when the contacts are about to be saved.
  script("a@gmail.test", {.contacts = {person("P", "p@x.test")}, .scope = true, .hold_after_progress = true});
  script("b@outlook.test", {.contacts = {person("Q", "q@x.test")}});
  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_holding();

  auto waiting = contacts::contacts_set_account_sync_enabled(app_, "b@outlook.test", false);
  ASSERT_TRUE(waiting) << waiting.error();
  // Taking b off the queue is announced through the same event as an addition, with the list that
  // remains.
  EXPECT_EQ(payloads("contacts:sync_queue_appended").back().dump(),
            R"({"accountEmails":["a@gmail.test"],"totalAccounts":1})");
  auto syncing = contacts::contacts_set_account_sync_enabled(app_, "a@gmail.test", false);
  ASSERT_TRUE(syncing) << syncing.error();
  scripts_.released = true;
  wait_runs(1);

  auto completed = payloads("contacts:sync_account_completed");
  ASSERT_EQ(completed.size(), 1u);  // b is never reported
  EXPECT_EQ(completed[0]["error"], "disabled_during_sync");
  EXPECT_EQ(completed[0]["fetched"], 0);
  EXPECT_EQ(payloads("contacts:sync_completed")[0]["results"][0]["fetched"], 1);  // the result as it was
  EXPECT_TRUE(contacts::load_state(app_).contacts.empty());
  EXPECT_FALSE(stored("a").contacts_sync_enabled);
  EXPECT_FALSE(stored("a").contacts_last_synced_at);
  EXPECT_FALSE(events("account:updated").empty());
  // The mark for b outlasts the run, since b was never taken up. After b alone is switched on the
  // set is empty, so no mark for a was left behind either.
  EXPECT_TRUE(state_.contacts_abandon.with([](auto& s) { return s.count("b@outlook.test") == 1; }));

  // Switched on again: the mark goes and the account's last error with it.
  auto on = contacts::contacts_set_account_sync_enabled(app_, "b@outlook.test", true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(state_.contacts_abandon.with([](auto& s) { return s.empty(); }));
  auto missing = contacts::contacts_set_account_sync_enabled(app_, "nobody@x.test", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Account nobody@x.test not found");
}

// The same switch as in the test above, but undone while the read is held before its report. What
// counts is the state at the time of the check, not that the account was off for a moment.
TEST_F(ContactSync, SwitchingOffAndOnBeforeTheNextReportLetsTheSyncSave) {
  save({account("a", "gmail", "a@gmail.test")});
  script("a@gmail.test", {.contacts = {person("P", "p@x.test")}, .scope = true, .hold_before_progress = true});
  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_holding();
  ASSERT_TRUE(contacts::contacts_set_account_sync_enabled(app_, "a@gmail.test", false));
  ASSERT_TRUE(contacts::contacts_set_account_sync_enabled(app_, "a@gmail.test", true));
  scripts_.released = true;
  wait_runs(1);
  EXPECT_EQ(payloads("contacts:sync_account_completed")[0]["error"], nullptr);
  EXPECT_EQ(contacts::load_state(app_).contacts.size(), 1u);
  EXPECT_TRUE(stored("a").contacts_last_synced_at);
}

// The worker merges at save time under the store's lock: a state the user
// set while the account was being read is kept.
TEST_F(ContactSync, AStateChangedDuringASyncIsNotLost) {
  // The first run has no hold and only puts q in the store, so that there is a contact to block.
  // The second run reads the same two people and is held while the state changes.
  save({account("a", "gmail", "a@gmail.test")});
  script("a@gmail.test", {.contacts = {person("P", "p@x.test"), person("Q", "q@x.test")}});
  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_runs(1);
  wait_idle();
  script("a@gmail.test", {.contacts = {person("P", "p@x.test"), person("Q", "q@x.test")}, .hold_before_progress = true});
  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_holding();
  ASSERT_TRUE(contacts::contacts_set_state(app_, {"q@x.test"}, ContactState::Blocked));
  scripts_.released = true;
  wait_runs(2);
  auto saved = contacts::load_state(app_);
  ASSERT_EQ(saved.contacts.size(), 2u);
  // Had the worker written back a list loaded before the read, q would have its earlier state here
  // again.
  EXPECT_EQ(saved.contacts[1].state, ContactState::Blocked);
}

TEST_F(ContactSync, FailuresAreRecordedAndKeepTheLastSuccessfulTime) {
  // No provider named other is installed by the fixture, so this account gets a result with an
  // error but none of its stored fields change.
  Account other = account("x", "other", "x@other.test");
  save({account("a", "gmail", "a@gmail.test"), account("i", "icloud", "i@icloud.test"), other});
  script("a@gmail.test", {.contacts = {person("P", "p@x.test")}, .scope = true});
  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_runs(1);
  wait_idle();
  // Kept to compare after the failing run: a failure sets the error and leaves the time of the
  // last success standing.
  const auto first_time = stored("a").contacts_last_synced_at;
  ASSERT_TRUE(first_time);
  EXPECT_EQ(stored("x").contacts_last_sync_error, std::nullopt);  // unknown provider: fields untouched

  script("a@gmail.test", {.error = "INSUFFICIENT_SCOPE"});
  script("i@icloud.test", {.error = "INSUFFICIENT_SCOPE"});
  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_runs(2);
  auto results = payloads("contacts:sync_completed")[1]["results"];
  EXPECT_EQ(results.dump(),
            R"([{"accountEmail":"a@gmail.test","provider":"gmail","fetched":0,"error":"INSUFFICIENT_SCOPE"},)"
            R"({"accountEmail":"i@icloud.test","provider":"icloud","fetched":0,"error":"INSUFFICIENT_SCOPE"},)"
            R"({"accountEmail":"x@other.test","provider":"other","fetched":0,"error":"unknown provider other"}])");
  EXPECT_EQ(stored("a").contacts_last_synced_at, first_time);
  EXPECT_EQ(stored("a").contacts_last_sync_error, "INSUFFICIENT_SCOPE");
  // The first run stored true. An INSUFFICIENT_SCOPE failure turns that into false for a provider
  // that has a contact scope.
  EXPECT_EQ(stored("a").contacts_scope_granted, false);
  EXPECT_EQ(stored("i").contacts_scope_granted, std::nullopt);  // no contact scope on this provider
  EXPECT_EQ(contacts::load_state(app_).contacts.size(), 1u);    // a failed read leaves the store alone
}

TEST_F(ContactSync, TheDirectSyncCommand) {
  Account off = account("d", "gmail", "off@gmail.test");
  off.contacts_sync_enabled = false;
  save({account("a", "outlook", "a@outlook.test"), off});
  script("a@outlook.test", {.contacts = {person("P", "p@x.test")}});

  auto missing = run(contacts::contacts_sync_account(app_, "A@outlook.test"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Account A@outlook.test not found");

  // An account with sync switched off is not a failed call: the command succeeds and the reason
  // stands in the error of the result. Only an unknown address makes the call itself fail.
  auto disabled = run(contacts::contacts_sync_account(app_, "off@gmail.test"));
  ASSERT_TRUE(disabled);
  EXPECT_EQ(contacts::result_json(*disabled).dump(),
            R"({"accountEmail":"off@gmail.test","provider":"gmail","fetched":0,"error":"disabled"})");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/contacts.json"));  // rewritten as it stood
  // Compares the whole account, so not even a sync time or an error may have been written for the
  // disabled one.
  EXPECT_EQ(stored("d"), off);

  auto ok = run(contacts::contacts_sync_account(app_, "a@outlook.test"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->fetched, 1u);
  EXPECT_EQ(contacts::load_state(app_).contacts.size(), 1u);
  EXPECT_TRUE(stored("a").contacts_last_synced_at);
  EXPECT_TRUE(payloads("contacts:sync_started").empty());  // outside the queue
  // The progress report comes from the sync itself and so appears here too, while the start of a
  // run is announced by the queue alone.
  EXPECT_EQ(payloads("contacts:sync_account_progress").size(), 1u);
}

// An account removed while its book was being read does not come back
// through the worker's save.
TEST_F(ContactSync, AnAccountRemovedDuringItsSyncLeavesNoContactsBehind) {
  save({account("a", "gmail", "a@gmail.test"), account("b", "icloud", "b@icloud.test")});
  script("a@gmail.test", {.contacts = {person("P", "p@x.test")}, .hold_after_progress = true});
  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_holding();
  save({account("b", "icloud", "b@icloud.test")});
  contacts::drop_source_and_save(app_, "gmail", "a@gmail.test");
  scripts_.released = true;
  wait_runs(1);
  auto completed = payloads("contacts:sync_account_completed");
  // The run goes on to b, which has no script and so reads an empty book. Losing one account does
  // not end the run.
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0]["error"], "account_not_found");
  EXPECT_EQ(completed[0]["fetched"], 0);
  EXPECT_TRUE(contacts::load_state(app_).contacts.empty());
}

// A contact list that cannot be read when a run ends is never answered as an
// empty one, which the page would adopt and then trust (blocked senders'
// mail no longer trashed): the report carries no state, the read's failure
// is reported as the store's problem, the file stays as it was, and the next
// good read is reported so the page reads it again.
TEST_F(ContactSync, AnUnreadableListEndsTheRunWithoutAState) {
  using FailOpens = void (*)(const char*, int, int);
  // Looked up at run time because the function exists only when the shim has been preloaded.
  // Without it dlsym returns null and the test is skipped.
  auto fail = reinterpret_cast<FailOpens>(::dlsym(RTLD_DEFAULT, "tandrel_fail_opens"));
  if (!fail) GTEST_SKIP() << "run without the failing-open shim in LD_PRELOAD";
  save({account("g", "gmail", "me@gmail.test")});
  script("me@gmail.test", {.contacts = {person("Ann", "ann@x.test")}});
  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_runs(1);
  wait_idle();
  ASSERT_EQ(payloads("contacts:sync_completed")[0]["state"]["contacts"].size(), 1u);

  std::mutex mutex;
  std::vector<std::string> reports;
  // The reporter refers to the local mutex and vector, so it has to be taken off again before they
  // go out of scope.
  spine::set_stored_file_reporter([&](const spine::StoredFileReport& r) {
    std::lock_guard lock(mutex);
    reports.push_back(r.store + " " + r.outcome);
  });
  // Opens fail from here until the worker is idle, so the whole second run meets the failure, and
  // the checks after it read the file normally again.
  fail("/contacts.json", 1000, EIO);
  ASSERT_TRUE(contacts::contacts_sync_all(app_));
  wait_runs(2);
  wait_idle();
  fail("/contacts.json", 0, 0);
  EXPECT_TRUE(payloads("contacts:sync_completed")[1]["state"].is_null());
  // The one contact from the first run is still there, so the failed read did not lead to an empty
  // list being written. This load also gives the readable report expected last, which is why the
  // reporter is removed only after it.
  EXPECT_EQ(contacts::load_state(app_).contacts.size(), 1u);
  spine::set_stored_file_reporter(nullptr);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), "contacts read_failed");
  EXPECT_EQ(reports.back(), "contacts readable");
}
