#include "peers/standin_peer.h"

#include "platform/http/http.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace peers {

namespace {

std::string serve_script() { return std::string(TANDREL_SOURCE_DIR) + "/tests/peers/standin/serve.mjs"; }

}  // namespace

StandinPeer::StandinPeer(const std::string& name, bool tls) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string script = serve_script();
  std::vector<std::string> argv_s = {"node", script, name, "--stdin"};
  if (tls) argv_s.push_back("--tls");
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("could not start node for the stand-in");
  }
  std::string line;
  char buf[512];
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 15000) <= 0) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  auto info = nlohmann::json::parse(line, nullptr, false);
  if (!info.is_object() || !info.contains("port")) {
    stop();
    throw std::runtime_error("the stand-in " + name + " did not start: " + line);
  }
  port_ = info["port"].get<int>();
  origin_ = info["origin"].get<std::string>();
  if (info["caFile"].is_string()) ca_file_ = info["caFile"].get<std::string>();
}

StandinPeer::~StandinPeer() { stop(); }

void StandinPeer::stop() {
  if (stdin_fd_ >= 0) close(std::exchange(stdin_fd_, -1));
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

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
