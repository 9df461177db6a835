// Raw message fixtures from tests/fixtures/mail/.
#pragma once
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

inline std::string read_mail_fixture(const std::string& name) {
  std::ifstream in(std::string(TANDREL_SOURCE_DIR) + "/tests/fixtures/mail/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing mail fixture " + name);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Mail on the wire ends its lines with CR LF; the fixtures are stored with LF.
inline std::string to_crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}
