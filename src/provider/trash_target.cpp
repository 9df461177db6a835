/*
 * Trims and lower-cases a sender, then accepts it only if one plain ASCII address is left.
 */
#include "provider/trash_target.h"

#include <algorithm>

namespace provider {

std::optional<std::string> trash_target_for(std::string_view sender) {
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!sender.empty() && is_space(sender.front())) sender.remove_prefix(1);
  while (!sender.empty() && is_space(sender.back())) sender.remove_suffix(1);
  if (sender.empty() || sender.size() > 254) return std::nullopt;
  std::string address(sender);
  for (char& c : address)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (std::count(address.begin(), address.end(), '@') != 1) return std::nullopt;
  for (unsigned char c : address) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '%' || c == '+' || c == '-' ||
                   c == '.' || c == '_';
    if (!allowed) return std::nullopt;
  }
  if (address.find('.', address.find('@')) == std::string::npos) return std::nullopt;
  return address;
}

}  // namespace provider
