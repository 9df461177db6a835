// The validating proxy's head checks on client bytes: a rewritten head is one
// request line and whole header lines, ending once with an empty line, so a
// client can never smuggle a second request or header upstream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "unsubscribe/proxy_checks.h"

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  (void)unsubscribe_proxy::proxy_authorization_ok(head, "user", "pass");
  (void)unsubscribe_proxy::head_has_header_line_with_whitespace_before_colon(head);
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp = line.find(' ');
  std::string_view target = sp == std::string_view::npos ? line : line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
  if (auto connect = unsubscribe_proxy::parse_connect_authority(target)) FUZZ_CHECK(!connect->first.empty());
  auto url = weburl::parse(target);
  if (!url || !url->host) return 0;
  auto out = unsubscribe_proxy::validate_and_rewrite_absolute_form_head(head, "GET", *url);
  if (!out) return 0;
  const std::string& h = out->head;
  FUZZ_CHECK(h.ends_with("\r\n\r\n"));
  FUZZ_CHECK(h.find("\r\n\r\n") == h.size() - 4);
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] == '\n') FUZZ_CHECK(i > 0 && h[i - 1] == '\r');
    if (h[i] == '\r') FUZZ_CHECK(i + 1 < h.size() && h[i + 1] == '\n');
  }
  return 0;
}
