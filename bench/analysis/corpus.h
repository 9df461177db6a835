// A deterministic corpus of realistic raw messages (CRLF line ends): personal
// plain text, newsletters with quoted-printable and base64 HTML, HTML-only
// promotions, and mixed messages with attachments; encoded headers throughout.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

struct CorpusMessage {
  std::string raw;
  bool with_attachment = false;
  std::size_t attachment_bytes = 0;  // the encoded attachment part bodies
};

std::vector<CorpusMessage> make_corpus_messages(std::size_t count, unsigned seed);
// Mixed messages like those with attachments, each attachment about 5 MB
// (before encoding).
std::vector<CorpusMessage> make_large_messages(std::size_t count, unsigned seed);
// The raw messages alone.
std::vector<std::string> make_corpus(std::size_t count, unsigned seed);
