// The validating forward proxy that one browser attempt runs behind: HTTP/1.1
// on 127.0.0.1, per-run Basic credentials, CONNECT tunnels and absolute-form
// plain HTTP, each target judged by the address policy and connected to
// only at the addresses the policy answered (no second look-up). Hosts the
// policy refused are recorded for the driver's explanation. A proxy limited
// to hosts reaches only those its driver and browser script named, so the
// browser's own traffic goes nowhere. Dropping the proxy stops the listener
// and every connection.
#pragma once
#include "unsubscribe/proxy_checks.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace unsubscribe_proxy {

// Authenticated requests served at once; a connection that has not sent
// its credentials yet takes no permit.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxBlockedHosts = 32;
// The request that adds a host to those a limited proxy reaches:
// "TANDREL-ALLOW-HOST <host> HTTP/1.1" with the run's credentials.
inline constexpr std::string_view kAllowHostMethod = "TANDREL-ALLOW-HOST";

// 32 characters from [A-Za-z0-9], each drawn uniformly by the system's
// cryptographic random source.
std::string generate_proxy_credential_part();

struct ProxyShared;
struct EventLoop;
// A started task that can be stopped and tells whether it has finished.
struct AbortHandle {
  std::atomic<bool> finished{false};
  std::function<void()> abort;
};

}  // namespace unsubscribe_proxy

namespace unsubscribe {

class UnsubscribeProxy {
 public:
  static asio::awaitable<std::expected<std::unique_ptr<UnsubscribeProxy>, std::string>> start();
  static asio::awaitable<std::expected<std::unique_ptr<UnsubscribeProxy>, std::string>> start_with_policy(
      unsubscribe_proxy::ProxyPolicy policy);
  ~UnsubscribeProxy();
  UnsubscribeProxy(const UnsubscribeProxy&) = delete;
  UnsubscribeProxy& operator=(const UnsubscribeProxy&) = delete;

  std::vector<std::string> blocked_targets() const;
  // From now on only the named host (a host key) and the hosts added by
  // allow-host requests are looked up and reached; others are refused with
  // the "host" refusal and not recorded.
  void limit_hosts_to(std::string host);
  // The same as dropping the proxy.
  static void shutdown(std::unique_ptr<UnsubscribeProxy> proxy) { proxy.reset(); }

  std::uint16_t port = 0;
  std::shared_ptr<const std::string> username;
  std::shared_ptr<const std::string> password;

 private:
  UnsubscribeProxy() = default;
  std::shared_ptr<unsubscribe_proxy::ProxyShared> shared_;
  std::shared_ptr<unsubscribe_proxy::AbortHandle> accept_task_;
  std::shared_ptr<unsubscribe_proxy::EventLoop> loop_;
};

}  // namespace unsubscribe
