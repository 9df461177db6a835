// A deterministic corpus of raw messages over shapes, transfer encodings and
// charsets, each with what a reference MIME parser (GMime) reads from it, and
// a malformed layer: the same messages with the faults real mailers make.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace mime_matrix {

struct Reading {
  std::string subject;
  std::string from;  // "Name <address>"
  std::vector<std::string> texts;  // every text/plain and text/html leaf of the message's own body, in order
  std::optional<std::string> plain, html;
  std::vector<std::string> attached;     // the text leaves of attached messages, in order
  std::vector<std::string> attachments;  // file names of the other leaves and attachments, in order
  std::vector<std::string> links;        // the message's own unsubscribe links (intended readings only)
  bool clean = true;  // no U+FFFD and valid UTF-8 in any decoded text
};
using Reference = Reading;

struct Case {
  std::string name;  // "<shape>-<cte>-<charset>", malformed: "<base>+<fault>[+<fault>]"
  std::string raw;   // CRLF line ends unless a fault says otherwise
  std::string base;  // the generated case a malformed one was made from
  std::vector<std::string> faults;
  Reading intended;  // what the sender wrote
};

std::vector<Case> generate();
// generate()'s messages with faults applied one at a time and in pairs.
std::vector<Case> generate_malformed();
// Needs g_mime_init() to have run.
Reference reference(const std::string& raw);

// Python's email package over files, one reading a file, in order; runs
// /usr/bin/python3 once with tests/mime_matrix/python_reference.py. Fails
// (throws) when the program or the script is missing or answers wrongly.
std::vector<Reading> python_readings(const std::vector<std::string>& paths);

// White space runs as one space, trimmed.
std::string normalise(const std::string& text);

// Whether `got` reads as `want`: subject, from, and the texts (own and
// attached) with white space normalised.
bool same_texts(const Reading& got, const Reading& want);
// The texts alone.
bool same_body(const Reading& got, const Reading& want);

}  // namespace mime_matrix
