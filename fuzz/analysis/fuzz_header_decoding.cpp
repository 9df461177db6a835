// Header lookup, RFC 2047 decoding, the strippers and the address extractors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "imap/analysis.h"

namespace {

// An empty value passes, and it has to be tested first because front() and back() on an empty
// string are undefined. Only the space character is checked, so a tab at either end would get
// through.
void check_normalized(const std::string& v) {
  FUZZ_CHECK(valid_text(v));
  FUZZ_CHECK(v.find("  ") == std::string::npos);
  FUZZ_CHECK(v.empty() || (v.front() != ' ' && v.back() != ' '));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  for (const char* name : {"subject", "from", "to", "list-id", "content-type"}) {
    std::string value = imap::parse_header_raw(raw, name);
    FUZZ_CHECK(valid_text(value));
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    check_normalized(imap::normalize_header_value(value));
  }

  // Bytes that are not UTF-8 become replacement characters here, which can make text longer than
  // raw, so the size checks below compare against text.
  std::string text = imap::text::lossy_utf8(raw);
  std::string decoded = imap::normalize_header_value(raw);
  check_normalized(decoded);
  FUZZ_CHECK(valid_text(imap::strip_encoded_words(text)));
  FUZZ_CHECK(imap::strip_comments(text).size() <= text.size());
  FUZZ_CHECK(imap::strip_quoted_strings(text).size() <= text.size());

  // Charset label before the first NUL byte, encoded bytes after it.
  std::size_t nul = raw.find('\0');
  // A NUL as the last byte is fine: substr at the very end yields empty bytes to decode.
  if (nul != std::string_view::npos)
    FUZZ_CHECK(valid_text(imap::decode_bytes_with_charset(raw.substr(nul + 1), raw.substr(0, nul))));

  std::string name = imap::extract_sender_name(decoded);
  FUZZ_CHECK(valid_text(name));
  // Finding no address is a valid outcome; only a returned one must contain an @.
  if (auto email = imap::extract_sender_email(decoded)) FUZZ_CHECK(email->find('@') != std::string::npos);
  for (const std::string& e : imap::extract_emails_from_header(decoded)) FUZZ_CHECK(e.find('@') != std::string::npos);
  if (auto post = imap::extract_list_post_email(decoded)) FUZZ_CHECK(post->find('@') != std::string::npos);
  return 0;
}
