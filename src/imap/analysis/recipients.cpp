/*
 * Turns an address header into a list of distinct lower-case addresses, and drops repeats from
 * string lists in general. The header goes through three strip passes before it is cut at commas
 * and semicolons, since separators inside names or comments would otherwise split an address. Each
 * piece must then pass a plausibility check or it is skipped. Both list functions keep the order
 * of first appearance.
 */
#include "imap/recipients.h"

#include "imap/analysis.h"
#include "imap/analysis/text.h"

#include <algorithm>
#include <unordered_set>

namespace imap {

namespace {

bool plausible_address(std::string_view a) {
  if (a.empty()) return false;
  for (unsigned char c : a) {
    if (c >= 0x80 || c <= ' ' || c == 0x7f) return false;
    if (std::string_view("<>()\",;:").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  auto at = a.find('@');
  // Exactly one '@' with text on both sides: "a@b" passes, while "@b", "a@" and "a@b@c" fail.
  return at != std::string_view::npos && at != 0 && at + 1 != a.size() && a.find('@', at + 1) == std::string_view::npos;
}

}  // namespace

std::vector<std::string> extract_sent_recipients(std::string_view header_value) {
  std::string cleaned = strip_comments(strip_quoted_strings(strip_encoded_words(header_value)));
  std::vector<std::string> out;
  std::string_view rest = cleaned;
  while (true) {
    auto cut = rest.find_first_of(",;");
    std::string_view piece = text::trim(rest.substr(0, cut));
    if (!piece.empty()) {
      // "Team: a@x, b@y;" starts a group: its name is not an address.
      if (auto colon = piece.find(':'); colon != std::string_view::npos && piece.substr(0, colon).find('@') == std::string_view::npos)
        piece = text::trim(piece.substr(colon + 1));
      if (auto lt = piece.rfind('<'); lt != std::string_view::npos) {
        piece = piece.substr(lt + 1);
        // With no '>' find returns npos, so the rest of the piece is kept.
        piece = piece.substr(0, piece.find('>'));
      }
      piece = text::trim(piece);
      if (plausible_address(piece)) {
        std::string address = text::ascii_lower(piece);
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
      }
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

std::vector<std::string> dedupe_preserve_order(std::vector<std::string> items) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(items.size());
  // insert copies the item into the set, so moving it afterwards is harmless.
  for (auto& item : items)
    if (seen.insert(item).second) out.push_back(std::move(item));
  return out;
}

}  // namespace imap
