// Keys and signatures made with the minisign tool itself, so the verifier is
// checked against what the real signer writes, not against our own idea of
// the format.
#pragma once
#include "platform/kv_store/file_io.h"
#include "platform/util/url.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace updater_test {

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline void run_or_throw(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string read_text(const std::string& path) {
  auto t = kv::read_whole_file(path);
  if (!t) throw std::runtime_error("cannot read " + path);
  return *t;
}

// One key pair in its own folder.
struct SigningKey {
  std::string dir;
  std::string pub_b64;  // Base64 of the public-key file, as the configuration holds it

  explicit SigningKey(const std::string& folder) : dir(folder) {
    run_or_throw("mkdir -p " + shell_quote(dir));
    run_or_throw("minisign -G -W -f -p " + shell_quote(dir + "/key.pub") + " -s " + shell_quote(dir + "/key.sec"));
    pub_b64 = util::base64_encode(read_text(dir + "/key.pub"));
  }

  // The signature file of `path` with the given trusted comment (legacy: the
  // old mode that signs the bytes, not their hash).
  std::string sign_file(const std::string& path, const std::string& trusted_comment, bool legacy = false) const {
    std::string out = path + ".minisig";
    run_or_throw("minisign -S -W " + std::string(legacy ? "-l " : "") + "-s " + shell_quote(dir + "/key.sec") + " -m " +
                 shell_quote(path) + " -x " + shell_quote(out) + " -t " + shell_quote(trusted_comment));
    return read_text(out);
  }

  std::string sign_b64(const std::string& path, std::uint64_t timestamp, bool legacy = false) const {
    return util::base64_encode(sign_file(path, "timestamp:" + std::to_string(timestamp) + "\tfile:" + path, legacy));
  }
};

}  // namespace updater_test
