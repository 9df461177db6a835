// bench_uiparse_core <dir> [messages]: writes the generated corpus to <dir>
// (one .eml file per message) and prints, as one JSON line, how many
// messages per second the core's analysis derives the message record from
// them: the header fields, List-Id, unsubscribe links, score and body; and
// how long the core takes to turn a 30 MB dropped file into the text the
// page parses (median of seven).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "corpus.h"
#include "imap/analysis.h"

namespace {

std::size_t record(const std::string& raw) {
  auto decoded = [&](const char* name) { return imap::normalize_header_value(imap::parse_header_raw(raw, name)); };
  std::size_t sum = 0;
  for (const char* name : {"from", "sender", "subject", "to", "cc", "message-id", "in-reply-to", "references"})
    sum += decoded(name).size();
  sum += imap::extract_list_id(raw).value_or("").size();
  sum += imap::extract_unsubscribe_links(raw).size();
  sum += static_cast<std::size_t>(imap::score_subscription(raw) + 1000);
  sum += imap::extract_body_text(raw).value_or("").size();
  return sum;
}

// A 30 MB message file: a Latin-1 text part sent as 8-bit bytes, which is
// read in its charset, beside a base64 attachment in lines of 76.
std::string large_dropped_message() {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "Votre pr\xE9sence est confirm\xE9" "e. ";
  std::string raw =
      "From: News <news@example.com>\r\nSubject: Programme\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
      text + "\r\n--outer\r\nContent-Type: application/pdf; name=\"p.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string line = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n";
  while (raw.size() < 30'000'000) raw += line;
  return raw + "--outer--\r\n";
}

// The corpus recipe hands out raw texts or records that carry one.
template <class T>
const std::string& raw_of(const T& m) {
  if constexpr (std::is_same_v<T, std::string>)
    return m;
  else
    return m.raw;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [messages]\n", argv[0]);
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  std::vector<std::string> corpus;
  for (const auto& m : make_corpus(count, 42)) corpus.push_back(raw_of(m));
  std::filesystem::create_directories(dir);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "msg-%05zu.eml", i);
    std::ofstream(dir / name, std::ios::binary) << corpus[i];
    bytes += corpus[i].size();
  }

  using clock = std::chrono::steady_clock;
  std::size_t sink = 0, done = 0;
  auto start = clock::now();
  do {
    for (const auto& raw : corpus) sink += record(raw);
    done += corpus.size();
  } while (clock::now() - start < std::chrono::seconds(2));
  double seconds = std::chrono::duration<double>(clock::now() - start).count();

  const std::string dropped = large_dropped_message();
  std::vector<double> dropped_ms;
  for (int round = 0; round < 7; ++round) {
    auto t0 = clock::now();
    sink += imap::page_message(dropped).size();
    dropped_ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
  }
  std::sort(dropped_ms.begin(), dropped_ms.end());
  std::printf("{\"messages\":%zu,\"bytes\":%zu,\"coreMessagesPerSecond\":%.0f,\"coreDroppedMs\":%.1f,\"sink\":%zu}\n",
              corpus.size(), bytes, done / seconds, dropped_ms[3], sink % 10);
  return 0;
}
