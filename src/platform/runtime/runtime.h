// The asynchronous runtime: one multi-threaded io_context for tasks, a pool
// for blocking work (network waits among it), a pool for local blocking work
// (keyring, files) that network waits can never fill, and a FIFO queue onto
// the GUI thread's main context.
// Coroutines always resume on the runtime, never on the GUI thread: work that
// must run there hops over with on_gui() and its result comes back.
//
// GCC 12 destroys some temporaries of a co_await expression twice: a lambda
// with captures, a braced aggregate, a member call on a temporary. Name them
// first:   auto job = [a] { return a; };  co_await rt::on_blocking(std::move(job));
#pragma once
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/executor_work_guard.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace rt {

using Job = std::move_only_function<void()>;

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }
  asio::thread_pool& local() { return local_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  asio::thread_pool local_;
  std::vector<std::thread> threads_;
};

// The process-wide runtime, created on first use.
Runtime& runtime();

// Runs job on the GUI thread, after every job posted before it by any thread.
void post_to_gui(Job job);
bool on_gui_thread();
// Marks the calling thread as the one that runs the default GLib main context.
void set_gui_thread();

// "[tandrel:panic] <where>: <what>" on standard error; the process goes on.
void report_panic(std::string_view where, std::string_view what);
void report_panic(std::string_view where, std::exception_ptr e);

// Runs fn, turning any exception into one panic line (C-callback edges).
template <class F>
void guard(std::string_view where, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    report_panic(where, std::current_exception());
  }
}

// Starts a task on the runtime; an exception that escapes it prints one
// panic line and goes no further.
void spawn(asio::awaitable<void> task, std::string name);

template <class Executor>
void spawn_on(Executor ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) report_panic(name, e);
  });
}

namespace detail {

struct Unit {};
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class F>
Value<std::invoke_result_t<F&>> call(F& f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    f();
    return {};
  } else {
    return f();
  }
}

template <class F, class Poster>
auto hop(F f, Poster poster) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using V = Value<R>;
  auto ex = co_await asio::this_coro::executor;
  // Named, not a temporary of the co_await: GCC 12 would destroy the
  // captured executor twice, which breaks a strand's reference count.
  auto initiation = [&f, ex, &poster](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    poster([f = std::move(f), shared, ex]() mutable {
      std::exception_ptr err;
      V value{};
      try {
        value = call(f);
      } catch (...) {
        err = std::current_exception();
      }
      asio::post(ex, [shared, err, value = std::move(value)]() mutable { (*shared)(err, std::move(value)); });
    });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, V)>(std::move(initiation),
                                                                                              asio::use_awaitable);
  auto result = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return result;
}

}  // namespace detail

// Runs f on the GUI thread and resumes the caller on the runtime with its
// result (or its exception).
template <class F>
auto on_gui(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  return detail::hop(std::move(f), [](Job j) { post_to_gui(std::move(j)); });
}

// Runs f on the blocking pool and resumes the caller on the runtime.
template <class F>
auto on_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  return detail::hop(std::move(f), [](Job j) {
    asio::post(runtime().blocking(), [j = std::make_shared<Job>(std::move(j))]() mutable { (*j)(); });
  });
}

// Runs f on the local pool (keyring and file work, nothing that waits on a
// peer) and resumes the caller on the runtime.
template <class F>
auto on_local(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  return detail::hop(std::move(f), [](Job j) {
    asio::post(runtime().local(), [j = std::make_shared<Job>(std::move(j))]() mutable { (*j)(); });
  });
}

// A thread of its own for blocking work that waits long (an IDLE wait of a
// minute and more) and so must not hold a thread of the shared pool. Jobs
// run one at a time, in order. Dropping the lane from any thread is safe:
// its thread finishes the queued jobs and ends by itself.
class BlockingLane {
 public:
  BlockingLane();
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;
  void post(Job job);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Runs f on the lane and resumes the caller on the runtime.
template <class F>
auto on_lane(BlockingLane& lane, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  return detail::hop(std::move(f), [&lane](Job j) { lane.post(std::move(j)); });
}

}  // namespace rt
