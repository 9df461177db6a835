// Every store file of the data folder, damaged one way at a time while the
// others hold good content: the store still opens, the damage is set aside
// (a damaged record alone, the original kept in the copy) or a failed read is
// reported and nothing is written, and every other file stays byte-identical.
#include "account_list/keyring_env.h"

#include "account_list/account_store.h"
#include "action_log/action_log.h"
#include "app/setup.h"
#include "app/stored_file_reports.h"
#include "briefing_schedules/schedules.h"
#include "contacts/store.h"
#include "failing_mail/failing_mail.h"
#include "inbox_cleaner/saved_scan.h"
#include "page_stores/page_stores.h"
#include "platform/kv_store/kv_store.h"
#include "platform/kv_store/stored_json.h"
#include "send/auto_reply_limits.h"
#include "spine/stored_file.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using accounts_test::KeyringEnvironment;
using accounts_test::SecretFixture;

// Registered during static initialisation, before the tests run. GoogleTest takes ownership and
// deletes the object; the variable just gives the call a place at namespace scope.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

using FailOpens = void (*)(const char*, int, int);

// What one store offers the table: its good content, one good record made
// bad, and its reader and change cycle as the program runs them.
struct StoreFile {
  // The name inside the data folder. Reports are matched by it, and it becomes part of the test's
  // name.
  std::string name;
  // SetUp writes this for every store. Its first half alone must count as damaged, since the
  // "truncated" case keeps just that.
  std::string good;
  std::string one_bad_record;  // "" when the format has no records to drop one by one
  // Counted the way `read` counts them, which may be keys or accounts rather than entries of a
  // list.
  std::size_t records = 0;     // in `good`
  // The records it reads now, or the error it reports.
  std::function<std::expected<std::size_t, std::string>(const spine::AppHandle&)> read;
  // The whole cycle, with the read that comes before the write, so that a read that fails can
  // refuse the change.
  std::function<std::expected<void, std::string>(const spine::AppHandle&)> change;
};

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, so a missing
// file and an empty one look the same here.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Brings a store's own result into the table's form: an error is passed on, a value is reduced to
// its number of records. Callers have to name T, because it cannot be deduced from a lambda
// through std::function.
template <class T>
std::expected<std::size_t, std::string> count(const std::expected<T, std::string>& r,
                                              const std::function<std::size_t(const T&)>& size) {
  if (!r) return std::unexpected(r.error());
  return size(*r);
}

// Where a store can drop single records, the bad content is the good one with its second record
// spoilt, so one fewer than `records` should remain. The table is built anew on each call, and the
// checks rely on it being the same every time.
std::vector<StoreFile> store_files() {
  const std::string account = R"({"id":"a1","provider":"icloud","email":"a@b.example","status":"ok"})";
  const std::string account2 = R"({"id":"a2","provider":"icloud","email":"d@e.example","status":"ok"})";
  const std::string contact =
      R"({"id":"c@x.example","name":"C","emails":["c@x.example"],"firstSeenAt":"2026-01-01T00:00:00Z","lastSyncedAt":"2026-01-01T00:00:00Z"})";
  const std::string contact2 =
      R"({"id":"d@x.example","name":"D","emails":["d@x.example"],"state":"blocked","firstSeenAt":"2026-01-01T00:00:00Z","lastSyncedAt":"2026-01-01T00:00:00Z"})";
  const std::string schedule =
      R"({"id":"s1","label":"Morning","hour":7,"minute":30,"enabled":true,"trayStatusEnabled":false,"desktopNotificationsEnabled":false,"createdAt":1,"updatedAt":1})";
  const std::string schedule2 =
      R"({"id":"s2","label":"Noon","hour":12,"minute":0,"enabled":true,"trayStatusEnabled":false,"desktopNotificationsEnabled":false,"createdAt":1,"updatedAt":1})";
  std::vector<StoreFile> out{
      {"accounts.json", "[" + account + "," + account2 + "]",
       "[" + account + R"(,{"id":"a2","provider":"icloud","email":"d@e.example","status":"ok","enabled":"yes"}])", 2,
       [](const spine::AppHandle& h) {
         return count<std::vector<accounts::Account>>(accounts::load_accounts(h), [](const auto& l) { return l.size(); });
       },
       [](const spine::AppHandle& h) -> std::expected<void, std::string> {
         auto r = accounts::update_accounts(h, [](std::vector<accounts::Account>& l) {
           for (auto& a : l) a.last_polled_at = 5;
           return true;
         });
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"contacts.json", R"({"prefs":{"defaultContactState":"rules"},"contacts":[)" + contact + "," + contact2 + "]}",
       R"({"prefs":{"defaultContactState":"rules"},"contacts":[)" + contact + R"(,{"id":"d@x.example","name":null}]})", 2,
       [](const spine::AppHandle& h) {
         return count<contacts::ContactsState>(contacts::load_checked(h), [](const auto& s) { return s.contacts.size(); });
       },
       [](const spine::AppHandle& h) -> std::expected<void, std::string> {
         auto r = contacts::contacts_set_default_state(h, contacts::ContactState::Allowed);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"auto_reply_state.json",
       R"({"version":1,"accounts":{"a1":{"daily_date":"2026-01-01","daily_count":1,"replied_senders":{"x@y.example":5}},"a2":{"daily_count":2}}})",
       R"({"version":1,"accounts":{"a1":{"daily_date":"2026-01-01","daily_count":1,"replied_senders":{"x@y.example":5}},"a2":{"daily_count":"two"}}})",
       2,
       [](const spine::AppHandle& h) {
         return count<auto_reply::AutoReplyState>(auto_reply::load_auto_reply_state_from(*auto_reply::auto_reply_state_path(h)),
                                                  [](const auto& s) { return s.accounts.size(); });
       },
       [](const spine::AppHandle& h) -> std::expected<void, std::string> {
         auto path = *auto_reply::auto_reply_state_path(h);
         // A failed load returns before the save, so it leads to no write. Otherwise the change
         // adds a third account to those that were read.
         auto state = auto_reply::load_auto_reply_state_from(path);
         if (!state) return std::unexpected(state.error());
         state->accounts["a3"].daily_count = 1;
         return auto_reply::save_auto_reply_state_to(path, *state);
       }},
      // One entry per account: a damaged one is dropped alone.
      {"failing_mail.json",
       R"({"version":1,"accounts":{"a1":{"1:7":{"first":5,"count":2,"reported":false,"window":4}},"a2":{"g1":{"first":6,"count":3,"reported":true}}}})",
       R"({"version":1,"accounts":{"a1":{"1:7":{"first":5,"count":2,"reported":false,"window":4}},"a2":{"g1":{"first":6,"count":"three"}}}})",
       2,
       [](const spine::AppHandle& h) {
         // Counts accounts and not messages: the good content has one message under each of its
         // two accounts.
         return count<failing_mail::AllFailures>(failing_mail::load_failing_mail(h.path(failing_mail::kFileName)),
                                                 [](const auto& all) { return all.size(); });
       },
       [](const spine::AppHandle& h) -> std::expected<void, std::string> {
         // As a watcher counts a failure: the store reads the file first.
         spine::AppState state;
         // The copy of the handle gets a state that lives just for this call, and the caller's
         // handle stays as it was.
         spine::AppHandle fresh = h;
         fresh.state = &state;
         auto store = failing_mail::store_of(fresh);
         store->note_failure("a3", "x9", 10, 0);
         // Asked before the flush: when the file could not be read, the change is given back as
         // refused and nothing is flushed from here.
         if (auto problem = store->read_problem()) return std::unexpected(*problem);
         // The write is queued on the local pool, which may still hold the
         // store when this returns: written now, as the program does at quit.
         failing_mail::flush_store_of(fresh);
         return {};
       }},
      {"schedules.json", R"({"version":1,"schedules":[)" + schedule + "," + schedule2 + "]}",
       R"({"version":1,"schedules":[)" + schedule + R"(,{"id":"s2","label":"Noon","hour":"twelve"}]})", 2,
       [](const spine::AppHandle& h) -> std::expected<std::size_t, std::string> {
         // The list carries no error, so a failed read cannot be told from an empty one; the test
         // accepts a count of 0 for it.
         return briefing_schedules::list_briefing_schedules(h).size();
       },
       [](const spine::AppHandle& h) -> std::expected<void, std::string> {
         auto r = briefing_schedules::create_briefing_schedule(h, {"s9", "Evening", 18, 0, true, false, false});
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"account_aliases.json", R"({"a1":"a@b.example","a2":"d@e.example"})", R"({"a1":"a@b.example","a2":5})", 2,
       [](const spine::AppHandle& h) {
         return count<analytics::AliasMap>(analytics::load_account_aliases(h), [](const auto& m) { return m.size(); });
       },
       [](const spine::AppHandle& h) -> std::expected<void, std::string> {
         // No result is taken from this call, so this change reports success whatever became of
         // it. The test makes an exception for it where a refusal is expected.
         analytics::record_account_aliases(h, {{"a9", "n@e.example"}});
         return {};
       }},
      {"window-state.json", R"({"width":900,"height":700})", "", 2,
       [](const spine::AppHandle& h) {
         // The records here are the object's keys: width and height make 2.
         return count<nlohmann::ordered_json>(app::load_window_state(h), [](const auto& s) { return s.size(); });
       },
       [](const spine::AppHandle& h) -> std::expected<void, std::string> {
         auto state = app::load_window_state(h);
         if (!state) return std::unexpected(state.error());
         (*state)["x"] = 40;
         return app::save_window_state(h, *state);
       }},
      // Opened the way the program opens it: a damaged one is set aside and
      // this start does without it.
      {"settings.json", R"({"autostart_default_applied":true,"theme":"dark"})", "", 2,
       [](const spine::AppHandle& h) -> std::expected<std::size_t, std::string> {
         auto store = app::open_app_store(h.path("settings.json"));
         if (!store) return std::unexpected(std::string("not opened"));
         // The good file has two keys. "theme" stands for both: found, it counts as 2, and a store
         // that opened without it counts as 0.
         return store->get("theme") ? 2u : 0u;
       },
       [](const spine::AppHandle& h) -> std::expected<void, std::string> {
         auto store = app::open_app_store(h.path("settings.json"));
         if (!store) return std::unexpected(std::string("not opened"));
         // Sets the value the good file already has; what matters is that the save goes through
         // after the store was opened.
         store->set("autostart_default_applied", true);
         return store->save();
       }},
      {"inbox_cleaner_scan.json", R"({"encoding":"raw","payload":"{\"messages\":[]}"})", "", 1,
       [](const spine::AppHandle& h) -> std::expected<std::size_t, std::string> {
         auto r = inbox_cleaner::read_saved_scan(h);
         if (!r) return std::unexpected(r.error());
         // The saved scan is a single record: it is either there or not.
         return r->state == inbox_cleaner::SavedScanRead::State::stored ? 1u : 0u;
       },
       [](const spine::AppHandle& h) -> std::expected<void, std::string> {
         // The Inbox Cleaner reads its scan back before it saves a new one.
         if (auto r = inbox_cleaner::read_saved_scan(h); !r) return std::unexpected(r.error());
         return inbox_cleaner::write_saved_scan(h, R"({"encoding":"raw","payload":"{}"})", inbox_cleaner::next_ticket());
       }},
  };
  // The interface's journals: a line per change, the first long enough that
  // half the file holds no whole change.
  for (const char* name : {"processed", "activity", "metrics", "backlog", "usage", "settled", "undecided"}) {
    // With its 120 x's this line is 141 characters long and the whole file 151, so the half that
    // "truncated" keeps is 75 characters and ends inside the first line.
    const std::string first = R"(["k1",{"subject":")" + std::string(120, 'x') + R"("}])";
    // The bad variant breaks off the second line and leaves the first whole. `name` is captured by
    // value and points to a string literal, so the functions stay usable after the loop has moved
    // on.
    out.push_back({page_stores::store_file_name(name), first + "\n[\"k2\",2]\n", first + "\n[\"k2\",\n", 2,
                   [name](const spine::AppHandle& h) -> std::expected<std::size_t, std::string> {
                     auto r = page_stores::read_store(h, name);
                     if (!r) return std::unexpected(r.error());
                     return r->entries.size();
                   },
                   [name](const spine::AppHandle& h) {
                     return page_stores::write_store(h, name, nlohmann::ordered_json::parse(R"([["k1",3]])"), false);
                   }});
  }
  return out;
}

// What a kind of damage must lead to. The test picks its checks by this value, once for the
// reports and once for the files.
enum class Outcome {
  SetAside,       // the whole file moved aside, the store opens empty
  RecordDropped,  // the damaged record alone dropped, its original kept aside
  Reported,       // a read that failed: reported, nothing moved or written
  ReadAgain,      // a read that failed once: the retry reads it whole
};

// One way to spoil a store file. `apply` changes what is on disk; the two shim fields make opening
// the file fail while its content stays good. Some entries use just one of the two means, and
// "no_permission" may use both.
struct Damage {
  std::string name;
  Outcome outcome;
  std::function<void(const std::string& path, const StoreFile& store)> apply;
  // How many opens are to fail: 0 leaves the shim out, 1 lets the retry succeed, and 1000 outlasts
  // both the read and the change cycle.
  int fail_opens = 0;  // through the shim
  int fail_errno = 0;
};

// nested(2) gives "[[]]". The brackets match, so the text is well-formed JSON and its depth is the
// one thing a store can object to.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<Damage> damages() {
  // The entries below copy this helper into themselves with [=], because they live on in the
  // returned table after this function has ended.
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  return {
      {"truncated", Outcome::SetAside, [=](auto& p, auto& s) { write(p, s.good.substr(0, s.good.size() / 2)); }},
      {"wrong_type", Outcome::SetAside, [=](auto& p, auto&) { write(p, "\"a text, not the store\""); }},
      {"one_bad_record", Outcome::RecordDropped, [=](auto& p, auto& s) { write(p, s.one_bad_record); }},
      {"nested_deeply", Outcome::SetAside, [=](auto& p, auto&) { write(p, nested(100'000)); }},
      {"over_the_size_limit", Outcome::SetAside,
       [](auto& p, auto&) {
         // The file starts as one byte and is then grown to one byte over the limit; the added
         // part reads as zeros and need not be written out here.
         std::ofstream(p, std::ios::binary) << "{";
         fs::resize_file(p, kv::kStoredJsonMaxBytes + 1);
       }},
      {"a_folder_in_its_place", Outcome::SetAside,
       [](auto& p, auto&) {
         // The file has to go before a folder can take its name. The inner folder lets the test
         // check that the folder was moved aside with its content.
         fs::remove(p);
         fs::create_directories(p + "/inside");
       }},
      {"open_fails_once", Outcome::ReadAgain, [](auto&, auto&) {}, 1, EMFILE},
      {"open_fails_for_good", Outcome::Reported, [](auto&, auto&) {}, 1000, EIO},
      // Root reads any file whatever its mode, so the shim gives the refusal too.
      {"no_permission", Outcome::Reported, [](auto& p, auto&) { ::chmod(p.c_str(), 0); },
       ::geteuid() == 0 ? 1000 : 0, EACCES},
  };
}

struct Case {
  StoreFile store;
  Damage damage;
};

// GoogleTest finds this by argument-dependent lookup and prints, for instance,
// "contacts.json/truncated" instead of the raw bytes of the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.store.name << "/" << c.damage.name; }

// Each store with each kind of damage, except that a store without separate records skips the
// bad-record case.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (const auto& s : store_files())
    for (const auto& d : damages())
      if (d.outcome != Outcome::RecordDropped || !s.one_bad_record.empty()) out.push_back({s, d});
  return out;
}

// Gives each case a data folder with the good content of all stores, collects the reports the
// stores make, and finds the shim if it is loaded.
class StoredFiles : public SecretFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    // The base goes first here and last in TearDown, so what it provides, such as data_dir_, is
    // there for the whole case.
    SecretFixture::SetUp();
    accounts::reset_account_store_for_tests();
    app_.data_dir = data_dir_ + "/data";
    fs::create_directories(app_.data_dir);
    ::chmod(app_.data_dir.c_str(), 0700);
    for (const auto& s : store_files()) std::ofstream(app_.path(s.name), std::ios::binary) << s.good;
    // Looked up at run time, so the program links and starts without the shim. The pointer is then
    // null, and the cases that need it are skipped.
    fail_ = reinterpret_cast<FailOpens>(::dlsym(RTLD_DEFAULT, "tandrel_fail_opens"));
    // The reporter may be called from a thread other than the test's, so the list is filled under
    // a lock.
    spine::set_stored_file_reporter([this](const spine::StoredFileReport& r) {
      std::lock_guard lock(reports_mutex_);
      reports_.push_back(r);
    });
  }
  void TearDown() override {
    // The reporter holds `this`, so it has to be taken off before the fixture is destroyed.
    spine::set_stored_file_reporter(nullptr);
    // A test that stopped at a failed ASSERT may have left the shim armed, so it is switched off
    // here in any case.
    if (fail_) fail_("", 0, 0);
    accounts::wait_for_secret_jobs();
    SecretFixture::TearDown();
  }

  // Finds the copies made of one file. Directory order is unspecified, so callers check that there
  // is exactly one before they rely on its content.
  std::vector<fs::path> set_aside(const std::string& name) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(app_.data_dir))
      if (e.path().filename().string().starts_with(name + ".bad-")) out.push_back(e.path());
    return out;
  }
  // The bytes of all stores but the named one. Taken before and after the damaged store is used,
  // it shows a change to any of them; a file that has disappeared shows up as empty text.
  std::map<std::string, std::string> others(const std::string& name) const {
    std::map<std::string, std::string> out;
    for (const auto& s : store_files())
      if (s.name != name) out[s.name] = text_of(app_.path(s.name));
    return out;
  }

  // The reports the page was sent about one file.
  std::vector<spine::StoredFileReport> reports_of(const std::string& name) {
    std::lock_guard lock(reports_mutex_);
    std::vector<spine::StoredFileReport> out;
    for (const auto& r : reports_)
      if (r.file == name) out.push_back(r);
    return out;
  }

  spine::AppHandle app_;
  FailOpens fail_ = nullptr;
  std::mutex reports_mutex_;
  std::vector<spine::StoredFileReport> reports_;
};

// The damage and the snapshots come first, then the shim is armed for just the read and the
// change, and then the checks follow. The order matters because the checks open the same files and
// must not meet the failures themselves.
TEST_P(StoredFiles, OpenSetAsideOrReportedAndNothingElseTouched) {
  const auto& [store, damage] = GetParam();
  if (damage.fail_opens && !fail_) GTEST_SKIP() << "run without the failing-open shim in LD_PRELOAD";
  const std::string path = app_.path(store.name);
  damage.apply(path, store);
  // Asked before the store runs, because a store that sets the folder aside leaves something else,
  // or nothing, under this path.
  const bool is_folder = fs::is_directory(path);
  // The bytes that the set-aside copy is compared with later. A file made unreadable may give an
  // empty string here; its case is compared with the good content instead.
  const std::string damaged = is_folder ? "" : text_of(path);
  const auto before = others(store.name);

  if (damage.fail_opens) fail_(("/" + store.name).c_str(), damage.fail_opens, damage.fail_errno);
  auto read = store.read(app_);
  // Runs after the read on purpose: if the read set the file aside, the change starts from an
  // empty store and has to write a new file.
  auto changed = store.change(app_);
  if (damage.fail_opens) fail_("", 0, 0);
  ::chmod(path.c_str(), 0600);

  auto aside = set_aside(store.name);
  const auto reports = reports_of(store.name);
  auto outcomes = [&] {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.outcome);
    return out;
  };
  // Looks at the reports; the files have their own switch below. Where a report is expected, the
  // list is asserted first, so that reports[0] exists when it is used.
  switch (damage.outcome) {
    case Outcome::ReadAgain:
      EXPECT_TRUE(reports.empty()) << "a read that succeeded on its retry is no problem to report";
      break;
    case Outcome::Reported:
      ASSERT_EQ(outcomes(), std::vector<std::string>{"read_failed"}) << "told once, however often it is read";
      EXPECT_NE(reports[0].message.find(store.name), std::string::npos) << reports[0].message;
      EXPECT_TRUE(reports[0].copy.empty());
      break;
    case Outcome::SetAside:
      ASSERT_EQ(outcomes(), std::vector<std::string>{"set_aside"});
      // With no copy the expected name is "", so a missing one shows up as a mismatch and not as
      // an access past the end.
      EXPECT_EQ(reports[0].copy, aside.empty() ? "" : aside[0].filename().string());
      EXPECT_NE(reports[0].message.find(reports[0].copy), std::string::npos) << "says where the copy is";
      break;
    case Outcome::RecordDropped:
      ASSERT_EQ(outcomes(), std::vector<std::string>{"record_set_aside"});
      EXPECT_EQ(reports[0].copy, aside.empty() ? "" : aside[0].filename().string());
      break;
  }
  switch (damage.outcome) {
    case Outcome::ReadAgain:
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, store.records);
      EXPECT_TRUE(changed) << changed.error();
      EXPECT_TRUE(aside.empty());
      break;
    case Outcome::Reported:
      // A reader that never fails lists nothing; every change is refused.
      if (read) EXPECT_EQ(*read, 0u);
      // The alias store's change has no result to pass on, so it looks successful even when
      // refused. That nothing was written is checked for it like the others, by the comparison
      // with the good content below.
      if (store.name != "account_aliases.json") EXPECT_FALSE(changed) << "a change cycle wrote after a failed read";
      EXPECT_TRUE(aside.empty());
      // The good content is the right measure, since the damages with this outcome alter the
      // file's mode or its opening, not its bytes.
      EXPECT_EQ(text_of(path), store.good) << "the unread file was changed";
      if (store.name != "settings.json") {
        // Readable again: the page is told, so the screen shows its data.
        (void)store.read(app_);
        // The earlier failure is still in the list, so the newest entry is the one that counts.
        EXPECT_EQ(reports_of(store.name).back().outcome, "readable");
      }
      break;
    case Outcome::SetAside:
      ASSERT_EQ(aside.size(), 1u);
      if (is_folder) EXPECT_TRUE(fs::is_directory(aside[0] / "inside"));
      else EXPECT_EQ(text_of(aside[0]), damaged) << "kept aside as it was";
      // A store may answer the damage with an error instead of a count, so the count is compared
      // just when there is one. For schedules.json and settings.json it is left unchecked.
      if (read && store.name != "schedules.json" && store.name != "settings.json") EXPECT_EQ(*read, 0u);
      EXPECT_TRUE(changed) << changed.error();
      // The change has written a new file under the old name, also where a folder had taken its
      // place.
      EXPECT_TRUE(fs::is_regular_file(path));
      break;
    case Outcome::RecordDropped:
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(text_of(aside[0]), damaged) << "the original is kept whole in the set-aside copy";
      // auto-reply refuses the send that met the damage; later reads see the rest.
      if (store.name != "auto_reply_state.json") {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, store.records - 1);
      }
      EXPECT_TRUE(changed) << changed.error();
      // One record was dropped, and the four stores named here gained one through their change.
      // For accounts.json that makes 2 - 1 = 1, since its change edits what is there; for
      // schedules.json it makes 2 - 1 + 1 = 2 with the new "s9". A read that fails counts as 0 and
      // does not match.
      EXPECT_EQ(store.read(app_).value_or(0), store.records - 1 + (store.name == "auto_reply_state.json" ||
                                                                   store.name == "failing_mail.json" ||
                                                                   store.name == "account_aliases.json" ||
                                                                   store.name == "schedules.json"));
      EXPECT_EQ(set_aside(store.name).size(), 1u) << "set aside once";
      break;
  }
  EXPECT_EQ(others(store.name), before) << "another store's file changed";
}

// Gives the plain test below a suite of its own while it reuses the folder, the shim and the
// helpers. It has no parameter, so GetParam() must not be called in it.
class StoredFileReports : public StoredFiles {};

// The page may start listening after the start-up reads: what still stands is
// sent again, and a file that reads again takes its report back.
TEST_F(StoredFileReports, StandUntilTheFileReadsAgainAndAreSentAgainToALateListener) {
  if (!fail_) GTEST_SKIP() << "run without the failing-open shim in LD_PRELOAD";
  // From here on the test looks at the list the app keeps and at the events it sends, not at
  // reports_.
  app::install_stored_file_reports();
  // The reports that still hold, each as "file outcome", so that one comparison covers both their
  // number and their content.
  auto standing = [] {
    std::vector<std::string> out;
    for (const auto& r : app::stored_file_reports())
      out.push_back(r["file"].get<std::string>() + " " + r["outcome"].get<std::string>());
    return out;
  };
  // Built anew on each call from the events recorded so far, so its size grows as the test goes
  // on; events with another name are left out.
  auto sent = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events())
      if (name == app::kStorageProblemEvent) out.push_back(payload);
    return out;
  };

  fail_("/contacts.json", 1000, EIO);
  EXPECT_FALSE(contacts::load_checked(app_));
  EXPECT_FALSE(contacts::load_checked(app_));
  fail_("", 0, 0);
  ASSERT_EQ(sent().size(), 1u) << "a file that keeps failing is told once";
  EXPECT_EQ(standing(), std::vector<std::string>{"contacts.json read_failed"});
  app::replay_stored_file_reports();
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1], sent()[0]) << "sent again as it was, so the page takes it once";

  // The first read that works again sends "readable" and takes the failure off the standing list.
  ASSERT_TRUE(contacts::load_checked(app_));
  EXPECT_EQ(sent().back()["outcome"], "readable");
  EXPECT_TRUE(standing().empty());

  // A lone brace is damage, not a failed read: the load succeeds because the file is set aside,
  // yet a report remains standing to say where the copy is.
  std::ofstream(app_.path("contacts.json"), std::ios::binary) << "{";
  ASSERT_TRUE(contacts::load_checked(app_));
  ASSERT_EQ(standing(), std::vector<std::string>{"contacts.json set_aside"});
  const auto report = app::stored_file_reports().front();
  EXPECT_EQ(report["store"], "contacts");
  EXPECT_EQ(report["copy"], set_aside("contacts.json").at(0).filename().string());
}

// The cases are built when the tests are registered, before a fixture exists, so they cannot
// depend on anything SetUp provides.
INSTANTIATE_TEST_SUITE_P(EveryStore, StoredFiles, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string name = info.param.store.name + "_" + info.param.damage.name;
  // GoogleTest accepts just letters, digits and underscores in these names:
  // "accounts.json_truncated" becomes "accounts_json_truncated". Names must stay distinct after
  // this change.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace
