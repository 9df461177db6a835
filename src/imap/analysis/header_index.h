// The fields of one header block, found in one pass, so that a message's
// many header questions do not each rescan it. Internal to the analysis.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/analysis.h"

namespace imap {

// The unfolded value, as raw bytes, of the header line starting at
// `line_start` whose name is `name_len` bytes long.
std::string raw_field_value(std::string_view raw, std::size_t line_start, std::size_t name_len);

// Whether a line of white space alone, followed by the text at `next`, ends
// a header block: only when what follows is neither a field nor a fold, so
// a stray blank fold amid the fields keeps the fields after it.
bool blank_line_ends_block(std::string_view raw, std::size_t next);

class HeaderIndex {
 public:
  // `raw` is a header block or a whole message; the block ends at the first empty line.
  explicit HeaderIndex(std::string_view raw);

  // The raw value of the first field called `name` (lower case); "" when absent.
  std::string raw_value(std::string_view name) const;
  // The same, RFC 2047 words decoded and white space collapsed.
  std::string decoded(std::string_view name) const;
  // The first field called `name` as it stands: name, colon, value and its
  // folded lines, without the line break that ends it; absent when missing.
  std::optional<std::string_view> raw_field(std::string_view name) const;
  // Where the empty line that ends the block starts; npos when the text has none.
  std::size_t block_end() const { return block_end_; }
  // The body after the block, where the charset of raw 8-bit header bytes
  // is looked for; the text after the block unless set.
  void set_body(std::string_view body) {
    body_ = body;
    encoding_.reset();
  }

 private:
  struct Field {
    std::string_view name;
    std::size_t line_start;
  };
  std::string_view raw_;
  std::vector<Field> fields_;
  std::size_t block_end_ = std::string_view::npos;
  std::string_view body_;
  // raw_header_encoding of the block and body_, found on the first need.
  mutable std::optional<std::string_view> encoding_;
};

// page_body, told whether `rest` is known to be valid UTF-8 already.
PageBody page_body(std::string_view header, std::string_view rest, bool rest_is_utf8);

// The length of the header block of `message` with the line that ends it: the
// first line that is empty, or white space alone before a line that is
// neither a field nor a fold; npos when none does.
std::size_t header_block_size(std::string_view message);

// The encoding raw 8-bit header bytes that are not UTF-8 are read in: the
// message's charset (its top-level Content-Type's, else its first part's)
// where ASCII reads as ASCII in it, else windows-1252.
std::string_view raw_header_encoding(const HeaderIndex& headers, std::string_view body);

// The header questions of the analysis, answered from one index.
std::optional<bool> detect_inbound_authenticated(const HeaderIndex& headers, std::string_view from,
                                                 const AuthResultsTrust& trust);
AutoFlags detect_auto_flags(const HeaderIndex& headers);
// The body extract_body_text copies, as a view of `message`.
std::optional<std::string_view> body_text_view(std::string_view message);
// The same from the body alone (what follows the header's empty line).
std::optional<std::string_view> body_text_of(std::string_view body);
// extract_unsubscribe_links of a message held as its header block (up to and
// with the empty line, indexed in `headers`) and its body, apart.
std::vector<std::string> extract_unsubscribe_links(const HeaderIndex& headers, std::string_view header,
                                                   std::string_view body);

}  // namespace imap
