// The local SMTP peer (tests/peers/smtp_server.py) for one test: started in a
// temporary folder on a free 127.0.0.1 port, stopped with SIGTERM when the
// object goes. Accepted messages and AUTH attempts are read back from files.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peers/dovecot_peer.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace peers {

// A test CA with a server certificate for localhost and 127.0.0.1.
inline std::string make_test_ca(const std::string& dir) {
  std::string cmd = "'" + peers_dir() + "/make_test_ca.sh' '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_test_ca.sh failed");
  return dir;
}

struct ReceivedMessage {
  std::string data;  // the DATA bytes after SMTP's dot-unstuffing
  nlohmann::json meta;  // mail_from, rcpt_tos, auth_user, tls
};

class SmtpPeer {
 public:
  struct Options {
    std::string ca_dir;  // server.pem and server.key; empty: no TLS at all
    bool starttls = true;
    std::string user;
    std::string password;
  };

  explicit SmtpPeer(const Options& o) : dir_(make_temp_dir("tandrel-smtp")) {
    std::vector<std::string> args = {"/usr/bin/python3", peers_dir() + "/smtp_server.py",
                                     "--dir", dir_};
    if (!o.ca_dir.empty()) {
      args.insert(args.end(), {"--cert", o.ca_dir + "/server.pem", "--key", o.ca_dir + "/server.key"});
    }
    if (!o.starttls) args.push_back("--no-starttls");
    if (!o.user.empty()) args.insert(args.end(), {"--user", o.user, "--password", o.password});

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int err = ::open((dir_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    char c;
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 15000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    if (!line.starts_with("PORT ")) {
      stop();
      throw std::runtime_error("smtp_server.py did not start: " + line);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }

  ~SmtpPeer() {
    stop();
    remove_tree(dir_);
  }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  std::uint16_t port() const { return port_; }

  std::vector<ReceivedMessage> messages() const {
    std::vector<ReceivedMessage> out;
    for (int n = 1;; ++n) {
      auto eml = std::filesystem::path(dir_) / (std::to_string(n) + ".eml");
      auto meta = std::filesystem::path(dir_) / (std::to_string(n) + ".json");
      if (!std::filesystem::exists(meta)) break;
      out.push_back({read_file(eml), nlohmann::json::parse(read_file(meta))});
    }
    return out;
  }

  // One line per AUTH attempt: "<mechanism> <user> ok|bad".
  std::string auth_log() const { return read_file(dir_ + "/auth.log"); }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace peers
