/*
 * Drives the briefing commands by name through a Dispatcher, with JSON arguments in and a JSON
 * value or error text out. Each test has a Harness with its own temporary folder, and calls build
 * on what earlier calls in the same test stored. Registration comes first, then schedules with
 * tray status and bodies, the round trip of records and checkpoints, the refusal of bad arguments,
 * and the clean-up for a removed account. Commands with nothing to return answer JSON null, which
 * still counts as success.
 */
#include "app/temp_dir.h"
#include "app/dispatch_wait.h"

#include "accounts/account_commands.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "spine/top_hooks.h"

#include <gtest/gtest.h>

using app::json;

namespace {

// dir must stay declared before handle: members are initialised in that order, and handle takes
// its path from dir. Both pointers start null; the schedule test fills in state before its first
// call.
struct Harness {
  testing_support::TempDir dir;
  spine::AppHandle handle{nullptr, nullptr, dir.path()};
  app::Dispatcher d;
  Harness() { app::register_briefing_commands(d); }
  // Waits for the command's result, so calls in a test run one after another and can rely on what
  // the one before stored.
  app::CommandResult call(const std::string& name, const json& args) {
    return testing_support::dispatch_and_wait(d, handle, name, args);
  }
};

// A record with no action status or outcome, so whatever the tests later see of those came from
// the commands.
json record(const std::string& id, std::int64_t ts, const std::string& account = "acc1") {
  return {{"id", id}, {"ts", ts}, {"accountId", account}, {"from", "f"}, {"subject", "s"},
          {"disposition", "allowed"}, {"analysisSource", "deterministic"}, {"schemaVersion", 1}};
}

}  // namespace

TEST(BriefingCommands, AllTwentySevenAreRegisteredAndOnlyTheTrayOnesRunOnTheGuiThread) {
  Harness h;
  const char* names[] = {"list_briefing_schedules", "create_briefing_schedule", "update_briefing_schedule",
                         "delete_briefing_schedule", "set_tray_briefing_status", "clear_tray_briefing_status",
                         "refresh_briefing_tray", "record_briefing_body", "get_briefing_body",
                         "record_briefing_record", "query_briefing_records", "list_open_briefing_actions",
                         "get_briefing_records_by_ids", "clear_briefing_records", "reopen_briefing_action",
                         "dismiss_briefing_action", "resolve_briefing_action", "apply_briefing_outcome",
                         "apply_briefing_extraction", "record_briefing_checkpoint", "list_briefing_checkpoints",
                         "latest_briefing_checkpoint", "briefing_checkpoints_on_day", "briefing_run_days",
                         "earliest_briefing_checkpoint_ms", "set_briefing_checkpoint_summary",
                         "latest_briefing_checkpoint_occurrence_key"};
  // Ties the list to the number in the test's name. Together with the size check at the end, a
  // command that is registered but not listed fails the test.
  static_assert(std::size(names) == 27);
  for (const char* n : names) {
    EXPECT_TRUE(h.d.has(n)) << n;
    // The word tray in the name is the whole rule here, so a new command containing it is expected
    // to be Sync.
    bool tray = std::string(n).find("tray") != std::string::npos;
    EXPECT_EQ(app::command_kind(n), tray ? app::CommandKind::Sync : app::CommandKind::Local) << n;
  }
  EXPECT_EQ(h.d.names().size(), std::size(names));
}

TEST(BriefingCommands, SchedulesTrayStatusAndBodies) {
  Harness h;
  spine::AppState state;
  h.handle.state = &state;
  int refreshes = 0;
  // The hook is global and captures the local counter by reference, which is why the test sets it
  // back to null at its end.
  spine::top_hooks().refresh_tray = [&](const spine::AppHandle&) { ++refreshes; };
  json morning = {{"id", "m"}, {"label", "Morning"}, {"hour", 7}, {"minute", 30}, {"enabled", true},
                  {"trayStatusEnabled", true}, {"desktopNotificationsEnabled", false}};
  auto created = h.call("create_briefing_schedule", morning);
  ASSERT_TRUE(created) << created.error().dump();
  // Key order is part of what is checked, so the names are gathered in the order the object yields
  // them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : created->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "hour", "minute", "enabled", "trayStatusEnabled",
                                            "desktopNotificationsEnabled", "createdAt", "updatedAt"}));
  // A duplicate id is refused and nothing is added; the list further down still holds one
  // schedule.
  EXPECT_EQ(h.call("create_briefing_schedule", morning).error(), json("a schedule with id m already exists"));

  // A null label keeps the old value, as leaving out desktopNotificationsEnabled does, while the
  // empty string below is a real value and is stored.
  auto kept = h.call("update_briefing_schedule", {{"id", "m"}, {"label", nullptr}, {"hour", 8}});
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["label"], "Morning");
  EXPECT_EQ((*kept)["hour"], 8);
  EXPECT_EQ((*kept)["desktopNotificationsEnabled"], false);
  EXPECT_EQ((*h.call("update_briefing_schedule", {{"id", "m"}, {"label", ""}}))["label"], "");
  EXPECT_EQ(h.call("update_briefing_schedule", {{"id", "x"}}).error(), json("no schedule with id x"));
  EXPECT_EQ(h.call("update_briefing_schedule", {{"id", "m"}, {"minute", 99}}).error(), json("minute must be 0-59, got 99"));
  EXPECT_EQ(h.call("list_briefing_schedules", json::object())->size(), 1u);

  EXPECT_EQ(h.call("set_tray_briefing_status", {{"scheduleId", "m"}, {"detail", "2 new"}}), app::OrderedJson(nullptr));
  EXPECT_EQ(state.tray_briefing_status.value.size(), 1u);
  EXPECT_EQ(h.call("clear_tray_briefing_status", {{"scheduleId", "m"}}), app::OrderedJson(nullptr));
  EXPECT_TRUE(state.tray_briefing_status.value.empty());
  EXPECT_EQ(h.call("refresh_briefing_tray", json::object()), app::OrderedJson(nullptr));

  EXPECT_EQ(h.call("get_briefing_body", {{"id", "r1"}}), app::OrderedJson(nullptr));
  EXPECT_EQ(h.call("record_briefing_body", {{"id", "r1"}, {"ts", 5}, {"text", "hi"}}), app::OrderedJson(nullptr));
  EXPECT_EQ(h.call("get_briefing_body", {{"id", "r1"}})->dump(),
            R"({"id":"r1","ts":5,"text":"hi","blocks":null,"schemaVersion":1})");
  // Blocks are plain text to the store: "[1]" comes back as the same string, not as a parsed
  // array.
  ASSERT_TRUE(h.call("record_briefing_body", {{"id", "r1"}, {"ts", 6}, {"text", "hi"}, {"blocks", "[1]"}}));
  EXPECT_EQ((*h.call("get_briefing_body", {{"id", "r1"}}))["blocks"], "[1]");

  // Deleting an unknown schedule answers false, whereas updating one above was an error.
  EXPECT_EQ(h.call("delete_briefing_schedule", {{"id", "zzz"}}), app::OrderedJson(false));
  EXPECT_EQ(h.call("delete_briefing_schedule", {{"id", "m"}}), app::OrderedJson(true));
  EXPECT_EQ(h.call("get_briefing_body", {{"id", "r1"}}), app::OrderedJson(nullptr)) << "the last schedule took the bodies";
  // One term for each group of calls: two creates, four updates, three tray commands and two
  // deletes, 11 in all. Refused calls are in the sum, so the refresh does not depend on success.
  EXPECT_EQ(refreshes, 2 + 4 + 3 + 2);
  spine::top_hooks().refresh_tray = nullptr;
}

TEST(BriefingCommands, RoundTripThroughTheCommands) {
  Harness h;
  ASSERT_EQ(h.call("record_briefing_record", {{"record", record("a", 5)}}), app::OrderedJson(nullptr));
  ASSERT_EQ(h.call("record_briefing_record", {{"record", record("b", 9, "acc2")}}), app::OrderedJson(nullptr));
  // The dismissal time ends up in resolvedAt, as the query below shows.
  EXPECT_EQ(h.call("dismiss_briefing_action", {{"id", "a"}, {"dismissedAt", 1000}}), app::OrderedJson(true));
  EXPECT_EQ(h.call("resolve_briefing_action", {{"id", "zzz"}, {"resolvedAt", 1}}), app::OrderedJson(false));
  EXPECT_EQ(h.call("apply_briefing_outcome", {{"id", "b"}, {"outcome", {{"kind", "fellBackToTrash"}}}}),
            app::OrderedJson(true));
  // needsAction makes b an open action. Since a has been dismissed, b is the one entry in the open
  // list.
  EXPECT_EQ(h.call("apply_briefing_extraction",
                   {{"id", "b"}, {"fields", {{"needsAction", true}, {"actionType", "reply"}, {"importance", "high"}}}}),
            app::OrderedJson(true));
  // A null accountIds means no account filter, so records of acc1 and acc2 both come back. b at ts
  // 9 stands ahead of a at ts 5, although it was recorded later.
  auto all = h.call("query_briefing_records", {{"start", 0}, {"end", 100}, {"accountIds", nullptr}});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["id"], "b");
  EXPECT_EQ((*all)[0]["actionTaken"], "trashed");
  EXPECT_EQ((*all)[1]["actionStatus"], "dismissed");
  EXPECT_EQ((*all)[1]["resolvedAt"], 1000);
  auto open = h.call("list_open_briefing_actions", json::object());
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 1u);
  auto by_ids = h.call("get_briefing_records_by_ids", {{"ids", {"b", "a"}}});
  ASSERT_TRUE(by_ids);
  EXPECT_EQ((*by_ids)[1]["id"], "a");

  // generatedAt is two milliseconds after the epoch, so at offset 0 the day queries below place it
  // on 1970-01-01.
  json cp = {{"id", "s:1:2"}, {"scheduleId", "s"}, {"generatedAt", 2}, {"periodStart", 0}, {"periodEnd", 1},
             {"counts", {{"newActions", 1}, {"outstandingActions", 0}, {"fyi", 0}, {"filtered", 0}, {"blocked", 0}}},
             {"newRecordIds", {"a"}}, {"carriedOverActionIds", json::array()}, {"schemaVersion", 1},
             {"occurrenceKey", "2024-05-01T07:30"}};
  EXPECT_EQ(h.call("record_briefing_checkpoint", {{"checkpoint", cp}}), app::OrderedJson(nullptr));
  EXPECT_EQ(h.call("latest_briefing_checkpoint_occurrence_key", json::object()), app::OrderedJson("2024-05-01T07:30"));
  EXPECT_EQ(h.call("earliest_briefing_checkpoint_ms", json::object()), app::OrderedJson(2));
  EXPECT_EQ(h.call("set_briefing_checkpoint_summary", {{"id", "s:1:2"}, {"summary", "x"}}), app::OrderedJson(true));
  auto latest = h.call("latest_briefing_checkpoint", {{"scheduleId", "s"}});
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)["summary"], "x");
  // Limit 0 is taken literally and gives an empty array, although s has a checkpoint.
  EXPECT_EQ(h.call("list_briefing_checkpoints", {{"scheduleId", "s"}, {"limit", 0}}), app::OrderedJson::array());
  EXPECT_EQ(h.call("briefing_run_days", {{"startMs", 0}, {"endMs", 10}, {"tzOffsetMinutes", 0}}),
            app::OrderedJson({"1970-01-01"}));
  EXPECT_EQ(h.call("briefing_checkpoints_on_day", {{"day", "1970-01-01"}, {"tzOffsetMinutes", 0}})->size(), 1u);
  EXPECT_EQ(h.call("clear_briefing_records", json::object()), app::OrderedJson(nullptr));
  // Leaving accountIds out is accepted just as null was, and a cleared store answers with an empty
  // array.
  EXPECT_EQ(h.call("query_briefing_records", {{"start", 0}, {"end", 100}}), app::OrderedJson::array());
}

TEST(BriefingCommands, RefusesMissingOrMalformedArguments) {
  Harness h;
  // Each spoiled record has one thing wrong: a required field gone, or a status outside the
  // accepted names.
  json bad_record = record("a", 1);
  bad_record.erase("from");
  json bad_status = record("a", 1);
  bad_status["actionStatus"] = "later";
  // error_part is a fragment that the message must contain, so wording around it may change while
  // the field, type or value at fault must still be named.
  struct Case {
    const char* command;
    json args;
    const char* error_part;
  };
  // Values are refused at different stages. 1.5 is no i64, 3,000,000,000 is above the i32 maximum
  // of 2,147,483,647, and hours of 300 and -1 do not fit a u8 (0 to 255). Hour 24 does fit and is
  // stopped by the schedule's own 0-23 rule, hence the different message. A limit of -1 is refused
  // although 0 is valid, and the outcome skipped needs a note, which fellBackToTrash did not.
  const Case cases[] = {
      {"record_briefing_record", json::object(), "record"},
      {"record_briefing_record", {{"record", bad_record}}, "missing field `from`"},
      {"record_briefing_record", {{"record", bad_status}}, "unknown variant `later`"},
      {"query_briefing_records", {{"start", 0}}, "end"},
      {"query_briefing_records", {{"start", 1.5}, {"end", 2}}, "i64"},
      {"query_briefing_records", {{"start", 0}, {"end", 2}, {"accountIds", {1}}}, "accountIds"},
      {"dismiss_briefing_action", {{"id", "a"}}, "dismissedAt"},
      {"apply_briefing_outcome", {{"id", "a"}, {"outcome", {{"kind", "vanished"}}}}, "unknown variant `vanished`"},
      {"apply_briefing_outcome", {{"id", "a"}, {"outcome", {{"kind", "skipped"}}}}, "missing field `note`"},
      {"apply_briefing_extraction", {{"id", "a"}, {"fields", {{"needsAction", true}, {"actionType", "x"}}}},
       "missing field `importance`"},
      {"briefing_run_days", {{"startMs", 0}, {"endMs", 1}, {"tzOffsetMinutes", 3'000'000'000LL}}, "i32"},
      {"list_briefing_checkpoints", {{"scheduleId", "s"}, {"limit", -1}}, "limit"},
      {"record_briefing_checkpoint", {{"checkpoint", {{"id", "x"}}}}, "missing field"},
      {"create_briefing_schedule", {{"id", "m"}, {"label", "L"}, {"hour", 7}, {"minute", 0}, {"enabled", true},
                                    {"trayStatusEnabled", true}}, "desktopNotificationsEnabled"},
      {"create_briefing_schedule", {{"id", "m"}, {"label", "L"}, {"hour", 300}, {"minute", 0}, {"enabled", true},
                                    {"trayStatusEnabled", true}, {"desktopNotificationsEnabled", true}}, "u8"},
      {"create_briefing_schedule", {{"id", "m"}, {"label", "L"}, {"hour", -1}, {"minute", 0}, {"enabled", true},
                                    {"trayStatusEnabled", true}, {"desktopNotificationsEnabled", true}}, "u8"},
      {"create_briefing_schedule", {{"id", "m"}, {"label", "L"}, {"hour", 24}, {"minute", 0}, {"enabled", true},
                                    {"trayStatusEnabled", true}, {"desktopNotificationsEnabled", true}},
       "hour must be 0-23, got 24"},
      {"update_briefing_schedule", {{"id", "m"}, {"enabled", "yes"}}, "enabled"},
      {"set_tray_briefing_status", {{"scheduleId", "m"}}, "detail"},
      {"record_briefing_body", {{"id", "a"}, {"ts", 1}, {"text", "t"}, {"blocks", 5}}, "blocks"},
      {"get_briefing_body", json::object(), "id"},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    // Errors are JSON strings; get would throw if one had another type.
    EXPECT_NE(r.error().get<std::string>().find(c.error_part), std::string::npos)
        << c.command << ": " << r.error().dump();
  }
  // The cases all ran in the same folder, so the absent files show that no refused call wrote any
  // of these three.
  EXPECT_FALSE(std::filesystem::exists(h.dir.file("briefings.jsonl")));
  EXPECT_FALSE(std::filesystem::exists(h.dir.file("schedules.json")));
  EXPECT_FALSE(std::filesystem::exists(h.dir.file("briefing_bodies.jsonl")));
}

TEST(BriefingCommands, AccountRemovalDropsTheAccountsRecords) {
  Harness h;
  ASSERT_TRUE(h.call("record_briefing_record", {{"record", record("a", 1, "gone")}}));
  ASSERT_TRUE(h.call("record_briefing_record", {{"record", record("b", 2, "kept")}}));
  // Account removal reaches the records through this hook rather than a command. It is checked
  // first because calling an unset hook would break off the test instead of reporting a plain
  // failure.
  ASSERT_TRUE(accounts::removal_cleanups().briefings_drop_records_for_account);
  ASSERT_TRUE(accounts::removal_cleanups().briefings_drop_records_for_account(h.handle, "gone"));
  // The range 0 to 10 takes in both timestamps, so a is absent because of its account and not its
  // time.
  auto left = h.call("query_briefing_records", {{"start", 0}, {"end", 10}});
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0]["id"], "b");
}
