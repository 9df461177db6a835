// One stand-in of tests/peers/standin for a C++ test: `node serve.mjs <name>`
// runs as a child whose standard input this object holds, so the stand-in
// ends with the test program even when it crashes. Faults, state and the
// recorded requests go through the stand-in's control endpoints.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <vector>
#include <sys/types.h>

namespace peers {

// `node <args...>` as a child whose standard input the caller holds (so it
// ends with the test program), with the first line it printed (empty when
// none came within 15 s).
struct NodeChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::string first_line;
};
NodeChild start_node_child(const std::vector<std::string>& args);
void stop_node_child(NodeChild& child);

class StandinPeer {
 public:
  // Throws std::runtime_error when the stand-in does not come up. With tls,
  // ca_file() names the CA to trust (set SSL_CERT_FILE to it).
  explicit StandinPeer(const std::string& name, bool tls = false);
  ~StandinPeer();
  StandinPeer(const StandinPeer&) = delete;
  StandinPeer& operator=(const StandinPeer&) = delete;

  int port() const { return port_; }
  const std::string& origin() const { return origin_; }  // "http://127.0.0.1:<port>"
  const std::string& ca_file() const { return ca_file_; }

  // POST /__control/faults with one fault object or an array of them.
  void fault(const nlohmann::json& faults);
  // POST /__control/state: merged into the stand-in's state.
  void set_state(const nlohmann::json& patch);
  // The stand-in's whole state as it is now.
  nlohmann::json state();
  void reset();
  // POST /__control/release: answers every request held under that name.
  void release(const std::string& hold);
  // The recorded requests (method, path, headers, body, json), oldest first.
  nlohmann::json requests();
  // POSTs JSON to one of the stand-in's own routes (or a control endpoint)
  // and answers its JSON reply; anything but 200 throws.
  nlohmann::json post(const std::string& path, const nlohmann::json& body);

 private:
  void stop();
  nlohmann::json control(const std::string& path, const nlohmann::json* body);
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string origin_;
  std::string ca_file_;
};

}  // namespace peers
