/*
 * Calls the contact commands by name through a dispatcher, with JSON arguments, and checks the
 * JSON they answer against the contact store on disk. Each test builds its own Harness, which ties
 * a temporary directory, the application state and a dispatcher together. Data can also enter past
 * the commands, through seed(), which merges two contacts straight into the store. The error cases
 * compare complete messages, so those texts are part of what callers may rely on.
 */
#include "app/temp_dir.h"
#include "app/dispatch_wait.h"

#include "accounts/account_commands.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "contacts/store.h"

#include <gtest/gtest.h>

#include <filesystem>

using app::json;
using app::OrderedJson;

namespace {

// The order of the members matters: handle takes the address of state and the path of dir, and
// file is derived from dir, so both must be constructed first.
struct Harness {
  testing_support::TempDir dir;
  spine::AppState state;
  spine::AppHandle handle{&state, nullptr, dir.path()};
  app::Dispatcher d;
  std::string file = dir.file("contacts.json");
  Harness() { app::register_contact_commands(d); }
  app::CommandResult call(const std::string& name, const json& args) {
    return testing_support::dispatch_and_wait(d, handle, name, args);
  }
  // Two contacts from one Gmail source, only the second with a photo. The sync time is 0, which is
  // why the expected JSON shows 1970-01-01T00:00:00Z. A failed ASSERT leaves only this function,
  // not the calling test.
  void seed() {
    auto r = contacts::update_state(handle, [](contacts::ContactsState& s) {
      contacts::merge_source_contacts(s.contacts, {contacts::ContactSource::Kind::Gmail, "me@gmail.test"},
                                      {{"A", {"a@x.test"}, std::nullopt}, {"B", {"b@x.test"}, "https://p.test/b"}}, 0);
    });
    ASSERT_TRUE(r) << r.error();
  }
};

}  // namespace

TEST(ContactCommands, AreRegisteredWithTheirKinds) {
  Harness h;
  const char* names[] = {"contacts_load_cached", "contacts_set_state", "contacts_set_default_state",
                         "contacts_clear", "contacts_cancel_sync", "contacts_enqueue_sync_account",
                         "contacts_sync_all", "contacts_sync_account", "contacts_set_account_sync_enabled"};
  for (const char* n : names) {
    EXPECT_TRUE(h.d.has(n)) << n;
    std::string name = n;
    // Only two of the nine commands are special: syncing one account is a Task and cancelling is
    // Sync; the rest are Local.
    auto kind = name == "contacts_sync_account"  ? app::CommandKind::Task
                : name == "contacts_cancel_sync" ? app::CommandKind::Sync
                                                 : app::CommandKind::Local;
    EXPECT_EQ(app::command_kind(n), kind) << n;
  }
  // Together with the has() checks, equal counts prove that nothing beyond the listed names is
  // registered.
  EXPECT_EQ(h.d.names().size(), std::size(names));
}

TEST(ContactCommands, StoreCommandsAnswerTheStoreAsSaved) {
  Harness h;
  EXPECT_EQ(h.call("contacts_load_cached", json::object())->dump(), R"({"prefs":{"defaultContactState":"rules"},"contacts":[]})");
  h.seed();
  // A state may also arrive as an object with the variant as its key and null as its value; it is
  // stored and answered as the plain string.
  auto set = h.call("contacts_set_state", {{"ids", {"b@x.test"}}, {"state", {{"blocked", nullptr}}}});
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["contacts"][1]["state"], "blocked");
  EXPECT_EQ((*set)["contacts"][1].dump(),
            R"({"id":"b@x.test","name":"B","emails":["b@x.test"],"photo":"https://p.test/b","state":"blocked",)"
            R"("sources":[{"kind":"gmail","account_email":"me@gmail.test"}],)"
            R"("firstSeenAt":"1970-01-01T00:00:00Z","lastSyncedAt":"1970-01-01T00:00:00Z"})");
  // An absent photo leaves the key out instead of writing null.
  EXPECT_FALSE((*set)["contacts"][0].contains("photo"));
  EXPECT_EQ(*h.call("contacts_load_cached", json::object()), *set);

  // An empty id list succeeds and answers the unchanged store.
  auto same = h.call("contacts_set_state", {{"ids", json::array()}, {"state", "allowed"}});
  EXPECT_EQ(*same, *set);

  auto def = h.call("contacts_set_default_state", {{"state", "allowed"}});
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)["prefs"]["defaultContactState"], "allowed");
  EXPECT_EQ((*def)["contacts"], (*set)["contacts"]);

  // Moves the default away from "rules" first, so that the answer to clear shows the preferences
  // being reset along with the contacts.
  h.call("contacts_set_default_state", {{"state", "blocked"}});
  EXPECT_EQ(h.call("contacts_clear", json::object())->dump(), R"({"prefs":{"defaultContactState":"rules"},"contacts":[]})");
  EXPECT_EQ(contacts::load_state(h.handle), contacts::ContactsState{});
  EXPECT_EQ(h.call("contacts_cancel_sync", json::object()), OrderedJson(nullptr));
  // Cancelling only raises this flag; with no sync running it stays set after the command returns.
  EXPECT_TRUE(h.state.contacts_cancel.load());
}

TEST(ContactCommands, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  Harness h;
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"contacts_set_state", {{"ids", {"a"}}, {"state", "allow"}},
       "invalid args `state` for command `contacts_set_state`: unknown variant `allow`, expected one of `rules`, `allowed`, `blocked`"},
      {"contacts_set_state", {{"state", "allowed"}}, "command contacts_set_state missing required key ids"},
      {"contacts_set_state", {{"ids", "a"}, {"state", "allowed"}},
       "invalid args `ids` for command `contacts_set_state`: invalid type: string \"a\", expected a sequence"},
      {"contacts_set_default_state", {{"state", {{"rules", 1}}}},
       "invalid args `state` for command `contacts_set_default_state`: expected one of `rules`, `allowed`, `blocked`"},
      {"contacts_set_default_state", json::object(), "command contacts_set_default_state missing required key state"},
      {"contacts_set_account_sync_enabled", {{"accountEmail", "a@x.test"}},
       "command contacts_set_account_sync_enabled missing required key enabled"},
      {"contacts_enqueue_sync_account", json::object(), "command contacts_enqueue_sync_account missing required key accountEmail"},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
  // Nothing was seeded, so a missing file proves that each refusal came before the first write.
  EXPECT_FALSE(std::filesystem::exists(h.file));
}

TEST(ContactCommands, AccountRemovalDropsTheAccountsSource) {
  Harness h;
  h.seed();
  auto& drop = accounts::removal_cleanups().contacts_drop_source_for_account;
  ASSERT_TRUE(drop);
  drop(h.handle, "gmail", "ME@gmail.test");  // another source: nothing changes
  EXPECT_EQ(contacts::load_state(h.handle).contacts.size(), 2u);
  // The address must match exactly, as the call above shows. Both contacts had this as their only
  // source, and a contact left without sources is removed.
  drop(h.handle, "gmail", "me@gmail.test");
  EXPECT_TRUE(contacts::load_state(h.handle).contacts.empty());
}
