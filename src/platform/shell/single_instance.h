// One running program per user: a lock in the application-data directory and
// a socket beside it through which a second launch asks the first to show
// its window.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace shell {

class SingleInstance {
 public:
  // The guard when this process holds the lock (the data folder is created
  // 0700 first, with any missing parent). nullptr when another instance
  // holds it: that one was asked to show itself (best effort) and the caller
  // should exit with 0. An error when the lock cannot be taken at all: the
  // program must not run unguarded.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(const std::string& data_dir);
  ~SingleInstance();

  // Starts answering "show" requests on the GUI main loop.
  void listen(std::function<void()> on_show);

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
