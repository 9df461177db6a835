// A private Dovecot for one test program (tests/peers/dovecot.sh): started
// on 127.0.0.1 and a free port in a temporary folder, stopped and removed by
// the destructor. Messages can be placed straight into a user's Maildir.
#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace peers {

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

struct DovecotOptions {
  std::vector<std::pair<std::string, std::string>> users = {{"tester@localhost", "secret"}};
  std::string extra_conf;  // appended to the generated configuration
};

class DovecotPeer {
 public:
  // Throws std::runtime_error when the server does not come up.
  explicit DovecotPeer(DovecotOptions options = {});
  ~DovecotPeer();
  DovecotPeer(const DovecotPeer&) = delete;
  DovecotPeer& operator=(const DovecotPeer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string ca_file() const { return dir_ + "/tls/ca.pem"; }
  // Later sessions of the user record what the client sent.
  void enable_rawlog(const std::string& user);
  // What clients sent while raw logging was on.
  std::string rawlog(const std::string& user) const;

  // Writes one message into INBOX (folder "") or a Maildir++ folder given
  // as on disk (".Archive"), with `internal_date` as its arrival time.
  // Messages added in one call order get ascending UIDs.
  void add_message(const std::string& user, const std::string& raw, std::time_t internal_date, bool seen = false,
                   const std::string& folder = "");
  // Delivers one message into the user's INBOX the way a local delivery
  // agent does (written under tmp/, renamed into new/); works while the
  // server is stopped too.
  void deliver(const std::string& user, const std::string& raw);

  // Stops the server (its clients' connections drop); start() brings it
  // back on the same port with the same mail.
  void stop();
  void start();

 private:
  std::string dir_;
  std::string extra_;
  std::uint16_t port_ = 0;
  unsigned counter_ = 0;
};

// The source tree's tests/peers folder.
std::string peers_dir();
// A fresh folder under /tmp (mode 0755); the caller removes it.
std::string make_temp_dir(const std::string& prefix);
void remove_tree(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

}  // namespace peers
