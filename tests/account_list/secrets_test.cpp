// The account-secret cache and the model key against a real Secret Service.
#include "keyring_env.h"

#include "platform/runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>

namespace {

using accounts_test::KeyringEnvironment;
using accounts_test::SecretFixture;
using accounts_test::put;
using accounts_test::stored;
using nlohmann::json;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

json stored_map() { return json::parse(stored("account-secrets")); }

// Runs the coroutine on the runtime's executor and blocks this thread until it ends. get()
// rethrows whatever the task threw.
template <class T>
T run_task(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}

class Secrets : public SecretFixture {};

TEST_F(Secrets, ModelKeyRoundTripAndEmptyKeyDeletes) {
  spine::AppHandle handle;
  struct Step {
    std::string set;
    json expected;
  };
  // The steps build on each other: empty on an empty store, set, replace, then empty again. The
  // last one must delete the entry, which the check after the loop confirms.
  for (const Step& step : std::vector<Step>{{"", nullptr},  // nothing stored: still null
                                            {"sk-test-123", "sk-test-123"},
                                            {"sk-other \xC3\xA9", "sk-other \xC3\xA9"},
                                            {"", nullptr}}) {
    auto set = run_task(accounts::set_model_api_key(handle, step.set));
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(*set, nullptr);
    auto got = run_task(accounts::get_model_api_key(handle));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, step.expected) << "after setting '" << step.set << "'";
  }
  EXPECT_EQ(stored("model-api-key"), "<none>");
  // Both test keys begin with sk-, so this one search covers them.
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
}

TEST_F(Secrets, ModelKeyFailuresAnswerTheStoreErrorAndLeaveTheFlags) {
  stop_keyring();
  // The blocking forms are called directly; the service is gone and the connection dropped, so
  // opening the entry is what fails.
  auto set = accounts::set_model_api_key_blocking("sk-1");
  auto got = accounts::get_model_api_key_blocking();
  ASSERT_FALSE(set);
  ASSERT_FALSE(got);
  EXPECT_NE(set.error().find("org.freedesktop.secrets"), std::string::npos) << set.error();
  // The flag and its event belong to the account secrets. A failure of the model key is answered
  // to its caller and changes neither.
  EXPECT_FALSE(accounts::keychain_unavailable());
  EXPECT_TRUE(events().empty());
}

TEST_F(Secrets, HydrationFoldsLegacyEntriesIntoTheSharedOne) {
  put("a1", "pw-one");
  put("a3", "pw-three");
  put("model-api-key", "sk-keep");  // an id equal to another entry's user name is no legacy entry
  // a2 has no entry of its own and is passed over, which is why the log line below says count=2
  // for four ids.
  accounts::hydrate_secret_cache({"a1", "a2", "a3", "model-api-key"});

  EXPECT_EQ(stored_map(), json({{"a1", "pw-one"}, {"a3", "pw-three"}}));
  EXPECT_EQ(stored("a1"), "<none>");
  EXPECT_EQ(stored("a3"), "<none>");
  EXPECT_EQ(stored("model-api-key"), "sk-keep");
  EXPECT_EQ(accounts::cached_account_secret("a1"), "pw-one");
  EXPECT_TRUE(accounts::is_secret_stored("a3", "pw-three"));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[tandrel:keychain] stage=migrate status=consolidated count=2"});

  // Once per process: later ids are not looked at.
  put("a2", "late");
  // The second call returns without looking, so a2 is neither cached nor folded in and its own
  // entry stays as written.
  accounts::hydrate_secret_cache({"a2"});
  EXPECT_EQ(accounts::cached_account_secret("a2"), std::nullopt);
  EXPECT_EQ(stored("a2"), "late");
}

TEST_F(Secrets, NothingToMigrateWritesAndLogsNothing) {
  accounts::hydrate_secret_cache({"a1", "a2"});
  EXPECT_EQ(stored("account-secrets"), "<none>");
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(accounts::cached_account_secret("a1"), std::nullopt);
  EXPECT_FALSE(accounts::keychain_unavailable());
}

TEST_F(Secrets, StoreAndDeleteKeepTheSharedEntryInStep) {
  put("account-secrets", R"({"a1":"old"})");
  // Nothing was hydrated first, so storing has to load the shared entry before writing. Otherwise
  // a1 would be lost when the map is written back.
  accounts::store_account_secret("a2", "two");
  EXPECT_EQ(stored_map(), json({{"a1", "old"}, {"a2", "two"}}));
  accounts::store_account_secret("a1", "new");
  EXPECT_EQ(stored_map(), json({{"a1", "new"}, {"a2", "two"}}));
  // The question is about the value as well as the id: after the replacement the old text no
  // longer counts as stored.
  EXPECT_FALSE(accounts::is_secret_stored("a1", "old"));
  EXPECT_TRUE(accounts::is_secret_stored("a1", "new"));

  accounts::delete_account_secret("a1");
  EXPECT_EQ(stored_map(), json({{"a2", "two"}}));
  accounts::delete_account_secret("a2");
  EXPECT_EQ(stored("account-secrets"), "<none>");  // deleted, not "{}"
  EXPECT_FALSE(accounts::keychain_unavailable());
}

// A removal killed after the list was saved leaves a secret of no account:
// the start-up sweep removes it and keeps the others.
TEST_F(Secrets, SecretsOfNoAccountAreRemoved) {
  put("account-secrets", R"({"gone":"pw-gone","kept":"pw-kept"})");
  // An id in the list without a secret is simply ignored; no empty value is added for it.
  accounts::delete_secrets_without_account({"kept", "never-stored"});
  EXPECT_EQ(stored_map(), json({{"kept", "pw-kept"}}));
  // With no accounts left the last secret goes, and the entry is deleted as a whole.
  accounts::delete_secrets_without_account({});
  EXPECT_EQ(stored("account-secrets"), "<none>");
}

TEST_F(Secrets, UnchangedSecretDoesNotTouchTheStore) {
  accounts::store_account_secret("a1", "same");
  // The connection is kept, so a write attempted now would fail at the service and raise the flag.
  // The quiet flag and the empty event list therefore show that no write was tried.
  stop_keyring(false);
  accounts::store_account_secret("a1", "same");
  accounts::delete_account_secret("never-stored");
  EXPECT_FALSE(accounts::keychain_unavailable());
  EXPECT_TRUE(events().empty());
}

TEST_F(Secrets, AfterAWriteFailureOnlyTheCacheChangesAndTheNoticeGoesOutOnce) {
  accounts::store_account_secret("a1", "kept");
  stop_keyring(false);
  // This first failing write switches to memory only. The next two calls change the cache without
  // another attempt, so just one notice and one log line result.
  accounts::store_account_secret("a2", "memory-only");
  accounts::store_account_secret("a3", "memory-too");
  accounts::delete_account_secret("a1");
  restart_keyring();
  // The service is back, yet the switch holds for the rest of the process, so this value does not
  // reach the store either.
  accounts::store_account_secret("a2", "still-memory");

  // The store still has a1 although the cache has dropped it, because the deletion came after the
  // failed write.
  EXPECT_EQ(stored_map(), json({{"a1", "kept"}}));
  EXPECT_EQ(accounts::cached_account_secret("a1"), std::nullopt);
  EXPECT_EQ(accounts::cached_account_secret("a2"), "still-memory");
  EXPECT_EQ(accounts::cached_account_secret("a3"), "memory-too");
  EXPECT_FALSE(accounts::is_secret_stored("a2", "still-memory"));

  auto seen = events();
  // Asserted first, because the next line indexes the captured events.
  ASSERT_EQ(count_events(), 1);
  EXPECT_EQ(seen[0].second, json({{"message", std::string(accounts::kKeychainUnavailableMessage)}}));
  EXPECT_EQ(accounts::keychain_unavailable_message(), std::string(accounts::kKeychainUnavailableMessage));
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the beginning is compared, as the text after err= comes from the store and is not fixed
  // here.
  EXPECT_TRUE(lines[0].starts_with("[tandrel:keychain] stage=write status=unavailable err=")) << lines[0];
}

struct DamageCase {
  std::string name;
  std::string entry_text;  // empty: no service on the bus at all
  std::string stage;
};

// gtest finds this by argument-dependent lookup and uses it to print the parameter by its name.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedEntry : public SecretFixture, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedEntry, CountsAsUnavailableAndIsNotOverwritten) {
  const DamageCase& c = GetParam();
  if (c.entry_text.empty()) stop_keyring();
  else put("account-secrets", c.entry_text);

  // Asked before anything has touched the store, so no failure is known yet.
  EXPECT_EQ(accounts::keychain_unavailable_message(), std::nullopt);
  // Hydration is the first to meet the damage. The three calls after it must neither write over
  // the entry nor announce the failure again.
  accounts::hydrate_secret_cache({"a1"});
  accounts::store_account_secret("a1", "replacement");
  accounts::delete_account_secret("a1");
  accounts::store_account_secret("a2", "x");

  EXPECT_TRUE(accounts::keychain_unavailable());
  EXPECT_EQ(accounts::keychain_unavailable_message(), std::string(accounts::kKeychainUnavailableMessage));
  EXPECT_EQ(count_events(), 1);
  EXPECT_EQ(accounts::cached_account_secret("a2"), "x");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[tandrel:keychain] stage=" + c.stage + " status=unavailable err=")) << lines[0];
  if (!c.entry_text.empty()) {
    // The text must survive byte for byte, so that a damaged entry can still be recovered by other
    // means.
    EXPECT_EQ(stored("account-secrets"), c.entry_text);
    EXPECT_EQ(lines[0].find("pw"), std::string::npos) << "the entry's text reached the log";
  }
}

// The stage tells where loading stopped: open without a service, parse for bad content. In the
// last case one number among the values condemns the entire entry, although a2 is proper text.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedEntry,
                         ::testing::Values(DamageCase{"no_service", "", "open"},
                                           DamageCase{"not_json", "{\"a1\":\"pw\"", "parse"},
                                           DamageCase{"not_text_values", R"({"a1":7,"a2":"pw"})", "parse"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Secrets, ConcurrentChangesReachTheStoreComplete) {
  accounts::hydrate_secret_cache({});
  std::vector<std::thread> threads;
  json expected = json::object();
  for (int t = 0; t < 6; ++t) {
    // expected is filled by the main thread only, with 6 times 5 = 30 entries; the workers compute
    // the same names on their own and share nothing with it.
    for (int i = 0; i < 5; ++i) expected["t" + std::to_string(t) + "-" + std::to_string(i)] = "s" + std::to_string(i);
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i)
        accounts::store_account_secret("t" + std::to_string(t) + "-" + std::to_string(i), "s" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  // Each write carries the whole map, so an older snapshot landing after a newer one would lose
  // entries. Equality shows that the last write held them all.
  EXPECT_EQ(stored_map(), expected);
}

TEST_F(Secrets, CallsOnTheGuiThreadAreQueuedOffIt) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Jobs queued after this one wait until release is set, which gives the checks below a fixed
  // moment between the cache change and the write.
  accounts::post_secret_job([gate] { gate.wait(); });  // holds the queue

  // Marks the test's own thread, so the next two calls take the route that queues store work
  // instead of doing it in place.
  rt::set_gui_thread();
  accounts::hydrate_secret_cache({});
  accounts::store_account_secret("a1", "from-gui");
  std::thread([] { rt::set_gui_thread(); }).join();  // this thread is no longer the GUI thread

  EXPECT_EQ(accounts::cached_account_secret("a1"), "from-gui");  // readers see it before the store does
  // Stored means written to the service, not merely cached, so the answer stays false while the
  // job waits.
  EXPECT_FALSE(accounts::is_secret_stored("a1", "from-gui"));
  EXPECT_EQ(stored("account-secrets"), "<none>");
  release.set_value();
  // Must come after set_value(): the gate job holds the queue, and waiting first would block for
  // ever.
  accounts::wait_for_secret_jobs();
  EXPECT_EQ(stored_map(), json({{"a1", "from-gui"}}));
  EXPECT_TRUE(accounts::is_secret_stored("a1", "from-gui"));
}

}  // namespace
