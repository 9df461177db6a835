/*
 * Checks how address-book lists from mail accounts are merged into one contact list, how that list
 * is read from and written to JSON, and how it is kept on disk. The merge tests work on plain
 * vectors in memory and pass the clock in as a number, so their times are exact. The file tests
 * give the store a fresh temporary folder through an app handle and compare what the calls return
 * with what a new read of the file gives. The last test forks a process that saves without pause
 * and kills it, to show that a save replaces the file as a whole.
 */
#include "app/temp_dir.h"
#include "contacts/store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

using contacts::Contact;
using contacts::ContactSource;
using contacts::ContactState;
using contacts::ContactsState;
using contacts::RawContact;
using Kind = contacts::ContactSource::Kind;

namespace {

constexpr std::int64_t kT1 = 1767225600;  // 2026-01-01T00:00:00Z
// 61 seconds moves both the minute and the second field, so kT2 prints as 00:01:01 and cannot be
// confused with kT1 in either one.
constexpr std::int64_t kT2 = kT1 + 61;

// Two calls with the default address give equal sources. A second merge from gmail() therefore
// replaces what the first one listed instead of adding another account.
ContactSource gmail(const std::string& email = "me@gmail.test") { return {Kind::Gmail, email}; }
ContactSource outlook(const std::string& email = "me@outlook.test") { return {Kind::Outlook, email}; }

RawContact raw(std::string name, std::vector<std::string> emails, std::optional<std::string> photo = std::nullopt) {
  return RawContact{std::move(name), std::move(emails), std::move(photo)};
}

std::vector<std::string> ids(const std::vector<Contact>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

// The reference points into the caller's list, so it is good only until that list changes. A
// missing id throws, which fails the test instead of reading a contact that is not there.
const Contact& by_id(const std::vector<Contact>& list, const std::string& id) {
  for (const auto& c : list)
    if (c.id == id) return c;
  throw std::runtime_error("no contact " + id);
}

// Members are initialised in the order they are declared, so dir must stay first: app and file
// both take their paths from it.
struct Store {
  testing_support::TempDir dir;
  spine::AppHandle app{nullptr, nullptr, dir.path()};
  std::string file = dir.file("contacts.json");
  // Finds the damaged files that a load has renamed, by their prefix. Directory order is
  // unspecified, so a caller should check the count before relying on an index.
  std::vector<std::string> aside() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("contacts.json.bad-")) out.push_back(e.path().string());
    return out;
  }
};

}  // namespace

TEST(ContactTimes, Rfc3339UtcWithWholeSeconds) {
  EXPECT_EQ(contacts::rfc3339_utc(kT1), "2026-01-01T00:00:00Z");
  EXPECT_EQ(contacts::rfc3339_utc(0), "1970-01-01T00:00:00Z");
  // Times before 1970 are clamped to the epoch, not printed as a 1969 date.
  EXPECT_EQ(contacts::rfc3339_utc(-5), "1970-01-01T00:00:00Z");
  // 3723 seconds is 1 h 2 min 3 s (3600 + 120 + 3), added to midnight of 29 February 2000.
  EXPECT_EQ(contacts::rfc3339_utc(951782400 + 3723), "2000-02-29T01:02:03Z");  // leap day of a century year
  EXPECT_EQ(contacts::rfc3339_utc(4107542400 - 1), "2100-02-28T23:59:59Z");    // 2100 is no leap year
  EXPECT_EQ(contacts::rfc3339_utc(4107542400), "2100-03-01T00:00:00Z");
}

// One case per rule of the merge: the store before, one account's fresh
// list, the store after.
TEST(ContactMerge, TableOfMerges) {
  // The merges run in order on one store that starts empty. ids is the expected result in store
  // order, and check looks at further fields, or is null where the ids say enough.
  struct Case {
    const char* name;
    std::vector<std::pair<ContactSource, std::vector<RawContact>>> merges;
    std::vector<std::string> ids;
    std::function<void(const std::vector<Contact>&)> check;
  };
  const std::vector<Case> cases = {
      {"blank and capital forms of one address are one", {{gmail(), {raw("Ann", {"  Ann@Example.COM ", "ann@example.com"})}}},
       {"ann@example.com"},
       [](const auto& l) { EXPECT_EQ(l[0].emails, std::vector<std::string>{"ann@example.com"}); }},
      {"unicode case and white space", {{gmail(), {raw("Ö", {"\u00a0ÖZ@Example.test\u2003"})}}}, {"öz@example.test"}, nullptr},
      {"all-blank addresses create nothing", {{gmail(), {raw("X", {" ", ""}), raw("Y", {})}}}, {}, nullptr},
      {"a, b in Gmail and b, a in Outlook are two contacts",
       {{gmail(), {raw("P", {"a@x.test", "b@x.test"})}}, {outlook(), {raw("P", {"b@x.test", "a@x.test"})}}},
       {"a@x.test", "b@x.test"},
       [](const auto& l) {
         // The first address of an entry gives the id, so the same pair in another order yields a
         // second contact. Sharing an address further down the list does not join the two.
         EXPECT_EQ(l[0].sources, std::vector<ContactSource>{gmail()});
         EXPECT_EQ(l[1].sources, std::vector<ContactSource>{outlook()});
         EXPECT_EQ(l[1].emails, (std::vector<std::string>{"b@x.test", "a@x.test"}));
       }},
      {"duplicate entries in one list add the source once and merge addresses",
       {{gmail(), {raw("Al", {"al@x.test"}), raw("Albert", {"AL@x.test", "al2@x.test"})}}},
       {"al@x.test"},
       [](const auto& l) {
         EXPECT_EQ(l[0].sources.size(), 1u);
         EXPECT_EQ(l[0].emails, (std::vector<std::string>{"al@x.test", "al2@x.test"}));
         EXPECT_EQ(l[0].name, "Albert");
       }},
      {"longer name wins, equal length and empty keep the old one",
       {{gmail(), {raw("Bob", {"b@x.test"}), raw("Rob", {"r@x.test"}), raw("Cy", {"c@x.test"})}},
        {outlook(), {raw("Robert", {"b@x.test"}), raw("Ron", {"r@x.test"}), raw("", {"c@x.test"})}}},
       {"b@x.test", "r@x.test", "c@x.test"},
       [](const auto& l) {
         // Robert has six letters against three in Bob and replaces it. Ron is no longer than Rob,
         // and an empty name is shorter than Cy, so those two stay.
         EXPECT_EQ(l[0].name, "Robert");
         EXPECT_EQ(l[1].name, "Rob");
         EXPECT_EQ(l[2].name, "Cy");
       }},
      {"a photo is set once and never replaced",
       {{gmail(), {raw("A", {"a@x.test"}), raw("B", {"b@x.test"}, "p1")}},
        {outlook(), {raw("A", {"a@x.test"}, "p2"), raw("B", {"b@x.test"}, "p3")}}},
       {"a@x.test", "b@x.test"},
       [](const auto& l) {
         // Gmail gave A no photo, so Outlook's p2 fills the gap. B already had p1, so p3 is
         // ignored.
         EXPECT_EQ(l[0].photo, "p2");
         EXPECT_EQ(l[1].photo, "p1");
       }},
      {"a second merge that no longer lists a person drops it; the other source keeps it",
       {{gmail(), {raw("A", {"a@x.test"}), raw("B", {"b@x.test"})}},
        {outlook(), {raw("B", {"b@x.test"})}},
        {gmail(), {}}},
       {"b@x.test"},
       [](const auto& l) { EXPECT_EQ(l[0].sources, std::vector<ContactSource>{outlook()}); }},
      {"account addresses differing in case are different sources",
       {{gmail("Me@gmail.test"), {raw("A", {"a@x.test"})}}, {gmail("me@gmail.test"), {raw("A", {"a@x.test"})}}},
       {"a@x.test"},
       [](const auto& l) { EXPECT_EQ(l[0].sources.size(), 2u); }},
      {"an address listed only among another contact's addresses is not its id",
       {{gmail(), {raw("A", {"a@x.test", "shared@x.test"})}}, {outlook(), {raw("S", {"shared@x.test"})}}},
       {"a@x.test", "shared@x.test"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Contact> store;
    // Each list stands for the whole address book of its source at that moment, which is why an
    // empty list takes the source away from its contacts.
    for (const auto& [source, list] : c.merges) contacts::merge_source_contacts(store, source, list, kT1);
    EXPECT_EQ(ids(store), c.ids);
    // EXPECT_EQ does not end the test, and the checks index into the list, so they run only when
    // the size is right.
    if (c.check && store.size() == c.ids.size()) c.check(store);
  }
}

TEST(ContactMerge, StatesAndTimesSurviveLaterSyncs) {
  std::vector<Contact> store;
  contacts::merge_source_contacts(store, gmail(), {raw("A", {"a@x.test"}), raw("B", {"b@x.test"})}, kT1);
  // The states are set by hand between two merges, as a user would do it, so that the next merge
  // has something to lose.
  store[0].state = ContactState::Blocked;
  store[1].state = ContactState::Allowed;
  // The second list comes in another order with N in the middle. Known contacts keep their places
  // in the store and the new one is appended.
  contacts::merge_source_contacts(store, gmail(), {raw("B", {"b@x.test"}), raw("N", {"n@x.test"}), raw("A", {"a@x.test"})}, kT2);
  ASSERT_EQ(ids(store), (std::vector<std::string>{"a@x.test", "b@x.test", "n@x.test"}));
  EXPECT_EQ(store[0].state, ContactState::Blocked);
  EXPECT_EQ(store[1].state, ContactState::Allowed);
  EXPECT_EQ(store[2].state, ContactState::Rules);
  EXPECT_EQ(store[0].first_seen_at, "2026-01-01T00:00:00Z");
  // The second merge moves only the sync time, to kT2. The first-seen time stays at kT1 for a
  // contact already known, while N gets kT2 for it.
  EXPECT_EQ(store[0].last_synced_at, "2026-01-01T00:01:01Z");
  EXPECT_EQ(store[2].first_seen_at, "2026-01-01T00:01:01Z");

  // Gone from the only address book: the contact and its state are lost;
  // brought back later it starts over in "rules".
  contacts::merge_source_contacts(store, gmail(), {raw("B", {"b@x.test"})}, kT2);
  contacts::merge_source_contacts(store, gmail(), {raw("B", {"b@x.test"}), raw("A", {"a@x.test"})}, kT2);
  // Looked up by id, so the test does not depend on where a returning contact is placed.
  EXPECT_EQ(by_id(store, "a@x.test").state, ContactState::Rules);
}

TEST(ContactMerge, NewContactsStartInRulesWhateverTheDefault) {
  ContactsState s;
  s.prefs.default_contact_state = ContactState::Allowed;
  // The merge is handed the contacts alone and not the preferences, so the default state cannot
  // leak into a new contact.
  contacts::merge_source_contacts(s.contacts, gmail(), {raw("A", {"a@x.test"})}, kT1);
  EXPECT_EQ(s.contacts[0].state, ContactState::Rules);
}

TEST(ContactMerge, DropSourceForAccountMapsTheProvider) {
  ContactsState s;
  contacts::merge_source_contacts(s.contacts, gmail(), {raw("A", {"a@x.test"}), raw("B", {"b@x.test"})}, kT1);
  contacts::merge_source_contacts(s.contacts, {Kind::Icloud, "me@icloud.test"}, {raw("B", {"b@x.test"})}, kT1);
  // A had only the Gmail source and goes with it. B is also listed by iCloud and stays until that
  // source is dropped as well.
  contacts::drop_source_for_account(s, "gmail", "me@gmail.test");
  ASSERT_EQ(ids(s.contacts), std::vector<std::string>{"b@x.test"});
  contacts::drop_source_for_account(s, "something-else", "me@icloud.test");  // any other provider is iCloud
  EXPECT_TRUE(s.contacts.empty());
}

TEST(ContactFile, ReadsEarlierFormsAndWritesTheCurrentOne) {
  struct Case {
    const char* name;
    std::string text;
    ContactState default_state;
    std::vector<ContactState> states;
  };
  // extra has to begin with a comma, since it is spliced in before the closing brace. Emails,
  // sources and photo are left out, which also shows that a contact can be read without them.
  auto contact = [](const std::string& id, const std::string& extra) {
    return R"({"id":")" + id + R"(","name":"N","firstSeenAt":"t","lastSyncedAt":"t")" + extra + "}";
  };
  const std::vector<Case> cases = {
      {"no keys", "{}", ContactState::Rules, {}},
      {"alwaysAllowContacts true", R"({"prefs":{"alwaysAllowContacts":true}})", ContactState::Allowed, {}},
      {"alwaysAllowContacts false", R"({"prefs":{"alwaysAllowContacts":false}})", ContactState::Rules, {}},
      {"defaultContactState wins", R"({"prefs":{"alwaysAllowContacts":true,"defaultContactState":"blocked"}})",
       ContactState::Blocked, {}},
      {"null default is absent", R"({"prefs":{"defaultContactState":null,"alwaysAllowContacts":true}})",
       ContactState::Allowed, {}},
      {"object form of a state", R"({"prefs":{"defaultContactState":{"allowed":null}}})", ContactState::Allowed, {}},
      {"allowed true, false, state beats allowed, neither",
       R"({"contacts":[)" + contact("a", R"(,"allowed":true)") + "," + contact("b", R"(,"allowed":false)") + "," +
           contact("c", R"(,"allowed":true,"state":"blocked")") + "," + contact("d", R"(,"extra":1)") + "]}",
       ContactState::Rules,
       {ContactState::Allowed, ContactState::Blocked, ContactState::Blocked, ContactState::Rules}},
      {"pair form", R"([{"defaultContactState":"allowed"},[)" + contact("a", "") + "]]  \n", ContactState::Allowed,
       {ContactState::Rules}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = contacts::parse_contacts_state(c.text);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->prefs.default_contact_state, c.default_state);
    ASSERT_EQ(s->contacts.size(), c.states.size());
    for (std::size_t i = 0; i < c.states.size(); ++i) EXPECT_EQ(s->contacts[i].state, c.states[i]);
    std::string written = contacts::write_contacts_state(*s);
    // The colon is part of the search because "allowed" is still a legal state value. Only its old
    // use as a key must be gone.
    EXPECT_EQ(written.find("\"allowed\":"), std::string::npos);
    EXPECT_EQ(written.find("alwaysAllowContacts"), std::string::npos);
    auto again = contacts::parse_contacts_state(written);
    ASSERT_TRUE(again);
    // Reading back what was written must give an equal state, so converting an older form loses
    // nothing the state holds.
    EXPECT_EQ(*again, *s);
  }
}

TEST(ContactFile, RefusesDamagedFiles) {
  // A contact that is valid by itself, so the repeated key is the only reason for the text that
  // uses it to be refused.
  const char* contact_ok = R"({"id":"a","name":"N","firstSeenAt":"t","lastSyncedAt":"t"})";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated", R"({"prefs":{},"contacts":[)"},
      {"trailing text", R"({} x)"},
      {"missing firstSeenAt", R"({"contacts":[{"id":"a","name":"N","lastSyncedAt":"t"}]})"},
      {"missing name", R"({"contacts":[{"id":"a","firstSeenAt":"t","lastSyncedAt":"t"}]})"},
      {"unknown state", R"({"prefs":{"defaultContactState":"allow"}})"},
      {"unknown source kind",
       R"({"contacts":[{"id":"a","name":"N","firstSeenAt":"t","lastSyncedAt":"t","sources":[{"kind":"aol","account_email":"x"}]}]})"},
      {"source without account_email",
       R"({"contacts":[{"id":"a","name":"N","firstSeenAt":"t","lastSyncedAt":"t","sources":[{"kind":"gmail"}]}]})"},
      {"repeated top-level key", std::string(R"({"contacts":[)") + contact_ok + R"(],"contacts":[]})"},
      {"invalid UTF-8", "{\"contacts\":[{\"id\":\"\xff\",\"name\":\"N\",\"firstSeenAt\":\"t\",\"lastSyncedAt\":\"t\"}]}"},
      {"three-element array", R"([{},[],1])"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(contacts::parse_contacts_state(text)) << name;
}

TEST(ContactFile, ExactWrittenForm) {
  ContactsState s;
  contacts::merge_source_contacts(s.contacts, gmail(), {raw("A", {"a@x.test"})}, kT1);
  // The whole text is compared, which pins the two-space indent, the key order, the missing final
  // line break and the absence of a photo key when there is none.
  EXPECT_EQ(contacts::write_contacts_state(s),
            "{\n  \"prefs\": {\n    \"defaultContactState\": \"rules\"\n  },\n  \"contacts\": [\n    {\n"
            "      \"id\": \"a@x.test\",\n      \"name\": \"A\",\n      \"emails\": [\n        \"a@x.test\"\n      ],\n"
            "      \"state\": \"rules\",\n      \"sources\": [\n        {\n          \"kind\": \"gmail\",\n"
            "          \"account_email\": \"me@gmail.test\"\n        }\n      ],\n"
            "      \"firstSeenAt\": \"2026-01-01T00:00:00Z\",\n      \"lastSyncedAt\": \"2026-01-01T00:00:00Z\"\n"
            "    }\n  ]\n}");
}

TEST(ContactStoreFile, MissingFileIsEmptyAndDamagedFileIsSetAsideNotOverwritten) {
  Store st;
  auto empty = contacts::load_checked(st.app);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ContactsState{});

  // The text stops inside a key, as a half-written file would. It still names a default of
  // "blocked", so the comparison below also shows that nothing is salvaged from it.
  const std::string damaged = R"({"prefs":{"defaultContactState":"blocked"},"contacts":[{"id":"a","na)";
  testing_support::write_file(st.file, damaged);
  // Loading a damaged file succeeds with an empty state. The old bytes are moved to a new name, so
  // contacts.json itself no longer exists afterwards.
  auto loaded = contacts::load_checked(st.app);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, ContactsState{});
  auto aside = st.aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing_support::read_file(aside[0]), damaged);
  EXPECT_FALSE(std::filesystem::exists(st.file));

  // This save creates a new contacts.json. The copy set aside must keep its bytes, as it is the
  // only trace of the earlier list.
  ASSERT_TRUE(contacts::contacts_set_default_state(st.app, ContactState::Allowed));
  EXPECT_EQ(testing_support::read_file(aside[0]), damaged);
}

TEST(ContactStoreFile, StoreCommandsReportAFailedSave) {
  Store st;
  // The same command succeeds in a normal folder, so the failures below come from the folder and
  // not from the call.
  ASSERT_TRUE(contacts::contacts_set_default_state(st.app, ContactState::Blocked));
  // A folder that reads as missing and where nothing can be created.
  spine::AppHandle broken{nullptr, nullptr, "/proc/self/tandrel-no-such-folder"};
  // The first call names no ids and so changes no contact, yet it must still report that the save
  // failed.
  for (auto r : {contacts::contacts_set_state(broken, {}, ContactState::Allowed),
                 contacts::contacts_set_default_state(broken, ContactState::Allowed), contacts::contacts_clear(broken)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not save the contact list: ")) << r.error();
  }
}

TEST(ContactStoreFile, SetStateAndClear) {
  Store st;
  auto seeded = contacts::update_state(st.app, [](ContactsState& s) {
    contacts::merge_source_contacts(s.contacts, gmail(), {raw("A", {"a@x.test"}), raw("B", {"b@x.test"})}, kT1);
    // Added by hand because a merge creates nothing for an entry without addresses, and a contact
    // it does create has a source.
    s.contacts.push_back(Contact{"nosource", "", {}, std::nullopt, ContactState::Rules, {}, "t", "t"});
  });
  ASSERT_TRUE(seeded);
  // The repeated id has no further effect and the unknown zzz is passed over without an error or a
  // new contact.
  auto changed = contacts::contacts_set_state(st.app, {"b@x.test", "b@x.test", "nosource", "zzz"}, ContactState::Blocked);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->contacts[0].state, ContactState::Rules);
  EXPECT_EQ(changed->contacts[1].state, ContactState::Blocked);
  EXPECT_EQ(changed->contacts[2].state, ContactState::Blocked);  // a contact without sources stays until a merge
  // The returned state must match the file, so a caller can show it without loading again.
  EXPECT_EQ(contacts::load_state(st.app), *changed);
  EXPECT_EQ(testing_support::read_file(st.file).find("\"photo\""), std::string::npos);

  auto same = contacts::contacts_set_state(st.app, {}, ContactState::Allowed);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *changed);

  // Gives the preferences a value other than the default, so that the check after clearing shows
  // they are reset along with the contacts.
  ASSERT_TRUE(contacts::contacts_set_default_state(st.app, ContactState::Blocked));
  auto cleared = contacts::contacts_clear(st.app);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, ContactsState{});
  EXPECT_EQ(contacts::load_state(st.app), ContactsState{});

  // The next merge removes a contact read without sources.
  ASSERT_TRUE(contacts::update_state(st.app, [](ContactsState& s) {
    s.contacts.push_back(Contact{"nosource", "", {}, std::nullopt, ContactState::Rules, {}, "t", "t"});
    // An empty Outlook list is enough: the merge drops contacts left without any source, even one
    // that never belonged to this account.
    contacts::merge_source_contacts(s.contacts, outlook(), {}, kT1);
  }));
  EXPECT_TRUE(contacts::load_state(st.app).contacts.empty());
}

// A process killed at any moment of a save leaves the old or the new file
// whole, never a mix or a shortened one.
TEST(ContactStoreFile, AKillDuringSaveLeavesTheOldOrTheNewFileWhole) {
  Store st;
  // Builds a state of 3000 contacts, large enough for a save to take some time. The tag goes into
  // each name and address, so the two states share no contact and a blend of them would equal
  // neither.
  auto big = [](const std::string& tag) {
    ContactsState s;
    std::vector<RawContact> list;
    for (int i = 0; i < 3000; ++i) list.push_back(raw(tag + std::to_string(i), {tag + std::to_string(i) + "@x.test"}));
    contacts::merge_source_contacts(s.contacts, gmail(), list, kT1);
    return s;
  };
  const ContactsState a = big("a"), b = big("b");
  // A complete file has to exist before the first kill, or a child stopped early would leave
  // nothing to read.
  ASSERT_TRUE(contacts::save_state(st.app, a));
  // The wait grows from 20 ms in the first round to 69 ms in the last, so the kills land at
  // different points of the save loop.
  for (int round = 0; round < 8; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no end, so the child never returns into the test runner or removes the shared
      // temporary folder. It begins with b, then alternates, so saves keep changing the content.
      for (int i = 0;; ++i) (void)contacts::save_state(st.app, i % 2 ? a : b);
    }
    ::usleep(20'000 + round * 7'000);
    ::kill(child, SIGKILL);
    // waitpid returns once the child is gone, so the read below cannot race with a save still in
    // progress.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Parses the file directly. load_checked would move a damaged file aside and return an empty
    // state, which would hide the parse error this test looks for.
    auto loaded = contacts::parse_contacts_state(testing_support::read_file(st.file));
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
    EXPECT_TRUE(*loaded == a || *loaded == b) << "round " << round;
  }
}
