// A "public" address on lo inside a private network namespace the test
// process makes for itself, and the one-click stand-in served on it. The
// namespace is made in main, before any thread exists: a namespace change
// applies to the calling thread. Needs root.
#pragma once
#include <httplib.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace unsub_test {

inline constexpr const char* kPublic = "100.128.0.10";

// Why there is no namespace, or nothing. news.test names kPublic; `dir`
// holds the namespace's hosts file.
inline std::string make_namespace(const std::string& dir) {
  if (geteuid() != 0) return "needs root to make a private network namespace";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare failed: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "could not make mounts private";
  std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n" << kPublic << " news.test\n";
  if (mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return "could not bind /etc/hosts";
  std::string setup = std::string("ip link set lo up && ip addr add ") + kPublic + "/32 dev lo";
  if (std::system(setup.c_str()) != 0) return "could not set up the namespace's address with ip";
  return {};
}

// The one-click stand-in on news.test:80: "/ok" 200, "/gone" 410, and every
// request recorded.
class OneClickPeer {
 public:
  void start() {
    server_.Post(R"(/(\w+))", [this](const httplib::Request& r, httplib::Response& res) {
      {
        std::lock_guard l(mutex_);
        requests_.push_back(r.path + " " + r.body);
      }
      res.status = r.path == "/ok" ? 200 : 410;
    });
    if (!server_.bind_to_port(kPublic, 80)) throw std::runtime_error("could not bind news.test:80");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  std::vector<std::string> take() {
    std::lock_guard l(mutex_);
    return std::exchange(requests_, {});
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace unsub_test
