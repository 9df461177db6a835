// The record of failing mail under many failing messages: what it keeps,
// what it logs, how a file over its bound is read, and where it writes.
#include "failing_mail/failing_mail.h"

#include "platform/runtime/runtime.h"
#include "spine/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/post.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One log for the whole program: each case reads the lines it added.
class FailingMail : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_dir_ = fs::temp_directory_path() / ("failing-mail-log-" + std::to_string(::getpid()));
    fs::create_directories(log_dir_);
    spine::init_log_file(log_dir_.string());
  }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("failing-mail-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_from_ = text_of(*spine::log_file_path()).size();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path() const { return (dir_ / failing_mail::kFileName).string(); }
  std::vector<std::string> new_log_lines(const std::string& containing) const {
    std::vector<std::string> out;
    std::istringstream in(text_of(*spine::log_file_path()).substr(log_from_));
    for (std::string line; std::getline(in, line);)
      if (line.find(containing) != std::string::npos) out.push_back(line);
    return out;
  }
  nlohmann::json file() const { return nlohmann::json::parse(text_of(path())); }

  static inline fs::path log_dir_;
  fs::path dir_;
  std::size_t log_from_ = 0;
};

// 20,000 messages failing in one round, each noted as a watcher notes it:
// the newest 500 are kept, and the log says how many went in a line or two,
// not a line for each.
TEST_F(FailingMail, ManyFailingMessagesAreBoundedAndTheirDropsLoggedAsACount) {
  constexpr std::uint64_t kMessages = 20'000;
  {
    auto store = std::make_shared<failing_mail::Store>(path());
    for (std::uint64_t i = 0; i < kMessages; ++i) store->note_failure("a1", "m" + std::to_string(i), 1'000 + i, 0);
    store->flush();
    const auto kept = store->of("a1");
    ASSERT_EQ(kept.size(), failing_mail::kMaxPerAccount);
    for (const auto& [key, f] : kept) EXPECT_GE(f.first_ms, 1'000 + kMessages - failing_mail::kMaxPerAccount) << key;
  }
  ASSERT_EQ(file()["accounts"]["a1"].size(), failing_mail::kMaxPerAccount);
  const auto lines = new_log_lines("[tandrel:failing_mail] stage=dropped");
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.size(), 10u) << "a line per dropped entry fills the log";
  std::uint64_t counted = 0;
  const std::regex count(R"(count=(\d+))");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, count)) << line;
    counted += std::stoull(m[1]);
  }
  EXPECT_EQ(counted, kMessages - failing_mail::kMaxPerAccount);
}

// A file holding more than the record keeps (written by hand, or before the
// bound): read whole, the rest kept, the original set aside and nothing of
// it lost; a file of many accounts within the bound is read whole.
TEST_F(FailingMail, AFileOfManyEntriesIsReadAndOneOverTheBoundKeepsTheNewest) {
  struct Case {
    std::string name;
    std::size_t accounts, per_account;
    std::size_t kept_per_account;
    bool set_aside;
  } cases[] = {
      {"forty accounts of 500", 40, 500, 500, false},
      {"one account of 20,000", 1, 20'000, failing_mail::kMaxPerAccount, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    nlohmann::json accounts = nlohmann::json::object();
    for (std::size_t a = 0; a < c.accounts; ++a)
      for (std::size_t i = 0; i < c.per_account; ++i)
        accounts["acc" + std::to_string(a)]["1:" + std::to_string(i)] = {{"first", 10 + i}, {"count", 2}, {"reported", i % 2 == 0}};
    const std::string original = nlohmann::json{{"version", 1}, {"accounts", accounts}}.dump();
    std::ofstream(path(), std::ios::binary) << original;

    auto read = failing_mail::load_failing_mail(path());
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), c.accounts);
    for (const auto& [id, failures] : *read) {
      ASSERT_EQ(failures.size(), c.kept_per_account) << id;
      for (const auto& [key, f] : failures) EXPECT_GE(f.first_ms, 10 + c.per_account - c.kept_per_account) << key;
    }
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with(std::string(failing_mail::kFileName) + ".bad-")) aside.push_back(e.path());
    if (c.set_aside) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(text_of(aside[0]), original) << "the original is kept whole";
      EXPECT_EQ(file()["accounts"]["acc0"].size(), failing_mail::kMaxPerAccount) << "rewritten with what is kept";
    } else {
      EXPECT_TRUE(aside.empty());
    }
  }
}

// A failure noted on a task thread is written on the local pool: with every
// thread of that pool busy, the note returns and nothing is written yet.
TEST_F(FailingMail, WritesWaitForTheLocalPoolNotTheCaller) {
  auto store = std::make_shared<failing_mail::Store>(path());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> busy;
  for (int i = 0; i < 16; ++i) {
    auto started = std::make_shared<std::promise<void>>();
    busy.push_back(started->get_future());
    asio::post(rt::runtime().local(), [started, released] {
      started->set_value();
      released.wait();
    });
  }
  // The first four hold every thread of the pool.
  for (int i = 0; i < 4; ++i) busy[i].wait();
  std::promise<void> noted;
  asio::post(rt::runtime().io(), [&] {
    store->note_failure("a1", "m1", 5, 0);
    noted.set_value();
  });
  noted.get_future().wait();
  EXPECT_FALSE(fs::exists(path())) << "written on the caller's thread";
  release.set_value();
  // The queued write lands on its own; the flush only ends the test.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !fs::exists(path()) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(path())) << "the write queued on the local pool never landed";
  store->flush();
  EXPECT_EQ(file()["accounts"]["a1"]["m1"]["count"], 1);
}

}  // namespace
