// A deterministic corpus of realistic raw messages (CRLF line ends): personal
// plain text, newsletters with quoted-printable and base64 HTML, HTML-only
// promotions, and mixed messages with attachments; encoded headers throughout.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

std::vector<std::string> make_corpus(std::size_t count, unsigned seed);
