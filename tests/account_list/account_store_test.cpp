// The account list file with its secrets in a real Secret Service.
#include "keyring_env.h"

#include "account_list/account_store.h"
#include "platform/runtime/runtime.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

namespace {

using accounts::Account;
using accounts_test::KeyringEnvironment;
using accounts_test::put;
using accounts_test::SecretFixture;
using accounts_test::stored;
using nlohmann::json;

// Registered during static initialisation, before the tests run; googletest takes ownership of the
// environment and deletes it, so there is no delete here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// Fills four fields and leaves the rest at their defaults, so a test that needs a password, a mode
// or marks sets them on the result.
Account account(std::string id, std::string email, std::string provider = "icloud") {
  Account a;
  a.id = std::move(id);
  a.email = std::move(email);
  a.provider = std::move(provider);
  a.status = "connected";
  return a;
}

// Gives each test an app handle whose data directory lies under the base fixture's own directory,
// with helpers that look at the list file directly, past the store's functions, to tell what is on
// disk from what is held in memory.
class AccountStore : public SecretFixture {
 protected:
  // The data directory is only named here, not created: one test checks that reading a missing
  // list leaves it uncreated.
  void SetUp() override {
    SecretFixture::SetUp();
    accounts::reset_account_store_for_tests();
    app_.data_dir = data_dir_ + "/data";
    path_ = app_.data_dir + "/accounts.json";
  }
  // A save can leave secret jobs queued. They are waited for before the base fixture goes down, or
  // a late job could still be at work on this test's file or keyring.
  void TearDown() override {
    accounts::wait_for_secret_jobs();
    SecretFixture::TearDown();
  }

  // Plants a file as if it had been there before the store looked. The stream is a temporary, so
  // the text is flushed and closed when the statement ends and the next line can load it.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(app_.data_dir);
    std::ofstream(path_, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string.
  std::string file_text(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  json file_json() const { return json::parse(file_text(path_)); }
  // The directory iterator throws when the data directory does not exist, so a test must have
  // created it, by write_file or a save, before calling this.
  std::vector<std::string> set_aside_files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(app_.data_dir))
      if (e.path().filename().string().starts_with("accounts.json.bad-")) out.push_back(e.path().string());
    return out;
  }
  // The store's writes put a new file in the old one's place, so a changed inode shows a write
  // even where the text came out the same, and an equal one shows that none took place.
  ino_t inode() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_ino;
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. A failed load is
  // recorded against the test and gives an empty list.
  std::vector<Account> load() {
    auto list = accounts::load_accounts(app_);
    EXPECT_TRUE(list) << list.error();
    return list ? *list : std::vector<Account>{};
  }

  spine::AppHandle app_;
  std::string path_;
};

TEST_F(AccountStore, MissingFileIsAnEmptyListAndCreatesNothing) {
  EXPECT_TRUE(load().empty());
  auto answer = accounts::get_accounts(app_);
  ASSERT_TRUE(answer);
  // An empty answer has to serialise as an empty array, not as null.
  EXPECT_EQ(accounts::Json(*answer).dump(), "[]");
  EXPECT_FALSE(std::filesystem::exists(app_.data_dir));

  // White space after the list is no damage, unlike the "[] x" case further down, which is set
  // aside.
  write_file("[]\n \t");
  EXPECT_TRUE(load().empty());
  EXPECT_TRUE(set_aside_files().empty());

  // A handle with no data directory is an error of its own and does not count as a missing file.
  EXPECT_EQ(accounts::load_accounts(spine::AppHandle{}).error(), "no app data dir");
}

TEST_F(AccountStore, SavedListRoundTripsWithSecretsOnlyInTheStore) {
  auto a = account("a1", "ann@example.com");
  a.password = "app-pw-1";
  a.mode = "live";
  auto b = account("a2", "bob@example.com", "gmail");
  b.password = "refresh-token-2";
  ASSERT_TRUE(accounts::save_accounts(app_, {a, b}));
  // The secrets are written by a job, so the store may be read back only after this.
  accounts::wait_for_secret_jobs();

  std::string text = file_text(path_);
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  // The text must match the serialised accounts exactly. Both accounts carry a password here, so
  // this also holds the JSON conversion to leaving it out.
  EXPECT_EQ(text, accounts::write_pretty(accounts::Json::array({accounts::Json(a), accounts::Json(b)})));
  EXPECT_EQ(json::parse(stored("account-secrets")), json({{"a1", "app-pw-1"}, {"a2", "refresh-token-2"}}));
  struct stat st {};
  ::stat(path_.c_str(), &st);
  // The mask drops the file type bits. The list is readable and writable by its owner alone, and
  // its directory below is open to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(app_.data_dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(load(), (std::vector<Account>{a, b}));
  auto answer = accounts::get_accounts(app_).value();
  // get_accounts blanks the passwords, while load_accounts, compared just above, returns them with
  // the list.
  EXPECT_EQ(answer[0].password, "");
  EXPECT_EQ(answer[1].password, "");
}

// One state of the secret store, and whether a plain password found in the file is expected to
// move out of it.
struct MigrationCase {
  std::string name;
  enum { Available, NoService, DamagedEntry } store;
  bool moved;
};

void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

class PasswordMigration : public AccountStore, public ::testing::WithParamInterface<MigrationCase> {};

// Loading a list with a plain password tries to move it to the store. The file copy may go only
// after the store has taken it; otherwise a failed move would lose the sole copy.
TEST_P(PasswordMigration, LeavesTheFileOnlyOnceTheStoreHoldsIt) {
  const auto& c = GetParam();
  if (c.store == MigrationCase::NoService) stop_keyring();
  if (c.store == MigrationCase::DamagedEntry) put("account-secrets", "not json");
  // Only a1 has a password in the file, so a2 shows that an account without one gains neither a
  // field in the file nor an entry in the store.
  write_file(R"([{"id":"a1","provider":"icloud","email":"ann@example.com","status":"connected","enabled":true,)"
             R"("password":"plain-pw"},{"id":"a2","provider":"gmail","email":"bob@example.com","status":"connected"}])");

  auto list = load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].password, "plain-pw");  // usable either way
  // Checked without waiting for jobs: off the GUI thread, the move and the rewrite of the file are
  // finished when the load returns.
  EXPECT_EQ(file_json()[0].contains("password"), !c.moved);
  EXPECT_FALSE(file_json()[1].contains("password"));
  // A password that could not be moved is reported to the user by one event; a successful move is
  // silent.
  EXPECT_EQ(count_events(), c.moved ? 0 : 1);
  if (c.moved) {
    EXPECT_EQ(json::parse(stored("account-secrets")), json({{"a1", "plain-pw"}}));
  }
  if (c.store == MigrationCase::DamagedEntry) {
    // An entry that does not parse is left as it was. Writing a1's secret over it would destroy
    // whatever else it held.
    EXPECT_EQ(stored("account-secrets"), "not json");
  }

  // A later save of the loaded list keeps the same rule.
  list[1].status = "error";
  ASSERT_TRUE(accounts::save_accounts(app_, list));
  // A missing field reads as the empty string here. With the store unusable, the password that was
  // already in the file must survive the rewrite, while the status change beside it still lands.
  EXPECT_EQ(file_json()[0].value("password", ""), c.moved ? "" : "plain-pw");
  EXPECT_EQ(file_json()[1]["status"], "error");
  EXPECT_EQ(load()[0].password, "plain-pw");
}

INSTANTIATE_TEST_SUITE_P(Stores, PasswordMigration,
                         ::testing::Values(MigrationCase{"available", MigrationCase::Available, true},
                                           MigrationCase{"no_service", MigrationCase::NoService, false},
                                           MigrationCase{"damaged_entry", MigrationCase::DamagedEntry, false}),
                         [](const auto& info) { return info.param.name; });

// The counterpart of the migration rule: a password that was in the file already may stay there
// when the store is down, but one that never was in the file must not be written to it.
TEST_F(AccountStore, NewSecretSavedWhileTheStoreIsDownStaysInMemoryOnly) {
  // This first save puts a1 in the file without a password, so there is no plain copy that a later
  // save could be keeping.
  ASSERT_TRUE(accounts::save_accounts(app_, {account("a1", "ann@example.com")}));
  stop_keyring(false);
  auto a = account("a1", "ann@example.com");
  a.password = "new-pw";
  ASSERT_TRUE(accounts::save_accounts(app_, {a}));
  accounts::wait_for_secret_jobs();
  EXPECT_EQ(file_text(path_).find("new-pw"), std::string::npos) << file_text(path_);
  EXPECT_EQ(load()[0].password, "new-pw");  // usable for this run
  ASSERT_EQ(count_events(), 1);
  // The secret will be gone after a restart, so the one event has to tell the user to enter it
  // again.
  EXPECT_NE(events()[0].second["message"].get<std::string>().find("enter them again"), std::string::npos);

  // Later rewrites keep it out as well.
  auto again = load();
  again[0].status = "error";
  ASSERT_TRUE(accounts::save_accounts(app_, again));
  accounts::wait_for_secret_jobs();
  EXPECT_EQ(file_text(path_).find("new-pw"), std::string::npos);
}

// A keyring that hangs (an unlock prompt, a stuck service) holds up only the
// work that needs it: a connect still saves, and the GUI thread still reads
// and changes the list.
TEST_F(AccountStore, AStuckKeyringHoldsUpNoListCycleAndNoGuiCommand) {
  auto a = account("a1", "ann@example.com");
  a.password = "pw-1";
  ASSERT_TRUE(accounts::save_accounts(app_, {a}));
  accounts::wait_for_secret_jobs();
  // Without this the load could answer from the secrets remembered since the save and would never
  // meet the stopped keyring.
  accounts::reset_secret_state_for_tests();  // the next load must read the store again

  const pid_t keyring = KeyringEnvironment::peer().keyring_pid();
  ASSERT_GT(keyring, 0);
  // A stopped process stays alive but answers nothing, so calls to it hang. That differs from
  // stop_keyring, after which the service is gone.
  ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
  // Wakes the keyring on an early return from a failed ASSERT too. On the normal path SIGCONT is
  // sent twice, and the second finds the process already running.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{keyring};

  // A worker that needs the secrets waits for the keyring, outside the lock.
  auto waiting = std::async(std::launch::async, [this] { return accounts::load_accounts(app_); });
  // Plays a worker that connects an account. Returning true from the callback asks for the changed
  // list to be saved, and pw-2 has to wait in memory for the store.
  auto connect = std::async(std::launch::async, [this] {
    return accounts::update_accounts(app_, [](std::vector<Account>& list) {
      auto b = account("a2", "bob@example.com");
      b.password = "pw-2";
      list.push_back(b);
      return true;
    });
  });
  // Marks its own thread as the GUI thread, then reads and changes the list as a command would.
  auto gui = std::async(std::launch::async, [this] {
    rt::set_gui_thread();
    auto listed = accounts::get_accounts(app_);
    auto changed = accounts::update_accounts(app_, [](std::vector<Account>& list) {
      list[0].mode = "live";
      return true;
    });
    return std::pair{listed, changed};
  });
  // Far beyond a normal answer, far below the keyring's own time-out.
  constexpr auto kStall = std::chrono::seconds(8);
  ASSERT_EQ(connect.wait_for(kStall), std::future_status::ready) << "a list cycle waited on the keyring";
  ASSERT_EQ(gui.wait_for(kStall), std::future_status::ready) << "the GUI thread waited on the keyring";
  // Moves the GUI mark to a thread that ends at once, so that it no longer rests on the async
  // thread above.
  std::thread([] { rt::set_gui_thread(); }).join();
  // A zero wait just asks for the state. The load must still be blocked, which proves that the
  // other two finished during the hang and not before it.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  ASSERT_TRUE(connect.get());
  auto [listed, changed] = gui.get();
  ASSERT_TRUE(listed);
  ASSERT_TRUE(changed);
  // Matches pw-1 and pw-2 alike: the file was rewritten while the store could not answer, and
  // neither secret may fall back into it.
  EXPECT_EQ(file_text(path_).find("pw-"), std::string::npos);

  ::kill(keyring, SIGCONT);
  ASSERT_TRUE(waiting.get());
  accounts::wait_for_secret_jobs();
  // The late write adds a2's secret to the stored entry beside a1's; it must not replace the entry
  // with just what was new.
  EXPECT_EQ(json::parse(stored("account-secrets")), json({{"a1", "pw-1"}, {"a2", "pw-2"}}));
  auto reloaded = load();
  ASSERT_EQ(reloaded.size(), 2u);
  // The GUI change to a1 and the worker's added a2 are both there, so neither cycle overwrote the
  // other, whichever came first.
  EXPECT_EQ(reloaded[0].mode, "live");
  EXPECT_EQ(reloaded[1].password, "pw-2");
}

using FailOpens = void (*)(const char*, int, int);
using FailedOpensLeft = int (*)();

// A read that fails (too many open files, an I/O error) is no damage: the
// file and its accounts stay where they are.
TEST_F(AccountStore, AFailedReadLeavesTheFileInPlace) {
  // Looked up at run time, so the test links without the shim and is skipped when it is not
  // preloaded.
  auto fail = reinterpret_cast<FailOpens>(::dlsym(RTLD_DEFAULT, "tandrel_fail_opens"));
  auto left = reinterpret_cast<FailedOpensLeft>(::dlsym(RTLD_DEFAULT, "tandrel_failed_opens_left"));
  if (!fail || !left) GTEST_SKIP() << "run without the failing-open shim in LD_PRELOAD";
  ASSERT_TRUE(accounts::save_accounts(app_, {account("a1", "ann@example.com"), account("a2", "bob@example.com")}));
  const std::string before = file_text(path_);
  // Text and inode are both kept, so that a rewrite with the same content would show as well.
  const ino_t node = inode();

  fail("/accounts.json", 1, EMFILE);  // once: the retry reads it
  auto list = accounts::load_accounts(app_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 2u);
  // No failure is left over, so the injected one was really met and the load succeeded by trying
  // again.
  EXPECT_EQ(left(), 0);

  // A thousand failures outlast the retries, so the error has to come back to the caller.
  fail("/accounts.json", 1000, EIO);  // for good: reported, nothing moved
  auto failed = accounts::get_accounts(app_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("could not be read"), std::string::npos) << failed.error();
  // The callback would empty the list. If the failed read passed for an empty or missing list, the
  // save after it would wipe both accounts; the cycle must fail instead.
  auto cycle = accounts::update_accounts(app_, [](std::vector<Account>& l) {
    l.clear();
    return true;
  });
  EXPECT_FALSE(cycle);
  // Ends the injected failures before the checks below, which open the same file themselves.
  fail("", 0, 0);

  EXPECT_TRUE(set_aside_files().empty());
  EXPECT_EQ(inode(), node);
  EXPECT_EQ(file_text(path_), before);
  EXPECT_EQ(load().size(), 2u);
}

struct DamagedFile {
  std::string name;
  std::string text;
};

void PrintTo(const DamagedFile& c, std::ostream* os) { *os << c.name; }

// Runs the damaged texts through the same fixture. Unlike a failed read, damage lets the load
// succeed with an empty list, after the file is moved out of the way.
class DamagedAccountFile : public AccountStore, public ::testing::WithParamInterface<DamagedFile> {};

TEST_P(DamagedAccountFile, IsSetAsideReportedAndNotOverwritten) {
  write_file(GetParam().text);
  EXPECT_TRUE(load().empty());

  auto aside = set_aside_files();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(file_text(aside[0]), GetParam().text);
  // The file is moved, not copied. Were it left in place, the next save would overwrite the
  // accounts in it.
  EXPECT_FALSE(std::filesystem::exists(path_));
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[tandrel:accounts] stage=load status=error err=")) << lines[0];
  EXPECT_NE(lines[0].find("moved_to=accounts.json.bad-"), std::string::npos) << lines[0];
  // Matters for the truncated case, whose text holds this password: the logged error must not
  // quote the input.
  EXPECT_EQ(lines[0].find("secret-pw"), std::string::npos) << "file content reached the log";

  // The store stays usable after the damage: a save makes a fresh list, and the copy set aside
  // keeps its exact bytes.
  ASSERT_TRUE(accounts::save_accounts(app_, {account("n1", "new@example.com")}));
  EXPECT_EQ(load().size(), 1u);
  EXPECT_EQ(file_text(aside[0]), GetParam().text);
  EXPECT_EQ(set_aside_files().size(), 1u);
}

// Three ways to be unreadable: JSON cut short, a complete list with text after it, and valid JSON
// that is no list.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedAccountFile,
    ::testing::Values(
        DamagedFile{"truncated", R"([{"id":"a1","provider":"icloud","email":"a@b.c","status":"ok","password":"secret-pw)"},
        DamagedFile{"text_after_the_list", "[] x"},
        DamagedFile{"not_a_list", R"({"id":"a1"})"}),
    [](const auto& info) { return info.param.name; });

// One refused record must not empty the Accounts screen: the others stay,
// the original file is kept whole aside, and the next load sets nothing aside.
TEST_F(AccountStore, OneBadRecordIsDroppedAloneAndTheOriginalKeptAside) {
  // The second record is well-formed JSON, but its "enabled" is a string where a boolean belongs,
  // so that record alone is refused.
  const std::string text = R"([{"id":"a1","provider":"icloud","email":"a@b.c","status":"ok"},)"
                           R"({"id":"a2","provider":"icloud","email":"d@e.f","status":"ok","enabled":"yes"}])";
  write_file(text);
  auto list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "a1");
  auto aside = set_aside_files();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(file_text(aside[0]), text);
  // The load itself rewrote the file with the one good record, which is why the second load below
  // finds nothing to set aside.
  EXPECT_EQ(file_json().size(), 1u);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[tandrel:accounts] stage=load status=partial dropped=1 ")) << lines[0];
  EXPECT_EQ(load().size(), 1u);
  EXPECT_EQ(set_aside_files().size(), 1u);
}

// The start-up sweep removes a secret only when the list was read whole and
// no copy of it is set aside: a record dropped as damaged, or a list set
// aside whole (cut anywhere, inside an id too) before an account was added
// again, keeps every secret, so the copy put back (mended) logs in. Beside a
// whole list alone, a secret that nothing names goes.
TEST_F(AccountStore, TheStartUpSweepKeepsTheSecretsOfSetAsideAccounts) {
  // All three secrets are in the store at the start of each case. No list names "gone", so it
  // shows whether the sweep removed anything.
  const json all = {{"a1", "pw-one"}, {"a2", "pw-two"}, {"gone", "pw-gone"}};
  // The first case is damaged by a fractional lastPolledAt, the next two by a cut, and the last is
  // whole. The kept field is the full content expected in the store after the sweep.
  struct Case {
    const char* name;
    std::string text;
    bool add_again;  // the user connects one account again before the next start
    json kept;
    std::size_t set_aside;
  } cases[] = {
      {"damaged record",
       R"([{"id":"a1","provider":"icloud","email":"a@b.c","status":"ok"},)"
       R"({"id":"a2","provider":"icloud","email":"d@e.f","status":"ok","lastPolledAt":1734000000000.5}])",
       false, all, 1},
      {"unreadable list", R"([{"id":"a1","provider":"icloud","email":"a@b.c","status":"ok"},{"id":"a2","provid)", true,
       all, 1},
      {"list cut inside an id", R"([{"id":"a1","provider":"icloud","email":"a@b.c","status":"ok"},{"id":"a)", true,
       all, 1},
      {"list read whole",
       R"([{"id":"a1","provider":"icloud","email":"a@b.c","status":"ok"},)"
       R"({"id":"a2","provider":"icloud","email":"d@e.f","status":"ok"}])",
       false, {{"a1", "pw-one"}, {"a2", "pw-two"}}, 0},
  };
  // Stands for a restart. The jobs are waited for first, since one finishing after the resets
  // would bring state of the earlier run into the next.
  auto fresh_start = [] {
    accounts::wait_for_secret_jobs();
    accounts::reset_account_store_for_tests();
    accounts::reset_secret_state_for_tests();
  };
  // The loop lists this directory before its first write_file, and listing a missing one throws.
  std::filesystem::create_directories(app_.data_dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy left by the previous case would keep the secrets in this one, and the whole-list case
    // would then not see "gone" removed.
    for (const auto& f : set_aside_files()) std::filesystem::remove(f);
    fresh_start();
    put("account-secrets", all.dump());
    write_file(c.text);
    auto list = load();
    // After the restart the new list names a1 and reads without damage, so the load gives no hint
    // of trouble. Only the copy still set aside speaks for a2, and the sweep must keep pw-two
    // because of it.
    if (c.add_again) {
      auto again = account("a1", "a@b.c");
      again.password = "pw-one";
      ASSERT_TRUE(accounts::save_accounts(app_, {again}));
      fresh_start();
      list = load();
    }
    accounts::delete_secrets_of_unnamed_accounts(app_, list);
    accounts::wait_for_secret_jobs();
    EXPECT_EQ(json::parse(stored("account-secrets")), c.kept);
    EXPECT_EQ(set_aside_files().size(), c.set_aside);

    // Puts the mended list back, as a user would. The a2 record can log in again only if the sweep
    // spared its secret.
    write_file(R"([{"id":"a1","provider":"icloud","email":"a@b.c","status":"ok"},)"
               R"({"id":"a2","provider":"icloud","email":"d@e.f","status":"ok"}])");
    fresh_start();
    auto restored = load();
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[1].password, "pw-two");
  }
}

// Each thread counts up its own account 25 times through whole-list cycles. If reading, changing
// and saving were not one unit, a thread could save a list with the other's older count, and a
// total would end below 25.
TEST_F(AccountStore, ConcurrentCyclesLoseNoChange) {
  ASSERT_TRUE(accounts::save_accounts(app_, {account("a1", "ann@example.com"), account("a2", "bob@example.com")}));
  auto bump = [this](std::string id) {
    for (int i = 0; i < 25; ++i)
      ASSERT_TRUE(accounts::update_accounts(app_, [&](std::vector<Account>& list) {
        for (auto& a : list)
          if (a.id == id) a.last_polled_at = a.last_polled_at.value_or(0) + 1;
        return true;
      }));
  };
  std::thread first(bump, "a1");
  std::thread second(bump, "a2");
  first.join();
  second.join();
  auto list = load();
  EXPECT_EQ(list[0].last_polled_at, 25u);
  EXPECT_EQ(list[1].last_polled_at, 25u);
}

// A catch-up mark moved forward waits (every load sees it) and reaches the
// file at a flush or after the interval; one set first or moved back is
// written at once, with whatever waits beside it, so that a kill never
// leaves the file's mark later than what the watcher had announced.
TEST_F(AccountStore, UpdatesWriteOnlyWhatTheyShould) {
  // An hour keeps the timed write out of the test, so a new inode comes from the step itself.
  accounts::set_mark_write_interval_for_tests(std::chrono::hours(1));
  ASSERT_TRUE(accounts::save_accounts(app_, {account("a1", "ann@example.com")}));
  struct Step {
    std::string name;
    std::function<void()> update;
    bool writes;
  };
  // The steps build on each other: 5 is the first mark and is written, 8 waits, the poll time 9
  // waits although it is a first value, and going back from 8 to 6 writes at once. An unknown id
  // succeeds without a write.
  std::vector<Step> steps = {
      {"catch-up set", [&] { ASSERT_TRUE(accounts::update_account_catchup_since_ms(app_, "a1", 5)); }, true},
      {"catch-up unchanged", [&] { ASSERT_TRUE(accounts::update_account_catchup_since_ms(app_, "a1", 5)); }, false},
      {"catch-up forward", [&] { ASSERT_TRUE(accounts::update_account_catchup_since_ms(app_, "a1", 8)); }, false},
      {"polled set", [&] { ASSERT_TRUE(accounts::update_account_last_polled_at(app_, "a1", 9)); }, false},
      {"polled unchanged", [&] { ASSERT_TRUE(accounts::update_account_last_polled_at(app_, "a1", 9)); }, false},
      {"catch-up back", [&] { ASSERT_TRUE(accounts::update_account_catchup_since_ms(app_, "a1", 6)); }, true},
      {"status to empty", [&] { ASSERT_TRUE(accounts::update_account_status(app_, "a1", "")); }, true},
      {"unknown id", [&] { ASSERT_TRUE(accounts::update_account_status(app_, "zz", "error")); }, false},
      {"catch-up of an unknown id", [&] { ASSERT_TRUE(accounts::update_account_catchup_since_ms(app_, "zz", 1)); }, false},
  };
  for (const auto& step : steps) {
    auto before = inode();
    step.update();
    EXPECT_EQ(inode() != before, step.writes) << step.name;
  }
  auto a = load()[0];
  EXPECT_EQ(a.catchup_since_ms, 6u);
  EXPECT_EQ(a.last_polled_at, 9u);
  EXPECT_EQ(a.status, "");
  EXPECT_EQ(file_json()[0]["catchupSinceMs"], 6);
  // The poll time never caused a write of its own; the 9 got here along with a later write, such
  // as the move back to 6.
  EXPECT_EQ(file_json()[0]["lastPolledAt"], 9);

  // Killed with movement waiting: the file holds the marks from before it.
  ASSERT_TRUE(accounts::update_account_catchup_since_ms(app_, "a1", 20));
  ASSERT_TRUE(accounts::update_account_last_polled_at(app_, "a1", 30));
  EXPECT_EQ(load()[0].catchup_since_ms, 20u);
  // Drops the waiting marks as a kill would, so the loads below see what the file holds: 6 and 9,
  // not 20 and 30.
  accounts::discard_pending_marks_for_tests();
  EXPECT_EQ(load()[0].catchup_since_ms, 6u);
  EXPECT_EQ(load()[0].last_polled_at, 9u);

  // A flush (a watcher's stop, quit) writes what waits.
  ASSERT_TRUE(accounts::update_account_catchup_since_ms(app_, "a1", 40));
  accounts::flush_catchup_marks();
  accounts::discard_pending_marks_for_tests();
  EXPECT_EQ(load()[0].catchup_since_ms, 40u);
}

// Many moves within the interval cost one write, which comes by itself.
TEST_F(AccountStore, MarksMovedOftenAreWrittenOncePerInterval) {
  ASSERT_TRUE(accounts::save_accounts(app_, {account("a1", "ann@example.com")}));
  // A first mark is written at once. Setting it before the count is taken leaves just forward
  // moves, which may wait, in the loop.
  ASSERT_TRUE(accounts::update_account_catchup_since_ms(app_, "a1", 1));
  // Long beside the hundred moves, on a loaded machine too.
  accounts::set_mark_write_interval_for_tests(std::chrono::seconds(2));
  const auto before = accounts::account_file_replacements_for_tests();
  // Makes 99 rounds of two updates, 198 in all, with no flush.
  for (std::uint64_t ms = 2; ms <= 100; ++ms) {
    ASSERT_TRUE(accounts::update_account_catchup_since_ms(app_, "a1", ms));
    ASSERT_TRUE(accounts::update_account_last_polled_at(app_, "a1", ms));
  }
  // Polls for up to ten seconds, five intervals, until the timed write has brought the last mark
  // to the file.
  for (int i = 0; i < 200 && !file_text(path_).contains("\"catchupSinceMs\": 100"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Two are allowed because an interval may run out during the loop, leaving the last moves to a
  // second write.
  EXPECT_LE(accounts::account_file_replacements_for_tests() - before, 2u);
  accounts::discard_pending_marks_for_tests();
  EXPECT_EQ(load()[0].catchup_since_ms, 100u);
  EXPECT_EQ(load()[0].last_polled_at, 100u);
}

// Marks waiting while the list is edited: the edit keeps them (and they
// it), and a flush after an account's removal brings nothing of it back.
TEST_F(AccountStore, WaitingMarksNeitherUndoAnEditNorBringBackARemovedAccount) {
  ASSERT_TRUE(accounts::save_accounts(app_, {account("a1", "ann@example.com"), account("b2", "bob@example.com")}));
  for (const char* id : {"a1", "b2"}) ASSERT_TRUE(accounts::update_account_catchup_since_ms(app_, id, 1));
  // From here on forward moves wait, so the edits below meet marks that are not in the file yet.
  accounts::set_mark_write_interval_for_tests(std::chrono::hours(1));
  ASSERT_TRUE(accounts::update_account_catchup_since_ms(app_, "a1", 50));
  ASSERT_TRUE(accounts::update_account_last_polled_at(app_, "a1", 60));
  ASSERT_TRUE(accounts::update_account_catchup_since_ms(app_, "b2", 70));
  ASSERT_TRUE(accounts::update_account_status(app_, "a1", "error"));
  // Removes b2 while its mark of 70 may still be waiting; the later flush must not recreate the
  // record from it.
  ASSERT_TRUE(accounts::update_accounts(app_, [](std::vector<Account>& list) {
    std::erase_if(list, [](const Account& a) { return a.id == "b2"; });
    return true;
  }));
  ASSERT_TRUE(accounts::update_account_catchup_since_ms(app_, "a1", 80));
  accounts::flush_catchup_marks();
  accounts::discard_pending_marks_for_tests();
  auto list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "a1");
  EXPECT_EQ(list[0].status, "error");
  // The 80 was set after the edits and the 60 before them, so marks from both sides of an edit
  // survive beside the new status.
  EXPECT_EQ(list[0].catchup_since_ms, 80u);
  EXPECT_EQ(list[0].last_polled_at, 60u);
}

TEST_F(AccountStore, InvalidModeReadsAsLearningAndIsLoggedOncePerProcess) {
  write_file(R"([{"id":"a1","provider":"icloud","email":"a@x.io","status":"ok","mode":"Live"},)"
             R"({"id":"a2","provider":"icloud","email":"b@x.io","status":"ok","mode":"q\"\\\n"},)"
             R"({"id":"a3","provider":"icloud","email":"c@x.io","status":"ok"}])");
  auto list = load();
  // Modes are matched by exact case, so "Live" is invalid and falls back to "learning". A missing
  // mode, as on a3, stays unset instead.
  EXPECT_EQ(list[0].mode, "learning");
  EXPECT_EQ(list[1].mode, "learning");
  EXPECT_EQ(list[2].mode, std::nullopt);
  EXPECT_EQ(file_json()[0]["mode"], "Live");  // memory only until the next write
  load();
  // Both a1 and a2 have invalid modes and the list is loaded twice, yet just the first one found
  // is logged.
  EXPECT_EQ(log_lines(), std::vector<std::string>{
                             "[tandrel:accounts] stage=invalid_mode account=a1 mode=\"Live\" action=coerced_to_learning"});
}

TEST_F(AccountStore, ControlCharactersInAnInvalidModeAreEscaped) {
  write_file(R"([{"id":"a2","provider":"icloud","email":"b@x.io","status":"ok","mode":"q\"\\\n\u001b"}])");
  load();
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[tandrel:accounts] stage=invalid_mode account=a2 "
                                                  "mode=\"q\\\"\\\\\\n\\u{1b}\" action=coerced_to_learning"});
}

TEST_F(AccountStore, CollisionCarryOverAndUpsert) {
  auto icloud = account("i1", "Ann@Example.com");
  icloud.mode = "live";
  icloud.last_polled_at = 77;
  icloud.auto_reply_template = "Away";
  icloud.password = "old-pw";
  ASSERT_TRUE(accounts::save_accounts(app_, {account("g0", "first@example.com", "gmail"), icloud,
                                             account("o2", "last@example.com", "outlook")}));

  // Addresses are compared without regard to case, and the message repeats the address as it was
  // typed, not as stored.
  EXPECT_EQ(accounts::check_provider_collision(app_, "aNN@example.COM", "gmail"),
            "aNN@example.COM is already connected as iCloud. Remove that account first if you want to reconnect "
            "it as Gmail.");
  // The same provider is a reconnect, not a collision.
  EXPECT_EQ(accounts::check_provider_collision(app_, "ann@example.com", "icloud"), std::nullopt);
  EXPECT_EQ(accounts::check_provider_collision(app_, "last@example.com", "other"),
            "last@example.com is already connected as Outlook. Remove that account first if you want to reconnect "
            "it as other.");

  auto again = account("new-id", "ann@example.com");
  again.status = "connecting";
  again.password = "new-pw";
  auto list = load();
  // Has to run before the upsert, while the list still holds the old record to copy from. It
  // matches by address despite the different case and replaces "new-id" with i1.
  accounts::carry_over_existing_account(again, list);
  accounts::upsert_account_preserving_order(list, again);
  ASSERT_TRUE(accounts::save_accounts(app_, list));

  auto reloaded = load();
  ASSERT_EQ(reloaded.size(), 3u);
  // The account keeps its middle place and its id, mode, poll time and reply template, while the
  // status and password come from the new connect.
  const auto& a = reloaded[1];
  EXPECT_EQ(a.id, "i1");
  EXPECT_EQ(a.mode, "live");
  EXPECT_EQ(a.last_polled_at, 77u);
  EXPECT_EQ(a.auto_reply_template, "Away");
  EXPECT_EQ(a.status, "connecting");
  EXPECT_EQ(a.password, "new-pw");
  EXPECT_EQ(reloaded[2].id, "o2");
}

TEST_F(AccountStore, OnTheGuiThreadTheStoreIsLeftToTheBlockingPool) {
  write_file(R"([{"id":"a1","provider":"icloud","email":"ann@example.com","status":"ok","password":"plain-pw"}])");
  // The posted job blocks until release is set and holds back the secret jobs queued after it, so
  // the checks below see the state before the store has taken anything.
  std::promise<void> release;
  auto gate = release.get_future().share();
  accounts::post_secret_job([gate] { gate.wait(); });

  // The test's own thread plays the GUI thread until the mark is moved away below. The checks come
  // after that, since an early return would leave this thread marked.
  rt::set_gui_thread();
  auto list = accounts::load_accounts(app_);
  auto changed = *list;
  changed[0].status = "connected";
  auto saved = accounts::save_accounts(app_, changed);
  std::thread([] { rt::set_gui_thread(); }).join();

  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].password, "plain-pw");
  ASSERT_TRUE(saved);
  EXPECT_EQ(file_json()[0]["password"], "plain-pw");  // nothing confirmed yet
  EXPECT_EQ(stored("account-secrets"), "<none>");

  release.set_value();
  accounts::wait_for_secret_jobs();
  // Once the store has confirmed the secret, the job rewrites the file without it. It must keep
  // the "connected" saved in the meantime, not the "ok" from the first load.
  EXPECT_FALSE(file_json()[0].contains("password"));
  EXPECT_EQ(file_json()[0]["status"], "connected");
  EXPECT_EQ(json::parse(stored("account-secrets")), json({{"a1", "plain-pw"}}));
}

TEST_F(AccountStore, SaveReportsAFailedWriteAndStillRecordsAliases) {
  std::vector<std::vector<std::pair<std::string, std::string>>> recorded;
  accounts::set_account_alias_recorder([&](const spine::AppHandle&, const auto& pairs) { recorded.push_back(pairs); });
  std::vector<Account> list = {account("a1", "ann@example.com"), account("a2", "bob@example.com")};
  ASSERT_TRUE(accounts::save_accounts(app_, list));

  write_file("[]");
  spine::AppHandle blocked = app_;
  // The path runs through a regular file, so the directory cannot be created, whatever rights the
  // test runs with.
  blocked.data_dir = path_ + "/below-a-file";
  auto saved = accounts::save_accounts(blocked, list);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to save the account list: ")) << saved.error();

  std::vector<std::pair<std::string, std::string>> pairs = {{"a1", "ann@example.com"}, {"a2", "bob@example.com"}};
  // One entry for each save, the failed one included, with the pairs in list order.
  EXPECT_EQ(recorded, (std::vector{pairs, pairs}));
}

}  // namespace
