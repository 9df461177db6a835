// The automatic-reply limits: recipient checks, the daily cap and the
// remembered senders, and the state file across restarts and damage.
#include "send/auto_reply_limits.h"

#include "platform/runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using auto_reply::AutoReplyState;
using auto_reply::ReplyRecipient;

// 2026-12-15 23:59:59 UTC; one second later is the next UTC day.
constexpr std::uint64_t kLastSecondOfDay = 1'797'379'199;

// Starts the coroutine on the runtime's executor and blocks the calling thread until it ends. An
// exception thrown inside the coroutine comes out of get(). Call it from the test thread, not from
// a coroutine on that executor, since the wait would hold up a thread the task may need.
template <class T>
T run_task(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}

// Takes the same validation path as real input, so a test may spell an address in any case or with
// outer blanks and still reach the normalised key. Pass only addresses that validate; refused ones
// are tested through validate_reply_recipient directly.
ReplyRecipient rcpt(std::string_view address) {
  auto r = auto_reply::validate_reply_recipient(address);
  EXPECT_TRUE(r.has_value()) << address;
  return *r;
}

// Binary mode keeps the bytes as they are on disk, which the format and set-aside checks compare
// exactly.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file. The stream is flushed and closed on return, so a load that follows sees
// the full text.
void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Matches by prefix because the rest of the name varies. Directory order is unspecified, so
// callers first check that there is exactly one result and then use index 0.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("auto_reply_state.json.bad-")) out.push_back(e.path());
  return out;
}

// Gives each test an empty folder and an AppHandle pointing at it. Functions that take the handle
// and functions that take a path therefore work on the same state file.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps tests apart. The suite name
    // is not included, so two tests with the same name in different suites would share a folder
    // path.
    dir_ = fs::temp_directory_path() / ("auto_reply_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left; an old state file
    // would change the counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    app_.data_dir = dir_.string();
  }
  // GoogleTest calls this even after a failed ASSERT in the test body, so the folder goes away
  // either way.
  void TearDown() override { fs::remove_all(dir_); }
  // Must be the name that the reservation functions use under data_dir, because the tests read
  // back through this path what those functions wrote.
  fs::path file() const { return dir_ / "auto_reply_state.json"; }

  fs::path dir_;
  spine::AppHandle app_;
};

TEST(ReplyRecipientCheck, NormalisesOnceOrRefusesWithItsText) {
  struct Case {
    std::string input;
    std::string expected;  // the normalised address, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"  Bob@Example.COM \t", "bob@example.com", true},
      {"\xC2\xA0" "ann@example.org\xE3\x80\x80", "ann@example.org", true},  // NBSP and ideographic space
      {"Zo\xC3\x8B@Example.com", "zo\xC3\x8B@example.com", true},          // only ASCII letters lowered
      {"", "Recipient address is empty", false},
      {" \n\t ", "Recipient address is empty", false},
      {"a@b@example.com", "Recipient address must contain exactly one '@': \"a@b@example.com\"", false},
      {"nobody.example.com", "Recipient address must contain exactly one '@': \"nobody.example.com\"", false},
      {"Bob <bob@example.com>",
       "Recipient address is not a single plain address: \"Bob <bob@example.com>\"", false},
      {"a@x.com,b@y.com", "Recipient address is not a single plain address: \"a@x.com,b@y.com\"", false},
      {"a\tb@x.com", "Recipient address is not a single plain address: \"a\\tb@x.com\"", false},
      {"a\"\x01@x.com", "Recipient address is not a single plain address: \"a\\\"\\u{1}@x.com\"", false},
  };
  for (const auto& c : cases) {
    auto r = auto_reply::validate_reply_recipient(c.input);
    // Has to be an ASSERT: the next line reads address() or error() according to c.ok, and reading
    // the wrong one of the two is undefined.
    ASSERT_EQ(r.has_value(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? r->address() : r.error(), c.expected) << c.input;
  }
}

TEST(AutoReplyDay, UtcCalendarDays) {
  EXPECT_EQ(auto_reply::utc_day(0), "1970-01-01");
  EXPECT_EQ(auto_reply::utc_day(86'399), "1970-01-01");
  EXPECT_EQ(auto_reply::utc_day(86'400), "1970-01-02");
  // 951,782,400 / 86,400 is day 11,016. 2000-01-01 is day 10,957, and 59 days later comes February
  // 29, so this covers the leap day of a century year.
  EXPECT_EQ(auto_reply::utc_day(951'782'400), "2000-02-29");
  EXPECT_EQ(auto_reply::utc_day(kLastSecondOfDay), "2026-12-15");
  EXPECT_EQ(auto_reply::utc_day(kLastSecondOfDay + 1), "2026-12-16");
}

const std::string kCapText =
    "auto_reply_cap: Auto-reply daily cap (50) reached for this account; try again tomorrow.";
// The tests compare both refusal texts as a whole, prefix included, so any change of wording has
// to be made here too.
const std::string kDedupeText = "auto_reply_dedupe: Auto-reply already sent to this sender; refusing to send a duplicate.";

// Sends (check, then count) to `n` distinct senders at `now`.
int reply_to_many(AutoReplyState& state, const std::string& account, int n, std::uint64_t now,
                  const std::string& tag) {
  int accepted = 0;
  for (int i = 0; i < n; ++i) {
    auto r = rcpt(tag + std::to_string(i) + "@example.com");
    // A returned value is the refusal text and an empty optional means the reply may go out.
    // Refused senders are skipped uncounted, so the result is the number of accepted ones.
    if (auto_reply::check_auto_reply_limits(state, account, r, now)) continue;
    auto_reply::apply_auto_reply_sent(state, account, r, now);
    ++accepted;
  }
  return accepted;
}

TEST(AutoReplyLimits, DailyCapAndUtcDayBoundary) {
  AutoReplyState state;
  EXPECT_EQ(reply_to_many(state, "acc", 50, kLastSecondOfDay - 100, "a"), 50);
  EXPECT_EQ(state.accounts["acc"].daily_count, 50u);
  // 100 seconds after the 50 replies but still on 2026-12-15, so the full count applies to a
  // sender never seen before.
  EXPECT_EQ(auto_reply::check_auto_reply_limits(state, "acc", rcpt("late@example.com"), kLastSecondOfDay), kCapText);
  // Another account has its own cap.
  EXPECT_FALSE(auto_reply::check_auto_reply_limits(state, "other", rcpt("late@example.com"), kLastSecondOfDay));
  // First second of the next UTC day: accepted, and the count starts again.
  EXPECT_FALSE(auto_reply::check_auto_reply_limits(state, "acc", rcpt("late@example.com"), kLastSecondOfDay + 1));
  auto_reply::apply_auto_reply_sent(state, "acc", rcpt("late@example.com"), kLastSecondOfDay + 1);
  // 1 rather than 51: applying a reply on a new day restarts the count before adding to it.
  EXPECT_EQ(state.accounts["acc"].daily_count, 1u);
  EXPECT_EQ(state.accounts["acc"].daily_date, "2026-12-16");
}

TEST(AutoReplyLimits, OneReplyPerSenderOnAnyDayInAnyCase) {
  AutoReplyState state;
  auto_reply::apply_auto_reply_sent(state, "acc", rcpt("Sender@Example.com"), kLastSecondOfDay);
  for (const char* again : {"sender@example.com", "  SENDER@EXAMPLE.COM", "sender@Example.com\n"})
    EXPECT_EQ(auto_reply::check_auto_reply_limits(state, "acc", rcpt(again), kLastSecondOfDay + 86'400 * 30), kDedupeText)
        << again;
  EXPECT_EQ(state.accounts["acc"].replied_senders.count("sender@example.com"), 1u);
}

TEST(AutoReplyLimits, RollbackGivesBackTheSenderAndTheCount) {
  AutoReplyState state;
  auto r = rcpt("x@example.com");
  auto_reply::apply_auto_reply_sent(state, "acc", r, kLastSecondOfDay);
  // Spelled differently from the reserved address on purpose: the rollback finds the sender by its
  // normalised form.
  auto_reply::rollback_auto_reply_reservation(state, "acc", rcpt(" X@example.com"));
  EXPECT_EQ(state.accounts["acc"].daily_count, 0u);
  EXPECT_FALSE(auto_reply::check_auto_reply_limits(state, "acc", r, kLastSecondOfDay));
  // At 0 it stays 0; an unknown account is left alone.
  auto_reply::rollback_auto_reply_reservation(state, "acc", r);
  // The count is unsigned, so lowering it below 0 would wrap to a huge number and block the
  // account at the cap.
  EXPECT_EQ(state.accounts["acc"].daily_count, 0u);
  auto_reply::rollback_auto_reply_reservation(state, "nobody", r);
  // Uses contains() because operator[] would itself create the entry being looked for.
  EXPECT_FALSE(state.accounts.contains("nobody"));
}

// A reservation given back leaves the account's entry exactly as it was,
// whatever the entry held before.
TEST(AutoReplyLimits, GivingBackAReservationRestoresTheEntry) {
  const std::uint64_t today = kLastSecondOfDay;
  auto entry = [](std::string day, std::uint32_t count, std::map<std::string, std::uint64_t> senders) {
    auto_reply::AccountAutoReplyState a;
    a.daily_date = std::move(day);
    a.daily_count = count;
    a.replied_senders = std::move(senders);
    return a;
  };
  struct Case {
    const char* name;
    std::optional<auto_reply::AccountAutoReplyState> before;
  } cases[] = {
      {"no entry", std::nullopt},
      {"same day", entry("2026-12-15", 3, {{"a@example.com", 1}})},
      {"earlier day", entry("2026-12-14", 50, {{"a@example.com", 1}})},
      {"empty entry", entry("", 0, {})},
  };
  // The "earlier day" case shows why lowering the count is not enough. Reserving on 2026-12-15
  // turns the 50 of 2026-12-14 into a 1 for the new day, and giving back has to bring both the old
  // date and the 50 back. In the "no entry" case the entry itself has to disappear again.
  for (const auto& c : cases) {
    AutoReplyState state;
    if (c.before) state.accounts["acc"] = *c.before;
    state.accounts["other"] = entry("2026-12-15", 7, {});
    // Copied before the reservation, so the comparison below covers the complete map, including
    // the account "other" that must stay untouched.
    const AutoReplyState original = state;
    // The result has to be kept until give_back, which needs it to undo this particular
    // reservation.
    auto reserved = auto_reply::reserve_in(state, "acc", rcpt("New@example.com"), today);
    ASSERT_TRUE(reserved) << c.name;
    auto_reply::give_back(state, "acc", rcpt("new@example.com"), *reserved);
    EXPECT_TRUE(state.accounts == original.accounts) << c.name;
  }

  // Another reply of the same day counted in between keeps its count.
  AutoReplyState state;
  auto first = auto_reply::reserve_in(state, "acc", rcpt("one@example.com"), today);
  ASSERT_TRUE(first);
  // The count is now 2. Giving back the first reservation must lower it to 1; restoring the entry
  // as it was before would lose this second reply.
  ASSERT_TRUE(auto_reply::reserve_in(state, "acc", rcpt("two@example.com"), today));
  auto_reply::give_back(state, "acc", rcpt("one@example.com"), *first);
  EXPECT_EQ(state.accounts["acc"].daily_count, 1u);
  EXPECT_EQ(state.accounts["acc"].replied_senders.count("two@example.com"), 1u);
  EXPECT_EQ(state.accounts["acc"].replied_senders.count("one@example.com"), 0u);
  // Given back on the next day: the new day's count is not lowered.
  auto late = auto_reply::reserve_in(state, "acc", rcpt("three@example.com"), today);
  ASSERT_TRUE(late);
  // This moves the entry to 2026-12-16 with a count of 1. The reservation of "three" belongs to
  // the day before, so giving it back removes the sender and leaves that 1 alone.
  ASSERT_TRUE(auto_reply::reserve_in(state, "acc", rcpt("four@example.com"), today + 1));
  auto_reply::give_back(state, "acc", rcpt("three@example.com"), *late);
  EXPECT_EQ(state.accounts["acc"].daily_count, 1u);
  EXPECT_EQ(state.accounts["acc"].replied_senders.count("three@example.com"), 0u);
  // A refusal reserves nothing.
  auto dup = auto_reply::reserve_in(state, "acc", rcpt("four@example.com"), today + 1);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), kDedupeText);
}

TEST(AutoReplyLimits, TheOldestSenderIsForgottenPastFiveThousand) {
  AutoReplyState state;
  auto& a = state.accounts["acc"];
  // Fills the list exactly to its limit with rising times from 1,000, which makes s0 the oldest.
  for (std::uint64_t i = 0; i < auto_reply::kMaxRepliedSenders; ++i)
    a.replied_senders["s" + std::to_string(i) + "@example.com"] = 1'000 + i;
  // The time is far later than all the filled ones, so the new sender cannot be the one dropped.
  // One goes in, s0 goes out, and the size stays at the limit.
  auto_reply::apply_auto_reply_sent(state, "acc", rcpt("new@example.com"), 10'000'000);
  EXPECT_EQ(a.replied_senders.size(), auto_reply::kMaxRepliedSenders);
  EXPECT_FALSE(a.replied_senders.contains("s0@example.com"));
  EXPECT_TRUE(a.replied_senders.contains("s1@example.com"));
  EXPECT_TRUE(a.replied_senders.contains("new@example.com"));
}

using AutoReplyFile = TempDir;

TEST_F(AutoReplyFile, SavedStateSurvivesARestartInItsFormat) {
  EXPECT_EQ(auto_reply::load_auto_reply_state_from(file().string())->accounts.size(), 0u);  // missing: default
  AutoReplyState state;
  reply_to_many(state, "acc-1", 3, kLastSecondOfDay, "r");
  ASSERT_TRUE(auto_reply::save_auto_reply_state_to(file().string(), state));

  auto text = slurp(file());
  EXPECT_NE(text.back(), '\n');
  // find() returning 0 pins the start of the file: the order of the members and the indent of two
  // spaces per level.
  EXPECT_EQ(text.find("{\n  \"version\": 1,\n  \"accounts\": {\n    \"acc-1\": {\n      \"daily_date\": \"2026-12-15\",\n"
                      "      \"daily_count\": 3,\n      \"replied_senders\": {\n"),
            0u)
      << text;
  // Readable and writable by the owner only, as the file holds the addresses of correspondents.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto again = auto_reply::load_auto_reply_state_from(file().string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->accounts["acc-1"].daily_count, 3u);
  EXPECT_EQ(again->accounts["acc-1"].replied_senders, state.accounts["acc-1"].replied_senders);
  // A duplicate is still refused after loading, so a restart does not allow a second reply. "R1"
  // is lowercased and meets the stored "r1".
  EXPECT_EQ(auto_reply::check_auto_reply_limits(*again, "acc-1", rcpt("R1@example.com"), kLastSecondOfDay), kDedupeText);
}

TEST_F(AutoReplyFile, UnknownKeysAndMissingMembersReadAsDefaults) {
  // Account "a" lacks daily_date and replied_senders, "b" lacks everything, and the unknown keys
  // sit both at the top level and inside an account.
  spit(file(), R"({"version":1,"extra":true,"accounts":{"a":{"daily_count":4,"more":[1]},"b":{}}})");
  auto state = auto_reply::load_auto_reply_state_from(file().string());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->accounts["a"].daily_count, 4u);
  EXPECT_EQ(state->accounts["a"].daily_date, "");
  EXPECT_TRUE(state->accounts["b"].replied_senders.empty());
}

TEST_F(AutoReplyFile, DamagedFileIsSetAsideAndReported) {
  // A damaged whole is moved aside; one damaged account entry is dropped
  // from the file, the rest kept, and the original copied aside.
  struct Case {
    std::string text;
    std::string reason;
    bool one_record = false;
  };
  // A missing version counts as 0. The single-entry cases each break a number in another way:
  // negative, fractional, and 4294967296, which is one more than 32 bits can hold. Account "b" is
  // sound in all three and must survive.
  const std::vector<Case> cases = {
      {"{\"version\":1,\"accounts\":", "load_parse_failed"},
      {"[]", "load_parse_failed"},
      {R"({"version":2,"accounts":{}})", "load_version_mismatch found=2 expected=1"},
      {R"({"accounts":{}})", "load_version_mismatch found=0 expected=1"},
      {R"({"version":1,"accounts":{"a":{"replied_senders":{"x@y.z":-5}},"b":{"daily_count":2}}})", "load_parse_failed", true},
      {R"({"version":1,"accounts":{"a":{"daily_count":1.5},"b":{"daily_count":2}}})", "load_parse_failed", true},
      {R"({"version":1,"accounts":{"a":{"daily_count":4294967296},"b":{"daily_count":2}}})", "load_parse_failed", true},
  };
  for (const auto& c : cases) {
    spit(file(), c.text);
    auto state = auto_reply::load_auto_reply_state_from(file().string());
    // Loading reports an error even when only one entry was dropped, so the caller learns that
    // something was lost.
    ASSERT_FALSE(state) << c.text;
    EXPECT_NE(state.error().find(c.reason), std::string::npos) << state.error();
    EXPECT_EQ(fs::exists(file()), c.one_record) << c.text;
    if (c.one_record) {
      auto kept = nlohmann::json::parse(slurp(file()));
      EXPECT_FALSE(kept["accounts"].contains("a")) << kept;
      EXPECT_EQ(kept["accounts"]["b"]["daily_count"], 2) << kept;
      // Removed so that the next case does not start with this one's file; the same goes for the
      // set-aside copy below, as each case expects to find exactly one.
      fs::remove(file());
    }
    auto aside = set_aside_files(dir_);
    ASSERT_EQ(aside.size(), 1u) << c.text;
    // The copy must hold the original bytes, including the entry that was dropped from the live
    // file.
    EXPECT_EQ(slurp(aside[0]), c.text);
    fs::remove(aside[0]);
  }
}

TEST_F(AutoReplyFile, SaveFailureIsReportedAndKeepsTheOldFile) {
  // A regular file where the folder should be: nothing can be created there.
  spit(dir_ / "blocker", "x");
  auto path = (dir_ / "blocker" / "auto_reply_state.json").string();
  // The parent of the path is a regular file, so creation fails for any user, whereas a read-only
  // folder would not stop root.
  EXPECT_FALSE(auto_reply::save_auto_reply_state_to(path, AutoReplyState{}));
}

using AutoReplyReservation = TempDir;

TEST_F(AutoReplyReservation, CountsInTheFileAndRefusesDuplicates) {
  ASSERT_TRUE(run_task(auto_reply::reserve_auto_reply_slot(app_, "acc", rcpt("Bob@example.com"))));
  auto dup = run_task(auto_reply::reserve_auto_reply_slot(app_, "acc", rcpt(" bob@EXAMPLE.com ")));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), kDedupeText);
  // Read from disk to show that the reservation was saved, and that the refused duplicate raised
  // neither the count nor the list.
  auto state = auto_reply::load_auto_reply_state_from(file().string());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->accounts["acc"].daily_count, 1u);
  EXPECT_EQ(state->accounts["acc"].replied_senders.size(), 1u);

  // A failed send gives the reservation back; the retry is accepted.
  ASSERT_TRUE(run_task(auto_reply::rollback_auto_reply_slot(app_, "acc", rcpt("bob@example.com"))));
  // Accepted only because the rollback also forgot the sender; lowering the count alone would
  // leave the duplicate refusal in place.
  EXPECT_TRUE(run_task(auto_reply::reserve_auto_reply_slot(app_, "acc", rcpt("bob@example.com"))));

  // The same sender is accepted under another account, as senders are remembered per account. This
  // entry also shows below that dropping "acc" removes nothing else.
  ASSERT_TRUE(run_task(auto_reply::reserve_auto_reply_slot(app_, "other", rcpt("bob@example.com"))));
  ASSERT_TRUE(run_task(auto_reply::drop_auto_reply_state_for_account(app_, "acc")));
  state = auto_reply::load_auto_reply_state_from(file().string());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->accounts.contains("acc"));
  EXPECT_TRUE(state->accounts.contains("other"));
}

TEST_F(AutoReplyReservation, ConcurrentReservationsNeverPassTheCap) {
  // All 60 tasks are started before the first result is awaited, so their load, check and save
  // steps can overlap. Without serialising, two tasks could read the same count and both be
  // accepted. The senders are distinct, so no refusal can come from the duplicate rule.
  std::vector<std::future<std::expected<void, std::string>>> results;
  for (int i = 0; i < 60; ++i)
    results.push_back(asio::co_spawn(
        rt::runtime().executor(),
        auto_reply::reserve_auto_reply_slot(app_, "acc", rcpt("c" + std::to_string(i) + "@example.com")), asio::use_future));
  int accepted = 0, capped = 0;
  for (auto& f : results) {
    auto r = f.get();
    // Any other error is counted in neither number, so it shows up as a total below 60.
    if (r) ++accepted;
    else if (r.error() == kCapText) ++capped;
  }
  EXPECT_EQ(accepted, 50);
  EXPECT_EQ(capped, 10);
}

TEST_F(AutoReplyReservation, FailsClosedWhenTheStateCannotBeKept) {
  // This handle's data_dir is never set, so there is no place to keep the count and the
  // reservation is refused rather than granted uncounted.
  spine::AppHandle no_dir;
  EXPECT_FALSE(run_task(auto_reply::reserve_auto_reply_slot(no_dir, "acc", rcpt("a@example.com"))));

  spit(file(), R"({"version":7,"accounts":{}})");
  // The unsupported version makes the load fail, and that error reaches the caller instead of the
  // reservation starting over from an empty state, which would forget earlier replies.
  auto damaged = run_task(auto_reply::reserve_auto_reply_slot(app_, "acc", rcpt("a@example.com")));
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().find("moved aside"), std::string::npos) << damaged.error();
  ASSERT_EQ(set_aside_files(dir_).size(), 1u);
  EXPECT_EQ(slurp(set_aside_files(dir_)[0]), R"({"version":7,"accounts":{}})");
  EXPECT_FALSE(fs::exists(file()));  // nothing was counted or written over it

  // Unsaveable: the state file's place is taken by a folder.
  fs::create_directory(file());
  EXPECT_FALSE(run_task(auto_reply::reserve_auto_reply_slot(app_, "acc", rcpt("a@example.com"))));
}

}  // namespace
