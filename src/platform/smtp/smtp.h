// SMTP submission on libcurl: STARTTLS is required before anything else is
// said, the server certificate is verified, then login, the given envelope and
// the raw message bytes. Blocking; callers run it on the blocking pool.
// Never logs or returns the password or anything the client sent.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace smtp {

// A bare address (local@domain), safe to place in MAIL FROM or RCPT TO.
struct Address {
  std::string text;
};
std::expected<Address, std::string> parse_address(std::string_view text);

struct Envelope {
  Address from;
  std::vector<Address> to;
};
std::expected<Envelope, std::string> make_envelope(Address from, std::vector<Address> to);

struct Credentials {
  std::string username;
  std::string password;
};

struct RelaySettings {
  std::string host;  // also the TLS server name
  std::uint16_t port = 587;
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds timeout{180};       // the whole submission
  std::chrono::seconds stall_timeout{60};  // no byte moving for this long
  std::string ehlo_name = "localhost";
};

class Relay {
 public:
  static std::expected<Relay, std::string> starttls(RelaySettings settings);

  // The message goes out as given (libcurl adds only SMTP's dot-stuffing).
  std::expected<void, std::string> send(const Envelope& envelope, std::string_view message,
                                        const Credentials& credentials) const;

 private:
  explicit Relay(RelaySettings settings, std::string url) : settings_(std::move(settings)), url_(std::move(url)) {}
  RelaySettings settings_;
  std::string url_;
};

}  // namespace smtp
