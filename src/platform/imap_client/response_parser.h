// The byte-fed response parser: the connection hands it whatever arrived,
// in any pieces, and takes out whole responses. Framing counts literal bytes
// ({n} then exactly n bytes), so a literal holding CRLF never ends a line.
#pragma once
#include "platform/imap_client/response.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace imap_client {

struct ParseLimits {
  std::size_t max_literal = 64u << 20;   // one literal
  std::size_t max_line = 16u << 20;      // one line outside literals
  std::size_t max_response = 96u << 20;  // one response with its literals
  std::size_t max_command = 160u << 20;  // every answer one command holds until its completion
  int max_depth = 32;                    // nested parentheses
};

struct ParseError {
  std::string message;
  std::size_t offset = 0;  // byte offset in the response
  std::string line;        // the offending line, shortened, control bytes escaped
  bool fatal = false;      // framing lost: nothing after it can be trusted

  std::string render() const;
};

class ResponseParser {
 public:
  explicit ResponseParser(ParseLimits limits = {});

  void feed(std::string_view bytes);

  // The next whole response; std::nullopt until more bytes arrive. A
  // non-fatal error consumes the one bad response, so the caller may go on.
  std::expected<std::optional<Response>, ParseError> next();

  // Bytes held that are not yet part of a returned response.
  std::size_t buffered() const { return buffer_.size() - start_; }
  // Wire size of the response next() returned last.
  std::size_t last_size() const { return last_size_; }

 private:
  ParseLimits limits_;
  std::string buffer_;
  std::size_t start_ = 0;         // first byte of the response being framed
  std::size_t scan_ = 0;          // framing has looked at [start_, scan_)
  std::size_t line_start_ = 0;    // where the current line began
  std::size_t literal_left_ = 0;  // literal bytes still to skip
  std::size_t last_size_ = 0;
  bool failed_ = false;
};

// Parses one whole response (as framed above, ending in LF).
std::expected<Response, ParseError> parse_response(std::string_view bytes, const ParseLimits& limits = {});

}  // namespace imap_client
