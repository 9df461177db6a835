// The URL parser on outside links: a parsed URL serialises to text that parses
// back to itself, and a special URL always has a host with no forbidden byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/weburl/weburl.h"

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // First line: a base URL; the rest: a reference resolved against it.
  auto lf = raw.find('\n');
  auto base = weburl::parse(raw.substr(0, lf));
  auto url = lf == std::string_view::npos ? weburl::parse(raw) : weburl::parse(raw.substr(lf + 1), base ? &*base : nullptr);
  if (!url) return 0;
  std::string href = url->href();
  auto again = weburl::parse(href);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->href() == href);
  if (url->special()) {
    FUZZ_CHECK(url->host.has_value());
    for (unsigned char c : url->host->serialize()) FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '@' && c != '/' && c != '\\');
  }
  return 0;
}
