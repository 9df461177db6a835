// A private Secret Service for one test program: keyring.sh starts a D-Bus
// session bus and gnome-keyring-daemon in a temporary folder, and this
// process's environment is pointed at them. Start it before anything talks
// to D-Bus (the bus connection is cached for the whole process).
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace peers {

class KeyringPeer {
 public:
  KeyringPeer() {
    char templ[] = "/tmp/tandrel-keyring-XXXXXX";
    if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    run("start", " " + std::to_string(::getpid()));
    std::ifstream env(dir_ + "/env");
    for (std::string line; std::getline(env, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
  }
  ~KeyringPeer() {
    run("stop", "", false);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  KeyringPeer(const KeyringPeer&) = delete;
  KeyringPeer& operator=(const KeyringPeer&) = delete;

  // Takes the Secret Service off the bus (its data stays) and brings it back.
  void stop_keyring() { run("stop-keyring"); }
  void start_keyring() { run("start-keyring"); }

  const std::string& dir() const { return dir_; }
  // The running gnome-keyring-daemon, for tests that freeze it.
  pid_t keyring_pid() const {
    std::ifstream in(dir_ + "/keyring.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

 private:
  void run(const std::string& command, const std::string& extra = "", bool must = true) {
    std::string line = std::string("'") + TANDREL_SOURCE_DIR + "/tests/peers/keyring.sh' " + command + " '" + dir_ +
                       "'" + extra;
    if (std::system(line.c_str()) != 0 && must) throw std::runtime_error("keyring.sh " + command + " failed");
  }

  std::string dir_;
};

}  // namespace peers
