// Mailbox names on the wire: modified UTF-7 for non-ASCII names and quoting
// for every name that is not a plain atom, done once, in one place.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace imap_client {

// RFC 3501 §5.1.3. The input must be valid UTF-8.
std::expected<std::string, std::string> encode_mutf7(std::string_view utf8);
// std::nullopt when the text is not well-formed modified UTF-7.
std::optional<std::string> decode_mutf7(std::string_view text);

// 1*ATOM-CHAR: no specials, no controls, no 8-bit bytes.
bool is_atom(std::string_view text);
// A quoted string with backslash and double quote escaped; the text must
// hold no CR, LF or NUL (callers check).
std::string quote(std::string_view text);

// A name ready for a command: encoded, and quoted when not an atom.
class MailboxName {
 public:
  // Refuses control characters with "Invalid <what>: control character
  // U+XXXX is not allowed in an IMAP name".
  static std::expected<MailboxName, std::string> from_utf8(std::string_view name,
                                                           std::string_view what = "mailbox name");

  const std::string& name() const { return name_; }
  const std::string& wire() const { return wire_; }

 private:
  std::string name_;
  std::string wire_;
};

}  // namespace imap_client
