// Runs several tasks at once on the runtime and resumes the caller when every
// one of them has ended. A task that throws is reported as a panic and
// counts as ended.
#pragma once
#include "platform/runtime/runtime.h"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace rt {

inline asio::awaitable<void> run_all(std::vector<asio::awaitable<void>> tasks, std::string name = "task") {
  if (tasks.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  struct Left {
    std::mutex mutex;
    std::size_t count = 0;
    std::function<void()> resume;
  };
  auto left = std::make_shared<Left>();
  left->count = tasks.size();
  auto start = [&tasks, left, ex, name](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    left->resume = [shared, ex] { asio::post(ex, [shared] { (*shared)(); }); };
    for (auto& t : tasks)
      asio::co_spawn(ex, std::move(t), [left, name](std::exception_ptr e) {
        if (e) report_panic(name, e);
        std::function<void()> resume;
        {
          std::lock_guard lock(left->mutex);
          if (--left->count == 0) resume = std::move(left->resume);
        }
        if (resume) resume();
      });
  };
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(start), asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace rt
