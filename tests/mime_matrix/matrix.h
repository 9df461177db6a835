// A deterministic corpus of raw messages over shapes, transfer encodings and
// charsets, each with what a reference MIME parser (GMime) reads from it.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace mime_matrix {

struct Case {
  std::string name;  // "<shape>-<cte>-<charset>"
  std::string raw;   // CRLF line ends
};

struct Reference {
  std::string subject;
  std::string from;  // "Name <address>"
  std::vector<std::string> texts;  // every text/plain and text/html leaf of the message's own body, in order
  std::optional<std::string> plain, html;
  bool clean = true;  // no U+FFFD in any decoded text
};

std::vector<Case> generate();
// Needs g_mime_init() to have run.
Reference reference(const std::string& raw);

// White space runs as one space, trimmed.
std::string normalise(const std::string& text);

}  // namespace mime_matrix
