/*
 * These tests drive the runtime from outside: coroutines are spawned on it, hop to the GUI thread,
 * the blocking pool, the local pool or a lane, and report back through promises that the test
 * thread waits on. Much of the shared state lives on the test's stack, so a test must not return
 * before the last job that refers to it has finished. The startup tests at the end check the exit
 * code and message of a failed context build, and the contents of a successful one.
 */
#include "app/startup.h"
#include "platform/runtime/async_semaphore.h"
#include "platform/runtime/runtime.h"

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

// Runs the default GLib main context on a thread of its own, standing in for
// the GUI thread.
class GuiThread {
 public:
  GuiThread() {
    // The promise is a local captured by reference, which holds because the constructor waits for
    // it. Once the wait returns, the GUI thread is registered and loop_ is set, so the destructor
    // can rely on both.
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      g_main_context_acquire(g_main_context_default());
      rt::set_gui_thread();
      loop_ = g_main_loop_new(g_main_context_default(), FALSE);
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_release(g_main_context_default());
    });
    ready.get_future().wait();
  }
  ~GuiThread() {
    // Quitting is posted so that it runs inside the loop. A quit made before g_main_loop_run had
    // begun would be lost, and the join would then hang.
    rt::post_to_gui([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
};

// Blocks the calling thread until the task ends, then returns its value or rethrows its exception
// from get().
template <class T>
T run_task(asio::awaitable<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt::runtime().executor(), std::move(task), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}

asio::awaitable<void> throw_after_hop() {
  // The hop suspends the coroutine first, so the exception leaves a resumed coroutine and not its
  // first synchronous stretch.
  co_await rt::on_blocking([] {});
  throw std::runtime_error("boom");
}

// Coroutines take their state as parameters: a lambda's captures would die
// with the lambda before the task ends.
asio::awaitable<void> sleep_then_signal(std::promise<void>* done) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await t.async_wait(asio::use_awaitable);
  done->set_value();
}

asio::awaitable<void> hold_permit(rt::AsyncSemaphore* sem, std::atomic<int>* inside, std::atomic<int>* peak,
                                  std::shared_ptr<std::promise<void>> done) {
  auto permit = co_await sem->acquire();
  int now = ++*inside;
  int prev = peak->load();
  // Raises the peak without a lock. A failed exchange reloads prev: with now at 2 and a peak of 1
  // it stores 2, but if another task has stored 2 meanwhile, the loop ends with nothing to do.
  while (now > prev && !peak->compare_exchange_weak(prev, now)) {
  }
  // Holding the permit for a while lets other tasks overlap with this one; without that the peak
  // might never reach the limit.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await t.async_wait(asio::use_awaitable);
  // The order matters: leaving the count before giving up the permit keeps a successor from being
  // counted on top of this task, and signalling last means the permit is already back when the
  // test wakes.
  --*inside;
  permit.reset();
  done->set_value();
}

TEST(Runtime, GuiQueueKeepsOrderPerProducer) {
  GuiThread gui;
  constexpr int kPerProducer = 500;
  std::mutex m;
  std::vector<std::pair<int, int>> seen;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i)
        rt::post_to_gui([&, p, i] {
          std::lock_guard l(m);
          seen.emplace_back(p, i);
        });
    });
  for (auto& t : producers) t.join();
  std::promise<void> done;
  // Posted after all producers have joined, so it marks the end of the queue, and seen can then be
  // read without the lock.
  rt::post_to_gui([&] { done.set_value(); });
  done.get_future().wait();
  ASSERT_EQ(seen.size(), 4u * kPerProducer);
  std::vector<int> next(4, 0);
  // Producers may interleave, but each one's numbers must rise from 0 without gaps: (0,0), (1,0),
  // (0,1) passes, while (0,1) before (0,0) fails.
  for (auto [p, i] : seen) EXPECT_EQ(i, next[p]++);
}

TEST(Runtime, HopsCarryResultsAndExceptionsAndResumeOnTheRuntime) {
  GuiThread gui;
  auto gui_id = gui.id();
  // The capture is usable here because the temporary lambda lives until the full expression ends,
  // and run_task blocks within it.
  auto result = run_task([gui_id]() -> asio::awaitable<std::string> {
    auto where = co_await rt::on_gui([] { return std::this_thread::get_id(); });
    EXPECT_EQ(where, gui_id);
    EXPECT_NE(std::this_thread::get_id(), gui_id);  // resumed on the runtime
    int n = co_await rt::on_blocking([] { return 41; });
    EXPECT_NE(std::this_thread::get_id(), gui_id);
    co_await rt::on_gui([] {});
    std::string caught;
    try {
      co_await rt::on_gui([]() -> int { throw std::runtime_error("gui failed"); });
    } catch (const std::exception& e) {
      caught += e.what();
    }
    try {
      co_await rt::on_blocking([] { throw std::logic_error("pool failed"); });
    } catch (const std::exception& e) {
      caught += std::string("+") + e.what();
    }
    // 41 from the pool becomes 42, followed by both caught messages, so one string proves that
    // values and exceptions crossed each kind of hop.
    co_return std::to_string(n + 1) + ":" + caught;
  }());
  EXPECT_EQ(result, "42:gui failed+pool failed");
}

// Hops from a coroutine on a strand keep the strand intact (a captured
// executor destroyed twice once broke its reference count), and a lane runs
// its jobs in order on one thread of its own.
TEST(Runtime, HopsFromAStrandAndLanesRunInOrderOnTheirOwnThread) {
  auto lane = std::make_unique<rt::BlockingLane>();
  std::promise<std::vector<std::thread::id>> done;
  auto task = [](rt::BlockingLane* lane, std::promise<std::vector<std::thread::id>>* done) -> asio::awaitable<void> {
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 200; ++i) {
      auto on_pool = [] { return std::this_thread::get_id(); };
      co_await rt::on_blocking(std::move(on_pool));
      auto on_lane = [] { return std::this_thread::get_id(); };
      threads.push_back(co_await rt::on_lane(*lane, std::move(on_lane)));
    }
    done->set_value(std::move(threads));
  };
  auto strand = asio::make_strand(rt::runtime().executor());
  rt::spawn_on(strand, task(lane.get(), &done), "strand_hops");
  auto future = done.get_future();
  // The wait is bounded so that a hop that never resumes shows up as a failure and not as a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto threads = future.get();
  ASSERT_EQ(threads.size(), 200u);
  for (auto id : threads) EXPECT_EQ(id, threads[0]);
  EXPECT_NE(threads[0], std::this_thread::get_id());

  // Dropping the lane from one of its own jobs ends its thread cleanly.
  std::promise<void> ran;
  // Ownership moves to the job, which deletes the lane on the lane's own thread; keeping it in the
  // unique_ptr would delete it twice.
  rt::BlockingLane* raw = lane.release();
  raw->post([raw, &ran] {
    delete raw;
    ran.set_value();
  });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Network waits may hold every thread of the blocking pool (a stalled
// server per thread); keyring and file work on the local pool still runs.
TEST(Runtime, LocalWorkRunsWhileEveryBlockingThreadIsStalled) {
  std::promise<void> release;
  // Each job holds its own copy of the shared future, so one set_value frees them all and none
  // depends on this local.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> stalled{0};
  for (int i = 0; i < 8; ++i) {
    auto stall = [released, &stalled] {
      ++stalled;
      released.wait();
    };
    // The job is passed by value into the coroutine's frame, since the lambda itself is gone once
    // the statement ends.
    rt::spawn([](auto job) -> asio::awaitable<void> { co_await rt::on_blocking(std::move(job)); }(std::move(stall)),
              "stalled_network_wait");
  }
  std::promise<std::thread::id> local_done;
  auto task = [](std::promise<std::thread::id>* done) -> asio::awaitable<void> {
    auto job = [] { return std::this_thread::get_id(); };
    done->set_value(co_await rt::on_local(std::move(job)));
  };
  rt::spawn(task(&local_done), "local_work");
  auto local = local_done.get_future();
  // A non-fatal check, so that a failure still reaches the release and the final wait; returning
  // early would leave jobs using the destroyed counter.
  EXPECT_EQ(local.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  release.set_value();
  // Only now may the stalled jobs end, so they were all still waiting.
  while (stalled.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(Runtime, AThrowingTaskPrintsOnePanicLineAndTheProcessGoesOn) {
  testing::internal::CaptureStderr();
  std::promise<void> after;
  rt::spawn(throw_after_hop(), "test-task");
  // The second task finishes at least 50 ms later, which gives the first time to print and shows
  // that the runtime still serves work after a throw.
  rt::spawn(sleep_then_signal(&after), "second");
  after.get_future().wait();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[tandrel:panic] test-task: boom\n");
}

TEST(Runtime, GuardTurnsCallbackExceptionsIntoPanicLines) {
  testing::internal::CaptureStderr();
  rt::guard("callback", [] { throw std::runtime_error("bad"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tandrel:panic] callback: bad\n");
}

TEST(Runtime, SemaphoreLimitsConcurrency) {
  rt::AsyncSemaphore sem(2);
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    rt::spawn(hold_permit(&sem, &inside, &peak, p), "sem");
  }
  for (auto& f : done) f.wait();
  // Equality checks both sides: never more than two tasks inside, and two really did run at once.
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Startup, ConfigurationFailureExitsWith101) {
  // The threadsafe style runs the binary afresh for each death test, so the child does not fork
  // from a process that already has runtime threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(app::build_context_on_startup_thread(
                  [] { return app_context::build_application_context({"http://127.0.0.1:1420", "1.0"}); }),
              testing::ExitedWithCode(101), "failed during creation: invalid semantic version: 1.0");
  // The first case returns an error, for a version with two parts instead of three; this one
  // throws, and must end in the same exit code.
  EXPECT_EXIT(app::build_context_on_startup_thread(
                  []() -> std::expected<app_context::ApplicationContext, std::string> { throw std::bad_alloc(); }),
              testing::ExitedWithCode(101), "failed during creation");
}

TEST(Startup, TheShippedContextBuildsOnTheStartupThread) {
  auto ctx = app::build_context_on_startup_thread([] { return app_context::build_application_context(); });
  EXPECT_EQ(ctx.config.product_name, "Tandrel");
  EXPECT_EQ(ctx.package_info.version.to_string(), "1.0.7");
  EXPECT_EQ(ctx.package_info.package_name, "tandrel-app");
  EXPECT_NE(ctx.packaged_files, nullptr);
}

}  // namespace
