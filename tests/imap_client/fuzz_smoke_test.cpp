// Runs the fuzz target over seed transcripts and many mutations of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Defined by the fuzz target and linked in, so the same code runs here as an ordinary test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The first byte of each seed is not IMAP: the target takes its cut from it. In the first seed
// \x10 is 16, so the first piece is "* OK [CAPABILITY".
const std::vector<std::string> kSeeds = {
    "\x10* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\nA1 OK [READ-WRITE] done\r\n",
    "\x05* 3 FETCH (UID 9 FLAGS (\\Seen) INTERNALDATE \" 5-Mar-2025 10:00:00 +0000\" BODY[HEADER] {6}\r\nA: b\r\n "
    "BODY[TEXT] {3}\r\nx\r\n)\r\n",
    "\x07* LIST (\\HasNoChildren) \"/\" {5}\r\nA{1}\r\n\r\n* SEARCH 1 2 3\r\n+ go\r\n",
    "\x02* 1 FETCH (ENVELOPE (NIL \"s\" ((\"n\" NIL \"m\" \"h\")) NIL NIL NIL NIL NIL NIL \"<id>\"))\r\n",
};

}  // namespace

TEST(ResponseParserFuzzSmoke, MutationsNeverCrash) {
  // A fixed seed gives the same mutations on each run, so a crash can be repeated.
  std::mt19937 rng(12345);
  const std::string alphabet = "(){}[]\"\\ *+~0123456789\r\nABCNILOKFETCH";
  for (const auto& seed : kSeeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    for (int round = 0; round < 3000; ++round) {
      std::string m = seed;
      int edits = 1 + static_cast<int>(rng() % 6);
      // An erase can leave the string empty, and rng() % m.size() would then divide by zero.
      for (int e = 0; e < edits && !m.empty(); ++e) {
        std::size_t at = rng() % m.size();
        switch (rng() % 4) {
          case 0: m[at] = alphabet[rng() % alphabet.size()]; break;
          case 1: m.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
          case 2: m.erase(at, 1 + rng() % 4); break;
          default: m.insert(at, m.substr(rng() % m.size(), 1 + rng() % 12)); break;
        }
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
    }
  }
  SUCCEED();
}
