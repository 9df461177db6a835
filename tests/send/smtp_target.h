// Points the iCloud transport at a local SMTP peer from a test file that
// includes asio, where the namespace of the send settings cannot be seen.
#pragma once
#include <cstdint>
#include <string>

namespace smtp_target {

void point_at(const std::string& host, std::uint16_t port);
void reset();

}  // namespace smtp_target
