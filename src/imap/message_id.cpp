/*
 * Checks a Message-ID by taking off one outer pair of angle brackets and testing what is left as
 * local@domain. The caller's text is unchanged, since only the local view is narrowed.
 */
#include "imap/message_id.h"

namespace imap {

namespace {

bool is_atext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(".!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> validate_rfc822_message_id(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("Message-ID is empty"));
  if (id.size() > 1 && id.front() == '<' && id.back() == '>') {
    id = id.substr(1, id.size() - 2);
    if (id.empty()) return std::unexpected(std::string("Message-ID is empty"));
    if (id.front() == '<' || id.back() == '>')
      return std::unexpected(std::string("Message-ID has more than one pair of outer angle brackets"));
  }
  if (id.size() > 998) return std::unexpected(std::string("Message-ID exceeds the maximum allowed length"));
  auto at = id.find('@');
  // The first '@' splits the token and needs text on both sides: in "a@b" it is at 1 and the size
  // is 3, so 1 + 1 != 3 passes, while "a@" fails.
  if (at == std::string_view::npos || at == 0 || at + 1 == id.size())
    return std::unexpected(std::string("Message-ID must be a single local@domain token"));
  // Only the first '@' is exempt, so the second one in "a@b@c" is refused here as a character
  // outside the set.
  for (std::size_t i = 0; i < id.size(); ++i)
    if (i != at && !is_atext(static_cast<unsigned char>(id[i])))
      return std::unexpected(std::string("Message-ID contains characters outside the allowed RFC 5322 dot-atom set"));
  return {};
}

}  // namespace imap
