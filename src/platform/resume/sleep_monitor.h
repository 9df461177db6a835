// The desktop's resume-from-sleep notice: logind's PrepareForSleep(false) on
// the system bus. Only the owner of org.freedesktop.login1 is listened to,
// so no other client of the bus can fake a resume.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace resume {

class SleepMonitor {
 public:
  // on_resumed runs in the main context that is the thread default of the
  // calling thread (the GUI thread's), once per resume.
  static std::expected<std::unique_ptr<SleepMonitor>, std::string> start(std::function<void()> on_resumed);
  ~SleepMonitor();
  SleepMonitor(const SleepMonitor&) = delete;
  SleepMonitor& operator=(const SleepMonitor&) = delete;

  struct Impl;

 private:
  explicit SleepMonitor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace resume
