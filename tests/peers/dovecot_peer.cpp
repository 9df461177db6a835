/*
 * Runs a private Dovecot server for a test through the dovecot.sh script and puts mail straight
 * into its Maildir folders. The constructor builds a temporary directory with the user list and
 * optional extra configuration, then starts the server on a loopback port. Later calls work on
 * that same directory, so mail and the raw log outlast a stop() followed by a start(), until the
 * destructor removes the tree. Paths go into shell commands within single quotes, so they must not
 * contain one.
 */
#include "peers/dovecot_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace peers {

namespace fs = std::filesystem;

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket is
// closed before returning, so the port is not reserved and another process can take it first.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind() failed");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string peers_dir() {
#ifdef TANDREL_SOURCE_DIR
  return std::string(TANDREL_SOURCE_DIR) + "/tests/peers";
#else
  return "tests/peers";
#endif
}

std::string make_temp_dir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp creates the directory with mode 0700; the chmod lets other accounts, such as nobody,
  // pass through it to the mail below.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  ::chmod(tmpl.c_str(), 0755);
  return tmpl;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A file that cannot be opened gives an empty string, so a missing log does not hide the start
// error it is added to.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

int run(const std::string& command) { return std::system(command.c_str()); }

// Changes just the one path, not what lies below it, so callers list each directory level. Without
// both accounts the owner stays as it is.
void chown_nobody(const std::string& path) {
  passwd* pw = ::getpwnam("nobody");
  group* gr = ::getgrnam("nogroup");
  if (pw && gr) {
    if (::chown(path.c_str(), pw->pw_uid, gr->gr_gid) != 0) {
      // Dovecot then reports the permission problem in its own log.
    }
  }
}

}  // namespace

DovecotPeer::DovecotPeer(DovecotOptions options) {
  dir_ = make_temp_dir("tandrel-dovecot");
  std::string users;
  for (const auto& [user, password] : options.users) users += user + ":{PLAIN}" + password + "::::::\n";
  write_file(dir_ + "/users", users);
  std::string& extra = extra_;
  if (!options.extra_conf.empty()) {
    extra = dir_ + "/extra.conf";
    write_file(extra, options.extra_conf);
  }
  // Each attempt takes a new port, since the last one may have been taken between free_port() and
  // the server's own bind.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    std::string cmd = "'" + peers_dir() + "/dovecot.sh' start '" + dir_ + "' " + std::to_string(port_);
    if (!extra.empty()) cmd += " '" + extra + "'";
    if (run(cmd + " >/dev/null") == 0) return;
    run("'" + peers_dir() + "/dovecot.sh' stop '" + dir_ + "'");
  }
  // The destructor does not run when a constructor throws, so the tree is removed here, after the
  // log has been read from it.
  std::string log = read_file(dir_ + "/dovecot.log");
  remove_tree(dir_);
  throw std::runtime_error("Dovecot did not start: " + log);
}

DovecotPeer::~DovecotPeer() {
  run("'" + peers_dir() + "/dovecot.sh' stop '" + dir_ + "'");
  remove_tree(dir_);
}

void DovecotPeer::enable_rawlog(const std::string& user) {
  std::string d = dir_ + "/rawlog/" + user;
  fs::create_directories(d);
  chown_nobody(dir_ + "/rawlog");
  chown_nobody(d);
}

std::string DovecotPeer::rawlog(const std::string& user) const {
  std::string out;
  std::error_code ec;
  fs::path d = dir_ + "/rawlog/" + user;
  if (!fs::exists(d, ec)) return out;
  // Dovecot's .in files hold what the client sent. Directory order is unspecified, so the text of
  // several sessions is joined in no fixed order.
  for (const auto& e : fs::directory_iterator(d, ec))
    if (e.path().extension() == ".in") out += read_file(e.path());
  return out;
}

void DovecotPeer::add_message(const std::string& user, const std::string& raw, std::time_t internal_date, bool seen,
                              const std::string& folder) {
  std::string box = dir_ + "/mail/" + user + "/Maildir" + (folder.empty() ? "" : "/" + folder);
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(box + "/" + sub);
  std::string user_dir = dir_ + "/mail/" + user;
  for (const std::string& p : {user_dir, user_dir + "/Maildir", box, box + "/cur", box + "/new", box + "/tmp"})
    chown_nobody(p);
  // Dovecot hands out UIDs in the order of the names' leading time stamps.
  ++counter_;
  // With counter_ at 7, a seen message is named 1000000007.M7P1.tandrel:2,S.
  std::string name = std::to_string(1000000000 + counter_) + ".M" + std::to_string(counter_) + "P1.tandrel:2," +
                     (seen ? "S" : "");
  std::string path = box + "/cur/" + name;
  write_file(path, raw);
  chown_nobody(path);
  // Dovecot takes a Maildir message's internal date from the file's modification time, so this
  // must follow the write.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = internal_date;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace peers

namespace peers {

void DovecotPeer::deliver(const std::string& user, const std::string& raw) {
  std::string user_dir = dir_ + "/mail/" + user;
  std::string box = user_dir + "/Maildir";
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(box + "/" + sub);
  for (const std::string& p : {user_dir, box, box + "/cur", box + "/new", box + "/tmp"}) chown_nobody(p);
  ++counter_;
  // The current time sorts after the small stamps of add_message, and counter_ keeps names apart
  // within one second.
  std::string name = std::to_string(std::time(nullptr)) + ".D" + std::to_string(counter_) + "P" +
                     std::to_string(::getpid()) + ".tandrel";
  write_file(box + "/tmp/" + name, raw);
  chown_nobody(box + "/tmp/" + name);
  // The rename comes last, so the server finds the message in new only when it is complete and has
  // its owner set.
  fs::rename(box + "/tmp/" + name, box + "/new/" + name);
}

void DovecotPeer::stop() { run("'" + peers_dir() + "/dovecot.sh' stop '" + dir_ + "'"); }

// Reuses port_ so that clients can reconnect to the same address; unlike the constructor it tries
// only once.
void DovecotPeer::start() {
  std::string cmd = "'" + peers_dir() + "/dovecot.sh' start '" + dir_ + "' " + std::to_string(port_);
  if (!extra_.empty()) cmd += " '" + extra_ + "'";
  if (run(cmd + " >/dev/null") != 0)
    throw std::runtime_error("Dovecot did not start again: " + read_file(dir_ + "/dovecot.log"));
}

}  // namespace peers
