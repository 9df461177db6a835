// One running program per user: a lock in the application-data directory and
// a socket beside it through which a second launch asks the first to show
// its window.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace shell {

class SingleInstance {
 public:
  // True when this process holds the lock. Otherwise the running instance was
  // asked to show itself (best effort) and the caller should exit with 0.
  static std::unique_ptr<SingleInstance> acquire(const std::string& data_dir);
  ~SingleInstance();

  // Starts answering "show" requests on the GUI main loop.
  void listen(std::function<void()> on_show);

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
