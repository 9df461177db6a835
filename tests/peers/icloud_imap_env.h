// A test program's one private Dovecot, with the iCloud IMAP endpoint and
// the trusted CA pointed at it and the diagnostic log in a temporary data
// folder, so tests can read the lines written.
#pragma once
#include "spine/log.h"
#include "imap/session.h"
#include "peers/dovecot_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace peers {

class IcloudImapEnv : public ::testing::Environment {
 public:
  // extra_conf: appended to the server's configuration (more special-use
  // mailboxes, a narrower capability list).
  IcloudImapEnv(std::vector<std::string> users, std::string password, std::string data_prefix,
                std::string extra_conf = "")
      : users_(std::move(users)),
        password_(std::move(password)),
        data_prefix_(std::move(data_prefix)),
        extra_conf_(std::move(extra_conf)) {}

  void SetUp() override {
    DovecotOptions o;
    o.users.clear();
    for (const auto& u : users_) o.users.emplace_back(u, password_);
    o.extra_conf = extra_conf_;
    peer = new DovecotPeer(o);
    ::setenv("SSL_CERT_FILE", peer->ca_file().c_str(), 1);
    imap::set_imap_settings({"127.0.0.1", peer->port()});
    data_dir = make_temp_dir(data_prefix_);
    spine::init_log_file(data_dir);
  }
  void TearDown() override {
    delete peer;
    peer = nullptr;
    remove_tree(data_dir);
  }

  static inline DovecotPeer* peer = nullptr;
  static inline std::string data_dir;

 private:
  std::vector<std::string> users_;
  std::string password_;
  std::string data_prefix_;
  std::string extra_conf_;
};

}  // namespace peers
