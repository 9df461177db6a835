// Body text, the body and whole text the page reads, unsubscribe links, the
// one-click URL, list and automatic-mail signals and the subscription score
// of one raw message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "fuzz_check.h"
#include "imap/analysis.h"
#include "imap/analysis/header_index.h"

namespace {
const char* const kReadAnyway[] = {"utf-16", "unicode", "ucs-2", "2022-kr", "2022-cn", "hz-gb"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  std::string text = imap::text::lossy_utf8(raw);

  if (auto body = imap::extract_body_text(text)) {
    FUZZ_CHECK(!body->empty());
    FUZZ_CHECK(valid_text(*body));
    FUZZ_CHECK(imap::text::first_chars(*body, 500'000).size() == body->size());
  }

  // The body the page reads, from the raw bytes: valid text, and a message
  // that is pure ASCII crosses byte for byte unless it names a charset whose
  // ASCII bytes are not ASCII text (UTF-16, the 7-bit ones the web reads as nothing).
  imap::PageBody page = imap::page_body(raw);
  FUZZ_CHECK(valid_text(page.body));
  FUZZ_CHECK(imap::text::first_chars(page.body, 500'000).size() == page.body.size());
  if (page.content_headers) FUZZ_CHECK(!page.content_headers->empty() && valid_text(*page.content_headers));
  const std::string lower = imap::text::ascii_lower(raw);
  const bool read_anyway = std::any_of(std::begin(kReadAnyway), std::end(kReadAnyway),
                                       [&](const char* label) { return lower.find(label) != std::string::npos; });
  if (!read_anyway && std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    FUZZ_CHECK(page.body == std::string(imap::body_text_view(raw).value_or("")));

  std::vector<std::string> links = imap::extract_unsubscribe_links(text);
  std::unordered_set<std::string> distinct(links.begin(), links.end());
  FUZZ_CHECK(distinct.size() == links.size());
  for (const std::string& link : links) {
    FUZZ_CHECK(link.starts_with("http://") || link.starts_with("https://"));
    FUZZ_CHECK(valid_text(link));
  }
  if (auto url = imap::extract_one_click_unsubscribe_url(text)) {
    FUZZ_CHECK(imap::text::istarts_with(*url, "https://"));
    FUZZ_CHECK(valid_text(*url));
  }

  // The whole text a dropped file reads as, before any byte was replaced.
  FUZZ_CHECK(valid_text(imap::page_message(raw)));

  int score = imap::score_subscription(text);
  FUZZ_CHECK(score >= -240 && score <= 180);
  if (auto list_id = imap::extract_list_id(text)) FUZZ_CHECK(!list_id->empty());
  (void)imap::detect_auto_flags(raw);
  return 0;
}
