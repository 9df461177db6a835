// A wake-up object: notify_waiters() wakes every waiter registered at that
// moment and stores nothing for later ones. A waiter is armed first and
// checked against its flag after, so a wake-up between the two is not lost.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace rt {

class Notify {
 public:
  using Id = std::uint64_t;

  // wake runs at most once, on the thread that notifies.
  Id arm(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    Id id = ++next_;
    waiters_.emplace(id, std::move(wake));
    return id;
  }
  void disarm(Id id) {
    std::lock_guard lock(mutex_);
    waiters_.erase(id);
  }
  void notify_waiters() {
    std::map<Id, std::function<void()>> woken;
    {
      std::lock_guard lock(mutex_);
      woken.swap(waiters_);
    }
    for (auto& [id, wake] : woken) wake();
  }

 private:
  std::mutex mutex_;
  Id next_ = 0;
  std::map<Id, std::function<void()>> waiters_;
};

}  // namespace rt
