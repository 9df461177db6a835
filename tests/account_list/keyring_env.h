// Shared fixture of the accounts tests: one private Secret Service per test
// program, a fresh data directory and log per test, captured events.
#pragma once
#include "account_list/secrets.h"
#include "spine/events.h"
#include "spine/log.h"
#include "peers/keyring_peer.h"
#include "platform/secret_store/secret_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace accounts_test {

// Holds the peer in a static member, so free helpers and fixtures reach it through peer() without
// a handle. peer() dereferences that pointer, so it may be called only between SetUp and TearDown.
class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    peer_ = std::make_unique<peers::KeyringPeer>();
    spine::init_log_file(peer_->dir() + "/log");  // the log path is set once per process
  }
  void TearDown() override { peer_.reset(); }
  static peers::KeyringPeer& peer() { return *peer_; }

 private:
  static inline std::unique_ptr<peers::KeyringPeer> peer_;
};

// Throws instead of using a gtest assertion, because the helper has to return an Entry and has
// none to give when the open fails.
inline secret_store::Entry entry(const std::string& user) {
  auto e = secret_store::Entry::open(std::string(accounts::kSecretService), user);
  if (!e) throw std::runtime_error("open failed: " + e.error());
  return std::move(*e);
}

// The stored text, or "<none>" when the entry does not exist.
inline std::string stored(const std::string& user) {
  auto secret = entry(user).get_password();
  if (secret) return *secret;
  if (secret.error().no_entry) return "<none>";
  throw std::runtime_error("read failed: " + secret.error().message);
}

inline void put(const std::string& user, const std::string& secret) {
  if (!entry(user).set_password(secret)) throw std::runtime_error("write failed");
}

// The result is dropped because removing an entry that does not exist is the normal case in SetUp.
inline void remove(const std::string& user) { (void)entry(user).delete_credential(); }

class SecretFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts::reset_secret_state_for_tests();
    // A test that writes under another user name must add it here, or its entry outlives the test
    // in the shared service.
    for (const auto& user : {"account-secrets", "model-api-key", "a1", "a2", "a3"}) remove(user);
    char templ[] = "/tmp/tandrel-accounts-XXXXXX";
    data_dir_ = ::mkdtemp(templ);
    // The log file is shared by the whole process, so its size now marks where this test's lines
    // begin.
    log_start_ = log_size();
    sink_ = spine::add_event_sink([this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(name, payload);
    });
  }
  void TearDown() override {
    // The sink captures this, so it has to go before the fixture is destroyed.
    spine::remove_event_sink(sink_);
    // The next SetUp opens entries and would throw if the service were still down.
    if (keyring_stopped_) restart_keyring();
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  // Takes the Secret Service off the bus; a fresh connection then fails to open.
  void stop_keyring(bool drop_connection = true) {
    KeyringEnvironment::peer().stop_keyring();
    // With drop_connection false the client keeps its open connection, so the failure comes from a
    // later operation and not from opening.
    if (drop_connection) secret_store::disconnect();
    keyring_stopped_ = true;
  }
  void restart_keyring() {
    KeyringEnvironment::peer().start_keyring();
    secret_store::disconnect();
    keyring_stopped_ = false;
  }

  // The lines written since this test began, without their time stamps.
  std::vector<std::string> log_lines() const {
    std::ifstream in(*spine::log_file_path());
    in.seekg(static_cast<std::streamoff>(log_start_));
    std::vector<std::string> out;
    // Cuts through the first space: "T a b" gives "a b". Without a space, find gives npos, npos +
    // 1 wraps to 0 and the line stays whole.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  int count_events(const std::string& name = "keychain:unavailable") {
    int n = 0;
    for (const auto& [event, payload] : events()) n += event == name;
    return n;
  }

  std::string data_dir_;

 private:
  static std::uintmax_t log_size() {
    std::error_code ec;
    auto size = std::filesystem::file_size(*spine::log_file_path(), ec);
    // A log not yet created counts as empty, so log_lines() then reads from the beginning.
    return ec ? 0 : size;
  }

  std::uintmax_t log_start_ = 0;
  int sink_ = 0;
  bool keyring_stopped_ = false;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace accounts_test
