// Lookup and serving of the interface files packed into the executable.
// serve_packaged_file is a pure function of the request URL, the table, the
// content policy and the random source.
#pragma once
#include "app_context/packaged_data.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_context {

std::optional<std::string> find_packaged_file(const PackedTable& table, std::string_view path);
std::optional<std::string> find_packaged_file(std::string_view path);

std::vector<PolicyHash> page_policy_hashes(const PackedTable& table, std::string_view page_path);

struct ServedFile {
  int status = 200;
  std::string content_type;
  std::optional<std::string> csp;  // pages only
  std::string body;
};

using NonceSource = std::function<std::uint64_t()>;

ServedFile serve_packaged_file(std::string_view request_url, const PackedTable& table, std::string_view csp,
                               const NonceSource& nonce);
// With the program's own table, policy and the system random source.
ServedFile serve_packaged_file(std::string_view request_url);

std::string content_type_for(std::string_view path, std::string_view bytes);

}  // namespace app_context
