// bench_uiparse_core <dir> [messages]: writes the generated corpus to <dir>
// (one .eml file per message) and prints, as one JSON line, how many
// messages per second the core's analysis derives the message record from
// them: the header fields, List-Id, unsubscribe links, score and body.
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
  std::printf("{\"messages\":%zu,\"bytes\":%zu,\"coreMessagesPerSecond\":%.0f,\"sink\":%zu}\n", corpus.size(), bytes,
              done / seconds, sink % 10);
  return 0;
}
