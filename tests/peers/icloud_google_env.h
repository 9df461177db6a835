#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peers/icloud_imap_env.h"
#include "peers/keyring_peer.h"
#include "peers/standin_peer.h"

namespace peers {

// Dovecot as iCloud beside the Google stand-in, with the secret service
// where a test needs one.
class IcloudAndGoogleEnv : public IcloudImapEnv {
 public:
  IcloudAndGoogleEnv(std::vector<std::string> users, std::string password, std::string data_prefix, bool with_keyring)
      : IcloudImapEnv(std::move(users), std::move(password), std::move(data_prefix)), with_keyring_(with_keyring) {}
  void SetUp() override {
    // The keyring first: the bus connection is cached for the process.
    if (with_keyring_) keyring = std::make_unique<KeyringPeer>();
    IcloudImapEnv::SetUp();
    // The stand-in shares Dovecot's test CA, so one trust file serves both.
    ::setenv("TANDREL_TEST_CA_DIR", (peer->dir() + "/tls").c_str(), 1);
    google = std::make_unique<StandinPeer>("google", true);
  }
  void TearDown() override {
    google.reset();
    IcloudImapEnv::TearDown();
    keyring.reset();
  }
  std::unique_ptr<KeyringPeer> keyring;
  static inline std::unique_ptr<StandinPeer> google;

 private:
  bool with_keyring_;
};

}  // namespace peers
