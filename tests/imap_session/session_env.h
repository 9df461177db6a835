// Shared set-up of the IMAP session tests: one private Dovecot for the whole
// program, the iCloud endpoint pointed at it, and the diagnostic log in a
// temporary data folder so that tests can read the lines written.
#pragma once
#include "spine/log.h"
#include "imap/session.h"
#include "peers/icloud_imap_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace session_env {

inline const std::string kPassword = "abcd-efgh-ijkl-mnop";

inline const std::vector<std::string> kUsers = {"tester@mail.test",     "fetch@mail.test",  "progress@mail.test",
                                                "empty@mail.test",      "since@mail.test",  "checkpoint@mail.test",
                                                "fallback@mail.test",   "nofrom-new@mail.test", "nofrom-recent@mail.test",
                                                "whole@mail.test",      "many-refused-0@mail.test", "many-refused-1@mail.test"};

class Env : public peers::IcloudImapEnv {
 public:
  Env() : IcloudImapEnv(kUsers, kPassword, "tandrel-imap-data") {}
};

// Log lines written from now on.
class LogMark {
 public:
  LogMark() : start_(peers::read_file(path()).size()) {}
  std::string text() const { return peers::read_file(path()).substr(start_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Lines holding `needle`.
  std::vector<std::string> grep(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  static std::string path() { return Env::data_dir + "/logs/tandrel.log"; }
  std::size_t start_;
};

}  // namespace session_env
