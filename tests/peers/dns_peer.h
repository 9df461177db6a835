// The DNS stand-in (tests/peers/dns_standin.mjs) for a C++ test, a child
// process that ends with the test program even when that crashes. Link
// tests/peers/standin_peer.cpp.
#pragma once
#include "peers/standin_peer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace peers {

class DnsPeer {
 public:
  // answers: queried name to an address, a list of them, "servfail",
  // "refused", "nodata" or "silent"; other names are NXDOMAIN.
  explicit DnsPeer(const nlohmann::json& answers)
      : child_(start_node_child({std::string(TANDREL_SOURCE_DIR) + "/tests/peers/dns_standin.mjs", answers.dump(), "--stdin"})) {
    auto info = nlohmann::json::parse(child_.first_line, nullptr, false);
    if (!info.is_object() || !info.contains("port")) {
      stop_node_child(child_);
      throw std::runtime_error("the DNS stand-in did not start: " + child_.first_line);
    }
    port_ = info["port"].get<std::uint16_t>();
  }
  ~DnsPeer() { stop_node_child(child_); }
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  NodeChild child_;
  std::uint16_t port_ = 0;
};

}  // namespace peers
