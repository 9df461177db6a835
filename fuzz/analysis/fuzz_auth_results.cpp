// Authentication-Results parsing and alignment under each provider's trust rule.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "imap/analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  const imap::AuthResultsTrust* rules[] = {&imap::gmail_auth_results_trust(), &imap::icloud_auth_results_trust(),
                                           &imap::outlook_auth_results_trust()};

  // First line: the From value and domain; the rest: one Authentication-Results value.
  std::size_t lf = raw.find('\n');
  std::string from = imap::text::lossy_utf8(raw.substr(0, lf));
  std::string value = lf == std::string_view::npos ? std::string() : imap::text::lossy_utf8(raw.substr(lf + 1));
  std::string domain = from.substr(from.rfind('@') == std::string::npos ? 0 : from.rfind('@') + 1);

  for (const auto* trust : rules) {
    auto verdict = imap::parse_authentication_results(value, domain, *trust);
    if (imap::text::trim(value).empty()) FUZZ_CHECK(!verdict.has_value());
    // The whole input read as a raw message with headers.
    (void)imap::detect_inbound_authenticated(raw, from, *trust);
  }
  if (auto d = imap::domain_from_tag_value(value)) FUZZ_CHECK(!d->empty() && valid_text(*d));
  return 0;
}
