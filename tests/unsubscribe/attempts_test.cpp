/*
 * Follows unsubscribe attempts from registration through waiting for a permit to cancellation.
 * Beginning an attempt registers it in the shared state, and its entry goes when the attempt
 * leaves scope, so tests keep it alive for as long as it should count. The gate has two permits;
 * waits for them run on the runtime while the test thread holds a future. Cancelling sets an
 * attempt's flag and wakes its waiter, either through a dispatched command or directly.
 */
#include "app/commands.h"
#include "run_sync.h"
#include "unsubscribe/attempts.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace unsubscribe;

struct Fixture : ::testing::Test {
  spine::AppState state;
  // Points at the state above, which is declared first so that it outlives this handle.
  spine::AppHandle app{&state, nullptr, "/nonexistent"};

  std::size_t registered() {
    return state.unsubscribe_attempts.with([](auto& m) { return m.size(); });
  }

  app::CommandResult command(const std::string& name) {
    app::Dispatcher d;
    app::register_unsubscribe_commands(d);
    // Starts as an error, so a command that has not answered by the time dispatch returns shows up
    // as a failure.
    app::CommandResult out = std::unexpected(app::OrderedJson("no answer"));
    EXPECT_TRUE(d.dispatch(app, name, app::json::object(), [&out](const app::CommandResult& r) { out = r; }));
    return out;
  }

  // A wait for a permit running on the runtime.
  std::future<std::expected<rt::AsyncSemaphore::Permit, PermitRefusal>> wait(
      const UnsubscribeAttempt& a, std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    // The coroutine works on the gate owned by this fixture's state, so a test must see the future
    // finish before it ends.
    return asio::co_spawn(rt::runtime().executor(),
                          wait_for_unsubscribe_permit(*state.unsubscribe_gate, a.cancel, a.notify, limit),
                          asio::use_future);
  }
};

TEST_F(Fixture, CancelCommandsReachOnlyTheirOwnKind) {
  auto none = command("cancel_unsubscribe_subscription");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  {
    auto manual = begin_unsubscribe_attempt(app, true);
    auto manual2 = begin_unsubscribe_attempt(app, true);
    auto automatic = begin_unsubscribe_attempt(app, false);
    EXPECT_NE(manual.id, manual2.id);
    EXPECT_EQ(manual.id.size(), 36u);
    EXPECT_EQ(registered(), 3u);
    ASSERT_TRUE(command("cancel_automatic_unsubscribes"));
    EXPECT_TRUE(automatic.cancelled());
    EXPECT_FALSE(manual.cancelled());
    ASSERT_TRUE(command("cancel_unsubscribe_subscription"));
    EXPECT_TRUE(manual.cancelled());
    EXPECT_TRUE(manual2.cancelled());
    EXPECT_EQ(registered(), 3u);  // a cancel never removes an entry
  }
  EXPECT_EQ(registered(), 0u);
  // A cancel applies to the attempts registered at that moment; one begun afterwards starts with a
  // clear flag.
  auto later = begin_unsubscribe_attempt(app, true);
  EXPECT_FALSE(later.cancelled());
}

TEST_F(Fixture, TwoAttemptsWorkAndAWaitingOneIsCancelledAtOnce) {
  auto a = begin_unsubscribe_attempt(app, true);
  auto b = begin_unsubscribe_attempt(app, false);
  auto c = begin_unsubscribe_attempt(app, true);
  // These two take both permits, leaving the third attempt to wait until it is cancelled.
  auto pa = wait(a).get();
  auto pb = wait(b).get();
  ASSERT_TRUE(pa && pb);
  auto third = wait(c);
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(command("cancel_unsubscribe_subscription"));
  ASSERT_EQ(third.wait_for(2s), std::future_status::ready);
  auto pc = third.get();
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error(), PermitRefusal::Cancelled);
  EXPECT_TRUE(a.cancelled());  // the running one stops at its next check
  EXPECT_FALSE(b.cancelled());
  // Giving back both permits must bring the count to 2; a permit lost to the cancelled waiter
  // would show as 1.
  pa->reset();
  pb->reset();
  EXPECT_EQ(state.unsubscribe_gate->available(), 2u);  // the cancelled waiter took nothing
}

TEST_F(Fixture, AnAlreadyCancelledAttemptNeverTakesAPermit) {
  auto a = begin_unsubscribe_attempt(app, false);
  // Sets the flag without a wake-up, while both permits are free. The wait has to look at the flag
  // itself to refuse.
  a.cancel->store(true);
  auto r = wait(a).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PermitRefusal::Cancelled);
  EXPECT_EQ(state.unsubscribe_gate->available(), 2u);
}

TEST_F(Fixture, AutomaticWaitEndsAtItsLimit) {
  // Holding both permits leaves the time limit as the way out. A wait that times out does not mark
  // its attempt as cancelled.
  auto hold1 = state.unsubscribe_gate->try_acquire();
  auto hold2 = state.unsubscribe_gate->try_acquire();
  auto a = begin_unsubscribe_attempt(app, false);
  auto r = wait(a, 100ms).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PermitRefusal::TimedOut);
  EXPECT_FALSE(a.cancelled());
  hold1.reset();
  EXPECT_EQ(state.unsubscribe_gate->available(), 1u);
}

// A cancel may land at any moment of the wait, even between arming and the
// flag check; every wait must still end promptly.
TEST_F(Fixture, ACancelAtAnyMomentEndsTheWait) {
  auto hold1 = state.unsubscribe_gate->try_acquire();
  auto hold2 = state.unsubscribe_gate->try_acquire();
  // The fixed seed gives the same series of delays, 0 to 199 microseconds, on each run; the thread
  // timing still varies.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    auto a = begin_unsubscribe_attempt(app, true);
    auto delay = std::chrono::microseconds(rng() % 200);
    std::thread canceller([&] {
      std::this_thread::sleep_for(delay);
      signal_cancel({{a.cancel, a.notify}});
    });
    auto f = wait(a);
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready) << "iteration " << i;
    EXPECT_FALSE(f.get());
    // The thread uses this round's attempt and delay by reference, so it must finish before they
    // go out of scope.
    canceller.join();
  }
  hold1.reset();
  hold2.reset();
  EXPECT_EQ(state.unsubscribe_gate->available(), 2u);
}

// A free permit completes the wait while its set-up is still running, and
// the waiting frame may resume and end on another thread at once: nothing
// of it may be touched after that (a limit included).
TEST_F(Fixture, AFreePermitWithALimitCompletesSafely) {
  for (int i = 0; i < 2000; ++i) {
    auto a = begin_unsubscribe_attempt(app, false);
    // The limit is far longer than the 2 s allowed below, so a wait that sat until its timer ended
    // would fail. The permit is released at the end of each round, which keeps one free for the
    // next.
    auto f = wait(a, 30s);
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready) << "iteration " << i;
    auto r = f.get();
    ASSERT_TRUE(r) << "iteration " << i;
  }
  EXPECT_EQ(state.unsubscribe_gate->available(), 2u);
}

}  // namespace
