// The per-account action locks and the sender clean-up's trash target.
#include "mail/action_lock.h"
#include "provider/trash_target.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace {

TEST(ActionLock, OneLockPerAccountIdExactly) {
  spine::AppState state;
  // Many threads asking at once for the same id get one and the same lock.
  std::vector<std::future<std::shared_ptr<rt::AsyncSemaphore>>> asks;
  // std::launch::async puts each ask on its own thread. The default policy may defer a call until
  // get(), which would run the asks one after another and never race them.
  for (int i = 0; i < 16; ++i)
    asks.push_back(std::async(std::launch::async, [&] { return mail::icloud_action_lock_for_account(state, "acc-1"); }));
  // A std::future gives its value once, so the first lock is taken out here and the loop starts at
  // index 1.
  auto first = asks[0].get();
  for (std::size_t i = 1; i < asks.size(); ++i) EXPECT_EQ(asks[i].get(), first);

  auto other = mail::icloud_action_lock_for_account(state, "acc-2");
  // Ids are matched byte for byte: "ACC-1" gets a lock of its own, apart from "acc-1".
  auto upper = mail::icloud_action_lock_for_account(state, "ACC-1");
  EXPECT_NE(other, first);
  EXPECT_NE(upper, first);

  // Holding one account's lock leaves the others free.
  auto held = first->try_acquire();
  ASSERT_TRUE(held);
  // The lookup hands back the semaphore whose permit `held` still owns, so a second acquire is
  // refused.
  EXPECT_FALSE(mail::icloud_action_lock_for_account(state, "acc-1")->try_acquire());
  EXPECT_TRUE(other->try_acquire());
  // Dropping the permit frees the lock; without this the next acquire would fail.
  held.reset();
  EXPECT_TRUE(mail::icloud_action_lock_for_account(state, "acc-1")->try_acquire());
  // The three entries are "acc-1", "acc-2" and "ACC-1"; repeated lookups added none.
  EXPECT_EQ(state.action_locks.with([](auto& m) { return m.size(); }), 3u);
}

TEST(TrashTarget, AcceptsOnlyOneBareAddress) {
  struct Case {
    std::string sender;
    std::optional<std::string> expected;
  };
  // "@example.com" is 12 bytes, so `local` is 242 and the whole address 254, the longest accepted.
  const std::string local(254 - std::string("@example.com").size(), 'a');
  const std::vector<Case> cases = {
      {"  News@Example.COM \t", "news@example.com"},
      {"First.Last+tag_1%x-y@Mail.Sub.Example.org", "first.last+tag_1%x-y@mail.sub.example.org"},
      {"@example.com", "@example.com"},  // the local part is not checked further
      {local + "@example.com", local + "@example.com"},
      {local + "a@example.com", std::nullopt},  // 255 bytes
      {"a@b@example.com", std::nullopt},
      {"user@localhost", std::nullopt},
      {"News <news@example.com>", std::nullopt},
      {"news @example.com", std::nullopt},
      {"\"news\"@example.com", std::nullopt},
      {"a@example.com,b@example.com", std::nullopt},
      {"jos\xC3\xA9@example.com", std::nullopt},
      {"nobody.example.com", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(provider::trash_target_for(c.sender), c.expected) << c.sender;
}

}  // namespace
