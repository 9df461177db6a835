// libFuzzer target for the response parser: the input is split in two at a
// position taken from its first byte and fed in those pieces, so framing
// across reads is exercised as well as parsing.
#include "platform/imap_client/response_parser.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  imap_client::ParseLimits limits;
  limits.max_literal = 1 << 16;
  limits.max_line = 1 << 16;
  limits.max_response = 1 << 18;
  imap_client::ResponseParser parser(limits);
  std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);
  for (std::string_view piece : {all.substr(0, cut), all.substr(cut)}) {
    parser.feed(piece);
    for (int guard = 0; guard < 100000; ++guard) {
      auto r = parser.next();
      if (!r) {
        if (r.error().fatal) return 0;
        (void)r.error().render();
        continue;
      }
      if (!*r) break;
    }
  }
  return 0;
}
