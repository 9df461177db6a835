// Prints the header fields the core's analysis derives from each raw message
// file named on the command line, as one JSON array (in argument order), the
// way the providers build their message records. The interface's tests run
// their own parser over the same files and compare.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "imap/analysis.h"

namespace {

std::string decoded_header(const std::string& raw, std::string_view name) {
  return imap::normalize_header_value(imap::parse_header_raw(raw, name));
}

nlohmann::json optional_text(std::string value) {
  if (value.empty()) return nullptr;
  return value;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json out = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[i] << "\n";
      return 1;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string raw = buffer.str();
    nlohmann::json m;
    m["file"] = argv[i];
    m["from"] = decoded_header(raw, "from");
    std::string sender = decoded_header(raw, "sender");
    m["sender"] = !sender.empty() && lower(sender) != lower(m["from"].get<std::string>()) ? nlohmann::json(sender) : nullptr;
    m["subject"] = decoded_header(raw, "subject");
    m["to"] = decoded_header(raw, "to");
    m["cc"] = optional_text(decoded_header(raw, "cc"));
    auto list_id = imap::extract_list_id(raw);
    m["listId"] = list_id ? nlohmann::json(*list_id) : nullptr;
    m["messageId"] = optional_text(decoded_header(raw, "message-id"));
    m["inReplyTo"] = optional_text(decoded_header(raw, "in-reply-to"));
    m["references"] = optional_text(decoded_header(raw, "references"));
    m["unsubscribeLinks"] = imap::extract_unsubscribe_links(raw);
    m["subscriptionScore"] = imap::score_subscription(raw);
    out.push_back(std::move(m));
  }
  std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}
