/*
 * Turns UTF-8 mailbox names into the bytes a command carries, and reads such names back.
 * MailboxName::from_utf8 drives the outgoing path: it refuses control characters and broken UTF-8,
 * has the name encoded through UTF-16 units into "&...-" base64 runs, and quotes the result unless
 * it is a plain atom. decode_mutf7 is the strict reverse and gives std::nullopt rather than a
 * partial name. Nothing here keeps state between calls.
 */
#include "platform/imap_client/mailbox_name.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace imap_client {

namespace {

// Digits in value order, with ',' at 63 where ordinary base64 has '/'. b64_value must stay the
// exact inverse.
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Next code point of valid UTF-8 at s[i], advancing i; -1 when invalid.
std::int32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The first byte fixes the length and min, the smallest code point that needs that length. The
  // check against min refuses overlong forms: C0 80 gives 0, below 0x80.
  int len = 0;
  std::int32_t cp = 0;
  std::int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + len > s.size()) return -1;
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates are refused here, so encode_mutf7 writes surrogate units only as proper pairs.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return cp;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Writes one run as big-endian 16-bit units cut into 6-bit digits, the last padded with zero bits.
// U+00E9 gives 000000 001110 1001(00), digits 0, 14 and 36, hence "&AOk-".
void flush_b64(std::string& out, const std::vector<std::uint16_t>& units) {
  std::uint32_t bits = 0;
  int nbits = 0;
  out += '&';
  for (auto u : units) {
    bits = (bits << 16) | u;
    nbits += 16;
    while (nbits >= 6) {
      nbits -= 6;
      out += kB64[(bits >> nbits) & 0x3F];
    }
  }
  if (nbits > 0) out += kB64[(bits << (6 - nbits)) & 0x3F];
  out += '-';
}

}  // namespace

std::expected<std::string, std::string> encode_mutf7(std::string_view utf8) {
  std::string out;
  std::vector<std::uint16_t> run;
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::int32_t cp = next_code_point(utf8, i);
    if (cp < 0) return std::unexpected(std::string("not valid UTF-8"));
    if (cp >= 0x20 && cp <= 0x7E) {
      // The pending run must go out before a direct character, or the order of the name would
      // change.
      if (!run.empty()) {
        flush_b64(out, run);
        run.clear();
      }
      out += static_cast<char>(cp);
      if (cp == '&') out += '-';
    } else if (cp >= 0x10000) {
      // Above the 16-bit range a code point becomes two units: U+1F600 leaves v = 0xF600, so D83D
      // then DE00.
      std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
      run.push_back(static_cast<std::uint16_t>(0xD800 | (v >> 10)));
      run.push_back(static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF)));
    } else {
      run.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  if (!run.empty()) flush_b64(out, run);
  return out;
}

std::optional<std::string> decode_mutf7(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    auto uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || uc > 0x7E) return std::nullopt;
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i < text.size() && text[i] == '-') {
      out += '&';
      ++i;
      continue;
    }
    // At most 15 bits wait between units, so older bits shifted off the top of bits are already
    // used.
    std::uint32_t bits = 0;
    int nbits = 0;
    std::uint32_t high = 0;  // pending high surrogate
    bool any = false;
    while (i < text.size() && text[i] != '-') {
      int v = b64_value(text[i]);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      nbits += 6;
      ++i;
      if (nbits >= 16) {
        nbits -= 16;
        auto unit = static_cast<std::uint16_t>((bits >> nbits) & 0xFFFF);
        any = true;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (high) return std::nullopt;
          high = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          if (!high) return std::nullopt;
          append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
          high = 0;
        } else {
          if (high) return std::nullopt;
          append_utf8(out, unit);
        }
      }
    }
    // A run must be closed by '-', hold at least one unit, leave no half pair, and end in fewer
    // than six spare bits, all zero. "AOk" carries 18 bits: one unit and two zero bits.
    if (i >= text.size() || !any || high || nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0) return std::nullopt;
    ++i;  // '-'
  }
  return out;
}

// '&' passes, so an encoded name such as "&AOk-" goes out bare; the empty name fails and is sent
// as "".
bool is_atom(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    auto uc = static_cast<unsigned char>(c);
    if (uc <= 0x20 || uc >= 0x7F) return false;
    switch (c) {
      case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::expected<MailboxName, std::string> MailboxName::from_utf8(std::string_view name, std::string_view what) {
  std::size_t i = 0;
  while (i < name.size()) {
    std::int32_t cp = next_code_point(name, i);
    if (cp < 0) return std::unexpected(fmt::format("Invalid {}: not valid UTF-8", what));
    // Checked before encoding, because encode_mutf7 would hide a control character inside a base64
    // run instead of refusing it.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      return std::unexpected(
          fmt::format("Invalid {}: control character U+{:04X} is not allowed in an IMAP name", what, cp));
  }
  auto encoded = encode_mutf7(name);
  if (!encoded) return std::unexpected(fmt::format("Invalid {}: {}", what, encoded.error()));
  MailboxName m;
  m.name_ = std::string(name);
  m.wire_ = is_atom(*encoded) ? std::move(*encoded) : quote(*encoded);
  return m;
}

}  // namespace imap_client
