#include "peers/standin_peer.h"

#include "platform/http/http.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

extern char** environ;

namespace peers {

namespace {

std::string serve_script() { return std::string(TANDREL_SOURCE_DIR) + "/tests/peers/standin/serve.mjs"; }

}  // namespace

// With O_CLOEXEC the child keeps only descriptors 0 and 1, because dup2 clears the flag on the
// copies. Children started later do not inherit in[1] either; a copy held there would keep this
// child's standard input open after the parent closed its own end.
NodeChild start_node_child(const std::vector<std::string>& args) {
  NodeChild child;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> argv_s = {"node"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not change until posix_spawnp returns.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&child.pid, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // While the parent held this write end, a child that died early would never show up as end of
  // file in the loop below.
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("could not start node");
  }
  child.stdin_fd = in[1];
  char buf[512];
  // The 15 s limit starts anew for each read. End of file, an error or a time-out leaves whatever
  // arrived so far, and text read along with the newline is kept too.
  while (child.first_line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 15000) <= 0) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    child.first_line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  return child;
}

// Can be called again on the same child, as both fields are reset. The pid check matters: kill
// with -1 would signal every process the user may signal. The waitpid reaps the child and blocks
// until it has exited.
void stop_node_child(NodeChild& child) {
  if (child.stdin_fd >= 0) close(std::exchange(child.stdin_fd, -1));
  if (child.pid > 0) {
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
  }
}

StandinPeer::StandinPeer(const std::string& name, bool tls) {
  std::vector<std::string> args = {serve_script(), name, "--stdin"};
  if (tls) args.push_back("--tls");
  NodeChild child = start_node_child(args);
  pid_ = child.pid;
  stdin_fd_ = child.stdin_fd;
  const std::string& line = child.first_line;
  // With exceptions off, bad JSON gives a discarded value that is no object, so an empty line, an
  // error text and a missing port all end in the same throw.
  auto info = nlohmann::json::parse(line, nullptr, false);
  if (!info.is_object() || !info.contains("port")) {
    // The destructor does not run when a constructor throws, so the child has to be ended here.
    stop();
    throw std::runtime_error("the stand-in " + name + " did not start: " + line);
  }
  port_ = info["port"].get<int>();
  origin_ = info["origin"].get<std::string>();
  if (info["caFile"].is_string()) ca_file_ = info["caFile"].get<std::string>();
}

StandinPeer::~StandinPeer() { stop(); }

void StandinPeer::stop() {
  // stop_node_child resets only this temporary copy, so the members are cleared by hand below to
  // make a second stop() do nothing.
  NodeChild child{pid_, stdin_fd_, {}};
  stop_node_child(child);
  pid_ = -1;
  stdin_fd_ = -1;
}

// A null body makes a GET, any other a JSON POST. A reply that is not JSON throws the parser's own
// exception.
nlohmann::json StandinPeer::control(const std::string& path, const nlohmann::json* body) {
  http::Request r;
  r.method = body ? "POST" : "GET";
  r.url = origin_ + path;
  if (body) {
    r.body = body->dump();
    r.headers.push_back({"content-type", "application/json"});
  }
  r.connect_timeout = std::chrono::seconds(5);
  r.timeout = std::chrono::seconds(15);
  auto res = http::perform(r);
  if (!res) throw std::runtime_error("stand-in control " + path + ": " + res.error().message);
  if (res->status != 200) throw std::runtime_error("stand-in control " + path + ": status " + std::to_string(res->status));
  return nlohmann::json::parse(res->body);
}

void StandinPeer::fault(const nlohmann::json& faults) { control("/__control/faults", &faults); }
void StandinPeer::set_state(const nlohmann::json& patch) { control("/__control/state", &patch); }
nlohmann::json StandinPeer::state() {
  // An empty patch merges nothing, so the reply shows the state unchanged.
  const nlohmann::json none = nlohmann::json::object();
  return control("/__control/state", &none);
}
void StandinPeer::reset() {
  nlohmann::json none = nlohmann::json::object();
  control("/__control/reset", &none);
}
void StandinPeer::release(const std::string& hold) {
  nlohmann::json body{{"hold", hold}};
  control("/__control/release", &body);
}
nlohmann::json StandinPeer::requests() { return control("/__control/requests", nullptr); }
nlohmann::json StandinPeer::post(const std::string& path, const nlohmann::json& body) { return control(path, &body); }

}  // namespace peers
