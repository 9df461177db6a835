// The action-log commands through the dispatcher, and the alias recording
// that save_accounts triggers.
#include "app/temp_dir.h"
#include "app/dispatch_wait.h"

#include "account_list/account_store.h"
#include "action_log/action_log.h"
#include "app/commands.h"
#include "app/dispatcher.h"

#include <gtest/gtest.h>

using app::json;

namespace {

// Drives the action-log commands by name through a dispatcher, so registration, argument checks,
// storage and the JSON answer are exercised together. Each test gets its own temporary directory;
// SetUp resets the analytics state and then registers the commands, which must happen before the
// first call. Member order matters: handle is built from dir.path(), and reverse destruction drops
// the dispatcher and the handle before the directory. The alias test also goes through the account
// store, whose saves feed the alias list.
struct Harness : ::testing::Test {
  testing_support::TempDir dir;
  spine::AppHandle handle{nullptr, nullptr, dir.path()};
  app::Dispatcher d;
  void SetUp() override {
    analytics::reset_for_tests();
    app::register_analytics_commands(d);
  }
  app::CommandResult call(const std::string& name, const json& args) {
    return testing_support::dispatch_and_wait(d, handle, name, args);
  }
};

TEST_F(Harness, TheFiveCommandsRunOnTheLocalPool) {
  for (const char* n : {"record_analytics_event", "query_analytics", "lifetime_analytics_summary",
                        "list_account_aliases", "clear_analytics"}) {
    EXPECT_TRUE(d.has(n)) << n;
    // The kind is looked up by name alone, without the dispatcher, so a command can be registered
    // and still have the wrong kind; both are checked.
    EXPECT_EQ(app::command_kind(n), app::CommandKind::Local) << n;
  }
}

TEST_F(Harness, RecordThenQueryAnswersTheResultInItsKeyOrder) {
  auto r = call("record_analytics_event", {{"id", "i1:archived"}, {"ts", 3'600'000}, {"accountId", "acc1"},
                                           {"action", "archived"}, {"matchedRuleId", nullptr},
                                           {"category", "newsletter"}, {"confidence", 91}, {"activityItemId", "i1"}});
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, nullptr);
  // Falls in the same hour as the first event but is marked previewed, so the totals below must
  // stay at 1 and 8 seconds.
  r = call("record_analytics_event", {{"id", "i2:moved"}, {"ts", 3'600'001}, {"accountId", "acc1"},
                                      {"action", "moved"}, {"previewed", true}});
  ASSERT_TRUE(r) << r.error().dump();

  // The range spans two hour buckets, 0 to 3599999 and 3600000 to 7199999. The first has no events
  // yet still appears, with empty counts.
  auto q = call("query_analytics", {{"start", 0}, {"end", 7'199'999}});
  ASSERT_TRUE(q) << q.error().dump();
  // Comparing the dumped text rather than parsed JSON makes key order part of the check.
  EXPECT_EQ(q->dump(), R"({"totalCount":1,"totalSec":8,"bucket":"hour","series":[)"
                       R"({"ts":0,"counts":{},"timeSavedSec":0},)"
                       R"({"ts":3600000,"counts":{"archived":1},"timeSavedSec":8}],)"
                       R"("perAction":[{"action":"archived","count":1,"totalSec":8,"emails":1}],)"
                       R"("perAccount":[{"accountId":"acc1","count":1,"totalSec":8}],"earliestTs":3600000})");
  auto life = call("lifetime_analytics_summary", json::object());
  ASSERT_TRUE(life);
  EXPECT_EQ(life->dump(), R"({"totalCount":1,"totalSec":8,"memberSinceMs":3600000})");

  ASSERT_TRUE(call("clear_analytics", json::object()));
  life = call("lifetime_analytics_summary", json::object());
  // With no events left, memberSinceMs is omitted rather than sent as null or 0.
  EXPECT_EQ(life->dump(), R"({"totalCount":0,"totalSec":0})");
}

TEST_F(Harness, MistypedArgumentsAreRefusedBeforeAnythingIsWritten) {
  json base = {{"id", "i"}, {"ts", 1}, {"accountId", "a"}, {"action", "moved"}};
  std::pair<const char*, json> bad[] = {{"ts", 1.5}, {"ts", "1"}, {"confidence", "high"}, {"previewed", "yes"},
                                        {"category", 3}, {"messageKey", 5}};
  for (const auto& [key, value] : bad) {
    // Starts from a fresh copy each time, so exactly one field is wrong and a refusal can only
    // come from that key.
    json args = base;
    args[key] = value;
    EXPECT_FALSE(call("record_analytics_event", args)) << key;
  }
  json missing = base;
  missing.erase("accountId");
  EXPECT_FALSE(call("record_analytics_event", missing));
  EXPECT_FALSE(call("query_analytics", {{"start", 0}, {"end", 1}, {"accountIds", "acc1"}}));
  // Reads the log directly, since a refused call could still have stored a row.
  EXPECT_TRUE(analytics::read_all_events(handle).empty());
}

TEST_F(Harness, SavedAccountsLeaveAliasesThatOutliveTheAccount) {
  accounts::reset_account_store_for_tests();
  app::install_account_alias_recorder();
  accounts::Account a;
  a.id = "acc1";
  a.email = "me@example.com";
  a.provider = "icloud";
  a.status = "connected";
  ASSERT_TRUE(accounts::save_accounts(handle, {a}));
  // Saving an empty list removes acc1 from the accounts, while the alias recorded by the first
  // save must remain.
  ASSERT_TRUE(accounts::save_accounts(handle, {}));  // removed
  auto aliases = call("list_account_aliases", json::object());
  ASSERT_TRUE(aliases);
  EXPECT_EQ(*aliases, json({{"acc1", "me@example.com"}}));
  accounts::reset_account_store_for_tests();
}

}  // namespace
