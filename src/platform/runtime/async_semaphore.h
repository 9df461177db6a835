// A counting semaphore whose acquire suspends the coroutine instead of a
// thread. Waiters are served first come, first served.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace rt {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}

  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : sem_(s) {}
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (sem_) std::exchange(sem_, nullptr)->release();
    }
    explicit operator bool() const { return sem_ != nullptr; }

   private:
    AsyncSemaphore* sem_ = nullptr;
  };

  asio::awaitable<Permit> acquire() {
    auto ex = co_await asio::this_coro::executor;
    // Named, not a temporary of the co_await: GCC 12 would destroy the
    // captured executor twice, which breaks a strand's reference count.
    auto initiation = [this, ex](auto handler) {
      std::unique_lock lock(mutex_);
      if (permits_ > 0) {
        --permits_;
        lock.unlock();
        asio::post(ex, std::move(handler));
        return;
      }
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      waiters_.push_back([shared, ex] {
        asio::post(ex, [shared] { (*shared)(); });
        return true;
      });
    };
    auto wait = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
    co_await std::move(wait);
    co_return Permit(this);
  }

  // Takes a permit only when one is free at once.
  Permit try_acquire() {
    std::lock_guard lock(mutex_);
    if (permits_ == 0) return {};
    --permits_;
    return Permit(this);
  }

  // Queues take for the next free permit (or calls it at once when one is
  // free). take answers false when its waiter has gone away meanwhile; the
  // permit then passes on. After true the permit belongs to the caller:
  // adopt() it.
  void offer_when_free(std::function<bool()> take) {
    {
      std::unique_lock lock(mutex_);
      if (permits_ == 0) {
        waiters_.push_back(std::move(take));
        return;
      }
      --permits_;
    }
    if (!take()) release();
  }
  Permit adopt() { return Permit(this); }

  std::size_t available() {
    std::lock_guard lock(mutex_);
    return permits_;
  }

 private:
  void release() {
    for (;;) {
      std::function<bool()> next;
      {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
          ++permits_;
          return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
      }
      if (next()) return;  // the permit passed straight to the next waiter
    }
  }

  std::mutex mutex_;
  std::size_t permits_;
  std::deque<std::function<bool()>> waiters_;
};

}  // namespace rt
